#pragma once

// Pictures that are small on disk and huge once decoded: a valid PNG header that declares a size of its
// choosing, and a complete but tiny compressed pixel stream behind it. A reader that trusts the header
// and decodes would spend minutes and gigabytes on a file of 69 bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::test {

namespace picture_bombs_detail {

inline std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void put_be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

inline void put_chunk(std::string& png, std::string_view type, std::string_view data) {
    const std::string body = std::string(type) + std::string(data);
    put_be32(png, static_cast<std::uint32_t>(data.size()));
    png += body;
    put_be32(png, crc32(body));
}

}  // namespace picture_bombs_detail

// A 69-byte RGB PNG whose header declares width × height pixels.
inline std::string png_declaring(std::uint32_t width, std::uint32_t height) {
    using namespace picture_bombs_detail;
    std::string ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter method, no interlace
    std::string png = "\x89PNG\r\n\x1a\n";
    put_chunk(png, "IHDR", ihdr);
    // zlib's stream of four zero bytes: the start of the first row, and nothing more.
    put_chunk(png, "IDAT", std::string_view("\x78\x9c\x63\x60\x60\x60\x00\x00\x00\x04\x00\x01", 12));
    put_chunk(png, "IEND", "");
    return png;
}

struct PictureBomb {
    std::string name;
    std::uint32_t side;
    std::string bytes;
};

// A million pixels a side, and the largest side a PNG decoder commonly accepts.
inline std::vector<PictureBomb> picture_bombs() {
    return {{"million", 1'000'000, png_declaring(1'000'000, 1'000'000)},
            {"65535", 65'535, png_declaring(65'535, 65'535)}};
}

// The refusal the program's decoding limit gives a square picture of `side` pixels.
inline std::string over_limit_text(std::uint32_t side) {
    return "image of " + std::to_string(side) + "x" + std::to_string(side) +
           " pixels exceeds the decoding limit of 32768 pixels a side and 268435456 in all";
}

}  // namespace nuvra::test
