#pragma once

// Verified copies of managed files: a copy leaves the managed directories only when its bytes are the
// source's.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/fs.hpp"
#include "host/shell.hpp"

namespace nuvra {

// Whether the two files hold the same bytes: different sizes answer false without reading, otherwise
// both are read through and compared. An I/O failure gives its text ("… (os error N)").
std::expected<bool, std::string> files_have_equal_bytes(const std::filesystem::path& a,
                                                        const std::filesystem::path& b);
// The same with the first file already open; it is read from offset 0 and its own offset stays.
std::expected<bool, std::string> files_have_equal_bytes(const fs::Descriptor& a, const std::filesystem::path& b);
// The same for two open files.
std::expected<bool, std::string> files_have_equal_bytes(const fs::Descriptor& a, const fs::Descriptor& b);

// Copies a file of the managed root `root` into `destination_dir` (created when missing) under a free
// name: the source's own, else "{stem}-{n}.{ext}" counting up from the current Unix milliseconds. The
// copy is written under a hidden temporary name, compared with the source, moved into place without
// replacing anything that appeared meanwhile, and compared once more; a copy that differs is removed.
// Every step goes below `destination_dir`, opened once (Destination::below). Answers the copy's path
// (`destination_dir` as given, joined with the name) or the failure's text.
std::expected<std::filesystem::path, std::string> copy_managed_file_to_directory_verified(
    const std::filesystem::path& source, const std::filesystem::path& root,
    const std::filesystem::path& destination_dir);

// The desktop copy of a managed file: the file of the same name on the shell's desktop, when it is a
// regular file with the same bytes. Nothing when `path` is not a regular file or no such copy is there;
// the desktop lookup's or the comparison's failure gives its text.
std::expected<std::optional<std::filesystem::path>, std::string> linked_desktop_copy(const std::filesystem::path& path,
                                                                                     Shell& shell);

// A key that is equal for two paths of one local file: the canonical path (the path as given when it
// cannot be canonicalised) as text, ASCII letters lower-cased only where the platform's paths fold case
// (attachment_rows::kPathsFoldCase): on Linux "Report.txt" and "report.txt" are two files.
std::string local_file_identity(const std::filesystem::path& path);
// The key of a path already canonical (or taken as it is), without touching the file system.
std::string path_identity(const std::filesystem::path& path);

}  // namespace nuvra
