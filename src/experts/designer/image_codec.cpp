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

// Owns one reference to a VipsImage.
class Image {
  public:
    explicit Image(VipsImage* image = nullptr) : image_(image) {}
    Image(Image&& other) noexcept : image_(std::exchange(other.image_, nullptr)) {}
    Image& operator=(Image&& other) noexcept {
        std::swap(image_, other.image_);
        return *this;
    }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image() {
        if (image_) g_object_unref(image_);
    }
    VipsImage* get() const { return image_; }
    explicit operator bool() const { return image_ != nullptr; }

  private:
    VipsImage* image_;
};

using Made = std::expected<Image, std::string>;

Made made(int failed, VipsImage* out) {
    if (failed) return std::unexpected(vips::take_error());
    return Image(out);
}

Made open_file(const std::filesystem::path& path) {
    vips::ensure_started();
    VipsImage* image = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (!image) return std::unexpected(vips::take_error());
    return Image(image);
}

Made open_buffer(std::string_view bytes) {
    vips::ensure_started();
    VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (!image) return std::unexpected(vips::take_error());
    return Image(image);
}

// sRGB, 8 bits per channel, with an alpha band.
std::expected<RgbaImage, std::string> to_rgba(const Image& image) {
    VipsImage* out = nullptr;
    auto srgb = made(vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr), out);
    if (!srgb) return std::unexpected(srgb.error());
    Image current = std::move(*srgb);
    if (vips_image_get_bands(current.get()) == 3) {
        auto alpha = made(vips_bandjoin_const1(current.get(), &out, 255.0, nullptr), out);
        if (!alpha) return std::unexpected(alpha.error());
        current = std::move(*alpha);
    }
    auto bytes = made(vips_cast_uchar(current.get(), &out, nullptr), out);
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

std::string ascii_lower(std::string value) {
    for (char& c : value)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return value;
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
    const std::string extension = ascii_lower(path.extension().string());
    if (extension == ".png") return "image/png";
    if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
    if (extension == ".gif") return "image/gif";
    if (extension == ".webp") return "image/webp";
    return std::nullopt;
}

std::expected<RgbaImage, std::string> decode_rgba_file(const std::filesystem::path& path) {
    auto image = open_file(path);
    if (!image) return std::unexpected(image.error());
    return to_rgba(*image);
}

std::expected<RgbaImage, std::string> decode_resized_rgba(std::string_view bytes, std::uint32_t width,
                                                          std::uint32_t height) {
    if (width == 0 || height == 0) return std::unexpected(std::string("resize target is empty"));
    auto image = open_buffer(bytes);
    if (!image) return std::unexpected(image.error());
    const int in_w = vips_image_get_width(image->get());
    const int in_h = vips_image_get_height(image->get());
    VipsImage* out = nullptr;
    auto resized = made(vips_resize(image->get(), &out, static_cast<double>(width) / in_w, "vscale",
                                    static_cast<double>(height) / in_h, "kernel", VIPS_KERNEL_LANCZOS3, nullptr),
                        out);
    if (!resized) return std::unexpected(resized.error());
    Image current = std::move(*resized);
    // The scale's rounding may leave a pixel too many or too few: pad with the edge, then cut exactly.
    const int got_w = vips_image_get_width(current.get());
    const int got_h = vips_image_get_height(current.get());
    if (got_w != static_cast<int>(width) || got_h != static_cast<int>(height)) {
        auto padded = made(vips_embed(current.get(), &out, 0, 0, std::max<int>(got_w, static_cast<int>(width)),
                                      std::max<int>(got_h, static_cast<int>(height)), "extend", VIPS_EXTEND_COPY,
                                      nullptr),
                           out);
        if (!padded) return std::unexpected(padded.error());
        auto cut = made(vips_extract_area(padded->get(), &out, 0, 0, static_cast<int>(width),
                                          static_cast<int>(height), nullptr),
                        out);
        if (!cut) return std::unexpected(cut.error());
        current = std::move(*cut);
    }
    return to_rgba(current);
}

std::expected<std::string, std::string> crop_png(const std::filesystem::path& path, const LocalizedEditRegion& area) {
    vips::ensure_started();
    VipsImage* whole = vips_image_new_from_file(path.c_str(), nullptr);
    if (!whole) return std::unexpected(vips::take_error());
    Image image(whole);
    VipsImage* out = nullptr;
    auto cut = made(vips_extract_area(image.get(), &out, static_cast<int>(area.x), static_cast<int>(area.y),
                                      static_cast<int>(area.width), static_cast<int>(area.height), nullptr),
                    out);
    if (!cut) return std::unexpected(cut.error());
    return png_bytes(*cut);
}

std::expected<std::string, std::string> encode_png(const RgbaImage& image) {
    vips::ensure_started();
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
        return std::unexpected(std::string("image has no pixels to encode"));
    VipsImage* wrapped = vips_image_new_from_memory_copy(image.pixels.data(), image.pixels.size(),
                                                         static_cast<int>(image.width), static_cast<int>(image.height),
                                                         4, VIPS_FORMAT_UCHAR);
    if (!wrapped) return std::unexpected(vips::take_error());
    Image held(wrapped);
    return png_bytes(held);
}

}  // namespace nuvra::ecommerce_designer::image_codec
