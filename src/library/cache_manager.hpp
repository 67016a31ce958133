#pragma once

// The managed cache under the data root's `cache` directory, held to a byte quota and an age limit.
//
// The policy lives in config/cache-policy.json. Every write into the cache is admitted first
// (`prepare_write`), which cleans up least-recently-used, unprotected entries when the quota or the free
// disk demands it and refuses when the disk is nearly full. The cache index rows belong to the task
// store: the manager reads them, deletes files and asks the store to forget the deleted paths.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"
#include "store/library_rows.hpp"
#include "store/task_engine.hpp"
#include "store/task_store_error.hpp"

namespace nuvra {

namespace cache_manager {
inline constexpr std::uint64_t kDefaultQuotaBytes = 10'737'418'240;  // 10 GiB
inline constexpr std::uint64_t kDefaultMaxAgeDays = 30;
inline constexpr std::uint64_t kMinQuotaBytes = 2'147'483'648;    // 2 GiB
inline constexpr std::uint64_t kMaxQuotaBytes = 107'374'182'400;  // 100 GiB
inline constexpr std::uint64_t kHardLimitBytes = 2'147'483'648;   // free space at or below: hard limit
inline constexpr std::uint64_t kSoftLimitBytes = 5'368'709'120;   // free space at or below: soft limit
inline constexpr std::string_view kPolicyFile = "cache-policy.json";
}  // namespace cache_manager

struct CachePolicy {
    std::uint64_t quota_bytes = cache_manager::kDefaultQuotaBytes;
    std::uint64_t max_age_days = cache_manager::kDefaultMaxAgeDays;

    bool operator==(const CachePolicy&) const = default;

    static constexpr std::string_view record_name = "CachePolicy";
    static constexpr auto record_fields() {
        using json_record::field;
        return std::tuple{field("quotaBytes", &CachePolicy::quota_bytes),
                          field("maxAgeDays", &CachePolicy::max_age_days)};
    }
};

struct CacheStats {
    std::uint64_t entry_count = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t quota_bytes = 0;
    std::uint64_t available_disk_bytes = 0;
    std::string pressure;  // "normal", "soft_limit" or "hard_limit"
    std::map<std::string, std::uint64_t> category_bytes;

    static constexpr std::string_view record_name = "CacheStats";
    static constexpr auto record_fields() {
        using json_record::field;
        using S = CacheStats;
        return std::tuple{field("entryCount", &S::entry_count),
                          field("totalBytes", &S::total_bytes),
                          field("quotaBytes", &S::quota_bytes),
                          field("availableDiskBytes", &S::available_disk_bytes),
                          field("pressure", &S::pressure),
                          field("categoryBytes", &S::category_bytes)};
    }
};

struct CacheCleanupResult {
    std::uint64_t removed_entries = 0;
    std::uint64_t freed_bytes = 0;
    std::vector<std::string> failed_paths;
    CacheStats stats;

    static constexpr std::string_view record_name = "CacheCleanupResult";
    static constexpr auto record_fields() {
        using json_record::field;
        using R = CacheCleanupResult;
        return std::tuple{field("removedEntries", &R::removed_entries), field("freedBytes", &R::freed_bytes),
                          field("failedPaths", &R::failed_paths), field("stats", &R::stats)};
    }
};

struct CacheCleanupPreview {
    std::uint64_t removable_entries = 0;
    std::uint64_t reclaimable_bytes = 0;
    std::uint64_t protected_entries = 0;

    static constexpr std::string_view record_name = "CacheCleanupPreview";
    static constexpr auto record_fields() {
        using json_record::field;
        using P = CacheCleanupPreview;
        return std::tuple{field("removableEntries", &P::removable_entries),
                          field("reclaimableBytes", &P::reclaimable_bytes),
                          field("protectedEntries", &P::protected_entries)};
    }
};

struct LocalStorageStats {
    CacheStats cache;
    std::uint64_t workspace_bytes = 0;
    std::uint64_t workspace_files = 0;
    std::uint64_t total_bytes = 0;
    // Folders of the workspaces the walk could not enter, and the kernel's file systems mounted there
    // (left out of the figures).
    std::uint64_t workspace_skipped = 0;

    static constexpr std::string_view record_name = "LocalStorageStats";
    static constexpr auto record_fields() {
        using json_record::field;
        using L = LocalStorageStats;
        return std::tuple{field("cache", &L::cache), field("workspaceBytes", &L::workspace_bytes),
                          field("workspaceFiles", &L::workspace_files), field("totalBytes", &L::total_bytes),
                          field("workspaceSkipped", &L::workspace_skipped)};
    }
};

class CacheManagerError {
  public:
    enum class Kind { Store, Io, DiskFull, InvalidPolicy, PolicyLock };

    static CacheManagerError store(const TaskStoreError& error) { return {Kind::Store, error.display()}; }
    static CacheManagerError io(std::error_code code);
    static CacheManagerError disk_full(std::uint64_t available, std::uint64_t required);
    static CacheManagerError invalid_policy(std::string detail) { return {Kind::InvalidPolicy, std::move(detail)}; }
    static CacheManagerError policy_lock() { return {Kind::PolicyLock, {}}; }

    Kind kind() const { return kind_; }
    std::string display() const;

  private:
    CacheManagerError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;  // the store's or system's text, the policy detail, or the formatted disk figures
};

template <typename T>
using CacheManagerResult = std::expected<T, CacheManagerError>;

class CacheManager {
  public:
    // The bytes usable by this user on the file system holding a path.
    using SpaceProbe = std::function<std::expected<std::uint64_t, std::error_code>(const std::filesystem::path&)>;

    // Creates both directories, loads the policy (the default when the file is unusable) and canonicalises
    // the cache directory. `probe` replaces statvfs in tests.
    static CacheManagerResult<CacheManager> create(const std::filesystem::path& cache_dir,
                                                   const std::filesystem::path& config_dir, SpaceProbe probe = {});

    CacheManager(CacheManager&& other) noexcept;

    const std::filesystem::path& cache_root() const { return cache_root_; }
    CachePolicy policy() const;

    CacheManagerResult<CacheStats> stats(const TaskStore& store) const;
    // Writes the new quota with the current age limit to the policy file, then applies it; one change
    // at a time, so the file and the policy in force always end on the same quota. Answers the
    // statistics of an empty entry list (callers wanting real figures call stats()).
    CacheManagerResult<CacheStats> set_quota_bytes(std::uint64_t quota_bytes);
    // Admits a write of `bytes`, cleaning up first when the quota or the free space asks for it.
    CacheManagerResult<void> prepare_write(const TaskStore& store, std::uint64_t bytes) const;
    // Clean-ups run one at a time: each reads the index after the one before it has deleted its files
    // and forgotten their rows, so no entry is counted or deleted twice. A removed file is forgotten
    // under its index path and, when that is spelled otherwise, under its resolved form (the form
    // attachments are saved in); a file written again before the store forgets it stays known.
    CacheManagerResult<CacheCleanupResult> cleanup(const TaskStore& store, bool remove_all_unpinned) const;
    CacheManagerResult<CacheCleanupPreview> cleanup_preview(const TaskStore& store) const;
    CacheManagerResult<LocalStorageStats> local_storage_stats(const TaskStore& store,
                                                              const std::filesystem::path& workspaces_dir) const;

  private:
    CacheManager(std::filesystem::path cache_root, std::filesystem::path policy_path, CachePolicy policy,
                 SpaceProbe probe);
    CacheManagerResult<std::uint64_t> available_bytes() const;
    CacheManagerResult<CacheStats> stats_of(const std::vector<ManagedCacheEntry>& entries) const;

    std::filesystem::path cache_root_;
    std::filesystem::path policy_path_;
    mutable std::shared_mutex policy_mutex_;
    CachePolicy policy_;
    // Held across a whole policy change (the file written, then the policy in force) and a whole clean-up;
    // file work only, never a network call or a child process.
    std::mutex policy_change_mutex_;
    mutable std::mutex cleanup_mutex_;
    SpaceProbe probe_;
};

namespace cache_manager {
// The policy file's content, or the default for anything unreadable, undecodable or out of bounds.
CachePolicy load_policy(const std::filesystem::path& policy_path);
// "hard_limit", "soft_limit" or "normal".
std::string_view pressure(std::uint64_t available, std::uint64_t total, std::uint64_t quota);
// The statvfs figure: free blocks available to unprivileged users times the fragment size.
std::expected<std::uint64_t, std::error_code> statvfs_available(const std::filesystem::path& path);
}  // namespace cache_manager

}  // namespace nuvra
