#pragma once

// Verified copies of managed files: a copy leaves the managed directories only when its bytes are the
// source's.

#include <expected>
#include <filesystem>
#include <string>

#include "common/fs.hpp"

namespace nuvra {

// Whether the two files hold the same bytes: different sizes answer false without reading, otherwise
// both are read through and compared. An I/O failure gives its text ("… (os error N)").
std::expected<bool, std::string> files_have_equal_bytes(const std::filesystem::path& a,
                                                        const std::filesystem::path& b);
// The same with the first file already open; it is read from offset 0 and its own offset stays.
std::expected<bool, std::string> files_have_equal_bytes(const fs::Descriptor& a, const std::filesystem::path& b);

}  // namespace nuvra
