#pragma once

// The tool contract "nuvra.ecommerce_design", under which a paid design run passes the tool access gate.

#include "tools/tool_registry.hpp"

namespace nuvra::ecommerce_designer {

inline constexpr std::string_view kDesignToolId = "nuvra.ecommerce_design";
inline constexpr std::string_view kDesignToolVersion = "2.0.0";

// A new definition on every call; start-up registers it among the built-ins.
ToolDefinition ecommerce_design_definition();

}  // namespace nuvra::ecommerce_designer
