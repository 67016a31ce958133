// fetch_douyin_hot_topic_search and fetch_douyin_hot_topic_videos through the real gate: what reaches
// the audit row and the cloud, how each refusal and failure leaves its row, and the answer.

#include <gtest/gtest.h>

#include <future>

#include "copywriter_fixture.hpp"
#include "copywriter/hot_topic_paths.hpp"

namespace nuvra {
namespace {

using test::FakeReply;
using Json = nlohmann::json;

using copywriter_test::kSearchPath;
using copywriter_test::kVideosPath;

Json search_args(Json extra = Json::object()) {
    Json args{{"userId", "u1"}, {"expertId", "copywriter"}, {"taskId", "task-1"}, {"stepId", "step-1"},
              {"direction", "  夏季防晒  "}};
    args.update(extra);
    return args;
}

Json video_args(Json extra = Json::object()) {
    Json args{{"userId", "u1"}, {"expertId", "copywriter"}, {"taskId", "task-1"}, {"stepId", "step-1"},
              {"keyword", " 防晒霜 "}};
    args.update(extra);
    return args;
}

class HotTopicCommands : public test::CopywriterCommandTest {
  protected:
    std::vector<std::string> bodies_to(std::string_view path) const {
        std::vector<std::string> found;
        for (const auto& request : server.requests())
            if (request.path == path) found.push_back(request.body);
        return found;
    }
};

TEST_F(HotTopicCommands, DefaultsReachTheAuditRowAndTheRequestAlike) {
    server.set_default("POST", std::string(kSearchPath), FakeReply::json(200, {{"topics", {{{"title", "防晒"}}}}}));
    server.set_default("POST", std::string(kVideosPath), FakeReply::json(200, {{"videos", Json::array()}}));

    EXPECT_EQ(call("fetch_douyin_hot_topic_search", search_args()),
              R"({"cached":null,"dataDate":null,"provider":"tikhub_douyin_topic_billboard","topics":[{"title":"防晒"}]})");
    EXPECT_EQ(call("fetch_douyin_hot_topic_videos", video_args()),
              R"({"cached":null,"dataDate":null,"provider":"tikhub_douyin_video_search","topics":[]})");
    // Nulls count as absent.
    EXPECT_EQ(call("fetch_douyin_hot_topic_videos", video_args({{"offset", nullptr}, {"searchId", nullptr}})),
              R"({"cached":null,"dataDate":null,"provider":"tikhub_douyin_video_search","topics":[]})");

    const auto rows = audits();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].input_json,
              R"({"dateWindow":24,"direction":"  夏季防晒  ","page":1,"pageSize":20,"tags":[],"taskId":"task-1"})");
    EXPECT_EQ(rows[1].input_json,
              R"({"backtrace":"","keyword":" 防晒霜 ","offset":0,"page":1,"searchId":"","taskId":"task-1"})");
    EXPECT_EQ(rows[2].input_json, rows[1].input_json);
    for (const auto& row : rows) EXPECT_EQ(row.status, "completed") << row.call_id;
    EXPECT_TRUE(rows[0].call_id.starts_with("douyin-hot-topic-search-")) << rows[0].call_id;
    EXPECT_TRUE(rows[1].call_id.starts_with("douyin-hot-topic-videos-")) << rows[1].call_id;
    EXPECT_EQ(Json::parse(rows[0].output_json)["topics"][0]["title"], "防晒");

    EXPECT_EQ(bodies_to(kSearchPath), std::vector<std::string>{
        R"({"date_window":24,"direction":"夏季防晒","page":1,"page_size":20,"tags":[],"task_id":"task-1"})"});
    const std::string video_body =
        R"({"backtrace":"","keyword":" 防晒霜 ","offset":0,"page":1,"search_id":"","task_id":"task-1"})";
    EXPECT_EQ(bodies_to(kVideosPath), (std::vector<std::string>{video_body, video_body}));

    // The page's own choices reach both sides too.
    EXPECT_NE(call("fetch_douyin_hot_topic_search",
                   search_args({{"dateWindow", 168}, {"page", 2}, {"pageSize", 5}, {"tags", {"美妆"}}})),
              "");
    EXPECT_EQ(audits().back().input_json,
              R"({"dateWindow":168,"direction":"  夏季防晒  ","page":2,"pageSize":5,"tags":["美妆"],"taskId":"task-1"})");
    EXPECT_EQ(bodies_to(kSearchPath).back(),
              R"({"date_window":168,"direction":"夏季防晒","page":2,"page_size":5,"tags":["美妆"],"task_id":"task-1"})");
}

TEST_F(HotTopicCommands, TheGateRefusesByModeGrantAndSchemaWithoutACloudRequest) {
    const struct {
        const char* label;
        const char* mode;  // nullptr: "auto"
        bool granted;
        const char* command;
        Json args;
        const char* status;
        const char* answer;
    } cases[] = {
        {"confirm mode", "confirm", true, "fetch_douyin_hot_topic_search", search_args(), "waiting_confirmation",
         "error: execution mode requires confirmation"},
        {"confirm mode, videos", "confirm", true, "fetch_douyin_hot_topic_videos", video_args(),
         "waiting_confirmation", "error: execution mode requires confirmation"},
        {"answer mode", "answer", true, "fetch_douyin_hot_topic_search", search_args(), "blocked",
         "error: execution mode does not allow tools"},
        {"no grant", nullptr, false, "fetch_douyin_hot_topic_videos", video_args(), "denied",
         "error: tool nuvra.self_media.douyin_hot_topics is not authorized for expert copywriter"},
        {"page size 21", nullptr, true, "fetch_douyin_hot_topic_search", search_args({{"pageSize", 21}}), "rejected",
         nullptr},
        {"date window 12", nullptr, true, "fetch_douyin_hot_topic_search", search_args({{"dateWindow", 12}}),
         "rejected", nullptr},
        {"empty direction", nullptr, true, "fetch_douyin_hot_topic_search", search_args({{"direction", ""}}),
         "rejected", nullptr},
        {"offset -1", nullptr, true, "fetch_douyin_hot_topic_videos", video_args({{"offset", -1}}), "rejected",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(tool_rows::set_execution_mode(*store, kExpert, c.mode ? c.mode : "auto"));
        ASSERT_TRUE(tool_rows::set_tool_grant(*store, kExpert, douyin_hot_topics::kToolId, "local-user", c.granted));
        const std::string answer = call(c.command, c.args);
        if (c.answer)
            EXPECT_EQ(answer, c.answer);
        else
            EXPECT_TRUE(answer.starts_with("error: tool input is invalid: ")) << answer;
        EXPECT_EQ(audits().back().status, c.status);
    }
    EXPECT_EQ(audits().size(), std::size(cases));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HotTopicCommands, ToolRefusalsAndCloudFailuresFinishTheRowAsFailed) {
    const struct {
        const char* label;
        std::optional<FakeReply> reply;  // queued on the search path
        Json args;
        const char* answer;
        const char* code;
    } cases[] = {
        {"blank direction", std::nullopt, search_args({{"direction", "   "}}),
         "error: invalid cloud request: 热点方向不能为空。", "INVALID_ARGUMENT"},
        {"502", FakeReply::json(502, {{"detail", "upstream down"}}), search_args(),
         "error: Nuvra Cloud API returned HTTP 502: upstream down", "DEPENDENCY_UNAVAILABLE"},
        {"expired session", FakeReply::json(401, Json::object()), search_args(),
         "error: Nuvra Cloud login has expired", "AUTH_REQUIRED"},
        {"replaced session", FakeReply::json(401, {{"code", "SESSION_REPLACED"}}), search_args(),
         "error: Nuvra Cloud session was replaced by another device", "DEPENDENCY_UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::size_t before = server.request_count();
        if (c.reply) server.enqueue("POST", std::string(kSearchPath), *c.reply);
        EXPECT_EQ(call("fetch_douyin_hot_topic_search", c.args), c.answer);
        const auto row = audits().back();
        EXPECT_EQ(row.status, "failed");
        EXPECT_EQ(row.error_code, c.code);
        EXPECT_EQ(server.request_count(), before + (c.reply ? 1 : 0));
    }

    // A broken video list names the failed read; signed out means no request at all.
    server.enqueue("POST", std::string(kVideosPath), FakeReply::text(200, "{\"videos\": [", "application/json"));
    const std::string broken = call("fetch_douyin_hot_topic_videos", video_args());
    EXPECT_TRUE(broken.starts_with("error: invalid Nuvra Cloud response: 视频接口响应读取失败：")) << broken;
    EXPECT_EQ(audits().back().error_code, "DEPENDENCY_UNAVAILABLE");

    ASSERT_TRUE(client->logout());
    const std::size_t before = server.request_count();
    EXPECT_EQ(call("fetch_douyin_hot_topic_videos", video_args()), "error: not logged in to Nuvra Cloud");
    EXPECT_EQ(audits().back().error_code, "AUTH_REQUIRED");
    EXPECT_EQ(server.request_count(), before);
}

TEST_F(HotTopicCommands, RepliesOfOtherShapesAndATextPagination) {
    server.enqueue("POST", std::string(kSearchPath),
                   FakeReply::json(200, {{"data", {{"topics", {1, 2}}, {"has_more", true}, {"data_date", "2024-06-01"},
                                                   {"cached", false}}}}));
    EXPECT_EQ(call("fetch_douyin_hot_topic_search", search_args()),
              R"({"cached":false,"dataDate":"2024-06-01","hasMore":true,"pagination":{"has_more":true},"provider":"tikhub_douyin_topic_billboard","topics":[1,2]})");
    EXPECT_EQ(audits().back().status, "completed");

    // A pagination that is neither an object nor null breaks the output schema: the completion refuses
    // it and the gate finishes the row as failed.
    server.enqueue("POST", std::string(kVideosPath), FakeReply::json(200, {{"videos", {1}}, {"pagination", "p2"}}));
    const std::string refused = call("fetch_douyin_hot_topic_videos", video_args());
    EXPECT_TRUE(refused.starts_with("error: tool output is invalid: ")) << refused;
    EXPECT_NE(refused.find("pagination"), std::string::npos) << refused;
    const auto row = audits().back();
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.error_code, "INTERNAL_ERROR");
}

TEST_F(HotTopicCommands, CallsAtTheSameTimeGetTheirOwnCallIds) {
    server.set_default("POST", std::string(kSearchPath),
                       FakeReply::delayed(std::chrono::milliseconds(200), FakeReply::json(200, Json::object())));
    auto first = std::async(std::launch::async, [this] { return call("fetch_douyin_hot_topic_search", search_args()); });
    auto second = std::async(std::launch::async, [this] { return call("fetch_douyin_hot_topic_search", search_args()); });
    EXPECT_FALSE(first.get().starts_with("error"));
    EXPECT_FALSE(second.get().starts_with("error"));

    const auto rows = audits();
    ASSERT_EQ(rows.size(), 2u);
    auto last_part = [](const std::string& id) { return id.substr(id.rfind('-') + 1); };
    EXPECT_NE(last_part(rows[0].call_id), last_part(rows[1].call_id));
    EXPECT_EQ(rows[0].status, "completed");
    EXPECT_EQ(rows[1].status, "completed");
}

}  // namespace
}  // namespace nuvra
