#include "library/cache_manager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/fs.hpp"
#include "common/tree_walk.hpp"

namespace nuvra {

namespace stdfs = std::filesystem;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kDayMs = 86'400'000;
// How many entries a clean-up removes before handing them to the store to forget (which it does a
// share at a time, in short writes).
constexpr std::size_t kForgetBatch = 8192;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::uint64_t entry_size(const ManagedCacheEntry& entry) {
    return entry.size_bytes > 0 ? static_cast<std::uint64_t>(entry.size_bytes) : 0;
}

bool is_protected(const ManagedCacheEntry& entry) { return entry.pinned || entry.lease_count != 0; }

bool policy_in_bounds(const CachePolicy& policy) {
    return policy.quota_bytes >= cache_manager::kMinQuotaBytes && policy.quota_bytes <= cache_manager::kMaxQuotaBytes &&
           policy.max_age_days > 0;
}

enum class Removal { Deleted, Missing, Failed };

// A folder below the cache root, opened from the root one name at a time and never through a link.
struct OpenedFolder {
    enum class State { Open, Missing, Link, Failed };
    State state = State::Failed;
    fs::Descriptor fd = fs::Descriptor();
};

// `folder` is relative to the root, names separated by '/', empty for the root itself.
OpenedFolder open_below(int root, std::string_view folder) {
    OpenedFolder opened{OpenedFolder::State::Open, fs::Descriptor(::fcntl(root, F_DUPFD_CLOEXEC, 0))};
    if (opened.fd.get() < 0) return OpenedFolder{};
    for (std::size_t start = 0; start < folder.size();) {
        std::size_t end = folder.find('/', start);
        if (end == std::string_view::npos) end = folder.size();
        const std::string name(folder.substr(start, end - start));
        start = end + 1;
        fs::Descriptor next(::openat(opened.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            // O_NOFOLLOW meets a link with ELOOP; O_DIRECTORY a link's name as ENOTDIR on some systems.
            if (errno == ENOENT) return OpenedFolder{OpenedFolder::State::Missing};
            if (errno == ELOOP || errno == ENOTDIR) return OpenedFolder{OpenedFolder::State::Link};
            return OpenedFolder{};
        }
        opened.fd = std::move(next);
    }
    return opened;
}

// What removing one name of an open folder found: a link or a folder there is left for the caller.
enum class Unlinked { Deleted, Missing, Failed, Link, Folder };

Unlinked unlink_in(int folder, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Unlinked::Missing : Unlinked::Failed;
    if (S_ISLNK(info.st_mode)) return Unlinked::Link;
    if (S_ISDIR(info.st_mode)) return Unlinked::Folder;
    if (::unlinkat(folder, name.c_str(), 0) == 0) return Unlinked::Deleted;
    return errno == ENOENT ? Unlinked::Missing : Unlinked::Failed;
}

Removal removal_of(Unlinked unlinked) {
    if (unlinked == Unlinked::Deleted) return Removal::Deleted;
    if (unlinked == Unlinked::Missing) return Removal::Missing;
    return Removal::Failed;
}

// Removes entries' files without ever following a link out of the cache. A stored path spelled below the
// root with plain names is removed relative to its folder, opened once for all its entries from the root
// down without following a link: the folder cannot lie outside the cache, and swapping it for a link once
// it is open changes nothing. Anything else (another spelling, a link on the way or as the entry, a folder
// as the entry) takes the careful way: the path canonicalised and refused unless inside the cache, then
// removed through descriptors opened the same way.
class EntryRemover {
  public:
    explicit EntryRemover(const stdfs::path& cache_root)
        : cache_root_(cache_root), root_(::open(cache_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

    // Removes the entry's file. `resolved` gets the resolved spelling of a path taken the careful way
    // whose file is gone, when that differs from the stored one: attachments name the file by it.
    Removal remove(const std::string& stored, std::string& resolved) {
        resolved.clear();
        if (root_.get() < 0) return Removal::Failed;
        if (const auto split = below_root(stored)) {
            const auto [folder, name] = *split;
            if (!folder_name_ || folder != *folder_name_) {
                folder_name_ = std::string(folder);
                folder_ = open_below(root_.get(), folder);
                files_ = &folders_[*folder_name_];
            }
            if (folder_.state == OpenedFolder::State::Missing) return Removal::Missing;
            if (folder_.state == OpenedFolder::State::Open) {
                const std::string file(name);
                if (!files_->listed && ++files_->looked_at > kLookedAtBeforeListing) list_regular_files();
                if (files_->regular.contains(file)) {
                    // Listed as a regular file: unlinking a name never follows a link, so whatever has
                    // taken its place since goes only if it is not a folder, and never leads out.
                    if (::unlinkat(folder_.fd.get(), file.c_str(), 0) == 0) return Removal::Deleted;
                    if (errno == ENOENT) return Removal::Missing;
                } else {
                    const Unlinked unlinked = unlink_in(folder_.fd.get(), file);
                    if (unlinked != Unlinked::Link && unlinked != Unlinked::Folder) return removal_of(unlinked);
                }
            }
        }
        const Removal removal = remove_carefully(stored);
        if (removal != Removal::Failed) {
            resolved = fs::resolved_folder_path(stored).native();
            if (resolved == stored) resolved.clear();
        }
        return removal;
    }

    // The part of a stored path up to its last separator, for grouping entries by folder.
    static std::string_view folder_of(std::string_view stored) {
        const std::size_t slash = stored.rfind('/');
        return slash == std::string_view::npos ? std::string_view() : stored.substr(0, slash);
    }

  private:
    // Reads the names of the regular files in the open folder, once per clean-up. A folder that cannot be
    // read, or a file system that does not tell a name's type, leaves the list short, and those names are
    // looked at one by one. The list may be out of date by the time a name is removed; it only ever leads
    // to an unlink, which is safe on any name.
    void list_regular_files() {
        files_->listed = true;
        const int fd = ::openat(folder_.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        DIR* handle = ::fdopendir(fd);
        if (!handle) {
            ::close(fd);
            return;
        }
        const std::unique_ptr<DIR, int (*)(DIR*)> closer(handle, ::closedir);
        while (const dirent* entry = ::readdir(handle)) {
            if (entry->d_type == DT_REG) files_->regular.emplace(entry->d_name);
        }
    }

    // The folder (relative to the root, empty for the root) and the file name of a path spelled below the
    // root with plain names only; nothing for any other spelling.
    std::optional<std::pair<std::string_view, std::string_view>> below_root(std::string_view stored) const {
        const std::string& root = cache_root_.native();
        if (!stored.starts_with(root) || stored.size() <= root.size() + 1 || stored[root.size()] != '/')
            return std::nullopt;
        const std::string_view rest = stored.substr(root.size() + 1);
        for (std::size_t start = 0; start <= rest.size();) {
            std::size_t end = rest.find('/', start);
            if (end == std::string_view::npos) end = rest.size();
            const std::string_view part = rest.substr(start, end - start);
            if (part.empty() || part == "." || part == "..") return std::nullopt;
            start = end + 1;
        }
        const std::size_t slash = rest.rfind('/');
        if (slash == std::string_view::npos) return std::pair{std::string_view(), rest};
        return std::pair{rest.substr(0, slash), rest.substr(slash + 1)};
    }

    // Where the stored path leads (canonical, or made normal when it cannot be, for example because it is
    // gone) must lie inside the cache, and is removed without following a link. A link met there after
    // the path was canonicalised was put there since, and is refused; in a path that is gone, a link is
    // the entry itself (or what hides it) and only the link goes.
    Removal remove_carefully(const std::string& stored) const {
        std::error_code ec;
        stdfs::path target = stdfs::canonical(stored, ec);
        const bool resolved = !ec;
        if (!resolved) target = stdfs::path(stored).lexically_normal();
        if (!fs::is_inside(target, cache_root_) || fs::is_inside(cache_root_, target)) return Removal::Failed;
        const stdfs::path relative = target.lexically_relative(cache_root_);
        const OpenedFolder folder = open_below(root_.get(), relative.parent_path().native());
        switch (folder.state) {
            case OpenedFolder::State::Open: break;
            case OpenedFolder::State::Missing: return Removal::Missing;
            case OpenedFolder::State::Link: return resolved ? Removal::Failed : Removal::Missing;
            case OpenedFolder::State::Failed: return Removal::Failed;
        }
        const std::string name = relative.filename().native();
        switch (const Unlinked unlinked = unlink_in(folder.fd.get(), name)) {
            case Unlinked::Link:
                if (resolved) return Removal::Failed;
                if (::unlinkat(folder.fd.get(), name.c_str(), 0) == 0) return Removal::Deleted;
                return errno == ENOENT ? Removal::Missing : Removal::Failed;
            case Unlinked::Folder:
                // remove_all never follows a link inside the folder it removes.
                stdfs::remove_all(target, ec);
                if (!ec) return Removal::Deleted;
                return ec == std::errc::no_such_file_or_directory ? Removal::Missing : Removal::Failed;
            default: return removal_of(unlinked);
        }
    }

    const stdfs::path& cache_root_;
    fs::Descriptor root_;
    std::optional<std::string> folder_name_;
    OpenedFolder folder_;
    // A folder's regular files, listed once enough of its entries have been looked at one stat at a time
    // for reading the whole folder to pay; removing a listed name then takes no stat.
    struct FolderFiles {
        std::size_t looked_at = 0;
        bool listed = false;
        std::unordered_set<std::string> regular;
    };
    static constexpr std::size_t kLookedAtBeforeListing = 64;
    std::unordered_map<std::string, FolderFiles> folders_;
    FolderFiles* files_ = nullptr;
};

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

    // Files are removed a batch at a time in the order selected, and within a batch folder by folder. The
    // store forgets a batch's entries while the next batch's files are removed, so its work overlaps the
    // file system's instead of following it; one batch is forgotten at a time, in the order selected
    // (least recently used first, as the index rows lie), in short writes that let other writes in
    // between. An entry whose file could not be removed keeps its row, and so does one whose file is there
    // again when the store comes to forget it (the store looks inside that write).
    std::vector<Removal> outcomes(selected.size(), Removal::Failed);
    EntryRemover remover(cache_root_);
    StoreResult<void> forgotten;
    std::vector<std::string> batch;  // the paths being forgotten
    std::jthread forgetting;
    // Waits for the batch before, then hands these paths over; false once the store has failed.
    const auto forget = [&](std::vector<std::string> paths) {
        if (forgetting.joinable()) forgetting.join();
        if (!forgotten) return false;
        if (paths.empty()) return true;
        batch = std::move(paths);
        const auto run = [&] { forgotten = library_rows::remove_managed_cache_paths(store, std::move(batch)); };
        try {
            forgetting = std::jthread(run);
        } catch (const std::system_error&) {
            run();  // no thread to be had: forgotten here, without the overlap
        }
        return true;
    };
    std::vector<std::size_t> order;
    for (std::size_t begin = 0; begin < selected.size(); begin += kForgetBatch) {
        const std::size_t end = std::min(selected.size(), begin + kForgetBatch);
        order.resize(end - begin);
        for (std::size_t i = begin; i < end; ++i) order[i - begin] = i;
        std::ranges::stable_sort(order, {}, [&](std::size_t i) { return EntryRemover::folder_of(selected[i]->path); });
        // A removed file that the index spells otherwise than attachments are saved is forgotten under
        // both spellings, right after one another.
        std::vector<std::string> resolved(end - begin);
        for (const std::size_t i : order)
            outcomes[i] = remover.remove(selected[i]->path, resolved[i - begin]);
        std::vector<std::string> gone;
        gone.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            if (outcomes[i] == Removal::Failed) continue;
            gone.push_back(selected[i]->path);
            if (!resolved[i - begin].empty()) gone.push_back(std::move(resolved[i - begin]));
        }
        if (!forget(std::move(gone))) break;
    }
    forget({});
    if (!forgotten) return std::unexpected(CacheManagerError::store(forgotten.error()));

    CacheCleanupResult result;
    for (std::size_t i = 0; i < selected.size(); ++i) {
        const ManagedCacheEntry& entry = *selected[i];
        switch (outcomes[i]) {
            case Removal::Deleted:
                ++result.removed_entries;
                result.freed_bytes = saturating_add(result.freed_bytes, entry_size(entry));
                break;
            case Removal::Missing: ++result.removed_entries; break;
            case Removal::Failed: result.failed_paths.push_back(entry.path); break;
        }
    }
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
        // Links are neither followed nor counted; what cannot be entered is counted as skipped.
        const fs::WalkReport walked = fs::walk_tree(workspaces_dir, {}, [&](const fs::WalkEntry& entry) {
            if (S_ISDIR(entry.info.st_mode)) return fs::WalkStep::Enter;
            if (S_ISREG(entry.info.st_mode)) {
                result.workspace_bytes =
                    saturating_add(result.workspace_bytes, static_cast<std::uint64_t>(entry.info.st_size));
                ++result.workspace_files;
            }
            return fs::WalkStep::Next;
        });
        result.workspace_skipped = walked.skipped;
    }
    result.total_bytes = saturating_add(result.workspace_bytes, result.cache.total_bytes);
    return result;
}

}  // namespace nuvra
