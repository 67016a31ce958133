#include "common/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "common/mounts.hpp"

namespace nuvra::fs {

std::string join_name(std::string_view dir, std::string_view name) {
    std::string joined;
    joined.reserve(dir.size() + 1 + name.size());
    joined.append(dir);
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    joined.append(name);
    return joined;
}

namespace walk_detail {

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

}  // namespace

void Walker::skip(WalkSkip why, std::string_view where, std::optional<std::error_code> error) {
    ++report.skipped;
    if (!report.first_skip) {
        report.first_skip = why;
        report.first_skipped = std::string(where);
    }
    if (why == WalkSkip::Unreadable && !report.unreadable) report.unreadable = error;
}

std::optional<WalkFolder> Walker::open_root(const std::filesystem::path& root) {
    return adopt_root(Descriptor(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), root.native());
}

std::optional<WalkFolder> Walker::adopt_root(Descriptor fd, std::string path) {
    WalkFolder folder{std::move(fd), std::move(path), {}};
    if (folder.fd.get() < 0 || ::fstat(folder.fd.get(), &folder.info) != 0) {
        skip(WalkSkip::Unreadable, folder.path, last_error());
        return std::nullopt;
    }
    if (mounts::kernel_file_system_type(folder.fd.get())) {
        skip(WalkSkip::KernelFiles, folder.path);
        return std::nullopt;
    }
    visited_.emplace(folder.info.st_dev, folder.info.st_ino);
    return folder;
}

std::optional<WalkFolder> Walker::open_below(const WalkFolder& parent, const std::string& name,
                                             bool through_link) {
    std::string path = join_name(parent.path, name);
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
    if (!visited_.emplace(folder.info.st_dev, folder.info.st_ino).second) {
        if (!through_link) skip(WalkSkip::MetBefore, folder.path);
        return std::nullopt;
    }
    return folder;
}

bool Walker::kernel_item(const WalkFolder& folder, std::string_view name, const struct stat& info) const {
    if (info.st_dev == folder.info.st_dev || S_ISLNK(info.st_mode)) return false;
    const Descriptor handle(
        ::openat(folder.fd.get(), std::string(name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    // Gone meanwhile, or not to be opened even as a handle: nothing to show of it either.
    return handle.get() < 0 || mounts::kernel_file_system_type(handle.get()).has_value();
}

DIR* Walker::open_listing(const WalkFolder& folder) {
    // The listing reads through a descriptor of its own; the folder's stays free for the entries.
    const int own = ::dup(folder.fd.get());
    DIR* listing = own < 0 ? nullptr : ::fdopendir(own);
    if (listing == nullptr) {
        if (own >= 0) ::close(own);
        skip(WalkSkip::Unreadable, folder.path, last_error());
    }
    return listing;
}

const char* Walker::next_entry(const WalkFolder& folder, DIR* listing, struct stat& info) {
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) skip(WalkSkip::Unreadable, folder.path, last_error());
            return nullptr;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (options_.named_by_path && folder.path.size() + 1 + name.size() >= PATH_MAX) {
            skip(WalkSkip::TooDeep, join_name(folder.path, name));
            continue;
        }
        if (::fstatat(folder.fd.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
        if (kernel_item(folder, name, info)) {
            skip(WalkSkip::KernelFiles, join_name(folder.path, name));
            continue;
        }
        return entry->d_name;
    }
}

void Walker::close_listing(DIR* listing) { ::closedir(listing); }

}  // namespace walk_detail

}  // namespace nuvra::fs
