#include "library/attachments.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/vips.hpp"
#include "core/app_paths.hpp"
#include "files/file_tools.hpp"

namespace nuvra {

namespace {

constexpr std::array<std::pair<std::string_view, AttachmentKind>, 16> kKinds{{
    {"png", AttachmentKind::Image},  {"jpg", AttachmentKind::Image}, {"jpeg", AttachmentKind::Image},
    {"webp", AttachmentKind::Image}, {"mp4", AttachmentKind::Video}, {"mov", AttachmentKind::Video},
    {"webm", AttachmentKind::Video}, {"md", AttachmentKind::File},   {"pdf", AttachmentKind::File},
    {"ppt", AttachmentKind::File},   {"pptx", AttachmentKind::File}, {"docx", AttachmentKind::File},
    {"xls", AttachmentKind::File},   {"xlsx", AttachmentKind::File}, {"csv", AttachmentKind::File},
    {"txt", AttachmentKind::File},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kMimeTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"webm", "video/webm"},
    {"md", "text/markdown"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"pdf", "application/pdf"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"xls", "application/vnd.ms-excel"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
}};

namespace stdfs = std::filesystem;

std::string unexpected_text(std::string_view text) { return std::string(text); }

std::string os_text(std::error_code ec) { return os_error_text(ec); }

// Sorts content into the three accepted formats by the named loaders' own signature tests.
enum class ImageFormat { Png, Jpeg, Webp, Other, Unknown };

ImageFormat sniff(std::string_view bytes) {
    const void* data = bytes.data();
    const std::size_t size = bytes.size();
    ImageFormat format = ImageFormat::Unknown;
    if (vips_foreign_is_a_buffer("pngload_buffer", data, size)) {
        format = ImageFormat::Png;
    } else if (vips_foreign_is_a_buffer("jpegload_buffer", data, size)) {
        format = ImageFormat::Jpeg;
    } else if (vips_foreign_is_a_buffer("webpload_buffer", data, size)) {
        format = ImageFormat::Webp;
    } else if (vips_foreign_is_a_buffer("gifload_buffer", data, size) ||
               vips_foreign_is_a_buffer("tiffload_buffer", data, size) ||
               vips_foreign_is_a_buffer("heifload_buffer", data, size) || bytes.starts_with("BM")) {
        format = ImageFormat::Other;
    }
    vips_error_clear();
    return format;
}

VipsImage* load(ImageFormat format, std::string_view bytes) {
    void* data = const_cast<char*>(bytes.data());
    VipsImage* out = nullptr;
    int failed = -1;
    switch (format) {
        case ImageFormat::Png:
            failed = vips_pngload_buffer(data, bytes.size(), &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                         VIPS_FAIL_ON_TRUNCATED, nullptr);
            break;
        case ImageFormat::Jpeg:
            failed = vips_jpegload_buffer(data, bytes.size(), &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                          VIPS_FAIL_ON_TRUNCATED, nullptr);
            break;
        case ImageFormat::Webp:
            failed = vips_webpload_buffer(data, bytes.size(), &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                          VIPS_FAIL_ON_TRUNCATED, nullptr);
            break;
        default: break;
    }
    if (failed != 0 && out) {
        g_object_unref(out);
        out = nullptr;
    }
    return out;
}

std::string decode_failure() { return text::fill(attachments::kImageDecode, vips::take_error()); }

// Writes through a fresh temporary file below the destination's folder: `fill` writes it, and it is put in
// place as the file written, without replacing anything; the temporary file goes when either fails.
template <class Fill>
std::expected<void, std::string> commit_staged(const Destination& destination, Fill fill) {
    auto part = destination.new_file();
    if (!part) return std::unexpected(os_text(part.error().code));
    if (auto filled = fill(part->file.fd()); !filled) return filled;
    if (part->file.fd().close() != 0) return std::unexpected(os_text({errno, std::system_category()}));
    if (auto moved = destination.put(*part); !moved)
        return std::unexpected(moved.error().kind == fs::FsError::Kind::Io ? os_text(moved.error().code)
                                                                           : moved.error().display());
    return {};
}

std::expected<StagedComposerAttachment, std::string> authorize_and_answer(FileToolService& files,
                                                                         const stdfs::path& destination,
                                                                         std::string_view name, AttachmentKind kind) {
    if (auto authorized = files.authorize_selected_files({destination}); !authorized)
        return std::unexpected(authorized.error().display());
    return staged_composer_attachment(destination, name, kind);
}

}  // namespace

std::expected<ComposerBytes, std::string> ComposerBytes::from_base64(std::string_view text) {
    auto decoded = crypto::base64_decode(text);
    // The text itself is left out of the message: it may be a file's worth of Base64.
    if (!decoded)
        return std::unexpected(fmt::format(
            "invalid value: a text of {} characters that is not Base64, expected a sequence or Base64 text", text.size()));
    return ComposerBytes{std::move(*decoded)};
}

ComposerBytes json_record::Codec<ComposerBytes>::read(const Reader& reader, const Node& node) {
    if (node.kind == Node::Kind::Array) return {Codec<std::vector<std::uint8_t>>::read(reader, node)};
    if (node.kind != Node::Kind::String) reader.invalid_type(node, "a sequence or Base64 text");
    auto decoded = ComposerBytes::from_base64(node.text());
    if (!decoded) reader.fail(std::move(decoded.error()), node.end);
    return std::move(*decoded);
}

json_record::OrderedJson json_record::Codec<ComposerBytes>::write(const ComposerBytes& value) {
    return Codec<std::vector<std::uint8_t>>::write(value.data);
}

std::optional<std::string_view> attachments::extension(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." || name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::optional<std::string> attachments::lowered_extension(const stdfs::path& path) {
    auto ext = extension(path.native());
    if (!ext) return std::nullopt;
    return text::ascii_lower(*ext);
}

std::expected<AttachmentKind, std::string> composer_attachment_kind(std::string_view path) {
    if (auto ext = attachments::lowered_extension(stdfs::path(path))) {
        for (const auto& [name, kind] : kKinds)
            if (name == *ext) return kind;
    }
    return std::unexpected(std::string(attachments::kUnsupportedType));
}

std::string attachments::composer_file_name_filter(std::string_view name) {
    static constexpr std::string_view kReplaced = "\"*/:<>?\\|";
    std::string out(name);
    for (char& c : out)
        if (kReplaced.find(c) != std::string_view::npos) c = '_';
    return out;
}

std::string_view attachments::composer_mime_type(std::string_view name) {
    if (auto ext = lowered_extension(stdfs::path(name))) {
        for (const auto& [key, mime] : kMimeTypes)
            if (key == *ext) return mime;
    }
    return "application/octet-stream";
}

std::expected<Destination, std::string> composer_destination(std::string_view name) {
    auto paths = AppPaths::resolve();
    if (!paths) return std::unexpected(paths.error().display());

    const stdfs::path as_path(name);
    std::string extension = "file";
    if (auto ext = attachments::lowered_extension(as_path); ext && text::is_valid_utf8(*ext)) extension = *ext;

    std::string stem;
    if (as_path.has_filename() && as_path.filename() != "." && as_path.filename() != "..") {
        const std::string file_name = as_path.filename().native();
        auto ext = attachments::extension(file_name);
        stem = ext ? file_name.substr(0, file_name.size() - ext->size() - 1) : file_name;
    }
    std::string cleaned;
    if (!stem.empty() && text::is_valid_utf8(stem))
        cleaned = std::string(text::truncate_chars(attachments::composer_file_name_filter(stem), 80));
    const std::uint64_t sequence = COMPOSER_IMAGE_SEQUENCE.fetch_add(1);
    std::string trimmed(text::trim(cleaned));
    if (trimmed.empty()) trimmed = "附件";
    const std::int64_t now = std::max<std::int64_t>(clock::now_ms(), 0);
    const std::string tail = fmt::format("-{}-{}.{}", now, sequence, extension);
    // Reached below the workspaces, its folder made there: nothing is named by a path.
    auto place = Destination::made_below(paths->workspaces_dir,
                                         stdfs::path("composer-drafts") / (fs::fit_name_part(trimmed, tail.size()) + tail));
    if (!place) return std::unexpected(os_text(place.error().code));
    return std::move(*place);
}

std::expected<void, std::string> validate_composer_image(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > attachments::kMaxImageBytes)
        return std::unexpected(unexpected_text(attachments::kImageTooLarge));
    vips::ensure_started();
    const ImageFormat format = sniff(bytes);
    if (format == ImageFormat::Unknown) return std::unexpected(unexpected_text(attachments::kUnknownImage));
    if (format == ImageFormat::Other) return std::unexpected(unexpected_text(attachments::kImageFormat));
    vips::Ref<VipsImage> image{load(format, bytes)};
    if (!image) return std::unexpected(decode_failure());
    // The sides are read from the header first, so an oversized image is refused before it is decoded; then
    // the program's decoding limit in bytes and its decoding budget.
    const int width = vips_image_get_width(image.get());
    const int height = vips_image_get_height(image.get());
    const auto side_ok = [](int side) { return side >= 1 && side <= static_cast<int>(attachments::kMaxImageSide); };
    if (!side_ok(width) || !side_ok(height)) return std::unexpected(unexpected_text(attachments::kImageSize));
    if (auto admitted = vips::admit(image.get(), bytes); !admitted)
        return std::unexpected(text::fill(attachments::kImageDecode, admitted.error()));
    // Every pixel passes through a sequential sink: a truncated or corrupt body fails here.
    double average = 0;
    if (vips_avg(image.get(), &average, nullptr) != 0) return std::unexpected(decode_failure());
    return {};
}

std::expected<StagedComposerAttachment, std::string> staged_composer_attachment(const stdfs::path& destination,
                                                                               std::string_view name,
                                                                               AttachmentKind kind) {
    std::error_code ec;
    const std::uintmax_t size = stdfs::file_size(destination, ec);
    if (ec) return std::unexpected(os_text(ec));
    return StagedComposerAttachment{text::path_text(destination), std::string(name), kind,
                                    std::string(attachments::composer_mime_type(name)), size};
}

void discard_composer_drafts(const std::vector<std::string>& paths) {
    auto app = AppPaths::resolve();
    if (!app) return;
    const stdfs::path folder = app->workspaces_dir / "composer-drafts";
    for (const std::string& text_path : paths) {
        if (fs::holds_nul(text_path)) continue;
        const stdfs::path path(text_path);
        if (path.parent_path() != folder || !path.has_filename()) continue;
        // Removed below the workspaces, never by its path.
        auto place = Destination::below(app->workspaces_dir, stdfs::path("composer-drafts") / path.filename());
        auto drafts = place ? place->open_folder() : fs::Result<fs::Descriptor>(std::unexpected(place.error()));
        if (drafts && ::unlinkat(drafts->get(), place->name.c_str(), 0) == 0)
            fmt::print(stderr, "[staging] removed a draft that no page took: {}\n", path.filename().string());
    }
}

std::expected<StagedComposerAttachment, std::string> stage_composer_bytes(FileToolService& files,
                                                                         std::string_view name,
                                                                         std::string_view /*mime_type*/,
                                                                         std::string_view bytes) {
    if (bytes.empty() || bytes.size() > attachments::kMaxAttachmentBytes)
        return std::unexpected(unexpected_text(attachments::kTooLarge));
    if (fs::holds_nul(name)) return std::unexpected(unexpected_text(attachments::kBadFileName));
    auto kind = composer_attachment_kind(name);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == AttachmentKind::Image)
        if (auto valid = validate_composer_image(bytes); !valid) return std::unexpected(std::move(valid.error()));
    auto destination = composer_destination(name);
    if (!destination) return std::unexpected(std::move(destination.error()));
    auto written =
        commit_staged(*destination, [&](const fs::Descriptor& part) -> std::expected<void, std::string> {
            if (!fs::write_all(part.get(), bytes))
                return std::unexpected(os_text({errno, std::system_category()}));
            return {};
        });
    if (!written) return std::unexpected(std::move(written.error()));
    return authorize_and_answer(files, destination->path, name, *kind);
}

std::expected<std::vector<StagedComposerAttachment>, std::string> stage_composer_paths(
    FileToolService& files, const std::vector<std::string>& paths) {
    std::vector<StagedComposerAttachment> staged;
    for (const std::string& text_path : paths) {
        // Paths as the listings write them (fs::path_text), the desktop candidates' among them.
        auto named = fs::path_from_text(text_path);
        if (!named || fs::holds_nul(text_path))
            return std::unexpected(os_text({EINVAL, std::system_category()}));
        const stdfs::path& path = *named;
        // Opened once (a pipe or device never is), and checked, read and copied through its descriptor.
        auto source = fs::open_regular(path);
        if (!source) {
            if (source.error().kind == fs::FsError::Kind::NotRegular)
                return std::unexpected(unexpected_text(attachments::kNotAFile));
            return std::unexpected(os_text(source.error().code));
        }
        const std::uint64_t size = source->size;
        if (size == 0 || size > attachments::kMaxAttachmentBytes)
            return std::unexpected(unexpected_text(attachments::kTooLarge));
        const stdfs::path file_name = path.filename();
        if (file_name.empty() || file_name == "." || file_name == "..")
            return std::unexpected(unexpected_text(attachments::kBadFileName));
        // A name that is not UTF-8 is staged under the name the listings show for it.
        const std::string name = fs::display_name(file_name.native());
        auto kind = composer_attachment_kind(name);
        if (!kind) return std::unexpected(std::move(kind.error()));
        if (*kind == AttachmentKind::Image) {
            if (size > attachments::kMaxImageBytes) return std::unexpected(unexpected_text(attachments::kImageTooLarge));
            auto bytes = fs::read_prefix(source->fd, attachments::kMaxImageBytes + 1);
            if (!bytes) return std::unexpected(os_text(bytes.error().code));
            if (bytes->size() > attachments::kMaxImageBytes)
                return std::unexpected(unexpected_text(attachments::kImageTooLarge));
            if (auto valid = validate_composer_image(*bytes); !valid) return std::unexpected(std::move(valid.error()));
        }
        auto destination = composer_destination(name);
        if (!destination) return std::unexpected(std::move(destination.error()));
        auto copied =
            commit_staged(*destination, [&](const fs::Descriptor& part) -> std::expected<void, std::string> {
                if (auto done = fs::copy_into(source->fd, part); !done)
                    return std::unexpected(os_text(done.error().code));
                return {};
            });
        if (!copied) return std::unexpected(std::move(copied.error()));
        auto item = authorize_and_answer(files, destination->path, name, *kind);
        if (!item) return std::unexpected(std::move(item.error()));
        staged.push_back(std::move(*item));
    }
    return staged;
}

std::expected<std::vector<StagedComposerAttachment>, std::string> stage_chat_attachments(
    FileToolService& files, std::vector<std::string> paths) {
    if (paths.size() > attachments::kMaxStagedPaths) paths.resize(attachments::kMaxStagedPaths);
    return stage_composer_paths(files, paths);
}

}  // namespace nuvra
