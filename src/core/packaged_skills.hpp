#pragma once

// The skills the program carries: their texts (compiled in from resources/skills), their manifests and
// the procedure that brings modules/skills of the data root up to date with them at every start.

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"

namespace nuvra::packaged_skills {

// One text of resources/skills, by its path below that folder ("nuvra-visual-video/SKILL.md").
struct EmbeddedFile {
    std::string_view path;
    std::string_view bytes;
    std::string_view sha256;  // lower-case hex of `bytes`, computed when the texts were embedded
};

// Every embedded text, sorted by path (generated at build time).
std::span<const EmbeddedFile> embedded_files();

// One file the installation writes: its path below modules/skills and its bytes.
struct PackagedFile {
    std::string path;
    std::string bytes;
};

// The 49 packaged files with their bytes (manifests included), in the order they are written.
const std::vector<PackagedFile>& packaged_files();

// Writes `bytes` to `path` unless the file already holds exactly those bytes; the write goes straight to
// the target. A file that cannot be read counts as different.
std::expected<void, IoError> write_packaged_file(const std::filesystem::path& path, std::string_view bytes);

using FileWriter = std::function<std::expected<void, IoError>(const std::filesystem::path&, std::string_view)>;

// Brings modules_dir/skills up to date: writes the packaged files that differ and removes what is left of
// the retired skills. The first failure ends it. `write` is write_packaged_file unless a caller watches the
// writes.
std::expected<void, IoError> install_bundled_skills(const std::filesystem::path& modules_dir);
std::expected<void, IoError> install_bundled_skills(const std::filesystem::path& modules_dir, const FileWriter& write);

}  // namespace nuvra::packaged_skills
