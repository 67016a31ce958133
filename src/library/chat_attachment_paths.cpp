#include "library/chat_attachment_paths.hpp"

#include <algorithm>

namespace nuvra {

bool is_direct_child_file(const std::filesystem::path& path, const std::filesystem::path& directory) {
    if (!path.has_parent_path() || !path.has_filename()) {
        return false;
    }
    const std::filesystem::path parent = path.parent_path();
    return std::ranges::equal(parent.begin(), parent.end(), directory.begin(), directory.end());
}

}  // namespace nuvra
