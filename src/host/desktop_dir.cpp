#include "host/desktop_dir.hpp"

#include <glib.h>

namespace nuvra::host {

std::expected<std::filesystem::path, std::string> desktop_dir() {
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
    if (dir == nullptr || *dir == '\0') return std::unexpected(std::string(kUnknownPath));
    return std::filesystem::path(dir);
}

}  // namespace nuvra::host
