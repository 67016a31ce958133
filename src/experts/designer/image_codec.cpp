#include "experts/designer/image_codec.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/text.hpp"
#include "common/vips.hpp"
#include "experts/designer/snapshot.hpp"

namespace nuvra::ecommerce_designer::image_codec {

namespace {

using Image = vips::Ref<VipsImage>;
using Made = std::expected<Image, std::string>;

// Runs one libvips operation that hands its result back through the out parameter it is given.
template <class Operation>
Made made(Operation operation) {
    VipsImage* out = nullptr;
    if (operation(&out) != 0) return std::unexpected(vips::take_error());
    return Image(out);
}

// sRGB, 8 bits per channel, with an alpha band.
std::expected<RgbaImage, std::string> to_rgba(const Image& image) {
    auto srgb = made([&](VipsImage** out) {
        return vips_colourspace(image.get(), out, VIPS_INTERPRETATION_sRGB, nullptr);
    });
    if (!srgb) return std::unexpected(srgb.error());
    Image current = std::move(*srgb);
    if (vips_image_get_bands(current.get()) == 3) {
        auto alpha =
            made([&](VipsImage** out) { return vips_bandjoin_const1(current.get(), out, 255.0, nullptr); });
        if (!alpha) return std::unexpected(alpha.error());
        current = std::move(*alpha);
    }
    auto bytes = made([&](VipsImage** out) { return vips_cast_uchar(current.get(), out, nullptr); });
    if (!bytes) return std::unexpected(bytes.error());
    current = std::move(*bytes);
    if (vips_image_get_bands(current.get()) != 4) return std::unexpected(std::string("image cannot be read as RGBA"));

    std::size_t size = 0;
    void* memory = vips_image_write_to_memory(current.get(), &size);
    if (!memory) return std::unexpected(vips::take_error());
    RgbaImage rgba;
    rgba.width = static_cast<std::uint32_t>(vips_image_get_width(current.get()));
    rgba.height = static_cast<std::uint32_t>(vips_image_get_height(current.get()));
    const auto* first = static_cast<const std::uint8_t*>(memory);
    rgba.pixels.assign(first, first + size);
    g_free(memory);
    return rgba;
}

std::expected<std::string, std::string> png_bytes(const Image& image) {
    void* buffer = nullptr;
    std::size_t size = 0;
    if (vips_pngsave_buffer(image.get(), &buffer, &size, nullptr)) return std::unexpected(vips::take_error());
    std::string png(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return png;
}

}  // namespace

std::optional<std::string> sniff_mime(std::string_view leading) {
    if (leading.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
    if (leading.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (leading.starts_with("GIF87a") || leading.starts_with("GIF89a")) return "image/gif";
    if (leading.size() >= 12 && leading.starts_with("RIFF") && leading.substr(8, 4) == "WEBP") return "image/webp";
    return std::nullopt;
}

std::optional<std::string> mime_from_extension(const std::filesystem::path& path) {
    const std::string extension = text::ascii_lower(path.extension().string());
    if (extension == ".png") return "image/png";
    if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
    if (extension == ".gif") return "image/gif";
    if (extension == ".webp") return "image/webp";
    return std::nullopt;
}

std::expected<RgbaImage, std::string> decode_rgba_file(const std::filesystem::path& path) {
    auto image = vips::open_file(path, VIPS_ACCESS_SEQUENTIAL);
    if (!image) return std::unexpected(image.error());
    return to_rgba(*image);
}

std::expected<RgbaImage, std::string> decode_resized_rgba(std::string_view bytes, std::uint32_t width,
                                                          std::uint32_t height) {
    if (width == 0 || height == 0) return std::unexpected(std::string("resize target is empty"));
    auto image = vips::open_buffer(bytes);
    if (!image) return std::unexpected(image.error());
    const int in_w = vips_image_get_width(image->get());
    const int in_h = vips_image_get_height(image->get());
    auto resized = made([&](VipsImage** out) {
        return vips_resize(image->get(), out, static_cast<double>(width) / in_w, "vscale",
                           static_cast<double>(height) / in_h, "kernel", VIPS_KERNEL_LANCZOS3, nullptr);
    });
    if (!resized) return std::unexpected(resized.error());
    Image current = std::move(*resized);
    // The scale's rounding may leave a pixel too many or too few: pad with the edge, then cut exactly.
    const int got_w = vips_image_get_width(current.get());
    const int got_h = vips_image_get_height(current.get());
    if (got_w != static_cast<int>(width) || got_h != static_cast<int>(height)) {
        auto padded = made([&](VipsImage** out) {
            return vips_embed(current.get(), out, 0, 0, std::max<int>(got_w, static_cast<int>(width)),
                              std::max<int>(got_h, static_cast<int>(height)), "extend", VIPS_EXTEND_COPY,
                              nullptr);
        });
        if (!padded) return std::unexpected(padded.error());
        auto cut = made([&](VipsImage** out) {
            return vips_extract_area(padded->get(), out, 0, 0, static_cast<int>(width),
                                     static_cast<int>(height), nullptr);
        });
        if (!cut) return std::unexpected(cut.error());
        current = std::move(*cut);
    }
    return to_rgba(current);
}

std::expected<std::string, std::string> crop_png(const std::filesystem::path& path, const LocalizedEditRegion& area) {
    auto image = vips::open_file(path);
    if (!image) return std::unexpected(image.error());
    auto cut = made([&](VipsImage** out) {
        return vips_extract_area(image->get(), out, static_cast<int>(area.x), static_cast<int>(area.y),
                                 static_cast<int>(area.width), static_cast<int>(area.height), nullptr);
    });
    if (!cut) return std::unexpected(cut.error());
    return png_bytes(*cut);
}

std::expected<std::string, std::string> encode_png(const RgbaImage& image) {
    vips::ensure_started();
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
        return std::unexpected(std::string("image has no pixels to encode"));
    Image wrapped(vips_image_new_from_memory_copy(image.pixels.data(), image.pixels.size(),
                                                  static_cast<int>(image.width),
                                                  static_cast<int>(image.height), 4, VIPS_FORMAT_UCHAR));
    if (!wrapped) return std::unexpected(vips::take_error());
    return png_bytes(wrapped);
}

}  // namespace nuvra::ecommerce_designer::image_codec
