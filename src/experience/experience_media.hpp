#pragma once

// Media files prepared for the experience upload: where they may come from (the managed composer-drafts
// folder only) and their pixelation into small soundless PNG pictures and MP4 videos by ffmpeg.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nuvra {

inline constexpr std::string_view kExperienceMediaMethod = "pixelate-16-noaudio-v1";

// One media file after pixelation, described for upload.
struct SanitizedExperienceMedia {
    std::filesystem::path path;  // the sanitised file
    std::string kind;            // "image" or "video"
    std::string mime;            // "image/png" or "video/mp4"
    std::string sha256;          // lower-case hex of the file's bytes
    std::string method = std::string(kExperienceMediaMethod);
    std::uint64_t size = 0;  // the file's length when it was described
};

namespace experience_media {

inline constexpr std::string_view kComposerDraftsFolder = "composer-drafts";
inline constexpr std::chrono::milliseconds kSanitizeTimeLimit{120'000};
inline constexpr int kMaxSide = 512;
inline constexpr int kBlockSide = 16;
inline constexpr int kMaxVideoSeconds = 60;

enum class SourceProblem : std::uint8_t {
    Unavailable,       // nothing (or a dangling link) at the path
    OutsideWorkspace,  // not a regular file whose canonical path lies in the composer-drafts folder
};

// The canonical path of `source` when it names a regular file inside the canonical `drafts_dir`.
std::expected<std::filesystem::path, SourceProblem> resolve_source(const std::filesystem::path& source,
                                                                   const std::filesystem::path& drafts_dir);

struct SanitizeOptions {
    std::string program;               // ffmpeg
    std::filesystem::path temp_root;   // the data root's temp folder
    std::chrono::milliseconds time_limit = kSanitizeTimeLimit;
};

// The ffmpeg of NUVRA_FFMPEG_PATH, else "ffmpeg" from the search path, with the temp folder given.
SanitizeOptions default_options(std::filesystem::path temp_root);

// A sanitised file in a private folder of its own, which is removed with everything in it when the
// object goes.
class SanitizedFile {
  public:
    SanitizedFile(std::filesystem::path folder, SanitizedExperienceMedia media)
        : folder_(std::move(folder)), media_(std::move(media)) {}
    // `file` with its digest and size now known.
    SanitizedFile(SanitizedFile&& file, std::string sha256, std::uint64_t size);
    SanitizedFile(SanitizedFile&& other) noexcept;
    SanitizedFile& operator=(SanitizedFile&&) = delete;
    SanitizedFile(const SanitizedFile&) = delete;
    SanitizedFile& operator=(const SanitizedFile&) = delete;
    ~SanitizedFile();

    const SanitizedExperienceMedia& media() const { return media_; }
    const std::filesystem::path& folder() const { return folder_; }

  private:
    std::filesystem::path folder_;
    SanitizedExperienceMedia media_;
};

// Pixelates `source` ("image" or "video") in a fresh 0700 folder under the options' temp root: fitted
// within 512 px, then cut into 16×16 blocks (each side a multiple of 16, at least 16). A picture becomes
// one PNG frame; a video H.264 yuv420p MP4 of at most 60 s without audio, subtitles, data streams,
// metadata or chapters. The demuxer follows the extension (PNG, JPEG, WebP; MP4, MOV, WebM) and only
// local files may be read, so a disguised playlist reaches neither the network nor other files. The
// error text says why it failed; the folder is gone then.
std::expected<SanitizedFile, std::string> sanitize(const std::filesystem::path& source, std::string_view kind,
                                                   const SanitizeOptions& options);

}  // namespace experience_media
}  // namespace nuvra
