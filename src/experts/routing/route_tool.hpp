#pragma once

// What every route tool's definition shares: the policy of the call, and the schemas of the properties
// that every route tool having them words the same way. An expert supplies its names and its two schemas,
// and writes each shared property as null in them; the definition fills it in by its name:
//
//   a file candidate's     "name", "kind", "mimeType", "scope" (any of the six scopes), "sizeBytes",
//                          "resourceKey";
//   a persisted document's "documentAction", "officeFormats", "saveToDesktop", "documentTitle",
//                          "sourceResourceKeys";
//   a file deletion's      "deleteTargetKeys", "needsFileInventory", "deleteNoMatches";
//   every decision's       "confidence", "reply", "routerModel", "experienceDraft" (the experience
//                          module's draft schema).
//
// A property the expert words otherwise is written out in full and left as it stands.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/tool_registry.hpp"

namespace nuvra::routing {

// The names of a route tool's definition.
struct RouteToolNames {
    std::string_view id;
    std::string_view name;
    std::string_view module;
    std::string_view version;
    std::string_view description;
};

// A route tool's idempotency and classification markers.
struct RouteToolMarkers {
    std::uint8_t idempotency = 3;
    std::uint8_t risk_level = 0;
    std::uint8_t side_effect_level = 3;
};
// The markers of the routes that record a semantic decision (the legal, finance and visual routes).
inline constexpr RouteToolMarkers kDecisionRouteMarkers{.idempotency = 1, .risk_level = 1, .side_effect_level = 4};

// A route tool's definition: its names and schemas, every null property of either schema (at any depth)
// filled with its shared schema, with what every route tool shares (the "cloud.nuvra" permission, one
// attempt within 20 minutes, four at a time, cancellable, no destructive effect).
ToolDefinition route_tool_definition(const RouteToolNames& names, nlohmann::json input_schema,
                                     nlohmann::json output_schema, RouteToolMarkers markers = {});

}  // namespace nuvra::routing
