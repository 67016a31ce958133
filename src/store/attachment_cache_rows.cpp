#include "store/attachment_cache_rows.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "store/row_mapping.hpp"
#include "common/text.hpp"

namespace nuvra::attachment_cache_rows {
namespace {

using task_engine::Begin;
using task_engine::in_transaction;


constexpr std::array<std::string_view, 5> kUpdateCacheStates{"stale", "cached", "failed", "preview_ready",
                                                             "thumbnail_ready"};
constexpr std::array<std::string_view, 6> kUpdateDownloadStatuses{"queued",   "paused",      "failed",
                                                                  "complete", "remote_only", "downloading"};

const std::string kSelectAttachment =
    fmt::format("SELECT {} FROM attachments WHERE id = ?1", attachment_rows::kAttachmentColumns);

const std::string kSelectExpertAttachment = [] {
    std::string columns;
    for (std::string_view rest = attachment_rows::kAttachmentColumns; !rest.empty();) {
        const auto comma = rest.find(", ");
        const std::string_view column = rest.substr(0, comma);
        if (!columns.empty()) columns += ", ";
        columns += "a.";
        columns += column;
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
    }
    return fmt::format(
        "SELECT {} FROM attachments a JOIN messages m ON m.id = a.message_id "
        "JOIN conversations c ON c.id = m.conversation_id WHERE a.id = ?1 AND c.expert_id = ?2",
        columns);
}();

// The one attachment row of the query, or NotFound with `entity`.
template <class... Args>
StoreResult<AttachmentRecord> single_attachment(sqlite::Connection& c, std::string_view sql, std::string_view entity,
                                                std::string_view attachment_id, const Args&... args) {
    auto record = row_mapping::optional_row<AttachmentRecord>(c, sql, attachment_id, args...);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) return std::unexpected(TaskStoreError::not_found(std::string(entity), std::string(attachment_id)));
    return std::move(**record);
}

StoreResult<void> upsert_index(sqlite::Connection& c, std::string_view sha256, std::string_view category,
                               std::string_view path, std::int64_t size_bytes, std::int64_t now) {
    auto done = attachment_rows::upsert_cache_index_record(c, sha256, category, path, size_bytes, now);
    if (!done) return from_sqlite(done);
    return {};
}

}  // namespace

StoreResult<AttachmentRecord> attachment(const TaskStore& store, std::string_view attachment_id) {
    return store.read([attachment_id](sqlite::Connection& c) -> StoreResult<AttachmentRecord> {
        return single_attachment(c, kSelectAttachment, "attachment", attachment_id);
    });
}

StoreResult<AttachmentRecord> attachment_for_expert(const TaskStore& store, std::string_view attachment_id,
                                                    std::string_view expert_id) {
    return store.read([attachment_id, expert_id](sqlite::Connection& c) -> StoreResult<AttachmentRecord> {
        return single_attachment(c, kSelectExpertAttachment, "expert attachment", attachment_id, expert_id);
    });
}

StoreResult<void> apply_document_cache_update(const TaskStore& store, DocumentCacheUpdate update) {
    return store.write([u = std::move(update)](sqlite::Connection& c) -> StoreResult<void> {
        return in_transaction(c, Begin::Deferred, [&]() -> StoreResult<void> {
            const std::int64_t now = clock::now_ms();
            auto done = c.run(
                "UPDATE attachments SET sha256 = ?1, local_path = ?2, preview_path = ?3, size_bytes = ?4, "
                "cache_state = 'cached', download_status = 'complete', last_accessed_at_ms = ?5, "
                "checksum_verified_at_ms = ?5 WHERE id = ?6 AND kind = 'file'",
                u.sha256, u.local_path, u.preview_path, u.size_bytes, now, u.attachment_id);
            if (!done) return from_sqlite(done);
            if (c.changes() == 0) return std::unexpected(TaskStoreError::not_found("file attachment", u.attachment_id));
            if (auto ok = upsert_index(c, u.sha256, "document", u.local_path, u.size_bytes, now); !ok) return ok;
            return upsert_index(c, u.preview_sha256, "preview", u.preview_path, u.preview_size_bytes, now);
        });
    });
}

StoreResult<void> apply_attachment_cache_update(const TaskStore& store, AttachmentCacheUpdate update) {
    if (!text::one_of(update.cache_state, kUpdateCacheStates) ||
        !text::one_of(update.download_status, kUpdateDownloadStatuses))
        return std::unexpected(TaskStoreError::invalid_task("invalid attachment cache update"));
    return store.write([u = std::move(update)](sqlite::Connection& c) -> StoreResult<void> {
        return in_transaction(c, Begin::Deferred, [&]() -> StoreResult<void> {
            const std::int64_t now = clock::now_ms();
            auto done = c.run(
                "UPDATE attachments SET sha256 = ?1, thumbnail_path = COALESCE(?2, thumbnail_path), "
                "local_path = COALESCE(?3, local_path), cache_state = ?4, download_status = ?5, "
                "last_accessed_at_ms = ?6, "
                "checksum_verified_at_ms = CASE WHEN ?7 THEN ?6 ELSE checksum_verified_at_ms END WHERE id = ?8",
                u.sha256, u.thumbnail_path, u.local_path, u.cache_state, u.download_status, now,
                std::int64_t{u.checksum_verified ? 1 : 0}, u.attachment_id);
            if (!done) return from_sqlite(done);
            if (c.changes() == 0) return std::unexpected(TaskStoreError::not_found("attachment", u.attachment_id));
            for (const CacheIndexRecord& record : u.index_records) {
                if (auto ok = upsert_index(c, record.content_sha256, record.category, record.path, record.size_bytes,
                                           now);
                    !ok)
                    return ok;
            }
            return {};
        });
    });
}

StoreResult<void> mark_attachment_cache_failure(const TaskStore& store, std::string_view attachment_id, bool stale) {
    return store.write([id = std::string(attachment_id), stale](sqlite::Connection& c) -> StoreResult<void> {
        auto done = c.run(
            "UPDATE attachments SET cache_state = ?1, download_status = 'failed', last_accessed_at_ms = ?2 "
            "WHERE id = ?3",
            stale ? "stale" : "failed", clock::now_ms(), id);
        if (!done) return from_sqlite(done);
        if (c.changes() == 0) return std::unexpected(TaskStoreError::not_found("attachment", id));
        return {};
    });
}

StoreResult<void> reset_attachment_for_redownload(const TaskStore& store, std::string_view attachment_id) {
    return store.write([id = std::string(attachment_id)](sqlite::Connection& c) -> StoreResult<void> {
        auto done = c.run(
            "UPDATE attachments SET local_path = NULL, preview_path = NULL, thumbnail_path = NULL, sha256 = NULL, "
            "checksum_verified_at_ms = NULL, "
            "cache_state = CASE WHEN source_url IS NULL AND source_path IS NULL THEN 'missing' "
            "ELSE 'metadata_only' END, "
            "download_status = CASE WHEN source_url IS NULL AND source_path IS NULL THEN 'failed' "
            "ELSE 'remote_only' END, "
            "last_accessed_at_ms = ?1 WHERE id = ?2",
            clock::now_ms(), id);
        if (!done) return from_sqlite(done);
        if (c.changes() == 0) return std::unexpected(TaskStoreError::not_found("attachment", id));
        return {};
    });
}

}  // namespace nuvra::attachment_cache_rows
