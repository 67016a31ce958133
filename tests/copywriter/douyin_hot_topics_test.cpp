// The hot-topic tool on its own: its definition and schemas, the argument checks and request bodies of
// search and videos, and the normalisation of the replies.

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.hpp"
#include "experts/copywriter/douyin_hot_topics.hpp"
#include "copywriter/hot_topic_paths.hpp"

namespace nuvra {
namespace {

using test::FakeReply;
using Json = nlohmann::json;
using douyin_hot_topics::normalize_search_output;

using copywriter_test::kSearchPath;
using copywriter_test::kVideosPath;

TEST(DouyinHotTopicsDefinition, RegistersAndItsInputSchemaKeepsTheTwoFormsApart) {
    ToolRegistry registry;
    ASSERT_TRUE(registry.register_tool(douyin_hot_topics::definition()));
    const ToolDefinition definition = douyin_hot_topics::definition();
    EXPECT_EQ(definition.id, "nuvra.self_media.douyin_hot_topics");
    EXPECT_EQ(definition.name, "抖音创作热门话题");
    EXPECT_EQ(definition.module, "nuvra-self-media-hot-topics");
    EXPECT_EQ(definition.permissions, std::vector<std::string>{"cloud.nuvra"});

    const Json search{{"taskId", "t"}, {"direction", "防晒"}};
    const Json video{{"taskId", "t"}, {"keyword", "防晒"}, {"offset", 0},
                     {"page", 1},     {"searchId", ""},    {"backtrace", ""}};
    auto with = [](Json base, const char* key, Json value) {
        base[key] = std::move(value);
        return base;
    };
    auto without = [](Json base, const char* key) {
        base.erase(key);
        return base;
    };
    const struct {
        const char* label;
        Json input;
        bool valid;
    } cases[] = {
        {"search, required keys only", search, true},
        {"search, every key", with(with(with(with(search, "dateWindow", 168), "page", 3), "pageSize", 20), "tags", {1, "x"}), true},
        {"search, pageSize 1", with(search, "pageSize", 1), true},
        {"search, pageSize 21", with(search, "pageSize", 21), false},
        {"search, pageSize 0", with(search, "pageSize", 0), false},
        {"search, dateWindow 12", with(search, "dateWindow", 12), false},
        {"search, page 0", with(search, "page", 0), false},
        {"search, empty direction", with(search, "direction", ""), false},
        {"search, extra key", with(search, "extra", true), false},
        {"video, every key", video, true},
        {"video, empty searchId and backtrace pass", with(with(video, "searchId", ""), "backtrace", ""), true},
        {"video, no searchId", without(video, "searchId"), false},
        {"video, no backtrace", without(video, "backtrace"), false},
        {"video, offset -1", with(video, "offset", -1), false},
        {"direction and keyword", with(search, "keyword", "防晒"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(tool_registry::validate_json(definition.input_schema, c.input).has_value(), c.valid);
    }

    const Json output{{"provider", "p"}, {"topics", Json::array()}, {"dataDate", nullptr}, {"cached", nullptr}};
    EXPECT_TRUE(tool_registry::validate_json(definition.output_schema, output));
    EXPECT_TRUE(tool_registry::validate_json(definition.output_schema, with(output, "pagination", nullptr)));
    EXPECT_FALSE(tool_registry::validate_json(definition.output_schema, with(output, "pagination", "p2")));
}

TEST(DouyinHotTopicsNormalize, RepliesOfEveryShape) {
    const struct {
        const char* label;
        Json reply;
        std::string output;  // compact, sorted keys
    } cases[] = {
        {"data null", {{"data", nullptr}, {"topics", {1}}},
         R"({"cached":null,"dataDate":null,"provider":"p","topics":[]})"},
        {"not an object", "x", R"({"cached":null,"dataDate":null,"provider":"p","topics":[]})"},
        {"data wrapper, has_more 1, an unread key",
         {{"data", {{"items", {{{"id", 1}}, {{"id", 2}}}}, {"has_more", 1}, {"extra", true}}}},
         R"({"cached":null,"dataDate":null,"hasMore":true,"pagination":{"has_more":1},"provider":"p","topics":[{"id":1},{"id":2}]})"},
        {"first present topic key decides", {{"topics", "x"}, {"items", {1}}},
         R"({"cached":null,"dataDate":null,"provider":"p","topics":[]})"},
        {"topic_list, then videos", {{"videos", {2}}, {"topic_list", {1}}},
         R"({"cached":null,"dataDate":null,"provider":"p","topics":[1]})"},
        {"pagination built from its seven keys",
         {{"offset", 10}, {"page", 2}, {"search_id", "s"}, {"searchId", "S"}, {"backtrace", "b"}, {"has_more", false},
          {"hasMore", true}, {"cursor", 9}},
         R"({"cached":null,"dataDate":null,"hasMore":false,"pagination":{"backtrace":"b","hasMore":true,"has_more":false,"offset":10,"page":2,"searchId":"S","search_id":"s"},"provider":"p","topics":[]})"},
        {"camel-case hasMore never sets the flag", {{"hasMore", true}},
         R"({"cached":null,"dataDate":null,"pagination":{"hasMore":true},"provider":"p","topics":[]})"},
        {"pagination null wins over has_more", {{"pagination", nullptr}, {"has_more", true}},
         R"({"cached":null,"dataDate":null,"pagination":null,"provider":"p","topics":[]})"},
        {"text pagination is copied", {{"pagination", "p2"}},
         R"({"cached":null,"dataDate":null,"pagination":"p2","provider":"p","topics":[]})"},
        {"data_time decides even when not a text", {{"data_time", 20240601}, {"data_date", "2024-06-01"}},
         R"({"cached":null,"dataDate":null,"provider":"p","topics":[]})"},
        {"data_date, then dataDate", {{"dataDate", "b"}, {"data_date", "a"}, {"cached", true}},
         R"({"cached":true,"dataDate":"a","provider":"p","topics":[]})"},
        {"cached must be a flag", {{"cached", 1}}, R"({"cached":null,"dataDate":null,"provider":"p","topics":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(normalize_search_output(c.reply, "p").to_json().dump(), c.output);
    }

    const struct {
        Json has_more;
        std::optional<bool> flag;
    } flags[] = {{true, true},   {false, false}, {0, false},          {2, true},
                 {-1, true},     {1.0, std::nullopt}, {"true", std::nullopt}, {nullptr, std::nullopt},
                 {std::uint64_t{1} << 63, std::nullopt}};
    for (const auto& f : flags) {
        SCOPED_TRACE(f.has_more.dump());
        EXPECT_EQ(normalize_search_output({{"pagination", {{"has_more", f.has_more}}}}, "p").has_more, f.flag);
    }
}

class DouyinHotTopicsCalls : public test::CloudTest {
  protected:
    void SetUp() override {
        CloudTest::SetUp();
        sign_in();
        server.set_default("POST", std::string(kSearchPath), FakeReply::json(200, {{"topics", {1}}}));
        server.set_default("POST", std::string(kVideosPath), FakeReply::json(200, {{"videos", {2}}}));
    }

    Json last_body() const { return Json::parse(server.requests().back().body); }
};

TEST_F(DouyinHotTopicsCalls, SearchChecksItsArgumentsInOrderBeforeSending) {
    const struct {
        const char* direction;
        std::uint32_t window, page;
        std::size_t size;
        const char* refusal;  // nullptr: sent
    } cases[] = {
        {"防晒", 1, 1, 1, nullptr},
        {"防晒", 24, 1, 20, nullptr},
        {"防晒", 72, 1, 20, nullptr},
        {"防晒", 168, 1, 20, nullptr},
        {" \t　", 24, 1, 20, "热点方向不能为空。"},
        {"", 48, 0, 0, "热点方向不能为空。"},
        {"防晒", 0, 1, 20, "时间窗口必须是 1、24、72 或 168 小时。"},
        {"防晒", 2, 1, 20, "时间窗口必须是 1、24、72 或 168 小时。"},
        {"防晒", 48, 0, 20, "时间窗口必须是 1、24、72 或 168 小时。"},
        {"防晒", 169, 1, 20, "时间窗口必须是 1、24、72 或 168 小时。"},
        {"防晒", 24, 1, 0, "分页参数无效。"},
        {"防晒", 24, 1, 21, "分页参数无效。"},
        {"防晒", 24, 0, 20, "分页参数无效。"},
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.direction << " " << c.window << " " << c.page << " " << c.size);
        auto got = douyin_hot_topics::search(*client, "task-1", c.direction, c.window, c.page, c.size, {});
        if (c.refusal) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), CloudClientError::Kind::InvalidArgument);
            EXPECT_EQ(got.error().display(), std::string("invalid cloud request: ") + c.refusal);
        } else {
            ASSERT_TRUE(got) << got.error().display();
            ++sent;
        }
        EXPECT_EQ(server.request_count(), sent);
    }
}

TEST_F(DouyinHotTopicsCalls, BodiesCarryTheExactValues) {
    auto found = douyin_hot_topics::search(*client, " t-1 ", "  夏季 防晒  ", 72, 2, 5, {"a", 1});
    ASSERT_TRUE(found);
    EXPECT_EQ(server.requests().back().body,
              R"({"date_window":72,"direction":"夏季 防晒","page":2,"page_size":5,"tags":["a",1],"task_id":" t-1 "})");
    EXPECT_EQ(found->to_json().dump(),
              R"({"cached":null,"dataDate":null,"provider":"tikhub_douyin_topic_billboard","topics":[1]})");

    auto listed = douyin_hot_topics::videos(*client, "t-2", "  防晒 霜 ", 0, 1, "", "");
    ASSERT_TRUE(listed);
    EXPECT_EQ(server.requests().back().body,
              R"({"backtrace":"","keyword":"  防晒 霜 ","offset":0,"page":1,"search_id":"","task_id":"t-2"})");
    EXPECT_EQ(listed->provider, "tikhub_douyin_video_search");
    EXPECT_EQ(last_body()["search_id"], "");

    for (auto [keyword, offset, page] : {std::tuple{" ", 0L, 1U}, {"防晒", -1L, 1U}, {"防晒", 0L, 0U}}) {
        auto refused = douyin_hot_topics::videos(*client, "t-3", keyword, offset, page, "s", "b");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "invalid cloud request: 视频搜索分页参数无效。");
    }
    EXPECT_EQ(server.request_count(), 2u);
}

}  // namespace
}  // namespace nuvra
