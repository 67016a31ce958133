#include "library/video_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/ffmpeg.hpp"
#include "common/fs.hpp"
#include "common/http.hpp"
#include "common/json_record.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "files/file_tools.hpp"
#include "library/file_cache.hpp"

namespace nuvra {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kHttpOnly = "only HTTP(S) video URLs are accepted";
constexpr std::string_view kInvalidCopy = "source, task id or file name is invalid";
constexpr std::string_view kCopyExists = "formal output already exists";
constexpr std::uint64_t kMax = UINT64_MAX;

std::error_code last_error() { return {errno, std::system_category()}; }

VideoCacheResult<void> check_video(const AttachmentRecord& attachment) {
    if (attachment.kind != "video" || !attachment.mime_type.starts_with("video/"))
        return std::unexpected(VideoCacheError::not_video());
    return {};
}

bool is_http_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

bool is_expired_status(long status) { return status == 401 || status == 403 || status == 404 || status == 410; }

bool visible_ascii(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// An unsigned decimal with an optional leading "+", at least one digit, that fits 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::uint64_t file_length(const stdfs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = stdfs::file_size(path, ec);
    return ec ? 0 : size;
}

bool valid_file_name(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == ".." || fs::holds_nul(name)) return false;
    return name.find_first_of("\"*/:<>?\\|") == std::string_view::npos;
}

// A GET of a video source with the cache's user agent and settings; it ends only when no byte comes for
// the stall time, so a download that keeps moving is never cut.
http::Request source_request(const std::string& url, const video_cache::Settings& settings) {
    http::Request request = file_cache::source_request(url, settings);
    request.stall_timeout = settings.stall_timeout;
    return request;
}

}  // namespace

// ---------------------------------------------------------------- errors

VideoCacheError VideoCacheError::incomplete(std::uint64_t expected, std::uint64_t actual) {
    return {Kind::IncompleteDownload, fmt::format("expected {}, got {}", expected, actual)};
}

VideoCacheError VideoCacheError::io(std::error_code code) { return {Kind::Io, IoError::os(code).display()}; }

std::string VideoCacheError::display() const {
    switch (kind_) {
        case Kind::NotVideo: return "attachment is not a video";
        case Kind::SourceMissing: return "video source is unavailable";
        case Kind::SourceExpired: return "video source URL has expired";
        case Kind::SourceTooLarge: return "video exceeds the 5GB cache limit";
        case Kind::RangeMismatch: return "video server returned an invalid byte range";
        case Kind::IncompleteDownload: return fmt::format("video download is incomplete: {}", detail_);
        case Kind::FfmpegUnavailable: return "FFmpeg is unavailable";
        case Kind::FfmpegFailed: return fmt::format("FFmpeg cover generation failed: {}", detail_);
        case Kind::InvalidPath: return fmt::format("invalid video path: {}", json_record::shown_plain(detail_));
        case Kind::Io: return fmt::format("video cache I/O error: {}", detail_);
        case Kind::Http: return fmt::format("video request failed: {}", detail_);
    }
    return detail_;
}

// ---------------------------------------------------------------- module functions

namespace video_cache {

VideoCacheResult<void> commit_file(const stdfs::path& temporary, const stdfs::path& target) {
    if (auto committed = file_cache::commit_staged_file(temporary, target); !committed)
        return std::unexpected(VideoCacheError::io(committed.error()));
    return {};
}

VideoCacheResult<std::string> sha256_file(const stdfs::path& path) {
    auto digest = crypto::sha256_file_hex(path);
    if (!digest) return std::unexpected(VideoCacheError::io(digest.error().code));
    return std::move(*digest);
}

std::optional<std::string> header_string(std::optional<std::string_view> value) {
    if (!value || !visible_ascii(*value)) return std::nullopt;
    return std::string(*value);
}

std::optional<std::uint64_t> content_range_start(std::optional<std::string_view> value) {
    if (!value || !visible_ascii(*value) || !value->starts_with("bytes ")) return std::nullopt;
    std::string_view rest = value->substr(6);
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return parse_decimal(rest.substr(0, dash));
}

std::optional<std::uint64_t> content_range_total(std::optional<std::string_view> value) {
    if (!value || !visible_ascii(*value)) return std::nullopt;
    const std::size_t slash = value->find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return parse_decimal(value->substr(slash + 1));
}

bool is_valid_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (unsigned char c : id)
        if (!(std::isalnum(c) != 0 && c < 0x80) && c != '-' && c != '.' && c != '_') return false;
    return true;
}

}  // namespace video_cache

// ---------------------------------------------------------------- service

VideoCacheResult<VideoCacheService> VideoCacheService::create(const stdfs::path& cache_dir, const stdfs::path& temp_dir,
                                                              Settings settings) {
    VideoCacheService service;
    service.objects_dir_ = cache_dir / "objects";
    service.covers_dir_ = cache_dir / "thumbnails" / "video";
    service.downloads_dir_ = cache_dir / "downloads";
    service.temp_dir_ = temp_dir;
    service.settings_ = std::move(settings);
    if (auto ec = fs::create_directories(
            {service.objects_dir_, service.covers_dir_, service.downloads_dir_, service.temp_dir_}))
        return std::unexpected(VideoCacheError::io(ec));
    return service;
}

stdfs::path VideoCacheService::object_path(std::string_view sha256) const {
    return file_cache::object_path(objects_dir_, sha256);
}

VideoCacheResult<stdfs::path> VideoCacheService::part_path(std::string_view attachment_id) const {
    if (!video_cache::is_valid_id(attachment_id))
        return std::unexpected(VideoCacheError::invalid_path("invalid attachment id"));
    return downloads_dir_ / fmt::format("{}.part", attachment_id);
}

VideoCacheResult<VideoPlaybackSource> VideoCacheService::playback_source(const OpenedAttachment& opened) const {
    const AttachmentRecord& attachment = opened.row;
    if (auto checked = check_video(attachment); !checked) return std::unexpected(checked.error());
    if (opened.local) return VideoPlaybackSource{*attachment.local_path, true, true};
    if (!attachment.source_url || attachment.source_url->empty())
        return std::unexpected(VideoCacheError::source_missing());
    const std::string& url = *attachment.source_url;
    if (!is_http_url(url)) return std::unexpected(VideoCacheError::invalid_path(std::string(kHttpOnly)));

    http::Request request = source_request(url, settings_);
    request.header("Range", "bytes=0-0");
    // The head decides everything; the body is never read.
    auto response = http::stream_chunks(request, [](std::string_view) { return false; },
                                        [](const http::Response&) { return false; });
    if (!response) return std::unexpected(VideoCacheError::http(response.error().display()));
    const long status = response->status;
    if (is_expired_status(status)) return std::unexpected(VideoCacheError::source_expired());
    bool range_supported = status == 206;
    if (!range_supported) {
        auto accept = video_cache::header_string(response->header("accept-ranges"));
        range_supported = accept && text::ascii_lower(*accept) == "bytes";
    }
    // A redirect that was not followed, or an interim answer, says nothing about the video either.
    if (status < 200 || status > 299)
        return std::unexpected(VideoCacheError::http(fmt::format("HTTP status {}", status)));
    return VideoPlaybackSource{url, false, range_supported};
}

VideoCacheResult<stdfs::path> VideoCacheService::generate_cover(const OpenedAttachment& opened) const {
    const AttachmentRecord& attachment = opened.row;
    if (auto checked = check_video(attachment); !checked) return std::unexpected(checked.error());
    if (opened.thumbnail) return stdfs::path(*attachment.thumbnail_path);

    // ffmpeg reads only what the input is: the opened local file, or an HTTP(S) source — never its other
    // protocols (concat:, …) nor what a playlist in it names.
    std::vector<std::string> input;
    std::string input_text;
    std::optional<ffmpeg::OpenedInput> local_input;
    std::error_code ec;
    if (const fs::OpenedFile* file = opened.local ? opened.local.get() : opened.source.get()) {
        input_text = opened.local ? *attachment.local_path : *attachment.source_path;
        local_input.emplace(*file);
        input = local_input->argv;
    } else if (attachment.source_url && !attachment.source_url->empty()) {
        input_text = *attachment.source_url;
        if (!is_http_url(input_text)) return std::unexpected(VideoCacheError::invalid_path(std::string(kHttpOnly)));
        // The address the source starts at is judged as the downloads judge theirs; ffmpeg follows any
        // redirect on its own.
        auto url = http::parse_url(input_text);
        if (!url) return std::unexpected(VideoCacheError::http(url.error().display()));
        if (auto allowed = http::checked_address(*url, settings_.addresses); !allowed)
            return std::unexpected(VideoCacheError::http(allowed.error().display()));
        input = ffmpeg::url_input(input_text);
    } else {
        return std::unexpected(VideoCacheError::source_missing());
    }

    // A stored hash names the cover only in its own form; any other text is hashed like the input.
    const std::string key = attachment.sha256 && crypto::is_sha256_hex(*attachment.sha256)
                                ? text::ascii_lower(*attachment.sha256)
                                : crypto::sha256_hex(input_text);
    const stdfs::path cover = covers_dir_ / fmt::format("{}.jpg", key);
    if (stdfs::exists(cover, ec)) return cover;

    const std::string program = ffmpeg::program();
    const stdfs::path temporary = file_cache::staging_path(temp_dir_, "video-cover", video_cache::TEMP_SEQUENCE, "jpg");
    process::SpawnOptions options;
    options.argv = {program, "-hide_banner", "-loglevel", "error", "-ss", "0.5"};
    options.argv.insert(options.argv.end(), input.begin(), input.end());
    options.argv.insert(options.argv.end(),
                        {"-frames:v", "1", "-vf", "scale=512:-2:force_original_aspect_ratio=decrease", "-y",
                         temporary.string()});
    options.stdin_mode = process::Stdio::Null;
    options.stdout_mode = process::Stdio::Null;
    options.stderr_mode = process::Stdio::Pipe;
    options.stderr_limit = 64 * 1024;
    auto child = process::Child::spawn(std::move(options));
    if (!child) {
        const auto& error = child.error();
        if (error.kind == process::ProcessError::Kind::Spawn && error.code == std::errc::no_such_file_or_directory)
            return std::unexpected(VideoCacheError::ffmpeg_unavailable());
        return std::unexpected(VideoCacheError::io(error.code));
    }

    const auto drop_temporary = [&] {
        std::error_code ignored;
        stdfs::remove(temporary, ignored);
    };
    // A bounded wait on the child (real time: a test clock cannot hurry another process), then kill and reap.
    auto exited = child->wait(settings_.cover_timeout);
    if (!exited) {
        (void)child->kill(std::chrono::milliseconds(0));
        drop_temporary();
        if (exited.error().kind == process::ProcessError::Kind::Timeout)
            return std::unexpected(VideoCacheError::ffmpeg_failed("timeout"));
        return std::unexpected(VideoCacheError::io(exited.error().code));
    }
    if (exited->success() && stdfs::exists(temporary, ec)) {
        if (auto committed = video_cache::commit_file(temporary, cover); !committed) {
            drop_temporary();
            return std::unexpected(committed.error());
        }
        return cover;
    }
    std::string message = ffmpeg::readable_errors(child->stderr_text(std::chrono::milliseconds(1000)));
    if (local_input) message = local_input->named(std::move(message));
    drop_temporary();
    return std::unexpected(VideoCacheError::ffmpeg_failed(std::move(message)));
}

VideoCacheResult<stdfs::path> VideoCacheService::save_formal_copy(const fs::OpenedFile& source,
                                                                 const stdfs::path& workspaces_dir,
                                                                 std::string_view task_id, std::string_view file_name,
                                                                 const std::optional<std::string>& expected_sha256) const {
    std::error_code ec;
    // "." and ".." pass the character rule but name the workspaces directory or its parent.
    if (!video_cache::is_valid_id(task_id) || task_id == "." || task_id == ".." || !valid_file_name(file_name))
        return std::unexpected(VideoCacheError::invalid_path(std::string(kInvalidCopy)));
    // The copy goes below the workspaces, never by a path.
    auto place = Destination::made_below(workspaces_dir, stdfs::path(std::string(task_id)) / "output" / std::string(file_name));
    if (!place) return std::unexpected(VideoCacheError::io(place.error().code));
    auto taken = place->taken();
    if (!taken) return std::unexpected(VideoCacheError::io(taken.error().code));
    if (*taken) return std::unexpected(VideoCacheError::invalid_path(std::string(kCopyExists)));

    const stdfs::path temporary =
        file_cache::staging_path(temp_dir_, "formal-video", video_cache::TEMP_SEQUENCE, "part");
    if (auto copied = fs::copy_to_new_file(source.fd, temporary); !copied) {
        if (copied.error().code != std::errc::file_exists) stdfs::remove(temporary, ec);
        return std::unexpected(VideoCacheError::io(copied.error().code));
    }
    auto digest = video_cache::sha256_file(temporary);
    if (!digest) return std::unexpected(digest.error());
    if (expected_sha256 && text::ascii_lower(*expected_sha256) != *digest) {
        stdfs::remove(temporary, ec);
        return std::unexpected(VideoCacheError::io_text("formal copy checksum mismatch"));
    }
    // The name may have been taken since the check above: a formal copy never replaces a file.
    auto committed = place->move_in(temporary);
    if (!committed) {
        stdfs::remove(temporary, ec);
        if (committed.error().code == std::errc::file_exists)
            return std::unexpected(VideoCacheError::invalid_path(std::string(kCopyExists)));
        return std::unexpected(VideoCacheError::io(committed.error().code));
    }
    return *committed;
}

VideoCacheResult<VideoDownloadCompleted> VideoCacheService::commit_part(const stdfs::path& part, std::uint64_t size,
                                                                        std::optional<std::string> sha256) const {
    if (!sha256) {
        auto digest = video_cache::sha256_file(part);
        if (!digest) return std::unexpected(digest.error());
        sha256 = std::move(*digest);
    }
    auto digest = std::move(sha256);
    const stdfs::path object = object_path(*digest);
    std::error_code ec;
    stdfs::create_directories(object.parent_path(), ec);
    if (ec) return std::unexpected(VideoCacheError::io(ec));
    if (auto committed = video_cache::commit_file(part, object); !committed) return std::unexpected(committed.error());
    return VideoDownloadCompleted{object, std::move(*digest), size};
}

VideoCacheResult<VideoDownloadOutcome> VideoCacheService::download(const AttachmentRecord& attachment,
                                                                   const std::optional<std::string>& validator,
                                                                   const std::atomic<bool>& pause_flag,
                                                                   const VideoDownloadProgress& progress) const {
    if (auto checked = check_video(attachment); !checked) return std::unexpected(checked.error());
    if (!attachment.source_url || attachment.source_url->empty())
        return std::unexpected(VideoCacheError::source_missing());
    const std::string& url = *attachment.source_url;
    if (!is_http_url(url)) return std::unexpected(VideoCacheError::invalid_path(std::string(kHttpOnly)));
    auto part = part_path(attachment.id);
    if (!part) return std::unexpected(part.error());
    const std::uint64_t existing = file_length(*part);
    if (pause_flag.load()) return VideoDownloadPaused{std::nullopt, *part, existing};

    http::Request request = source_request(url, settings_);
    if (existing > 0) {
        request.header("Range", fmt::format("bytes={}-", existing));
        if (validator) request.header("If-Range", *validator);
    }

    std::optional<VideoCacheError> failure;
    std::optional<std::uint64_t> total;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::optional<long> head_status;
    bool paused = false;
    bool whole_part_held = false;
    fs::Descriptor file;
    std::string buffer;
    std::uint64_t count = 0;    // bytes received
    std::uint64_t written = 0;  // bytes in the part file: what progress and a pause may count
    // The part's digest as it is written, so the finished part is not read again; a resumed part's
    // earlier bytes are read once first.
    crypto::Sha256 hasher;

    const auto flush = [&]() -> bool {
        if (buffer.empty()) return true;
        if (!fs::write_all(file.get(), buffer)) {
            failure = VideoCacheError::io(last_error());
            // The part keeps what reached it; writing the buffer again could repeat bytes in it.
            buffer.clear();
            return false;
        }
        written += buffer.size();
        buffer.clear();
        return true;
    };
    const auto report = [&]() -> bool {
        if (auto told = progress(written, total, etag, last_modified); !told) {
            failure = told.error();
            return false;
        }
        return true;
    };

    const auto on_head = [&](const http::Response& head) -> bool {
        const long status = head.status;
        head_status = status;
        if (status == 416) {
            // A part that already holds the whole video (the last run ended before its commit).
            auto full = video_cache::content_range_total(head.header("content-range"));
            if (existing > 0 && full && *full == existing) {
                whole_part_held = true;
            } else {
                ::truncate(part->c_str(), 0);
            }
            return false;
        }
        // Only a 200 or a 206 carries the video; every other answer is refused below, the part untouched.
        if (status != 200 && status != 206) return false;
        const bool resuming = status == 206 && existing > 0;
        if (status == 206) {
            auto start = video_cache::content_range_start(head.header("content-range"));
            if (!start || *start != existing) {
                failure = VideoCacheError::range_mismatch();
                return false;
            }
        }
        const std::uint64_t offset = resuming ? existing : 0;
        total = video_cache::content_range_total(head.header("content-range"));
        if (!total) {
            if (auto length = video_cache::header_string(head.header("content-length"))) {
                if (auto parsed = parse_decimal(*length))
                    total = *parsed > kMax - offset ? kMax : *parsed + offset;
            }
        }
        if (total && *total > video_cache::kMaxVideoBytes) {
            failure = VideoCacheError::source_too_large();
            return false;
        }
        etag = video_cache::header_string(head.header("etag"));
        last_modified = video_cache::header_string(head.header("last-modified"));
        const int flags = resuming ? (O_WRONLY | O_APPEND | O_CLOEXEC) : (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
        file = fs::Descriptor(::open(part->c_str(), flags, 0666));
        if (file.get() < 0) {
            failure = VideoCacheError::io(last_error());
            return false;
        }
        if (resuming) {
            fs::Descriptor earlier(::open(part->c_str(), O_RDONLY | O_CLOEXEC));
            if (earlier.get() < 0) {
                failure = VideoCacheError::io(last_error());
                return false;
            }
            std::string block(1'048'576, '\0');
            for (std::uint64_t left = existing; left > 0;) {
                const ssize_t got = ::read(earlier.get(), block.data(), std::min<std::uint64_t>(block.size(), left));
                if (got <= 0) {
                    failure = got == 0 ? VideoCacheError::range_mismatch() : VideoCacheError::io(last_error());
                    return false;
                }
                hasher.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
                left -= static_cast<std::uint64_t>(got);
            }
        }
        buffer.reserve(video_cache::kReadBuffer);
        count = offset;
        written = offset;
        return true;
    };
    const auto on_chunk = [&](std::string_view chunk) -> bool {
        if (pause_flag.load()) {
            if (!flush() || !report()) return false;
            paused = true;
            return false;
        }
        count = chunk.size() > kMax - count ? kMax : count + chunk.size();
        if (count > video_cache::kMaxVideoBytes) {
            failure = VideoCacheError::source_too_large();
            return false;
        }
        hasher.update(chunk);
        while (!chunk.empty()) {
            const std::size_t take = std::min(chunk.size(), video_cache::kReadBuffer - buffer.size());
            buffer.append(chunk.substr(0, take));
            chunk.remove_prefix(take);
            if (buffer.size() == video_cache::kReadBuffer && !(flush() && report())) return false;
        }
        return true;
    };

    auto response = http::stream_chunks(request, on_chunk, on_head);
    // However the transfer ended, every byte received goes into the part file, so that the next start
    // resumes right after it.
    if (failure) {
        (void)flush();
        return std::unexpected(*failure);
    }
    if (!response) {
        if (flush()) (void)report();
        return std::unexpected(VideoCacheError::http(response.error().display()));
    }
    const long status = response->status;
    if (is_expired_status(status)) return std::unexpected(VideoCacheError::source_expired());
    if (whole_part_held) {
        count = written = existing;
        if (!report()) return std::unexpected(*failure);
        auto completed = commit_part(*part, existing, std::nullopt);
        if (!completed) return std::unexpected(completed.error());
        return std::move(*completed);
    }
    if (status != 200 && status != 206)
        return std::unexpected(VideoCacheError::http(fmt::format("HTTP status {}", status)));
    if (paused) return VideoDownloadPaused{total, *part, written};
    if (!flush() || !report()) return std::unexpected(*failure);
    if (file.close() != 0) return std::unexpected(VideoCacheError::io(last_error()));
    if (total && count != *total) return std::unexpected(VideoCacheError::incomplete(*total, count));
    auto completed = commit_part(*part, count, hasher.finish_hex());
    if (!completed) return std::unexpected(completed.error());
    return std::move(*completed);
}

// ---------------------------------------------------------------- download manager

VideoDownloadManager::Flag VideoDownloadManager::begin(const std::string& attachment_id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    flags_[attachment_id] = flag;
    return flag;
}

VideoDownloadManager::Flag VideoDownloadManager::try_begin(const std::string& attachment_id) {
    std::lock_guard lock(mutex_);
    if (flags_.contains(attachment_id)) return nullptr;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    flags_.emplace(attachment_id, flag);
    return flag;
}

bool VideoDownloadManager::pause(const std::string& attachment_id) {
    std::lock_guard lock(mutex_);
    auto it = flags_.find(attachment_id);
    if (it == flags_.end()) return false;
    it->second->store(true);
    return true;
}

void VideoDownloadManager::finish(const std::string& attachment_id) {
    std::lock_guard lock(mutex_);
    flags_.erase(attachment_id);
}

bool VideoDownloadManager::running(const std::string& attachment_id) const {
    std::lock_guard lock(mutex_);
    return flags_.contains(attachment_id);
}

}  // namespace nuvra
