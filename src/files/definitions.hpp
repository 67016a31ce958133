#pragma once

// The tool definitions of the file and data tools.

#include <string_view>

#include "tools/tool_registry.hpp"

namespace nuvra {

namespace file_tools {

inline constexpr std::string_view kReadToolId = "filesystem.read";
inline constexpr std::string_view kWriteToolId = "filesystem.write";
inline constexpr std::string_view kLibraryDeleteToolId = "library.delete";
inline constexpr std::string_view kToolVersion = tool_registry::kBuiltinToolVersion;

ToolDefinition file_read_definition();
ToolDefinition file_write_definition();
ToolDefinition library_delete_definition();

}  // namespace file_tools

namespace data_tools {

inline constexpr std::string_view kReadToolId = "data.read";
inline constexpr std::string_view kWriteToolId = "data.write";
inline constexpr std::string_view kToolVersion = tool_registry::kBuiltinToolVersion;

ToolDefinition data_read_definition();
ToolDefinition data_write_definition();

}  // namespace data_tools

}  // namespace nuvra
