#include <gtest/gtest.h>

#include "account_fixture.hpp"

namespace nuvra {
namespace {

using test::FakeReply;
using Json = nlohmann::json;

class CloudData : public test::AccountCommands {};

TEST_F(CloudData, ArgumentsBecomeTheQuery) {
    sign_in("tok-D");
    client->set_billing_scope({"team", "t-1", "One"});
    for (const char* path : {"/api/cloud/tasks", "/api/cloud/usage", "/api/cloud/assets"})
        server.set_default("GET", path, FakeReply::json(200, {{"items", {1, 2}}, {"next", nullptr}}));

    struct Case {
        Json args;
        std::string_view path;
        std::string_view query;
    };
    const Case cases[] = {
        {{{"kind", "tasks"}}, "/api/cloud/tasks", "limit=50"},
        {{{"kind", "tasks"}, {"limit", 0}}, "/api/cloud/tasks", "limit=1"},
        {{{"kind", "usage"}, {"limit", 1000}}, "/api/cloud/usage", "limit=200"},
        {{{"kind", "usage"}, {"limit", nullptr}, {"date", "2026-01-01"}}, "/api/cloud/usage", "limit=50"},
        {{{"kind", "assets"}, {"assetType", "video"}}, "/api/cloud/assets", "limit=50&asset_type=video"},
        {{{"kind", "assets"}, {"assetType", "Image"}, {"timezoneOffset", 60}}, "/api/cloud/assets", "limit=50"},
        {{{"kind", "assets"}, {"limit", 7}, {"assetType", "image"}, {"date", "2026-02-30"}, {"timezoneOffset", -480}},
         "/api/cloud/assets", "limit=7&asset_type=image&date=2026-02-30&timezone_offset=-480"},
        {{{"kind", "assets"}, {"date", "2026-2-3"}, {"timezoneOffset", -480}}, "/api/cloud/assets", "limit=50"},
        {{{"kind", "assets"}, {"date", "2026-02-03"}}, "/api/cloud/assets", "limit=50&date=2026-02-03&timezone_offset=0"},
        {{{"kind", "assets"}, {"date", "2026-02-03"}, {"timezoneOffset", 1000}}, "/api/cloud/assets",
         "limit=50&date=2026-02-03&timezone_offset=840"},
        {{{"kind", "assets"}, {"date", "2026-02-03"}, {"timezoneOffset", -1000}}, "/api/cloud/assets",
         "limit=50&date=2026-02-03&timezone_offset=-840"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(call("get_cloud_data", c.args), R"({"items":[1,2],"next":null})");
        const auto sent = server.requests().back();
        EXPECT_EQ(sent.path, c.path);
        EXPECT_EQ(sent.query, c.query);
        EXPECT_EQ(sent.header("Authorization"), "Bearer tok-D");
        EXPECT_EQ(sent.header("X-Nuvra-Team-Id"), "t-1");
    }
}

TEST_F(CloudData, RefusalsAndTheSignedOutRelease) {
    const std::size_t none = 0;
    for (const char* kind : {"Tasks", " tasks", "release"})
        EXPECT_EQ(call("get_cloud_data", {{"kind", kind}}), "error: unsupported cloud data kind");
    for (const Json& args : {Json{{"kind", "tasks"}, {"limit", -1}}, Json{{"kind", "tasks"}, {"limit", 1.5}},
                             Json{{"kind", "assets"}, {"timezoneOffset", 4294967296LL}}}) {
        const std::string answer = call("get_cloud_data", args);
        EXPECT_TRUE(answer.starts_with("error: ") && answer.find(args.contains("limit") ? "limit" : "timezoneOffset") !=
                                                         std::string::npos)
            << answer;
    }
    EXPECT_EQ(call("get_cloud_data", {{"kind", "usage"}}), "error: not logged in to Nuvra Cloud");
    EXPECT_EQ(server.request_count(), none);

    server.enqueue("GET", "/api/cloud/downloads/assistant/latest", FakeReply::json(200, {{"version", "2.1.0"}}));
    EXPECT_EQ(call("get_cloud_data", {{"kind", "latest_release"}, {"limit", 3}}), R"({"version":"2.1.0"})");
    const auto sent = server.requests().at(0);
    EXPECT_EQ(sent.query, "");
    EXPECT_FALSE(sent.header("Authorization"));
    EXPECT_FALSE(sent.header("X-Nuvra-Billing-Scope"));

    server.enqueue("GET", "/api/cloud/downloads/assistant/latest", FakeReply::json(401, {{"detail", "no"}}));
    EXPECT_EQ(call("get_cloud_data", {{"kind", "latest_release"}}), "error: Nuvra Cloud API returned HTTP 401: no");
}

TEST(CloudDataLocalCloud, ReadsEveryKind) {
    test::TempHome home;
    test::LocalCloud cloud;
    auto created = CloudClient::create(std::make_shared<MemoryCredentialStore>(),
                                       CloudEndpoint{cloud.origin(), test::LocalCloud::ca_file()});
    ASSERT_TRUE(created);
    const CloudClient& client = **created;
    auto release = client.latest_release();
    ASSERT_TRUE(release) << release.error().debug();
    EXPECT_EQ(release->at("version"), "2.0.0");

    ASSERT_TRUE(client.register_account({"data@example.com", "correct horse", std::nullopt, true, "2026-08-v2"}));
    for (auto read : {client.list_tasks(1000), client.list_usage(0),
                      client.list_assets(10, "image", "2026-05-01", -480)}) {
        ASSERT_TRUE(read) << read.error().debug();
        EXPECT_TRUE(read->at("items").is_array());
    }
    EXPECT_EQ(client.list_tasks(1000)->at("limit"), 200);
    EXPECT_EQ(client.list_assets(10, "image", "2026-05-01", -480)->at("filters"),
              Json({{"asset_type", "image"}, {"date", "2026-05-01"}, {"timezone_offset", "-480"}}));
}

}  // namespace
}  // namespace nuvra
