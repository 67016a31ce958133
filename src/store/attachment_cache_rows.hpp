#pragma once

// The store's side of the attachment caches: reading one attachment, recording a cached document, image
// or download, a failed attempt, and forgetting the cached copy so that the file can be fetched again.
//
// Cache states written here: "cached", "thumbnail_ready", "preview_ready", "stale", "failed" by a cache
// result or failure, "metadata_only" and "missing" by a reset only. Download statuses: "complete",
// "failed", "remote_only", "queued", "paused", "downloading". Every write stamps last_accessed_at_ms.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/attachment_rows.hpp"
#include "store/task_engine.hpp"

namespace nuvra {

// A cached document and its text preview.
struct DocumentCacheUpdate {
    std::string attachment_id;
    std::string sha256;
    std::string local_path;
    std::string preview_sha256;
    std::string preview_path;
    std::int64_t size_bytes = 0;
    std::int64_t preview_size_bytes = 0;
};

// Any other cache result. An absent path keeps the stored one; `sha256` is always written.
struct AttachmentCacheUpdate {
    std::string attachment_id;
    std::string sha256;
    std::string cache_state;
    std::string download_status;
    std::vector<CacheIndexRecord> index_records;
    std::optional<std::string> thumbnail_path;
    std::optional<std::string> local_path;
    bool checksum_verified = false;  // stamps checksum_verified_at_ms with the time of the update
};

namespace attachment_cache_rows {

// NotFound "attachment" when there is no row.
StoreResult<AttachmentRecord> attachment(const TaskStore& store, std::string_view attachment_id);

// The attachment only when it sits in a conversation of `expert_id`; otherwise (another expert's, or
// one without a message) NotFound "expert attachment".
StoreResult<AttachmentRecord> attachment_for_expert(const TaskStore& store, std::string_view attachment_id,
                                                    std::string_view expert_id);

// Records the document as cached and complete and enters the document and the preview into the cache
// index, in one transaction. An attachment that is missing or not of kind "file" is NotFound
// "file attachment".
StoreResult<void> apply_document_cache_update(const TaskStore& store, DocumentCacheUpdate update);

// Refuses a state or status outside the lists above with InvalidTask "invalid attachment cache update";
// otherwise updates the attachment and enters each index record, in one transaction.
StoreResult<void> apply_attachment_cache_update(const TaskStore& store, AttachmentCacheUpdate update);

// "stale" (the remote source expired) or "failed", download "failed"; paths and hash stay.
StoreResult<void> mark_attachment_cache_failure(const TaskStore& store, std::string_view attachment_id, bool stale);

// Clears the cached paths, hash and checksum time; "metadata_only"/"remote_only" when a source URL or
// path is known, else "missing"/"failed". The files and their index rows are the caller's to remove.
StoreResult<void> reset_attachment_for_redownload(const TaskStore& store, std::string_view attachment_id);

}  // namespace attachment_cache_rows
}  // namespace nuvra
