#pragma once

// Folder trees deeper than any path the system takes, built one folder below the other through open
// folders (mkdirat, openat): no path names their bottom.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

#include "common/fs.hpp"

namespace nuvra::test {

// Makes `levels` nested folders named `name` below the existing folder `top`; the bottom one comes back
// open (an invalid descriptor when a step failed).
inline fs::Descriptor make_deep_folders(const std::filesystem::path& top, int levels,
                                        const char* name = "d") {
    fs::Descriptor at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < levels && at.get() >= 0; ++i) {
        if (::mkdirat(at.get(), name, 0755) != 0) return fs::Descriptor();
        at = fs::Descriptor(::openat(at.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return at;
}

// Writes a new file `name` holding `bytes` in the open folder `dir`.
inline bool write_file_at(const fs::Descriptor& dir, const char* name, std::string_view bytes) {
    fs::Descriptor file(::openat(dir.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    return file.get() >= 0 && fs::write_all(file.get(), bytes) && file.close() == 0;
}

}  // namespace nuvra::test
