#pragma once

// Where chat attachments and managed outputs may lie before a path goes to the operating system.

#include <filesystem>

namespace nuvra {

// Whether `path`'s parent is exactly `directory`, compared component by component. Touches no file
// system and does not canonicalise: callers pass canonical paths. False for the directory itself and
// for anything deeper than one level.
bool is_direct_child_file(const std::filesystem::path& path, const std::filesystem::path& directory);

}  // namespace nuvra
