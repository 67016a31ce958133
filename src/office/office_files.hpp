#pragma once

// File-system steps the Office and PDF writers share: error texts, and claiming a final name without
// ever replacing a file that is already there.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/fs.hpp"

namespace nuvra::office_files {

// "{message} (os error {n})" for I/O failures, the helper's own text otherwise.
std::string error_text(const fs::FsError& error);
std::string error_text(std::error_code ec);

// Moves the finished `staged` file onto `target`, or, when that name is taken by now, onto the next free
// numbered form of it ("name-2.ext", …). Never replaces a file; gives the name it took.
std::expected<std::filesystem::path, std::string> claim_by_rename(const std::filesystem::path& staged,
                                                                  const std::filesystem::path& target);

// Creates a new file at `target` exclusively, or, when that name is taken, at the next free numbered form
// of it. Gives the open descriptor and the name it took.
struct ClaimedFile {
    fs::Descriptor descriptor;
    std::filesystem::path path;
};
std::expected<ClaimedFile, std::string> create_exclusive(const std::filesystem::path& target);

// Writes all of `bytes` to the open descriptor.
std::expected<void, std::string> write_all(const fs::Descriptor& descriptor, std::string_view bytes);

}  // namespace nuvra::office_files
