#include "experience/experience.hpp"
#include "experts/finance/finance_agent.hpp"
#include "experts/routing/route_command.hpp"

namespace nuvra::finance_agent {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kInputSchema = R"JSON({
  "type": "object", "additionalProperties": false,
  "required": ["prompt", "history", "attachments", "memoryContext", "taskContext", "fileInventoryComplete"],
  "properties": {
    "prompt": {"type": "string", "minLength": 1, "maxLength": 4000},
    "history": {"type": "array", "items": {}},
    "attachments": {"type": "array", "maxItems": 1000, "items": {
      "type": "object", "additionalProperties": false,
      "required": ["name", "kind", "mimeType", "scope"],
      "properties": {
        "name": {"type": "string", "minLength": 1, "maxLength": 255},
        "kind": {"enum": ["image", "video", "file"]},
        "mimeType": {"type": ["string", "null"]},
        "scope": {"enum": ["current", "quoted", "history", "desktop", "library", "cloud"]},
        "sizeBytes": {"type": ["integer", "null"], "minimum": 0},
        "resourceKey": {"type": ["string", "null"], "maxLength": 100}}}},
    "memoryContext": {"type": ["string", "null"]},
    "taskContext": {"type": ["string", "null"]},
    "fileInventoryComplete": {"type": "boolean"}}
})JSON";

// `experienceDraft` is filled in from the experience module's draft schema.
constexpr std::string_view kOutputSchema = R"JSON({
  "type": "object", "additionalProperties": false,
  "required": ["route", "needsContext", "needsMemory", "contextScopes", "needsKnowledge", "needsWeb", "sourceType",
               "needsVision", "analysisAction", "documentAction", "officeFormats", "saveToDesktop",
               "sourceAttachmentName", "deleteTargetKeys", "needsFileInventory", "deleteNoMatches",
               "useReferencedContent", "documentTitle", "fragmentQuery", "searchQuery", "apiUrl", "targetUrl",
               "browserGoal", "confidence", "reply", "routerModel", "experienceDraft"],
  "properties": {
    "route": {"enum": ["chat", "finance_consult", "finance_document", "finance_analysis", "clarify"]},
    "needsContext": {"type": "boolean"},
    "needsMemory": {"type": "boolean"},
    "contextScopes": {"type": "array", "uniqueItems": true, "items": {"enum": ["conversation", "tasks", "documents"]}},
    "appliedContextScopes": {"type": "array", "uniqueItems": true,
                             "items": {"enum": ["conversation", "tasks", "documents"]}},
    "memoryApplied": {"type": "boolean"},
    "needsKnowledge": {"type": "boolean"},
    "needsWeb": {"type": "boolean",
      "description": "任务是否必须读取正式财务知识库之外的公开可核验来源。具体政策文件、公开财务数据、市场数据、公告、案例等即使不是近期内容，也应按交付物语义判断。"},
    "sourceType": {"enum": ["none", "attachments", "api", "browser"]},
    "needsVision": {"type": "boolean"},
    "analysisAction": {"type": ["string", "null"],
                       "enum": ["calculate", "reconcile", "audit", "anomaly", "compare", "forecast", null]},
    "documentAction": {"type": ["string", "null"],
                       "enum": ["create", "redraft", "modify", "retrieve", "read", "extract", "summarize", "export",
                                "delete", "clarify", null]},
    "officeFormats": {"type": "array", "uniqueItems": true, "items": {"enum": ["docx", "xlsx"]}},
    "saveToDesktop": {"type": "boolean"},
    "sourceAttachmentName": {"type": ["string", "null"]},
    "deleteTargetKeys": {"type": "array", "uniqueItems": true, "maxItems": 500,
                         "items": {"type": "string", "minLength": 1, "maxLength": 100}},
    "needsFileInventory": {"type": "boolean"},
    "deleteNoMatches": {"type": "boolean"},
    "useReferencedContent": {"type": "boolean"},
    "documentTitle": {"type": ["string", "null"]},
    "fragmentQuery": {"type": ["string", "null"]},
    "searchQuery": {"type": ["string", "null"]},
    "apiUrl": {"type": ["string", "null"]},
    "targetUrl": {"type": ["string", "null"]},
    "browserGoal": {"type": ["string", "null"]},
    "confidence": {"type": "number", "minimum": 0, "maximum": 1},
    "reply": {"type": ["string", "null"]},
    "routerModel": {"type": "string"},
    "experienceDraft": null}
})JSON";

}  // namespace

ToolDefinition finance_route_definition() {
    Json output = Json::parse(kOutputSchema);
    output["properties"]["experienceDraft"] = experience::draft_schema();
    ToolDefinition definition = routing::route_tool_definition(
        {.id = kRouteToolId,
         .name = "财务专家语义路由",
         .module = "nuvra-finance-agent",
         .version = kRouteToolVersion,
         .description = "语义识别财务咨询、财务文档、财务分析、普通聊天和澄清"},
        Json::parse(kInputSchema), std::move(output), routing::kDecisionRouteMarkers);
    return definition;
}

}  // namespace nuvra::finance_agent
