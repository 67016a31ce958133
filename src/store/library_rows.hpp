#pragma once

// The file library's and the cache manager's rows: the newest attachments, the cache index oldest
// access first, the cloud asset ids of a file path and the paths of an asset, and the deletions that
// make the index and the attachments forget removed files.
//
// Library paths are matched in their canonical form and in its verbatim-prefixed form (see
// attachment_rows::canonical_cache_path), through `attachment_rows::path_match_sql`.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/attachment_rows.hpp"
#include "store/task_engine.hpp"

namespace nuvra {

// One cache_entries row as the cache manager sees it.
struct ManagedCacheEntry {
    std::string content_sha256;
    std::string category;
    std::string path;
    std::int64_t size_bytes = 0;
    std::int64_t created_at_ms = 0;
    std::int64_t last_accessed_at_ms = 0;
    bool pinned = false;
    std::uint32_t lease_count = 0;

    bool operator==(const ManagedCacheEntry&) const = default;

    static constexpr auto row_fields() {
        using E = ManagedCacheEntry;
        return std::tuple{&E::content_sha256, &E::category,      &E::path,   &E::size_bytes,
                          &E::created_at_ms,  &E::last_accessed_at_ms, &E::pinned, &E::lease_count};
    }
};

namespace library_rows {

inline constexpr std::uint64_t kMaxLibraryAttachments = 2000;

// The newest attachments of every kind and state, ties by larger id; the limit is clamped to 1..2000.
StoreResult<std::vector<AttachmentRecord>> library_attachments(const TaskStore& store, std::uint64_t limit);

// Every cache index entry, least recently used first, ties by path.
StoreResult<std::vector<ManagedCacheEntry>> managed_cache_entries(const TaskStore& store);

// The distinct non-blank asset ids of the attachments whose local or source path is `path`. An empty
// path (which would match every attachment without a path) is InvalidTask "library path is required".
StoreResult<std::vector<std::string>> library_asset_ids_for_path(const TaskStore& store, std::string_view path);

// The distinct local paths (or source paths, when there is no local one) of the asset's attachments.
StoreResult<std::vector<std::string>> library_paths_for_asset_id(const TaskStore& store, std::string_view asset_id);

// The cache manager removed these files: drops their unpinned, unleased index entries and clears them
// from the attachments, recomputing each attachment's cache state. Paths are compared as given (the
// manager gives a removed file under its index path and, when that is spelled otherwise, under its
// resolved form too, the form attachments are saved in). A path where something is found again, looked
// at inside the write that would forget it, is left as it is: the file was written anew since it was
// removed. They are forgotten in order, in writes of their own that each take up to 2,048 paths and
// stop taking more after 20 ms, so other writes go on during a long clean-up. A failure ends it with
// its error: the write it happened in changes nothing, the ones before it stay. An empty list sends no
// job.
StoreResult<void> remove_managed_cache_paths(const TaskStore& store, std::vector<std::string> paths);

// Drops every index entry (pinned and leased ones too) and every attachment of the path, in one
// transaction. An empty path is InvalidTask "library path is required".
StoreResult<void> delete_library_records_for_path(const TaskStore& store, std::string_view path);

StoreResult<void> delete_library_attachment_record(const TaskStore& store, std::string_view attachment_id);

// The asset's attachments; the cache index is left alone.
StoreResult<void> delete_library_records_for_asset_id(const TaskStore& store, std::string_view asset_id);

}  // namespace library_rows
}  // namespace nuvra
