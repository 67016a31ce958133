#include "common/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "common/mounts.hpp"

namespace nuvra::fs {

namespace walk_detail {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

void Walker::skip(WalkSkip why, const std::filesystem::path& where, std::optional<std::error_code> error) {
    ++report.skipped;
    if (!report.first_skip) {
        report.first_skip = why;
        report.first_skipped = where;
    }
    if (why == WalkSkip::Unreadable && !report.unreadable) report.unreadable = error;
}

std::optional<WalkFolder> Walker::open_root(const std::filesystem::path& root) {
    WalkFolder folder{Descriptor(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), root, {}};
    if (folder.fd.get() < 0 || ::fstat(folder.fd.get(), &folder.info) != 0) {
        skip(WalkSkip::Unreadable, root, last_error());
        return std::nullopt;
    }
    if (mounts::kernel_file_system_type(folder.fd.get())) {
        skip(WalkSkip::KernelFiles, root);
        return std::nullopt;
    }
    visited_.emplace(folder.info.st_dev, folder.info.st_ino);
    return folder;
}

std::optional<WalkFolder> Walker::open_below(const WalkFolder& parent, const std::string& name, bool through_link) {
    std::filesystem::path path = parent.path / name;
    if (held >= kMaxHeldFolders) {
        skip(WalkSkip::TooDeep, path);
        return std::nullopt;
    }
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (through_link ? 0 : O_NOFOLLOW);
    WalkFolder folder{Descriptor(::openat(parent.fd.get(), name.c_str(), flags)), std::move(path), {}};
    if (folder.fd.get() < 0 || ::fstat(folder.fd.get(), &folder.info) != 0) {
        skip(WalkSkip::Unreadable, folder.path, last_error());
        return std::nullopt;
    }
    // Another device is another mount: it may be one of the kernel's file systems.
    if (folder.info.st_dev != parent.info.st_dev && mounts::kernel_file_system_type(folder.fd.get())) {
        skip(WalkSkip::KernelFiles, folder.path);
        return std::nullopt;
    }
    if (!visited_.emplace(folder.info.st_dev, folder.info.st_ino).second) return std::nullopt;
    return folder;
}

bool Walker::kernel_item(const WalkFolder& folder, std::string_view name, const struct stat& info) const {
    if (info.st_dev == folder.info.st_dev || S_ISLNK(info.st_mode)) return false;
    const Descriptor handle(::openat(folder.fd.get(), std::string(name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    // Gone meanwhile, or not to be opened even as a handle: nothing to show of it either.
    return handle.get() < 0 || mounts::kernel_file_system_type(handle.get()).has_value();
}

void Walker::read(const WalkFolder& folder, const std::function<bool(std::string_view, const struct stat&)>& each) {
    // The listing reads through a descriptor of its own; the folder's stays free for the entries.
    DIR* listing = ::fdopendir(::dup(folder.fd.get()));
    if (listing == nullptr) {
        skip(WalkSkip::Unreadable, folder.path, last_error());
        return;
    }
    const std::size_t folder_length = folder.path.native().size();
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) skip(WalkSkip::Unreadable, folder.path, last_error());
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (options_.named_by_path && folder_length + 1 + name.size() >= PATH_MAX) {
            skip(WalkSkip::TooDeep, folder.path / std::string(name));
            continue;
        }
        struct stat info {};
        if (::fstatat(folder.fd.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        if (kernel_item(folder, name, info)) {
            skip(WalkSkip::KernelFiles, folder.path / std::string(name));
            continue;
        }
        if (!each(name, info)) break;
    }
    ::closedir(listing);
}

}  // namespace walk_detail

WalkReport walk_tree(const std::filesystem::path& root, WalkOptions options,
                     const std::function<WalkStep(const WalkEntry&)>& visit) {
    return walk_tree<std::monostate>(root, {}, options,
                                     [&](const WalkEntry& entry, const std::monostate&) {
                                         return WalkChoice<std::monostate>{visit(entry), {}};
                                     });
}

}  // namespace nuvra::fs
