#pragma once

// File-level safety rules of the updater: confined paths, installed-file inventories and package
// extraction.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"

namespace nuvra {

struct OwnedFile {
    std::string path;
    std::string sha256;

    static constexpr std::string_view record_name = "OwnedFile";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto record_fields() {
        using json_record::field;
        return std::tuple{field("path", &OwnedFile::path), field("sha256", &OwnedFile::sha256)};
    }
};

struct Inventory {
    std::string version;
    std::vector<OwnedFile> files;

    static constexpr std::string_view record_name = "Inventory";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto record_fields() {
        using json_record::field;
        return std::tuple{field("version", &Inventory::version), field("files", &Inventory::files)};
    }
};

namespace update_files {

template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view kInventoryName = "nuvra-installed-files.json";

Result<void> reject_link(const std::filesystem::path& path);
// `root` joined with the components of `relative`, refusing links on the root, its ancestors and each
// component.
Result<std::filesystem::path> confined(const std::filesystem::path& root, std::string_view relative);

// Each path safe, no two equal after Unicode lower-casing, none a directory of another.
Result<void> validate_unique(const std::vector<std::string>& paths);

struct PackageInventory {
    Inventory inventory;
    std::string raw;  // the entry's bytes as stored
};
Result<PackageInventory> read_inventory(const std::filesystem::path& package);
Result<void> validate_client_inventories(const Inventory& installed, const Inventory& package);

// Called with (done, total).
using Progress = std::function<void(std::uint64_t, std::uint64_t)>;
Result<void> extract(const std::filesystem::path& archive, const std::filesystem::path& root,
                     const std::vector<OwnedFile>& expected);
Result<void> extract_with_progress(const std::filesystem::path& archive, const std::filesystem::path& root,
                                   const std::vector<OwnedFile>& expected, const Progress& progress);

inline constexpr std::uint64_t kMaxEntries = 30'000;
inline constexpr std::uint64_t kMaxExtractedBytes = 2'147'483'648ULL;
inline constexpr std::uint64_t kMaxInventoryBytes = 4'194'304;

}  // namespace update_files
}  // namespace nuvra
