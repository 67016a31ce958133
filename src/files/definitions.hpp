#pragma once

// The tool definitions of the file and data tools.

#include <cstdint>
#include <span>
#include <string_view>

#include "tools/tool_registry.hpp"

namespace nuvra {

namespace file_tools {

inline constexpr std::string_view kReadToolId = "filesystem.read";
inline constexpr std::string_view kWriteToolId = "filesystem.write";
inline constexpr std::string_view kLibraryDeleteToolId = "library.delete";
inline constexpr std::string_view kToolVersion = "2.0.0";

// The shared builder of the two file tools: the permission is the tool id itself.
ToolDefinition file_definition(std::string_view id, std::string_view name, std::uint8_t side_effect_level,
                               std::uint8_t risk_level, std::span<const std::string_view> operations);
ToolDefinition file_read_definition();
ToolDefinition file_write_definition();
ToolDefinition library_delete_definition();

}  // namespace file_tools

namespace data_tools {

inline constexpr std::string_view kReadToolId = "data.read";
inline constexpr std::string_view kWriteToolId = "data.write";
inline constexpr std::string_view kToolVersion = "2.0.0";

// The shared builder of the two data tools; a side-effect level of 1 makes the reading tool.
ToolDefinition definition(std::string_view id, std::string_view name, std::uint8_t side_effect_level,
                          std::uint8_t risk_level, std::span<const std::string_view> operations);
ToolDefinition data_read_definition();
ToolDefinition data_write_definition();

}  // namespace data_tools

}  // namespace nuvra
