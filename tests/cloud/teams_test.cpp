#include <gtest/gtest.h>

#include "account_fixture.hpp"

namespace nuvra {
namespace {

using test::FakeReply;
using Json = nlohmann::json;

class Teams : public test::AccountCommands {
  protected:
    void SetUp() override {
        AccountCommands::SetUp();
        sign_in("tok-T");
    }
};

TEST_F(Teams, ArgumentChecksComeFirstAndInOrder) {
    const std::string id128(128, 'i');
    const std::string id129(129, 'i');
    const std::string name128 = [] {
        std::string out;
        for (int i = 0; i < 128; ++i) out += "团";
        return out;
    }();
    struct Case {
        std::string_view name;
        std::string command;
        Json args;
        std::string_view error;  // empty: accepted
    };
    const Json ok_child = {{"teamId", "t-1"}, {"email", "kid@shop.cn"}, {"password", "12345678"}};
    auto child = [&](Json change) {
        Json args = ok_child;
        args.update(change);
        return args;
    };
    auto status = [](std::string team, std::string member, std::string value) {
        return Json{{"teamId", team}, {"memberUserId", member}, {"status", value}};
    };
    const Case cases[] = {
        {"one-character team name", "cloud_create_team", {{"name", " 团 "}}, "team name must contain 2 to 128 characters"},
        {"two characters in spaces", "cloud_create_team", {{"name", "  ab  "}}, ""},
        {"128 multi-byte characters", "cloud_create_team", {{"name", name128}}, ""},
        {"129 characters", "cloud_create_team", {{"name", name128 + "x"}}, "team name must contain 2 to 128 characters"},
        {"blank team id", "cloud_create_team_child_account", child({{"teamId", " \t"}}), "invalid team id"},
        {"129-byte team id", "cloud_create_team_child_account", child({{"teamId", id129}}), "invalid team id"},
        {"team id before e-mail", "cloud_create_team_child_account", child({{"teamId", ""}, {"email", "x"}}),
         "invalid team id"},
        {"domain without dot", "cloud_create_team_child_account", child({{"email", "kid@shop"}}),
         "a valid team child email is required"},
        {"empty local part", "cloud_create_team_child_account", child({{"email", "@shop.cn"}}),
         "a valid team child email is required"},
        {"second @", "cloud_create_team_child_account", child({{"email", "kid@shop.cn@x.cn"}}),
         "a valid team child email is required"},
        {"inner space", "cloud_create_team_child_account", child({{"email", "k id@shop.cn"}}),
         "a valid team child email is required"},
        {"inner ideographic space", "cloud_create_team_child_account", child({{"email", "kid@shop\u3000.cn"}}),
         "a valid team child email is required"},
        {"space behind a broken sequence", "cloud_create_team_child_account",
         child({{"email", "k\xC2 id@shop.cn"}}), "a valid team child email is required"},
        {"domain of a single dot", "cloud_create_team_child_account", child({{"email", "kid@."}}), ""},
        {"7-character password", "cloud_create_team_child_account", child({{"password", "1234567"}}),
         "team child password must contain 8 to 128 characters"},
        {"129-character password", "cloud_create_team_child_account", child({{"password", std::string(129, 'p')}}),
         "team child password must contain 8 to 128 characters"},
        {"eight Chinese characters", "cloud_create_team_child_account", child({{"password", "一二三四五六七八"}}), ""},
        {"129-character name", "cloud_create_team_child_account", child({{"name", std::string(129, 'n')}}),
         "team child name must contain at most 128 characters"},
        {"128-byte team id", "cloud_update_team_member_status", status(id128, "u-1", "active"), ""},
        {"blank member id", "cloud_update_team_member_status", status("t-1", "  ", "active"),
         "invalid team member user id"},
        {"129-byte member id", "cloud_update_team_member_status", status("t-1", id129, "active"),
         "invalid team member user id"},
        {"status in capitals", "cloud_update_team_member_status", status("t-1", "u-1", "Active"),
         "invalid team member status"},
        {"status with a space", "cloud_update_team_member_status", status("t-1", "u-1", "removed "),
         "invalid team member status"},
    };
    script_overview();
    server.set_default("POST", "/api/cloud/teams", FakeReply::json(200, Json::object()));
    server.set_default("POST", "/api/cloud/teams/t-1/members", FakeReply::json(200, Json::object()));
    server.set_default("PATCH", "/api/cloud/teams/" + id128 + "/members/u-1", FakeReply::json(200, Json::object()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server.request_count();
        const std::string answer = call(c.command, c.args);
        if (c.error.empty()) {
            EXPECT_EQ(answer, kOverview);
        } else {
            EXPECT_EQ(answer, "error: invalid cloud request: " + std::string(c.error));
            EXPECT_EQ(server.request_count(), before);
        }
    }
}

TEST_F(Teams, BodiesAndPathsAsSent) {
    script_overview();
    client->set_billing_scope({"team", "t-1", "One"});
    server.set_default("POST", "/api/cloud/teams", FakeReply::json(200, Json::object()));
    server.set_default("POST", "/api/cloud/teams/ t-1/members", FakeReply::json(200, Json::object()));
    // This server hands out decoded paths; the stand-in test shows that each id stays one segment.
    server.set_default("PATCH", "/api/cloud/teams/a/b/members/../u-1", FakeReply::json(200, Json::object()));

    EXPECT_EQ(call("cloud_create_team", {{"name", "  小店团队 "}}), kOverview);
    EXPECT_EQ(call("cloud_create_team_child_account", {{"teamId", " t-1"}, {"email", "  Kid@Shop.CN "},
                                                        {"name", "   "}, {"password", " pass word "}}),
              kOverview);
    EXPECT_EQ(call("cloud_update_team_member_status", {{"teamId", "a/b"}, {"memberUserId", " ../u-1 "}, {"status", "suspended"}}),
              kOverview)
        << "no dot segment is resolved away";

    auto created = requests_to("/api/cloud/teams");
    std::erase_if(created, [](const auto& r) { return r.method != "POST"; });
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].method, "POST");
    EXPECT_EQ(created[0].body, R"({"name":"小店团队"})");
    EXPECT_EQ(created[0].header("Authorization"), "Bearer tok-T");
    EXPECT_EQ(created[0].header("X-Nuvra-Team-Id"), "t-1");

    const auto child = requests_to("/api/cloud/teams/ t-1/members");
    ASSERT_EQ(child.size(), 1u);
    EXPECT_EQ(child[0].body, R"({"name":null,"password":" pass word ","username":"kid@shop.cn"})");

    const auto sent = server.requests();
    const auto patch = std::find_if(sent.begin(), sent.end(), [](const auto& r) { return r.method == "PATCH"; });
    ASSERT_NE(patch, sent.end());
    EXPECT_EQ(patch->body, R"({"status":"suspended"})");
    EXPECT_EQ(patch->header("X-Nuvra-Billing-Scope"), "team");
}

TEST_F(Teams, FailuresAnswerTheirText) {
    EXPECT_EQ(call("cloud_create_team", Json::object()).find("error: "), 0u);
    ASSERT_TRUE(client->logout());
    EXPECT_EQ(call("cloud_create_team", {{"name", "ab"}}), "error: not logged in to Nuvra Cloud");
    EXPECT_EQ(call("cloud_update_team_member_status", {{"teamId", "t"}, {"memberUserId", "u"}, {"status", "active"}}),
              "error: not logged in to Nuvra Cloud");

    sign_in("tok-T");
    server.enqueue("POST", "/api/cloud/teams", FakeReply::json(403, {{"code", "TEAM_LIMIT"}, {"message", "最多三个团队"}}));
    EXPECT_EQ(call("cloud_create_team", {{"name", "ab"}}), "error: Nuvra Cloud API returned HTTP 403: [TEAM_LIMIT] 最多三个团队");

    // The change is made; the overview after it fails and is what the page hears.
    server.enqueue("POST", "/api/cloud/teams", FakeReply::json(200, Json::object()));
    server.enqueue("GET", "/api/cloud/teams", FakeReply::json(401, {{"detail", "expired"}}));
    EXPECT_EQ(call("cloud_create_team", {{"name", "ab"}}), "error: Nuvra Cloud login has expired");
    EXPECT_EQ(stored_token(), "tok-T");
}

TEST(TeamsLocalCloud, CreateAddAndSuspendAMember) {
    test::TempHome home;
    test::LocalCloud cloud;
    auto credentials = std::make_shared<MemoryCredentialStore>();
    const auto created = cloud.client(credentials);
    const CloudClient& client = *created;
    ASSERT_TRUE(client.register_account({"boss@example.com", "correct horse", std::nullopt, true, "2026-08-v2"}));

    auto team = client.create_team("  旗舰店 ");
    ASSERT_TRUE(team) << team.error().debug();
    const std::string team_id = team->at("team").at("id");
    auto session = client.token();
    auto overview = client.account_overview_with_token(*session);
    ASSERT_TRUE(overview) << overview.error().debug();
    EXPECT_EQ(overview->active_scope, (CloudBillingScope{"team", team_id, "旗舰店"}));

    auto member = client.create_team_child_account(team_id, " Kid@Example.com ", "小王", "kid password");
    ASSERT_TRUE(member) << member.error().debug();
    const std::string user_id = member->at("member").at("user_id");
    auto suspended = client.update_team_member_status(team_id, " " + user_id + " ", "suspended");
    ASSERT_TRUE(suspended) << suspended.error().debug();
    EXPECT_EQ(suspended->at("member").at("status"), "suspended");

    auto retargeted = client.update_team_member_status(team_id + "/members/" + user_id, "x", "removed");
    ASSERT_FALSE(retargeted);
    EXPECT_EQ(retargeted.error().status(), 404);
}

}  // namespace
}  // namespace nuvra
