#include "experience/experience.hpp"
#include "experts/legal/legal_agent.hpp"
#include "experts/routing/route_command.hpp"

namespace nuvra::legal_agent {
namespace {

using Json = nlohmann::json;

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
      "properties": {
        "name": {"type": "string", "minLength": 1, "maxLength": 255},
        "kind": {"enum": ["image", "video", "file"]},
        "mimeType": {"type": ["string", "null"]},
        "scope": {"enum": ["current", "quoted", "history", "desktop", "library", "cloud"]},
        "sizeBytes": {"type": ["integer", "null"], "minimum": 0},
        "resourceKey": {"type": ["string", "null"], "maxLength": 100},
        "messageId": {"type": ["string", "null"]}}}},
    "memoryContext": {"type": ["string", "null"]},
    "fileInventoryComplete": {"type": "boolean"}}
})JSON";

// `experienceDraft` is filled in from the experience module's draft schema.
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
    "documentAction": {"type": ["string", "null"],
                       "enum": ["create", "redraft", "modify", "retrieve", "read", "extract", "summarize", "export",
                                "delete", "clarify", null]},
    "officeFormats": {"type": "array", "uniqueItems": true, "items": {"enum": ["docx", "xlsx"]}},
    "saveToDesktop": {"type": "boolean"},
    "sourceResourceKeys": {"type": "array", "uniqueItems": true, "maxItems": 1000,
                           "items": {"type": "string", "minLength": 1, "maxLength": 100}},
    "sourceMessageId": {"type": ["string", "null"]},
    "deleteTargetKeys": {"type": "array", "uniqueItems": true, "maxItems": 500,
                         "items": {"type": "string", "minLength": 1, "maxLength": 100}},
    "needsFileInventory": {"type": "boolean"},
    "deleteNoMatches": {"type": "boolean"},
    "useReferencedContent": {"type": "boolean"},
    "documentTitle": {"type": ["string", "null"]},
    "fragmentQuery": {"type": ["string", "null"]},
    "confidence": {"type": "number", "minimum": 0, "maximum": 1},
    "reply": {"type": ["string", "null"]},
    "searchQuery": {"type": ["string", "null"]},
    "requiresCurrentSources": {"type": "boolean",
      "description": "是否必须检索正式知识库之外的公开可核验来源。具体裁判案例、案号、裁判文书、行政决定、官方通知、公开事实及现行动态即使不是近期内容，也应为 true。"},
    "routerModel": {"type": "string"},
    "experienceDraft": null,
    "recalledMemoryContext": {"type": ["string", "null"]}}
})JSON";

}  // namespace

ToolDefinition legal_route_definition() {
    Json output = Json::parse(kOutputSchema);
    output["properties"]["experienceDraft"] = experience::draft_schema();
    ToolDefinition definition = routing::route_tool_definition(
        {.id = kRouteToolId,
         .name = "法律顾问语义路由",
         .module = "nuvra-legal-agent",
         .version = kRouteToolVersion,
         .description = "语义识别普通聊天、法律咨询和持久化文档动作"},
        Json::parse(kInputSchema), std::move(output), routing::kDecisionRouteMarkers);
    return definition;
}

}  // namespace nuvra::legal_agent
