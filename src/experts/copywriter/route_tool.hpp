#pragma once

// The definition of the copywriter's route tool, "nuvra.copywriter_route", with the JSON Schemas of its
// input (the route request) and its output (the route decision).

#include "tools/tool_registry.hpp"

namespace nuvra::copywriter_agent {

inline constexpr std::string_view kRouteToolId = "nuvra.copywriter_route";
inline constexpr std::string_view kRouteToolVersion = "2.0.0";

// A new definition on every call; start-up registers it among the built-in tools.
ToolDefinition copywriter_route_definition();

}  // namespace nuvra::copywriter_agent
