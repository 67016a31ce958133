#pragma once

// Resumable video downloads: one `video_downloads` row per attachment, mirrored onto the attachment's
// own download status and cache state, and the cover image of a video.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json_record.hpp"
#include "store/conversation_records.hpp"
#include "store/task_engine.hpp"

namespace nuvra {

// The state of one download, as the video cache resumes it.
struct VideoDownloadRecord {
    std::string attachment_id;
    std::string source_url;
    std::string part_path;
    std::uint64_t downloaded_bytes = 0;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::string status;  // "queued", "downloading", "paused", "complete" or "failed"
    std::optional<std::string> error_message;

    bool operator==(const VideoDownloadRecord&) const = default;

    static constexpr std::string_view record_name = "VideoDownloadRecord";
    static constexpr auto record_fields() {
        using json_record::field;
        using V = VideoDownloadRecord;
        return std::tuple{
            field("attachmentId", &V::attachment_id),
            field("sourceUrl", &V::source_url),
            field("partPath", &V::part_path),
            field("downloadedBytes", &V::downloaded_bytes),
            field("totalBytes", &V::total_bytes),
            field("etag", &V::etag),
            field("lastModified", &V::last_modified),
            field("status", &V::status),
            field("errorMessage", &V::error_message),
        };
    }
};

// A finished download: the completed file, its SHA-256 (lower-case hex) and its size.
struct CompletedVideo {
    std::filesystem::path path;
    std::string sha256;
    std::uint64_t size_bytes = 0;
};

namespace video_download_rows {
// The download row; no row is a Database error ("Query returned no rows").
StoreResult<VideoDownloadRecord> video_download(const TaskStore& store, std::string_view attachment_id);
// Starts or resumes a download from the bytes already in `part_path`.
StoreResult<void> begin_video_download(const TaskStore& store, const AttachmentRecord& attachment,
                                       const std::filesystem::path& part_path);
StoreResult<void> update_video_download_progress(const TaskStore& store, std::string_view attachment_id,
                                                 std::uint64_t downloaded_bytes,
                                                 std::optional<std::uint64_t> total_bytes,
                                                 const std::optional<std::string>& etag,
                                                 const std::optional<std::string>& last_modified);
StoreResult<void> complete_video_download(const TaskStore& store, std::string_view attachment_id,
                                          const CompletedVideo& video);
// `status` is "paused" or "failed". A completed download (and its attachment) stays complete.
StoreResult<void> set_video_download_status(const TaskStore& store, std::string_view attachment_id,
                                            std::string_view status,
                                            const std::optional<std::string>& error_message);
StoreResult<void> apply_video_cover(const TaskStore& store, std::string_view attachment_id,
                                    const std::filesystem::path& cover_path);
// Start-up: pauses every download the last run left "downloading"; returns how many.
StoreResult<std::uint32_t> recover_interrupted_video_downloads(const TaskStore& store);
}  // namespace video_download_rows

}  // namespace nuvra
