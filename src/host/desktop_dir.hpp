#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nuvra::host {

// The text of a desktop directory that cannot be determined.
inline constexpr std::string_view kUnknownPath = "unknown path";

// The user's desktop as GIO reports it (XDG_DESKTOP_DIR of user-dirs.dirs, else $HOME/Desktop); the
// directory need not exist. GLib reads it once per process.
std::expected<std::filesystem::path, std::string> desktop_dir();

}  // namespace nuvra::host
