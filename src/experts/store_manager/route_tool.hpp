#pragma once

// The definition of the store manager's route tool, "nuvra.store_manager_route", with the JSON Schemas of
// its input (the route request) and its output (the route decision).

#include "tools/tool_registry.hpp"

namespace nuvra::store_manager_agent {

inline constexpr std::string_view kRouteToolId = "nuvra.store_manager_route";
inline constexpr std::string_view kRouteToolVersion = "2.0.0";

// A new definition on every call; start-up registers it among the built-in tools.
ToolDefinition store_manager_route_definition();

}  // namespace nuvra::store_manager_agent
