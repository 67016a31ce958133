#pragma once

// Attachment rows and the cache index, as the chat, library, cache and video rows share them: the
// attachment columns with their insert and load, the stored form of cache and library paths and how
// SQL matches them, and the cache index upsert. These run on the caller's connection (inside a read or
// a write job); the writes return SQLite's own errors.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/conversation_records.hpp"
#include "store/sqlite.hpp"
#include "store/task_store_error.hpp"

namespace nuvra {

// One cache file to enter into the cache index.
struct CacheIndexRecord {
    std::string content_sha256;
    std::string category;
    std::string path;
    std::int64_t size_bytes = 0;

    bool operator==(const CacheIndexRecord&) const = default;
};

namespace attachment_rows {

// The 24 attachment columns in record order, for every SELECT whose rows become AttachmentRecords
// (row_mapping reads them by the record's field list).
inline constexpr std::string_view kAttachmentColumns =
    "id, message_id, kind, name, mime_type, size_bytes, source_url, asset_id, object_key, source_path, "
    "local_path, preview_path, thumbnail_path, sha256, cache_state, download_status, load_policy, width, "
    "height, duration_ms, pinned, created_at_ms, last_accessed_at_ms, checksum_verified_at_ms";
// Inserts one attachment under `message_id` (not the record's own messageId); no conflict clause.
sqlite::Result<void> insert_attachment(sqlite::Connection& connection, std::string_view message_id,
                                       const AttachmentRecord& attachment);
// A message's attachments, oldest first, ties by id.
StoreResult<std::vector<AttachmentRecord>> load_attachments(sqlite::Connection& connection,
                                                            std::string_view message_id);

// The stored form of a cache or library path: "\\?\UNC\x" becomes "\\x", "\\?\x" becomes "x".
std::string canonical_cache_path(std::string_view path);
// The verbatim-prefixed form of a canonical path.
std::string verbatim_cache_path(std::string_view canonical);

// The stored form of a path in an attachment's local, preview or thumbnail column: the canonical cache
// path, resolved when absolute as fs::resolved_folder_path resolves it ("//", "/./", a trailing "/", a
// ".." that comes back, a link on the way), so that every spelling of one file is stored alike and the
// cache clean-up finds the rows that name a file it removed.
std::string resolved_cache_path(std::string_view path);
// The attachment with its local, preview and thumbnail paths in their stored form.
void resolve_cache_paths(AttachmentRecord& attachment);

// Clears `path` from the local, preview and thumbnail paths of the attachment at `rowid` and recomputes
// its states from what remains, as for a file that is gone: "cached" while a local path remains, else
// "thumbnail_ready", "preview_ready", else "missing" without a source URL or path, else "metadata_only";
// when the local file was the one, the download status becomes "remote_only" ("failed" without a source).
// Adds what SQLite did to `work`.
sqlite::Result<void> forget_file_of_row(sqlite::Connection& connection, std::string_view path,
                                        std::int64_t rowid, sqlite::StatementWork& work);

// Whether two paths that differ only in letter case name one file. The product's home file system
// folds case; Linux file systems do not, and matching there without case would delete the records of
// a different file.
#if defined(__APPLE__) || defined(_WIN32)
inline constexpr bool kPathsFoldCase = true;
#else
inline constexpr bool kPathsFoldCase = false;
#endif

// The SQL condition that `column` (an SQL expression) holds the path bound as ?1 or as ?2.
std::string path_match_sql(std::string_view column);

// Enters a cache file: drops every other entry holding the same path (compared through SQLite's lower
// function, with and without the verbatim prefix), then inserts or moves the entry of (content, category).
sqlite::Result<void> upsert_cache_index_record(sqlite::Connection& connection, std::string_view content_sha256,
                                               std::string_view category, std::string_view path,
                                               std::int64_t size_bytes, std::int64_t now_ms);

}  // namespace attachment_rows
}  // namespace nuvra
