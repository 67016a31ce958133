#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace nuvra::host {

// The desktop's Trash: an item moved there can be restored by the user; nothing is deleted outright.
class Trash {
  public:
    virtual ~Trash() = default;
    // Moves the file, folder or link at `path` (a link itself, never its target) to the Trash; the error
    // is the facility's own text.
    virtual std::expected<void, std::string> move_to_trash(const std::filesystem::path& path) = 0;
};

// The freedesktop.org Trash through GIO (g_file_trash): the home Trash for items on the home volume,
// the volume's own Trash folder for others.
std::shared_ptr<Trash> system_trash();

}  // namespace nuvra::host
