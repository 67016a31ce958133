#include "experts/document/router.hpp"

#include "experts/routing/route_tool.hpp"

namespace nuvra::document_agent {

namespace {

// The null properties are the ones every route tool words the same way (experts/routing/route_tool.hpp).
constexpr std::string_view kInputSchema = R"JSON({
  "type": "object", "additionalProperties": false,
  "required": ["prompt", "memoryContext", "history", "attachments"],
  "properties": {
    "prompt": {"type": "string", "minLength": 1},
    "memoryContext": {"type": ["string", "null"], "maxLength": 12000},
    "history": {"type": "array", "items": {}},
    "attachments": {"type": "array", "maxItems": 100, "items": {
      "type": "object", "additionalProperties": false,
      "required": ["name", "kind", "mimeType", "scope"],
      "properties": {"name": null, "kind": null, "mimeType": null,
                     "scope": {"enum": ["current", "quoted", "history", "library"]}}}}}
})JSON";

constexpr std::string_view kOutputSchema = R"JSON({
  "type": "object", "additionalProperties": false,
  "required": ["route", "ready", "format", "sourceAttachmentNames", "documentTitle", "saveToDesktop",
               "pageRanges", "rotationDegrees", "instructions", "confidence", "reply", "routerModel"],
  "properties": {
    "route": {"enum": ["chat", "analyze_image", "create", "read", "edit", "summarize", "extract", "merge_pdf",
                       "merge_split_pdf", "split_pdf", "rotate_pdf", "clarify"]},
    "ready": {"type": "boolean"},
    "format": {"type": ["string", "null"], "enum": ["docx", "xlsx", "pptx", "pdf", null]},
    "sourceAttachmentNames": {"type": "array", "uniqueItems": true,
                              "items": {"type": "string", "minLength": 1, "maxLength": 255}},
    "documentTitle": {"type": ["string", "null"], "maxLength": 160},
    "saveToDesktop": null,
    "pageRanges": {"type": "array", "maxItems": 20, "items": {
      "type": "object", "additionalProperties": false, "required": ["start", "end"],
      "properties": {
        "start": {"type": "integer", "minimum": 1, "maximum": 100000},
        "end": {"type": "integer", "minimum": 1, "maximum": 100000}}}},
    "rotationDegrees": {"type": ["integer", "null"], "enum": [90, 180, 270, null]},
    "instructions": {"type": ["string", "null"]},
    "confidence": null,
    "reply": {"type": ["string", "null"], "maxLength": 2000},
    "routerModel": null}
})JSON";

}  // namespace

ToolDefinition document_route_definition() {
    return routing::route_tool_definition({.id = kRouteToolId,
                                           .name = "文档处理专家语义路由",
                                           .module = "nuvra-document-agent",
                                           .version = kRouteToolVersion,
                                           .description = "语义识别 Office 与 PDF 文档的创建、读取、编辑和处理动作"},
                                          nlohmann::json::parse(kInputSchema), nlohmann::json::parse(kOutputSchema));
}

}  // namespace nuvra::document_agent
