#pragma once

// The definition of the visual expert's route tool, "nuvra.visual_route", with the JSON Schemas of its
// input (the route request) and its output (the route decision).

#include <string_view>

#include "tools/tool_registry.hpp"

namespace nuvra::visual_agent {

inline constexpr std::string_view kRouteToolId = "nuvra.visual_route";
inline constexpr std::string_view kRouteToolVersion = "2.0.0";

// A new definition on every call; start-up registers it among the built-in tools.
ToolDefinition visual_route_definition();

}  // namespace nuvra::visual_agent
