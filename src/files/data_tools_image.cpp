#include "files/data_tools_image.hpp"

#include <vips/vips.h>

#include <fmt/format.h>

#include "common/text.hpp"

namespace nuvra::data_tools {

DataToolError image_error(std::string message) { return DataToolError::of(DataToolError::Kind::Image, std::move(message)); }

}  // namespace nuvra::data_tools

namespace nuvra::data_tools::images {

namespace stdfs = std::filesystem;

std::string_view name(Format format) {
    switch (format) {
        case Format::Png: return "png";
        case Format::Jpeg: return "jpeg";
        case Format::Gif: return "gif";
        case Format::Webp: return "webp";
    }
    return "png";
}

std::optional<Format> from_extension(const stdfs::path& path) {
    const std::string extension = text::ascii_lower(path.extension().string());
    if (extension == ".png") return Format::Png;
    if (extension == ".jpg" || extension == ".jpeg") return Format::Jpeg;
    if (extension == ".gif") return Format::Gif;
    if (extension == ".webp") return Format::Webp;
    return std::nullopt;
}

std::optional<Format> from_leading_bytes(std::string_view bytes) {
    if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return Format::Png;
    if (bytes.starts_with("\xFF\xD8\xFF")) return Format::Jpeg;
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return Format::Gif;
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return Format::Webp;
    return std::nullopt;
}

DataToolResult<vips::Ref<VipsImage>> open(const stdfs::path& path, Format format, VipsAccess access) {
    vips::ensure_started();
    vips::Ref<VipsSource> source(vips_source_new_from_file(path.c_str()));
    if (!source) return std::unexpected(image_error(vips::take_error()));
    // What decoding holds depends on the picture's layout, read from its first bytes before the loader reads.
    auto head = vips::head_of(source.get());
    if (!head) return std::unexpected(image_error(vips::take_error()));
    VipsImage* raw = nullptr;
    int failed = -1;
    switch (format) {
        case Format::Png:
            failed = vips_pngload_source(source.get(), &raw, "access", access, "fail_on", VIPS_FAIL_ON_TRUNCATED,
                                          nullptr);
            break;
        case Format::Jpeg:
            failed = vips_jpegload_source(source.get(), &raw, "access", access, "fail_on", VIPS_FAIL_ON_TRUNCATED,
                                          nullptr);
            break;
        case Format::Gif:
            failed = vips_gifload_source(source.get(), &raw, "access", access, "fail_on", VIPS_FAIL_ON_TRUNCATED,
                                          nullptr);
            break;
        case Format::Webp:
            failed = vips_webpload_source(source.get(), &raw, "access", access, "fail_on", VIPS_FAIL_ON_TRUNCATED,
                                          nullptr);
            break;
    }
    vips::Ref<VipsImage> image(raw);
    if (failed != 0 || !image) return std::unexpected(image_error(vips::take_error()));
    if (auto admitted = vips::admit(image.get(), *head); !admitted)
        return std::unexpected(image_error(std::move(admitted.error())));
    return image;
}

std::optional<std::string> colour_name(VipsImage* image) {
    std::string_view layout;
    switch (vips_image_get_bands(image)) {
        case 1: layout = "L"; break;
        case 2: layout = "La"; break;
        case 3: layout = "Rgb"; break;
        case 4: layout = "Rgba"; break;
        default: return std::nullopt;
    }
    switch (vips_image_get_format(image)) {
        case VIPS_FORMAT_UCHAR: return fmt::format("{}8", layout);
        case VIPS_FORMAT_USHORT: return fmt::format("{}16", layout);
        case VIPS_FORMAT_FLOAT:
            if (layout == "Rgb" || layout == "Rgba") return fmt::format("{}32F", layout);
            return std::nullopt;
        default: return std::nullopt;
    }
}

}  // namespace nuvra::data_tools::images
