#include <gtest/gtest.h>

#include "cloud_fixture.hpp"
#include "common/text.hpp"
#include "support/fake_clock.hpp"

namespace nuvra {
namespace {

using test::FakeReply;
using Kind = CloudClientError::Kind;
using Json = nlohmann::json;

const char* const kAccountPaths[] = {"/api/cloud/teams/current", "/api/cloud/me", "/api/cloud/wallet",
                                     "/api/cloud/billing/membership", "/api/cloud/usage"};

class Account : public test::CloudTest {
  protected:
    // Scripts the five reads after the team list with small recognisable replies.
    void script_account_reads() {
        server.set_default("GET", "/api/cloud/teams/current", FakeReply::json(200, {{"team", {{"id", "t-1"}}}}));
        server.set_default("GET", "/api/cloud/me", FakeReply::json(200, {{"user", {{"email", "a@b.c"}}}}));
        server.set_default("GET", "/api/cloud/wallet", FakeReply::json(200, {{"balance", 12}}));
        server.set_default("GET", "/api/cloud/billing/membership", FakeReply::json(200, {{"plan", "pro"}}));
        server.set_default("GET", "/api/cloud/usage", FakeReply::json(200, {{"items", Json::array()}}));
    }

    void script_team_list(const Json& teams) { server.set_default("GET", "/api/cloud/teams", FakeReply::json(200, teams)); }
};

TEST_F(Account, TeamListDecidesTheScopeBeforeTheOtherReads) {
    client->set_billing_scope(CloudBillingScope{"team", "old", "Old team"});
    script_team_list({{"active_scope", {{"type", "team"}, {"team_id", "t-1"}}},
                      {"items", {{{"id", "t-0"}, {"name", "Zero"}}, {{"id", "t-1"}, {"name", "One"}}}},
                      {"consumption", {{"used", 3}}}});
    script_account_reads();

    auto overview = client->account_overview_with_token("tok-9");
    ASSERT_TRUE(overview) << overview.error().debug();
    EXPECT_EQ(overview->to_json().dump(),
              R"({"consumption":{"used":3},"user":{"email":"a@b.c"},"wallet":{"balance":12},"membership":{"plan":"pro"},)"
              R"("usage":{"items":[]},"team":{"team":{"id":"t-1"}},"activeScope":{"type":"team","team_id":"t-1","team_name":"One"}})");
    EXPECT_EQ(client->billing_scope(), (CloudBillingScope{"team", "t-1", "One"}));

    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0].path, "/api/cloud/teams");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-9");
    EXPECT_FALSE(sent[0].header("X-Nuvra-Billing-Scope"));
    EXPECT_FALSE(sent[0].header("X-Nuvra-Team-Id"));
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].path, kAccountPaths[i - 1]);
        EXPECT_EQ(sent[i].header("Authorization"), "Bearer tok-9");
        EXPECT_EQ(sent[i].header("X-Nuvra-Billing-Scope"), "team");
        EXPECT_EQ(sent[i].header("X-Nuvra-Team-Id"), "t-1");
    }
    EXPECT_EQ(sent[5].query, "limit=20");
    EXPECT_TRUE(trace_lines().empty());
}

TEST_F(Account, ScopeFromTeamListShapes) {
    struct Case {
        std::string_view name;
        Json teams;
        CloudBillingScope expected;
    };
    const Json items = {{{"id", "t-1"}, {"name", "First"}}, {{"id", "t-1"}, {"name", "Second"}}, {{"id", "t-2"}, {"name", 5}}};
    const Case cases[] = {
        {"no active scope", {{"items", items}}, CloudBillingScope::personal()},
        {"null active scope", {{"active_scope", nullptr}, {"items", items}}, CloudBillingScope::personal()},
        {"blank team id", {{"active_scope", {{"team_id", "  "}}}, {"items", items}}, CloudBillingScope::personal()},
        {"team id not a string", {{"active_scope", {{"team_id", 1}}}}, CloudBillingScope::personal()},
        {"first match names the team", {{"active_scope", {{"team_id", "t-1"}}}, {"items", items}},
         {"team", "t-1", "First"}},
        {"spaces are kept and match nothing", {{"active_scope", {{"team_id", " t-1 "}}}, {"items", items}},
         {"team", " t-1 ", std::nullopt}},
        {"unknown team", {{"active_scope", {{"team_id", "t-9"}}}, {"items", items}}, {"team", "t-9", std::nullopt}},
        {"name not a string", {{"active_scope", {{"team_id", "t-2"}}}, {"items", items}}, {"team", "t-2", std::nullopt}},
        {"items not an array", {{"active_scope", {{"team_id", "t-1"}}}, {"items", {{"id", "t-1"}}}},
         {"team", "t-1", std::nullopt}},
        {"not even an object", Json::array(), CloudBillingScope::personal()},
    };
    script_account_reads();
    for (const Case& c : cases) {
        script_team_list(c.teams);
        auto overview = client->account_overview_with_token("tok");
        ASSERT_TRUE(overview) << c.name;
        EXPECT_EQ(overview->active_scope, c.expected) << c.name;
        const auto last_read = server.requests().back();  
        EXPECT_EQ(last_read.header("X-Nuvra-Billing-Scope"), c.expected.type) << c.name;
        // HTTP drops the white space around a header value on the way.
        const auto sent_team = c.expected.team_id ? std::optional<std::string>(text::trim(*c.expected.team_id)) : std::nullopt;
        EXPECT_EQ(last_read.header("X-Nuvra-Team-Id"), sent_team) << c.name;
        EXPECT_TRUE(overview->consumption.is_null()) << c.name;
    }
}

TEST_F(Account, MissingUserIsNullAndFailuresStopTheReads) {
    script_team_list({{"active_scope", {{"team_id", "t-1"}}}});
    script_account_reads();
    server.set_default("GET", "/api/cloud/me", FakeReply::json(200, {{"profile", 1}}));
    auto overview = client->account_overview_with_token("tok");
    ASSERT_TRUE(overview);
    EXPECT_TRUE(overview->user.is_null());

    // A 401 from the wallet fails the overview; the scope from the team list stays, and nothing follows.
    client->set_billing_scope(CloudBillingScope::personal());
    server.enqueue("GET", "/api/cloud/wallet", FakeReply::json(401, {{"detail", "expired"}}));
    const std::size_t before = server.request_count();
    EXPECT_EQ(client->account_overview_with_token("tok").error(), CloudClientError::auth_expired());
    EXPECT_EQ(server.request_count() - before, 4u);
    EXPECT_EQ(client->billing_scope().team_id, "t-1");

    // A failed team list leaves the scope as it was.
    server.enqueue("GET", "/api/cloud/teams", FakeReply::json(500, {{"message", "down"}}));
    EXPECT_EQ(client->account_overview_with_token("tok").error(), CloudClientError::api(500, "down"));
    EXPECT_EQ(client->billing_scope().team_id, "t-1");
}

// ---------------------------------------------------------------- token, logout and session status

TEST_F(Account, TokenIsReadAsStored) {
    EXPECT_EQ(client->token().error(), CloudClientError::not_logged_in());
    sign_in("   ");
    EXPECT_EQ(client->token().error(), CloudClientError::not_logged_in());
    sign_in(" tok ");
    EXPECT_EQ(client->token(), " tok ");
}

TEST_F(Account, LogoutResetsTheScopeFirst) {
    client->set_billing_scope(CloudBillingScope{"team", "t-1", "One"});
    ASSERT_TRUE(client->logout());  // no item: still a success
    EXPECT_EQ(client->billing_scope().as_json().dump(), R"({"type":"personal","team_id":null,"team_name":null})");
    sign_in();
    ASSERT_TRUE(client->logout());
    EXPECT_FALSE(has_stored_token());
    EXPECT_EQ(server.request_count(), 0u);

    auto broken = CloudClient::create(std::make_shared<test::BrokenCredentialStore>(),
                                      CloudEndpoint{server.origin(), test::FakeHttpsServer::ca_file()});
    ASSERT_TRUE(broken);
    (*broken)->set_billing_scope(CloudBillingScope{"team", "t-1", "One"});
    EXPECT_EQ((*broken)->logout().error().display(), "Windows credential storage failed: keyring is locked");
    EXPECT_EQ((*broken)->billing_scope(), CloudBillingScope::personal());
    EXPECT_EQ((*broken)->token().error().kind(), Kind::Credential);
    auto status = (*broken)->session_status();
    EXPECT_EQ(status.error().kind(), Kind::Credential);
}

TEST_F(Account, SessionStatusSignsOutExpiredAndReplacedSessions) {
    EXPECT_EQ(client->session_status()->to_json().dump(), R"({"loggedIn":false,"account":null,"reason":"not_logged_in"})");

    struct Case {
        FakeReply reply;
        std::string_view reason;
    };
    const Case cases[] = {{FakeReply::json(401, {{"detail", "expired"}}), "expired"},
                          {FakeReply::json(401, {{"code", "SESSION_REPLACED"}}), "replaced"},
                          {FakeReply::json(403, {{"detail", {{"code", "SESSION_REPLACED"}}}}), "replaced"}};
    for (const Case& c : cases) {
        sign_in();
        client->set_billing_scope(CloudBillingScope{"team", "t-1", "One"});
        server.enqueue("GET", "/api/cloud/teams", c.reply);
        auto status = client->session_status();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->to_json(), (nlohmann::ordered_json{{"loggedIn", false}, {"account", nullptr}, {"reason", c.reason}}));
        EXPECT_FALSE(has_stored_token());
        EXPECT_EQ(client->billing_scope(), CloudBillingScope::personal());
        EXPECT_EQ(client->session_status()->reason, "not_logged_in");
    }

    // Other failures keep the session.
    sign_in();
    server.enqueue("GET", "/api/cloud/teams", FakeReply::json(500, {{"message", "down"}}));
    EXPECT_EQ(client->session_status().error().display(), "Nuvra Cloud API returned HTTP 500: down");
    EXPECT_TRUE(has_stored_token());

    script_team_list(Json::object());
    script_account_reads();
    auto status = client->session_status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->logged_in);
    EXPECT_EQ(status->to_json()["account"]["wallet"], nlohmann::ordered_json({{"balance", 12}}));
    EXPECT_TRUE(status->to_json()["reason"].is_null());
}

// ---------------------------------------------------------------- against the local stand-in

TEST(LocalCloudSession, SignedInAccountReadsAndReplacedSessions) {
    test::TempHome home;
    test::LocalCloud cloud;
    auto credentials = std::make_shared<MemoryCredentialStore>();
    const auto client = cloud.client(credentials);
    const CloudClient& cloud_client = *client;

    const std::string token = cloud.register_account("Buyer@Example.com");
    ASSERT_TRUE(credentials->set(CloudClient::kCredentialService, CloudClient::kCredentialAccount, token));
    cloud.call(http::Method::Post, "/__control/teams", {{"email", "buyer@example.com"}, {"name", "店铺团队"}});

    auto status = cloud_client.session_status();
    ASSERT_TRUE(status) << status.error().debug();
    ASSERT_TRUE(status->logged_in);
    EXPECT_EQ(status->account->active_scope.type, "team");
    EXPECT_EQ(status->account->active_scope.team_name, "店铺团队");
    EXPECT_EQ(status->account->user["email"], "buyer@example.com");

    CloudModelRequest request;
    request.prompt = "你好";
    request.task_id = "task-1";
    auto first = cloud_client.chat(request);
    ASSERT_TRUE(first) << first.error().debug();
    EXPECT_EQ(first->at("served_by"), "nuvra_local_cloud");
    // The same key is answered from the first call and charged once.
    auto again = cloud_client.chat(request);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    auto overview = cloud_client.account_overview_with_token(token);
    ASSERT_TRUE(overview);
    EXPECT_EQ(overview->usage["total"], 1);
    EXPECT_EQ(overview->wallet["balance_credits"], 999);

    // A queued 503 for this key is resent and then answered.
    cloud.call(http::Method::Post, "/__control/replies", {{"idempotencyKey", "task-2"}, {"status", 503}, {"body", Json::object()}});
    request.task_id = "task-2";
    {
        test::FakeClock fake_clock;
        ASSERT_TRUE(cloud_client.chat(request));
        EXPECT_EQ(fake_clock.sleeps(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)});
    }

    // Signing in elsewhere replaces this session.
    const auto other = cloud.call(http::Method::Post, "/api/cloud/auth/login",
                                  {{"email", "buyer@example.com"}, {"password", "correct horse"}});
    ASSERT_TRUE(other.contains("token"));
    auto replaced = cloud_client.session_status();
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->reason, "replaced");
    EXPECT_FALSE(cloud_client.token());
}

}  // namespace
}  // namespace nuvra
