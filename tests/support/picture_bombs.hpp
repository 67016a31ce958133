#pragma once

// Pictures that are small on disk and huge once decoded: a valid PNG header that declares a size of its
// choosing, and a complete but tiny compressed pixel stream behind it. A reader that trusts the header
// and decodes would spend minutes and gigabytes on a file of 69 bytes. Besides those, pictures within the
// pixel limit whose samples are what costs: a TIFF of a thousand float bands, a 16-bit RGBA PNG, and a
// text matrix, which libvips also reads; and a progressive JPEG, whose decoder keeps twice its samples in
// coefficients.

#include <algorithm>
#include <bit>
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

inline void put_le16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

inline void put_le32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// A zlib stream of `size` zero bytes (size ≥ 1) in one fixed-Huffman block: a literal zero, then copies of
// 258 bytes at distance 1, then literal zeros for the rest.
inline std::string zlib_zeros(std::uint32_t size) {
    std::string out("\x78\x01", 2);
    std::uint32_t bits = 0;
    int count = 0;
    const auto put = [&](std::uint32_t value, int length) {  // value's bits, lowest first
        bits |= value << count;
        count += length;
        while (count >= 8) {
            out.push_back(static_cast<char>(bits & 0xFF));
            bits >>= 8;
            count -= 8;
        }
    };
    const auto code = [&](std::uint32_t value, int length) {  // a Huffman code, highest bit first
        for (int i = length - 1; i >= 0; --i) put((value >> i) & 1u, 1);
    };
    put(1, 1);        // the final block
    put(1, 2);        // fixed Huffman codes
    code(0x30, 8);    // literal 0
    std::uint32_t left = size - 1;
    for (; left >= 258; left -= 258) {
        code(0xC5, 8);  // length 258 (symbol 285)
        code(0, 5);     // distance 1
    }
    for (; left > 0; --left) code(0x30, 8);
    code(0, 7);  // end of block
    if (count > 0) put(0, 8 - count);
    put_be32(out, ((size % 65521u) << 16) | 1u);  // Adler-32 of zeros
    return out;
}

inline void put_chunk(std::string& png, std::string_view type, std::string_view data) {
    const std::string body = std::string(type) + std::string(data);
    put_be32(png, static_cast<std::uint32_t>(data.size()));
    png += body;
    put_be32(png, crc32(body));
}

}  // namespace picture_bombs_detail

// A 69-byte PNG whose header declares width × height pixels: 8-bit RGB unless told (colour type 6 is RGBA).
inline std::string png_declaring(std::uint32_t width, std::uint32_t height, char depth = 8, char colour = 2) {
    using namespace picture_bombs_detail;
    std::string ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr += std::string{depth, colour, 0, 0, 0};  // deflate, no filter method, no interlace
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

// A little-endian TIFF of width × height pixels in `bands` 32-bit float bands, one row to a strip, every
// strip pointing at the same deflated row of zeros: a few dozen KB on disk, width × height × bands × 4
// bytes once decoded.
inline std::string tiff_bands(std::uint32_t width, std::uint32_t height, std::uint16_t bands) {
    using namespace picture_bombs_detail;
    const std::string row = zlib_zeros(width * bands * 4u);
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    constexpr std::uint16_t kShort = 3, kLong = 4;
    constexpr std::uint32_t kEntries = 11;
    const std::uint32_t ifd_end = 8 + 2 + kEntries * 12 + 4;
    const std::uint32_t bits_at = ifd_end, formats_at = bits_at + 2u * bands, offsets_at = formats_at + 2u * bands,
                        counts_at = offsets_at + 4 * height, row_at = counts_at + 4 * height;
    const Entry entries[kEntries] = {
        {256, kLong, 1, width},          {257, kLong, 1, height},        {258, kShort, bands, bits_at},
        {259, kShort, 1, 8},             {262, kShort, 1, 1},            {273, kLong, height, offsets_at},
        {277, kShort, 1, bands},         {278, kLong, 1, 1},             {279, kLong, height, counts_at},
        {284, kShort, 1, 1},             {339, kShort, bands, formats_at},
    };
    std::string tiff = "II";
    put_le16(tiff, 42);
    put_le32(tiff, 8);
    put_le16(tiff, kEntries);
    for (const Entry& e : entries) {
        put_le16(tiff, e.tag);
        put_le16(tiff, e.type);
        put_le32(tiff, e.count);
        if (e.type == kShort && e.count == 1) {
            put_le16(tiff, static_cast<std::uint16_t>(e.value));
            put_le16(tiff, 0);
        } else {
            put_le32(tiff, e.value);
        }
    }
    put_le32(tiff, 0);
    for (std::uint16_t i = 0; i < bands; ++i) put_le16(tiff, 32);  // bits per sample
    for (std::uint16_t i = 0; i < bands; ++i) put_le16(tiff, 3);   // IEEE float samples
    for (std::uint32_t i = 0; i < height; ++i) put_le32(tiff, row_at);
    for (std::uint32_t i = 0; i < height; ++i) put_le32(tiff, static_cast<std::uint32_t>(row.size()));
    return tiff + row;
}

// A progressive JPEG of width × height flat grey pixels in `components` components (1 grey, 3 YCbCr, 4 CMYK),
// each at full resolution: a first scan with every block's DC in one bit, then one scan for each
// component that ends all its blocks in a few runs. About width × height × components / 64 bits on disk;
// the decoder keeps 2 bytes for each of its width × height × components coefficients (blocks rounded up).
inline std::string progressive_jpeg(std::uint16_t width, std::uint16_t height, std::uint8_t components) {
    using namespace picture_bombs_detail;
    std::string out = "\xFF\xD8";
    const auto segment = [&](std::uint8_t marker, std::string_view data) {
        out += '\xFF';
        out += static_cast<char>(marker);
        out += static_cast<char>((data.size() + 2) >> 8);
        out += static_cast<char>((data.size() + 2) & 0xFF);
        out += data;
    };
    segment(0xDB, std::string(1, '\0') + std::string(64, '\1'));  // one quantisation table of ones
    std::string frame{8, static_cast<char>(height >> 8), static_cast<char>(height & 0xFF),
                      static_cast<char>(width >> 8), static_cast<char>(width & 0xFF), static_cast<char>(components)};
    for (std::uint8_t c = 1; c <= components; ++c) frame += std::string{static_cast<char>(c), '\x11', '\0'};
    segment(0xC2, frame);
    // DC: one code, "0", for a difference of nothing. AC: the runs of ended blocks EOB0 to EOB14, codes of
    // 4 bits in that order.
    std::string dc(17, '\0');
    dc[1] = 1;
    segment(0xC4, dc + std::string(1, '\0'));
    std::string ac(17, '\0');
    ac[0] = '\x10';
    ac[4] = 15;
    for (int run = 0; run <= 14; ++run) ac += static_cast<char>(run << 4);
    segment(0xC4, ac);

    // Entropy-coded bits, a 0x00 stuffed after every 0xFF, the last byte filled with ones.
    std::uint32_t bits = 0;
    int count = 0;
    const auto put = [&](std::uint32_t value, int length) {
        for (int i = length - 1; i >= 0; --i) {
            bits = bits << 1 | ((value >> i) & 1u);
            if (++count == 8) {
                out += static_cast<char>(bits);
                if (bits == 0xFF) out += '\0';
                bits = 0;
                count = 0;
            }
        }
    };
    const auto flush = [&] {
        if (count > 0) put(0xFF, 8 - count);
    };
    const std::uint64_t blocks = std::uint64_t{(width + 7u) / 8u} * ((height + 7u) / 8u);
    std::string scan{static_cast<char>(components)};
    for (std::uint8_t c = 1; c <= components; ++c) scan += std::string{static_cast<char>(c), '\0'};
    segment(0xDA, scan + std::string("\0\0\0", 3));
    // Every DC code is a single 0 bit: whole bytes of them, then the rest.
    out.append(blocks * components / 8, '\0');
    put(0, static_cast<int>(blocks * components % 8));
    flush();
    for (std::uint8_t c = 1; c <= components; ++c) {
        segment(0xDA, std::string{1, static_cast<char>(c), '\0', 1, 63, '\0'});
        for (std::uint64_t left = blocks; left > 0;) {
            const std::uint32_t run = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 32'767));
            const int length = std::bit_width(run) - 1;
            put(static_cast<std::uint32_t>(length), 4);
            put(run - (1u << length), length);
            left -= run;
        }
        flush();
    }
    return out + "\xFF\xD9";
}

// Pictures within the pixel limit that cost gigabytes all the same, and the refusal each gets.
struct CostlyPicture {
    std::string name;
    std::string bytes;
    std::string refusal;
};

inline std::vector<CostlyPicture> costly_pictures() {
    return {
        {"tiff-1000-bands", tiff_bands(1024, 1024, 1000),
         "unsupported image format (TIFF); only PNG, JPEG, WebP or GIF pictures are read"},
        // A text matrix of doubles, 16,000 a side: 2 GB of samples from 13 bytes.
        {"matrix", "16000 16000\n0\n",
         "unsupported image format (text matrix); only PNG, JPEG, WebP or GIF pictures are read"},
        {"png-16-bit-rgba", png_declaring(16'384, 16'384, 16, 6),
         "image of 16384x16384 pixels in 4 bands of 2 bytes decodes to 2147483648 bytes, over the decoding limit "
         "of 1073741824 bytes"},
    };
}

// The refusal the program's decoding limit gives a square picture of `side` pixels.
inline std::string over_limit_text(std::uint32_t side) {
    return "image of " + std::to_string(side) + "x" + std::to_string(side) +
           " pixels exceeds the decoding limit of 32768 pixels a side and 268435456 in all";
}

}  // namespace nuvra::test
