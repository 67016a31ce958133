#pragma once

// File-system steps the Office and PDF writers share: error texts, and putting a finished file in place
// without ever replacing a file that is already there.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/fs.hpp"
#include "files/file_tools.hpp"

namespace nuvra::office_files {

// "{message} (os error {n})" for I/O failures, the helper's own text otherwise.
std::string error_text(const fs::FsError& error);
std::string error_text(std::error_code ec);

// A file a writer put in place: where it now is, its size, and the file itself, still open, so that a
// later step reads what was written ("/proc/self/fd/N"), whatever its name names by then.
struct WrittenFile {
    std::filesystem::path path;
    std::uint64_t size_bytes = 0;
    fs::Descriptor file;
};

// Puts the finished `made`, written for `place`, at `place`'s name or, when that name is taken by now, at
// the next free numbered form of it ("name-2.ext", …). Never replaces a file.
std::expected<WrittenFile, std::string> put_written(const Destination& place, Destination::NewFile& made);

}  // namespace nuvra::office_files
