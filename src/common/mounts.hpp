#pragma once

// What the kernel has mounted where, as this process sees it.

#include <filesystem>
#include <optional>
#include <string>

namespace nuvra::mounts {

// A file system the kernel makes up from its own state (proc, sysfs, devtmpfs, cgroup, debugfs and the
// like) rather than one that stores files.
struct KernelFileSystem {
    std::filesystem::path mount_point;
    std::string type;  // as the kernel names it: "proc", "devtmpfs", …
    // The path itself lies on a file system that stores files; this one is mounted inside it.
    bool mounted_below = false;
};

// The kernel file system that the existing, canonical `path` lies on, else the first one mounted below
// it; nothing when everything there stores files. Told by type, never by name: the mount table of this
// process (/proc/self/mountinfo, matched by device number) names each mount's type, and the magic number
// statfs gives `path` is looked at too. devtmpfs shares tmpfs's magic number, so only the table tells
// /dev from an ordinary tmpfs such as /tmp or /dev/shm.
std::optional<KernelFileSystem> kernel_file_system(const std::filesystem::path& path);

// The type of the kernel file system that the open descriptor `fd` lies on (an O_PATH one will do), told
// as kernel_file_system tells it; nothing when it stores files. The mount table is read only for a tmpfs.
std::optional<std::string> kernel_file_system_type(int fd);

// The first kernel file system mounted at or below the canonical directory `path`, by the mount table.
std::optional<KernelFileSystem> kernel_file_system_below(const std::filesystem::path& path);

}  // namespace nuvra::mounts
