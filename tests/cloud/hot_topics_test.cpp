#include <gtest/gtest.h>

#include "cloud/hot_topics.hpp"
#include "cloud/tool_commands.hpp"
#include "cloud_fixture.hpp"
#include "store/store_fixture.hpp"
#include "store/tool_rows.hpp"
#include "tools/tool_access.hpp"
#include "tools/tools_fixture.hpp"

namespace nuvra {
namespace {

using test::FakeReply;
using Json = nlohmann::json;

constexpr std::string_view kSearch = "/api/cloud/hot-topics/douyin/search";
constexpr std::string_view kVideos = "/api/cloud/hot-topics/douyin/videos";

std::string outcome_text(const CloudResult<Json>& got) { return got ? got->dump() : got.error().display(); }

class HotTopics : public test::CloudTest {};

TEST_F(HotTopics, BodiesAreSentUnchangedAndTraced) {
    sign_in("tok-H");
    server.set_default("POST", std::string(kSearch), FakeReply::json(200, {{"items", Json::array()}}));
    server.set_default("POST", std::string(kVideos), FakeReply::json(200, {{"videos", {1}}}));

    const Json bodies[] = {{{"keyword", "防晒"}, {"task_id", "copy-1"}}, {{"keyword", "防晒"}, {"task_id", 7}},
                           {{"keyword", "防晒"}}};
    for (const Json& body : bodies) {
        EXPECT_EQ(outcome_text(client->douyin_hot_topic_search(body)), R"({"items":[]})");
        EXPECT_EQ(Json::parse(server.requests().back().body), body);
    }
    EXPECT_EQ(outcome_text(client->douyin_hot_topic_videos({{"aweme", "x"}, {"task_id", "copy-2"}})), R"({"videos":[1]})");
    const auto sent = server.requests().back();
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok-H");
    EXPECT_EQ(sent.header("X-Nuvra-Billing-Scope"), "personal");

    const auto lines = trace_lines();
    ASSERT_EQ(lines.size(), 8u);
    const char* expected[] = {
        " event=send path=/cloud/hot-topics/douyin/search task_id=copy-1",
        " event=response path=/cloud/hot-topics/douyin/search task_id=copy-1",
        " event=send path=/cloud/hot-topics/douyin/search task_id=",
        " event=response path=/cloud/hot-topics/douyin/search task_id=",
        " event=send path=/cloud/hot-topics/douyin/search task_id=",
        " event=response path=/cloud/hot-topics/douyin/search task_id=",
        " event=send path=/cloud/hot-topics/douyin/videos task_id=copy-2",
        " event=response path=/cloud/hot-topics/douyin/videos task_id=copy-2",
    };
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with(expected[i])) << lines[i];
}

TEST_F(HotTopics, FailuresKeepBothTraceLinesAndVideosNameTheBrokenRead) {
    EXPECT_EQ(outcome_text(client->douyin_hot_topic_search({{"task_id", "t"}})), "not logged in to Nuvra Cloud");
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(trace_lines().size(), 2u);

    sign_in();
    const FakeReply broken = FakeReply::text(200, "{\"items\": [", "application/json");
    server.enqueue("POST", std::string(kSearch), broken);
    server.enqueue("POST", std::string(kVideos), broken);
    EXPECT_EQ(outcome_text(client->douyin_hot_topic_search(Json::object())),
              "云端回答已生成，但传输中断；正在使用原请求恢复结果，请勿重复发送。");
    const std::string videos = outcome_text(client->douyin_hot_topic_videos(Json::object()));
    EXPECT_TRUE(videos.starts_with("invalid Nuvra Cloud response: 视频接口响应读取失败：HTTP 200 (application/json): "))
        << videos;

    std::string origin;
    {
        test::FakeHttpsServer gone;
        origin = gone.origin();
    }
    auto offline = CloudClient::create(credentials, CloudEndpoint{origin, test::FakeHttpsServer::ca_file()});
    ASSERT_TRUE(offline);
    auto got = (*offline)->douyin_hot_topic_search({{"task_id", "t-off"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), CloudClientError::Kind::Offline);
    const auto lines = trace_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[lines.size() - 2].ends_with("event=send path=/cloud/hot-topics/douyin/search task_id=t-off"));
    EXPECT_TRUE(lines.back().ends_with("event=response path=/cloud/hot-topics/douyin/search task_id=t-off"));
}

TEST_F(HotTopics, AssetIdsAreTrimmedAndChecked) {
    sign_in();
    server.set_default("DELETE", "/api/cloud/assets/ab-9_Z", FakeReply::json(200, {{"deleted", true}}));
    EXPECT_EQ(outcome_text(client->delete_asset("  ab-9_Z \t")), R"({"deleted":true})");
    EXPECT_EQ(server.requests().back().method, "DELETE");

    for (const char* id : {"a/b", "a.b", "   ", "", "../x", "a%2Fb", "ab?x=1", "资产"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(outcome_text(client->delete_asset(id)), "invalid cloud request: invalid cloud asset id");
    }
    EXPECT_EQ(server.request_count(), 1u);
}

// ---------------------------------------------------------------- completion through the access gate

class CloudToolCompletion : public test::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_TRUE(registry->register_tool(test::sample_definition()));
        ASSERT_TRUE(tool_rows::set_tool_grant(*store, "copywriter", "sample.tool", "local-user", true));
        auto created = CloudClient::create(credentials, CloudEndpoint{server.origin(), test::FakeHttpsServer::ca_file()});
        ASSERT_TRUE(created);
        client = *created;
        ASSERT_TRUE(credentials->set(CloudClient::kCredentialService, CloudClient::kCredentialAccount, "tok-1"));
        state.manage(registry);
        state.manage(store);
    }

    ToolInvocation prepared(const std::string& call_id) {
        ToolInvocation invocation = test::sample_invocation(call_id, "copywriter");
        auto gate = ToolAccessController::prepare(*registry, *store, invocation, false);
        EXPECT_TRUE(gate) << gate.error().display();
        return invocation;
    }

    // status, error_code, retryable, message of the call's audit row.
    test::Rows audit(const std::string& call_id) {
        return rows("SELECT status, IFNULL(error_code, 'NULL'), IFNULL(json_extract(error_json, '$.retryable'), 'NULL'), "
                    "IFNULL(json_extract(error_json, '$.userMessage'), 'NULL'), IFNULL(output_json, 'NULL') "
                    "FROM tool_calls WHERE call_id = ?",
                    call_id);
    }

    test::TempHome home;
    test::FakeHttpsServer server;
    std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
    std::shared_ptr<CloudClient> client;
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    AppState state;
};

TEST_F(CloudToolCompletion, EveryOutcomeFinishesTheAuditRow) {
    std::string gone_origin;
    {
        test::FakeHttpsServer gone;
        gone_origin = gone.origin();
    }
    auto unreachable = CloudClient::create(credentials, CloudEndpoint{gone_origin, test::FakeHttpsServer::ca_file()});
    ASSERT_TRUE(unreachable);

    struct Case {
        const char* label;
        std::function<CloudResult<Json>()> call;
        std::string answer;  // the answer, or "error: " and the text
        std::vector<std::string> row;
    };
    auto search = [this](FakeReply reply) {
        return [this, reply] {
            server.enqueue("POST", std::string(kSearch), reply);
            return client->douyin_hot_topic_search({{"keyword", "x"}});
        };
    };
    const Case cases[] = {
        {"object that fits the output schema", search(FakeReply::json(200, {{"answer", "热点"}})), R"({"answer":"热点"})",
         {"completed", "NULL", "NULL", "NULL", R"({"answer":"热点"})"}},
        {"object that breaks the output schema", search(FakeReply::json(200, {{"items", 1}})),
         "error: tool output is invalid: 字段  不符合协议（schema /required）：required property answer is missing",
         {"failed", "INTERNAL_ERROR", "0",
          "tool output is invalid: 字段  不符合协议（schema /required）：required property answer is missing", "NULL"}},
        {"array reply", search(FakeReply::json(200, {1})), "error: cloud output must be an object",
         {"failed", "DEPENDENCY_UNAVAILABLE", "0", "cloud output must be an object", "NULL"}},
        {"replaced session", search(FakeReply::json(401, {{"code", "SESSION_REPLACED"}})),
         "error: Nuvra Cloud session was replaced by another device",
         {"failed", "DEPENDENCY_UNAVAILABLE", "0", "Nuvra Cloud session was replaced by another device", "NULL"}},
        {"expired session", search(FakeReply::json(401, Json::object())), "error: Nuvra Cloud login has expired",
         {"failed", "AUTH_REQUIRED", "0", "Nuvra Cloud login has expired", "NULL"}},
        {"api error", search(FakeReply::json(500, {{"detail", "boom"}})), "error: Nuvra Cloud API returned HTTP 500: boom",
         {"failed", "DEPENDENCY_UNAVAILABLE", "0", "Nuvra Cloud API returned HTTP 500: boom", "NULL"}},
        {"invalid argument", [this] { return client->delete_asset("a/b"); },
         "error: invalid cloud request: invalid cloud asset id",
         {"failed", "INVALID_ARGUMENT", "0", "invalid cloud request: invalid cloud asset id", "NULL"}},
        {"unreachable", [&] { return (*unreachable)->douyin_hot_topic_search(Json::object()); }, "",
         {"failed", "NETWORK_ERROR", "0"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string call_id = "call-" + std::to_string(++n);
        const ToolInvocation invocation = prepared(call_id);
        auto answer = complete_cloud_value(state, invocation, c.call());
        const std::string text = answer ? answer->dump() : "error: " + answer.error();
        auto row = audit(call_id);
        ASSERT_EQ(row.size(), 1u);
        if (c.answer.empty()) {  // the network text depends on the machine
            EXPECT_TRUE(text.starts_with("error: Nuvra Cloud is unreachable: ")) << text;
            row[0].resize(3);
        } else {
            EXPECT_EQ(text, c.answer);
        }
        EXPECT_EQ(row[0], c.row);
    }
}

TEST_F(CloudToolCompletion, SignedOutAndMissingServices) {
    ASSERT_TRUE(client->logout());
    auto answer = complete_cloud_value(state, prepared("call-b"), client->douyin_hot_topic_videos(Json::object()));
    EXPECT_EQ(answer ? answer->dump() : answer.error(), "not logged in to Nuvra Cloud");
    EXPECT_EQ(audit("call-b").at(0), (std::vector<std::string>{"failed", "AUTH_REQUIRED", "0",
                                                               "not logged in to Nuvra Cloud", "NULL"}));

    AppState empty;
    EXPECT_FALSE(complete_cloud_value(empty, prepared("call-c"), Json::object()));
    EXPECT_EQ(audit("call-c").at(0).at(0), "ready");  // nothing to record with: the services are not there
}

}  // namespace
}  // namespace nuvra
