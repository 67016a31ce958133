// Row-level pieces shared by the stores of attachments and cache files: the attachment insert and
// load, the matching of stored paths, and the cache index upsert.

#include "store/attachment_rows.hpp"

#include <limits>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "store/row_mapping.hpp"

namespace nuvra::attachment_rows {
namespace {

const std::string kInsertAttachment = fmt::format(
    "INSERT INTO attachments({}) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
    "?16, "
    "?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24)",
    kAttachmentColumns);

const std::string kSelectMessageAttachments = fmt::format(
    "SELECT {} FROM attachments WHERE message_id = ?1 ORDER BY created_at_ms, id", kAttachmentColumns);

// ?1 the path of the file that is gone, ?2 the row. Every right-hand side reads the row as it was before
// the statement.
constexpr std::string_view kForgetFileOfRow =
    "UPDATE attachments SET "
    "thumbnail_path = CASE WHEN thumbnail_path = ?1 THEN NULL ELSE thumbnail_path END, "
    "preview_path = CASE WHEN preview_path = ?1 THEN NULL ELSE preview_path END, "
    "local_path = CASE WHEN local_path = ?1 THEN NULL ELSE local_path END, "
    "cache_state = CASE "
    "WHEN local_path IS NOT NULL AND local_path <> ?1 THEN 'cached' "
    "WHEN thumbnail_path IS NOT NULL AND thumbnail_path <> ?1 THEN 'thumbnail_ready' "
    "WHEN preview_path IS NOT NULL AND preview_path <> ?1 THEN 'preview_ready' "
    "WHEN source_url IS NULL AND source_path IS NULL THEN 'missing' "
    "ELSE 'metadata_only' END, "
    "download_status = CASE WHEN local_path = ?1 THEN "
    "CASE WHEN source_url IS NULL AND source_path IS NULL THEN 'failed' ELSE 'remote_only' END "
    "ELSE download_status END "
    "WHERE rowid = ?2";

constexpr std::string_view kVerbatimUncPrefix = "\\\\?\\UNC\\";
constexpr std::string_view kVerbatimPrefix = "\\\\?\\";

}  // namespace

sqlite::Result<void> insert_attachment(sqlite::Connection& connection, std::string_view message_id,
                                       const AttachmentRecord& a) {
    auto stmt = connection.cached(kInsertAttachment);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind_all(a.id, message_id, a.kind, a.name, a.mime_type, a.size_bytes, a.source_url, a.asset_id,
                   a.object_key, a.source_path, a.local_path, a.preview_path, a.thumbnail_path, a.sha256,
                   a.cache_state, a.download_status, a.load_policy, a.width, a.height);
    // Unsigned 64-bit durations beyond the signed range cannot be stored as SQLite integers.
    if (a.duration_ms &&
        *a.duration_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(sqlite::Error{0, "duration_ms is too large to store"});
    stmt->bind(20, a.duration_ms ? std::optional<std::int64_t>(static_cast<std::int64_t>(*a.duration_ms))
                                 : std::nullopt);
    stmt->bind(21, std::int64_t{a.pinned ? 1 : 0})
        .bind(22, a.created_at_ms)
        .bind(23, a.last_accessed_at_ms)
        .bind(24, a.checksum_verified_at_ms);
    return stmt->run();
}

StoreResult<std::vector<AttachmentRecord>> load_attachments(sqlite::Connection& connection,
                                                            std::string_view message_id) {
    return row_mapping::all_rows<AttachmentRecord>(connection, kSelectMessageAttachments, message_id);
}

std::string canonical_cache_path(std::string_view path) {
    if (path.starts_with(kVerbatimUncPrefix))
        return "\\\\" + std::string(path.substr(kVerbatimUncPrefix.size()));
    if (path.starts_with(kVerbatimPrefix)) return std::string(path.substr(kVerbatimPrefix.size()));
    return std::string(path);
}

std::string verbatim_cache_path(std::string_view canonical) {
    if (canonical.starts_with("\\\\"))
        return std::string(kVerbatimUncPrefix) + std::string(canonical.substr(2));
    return std::string(kVerbatimPrefix) + std::string(canonical);
}

std::string resolved_cache_path(std::string_view path) {
    return fs::resolved_folder_path(canonical_cache_path(path)).native();
}

void resolve_cache_paths(AttachmentRecord& attachment) {
    for (std::optional<std::string>* column :
         {&attachment.local_path, &attachment.preview_path, &attachment.thumbnail_path})
        if (*column) **column = resolved_cache_path(**column);
}

sqlite::Result<void> forget_file_of_row(sqlite::Connection& connection, std::string_view path,
                                        std::int64_t rowid, sqlite::StatementWork& work) {
    auto forget = connection.cached(kForgetFileOfRow);
    if (!forget) return std::unexpected(std::move(forget.error()));
    auto updated = forget->bind(1, path).bind(2, rowid).run();
    work += forget->take_work();
    return updated;
}

std::string path_match_sql(std::string_view column) {
    if constexpr (kPathsFoldCase) return fmt::format("lower({}) IN (lower(?1), lower(?2))", column);
    return fmt::format("{} IN (?1, ?2)", column);
}

sqlite::Result<void> upsert_cache_index_record(sqlite::Connection& connection,
                                               std::string_view content_sha256, std::string_view category,
                                               std::string_view path, std::int64_t size_bytes,
                                               std::int64_t now_ms) {
    const std::string canonical = canonical_cache_path(path);
    const std::string verbatim = verbatim_cache_path(canonical);
    // Another entry at the same file (in either stored form) gives way to this one.
    static const std::string drop_other_entry_at_path = "DELETE FROM cache_entries WHERE " +
                                                        path_match_sql("path") +
                                                        " AND NOT (content_sha256 = ?3 AND category = ?4)";
    auto dropped = connection.run(drop_other_entry_at_path, canonical, verbatim, content_sha256, category);
    if (!dropped) return dropped;
    return connection.run(
        "INSERT INTO cache_entries(content_sha256, category, path, size_bytes, created_at_ms, "
        "last_accessed_at_ms, "
        "pinned, lease_count) VALUES(?1, ?2, ?3, ?4, ?5, ?5, 0, 0) "
        "ON CONFLICT(content_sha256, category) DO UPDATE SET path = excluded.path, "
        "size_bytes = excluded.size_bytes, last_accessed_at_ms = excluded.last_accessed_at_ms",
        content_sha256, category, canonical, size_bytes, now_ms);
}

}  // namespace nuvra::attachment_rows
