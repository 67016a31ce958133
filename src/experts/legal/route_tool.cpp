#include "experts/legal/legal_agent.hpp"
#include "experts/routing/route_tool.hpp"

namespace nuvra::legal_agent {
namespace {

using Json = nlohmann::json;

// The null properties are the ones every route tool words the same way (experts/routing/route_tool.hpp).
constexpr std::string_view kInputSchema = R"JSON({
  "type": "object", "additionalProperties": false,
  "required": ["conversationId", "prompt", "history", "attachments", "memoryContext", "fileInventoryComplete"],
  "properties": {
    "conversationId": {"type": "string", "minLength": 1},
    "prompt": {"type": "string", "minLength": 1, "maxLength": 4000},
    "history": {"type": "array", "items": {}},
    "attachments": {"type": "array", "maxItems": 1000, "items": {
      "type": "object", "additionalProperties": false,
      "required": ["name", "kind", "mimeType", "scope"],
      "properties": {"name": null, "kind": null, "mimeType": null, "scope": null, "sizeBytes": null,
                     "resourceKey": null, "messageId": {"type": ["string", "null"]}}}},
    "memoryContext": {"type": ["string", "null"]},
    "fileInventoryComplete": {"type": "boolean"}}
})JSON";

constexpr std::string_view kOutputSchema = R"JSON({
  "type": "object", "additionalProperties": false,
  "required": ["route", "needsVision", "useConversationContext", "useBuiltInAgreement", "documentAction",
               "officeFormats", "saveToDesktop", "sourceResourceKeys", "sourceMessageId", "deleteTargetKeys",
               "needsFileInventory", "deleteNoMatches", "useReferencedContent", "documentTitle", "fragmentQuery",
               "confidence", "reply", "searchQuery", "requiresCurrentSources", "routerModel", "experienceDraft"],
  "properties": {
    "route": {"enum": ["chat", "legal", "document"]},
    "needsVision": {"type": "boolean"},
    "useConversationContext": {"type": "boolean"},
    "useBuiltInAgreement": {"type": "boolean"},
    "documentAction": null, "officeFormats": null, "saveToDesktop": null, "sourceResourceKeys": null,
    "sourceMessageId": {"type": ["string", "null"]},
    "deleteTargetKeys": null, "needsFileInventory": null, "deleteNoMatches": null,
    "useReferencedContent": {"type": "boolean"},
    "documentTitle": null,
    "fragmentQuery": {"type": ["string", "null"]},
    "confidence": null, "reply": null,
    "searchQuery": {"type": ["string", "null"]},
    "requiresCurrentSources": {"type": "boolean",
      "description": "是否必须检索正式知识库之外的公开可核验来源。具体裁判案例、案号、裁判文书、行政决定、官方通知、公开事实及现行动态即使不是近期内容，也应为 true。"},
    "routerModel": null, "experienceDraft": null,
    "recalledMemoryContext": {"type": ["string", "null"]}}
})JSON";

}  // namespace

ToolDefinition legal_route_definition() {
    return routing::route_tool_definition({.id = kRouteToolId,
                                           .name = "法律顾问语义路由",
                                           .module = "nuvra-legal-agent",
                                           .version = kRouteToolVersion,
                                           .description = "语义识别普通聊天、法律咨询和持久化文档动作"},
                                          Json::parse(kInputSchema), Json::parse(kOutputSchema),
                                          routing::kDecisionRouteMarkers);
}

}  // namespace nuvra::legal_agent
