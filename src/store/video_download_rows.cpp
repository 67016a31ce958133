// Video download rows: the begin, progress, complete and status jobs, the cover of a video, start-up
// recovery, and the read of one download.

#include "store/video_download_rows.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "store/attachment_rows.hpp"
#include "store/row_mapping.hpp"

namespace nuvra {

using task_engine::Begin;
using task_engine::in_transaction;

namespace {

constexpr std::string_view kVideoCategory = "video";
constexpr std::string_view kVideoCoverCategory = "video_cover";

constexpr std::string_view kSelectDownload =
    "SELECT attachment_id, source_url, part_path, downloaded_bytes, total_bytes, etag, last_modified, status, "
    "error_message FROM video_downloads WHERE attachment_id = ?1";

// A resume keeps the row's creation time and the validators of the earlier response.
constexpr std::string_view kBeginDownload =
    "INSERT INTO video_downloads(attachment_id, source_url, part_path, downloaded_bytes, status, created_at_ms, "
    "updated_at_ms) VALUES(?1, ?2, ?3, ?4, 'downloading', ?5, ?5) "
    "ON CONFLICT(attachment_id) DO UPDATE SET source_url = excluded.source_url, part_path = excluded.part_path, "
    "downloaded_bytes = excluded.downloaded_bytes, status = 'downloading', error_message = NULL, "
    "updated_at_ms = excluded.updated_at_ms";

constexpr std::string_view kMarkAttachmentDownloading =
    "UPDATE attachments SET download_status = 'downloading', cache_state = 'downloading' WHERE id = ?1";

constexpr std::string_view kDownloadProgress =
    "UPDATE video_downloads SET downloaded_bytes = ?1, total_bytes = COALESCE(?2, total_bytes), "
    "etag = COALESCE(?3, etag), last_modified = COALESCE(?4, last_modified), updated_at_ms = ?5 "
    "WHERE attachment_id = ?6";

constexpr std::string_view kCompleteAttachment =
    "UPDATE attachments SET local_path = ?1, sha256 = ?2, size_bytes = ?3, cache_state = 'cached', "
    "download_status = 'complete', last_accessed_at_ms = ?4, checksum_verified_at_ms = ?4 WHERE id = ?5";

constexpr std::string_view kCompleteDownload =
    "UPDATE video_downloads SET downloaded_bytes = ?1, total_bytes = ?1, status = 'complete', error_message = NULL, "
    "updated_at_ms = ?2 WHERE attachment_id = ?3";

constexpr std::string_view kSetDownloadStatus =
    "UPDATE video_downloads SET status = ?1, error_message = ?2, updated_at_ms = ?3 "
    "WHERE attachment_id = ?4 AND status <> 'complete'";

constexpr std::string_view kMirrorDownloadStatus =
    "UPDATE attachments SET download_status = ?1, "
    "cache_state = CASE WHEN ?1 = 'failed' THEN 'failed' ELSE cache_state END WHERE id = ?2 "
    "AND NOT EXISTS (SELECT 1 FROM video_downloads WHERE attachment_id = ?2 AND status = 'complete')";

constexpr std::string_view kApplyCover =
    "UPDATE attachments SET thumbnail_path = ?1, "
    "cache_state = CASE WHEN cache_state = 'cached' THEN 'cached' ELSE 'preview_ready' END, "
    "last_accessed_at_ms = ?2 WHERE id = ?3";

constexpr std::string_view kPauseInterrupted =
    "UPDATE video_downloads SET status = 'paused', updated_at_ms = ?1 WHERE status = 'downloading'";

constexpr std::string_view kPauseInterruptedAttachments =
    "UPDATE attachments SET download_status = 'paused' WHERE download_status = 'downloading' "
    "AND id IN (SELECT attachment_id FROM video_downloads WHERE status = 'paused')";

// SQLite keeps signed 64-bit integers; a larger count is refused instead of wrapping.
StoreResult<std::int64_t> storable(std::uint64_t value, std::string_view column) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(TaskStoreError::database(text::fill("{} is too large to store", column)));
    return static_cast<std::int64_t>(value);
}

// --- jobs (run on the writer thread)

StoreResult<void> apply_cover(sqlite::Connection& c, std::string_view cover_path, std::string_view attachment_id,
                              std::string_view sha256, std::int64_t size_bytes, std::int64_t now) {
    auto updated = c.run(kApplyCover, cover_path, now, attachment_id);
    if (!updated) return from_sqlite(updated);
    auto indexed = attachment_rows::upsert_cache_index_record(c, sha256, kVideoCoverCategory, cover_path,
                                                              size_bytes, now);
    if (!indexed) return from_sqlite(indexed);
    return {};
}

StoreResult<void> complete_download(sqlite::Connection& c, std::string_view attachment_id, std::string_view path,
                                    std::string_view sha256, std::int64_t size_bytes, std::int64_t now) {
    auto attachment = c.run(kCompleteAttachment, path, sha256, size_bytes, now, attachment_id);
    if (!attachment) return from_sqlite(attachment);
    auto indexed =
        attachment_rows::upsert_cache_index_record(c, sha256, kVideoCategory, path, size_bytes, now);
    if (!indexed) return from_sqlite(indexed);
    auto download = c.run(kCompleteDownload, size_bytes, now, attachment_id);
    if (!download) return from_sqlite(download);
    return {};
}

StoreResult<void> set_status(sqlite::Connection& c, std::string_view attachment_id, std::string_view status,
                             const std::optional<std::string>& error_message, std::int64_t now) {
    auto download = c.run(kSetDownloadStatus, status, error_message, now, attachment_id);
    if (!download) return from_sqlite(download);
    auto attachment = c.run(kMirrorDownloadStatus, status, attachment_id);
    if (!attachment) return from_sqlite(attachment);
    return {};
}

StoreResult<std::uint32_t> pause_interrupted(sqlite::Connection& c, std::int64_t now) {
    auto paused = c.run(kPauseInterrupted, now);
    if (!paused) return from_sqlite(paused);
    const std::int64_t count = c.changes();
    auto attachments = c.run(kPauseInterruptedAttachments);
    if (!attachments) return from_sqlite(attachments);
    return static_cast<std::uint32_t>(std::min<std::int64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

namespace video_download_rows {


StoreResult<VideoDownloadRecord> video_download(const TaskStore& store, std::string_view attachment_id) {
    return row_mapping::one_row<VideoDownloadRecord>(store, kSelectDownload, attachment_id);
}

StoreResult<void> begin_video_download(const TaskStore& store, const AttachmentRecord& attachment,
                                       const std::filesystem::path& part_path) {
    if (!attachment.source_url) return std::unexpected(TaskStoreError::invalid_task("video source URL is required"));
    std::error_code size_error;
    const std::uintmax_t on_disk = std::filesystem::file_size(part_path, size_error);
    auto downloaded_bytes = storable(size_error ? 0 : on_disk, "downloaded_bytes");
    if (!downloaded_bytes) return std::unexpected(std::move(downloaded_bytes.error()));
    const std::string part = text::path_text(part_path);
    // One transaction, so no read sees the download row without the attachment's state. A failed
    // attachment update still keeps the download row (its error is returned after the commit), and the
    // next begin writes both again.
    return store.write([&](sqlite::Connection& c) -> StoreResult<void> {
        const std::int64_t now = clock::now_ms();
        std::optional<TaskStoreError> marking_failed;
        auto begun = in_transaction(c, Begin::Deferred, [&]() -> StoreResult<void> {
            auto inserted = c.run(kBeginDownload, attachment.id, *attachment.source_url, part, *downloaded_bytes, now);
            if (!inserted) return from_sqlite(inserted);
            if (auto marked = c.run(kMarkAttachmentDownloading, attachment.id); !marked)
                marking_failed.emplace(marked.error());
            return {};
        });
        if (!begun) return begun;
        if (marking_failed) return std::unexpected(std::move(*marking_failed));
        return {};
    });
}

StoreResult<void> update_video_download_progress(const TaskStore& store, std::string_view attachment_id,
                                                 std::uint64_t downloaded_bytes,
                                                 std::optional<std::uint64_t> total_bytes,
                                                 const std::optional<std::string>& etag,
                                                 const std::optional<std::string>& last_modified) {
    auto downloaded = storable(downloaded_bytes, "downloaded_bytes");
    if (!downloaded) return std::unexpected(std::move(downloaded.error()));
    std::optional<std::int64_t> total;
    if (total_bytes) {
        auto stored = storable(*total_bytes, "total_bytes");
        if (!stored) return std::unexpected(std::move(stored.error()));
        total = *stored;
    }
    return store.write([&](sqlite::Connection& c) -> StoreResult<void> {
        auto done = c.run(kDownloadProgress, *downloaded, total, etag, last_modified, clock::now_ms(), attachment_id);
        if (!done) return from_sqlite(done);
        return {};
    });
}

StoreResult<void> complete_video_download(const TaskStore& store, std::string_view attachment_id,
                                          const CompletedVideo& video) {
    auto size_bytes = storable(video.size_bytes, "size_bytes");
    if (!size_bytes) return std::unexpected(std::move(size_bytes.error()));
    const std::string path = text::path_text(video.path);
    return store.write([&](sqlite::Connection& c) {
        const std::int64_t now = clock::now_ms();
        return in_transaction(c, Begin::Deferred,
                              [&] { return complete_download(c, attachment_id, path, video.sha256, *size_bytes, now); });
    });
}

StoreResult<void> set_video_download_status(const TaskStore& store, std::string_view attachment_id,
                                            std::string_view status,
                                            const std::optional<std::string>& error_message) {
    if (status != "paused" && status != "failed")
        return std::unexpected(TaskStoreError::invalid_task("invalid video download status"));
    return store.write([&](sqlite::Connection& c) {
        const std::int64_t now = clock::now_ms();
        return in_transaction(c, Begin::Deferred, [&] { return set_status(c, attachment_id, status, error_message, now); });
    });
}

StoreResult<void> apply_video_cover(const TaskStore& store, std::string_view attachment_id,
                                    const std::filesystem::path& cover_path) {
    auto content = fs::read_file(cover_path);
    if (!content)
        return std::unexpected(
            TaskStoreError::invalid_task(text::fill("cannot read video cover: {}", os_error_text(content.error().code))));
    const std::string sha256 = crypto::sha256_hex(*content);
    auto size_bytes = storable(content->size(), "size_bytes");
    if (!size_bytes) return std::unexpected(std::move(size_bytes.error()));
    const std::string path = text::path_text(cover_path);
    return store.write([&](sqlite::Connection& c) {
        const std::int64_t now = clock::now_ms();
        return in_transaction(c, Begin::Deferred,
                              [&] { return apply_cover(c, path, attachment_id, sha256, *size_bytes, now); });
    });
}

StoreResult<std::uint32_t> recover_interrupted_video_downloads(const TaskStore& store) {
    return store.write([](sqlite::Connection& c) {
        const std::int64_t now = clock::now_ms();
        return in_transaction(c, Begin::Deferred, [&] { return pause_interrupted(c, now); });
    });
}

}  // namespace video_download_rows
}  // namespace nuvra
