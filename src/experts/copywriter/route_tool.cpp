#include "experts/copywriter/router.hpp"

#include "experts/routing/route_tool.hpp"

namespace nuvra::copywriter_agent {
namespace {

using Json = nlohmann::json;

// Every object schema refuses further keys and requires all of its properties, listed in table order. The
// null properties are the ones every route tool words the same way (experts/routing/route_tool.hpp).
constexpr std::string_view kInputSchema = R"JSON({
  "type": "object", "additionalProperties": false,
  "required": ["prompt", "memoryContext", "history", "attachments", "fileInventoryComplete"],
  "properties": {
    "prompt": {"type": "string", "minLength": 1, "maxLength": 4000},
    "memoryContext": {"type": ["string", "null"], "maxLength": 12000},
    "history": {"type": "array", "items": {
      "type": "object", "additionalProperties": false,
      "required": ["messageId", "role", "content"],
      "properties": {
        "messageId": {"type": "string", "minLength": 1, "maxLength": 128},
        "role": {"enum": ["user", "assistant"]},
        "content": {"type": "string", "maxLength": 12000}}}},
    "attachments": {"type": "array", "maxItems": 1000, "items": {
      "type": "object", "additionalProperties": false,
      "required": ["name", "kind", "mimeType", "scope", "resourceKey"],
      "properties": {"name": null, "kind": null, "mimeType": null, "scope": null, "resourceKey": null}}},
    "fileInventoryComplete": {"type": "boolean"}}
})JSON";

constexpr std::string_view kOutputSchema = R"JSON({
  "type": "object", "additionalProperties": false,
  "required": ["route", "ready", "needsVision", "platform", "product", "audience", "durationSeconds", "liveMode",
               "knowledgeScopes", "knowledgeQuery", "sourceAttachmentName", "sourceMessageId", "webSearchQuery",
               "videoUrl", "sourceVideoName", "targetUrl", "browserGoal", "xiaohongshuAction",
               "requiresConfirmation", "publishAfterCreation", "apiUrl", "officeFormats", "saveToDesktop",
               "documentTitle", "documentVisuals", "deleteTargetKeys", "needsFileInventory", "deleteNoMatches",
               "confidence", "reply", "routerModel", "experienceDraft"],
  "properties": {
    "route": {"enum": ["xiaohongshu_graphic_note", "xiaohongshu_publish", "short_video_script", "live_script",
                       "script_review", "hot_topics", "short_video_capture", "video_reverse", "office_document",
                       "file_delete", "browser_automation", "api_read", "chat"]},
    "ready": {"type": "boolean"},
    "needsVision": {"type": "boolean"},
    "platform": {"enum": ["抖音", "视频号", "快手", "小红书", "B站", null]},
    "product": {"type": ["string", "null"]},
    "audience": {"type": ["string", "null"]},
    "durationSeconds": {"type": ["integer", "null"], "minimum": 1, "maximum": 86400},
    "liveMode": {"type": ["string", "null"]},
    "knowledgeScopes": {"type": "array", "uniqueItems": true,
                        "items": {"enum": ["legal", "platform_rules", "operations", "short_video_scripts",
                                           "live_scripts"]}},
    "knowledgeQuery": {"type": ["string", "null"]},
    "sourceAttachmentName": {"type": ["string", "null"], "maxLength": 255},
    "sourceMessageId": {"type": ["string", "null"], "maxLength": 128},
    "webSearchQuery": {"type": ["string", "null"]},
    "videoUrl": {"type": ["string", "null"]},
    "sourceVideoName": {"type": ["string", "null"], "maxLength": 255},
    "targetUrl": {"type": ["string", "null"]},
    "browserGoal": {"type": ["string", "null"]},
    "xiaohongshuAction": {"oneOf": [
      {"type": "null"},
      {"type": "object", "additionalProperties": false,
       "required": ["title", "body", "topics", "imageAttachmentNames"],
       "properties": {
         "title": {"type": "string", "minLength": 1, "maxLength": 20},
         "body": {"type": "string", "minLength": 1, "maxLength": 10000},
         "topics": {"type": "array", "maxItems": 10, "items": {"type": "string", "minLength": 1, "maxLength": 50}},
         "imageAttachmentNames": {"type": "array", "minItems": 1, "maxItems": 18, "uniqueItems": true,
                                  "items": {"type": "string", "minLength": 1, "maxLength": 255}}}}]},
    "requiresConfirmation": {"type": "boolean"},
    "publishAfterCreation": {"type": ["boolean", "null"]},
    "apiUrl": {"type": ["string", "null"]},
    "officeFormats": null, "saveToDesktop": null, "documentTitle": null,
    "documentVisuals": {"type": "array", "maxItems": 8, "items": {
      "type": "object", "additionalProperties": false,
      "required": ["prompt", "size"],
      "properties": {
        "prompt": {"type": "string", "minLength": 1, "maxLength": 8000},
        "size": {"enum": ["1024x1024", "1536x1024", "1024x1536"]}}}},
    "deleteTargetKeys": null, "needsFileInventory": null, "deleteNoMatches": null,
    "confidence": null, "reply": null, "routerModel": null, "experienceDraft": null}
})JSON";

}  // namespace

ToolDefinition copywriter_route_definition() {
    return routing::route_tool_definition(
        {.id = kRouteToolId,
         .name = "自媒体文案专家语义路由",
         .module = "nuvra-copywriter-agent",
         .version = kRouteToolVersion,
         .description = "语义识别短视频脚本、直播话术、文案审改及通用工具任务"},
        Json::parse(kInputSchema), Json::parse(kOutputSchema));
}

}  // namespace nuvra::copywriter_agent
