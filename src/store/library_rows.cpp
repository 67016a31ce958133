#include "store/library_rows.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"
#include "store/row_mapping.hpp"

namespace nuvra::library_rows {
namespace {

using attachment_rows::path_match_sql;
using task_engine::Begin;
using task_engine::in_transaction;

const std::string kSelectLibrary =
    fmt::format("SELECT {} FROM attachments ORDER BY created_at_ms DESC, id DESC LIMIT ?1",
                attachment_rows::kAttachmentColumns);

const std::string kSelectAssetIdsForPath = fmt::format(
    "SELECT DISTINCT asset_id FROM attachments WHERE asset_id IS NOT NULL AND trim(asset_id) <> '' AND ({} OR {})",
    path_match_sql("coalesce(local_path, '')"), path_match_sql("coalesce(source_path, '')"));

const std::string kDeleteCacheEntriesForPath =
    fmt::format("DELETE FROM cache_entries WHERE {}", path_match_sql("path"));

const std::string kDeleteAttachmentsForPath =
    fmt::format("DELETE FROM attachments WHERE {} OR {}", path_match_sql("coalesce(local_path, '')"),
                path_match_sql("coalesce(source_path, '')"));

constexpr std::string_view kDropRemovedEntry =
    "DELETE FROM cache_entries WHERE path = ?1 AND pinned = 0 AND lease_count = 0";

// The attachments that name a removed file, found through the three path indexes. Updating them by
// row afterwards spares SQLite the temporary table an UPDATE needs when it changes the columns of the
// index it searches.
constexpr std::string_view kRowsNamingRemovedPath =
    "SELECT rowid FROM attachments WHERE local_path = ?1 OR preview_path = ?1 OR thumbnail_path = ?1";

// One write forgets removed paths until it has taken this many or held the writer this long, so that
// the writes queued meanwhile (a message being saved) wait for one such write at most, never for a
// whole clean-up.
constexpr std::size_t kForgetPathsPerWrite = 2048;
constexpr std::int64_t kForgetWriteMs = 20;

// The two matching keys of a library path; an empty path is refused.
StoreResult<std::pair<std::string, std::string>> path_keys(std::string_view path) {
    std::string canonical = attachment_rows::canonical_cache_path(path);
    if (canonical.empty()) return std::unexpected(TaskStoreError::invalid_task("library path is required"));
    std::string verbatim = attachment_rows::verbatim_cache_path(canonical);
    return std::pair{std::move(canonical), std::move(verbatim)};
}

StoreResult<void> run_one(const TaskStore& store, std::string_view sql, std::string value) {
    return store.write([sql, value = std::move(value)](sqlite::Connection& c) -> StoreResult<void> {
        auto done = c.run(sql, value);
        if (!done) return from_sqlite(done);
        return {};
    });
}

// Drops the removed file's index entry and clears it from the attachments that name it, adding what
// SQLite did to `work`. A file that is there again (written anew since the clean-up removed it, and
// perhaps recorded already) is not forgotten: its entry and the attachments keep it. The look is taken
// inside the write, so no record of the file can come between it and the forgetting.
StoreResult<void> forget_removed_path(sqlite::Connection& c, const std::string& path, sqlite::StatementWork& work) {
    if (!fs::names_nothing(path)) return {};
    auto dropped = c.cached(kDropRemovedEntry);
    if (!dropped) return from_sqlite(dropped);
    auto ran = dropped->bind(1, path).run();
    work += dropped->take_work();
    if (!ran) return from_sqlite(ran);

    auto naming = row_mapping::query(c, kRowsNamingRemovedPath, path);
    if (!naming) return std::unexpected(std::move(naming.error()));
    auto rows = row_mapping::all_rows<std::int64_t>(*naming);
    work += naming->take_work();
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const std::int64_t row : *rows) {
        if (auto forgotten = attachment_rows::forget_file_of_row(c, path, row, work); !forgotten)
            return from_sqlite(forgotten);
    }
    return {};
}

}  // namespace

StoreResult<std::vector<AttachmentRecord>> library_attachments(const TaskStore& store, std::uint64_t limit) {
    const auto clamped = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, kMaxLibraryAttachments));
    return row_mapping::all_rows<AttachmentRecord>(store, kSelectLibrary, clamped);
}

StoreResult<std::vector<ManagedCacheEntry>> managed_cache_entries(const TaskStore& store) {
    return row_mapping::all_rows<ManagedCacheEntry>(
        store,
        "SELECT content_sha256, category, path, size_bytes, created_at_ms, last_accessed_at_ms, pinned, "
        "lease_count FROM cache_entries ORDER BY last_accessed_at_ms ASC, path ASC");
}

StoreResult<std::vector<std::string>> library_asset_ids_for_path(const TaskStore& store, std::string_view path) {
    auto keys = path_keys(path);
    if (!keys) return std::unexpected(std::move(keys.error()));
    return row_mapping::all_rows<std::string>(store, kSelectAssetIdsForPath, keys->first, keys->second);
}

StoreResult<std::vector<std::string>> library_paths_for_asset_id(const TaskStore& store, std::string_view asset_id) {
    return row_mapping::all_rows<std::string>(
        store,
        "SELECT DISTINCT coalesce(local_path, source_path) FROM attachments "
        "WHERE asset_id = ?1 AND coalesce(local_path, source_path) IS NOT NULL",
        asset_id);
}

StoreResult<void> remove_managed_cache_paths(const TaskStore& store, std::vector<std::string> paths) {
    // Development builds: each write's share and the work SQLite did for it, on standard error.
    static const bool trace = process::development_flag("NUVRA_DEV_CACHE_FORGET_TRACE");
    for (std::size_t next = 0; next < paths.size();) {
        auto forgotten = store.write([&](sqlite::Connection& c) -> StoreResult<std::size_t> {
            const std::int64_t started = clock::monotonic_ms();
            sqlite::StatementWork work;
            auto done = in_transaction(c, Begin::Deferred, [&]() -> StoreResult<std::size_t> {
                std::size_t count = 0;
                do {
                    if (auto one = forget_removed_path(c, paths[next + count], work); !one)
                        return std::unexpected(std::move(one.error()));
                    ++count;
                } while (next + count < paths.size() && count < kForgetPathsPerWrite &&
                         clock::monotonic_ms() - started < kForgetWriteMs);
                return count;
            });
            if (done && trace)
                fmt::print(stderr, "[cache] forgot {} removed paths in one write: {} steps, {} full-scan steps, {} ms\n",
                           *done, work.steps, work.full_scan_steps, clock::monotonic_ms() - started);
            return done;
        });
        if (!forgotten) return std::unexpected(std::move(forgotten.error()));
        next += *forgotten;
    }
    return {};
}

StoreResult<void> delete_library_records_for_path(const TaskStore& store, std::string_view path) {
    auto keys = path_keys(path);
    if (!keys) return std::unexpected(std::move(keys.error()));
    return store.write([keys = std::move(*keys)](sqlite::Connection& c) -> StoreResult<void> {
        return in_transaction(c, Begin::Deferred, [&]() -> StoreResult<void> {
            auto entries = c.run(kDeleteCacheEntriesForPath, keys.first, keys.second);
            if (!entries) return from_sqlite(entries);
            auto attachments = c.run(kDeleteAttachmentsForPath, keys.first, keys.second);
            if (!attachments) return from_sqlite(attachments);
            return {};
        });
    });
}

StoreResult<void> delete_library_attachment_record(const TaskStore& store, std::string_view attachment_id) {
    return run_one(store, "DELETE FROM attachments WHERE id = ?1", std::string(attachment_id));
}

StoreResult<void> delete_library_records_for_asset_id(const TaskStore& store, std::string_view asset_id) {
    return run_one(store, "DELETE FROM attachments WHERE asset_id = ?1", std::string(asset_id));
}

}  // namespace nuvra::library_rows
