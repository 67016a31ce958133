// The contract of "nuvra.ecommerce_design": its header, and the inputs and outputs its schemas admit.

#include <gtest/gtest.h>

#include "experts/designer/run.hpp"

namespace nuvra::ecommerce_designer {
namespace {

using json_record::Json;

Json with(Json base, const std::string& key, Json value) {
    base[key] = std::move(value);
    return base;
}

TEST(DesignToolDefinition, RegistersUnderItsContract) {
    ToolRegistry registry;
    ASSERT_TRUE(registry.register_tool(ecommerce_design_definition()));
    const ToolDefinition definition = ecommerce_design_definition();
    EXPECT_EQ(definition.id, "nuvra.ecommerce_design");
    EXPECT_EQ(definition.name, "电商美工专家");
    EXPECT_EQ(definition.module, "nuvra-ecommerce-designer");
    EXPECT_EQ(definition.permissions, (std::vector<std::string>{"cloud.nuvra", "filesystem.read", "filesystem.write"}));
    EXPECT_EQ(definition.execution.timeout_ms, 2'100'000u);
    EXPECT_EQ(definition.execution.retry.max_attempts, 3u);
    EXPECT_TRUE(definition.execution.retry.retryable_codes.empty());
    EXPECT_EQ(std::tuple(definition.execution.max_concurrency, definition.execution.cancellable,
                         definition.execution.idempotency),
              std::tuple(2u, true, std::uint8_t{2}));
    EXPECT_EQ(std::tuple(definition.destructive, definition.risk_level, definition.side_effect_level),
              std::tuple(false, std::uint8_t{1}, std::uint8_t{4}));
}

TEST(DesignToolDefinition, InputSchemaCases) {
    const Json schema = ecommerce_design_definition().input_schema;
    auto run = [](Json extra = Json::object()) {
        Json input{{"operation", "run"}, {"previewId", "design-preview-1"}};
        for (const auto& [key, value] : extra.items()) input[key] = value;
        return input;
    };
    const Json shot{{"role", "main"}, {"title", "主图"}, {"prompt", "p"}, {"acceptanceCriteria", "a"}, {"factIds", {"f1"}}};
    const Json fact{{"id", "f1"}, {"statement", "s"}, {"sourceType", "user_text"}, {"sourceImageKey", nullptr},
                    {"requiredInImage", true}};
    const struct {
        std::string label;
        Json input;
        bool accepted;
    } cases[] = {
        {"run", run(), true},
        {"null preview id", run({{"previewId", nullptr}}), true},
        {"empty preview id", run({{"previewId", ""}}), false},
        {"no operation", Json{{"previewId", "p"}}, false},
        {"other operation", run({{"operation", "cancel"}}), false},
        {"owner expert", run({{"ownerExpertId", "visual"}}), false},
        {"product name", run({{"productName", "杯子"}}), false},
        {"four source paths", run({{"sourcePaths", {"a", "b", "c", "d"}}}), false},
        {"three source paths", run({{"sourcePaths", {"a", "b", "c"}}}), true},
        {"equal source keys", run({{"sourceImageKeys", {"k", "k"}}}), false},
        {"count 0", run({{"count", 0}}), false},
        {"count 1", run({{"count", 1}}), true},
        {"intent null", run({{"intent", nullptr}}), false},
        {"intent", run({{"intent", "image_edit"}}), true},
        {"edit scope null", run({{"editScope", nullptr}}), true},
        {"edit scope other", run({{"editScope", "region"}}), false},
        {"size", run({{"size", "864x1536"}}), true},
        {"size capital X", run({{"size", "864X1536"}}), false},
        {"skill", run({{"skillId", "nuvra.visual.poster"}}), true},
        {"shot and fact", run({{"shotPlan", Json::array({shot})}, {"factualEvidence", Json::array({fact})}}), true},
        {"shot with extra key", run({{"shotPlan", Json::array({with(shot, "extra", 1)})}}), false},
        {"fact with empty key", run({{"factualEvidence", Json::array({with(fact, "sourceImageKey", "")})}}), false},
        {"shot with repeated fact ids", run({{"shotPlan", Json::array({with(shot, "factIds", {"f", "f"})})}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(tool_registry::validate_json(schema, c.input).has_value(), c.accepted);
    }
}

TEST(DesignToolDefinition, OutputSchemaCases) {
    const Json schema = ecommerce_design_definition().output_schema;
    const Json completed{{"taskId", "design-1"}, {"status", "completed"}, {"anything", {1, 2}}};
    EXPECT_TRUE(tool_registry::validate_json(schema, completed));
    for (const Json& bad : {Json{{"status", "completed"}}, with(completed, "estimatedPoints", -1),
                            with(completed, "status", "running")})
        EXPECT_FALSE(tool_registry::validate_json(schema, bad)) << bad.dump();
}

}  // namespace
}  // namespace nuvra::ecommerce_designer
