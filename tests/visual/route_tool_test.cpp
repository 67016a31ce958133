// The route tool's definition: what the registry accepts, and the limits of its input and output schemas.

#include <gtest/gtest.h>

#include <string>

#include "experience/experience.hpp"
#include "experts/visual/decision.hpp"
#include "experts/visual/router.hpp"
#include "visual/visual_fixture.hpp"

namespace nuvra::visual_agent {
namespace {

using namespace test::visual;

std::string chars(std::size_t count, std::string_view unit = "图") {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

TEST(VisualRouteTool, TheRegistryTakesTheDefinition) {
    const ToolDefinition definition = visual_route_definition();
    EXPECT_EQ(definition.id, "nuvra.visual_route");
    EXPECT_EQ(definition.name, "电商美工语义路由");
    EXPECT_EQ(definition.module, "nuvra-visual-agent");
    EXPECT_EQ(definition.version, "2.0.0");
    EXPECT_EQ(definition.contract_version, "1.0");
    EXPECT_EQ(definition.minimum_core_version, "2.0.0");
    EXPECT_EQ(definition.description, "结合对话、附件、记忆和执行模式选择美工任务路线");
    EXPECT_EQ(definition.permissions, std::vector<std::string>{"cloud.nuvra"});
    const ToolExecutionPolicy& policy = definition.execution;
    EXPECT_EQ(policy.timeout_ms, 1'200'000u);
    EXPECT_EQ(policy.retry.max_attempts, 2u);
    EXPECT_EQ(policy.retry.initial_backoff_ms, 1'000u);
    EXPECT_EQ(policy.retry.max_backoff_ms, 3'000u);
    EXPECT_EQ(policy.retry.backoff_multiplier, 2.0);
    EXPECT_TRUE(policy.retry.retryable_codes.empty());
    EXPECT_EQ((std::tuple{policy.max_concurrency, policy.cancellable, policy.idempotency}), (std::tuple{4u, true, 1}));
    EXPECT_EQ((std::tuple{definition.destructive, definition.risk_level, definition.side_effect_level}),
              (std::tuple{false, 1, 4}));
    EXPECT_EQ(definition.output_schema["properties"]["experienceDraft"], experience::draft_schema());

    ToolRegistry registry;
    auto registered = registry.register_tool(definition);
    EXPECT_TRUE(registered) << registered.error().display();
}

bool fits(const Json& schema, const Json& value) { return tool_registry::validate_json(schema, value).has_value(); }

TEST(VisualRouteTool, InputSchemaLimits) {
    const Json schema = visual_route_definition().input_schema;
    const Json base = json_record::to_value(request());
    ASSERT_TRUE(fits(schema, base));
    const auto input_fits = [&](const Json& changes) {
        Json input = base;
        if (changes.is_object()) input.update(changes);
        return fits(schema, input);
    };
    const auto attachment_fits = [&](Json changes, std::initializer_list<const char*> removed = {}) {
        Json one{{"name", "a.png"}, {"kind", "image"}, {"mimeType", nullptr}, {"scope", "current"}};
        if (changes.is_object()) one.update(changes);
        for (const char* key : removed) one.erase(key);
        return input_fits({{"attachments", {one}}});
    };
    for (int count : {0, 3}) EXPECT_TRUE(input_fits({{"sourceCount", count}})) << count;
    for (int count : {-1, 4}) EXPECT_FALSE(input_fits({{"sourceCount", count}})) << count;
    EXPECT_FALSE(input_fits({{"prompt", ""}}));
    for (const char* mode : {"auto", "confirm", "answer"}) EXPECT_TRUE(input_fits({{"executionMode", mode}}));
    EXPECT_FALSE(input_fits({{"executionMode", "Auto"}}));
    EXPECT_TRUE(input_fits({{"capabilities", nullptr}, {"memoryContext", nullptr}, {"pendingTask", nullptr},
                            {"activeVisualContext", nullptr}, {"history", {1, "x", nullptr}}}));
    EXPECT_FALSE(input_fits({{"extra", 1}}));
    for (const char* key : {"capabilities", "memoryContext", "pendingTask"}) {
        Json input = base;
        input.erase(key);
        EXPECT_FALSE(fits(schema, input)) << key;
    }
    Json thousand = Json::array();
    for (int i = 0; i < 1000; ++i) thousand.push_back({{"name", "a"}, {"kind", "file"}, {"mimeType", nullptr}, {"scope", "cloud"}});
    EXPECT_TRUE(input_fits({{"attachments", thousand}}));
    thousand.push_back(thousand.back());
    EXPECT_FALSE(input_fits({{"attachments", thousand}}));

    EXPECT_TRUE(attachment_fits({{"name", chars(255)}}));
    EXPECT_FALSE(attachment_fits({{"name", chars(256, "a")}}));
    EXPECT_FALSE(attachment_fits({{"name", ""}}));
    EXPECT_FALSE(attachment_fits({}, {"mimeType"}));
    EXPECT_TRUE(attachment_fits({{"messageRole", nullptr}, {"resourceKey", chars(100, "k")}, {"taskId", chars(160, "t")}}));
    EXPECT_FALSE(attachment_fits({{"messageRole", "system"}}));
    EXPECT_FALSE(attachment_fits({{"kind", "audio"}}));
    EXPECT_FALSE(attachment_fits({{"contentIdentity", chars(129, "c")}}));
}

TEST(VisualRouteTool, OutputSchemaLimits) {
    const Json schema = visual_route_definition().output_schema;
    const Json base = decision_value(*read_decision(chat_decision()));
    ASSERT_TRUE(fits(schema, base));
    const auto fits_with = [&](const Json& changes, const Json& request_changes = Json::object()) {
        Json value = base;
        if (changes.is_object()) value.update(changes);
        if (request_changes.is_object()) value["normalizedRequest"].update(request_changes);
        return fits(schema, value);
    };
    const Json plan_target{{"sourceImageKey", "k"}, {"instruction", "改"}, {"removeFactIds", Json::array()},
                           {"newFacts", Json::array()}};
    const auto plan_with = [&](Json target_changes, std::size_t targets = 1) {
        Json one = plan_target;
        if (target_changes.is_object()) one.update(target_changes);
        Json list = Json::array();
        for (std::size_t i = 0; i < targets; ++i) list.push_back(one);
        return Json{{"editPlan", {{"mode", "incremental"}, {"region", "annotation"}, {"targets", list}}}};
    };
    Json keys = Json::array();
    for (int i = 0; i < 501; ++i) keys.push_back("k" + std::to_string(i));
    Json evidence = Json::array();
    for (int i = 0; i < 101; ++i) evidence.push_back(fact(("f" + std::to_string(i)).c_str(), "s"));
    Json shots = Json::array();
    for (int i = 0; i < 200; ++i) shots.push_back(shot("r", Json::array()));
    Json facts = Json::array();
    for (int i = 0; i < 101; ++i) facts.push_back({{"statement", "s"}, {"sourceImageKey", nullptr}});

    EXPECT_FALSE(fits_with({{"route", "office_document"}}));
    EXPECT_TRUE(fits_with({{"confidence", 1}, {"routerModel", ""}}));
    EXPECT_FALSE(fits_with({{"confidence", 1.01}}));
    EXPECT_FALSE(fits_with({{"extra", 1}}));
    Json missing = base;
    missing.erase("pendingAction");
    EXPECT_FALSE(fits(schema, missing));
    EXPECT_TRUE(fits_with({}, {{"editPlan", nullptr}}));
    EXPECT_TRUE(fits_with({}, plan_with({})));
    EXPECT_FALSE(fits_with({}, plan_with({}, 0)));
    EXPECT_FALSE(fits_with({}, plan_with({}, 33)));
    EXPECT_FALSE(fits_with({}, plan_with({{"removeFactIds", {"a", "a"}}})));
    EXPECT_FALSE(fits_with({}, plan_with({{"newFacts", facts}})));
    Json region = plan_with({});
    region["editPlan"]["region"] = "current_annotation";
    EXPECT_FALSE(fits_with({}, region));
    EXPECT_FALSE(fits_with({}, {{"count", 0}}));
    EXPECT_TRUE(fits_with({}, {{"count", nullptr}}));
    for (int duration : {5, 13}) EXPECT_TRUE(fits_with({}, {{"duration", duration}})) << duration;
    for (int duration : {4, 14}) EXPECT_FALSE(fits_with({}, {{"duration", duration}})) << duration;
    EXPECT_FALSE(fits_with({}, {{"officeFormats", {"docx", "docx"}}}));
    EXPECT_FALSE(fits_with({}, {{"deleteTargetKeys", keys}}));
    EXPECT_FALSE(fits_with({}, {{"deleteTargetKeys", {"a", "a"}}}));
    EXPECT_FALSE(fits_with({}, {{"sourceImageKeys", Json(std::vector<std::string>(33, "k"))}}));
    EXPECT_FALSE(fits_with({}, {{"factualEvidence", evidence}}));
    EXPECT_TRUE(fits_with({}, {{"shotPlan", shots}}));
    EXPECT_TRUE(fits_with({}, {{"editScope", nullptr}}));
    EXPECT_FALSE(fits_with({}, {{"editScope", "annotation"}}));
    EXPECT_FALSE(fits_with({}, {{"visualSkillId", "nuvra.visual.other"}}));
    EXPECT_TRUE(fits_with({{"experienceDraft", nullptr}}));
    EXPECT_FALSE(fits_with({{"experienceDraft", {{"scenario", "x"}}}}));
}

}  // namespace
}  // namespace nuvra::visual_agent
