#include "library/cache_manager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/fs.hpp"

namespace nuvra {

namespace stdfs = std::filesystem;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kDayMs = 86'400'000;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::uint64_t entry_size(const ManagedCacheEntry& entry) {
    return entry.size_bytes > 0 ? static_cast<std::uint64_t>(entry.size_bytes) : 0;
}

bool is_protected(const ManagedCacheEntry& entry) { return entry.pinned || entry.lease_count != 0; }

bool policy_in_bounds(const CachePolicy& policy) {
    return policy.quota_bytes >= cache_manager::kMinQuotaBytes && policy.quota_bytes <= cache_manager::kMaxQuotaBytes &&
           policy.max_age_days > 0;
}

// Where a row's file lies for the containment check: its canonical form, or the stored path (made
// absolute and normal) when it cannot be canonicalised, for example because it is gone.
stdfs::path resolved_entry_path(const std::string& stored) {
    std::error_code ec;
    stdfs::path canonical = stdfs::canonical(stored, ec);
    if (!ec) return canonical;
    return stdfs::path(stored).lexically_normal();
}

// Adds the sizes and the count of the regular files below `root` (followed when it is a link), without
// following links inside it. Each directory is read once through its descriptor and every entry is
// looked at relative to it, so no path is built per file; the directory entry's type spares a stat for
// everything but regular files (and entries whose type the file system does not report).
std::expected<void, std::error_code> add_regular_files(const stdfs::path& root, std::uint64_t& bytes,
                                                       std::uint64_t& files) {
    const auto failure = [] { return std::unexpected(std::error_code(errno, std::system_category())); };
    std::vector<std::string> pending{root.native()};
    bool first = true;
    while (!pending.empty()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (first ? 0 : O_NOFOLLOW);
        first = false;
        const int fd = ::open(dir.c_str(), flags);
        if (fd < 0) return failure();
        DIR* handle = ::fdopendir(fd);
        if (!handle) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return failure();
        }
        const std::unique_ptr<DIR, int (*)(DIR*)> closer(handle, ::closedir);
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(handle);
            if (!entry) {
                if (errno != 0) return failure();
                break;
            }
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            unsigned char type = entry->d_type;
            struct stat info {};
            if (type == DT_UNKNOWN || type == DT_REG) {
                if (::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return failure();
                type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type == DT_DIR) {
                std::string path = dir;
                if (path.empty() || path.back() != '/') path.push_back('/');
                path += name;
                pending.push_back(std::move(path));
            } else if (type == DT_REG) {
                bytes = saturating_add(bytes, static_cast<std::uint64_t>(info.st_size));
                ++files;
            }
        }
    }
    return {};
}

enum class Removal { Deleted, Missing, Failed };

Removal remove_entry(const stdfs::path& path) {
    std::error_code ec;
    const stdfs::file_status status = stdfs::symlink_status(path, ec);
    if (ec) return ec == std::errc::no_such_file_or_directory ? Removal::Missing : Removal::Failed;
    if (status.type() == stdfs::file_type::not_found) return Removal::Missing;
    if (status.type() == stdfs::file_type::directory) {
        stdfs::remove_all(path, ec);
    } else if (!stdfs::remove(path, ec) && !ec) {
        return Removal::Missing;
    }
    if (!ec) return Removal::Deleted;
    return ec == std::errc::no_such_file_or_directory ? Removal::Missing : Removal::Failed;
}

}  // namespace

// ---------------------------------------------------------------- errors

CacheManagerError CacheManagerError::io(std::error_code code) { return {Kind::Io, IoError::os(code).display()}; }

CacheManagerError CacheManagerError::disk_full(std::uint64_t available, std::uint64_t required) {
    return {Kind::DiskFull, fmt::format("{} bytes available, {} bytes required", available, required)};
}

std::string CacheManagerError::display() const {
    switch (kind_) {
        case Kind::Store: return fmt::format("cache database error: {}", detail_);
        case Kind::Io: return fmt::format("cache filesystem error: {}", detail_);
        case Kind::DiskFull: return fmt::format("insufficient disk space: {}", detail_);
        case Kind::InvalidPolicy: return fmt::format("invalid cache policy: {}", detail_);
        case Kind::PolicyLock: return "cache policy lock is unavailable";
    }
    return detail_;
}

// ---------------------------------------------------------------- module functions

namespace cache_manager {

CachePolicy load_policy(const stdfs::path& policy_path) {
    auto text = fs::read_file(policy_path);
    if (!text) return {};
    auto policy = json_record::from_text<CachePolicy>(*text);
    if (!policy || !policy_in_bounds(*policy)) return {};
    return *policy;
}

std::string_view pressure(std::uint64_t available, std::uint64_t total, std::uint64_t quota) {
    if (available <= kHardLimitBytes) return "hard_limit";
    if (available <= kSoftLimitBytes || total > quota) return "soft_limit";
    return "normal";
}

std::expected<std::uint64_t, std::error_code> statvfs_available(const stdfs::path& path) {
    struct statvfs info {};
    while (::statvfs(path.c_str(), &info) != 0) {
        if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
    }
    const std::uint64_t blocks = info.f_bavail;
    const std::uint64_t block_size = info.f_frsize ? info.f_frsize : info.f_bsize;
    if (block_size != 0 && blocks > kMax / block_size) return kMax;
    return blocks * block_size;
}

}  // namespace cache_manager

// ---------------------------------------------------------------- manager

CacheManager::CacheManager(stdfs::path cache_root, stdfs::path policy_path, CachePolicy policy, SpaceProbe probe)
    : cache_root_(std::move(cache_root)),
      policy_path_(std::move(policy_path)),
      policy_(policy),
      probe_(std::move(probe)) {}

CacheManager::CacheManager(CacheManager&& other) noexcept
    : cache_root_(std::move(other.cache_root_)),
      policy_path_(std::move(other.policy_path_)),
      policy_(other.policy()),
      probe_(std::move(other.probe_)) {}

CacheManagerResult<CacheManager> CacheManager::create(const stdfs::path& cache_dir, const stdfs::path& config_dir,
                                                      SpaceProbe probe) {
    std::error_code ec;
    stdfs::create_directories(cache_dir, ec);
    if (ec) return std::unexpected(CacheManagerError::io(ec));
    stdfs::create_directories(config_dir, ec);
    if (ec) return std::unexpected(CacheManagerError::io(ec));
    stdfs::path policy_path = config_dir / cache_manager::kPolicyFile;
    const CachePolicy policy = cache_manager::load_policy(policy_path);
    stdfs::path root = stdfs::canonical(cache_dir, ec);
    if (ec) return std::unexpected(CacheManagerError::io(ec));
    if (!probe) probe = &cache_manager::statvfs_available;
    return CacheManager(std::move(root), std::move(policy_path), policy, std::move(probe));
}

CachePolicy CacheManager::policy() const {
    std::shared_lock lock(policy_mutex_);
    return policy_;
}

CacheManagerResult<std::uint64_t> CacheManager::available_bytes() const {
    auto available = probe_(cache_root_);
    if (!available) return std::unexpected(CacheManagerError::io(available.error()));
    return *available;
}

CacheManagerResult<CacheStats> CacheManager::stats_of(const std::vector<ManagedCacheEntry>& entries) const {
    CacheStats stats;
    stats.quota_bytes = policy().quota_bytes;
    stats.entry_count = entries.size();
    for (const ManagedCacheEntry& entry : entries) {
        const std::uint64_t size = entry_size(entry);
        stats.total_bytes = saturating_add(stats.total_bytes, size);
        auto& category = stats.category_bytes[entry.category];
        category = saturating_add(category, size);
    }
    auto available = available_bytes();
    if (!available) return std::unexpected(std::move(available.error()));
    stats.available_disk_bytes = *available;
    stats.pressure = cache_manager::pressure(stats.available_disk_bytes, stats.total_bytes, stats.quota_bytes);
    return stats;
}

CacheManagerResult<CacheStats> CacheManager::stats(const TaskStore& store) const {
    auto entries = library_rows::managed_cache_entries(store);
    if (!entries) return std::unexpected(CacheManagerError::store(entries.error()));
    return stats_of(*entries);
}

CacheManagerResult<CacheStats> CacheManager::set_quota_bytes(std::uint64_t quota_bytes) {
    if (quota_bytes < cache_manager::kMinQuotaBytes || quota_bytes > cache_manager::kMaxQuotaBytes)
        return std::unexpected(CacheManagerError::invalid_policy("quota must be between 2 GB and 100 GB"));
    std::lock_guard changing(policy_change_mutex_);
    const CachePolicy next{quota_bytes, policy().max_age_days};
    if (auto written = fs::write_atomic(policy_path_, json_record::dump_pretty(json_record::to_ordered(next)), ".tmp");
        !written)
        return std::unexpected(CacheManagerError::io(written.error().code));
    {
        std::unique_lock lock(policy_mutex_);
        policy_ = next;
    }
    return stats_of({});
}

CacheManagerResult<void> CacheManager::prepare_write(const TaskStore& store, std::uint64_t bytes) const {
    auto current = stats(store);
    if (!current) return std::unexpected(std::move(current.error()));
    if (saturating_add(current->total_bytes, bytes) > current->quota_bytes ||
        current->available_disk_bytes < saturating_add(bytes, cache_manager::kSoftLimitBytes)) {
        if (auto cleaned = cleanup(store, false); !cleaned) return std::unexpected(std::move(cleaned.error()));
    }
    auto available = available_bytes();
    if (!available) return std::unexpected(std::move(available.error()));
    const std::uint64_t required = saturating_add(bytes, cache_manager::kHardLimitBytes);
    if (*available < required) return std::unexpected(CacheManagerError::disk_full(*available, required));
    return {};
}

CacheManagerResult<CacheCleanupResult> CacheManager::cleanup(const TaskStore& store, bool remove_all_unpinned) const {
    std::lock_guard one_at_a_time(cleanup_mutex_);
    auto entries = library_rows::managed_cache_entries(store);
    if (!entries) return std::unexpected(CacheManagerError::store(entries.error()));
    const CachePolicy current = policy();
    auto queried = available_bytes();
    if (!queried) return std::unexpected(std::move(queried.error()));

    std::uint64_t total = 0;
    for (const ManagedCacheEntry& entry : *entries) total = saturating_add(total, entry_size(entry));
    std::uint64_t available = *queried;

    const std::int64_t now = std::max<std::int64_t>(clock::now_ms(), 0);
    const std::int64_t age_limit =
        current.max_age_days > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kDayMs)
            ? std::numeric_limits<std::int64_t>::max()
            : static_cast<std::int64_t>(current.max_age_days) * kDayMs;
    const std::int64_t cutoff = now - age_limit;  // both are non-negative, so this cannot overflow

    std::vector<const ManagedCacheEntry*> selected;
    for (const ManagedCacheEntry& entry : *entries) {
        if (is_protected(entry)) continue;
        const bool select = total > current.quota_bytes || available < cache_manager::kSoftLimitBytes ||
                            remove_all_unpinned || entry.last_accessed_at_ms < cutoff;
        if (!select) continue;
        selected.push_back(&entry);
        const std::uint64_t size = entry_size(entry);
        total = total > size ? total - size : 0;
        available = saturating_add(available, size);
    }

    CacheCleanupResult result;
    std::vector<std::string> removed;
    for (const ManagedCacheEntry* entry : selected) {
        const stdfs::path target = resolved_entry_path(entry->path);
        if (!fs::is_inside(target, cache_root_)) {
            result.failed_paths.push_back(entry->path);
            continue;
        }
        switch (remove_entry(target)) {
            case Removal::Deleted:
                removed.push_back(entry->path);
                result.freed_bytes = saturating_add(result.freed_bytes, entry_size(*entry));
                break;
            case Removal::Missing: removed.push_back(entry->path); break;
            case Removal::Failed: result.failed_paths.push_back(entry->path); break;
        }
    }
    result.removed_entries = removed.size();
    if (auto forgotten = library_rows::remove_managed_cache_paths(store, std::move(removed)); !forgotten)
        return std::unexpected(CacheManagerError::store(forgotten.error()));
    auto after = stats(store);
    if (!after) return std::unexpected(std::move(after.error()));
    result.stats = std::move(*after);
    return result;
}

CacheManagerResult<CacheCleanupPreview> CacheManager::cleanup_preview(const TaskStore& store) const {
    auto entries = library_rows::managed_cache_entries(store);
    if (!entries) return std::unexpected(CacheManagerError::store(entries.error()));
    CacheCleanupPreview preview;
    for (const ManagedCacheEntry& entry : *entries) {
        if (is_protected(entry)) {
            ++preview.protected_entries;
        } else {
            ++preview.removable_entries;
            preview.reclaimable_bytes = saturating_add(preview.reclaimable_bytes, entry_size(entry));
        }
    }
    return preview;
}

CacheManagerResult<LocalStorageStats> CacheManager::local_storage_stats(const TaskStore& store,
                                                                       const stdfs::path& workspaces_dir) const {
    auto cache = stats(store);
    if (!cache) return std::unexpected(std::move(cache.error()));
    LocalStorageStats result;
    result.cache = std::move(*cache);

    std::error_code ec;
    (void)stdfs::status(workspaces_dir, ec);
    if (!ec) {
        auto walked = add_regular_files(workspaces_dir, result.workspace_bytes, result.workspace_files);
        if (!walked) return std::unexpected(CacheManagerError::io(walked.error()));
    }
    result.total_bytes = saturating_add(result.workspace_bytes, result.cache.total_bytes);
    return result;
}

}  // namespace nuvra
