// Row-level pieces shared by the stores of attachments and cache files: the attachment insert and
// load, the matching of stored paths, and the cache index upsert.

#include "store/attachment_rows.hpp"

#include <limits>

#include <fmt/format.h>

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
