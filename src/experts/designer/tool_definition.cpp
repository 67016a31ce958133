#include "experts/designer/run.hpp"

namespace nuvra::ecommerce_designer {

using json_record::Json;

namespace {

Json nullable(std::string_view type) { return Json::array({type, "null"}); }

Json text_schema() { return {{"type", "string"}, {"minLength", 1}}; }

Json shot_schema() {
    return {{"type", "object"},
            {"additionalProperties", false},
            {"required", {"role", "title", "prompt", "acceptanceCriteria", "factIds"}},
            {"properties",
             {{"role", text_schema()},
              {"title", text_schema()},
              {"prompt", text_schema()},
              {"acceptanceCriteria", text_schema()},
              {"factIds", {{"type", "array"}, {"uniqueItems", true}, {"items", text_schema()}}}}}};
}

Json fact_schema() {
    return {{"type", "object"},
            {"additionalProperties", false},
            {"required", {"id", "statement", "sourceType", "sourceImageKey", "requiredInImage"}},
            {"properties",
             {{"id", text_schema()},
              {"statement", text_schema()},
              {"sourceType", {{"type", "string"}, {"enum", {"user_text", "attachment"}}}},
              {"sourceImageKey", {{"type", nullable("string")}, {"minLength", 1}}},
              {"requiredInImage", {{"type", "boolean"}}}}}};
}

Json input_schema() {
    return {
        {"type", "object"},
        {"additionalProperties", false},
        {"required", {"operation"}},
        {"properties",
         {{"operation", {{"enum", {"preview", "run"}}}},
          {"editScope", {{"enum", {"whole_image", "current_annotation", "history_annotation", nullptr}}}},
          {"previewId", {{"type", nullable("string")}, {"minLength", 1}}},
          {"skillId",
           {{"type", nullable("string")},
            {"enum", {"nuvra.visual.product_image", "nuvra.visual.description_images", "nuvra.visual.poster", nullptr}}}},
          {"intent", {{"type", "string"}, {"enum", {"image_generate", "main_image", "detail_images", "image_edit"}}}},
          {"sourcePaths", {{"type", nullable("array")}, {"maxItems", 3}, {"items", {{"type", "string"}}}}},
          {"sourceImageKeys",
           {{"type", nullable("array")}, {"maxItems", 3}, {"uniqueItems", true}, {"items", text_schema()}}},
          {"prompt", {{"type", nullable("string")}}},
          {"count", {{"type", nullable("integer")}, {"minimum", 1}}},
          {"setType", {{"type", nullable("string")}, {"enum", {"standard_full", "custom", nullptr}}}},
          {"saveToDesktop", {{"type", nullable("boolean")}}},
          {"shotPlan", {{"type", nullable("array")}, {"items", shot_schema()}}},
          {"factualEvidence", {{"type", nullable("array")}, {"items", fact_schema()}}},
          {"size",
           {{"type", nullable("string")},
            {"enum",
             {"1024x1024", "1080x1440", "1440x1080", "1536x864", "1920x1080", "864x1536", "1080x1920", "1536x1024",
              "1024x1536", "1024x1792", "1792x1024", nullptr}}}}}},
    };
}

Json output_schema() {
    return {{"type", "object"},
            {"required", {"taskId", "status"}},
            {"properties",
             {{"taskId", {{"type", "string"}}},
              {"jobId", {{"type", nullable("string")}}},
              {"status", {{"enum", {"previewed", "completed", "failed", "cancelled"}}}},
              {"estimatedPoints", {{"type", nullable("number")}, {"minimum", 0}}},
              {"shotPlan", {{"type", nullable("array")}}},
              {"factualEvidence", {{"type", nullable("array")}}},
              {"outputs", {{"type", nullable("array")}}},
              {"reportPath", {{"type", nullable("string")}}}}}};
}

}  // namespace

ToolDefinition ecommerce_design_definition() {
    ToolDefinition definition = tool_registry::builtin_definition(
        kDesignToolId, "电商美工专家", "nuvra-ecommerce-designer",
        "制作商品主图、详情图或编辑商品图片，并完成费用预览和结果验收",
        {"cloud.nuvra", "filesystem.read", "filesystem.write"});
    definition.execution.timeout_ms = 2'100'000;
    definition.execution.retry = ToolRetryPolicy{3, 2'000, 10'000, 2.0, {}};
    definition.execution.max_concurrency = 2;
    definition.execution.cancellable = true;
    definition.execution.idempotency = 2;
    definition.input_schema = input_schema();
    definition.output_schema = output_schema();
    definition.destructive = false;
    definition.risk_level = 1;
    definition.side_effect_level = 4;
    return definition;
}

}  // namespace nuvra::ecommerce_designer
