#include "experts/finance/finance_agent.hpp"
#include "experts/routing/route_tool.hpp"

namespace nuvra::finance_agent {
namespace {

using Json = nlohmann::json;

// The null properties are the ones every route tool words the same way (experts/routing/route_tool.hpp).
constexpr std::string_view kInputSchema = R"JSON({
  "type": "object", "additionalProperties": false,
  "required": ["prompt", "history", "attachments", "memoryContext", "taskContext", "fileInventoryComplete"],
  "properties": {
    "prompt": {"type": "string", "minLength": 1, "maxLength": 4000},
    "history": {"type": "array", "items": {}},
    "attachments": {"type": "array", "maxItems": 1000, "items": {
      "type": "object", "additionalProperties": false,
      "required": ["name", "kind", "mimeType", "scope"],
      "properties": {"name": null, "kind": null, "mimeType": null, "scope": null, "sizeBytes": null,
                     "resourceKey": null}}},
    "memoryContext": {"type": ["string", "null"]},
    "taskContext": {"type": ["string", "null"]},
    "fileInventoryComplete": {"type": "boolean"}}
})JSON";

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
    "documentAction": null, "officeFormats": null, "saveToDesktop": null,
    "sourceAttachmentName": {"type": ["string", "null"]},
    "deleteTargetKeys": null, "needsFileInventory": null, "deleteNoMatches": null,
    "useReferencedContent": {"type": "boolean"},
    "documentTitle": null,
    "fragmentQuery": {"type": ["string", "null"]},
    "searchQuery": {"type": ["string", "null"]},
    "apiUrl": {"type": ["string", "null"]},
    "targetUrl": {"type": ["string", "null"]},
    "browserGoal": {"type": ["string", "null"]},
    "confidence": null, "reply": null, "routerModel": null, "experienceDraft": null}
})JSON";

}  // namespace

ToolDefinition finance_route_definition() {
    return routing::route_tool_definition({.id = kRouteToolId,
                                           .name = "财务专家语义路由",
                                           .module = "nuvra-finance-agent",
                                           .version = kRouteToolVersion,
                                           .description = "语义识别财务咨询、财务文档、财务分析、普通聊天和澄清"},
                                          Json::parse(kInputSchema), Json::parse(kOutputSchema),
                                          routing::kDecisionRouteMarkers);
}

}  // namespace nuvra::finance_agent
