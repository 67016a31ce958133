#include "experts/visual/router.hpp"

#include "experts/routing/route_tool.hpp"

namespace nuvra::visual_agent {
namespace {

using Json = nlohmann::json;

// The null properties are the ones every route tool words the same way (experts/routing/route_tool.hpp).
constexpr std::string_view kInputSchema = R"JSON({
  "type": "object", "additionalProperties": false,
  "required": ["prompt", "history", "sourceCount", "executionMode", "capabilities", "memoryContext",
               "activeVisualContext", "pendingTask", "attachments", "fileInventoryComplete"],
  "properties": {
    "prompt": {"type": "string", "minLength": 1},
    "history": {"type": "array", "items": {}},
    "sourceCount": {"type": "integer", "minimum": 0, "maximum": 3},
    "executionMode": {"enum": ["auto", "confirm", "answer"]},
    "capabilities": {},
    "memoryContext": {"type": ["string", "null"]},
    "activeVisualContext": {"type": ["object", "null"]},
    "pendingTask": {"type": ["object", "null"]},
    "attachments": {"type": "array", "maxItems": 1000, "items": {
      "type": "object", "additionalProperties": false,
      "required": ["name", "kind", "mimeType", "scope"],
      "properties": {
        "name": null, "kind": null, "mimeType": null, "scope": null, "sizeBytes": null, "resourceKey": null,
        "contentIdentity": {"type": ["string", "null"], "maxLength": 128},
        "duplicateOfResourceKey": {"type": ["string", "null"], "maxLength": 100},
        "messageId": {"type": ["string", "null"], "maxLength": 160},
        "taskId": {"type": ["string", "null"], "maxLength": 160},
        "messageRole": {"type": ["string", "null"], "enum": ["user", "assistant", null]}}}},
    "fileInventoryComplete": {"type": "boolean"}}
})JSON";

constexpr std::string_view kOutputSchema = R"JSON({
  "type": "object", "additionalProperties": false,
  "required": ["route", "needsVision", "confidence", "ready", "missingRequired", "canUseDefaults",
               "normalizedRequest", "reply", "question", "searchQuery", "routerModel", "pendingAction",
               "experienceDraft"],
  "properties": {
    "route": {"enum": ["chat", "web_search", "short_video_capture", "video_reverse", "file_delete", "direct_image",
                       "description_images", "direct_video"]},
    "needsVision": {"type": "boolean"},
    "confidence": null,
    "ready": {"type": "boolean"},
    "missingRequired": {"type": "array", "items": {"type": "string"}},
    "canUseDefaults": {"type": "boolean"},
    "normalizedRequest": {
      "type": "object", "additionalProperties": false,
      "required": ["operation", "editMode", "editScope", "preserveExistingText", "targetTaskId",
                   "targetResourceKey", "parentRevisionId", "visualSkillId", "prompt", "count", "setType",
                   "revisionScope", "sourceImageKeys", "factualEvidence", "shotPlan", "size", "aspectRatio",
                   "resolution", "duration", "productName", "videoUrl", "sourceVideoName", "officeFormats",
                   "saveToDesktop", "documentTitle", "deleteTargetKeys", "needsFileInventory", "deleteNoMatches"],
      "properties": {
        "operation": {"type": ["string", "null"]},
        "editPlan": {
          "type": ["object", "null"], "additionalProperties": false,
          "description": "Model-authored changes; other edit execution fields in this output are compiled locally.",
          "required": ["mode", "region", "targets"],
          "properties": {
            "mode": {"enum": ["incremental", "replace"]},
            "region": {"enum": ["whole_image", "annotation"]},
            "targets": {"type": "array", "minItems": 1, "maxItems": 32, "items": {
              "type": "object", "additionalProperties": false,
              "required": ["sourceImageKey", "instruction", "removeFactIds", "newFacts"],
              "properties": {
                "sourceImageKey": {"type": "string", "minLength": 1},
                "instruction": {"type": "string", "minLength": 1},
                "removeFactIds": {"type": "array", "uniqueItems": true, "items": {"type": "string"}},
                "newFacts": {"type": "array", "maxItems": 100, "items": {
                  "type": "object", "additionalProperties": false,
                  "required": ["statement", "sourceImageKey"],
                  "properties": {
                    "statement": {"type": "string", "minLength": 1},
                    "sourceImageKey": {"type": ["string", "null"]}}}}}}}}},
        "editMode": {"type": ["string", "null"], "enum": ["incremental", "replace", null]},
        "editScope": {"enum": ["whole_image", "current_annotation", "history_annotation", "unresolved_region", null]},
        "preserveExistingText": {"type": ["boolean", "null"]},
        "targetTaskId": {"type": ["string", "null"], "maxLength": 160},
        "targetResourceKey": {"type": ["string", "null"], "maxLength": 100},
        "parentRevisionId": {"type": ["string", "null"], "maxLength": 160},
        "visualSkillId": {"type": ["string", "null"],
                          "enum": ["nuvra.visual.product_image", "nuvra.visual.description_images",
                                   "nuvra.visual.poster", "nuvra.visual.video", null]},
        "prompt": {"type": ["string", "null"]},
        "count": {"type": ["integer", "null"], "minimum": 1},
        "setType": {"type": ["string", "null"], "enum": ["standard_full", "custom", null]},
        "revisionScope": {"type": ["string", "null"], "enum": ["single_image", "selected_images", "full_set", null]},
        "sourceImageKeys": {"type": "array", "maxItems": 32,
                            "items": {"type": "string", "minLength": 1, "maxLength": 100}},
        "factualEvidence": {"type": "array", "maxItems": 100, "items": {
          "type": "object", "additionalProperties": false,
          "required": ["id", "statement", "sourceType", "sourceImageKey", "requiredInImage"],
          "properties": {
            "id": {"type": "string", "minLength": 1, "maxLength": 100},
            "statement": {"type": "string", "minLength": 1, "maxLength": 1000},
            "sourceType": {"enum": ["user_text", "attachment"]},
            "sourceImageKey": {"type": ["string", "null"], "maxLength": 100},
            "requiredInImage": {"type": "boolean"}}}},
        "shotPlan": {"type": "array", "items": {
          "type": "object", "additionalProperties": false,
          "required": ["role", "title", "prompt", "acceptanceCriteria", "factIds"],
          "properties": {
            "role": {"type": "string", "minLength": 1},
            "title": {"type": "string", "minLength": 1},
            "prompt": {"type": "string", "minLength": 1},
            "acceptanceCriteria": {"type": "string", "minLength": 1},
            "factIds": {"type": "array", "uniqueItems": true,
                        "items": {"type": "string", "minLength": 1, "maxLength": 100}}}}},
        "size": {"type": ["string", "null"]},
        "aspectRatio": {"type": ["string", "null"]},
        "resolution": {"type": ["string", "null"]},
        "duration": {"type": ["integer", "null"], "minimum": 5, "maximum": 13},
        "productName": {"type": ["string", "null"]},
        "videoUrl": {"type": ["string", "null"]},
        "sourceVideoName": {"type": ["string", "null"], "maxLength": 255},
        "officeFormats": null, "saveToDesktop": null, "documentTitle": null,
        "deleteTargetKeys": null, "needsFileInventory": null, "deleteNoMatches": null}},
    "reply": null,
    "question": {"type": ["string", "null"]},
    "searchQuery": {"type": ["string", "null"]},
    "routerModel": null,
    "pendingAction": {"enum": ["none", "continue", "replace", "cancel"]},
    "experienceDraft": null}
})JSON";

}  // namespace

ToolDefinition visual_route_definition() {
    ToolDefinition definition = routing::route_tool_definition(
        {.id = kRouteToolId,
         .name = "电商美工语义路由",
         .module = "nuvra-visual-agent",
         .version = kRouteToolVersion,
         .description = "结合对话、附件、记忆和执行模式选择美工任务路线"},
        Json::parse(kInputSchema), Json::parse(kOutputSchema), routing::kDecisionRouteMarkers);
    // One resend of a failed turn.
    definition.execution.retry = ToolRetryPolicy{.max_attempts = 2,
                                                  .initial_backoff_ms = 1'000,
                                                  .max_backoff_ms = 3'000,
                                                  .backoff_multiplier = 2.0,
                                                  .retryable_codes = {}};
    return definition;
}

}  // namespace nuvra::visual_agent
