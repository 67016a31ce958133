#pragma once

// Small image files for the designer's tests: real PNGs written by the codecs, and PNG files that hold
// only a header, for dimensions too large to encode quickly.

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <vips/vips.h>

#include "common/vips.hpp"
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

}  // namespace nuvra::ecommerce_designer::test
