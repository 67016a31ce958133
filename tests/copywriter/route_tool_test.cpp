// The copywriter's route tool: its definition as the registry takes it, and what its two schemas admit
// and refuse.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "experience/experience.hpp"
#include "experts/copywriter/decision.hpp"
#include "experts/copywriter/route_request.hpp"
#include "experts/copywriter/router.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;

std::string chars(std::size_t count, std::string_view one = "a") {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += one;
    return out;
}

Json list_of(std::size_t count, const Json& item) { return Json(std::vector<Json>(count, item)); }

Json numbered(std::size_t count, std::string_view prefix) {
    Json out = Json::array();
    for (std::size_t i = 0; i < count; ++i) out.push_back(std::string(prefix) + std::to_string(i));
    return out;
}

class CopywriterRouteToolTest : public ::testing::Test {
protected:
    bool input_ok(const Json& input) { return bool(tool_registry::validate_json(definition.input_schema, input)); }
    bool output_ok(const Json& output) { return bool(tool_registry::validate_json(definition.output_schema, output)); }

    // The request as the route command writes it, with `patch` applied key by key.
    static Json request(const Json& patch = Json::object()) {
        CopywriterRouteRequest r;
        r.prompt = "写一条抖音口播";
        Json value = json_record::to_value(r);
        for (const auto& [key, v] : patch.items()) value[key] = v;
        return value;
    }
    static Json attachment(const Json& patch = Json::object()) {
        Json a{{"name", "a.png"}, {"kind", "image"}, {"mimeType", "image/png"}, {"scope", "current"}, {"resourceKey", nullptr}};
        for (const auto& [key, v] : patch.items()) a[key] = v;
        return a;
    }
    static Json history(const Json& patch = Json::object()) {
        Json h{{"messageId", "m1"}, {"role", "user"}, {"content", "上一条"}};
        for (const auto& [key, v] : patch.items()) h[key] = v;
        return h;
    }
    // A written decision with `patch` applied key by key.
    static Json decision(const Json& patch = Json::object()) {
        CopywriterRouteDecision d;
        d.ready = true;
        d.confidence = 0.9;
        d.reply = "好的";
        d.router_model = "gemini-3.8-flash";
        Json value = json_record::to_value(d);
        for (const auto& [key, v] : patch.items()) value[key] = v;
        return value;
    }
    static Json publish(const Json& patch = Json::object()) {
        Json p{{"title", "新品"}, {"body", "正文"}, {"topics", Json::array()}, {"imageAttachmentNames", {"1.png"}}};
        for (const auto& [key, v] : patch.items()) p[key] = v;
        return p;
    }

    const ToolDefinition definition = copywriter_agent::copywriter_route_definition();
};

TEST_F(CopywriterRouteToolTest, DefinitionRegisters) {
    const ToolDefinition& d = definition;
    EXPECT_EQ(d.id, "nuvra.copywriter_route");
    EXPECT_EQ(d.name, "自媒体文案专家语义路由");
    EXPECT_EQ(d.module, "nuvra-copywriter-agent");
    EXPECT_EQ(d.version, "2.0.0");
    EXPECT_EQ(d.contract_version, "1.0");
    EXPECT_EQ(d.minimum_core_version, "2.0.0");
    EXPECT_EQ(d.description, "语义识别短视频脚本、直播话术、文案审改及通用工具任务");
    EXPECT_EQ(d.permissions, std::vector<std::string>{"cloud.nuvra"});
    EXPECT_EQ(d.execution.timeout_ms, 1'200'000u);
    EXPECT_EQ(d.execution.retry.max_attempts, 1u);
    EXPECT_TRUE(d.execution.retry.retryable_codes.empty());
    EXPECT_EQ(d.execution.retry.initial_backoff_ms, 0u);
    EXPECT_EQ(d.execution.retry.max_backoff_ms, 0u);
    EXPECT_EQ(d.execution.retry.backoff_multiplier, 1.0);
    EXPECT_EQ(d.execution.max_concurrency, 4u);
    EXPECT_EQ((std::vector<int>{d.execution.cancellable, d.execution.idempotency, d.destructive, d.risk_level,
                                d.side_effect_level}),
              (std::vector<int>{1, 3, 0, 0, 3}));
    EXPECT_EQ(d.input_schema["required"],
              Json::parse(R"(["prompt","memoryContext","history","attachments","fileInventoryComplete"])"));
    ASSERT_EQ(d.output_schema["required"].size(), 32u);
    EXPECT_EQ(d.output_schema["required"][19], "publishAfterCreation");
    EXPECT_EQ(d.output_schema["required"][31], "experienceDraft");
    EXPECT_EQ(d.output_schema["properties"]["experienceDraft"], experience::draft_schema());
    EXPECT_FALSE(d.input_schema.contains("$schema"));
    const std::string dumped = d.output_schema["properties"].dump() + d.input_schema.dump();
    EXPECT_EQ(dumped.find(".0"), std::string::npos);  // every limit a whole number

    ToolRegistry registry;
    auto registered = registry.register_tool(copywriter_agent::copywriter_route_definition());
    EXPECT_TRUE(registered) << registered.error().display();
}

TEST_F(CopywriterRouteToolTest, InputSchema) {
    Json missing_memory = request();
    missing_memory.erase("memoryContext");
    struct Case {
        const char* name;
        Json input;
        bool ok;
    };
    const std::vector<Case> cases{
        {"written request", request(), true},
        {"without memoryContext", missing_memory, false},
        {"memoryContext null", request({{"memoryContext", nullptr}}), true},
        {"further key", request({{"stage", "route"}}), false},
        {"prompt of spaces", request({{"prompt", "   "}}), true},
        {"empty prompt", request({{"prompt", ""}}), false},
        {"prompt 4000 Chinese characters", request({{"prompt", chars(4000, "字")}}), true},
        {"prompt 4001", request({{"prompt", chars(4001)}}), false},
        {"memory 12000", request({{"memoryContext", chars(12000)}}), true},
        {"memory 12001", request({{"memoryContext", chars(12001)}}), false},
        {"2000 history entries", request({{"history", list_of(2000, history())}}), true},
        {"empty content", request({{"history", {history({{"content", ""}})}}}), true},
        {"content 12001", request({{"history", {history({{"content", chars(12001)}})}}}), false},
        {"empty message id", request({{"history", {history({{"messageId", ""}})}}}), false},
        {"message id 129", request({{"history", {history({{"messageId", chars(129)}})}}}), false},
        {"system role", request({{"history", {history({{"role", "system"}})}}}), false},
        {"1000 attachments", request({{"attachments", list_of(1000, attachment())}}), true},
        {"1001 attachments", request({{"attachments", list_of(1001, attachment())}}), false},
        {"resource key 100", request({{"attachments", {attachment({{"resourceKey", chars(100)}})}}}), true},
        {"resource key 101", request({{"attachments", {attachment({{"resourceKey", chars(101)}})}}}), false},
        {"mime type null", request({{"attachments", {attachment({{"mimeType", nullptr}})}}}), true},
        {"kind pdf", request({{"attachments", {attachment({{"kind", "pdf"}})}}}), false},
        {"scope web", request({{"attachments", {attachment({{"scope", "web"}})}}}), false},
        {"name 256", request({{"attachments", {attachment({{"name", chars(256)}})}}}), false},
        {"size bytes", request({{"attachments", {attachment({{"sizeBytes", 1}})}}}), false},
        {"inventory flag null", request({{"fileInventoryComplete", nullptr}}), false},
    };
    for (const Case& c : cases) EXPECT_EQ(input_ok(c.input), c.ok) << c.name;
}

TEST_F(CopywriterRouteToolTest, OutputSchema) {
    Json without_reply = decision();
    without_reply.erase("reply");
    const Json visual{{"prompt", "封面"}, {"size", "1024x1536"}};
    struct Case {
        const char* name;
        Json output;
        bool ok;
    };
    const std::vector<Case> cases{
        {"written decision", decision(), true},
        {"a key missing, though null", without_reply, false},
        {"a 33rd key", decision({{"needsLocalData", false}}), false},
        {"platform null", decision({{"platform", nullptr}}), true},
        {"platform B站", decision({{"platform", "B站"}}), true},
        {"platform 微博", decision({{"platform", "微博"}}), false},
        {"duration 1", decision({{"durationSeconds", 1}}), true},
        {"duration 86400", decision({{"durationSeconds", 86400}}), true},
        {"duration null", decision({{"durationSeconds", nullptr}}), true},
        {"duration 0", decision({{"durationSeconds", 0}}), false},
        {"duration 86401", decision({{"durationSeconds", 86401}}), false},
        {"duration 1.5", decision({{"durationSeconds", 1.5}}), false},
        {"confidence 0", decision({{"confidence", 0}}), true},
        {"confidence 1", decision({{"confidence", 1}}), true},
        {"confidence 1.01", decision({{"confidence", 1.01}}), false},
        {"confidence null", decision({{"confidence", nullptr}}), false},
        {"8 visuals", decision({{"documentVisuals", list_of(8, visual)}}), true},
        {"9 visuals", decision({{"documentVisuals", list_of(9, visual)}}), false},
        {"visual of another size", decision({{"documentVisuals", {{{"prompt", "p"}, {"size", "512x512"}}}}}), false},
        {"visual with empty prompt", decision({{"documentVisuals", {{{"prompt", ""}, {"size", "1024x1024"}}}}}), false},
        {"repeated scope", decision({{"knowledgeScopes", {"legal", "legal"}}}), false},
        {"unknown scope", decision({{"knowledgeScopes", {"web"}}}), false},
        {"repeated format", decision({{"officeFormats", {"xlsx", "xlsx"}}}), false},
        {"repeated delete key", decision({{"deleteTargetKeys", {"k", "k"}}}), false},
        {"500 delete keys", decision({{"deleteTargetKeys", numbered(500, "k")}}), true},
        {"501 delete keys", decision({{"deleteTargetKeys", numbered(501, "k")}}), false},
        {"attachment name 256", decision({{"sourceAttachmentName", chars(256)}}), false},
        {"message id 128", decision({{"sourceMessageId", chars(128)}}), true},
        {"message id 129", decision({{"sourceMessageId", chars(129)}}), false},
        {"publish action null", decision({{"xiaohongshuAction", nullptr}}), true},
        {"publish action without topics", decision({{"xiaohongshuAction", publish()}}), true},
        {"repeated topics", decision({{"xiaohongshuAction", publish({{"topics", {"穿搭", "穿搭"}}})}}), true},
        {"no images", decision({{"xiaohongshuAction", publish({{"imageAttachmentNames", Json::array()}})}}), false},
        {"19 images", decision({{"xiaohongshuAction", publish({{"imageAttachmentNames", numbered(19, "i")}})}}), false},
        {"repeated image", decision({{"xiaohongshuAction", publish({{"imageAttachmentNames", {"1.png", "1.png"}}})}}), false},
        {"title of 21", decision({{"xiaohongshuAction", publish({{"title", chars(21, "题")}})}}), false},
        {"router model null", decision({{"routerModel", nullptr}}), false},
        {"publish flag null", decision({{"publishAfterCreation", nullptr}}), true},
        {"experience draft null", decision({{"experienceDraft", nullptr}}), true},
        {"experience draft partial", decision({{"experienceDraft", {{"scenario", "s"}}}}), false},
    };
    for (const Case& c : cases) EXPECT_EQ(output_ok(c.output), c.ok) << c.name;
}

}  // namespace
}  // namespace nuvra
