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
    // Moves the item `name` of the open folder `folder` to the Trash without looking the folder up by
    // path again: a folder above it swapped for a link meanwhile cannot send something else there.
    // `path`, where the item lies, is what the Trash records to put it back. Unless a Trash overrides
    // it, this is move_to_trash(path).
    virtual std::expected<void, std::string> move_to_trash_at(int folder, const std::string& name,
                                                              const std::filesystem::path& path);
};

// The freedesktop.org Trash through GIO (g_file_trash): the home Trash for items on the home volume,
// the volume's own Trash folder for others; move_to_trash_at keeps the same Trash folders and records
// itself, renaming the item through its open folder.
std::shared_ptr<Trash> system_trash();

}  // namespace nuvra::host
