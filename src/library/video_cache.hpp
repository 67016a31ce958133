#pragma once

// The video cache: how the page can play a video (its local file, or its remote source with a one-byte
// range probe), JPEG covers made with ffmpeg, checked formal copies into a task's output folder, and the
// resumable download of a remote video into the content-addressed object store.
//
// `VideoDownloadManager` holds the pause flag of every download running in this process.
//
// Every operation of the service blocks; callers run it on the blocking pool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <variant>

#include "common/http.hpp"
#include "common/fs.hpp"
#include "common/json_record.hpp"
#include "library/opened_attachment.hpp"
#include "store/conversation_records.hpp"

namespace nuvra {

class VideoCacheError {
  public:
    enum class Kind {
        NotVideo,
        SourceMissing,
        SourceExpired,
        SourceTooLarge,
        RangeMismatch,
        IncompleteDownload,
        FfmpegUnavailable,
        FfmpegFailed,
        InvalidPath,
        Io,
        Http,
    };

    static VideoCacheError not_video() { return {Kind::NotVideo, {}}; }
    static VideoCacheError source_missing() { return {Kind::SourceMissing, {}}; }
    static VideoCacheError source_expired() { return {Kind::SourceExpired, {}}; }
    static VideoCacheError source_too_large() { return {Kind::SourceTooLarge, {}}; }
    static VideoCacheError range_mismatch() { return {Kind::RangeMismatch, {}}; }
    static VideoCacheError incomplete(std::uint64_t expected, std::uint64_t actual);
    static VideoCacheError ffmpeg_unavailable() { return {Kind::FfmpegUnavailable, {}}; }
    static VideoCacheError ffmpeg_failed(std::string message) { return {Kind::FfmpegFailed, std::move(message)}; }
    static VideoCacheError invalid_path(std::string message) { return {Kind::InvalidPath, std::move(message)}; }
    static VideoCacheError io(std::error_code code);
    // An I/O failure told by our own text (a checksum that does not match, a store write that failed).
    static VideoCacheError io_text(std::string message) { return {Kind::Io, std::move(message)}; }
    static VideoCacheError http(std::string message) { return {Kind::Http, std::move(message)}; }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::string display() const;

  private:
    VideoCacheError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

template <typename T>
using VideoCacheResult = std::expected<T, VideoCacheError>;

struct VideoPlaybackSource {
    std::string source;
    bool local = false;
    bool range_supported = false;

    bool operator==(const VideoPlaybackSource&) const = default;

    static constexpr std::string_view record_name = "VideoPlaybackSource";
    static constexpr auto record_fields() {
        using json_record::field;
        using V = VideoPlaybackSource;
        return std::tuple{field("source", &V::source), field("local", &V::local),
                          field("rangeSupported", &V::range_supported)};
    }
};

// How a download ended without an error.
struct VideoDownloadCompleted {
    std::filesystem::path path;
    std::string sha256;
    std::uint64_t size_bytes = 0;
};
struct VideoDownloadPaused {
    std::optional<std::uint64_t> total_bytes;
    std::filesystem::path part_path;
    std::uint64_t downloaded_bytes = 0;
};
using VideoDownloadOutcome = std::variant<VideoDownloadCompleted, VideoDownloadPaused>;

// Told the count, the total, the ETag and the Last-Modified after every piece of the body.
using VideoDownloadProgress = std::function<VideoCacheResult<void>(
    std::uint64_t downloaded, std::optional<std::uint64_t> total, const std::optional<std::string>& etag,
    const std::optional<std::string>& last_modified)>;

namespace video_cache {
inline constexpr std::uint64_t kMaxVideoBytes = 5'368'709'120;  // 5 GiB
inline constexpr std::size_t kReadBuffer = 131'072;
inline constexpr std::uint64_t kProgressStep = 1'048'576;
// The counter of temporary names of the video cache; its first value is 1.
inline std::atomic<std::uint64_t> TEMP_SEQUENCE{1};

// Renames `temporary` onto `target`, never over another file; when the target already is a regular file
// the temporary file is removed and the commit counts as done. Otherwise the error, with the temporary
// file kept (a finished download is not lost).
VideoCacheResult<void> commit_file(const std::filesystem::path& temporary, const std::filesystem::path& target);
VideoCacheResult<std::string> sha256_file(const std::filesystem::path& path);
// The value when every byte is a tab or visible ASCII (0x20 to 0x7E).
std::optional<std::string> header_string(std::optional<std::string_view> value);
// "bytes 100-199/1000": the start 100; nothing for anything else.
std::optional<std::uint64_t> content_range_start(std::optional<std::string_view> value);
// "bytes 100-199/1000" and "bytes */1000": the total 1000; nothing for "*" or anything else.
std::optional<std::uint64_t> content_range_total(std::optional<std::string_view> value);
// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_" (attachment and task ids).
bool is_valid_id(std::string_view id);

struct Settings {
    std::chrono::milliseconds connect_timeout{15'000};
    // No byte for this long ends a request; a download that keeps moving is never cut.
    std::chrono::milliseconds stall_timeout{300'000};
    std::filesystem::path extra_ca_file;  // tests: a loopback HTTPS source's certificate
    std::chrono::milliseconds cover_timeout{60'000};
    // Where a source URL may lead: public addresses only, unless the origin is trusted (the cloud's).
    http::AddressRule addresses;
};
}  // namespace video_cache

class VideoCacheService {
  public:
    using Settings = video_cache::Settings;

    // Creates cache/objects, cache/thumbnails/video, cache/downloads and the temporary directory.
    static VideoCacheResult<VideoCacheService> create(const std::filesystem::path& cache_dir,
                                                      const std::filesystem::path& temp_dir, Settings settings = {});

    const std::filesystem::path& covers_dir() const { return covers_dir_; }
    const std::filesystem::path& downloads_dir() const { return downloads_dir_; }
    const std::filesystem::path& temp_dir() const { return temp_dir_; }

    std::filesystem::path object_path(std::string_view sha256) const;
    VideoCacheResult<std::filesystem::path> part_path(std::string_view attachment_id) const;

    // These read only the attachment's opened files (gated_attachment), never their names again.
    VideoCacheResult<VideoPlaybackSource> playback_source(const OpenedAttachment& attachment) const;
    VideoCacheResult<std::filesystem::path> generate_cover(const OpenedAttachment& attachment) const;
    // Copies the opened `source` into the task's output folder as `file_name`.
    VideoCacheResult<std::filesystem::path> save_formal_copy(const fs::OpenedFile& source,
                                                             const std::filesystem::path& workspaces_dir,
                                                             std::string_view task_id, std::string_view file_name,
                                                             const std::optional<std::string>& expected_sha256) const;
    // Downloads the attachment's source into its part file, resuming from the part's length (If-Range:
    // `validator`), and commits the finished part into the object store.
    VideoCacheResult<VideoDownloadOutcome> download(const AttachmentRecord& attachment,
                                                    const std::optional<std::string>& validator,
                                                    const std::atomic<bool>& pause_flag,
                                                    const VideoDownloadProgress& progress) const;

  private:
    // Moves a finished part into the object store under its digest (computed here when not given).
    VideoCacheResult<VideoDownloadCompleted> commit_part(const std::filesystem::path& part, std::uint64_t size,
                                                         std::optional<std::string> sha256) const;

    std::filesystem::path objects_dir_;
    std::filesystem::path covers_dir_;
    std::filesystem::path downloads_dir_;
    std::filesystem::path temp_dir_;
    Settings settings_;
};

// The pause flags of the downloads running in this process, by attachment id.
class VideoDownloadManager {
  public:
    using Flag = std::shared_ptr<std::atomic<bool>>;

    // A new flag (false), registered in place of any earlier one.
    Flag begin(const std::string& attachment_id);
    // Registers a new flag unless one is registered already; nothing when a download is running.
    Flag try_begin(const std::string& attachment_id);
    // Sets the registered flag; false when none is registered.
    bool pause(const std::string& attachment_id);
    void finish(const std::string& attachment_id);
    bool running(const std::string& attachment_id) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, Flag, std::less<>> flags_;
};

}  // namespace nuvra
