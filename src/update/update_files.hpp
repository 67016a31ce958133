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
#include "update/update_manager.hpp"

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

// ---- advisory locks and free space

// Opens (creating when missing, mode 0666 before the mask, never truncating) the lock file.
Result<int> open_lock_file(const std::filesystem::path& path);
// An exclusive advisory lock without waiting; 0 or the errno (EWOULDBLOCK when held elsewhere).
int try_lock(int fd);
// The bytes available to this process on the file system of `path`.
Result<std::uint64_t> free_space(const std::filesystem::path& path);

// ---- source trees

inline constexpr std::string_view kSourceMarker = ".nuvra-update-pending.json";
inline constexpr std::string_view kSourceLock = ".nuvra-update.lock";
inline constexpr std::uint64_t kSpaceMargin = 16 * 1024 * 1024;

// The file operations of a source transaction, replaceable to test the failure paths.
struct SourceFileOps {
    std::function<Result<std::uint64_t>(const std::filesystem::path&)> available = free_space;
    // Copies `from` over `to` in place (created when missing); a replaced file keeps its permissions.
    std::function<Result<void>(const std::filesystem::path& from, const std::filesystem::path& to)> copy;
    std::function<Result<void>(const std::filesystem::path&)> remove;
    // Flushes a written file's data, or a folder's entries, to disk.
    std::function<Result<void>(const std::filesystem::path&)> sync;
    SourceFileOps();
};

Result<void> preflight_source(const std::filesystem::path& source_root, const SourcePatch& patch,
                              std::string_view current_version);
// Applies the change list as one transaction; `backup_dir` must not exist yet.
Result<void> apply_source(const std::filesystem::path& source_root, const std::filesystem::path& payload_dir,
                          const SourcePatch& patch, std::string_view current_version,
                          const std::filesystem::path& backup_dir, const SourceFileOps& ops = {});

inline constexpr std::uint64_t kMaxEntries = 30'000;
inline constexpr std::uint64_t kMaxExtractedBytes = 2'147'483'648ULL;
inline constexpr std::uint64_t kMaxInventoryBytes = 4'194'304;

}  // namespace update_files
}  // namespace nuvra
