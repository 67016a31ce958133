#pragma once

// The definition of the document router's tool, "nuvra.document_route", with the JSON Schemas of its
// input (the route request) and its output (the route decision).

#include "tools/tool_registry.hpp"

namespace nuvra::document_agent {

inline constexpr std::string_view kRouteToolId = "nuvra.document_route";
inline constexpr std::string_view kRouteToolVersion = "2.0.0";

// A new definition on every call; start-up registers it among the built-in tools.
ToolDefinition document_route_definition();

}  // namespace nuvra::document_agent
