#include "experts/routing/route_tool.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "experience/experience.hpp"

namespace nuvra::routing {

namespace {

using Json = nlohmann::json;

struct SharedProperty {
    std::string_view name;
    std::string_view schema;  // JSON text
};

constexpr SharedProperty kSharedProperties[] = {
    // A file candidate.
    {"name", R"({"type": "string", "minLength": 1, "maxLength": 255})"},
    {"kind", R"({"enum": ["image", "video", "file"]})"},
    {"mimeType", R"({"type": ["string", "null"]})"},
    {"scope", R"({"enum": ["current", "quoted", "history", "desktop", "library", "cloud"]})"},
    {"sizeBytes", R"({"type": ["integer", "null"], "minimum": 0})"},
    {"resourceKey", R"({"type": ["string", "null"], "maxLength": 100})"},
    // A persisted document.
    {"documentAction", R"({"type": ["string", "null"],
                           "enum": ["create", "redraft", "modify", "retrieve", "read", "extract", "summarize",
                                    "export", "delete", "clarify", null]})"},
    {"officeFormats", R"({"type": "array", "uniqueItems": true, "items": {"enum": ["docx", "xlsx"]}})"},
    {"saveToDesktop", R"({"type": "boolean"})"},
    {"documentTitle", R"({"type": ["string", "null"]})"},
    {"sourceResourceKeys", R"({"type": "array", "uniqueItems": true, "maxItems": 1000,
                               "items": {"type": "string", "minLength": 1, "maxLength": 100}})"},
    // A file deletion.
    {"deleteTargetKeys", R"({"type": "array", "uniqueItems": true, "maxItems": 500,
                             "items": {"type": "string", "minLength": 1, "maxLength": 100}})"},
    {"needsFileInventory", R"({"type": "boolean"})"},
    {"deleteNoMatches", R"({"type": "boolean"})"},
    // Every decision; "experienceDraft" is the experience module's draft schema.
    {"confidence", R"({"type": "number", "minimum": 0, "maximum": 1})"},
    {"reply", R"({"type": ["string", "null"]})"},
    {"routerModel", R"({"type": "string"})"},
};

// The shared schema of the property `name`; a null property that is not shared is a fault of the expert's
// schema.
Json shared_property(std::string_view name) {
    if (name == "experienceDraft") return experience::draft_schema();
    for (const SharedProperty& property : kSharedProperties)
        if (property.name == name) return Json::parse(property.schema);
    throw std::out_of_range("no shared route tool property named " + std::string(name));
}

// Fills the null properties of every "properties" object in `schema`.
void fill_shared_properties(Json& schema) {
    if (schema.is_array()) {
        for (Json& item : schema) fill_shared_properties(item);
        return;
    }
    if (!schema.is_object()) return;
    for (auto& [key, value] : schema.items()) {
        if (key != "properties" || !value.is_object()) {
            fill_shared_properties(value);
            continue;
        }
        for (auto& [name, property] : value.items()) {
            if (property.is_null())
                property = shared_property(name);
            else
                fill_shared_properties(property);
        }
    }
}

}  // namespace

ToolDefinition route_tool_definition(const RouteToolNames& names, Json input_schema, Json output_schema,
                                     RouteToolMarkers markers) {
    fill_shared_properties(input_schema);
    fill_shared_properties(output_schema);
    ToolDefinition definition =
        tool_registry::builtin_definition(names.id, names.name, names.module, names.description, {"cloud.nuvra"});
    definition.version = std::string(names.version);
    definition.input_schema = std::move(input_schema);
    definition.output_schema = std::move(output_schema);
    definition.execution = ToolExecutionPolicy{
        .timeout_ms = 1'200'000,
        .retry = ToolRetryPolicy{.max_attempts = 1,
                                 .initial_backoff_ms = 0,
                                 .max_backoff_ms = 0,
                                 .backoff_multiplier = 1.0,
                                 .retryable_codes = {}},
        .max_concurrency = 4,
        .cancellable = true,
        .idempotency = markers.idempotency,
    };
    definition.destructive = false;
    definition.risk_level = markers.risk_level;
    definition.side_effect_level = markers.side_effect_level;
    return definition;
}

}  // namespace nuvra::routing
