#include "experience/experience_media.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/ffmpeg.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/vips.hpp"

namespace nuvra::experience_media {
namespace {

namespace stdfs = std::filesystem;

struct Format {
    std::string_view extension;
    std::string_view kind;
    std::string_view demuxer;
};

// The only inputs ffmpeg is allowed to open, each with the demuxer forced for it.
constexpr std::array<Format, 7> kFormats{{
    {"png", "image", "png_pipe"},
    {"jpg", "image", "jpeg_pipe"},
    {"jpeg", "image", "jpeg_pipe"},
    {"webp", "image", "webp_pipe"},
    {"mp4", "video", "mov"},
    {"mov", "video", "mov"},
    {"webm", "video", "matroska"},
}};

std::optional<Format> format_of(const stdfs::path& source) {
    std::string extension = source.extension().string();
    if (extension.size() < 2) return std::nullopt;
    extension = text::ascii_lower(std::string_view(extension).substr(1));
    for (const Format& format : kFormats)
        if (format.extension == extension) return format;
    return std::nullopt;
}

// Fitted within 512 px with each side a multiple of 16 (at least 16), then averaged down by 16 and
// blown up again by 16 with nearest-neighbour sampling: every 16×16 block holds one colour. The work is
// done in RGBA so that no chroma subsampling blurs a block's edge.
std::string pixelate_filter() {
    const std::string fit = fmt::format("min(1,{}/max(iw,ih))", kMaxSide);
    return fmt::format(
        "format=rgba,"
        "scale=w='max({0},trunc(iw*{1}/{0})*{0})':h='max({0},trunc(ih*{1}/{0})*{0})':flags=area,"
        "scale=w=iw/{0}:h=ih/{0}:flags=area,"
        "scale=w=iw*{0}:h=ih*{0}:flags=neighbor",
        kBlockSide, fit);
}

std::vector<std::string> ffmpeg_arguments(const SanitizeOptions& options, const Format& format,
                                          const ffmpeg::OpenedInput& input, const stdfs::path& output) {
    std::vector<std::string> argv{options.program, "-nostdin", "-hide_banner", "-loglevel", "error"};
    argv.insert(argv.end(), input.argv.begin(), input.argv.end());
    argv.insert(argv.end(), {"-map", "0:v:0"});
    const std::string filter = pixelate_filter();
    if (format.kind == "image") {
        argv.insert(argv.end(), {"-frames:v", "1", "-vf", filter, "-an", "-sn", "-dn", "-map_metadata", "-1",
                                 "-c:v", "png", "-f", "image2", "-update", "1"});
    } else {
        argv.insert(argv.end(), {"-t", std::to_string(kMaxVideoSeconds), "-vf", filter + ",format=yuv420p",
                                 "-c:v", "libx264", "-pix_fmt", "yuv420p", "-an", "-sn", "-dn", "-map_metadata",
                                 "-1", "-map_chapters", "-1", "-movflags", "+faststart", "-f", "mp4"});
    }
    argv.push_back("-y");
    argv.push_back(output.string());
    return argv;
}

std::expected<stdfs::path, std::string> private_folder(const stdfs::path& temp_root) {
    auto folder = fs::create_unique_folder(temp_root, "experience-media-");
    if (!folder) return std::unexpected(folder.error().code.message());
    return std::move(*folder);
}

void remove_folder(const stdfs::path& folder) {
    if (folder.empty()) return;
    std::error_code ignored;
    stdfs::remove_all(folder, ignored);
}

}  // namespace

std::expected<stdfs::path, SourceProblem> resolve_source(const stdfs::path& source, const stdfs::path& drafts_dir) {
    auto canonical = fs::canonical_inside(source, drafts_dir);
    if (!canonical)
        return std::unexpected(canonical.error().kind == fs::FsError::Kind::OutsideRoot ? SourceProblem::OutsideWorkspace
                                                                                       : SourceProblem::Unavailable);
    std::error_code ec;
    if (!stdfs::is_regular_file(*canonical, ec)) return std::unexpected(SourceProblem::OutsideWorkspace);
    return std::move(*canonical);
}

SanitizeOptions default_options(stdfs::path temp_root) {
    return SanitizeOptions{ffmpeg::program(), std::move(temp_root), kSanitizeTimeLimit};
}

SanitizedFile::SanitizedFile(SanitizedFile&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), media_(std::move(other.media_)) {}

SanitizedFile::SanitizedFile(SanitizedFile&& file, std::string sha256, std::uint64_t size) : SanitizedFile(std::move(file)) {
    media_.sha256 = std::move(sha256);
    media_.size = size;
}

SanitizedFile::~SanitizedFile() { remove_folder(folder_); }

std::expected<SanitizedFile, std::string> sanitize(const stdfs::path& source, std::string_view kind,
                                                   const SanitizeOptions& options) {
    const auto format = format_of(source);
    if (!format || format->kind != kind)
        return std::unexpected(fmt::format("unsupported {} file type: {}", kind, source.extension().string()));
    const bool image = kind == "image";
    // The checked path is opened once, through no link, and only that file is read: a pipe, a device or
    // a name swapped since the check is never handed to a reader.
    auto opened = fs::open_regular(source, fs::Links::Refused);
    if (!opened) return std::unexpected(fmt::format("unreadable {} file: {}", kind, opened.error().display()));
    // ffmpeg decodes the whole picture: its header is judged first by the program's own decoding limit.
    if (image) {
        auto declared = vips::declared_size(stdfs::path(opened->reopen_path()));
        if (!declared) return std::unexpected(fmt::format("unreadable picture: {}", declared.error()));
        if (auto refused = vips::refusal(*declared, {vips::Format::Png, vips::Format::Jpeg, vips::Format::Webp}))
            return std::unexpected(std::move(*refused));
    }

    auto folder = private_folder(options.temp_root);
    if (!folder) return std::unexpected(std::move(folder.error()));
    SanitizedExperienceMedia media;
    media.path = *folder / (image ? "sanitized.png" : "sanitized.mp4");
    media.kind = std::string(kind);
    media.mime = image ? "image/png" : "video/mp4";
    // From here on the folder goes with `file`, whatever happens.
    SanitizedFile file(std::move(*folder), std::move(media));
    const stdfs::path& output = file.media().path;

    const ffmpeg::OpenedInput input(*opened, format->demuxer);
    auto ran = process::run(ffmpeg_arguments(options, *format, input, output), {}, options.time_limit);
    if (!ran) {
        if (ran.error().kind == process::ProcessError::Kind::Timeout) return std::unexpected(std::string("ffmpeg timed out"));
        return std::unexpected(fmt::format("ffmpeg could not run: {}", ran.error().display()));
    }
    if (!ran->status.success())
        return std::unexpected(fmt::format("ffmpeg failed ({}): {}", ran->status.display(),
                                           text::trim(ffmpeg::readable_errors(input.named(std::move(ran->stderr_text))))));

    std::error_code ec;
    const auto size = stdfs::file_size(output, ec);
    if (ec || size == 0) return std::unexpected(std::string("ffmpeg wrote no file"));
    auto digest = crypto::sha256_file_hex(output);
    if (!digest) return std::unexpected(digest.error().display());
    return SanitizedFile(std::move(file), std::move(*digest), size);
}

}  // namespace nuvra::experience_media
