#pragma once

// Small images for the designer's tests: RGBA pictures drawn in memory (outlines as a user marks them),
// real PNG and JPEG files written by the codecs, and PNG files that hold only a header, for dimensions too
// large to encode quickly.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <vips/vips.h>

#include "common/vips.hpp"
#include "experts/designer/localized_edit.hpp"
#include "experts/designer/snapshot.hpp"

namespace nuvra::ecommerce_designer::test {

inline std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline std::string big_endian(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

inline std::string png_chunk(const std::string& type, const std::string& data) {
    return big_endian(static_cast<std::uint32_t>(data.size())) + type + data + big_endian(crc32(type + data));
}

// A PNG signature, an IHDR chunk of the given size, an empty IDAT and an IEND chunk, then zero bytes up to `total_size`.
inline void write_png_header(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                             std::uint64_t total_size = 0) {
    const std::string ihdr = big_endian(width) + big_endian(height) + std::string("\x08\x02\x00\x00\x00", 5);
    std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
                        png_chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + png_chunk("IEND", "");
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    out.close();
    if (total_size > bytes.size()) std::filesystem::resize_file(path, total_size);
}

// A real PNG of one grey value.
inline void write_png(const std::filesystem::path& path, int width, int height, double grey = 0.0) {
    vips::ensure_started();
    VipsImage* black = nullptr;
    VipsImage* image = nullptr;
    vips_black(&black, width, height, nullptr);
    vips_linear1(black, &image, 1.0, grey, nullptr);
    VipsImage* bytes = nullptr;
    vips_cast_uchar(image, &bytes, nullptr);
    vips_pngsave(bytes, path.c_str(), nullptr);
    g_object_unref(bytes);
    g_object_unref(image);
    g_object_unref(black);
}

using Pixel = std::array<std::uint8_t, 4>;
inline constexpr Pixel kWhite{255, 255, 255, 255};
inline constexpr Pixel kRed{255, 0, 0, 255};

inline RgbaImage canvas(std::uint32_t w, std::uint32_t h, Pixel fill = kWhite) {
    RgbaImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) std::copy(fill.begin(), fill.end(), image.pixels.begin() + i);
    return image;
}

inline void paint(RgbaImage& image, std::uint32_t x, std::uint32_t y, Pixel p) {
    std::copy(p.begin(), p.end(), image.pixels.begin() + (static_cast<std::size_t>(y) * image.width + x) * 4);
}

inline void fill_rect(RgbaImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, Pixel p) {
    for (std::uint32_t y = y0; y <= y1; ++y)
        for (std::uint32_t x = x0; x <= x1; ++x) paint(image, x, y, p);
}

// An outline `thick` pixels wide with outer corners (x0, y0) and (x1, y1).
inline void outline(RgbaImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
                    std::uint32_t thick = 3, Pixel p = kRed) {
    fill_rect(image, x0, y0, x1, y0 + thick - 1, p);
    fill_rect(image, x0, y1 - thick + 1, x1, y1, p);
    fill_rect(image, x0, y0, x0 + thick - 1, y1, p);
    fill_rect(image, x1 - thick + 1, y0, x1, y1, p);
}

// `image` encoded by libvips as `format` (".png", or ".jpg" with the alpha band dropped).
inline std::string encode(const RgbaImage& image, std::string_view format = ".png") {
    vips::ensure_started();
    vips::Ref<VipsImage> rgba(vips_image_new_from_memory_copy(image.pixels.data(), image.pixels.size(),
                                                              static_cast<int>(image.width),
                                                              static_cast<int>(image.height), 4, VIPS_FORMAT_UCHAR));
    VipsImage* rgb = nullptr;
    if (!rgba || vips_extract_band(rgba.get(), &rgb, 0, "n", 3, nullptr) != 0) throw std::runtime_error(vips::take_error());
    vips::Ref<VipsImage> flat(rgb);
    void* buffer = nullptr;
    std::size_t size = 0;
    const bool jpeg = format == ".jpg";
    if (vips_image_write_to_buffer(jpeg ? flat.get() : rgba.get(), jpeg ? ".jpg[Q=95]" : ".png", &buffer, &size, nullptr))
        throw std::runtime_error(vips::take_error());
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

// Writes `image` to `path` (any name: the bytes are encoded in memory first).
inline void write_image(const std::filesystem::path& path, const RgbaImage& image, std::string_view format = ".png") {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << encode(image, format);
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace nuvra::ecommerce_designer::test
