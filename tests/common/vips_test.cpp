// The program's decoding limit, read from a picture's header before any pixel is decoded.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/vips.hpp"
#include "support/picture_bombs.hpp"
#include "support/temp_home.hpp"

namespace nuvra {
namespace {

TEST(Vips, OpeningRefusesWhatTheHeaderDeclaresBeyondTheLimit) {
    test::TempDir dir;
    const struct {
        std::uint32_t width;
        std::uint32_t height;
        bool opens;
    } cases[] = {
        {32'768, 8'192, true},        // both limits reached exactly
        {1, 32'768, true},
        {32'769, 1, false},           // a side too long
        {16'385, 16'384, false},      // too many pixels in all
        {65'535, 65'535, false},
        {1'000'000, 1'000'000, false},
    };
    for (const auto& c : cases) {
        const std::string png = test::png_declaring(c.width, c.height);
        const auto path = dir.path() / "picture.png";
        ASSERT_TRUE(fs::write_file(path, png));
        const std::string label = fmt::format("{}x{}", c.width, c.height);
        const std::string refusal = fmt::format(
            "image of {}x{} pixels exceeds the decoding limit of 32768 pixels a side and 268435456 in all", c.width,
            c.height);
        const auto check = [&](const std::expected<vips::Ref<VipsImage>, std::string>& opened) {
            if (c.opens) EXPECT_TRUE(opened) << label << ": " << (opened ? "" : opened.error());
            else EXPECT_EQ(opened ? "" : opened.error(), refusal) << label;
        };
        check(vips::open_file(path));
        check(vips::open_buffer(png));
        // The header alone, whatever it declares.
        for (const auto& size : {vips::declared_size(path), vips::declared_size(std::string_view(png))}) {
            ASSERT_TRUE(size) << label << ": " << size.error();
            EXPECT_EQ(size->width, c.width) << label;
            EXPECT_EQ(size->height, c.height) << label;
        }
    }
    EXPECT_FALSE(vips::declared_size(std::string_view("not a picture")));
    EXPECT_FALSE(vips::open_file(dir.path() / "missing.png"));
}

// The refusal of an opening, empty when the picture opened.
std::string refusal_of(const std::expected<vips::Ref<VipsImage>, std::string>& opened) {
    return opened ? std::string() : opened.error();
}

// A GIF whose canvas and first frame are width × height, the frame's pixels one code long (the decoder fills
// the rest); `disposal` 3 replaces the frame by what was there before it, so the decoder keeps a copy. With
// `transparent`, colour 0 is transparent and libvips reads the picture with an alpha band.
std::string gif(std::uint16_t width, std::uint16_t height, std::uint8_t disposal, bool transparent = false) {
    const auto le16 = [](std::uint16_t v) {
        return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    };
    std::string out = "GIF89a" + le16(width) + le16(height) + std::string("\xF0\0\0\0\0\0\xFF\xFF\xFF", 9);
    out += std::string("\x21\xF9\x04", 3) + static_cast<char>(disposal << 2 | (transparent ? 1 : 0)) +
           std::string("\x0A\0\0\0", 4);
    out += "\x2C" + le16(0) + le16(0) + le16(width) + le16(height) + std::string(1, '\0');
    // Minimum code size 2: clear (4), pixel 0, end (5), three bits each.
    return out + std::string("\x02\x02\x44\x01\0\x3B", 6);
}

// A lossy WebP that declares width × height and holds no more than its frame header.
std::string webp_declaring(std::uint16_t width, std::uint16_t height) {
    std::string vp8("\x10\x00\x00\x9d\x01\x2a", 6);
    for (std::uint16_t side : {width, height}) vp8 += {static_cast<char>(side & 0xFF), static_cast<char>(side >> 8)};
    const auto le32 = [](std::uint32_t v) {
        std::string out;
        for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
        return out;
    };
    return "RIFF" + le32(static_cast<std::uint32_t>(4 + 8 + vp8.size())) + "WEBP" + "VP8 " +
           le32(static_cast<std::uint32_t>(vp8.size())) + vp8;
}

// A picture of width × height flat pixels in `bands` bands of `format`, saved by libvips as `suffix` says.
std::string saved(int width, int height, int bands, VipsBandFormat format, const char* suffix) {
    vips::ensure_started();
    VipsImage* black = nullptr;
    EXPECT_EQ(vips_black(&black, width, height, "bands", bands, nullptr), 0);
    VipsImage* cast = nullptr;
    EXPECT_EQ(vips_cast(black, &cast, format, nullptr), 0);
    g_object_unref(black);
    void* buffer = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(vips_image_write_to_buffer(cast, suffix, &buffer, &size, nullptr), 0) << vips_error_buffer();
    g_object_unref(cast);
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

// What decoding holds, by format and layout, counted from the header: pictures small enough to make here.
TEST(Vips, DecodingIsCountedByWhatEachLayoutHolds) {
    constexpr auto kUchar = VIPS_FORMAT_UCHAR;
    constexpr std::uint64_t kBlock = 64 * 2;  // a block's coefficients
    const std::uint64_t pixels = 65 * 49;
    const struct {
        const char* layout;
        std::string bytes;
        std::uint32_t shrink;
        std::uint64_t decoded;
    } cases[] = {
        {"baseline JPEG: its samples", saved(65, 49, 3, kUchar, ".jpg[subsample_mode=on]"), 1, pixels * 3},
        // Luma in 10 × 8 blocks (rounded to its 2 × 2 sampling), each chroma in 5 × 4.
        {"progressive JPEG 4:2:0", saved(65, 49, 3, kUchar, ".jpg[interlace,subsample_mode=on]"), 1,
         (80 + 20 + 20) * kBlock},
        {"progressive JPEG 4:4:4", saved(65, 49, 3, kUchar, ".jpg[interlace,subsample_mode=off]"), 1,
         3 * 9 * 7 * kBlock},
        {"progressive CMYK JPEG", test::progressive_jpeg(64, 32, 4), 1, 4 * 8 * 4 * kBlock},
        {"progressive CMYK JPEG shrunk by 8", test::progressive_jpeg(64, 32, 4), 8, 4 * 8 * 4 * kBlock},
        {"progressive grey JPEG", test::progressive_jpeg(65, 49, 1), 1, 9 * 7 * kBlock},
        {"interlaced 16-bit PNG: its samples", saved(65, 49, 4, VIPS_FORMAT_USHORT, ".png[interlace,bitdepth=16]"), 1,
         pixels * 8},
        {"GIF: its canvas", gif(65, 49, 1), 1, pixels * 4},
        {"GIF keeping the previous frame", gif(65, 49, 3), 1, pixels * 8},
        {"lossy WebP", saved(65, 49, 3, kUchar, ".webp[Q=50]"), 1, pixels * 8},
        {"lossless WebP", saved(65, 49, 3, kUchar, ".webp[lossless]"), 1, pixels * 9},
        {"lossy WebP with transparency", saved(65, 49, 4, kUchar, ".webp[Q=50]"), 1, pixels * 9},
        {"lossy WebP shrunk by 4", saved(65, 49, 3, kUchar, ".webp[Q=50]"), 4, 17 * 13 * 8},
        {"lossless WebP shrunk by 4", saved(65, 49, 3, kUchar, ".webp[lossless]"), 4, 17 * 13 * 8 + pixels * 5},
    };
    for (const auto& c : cases) {
        auto declared = vips::declared_size(std::string_view(c.bytes));
        ASSERT_TRUE(declared) << c.layout << ": " << declared.error();
        EXPECT_EQ(declared->decoded_bytes(c.shrink), c.decoded) << c.layout;
    }

    // A frame header beyond the first MiB of a file is not looked for: all components are counted at full
    // resolution, in blocks of the largest sampling (32 pixels a side).
    test::TempDir dir;
    std::string padded = test::progressive_jpeg(65, 49, 1);
    const std::string app(65'533, 'x');
    for (int i = 0; i < 17; ++i)
        padded.insert(2, std::string("\xFF\xE9\xFF\xFF", 4) + app);
    ASSERT_TRUE(fs::write_file(dir.path() / "padded.jpg", padded));
    const auto in_memory = vips::declared_size(std::string_view(padded));
    const auto from_file = vips::declared_size(dir.path() / "padded.jpg");
    ASSERT_TRUE(in_memory) << in_memory.error();
    ASSERT_TRUE(from_file) << from_file.error();
    EXPECT_EQ(in_memory->decoded_bytes(), 9 * 7 * kBlock);
    EXPECT_EQ(from_file->decoded_bytes(), 96 * 64 * 2);
}

// What is refused, whichever way a picture is opened: formats by the name a seller knows, sizes by what
// decoding them would hold. Pictures just within the limit open.
TEST(Vips, RefusalsNameTheFormatAndWhatDecodingWouldTake) {
    const std::string only = "; only PNG, JPEG, WebP or GIF pictures are read";
    std::string bmp = "BM" + std::string(52, '\0');
    bmp[14] = 40;
    const auto limit_text = [](std::string_view what, std::string_view size, std::uint64_t bytes) {
        return fmt::format("{} of {} pixels takes {} bytes to decode, over the decoding limit of 1073741824 bytes",
                           what, size, bytes);
    };
    const struct {
        const char* picture;
        std::string bytes;
        std::string refusal;  // empty: it opens
    } cases[] = {
        {"BMP", bmp, "unsupported image format (BMP)" + only},
        {"ICO", std::string("\0\0\1\0\1\0", 6) + std::string(40, '\0'), "unsupported image format (ICO)" + only},
        {"PSD", "8BPS" + std::string(40, '\0'), "unsupported image format (PSD)" + only},
        {"PPM", "P6\n2 2\n255\n" + std::string(12, '\x7f'), "unsupported image format (PPM)" + only},
        {"TIFF", saved(4, 4, 3, VIPS_FORMAT_UCHAR, ".tif"), "unsupported image format (TIFF)" + only},
        {"text", "not a picture at all", "unrecognised image format" + only},
        {"16-bit PNG at the byte limit", test::png_declaring(16'384, 8'192, 16, 6), ""},
        {"16-bit PNG a row over it", test::png_declaring(16'384, 8'193, 16, 6),
         "image of 16384x8193 pixels in 4 bands of 2 bytes decodes to 1073872896 bytes, over the decoding limit of "
         "1073741824 bytes"},
        {"progressive CMYK JPEG at the limit", test::progressive_jpeg(16'384, 8'192, 4), ""},
        {"progressive CMYK JPEG a row over it", test::progressive_jpeg(16'384, 8'193, 4),
         limit_text("progressive JPEG", "16384x8193", 1'074'790'400)},
        {"GIF at the limit", gif(16'384, 16'384, 1), ""},
        {"GIF keeping the previous frame", gif(16'384, 16'384, 3),
         limit_text("animated GIF", "16384x16384", 2'147'483'648)},
        {"WebP", webp_declaring(16'383, 16'383), limit_text("WebP", "16383x16383", 2'147'221'512)},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        ASSERT_TRUE(fs::write_file(dir.path() / "picture", c.bytes));
        EXPECT_EQ(refusal_of(vips::open_buffer(c.bytes)), c.refusal) << c.picture << " in memory";
        EXPECT_EQ(refusal_of(vips::open_file(dir.path() / "picture")), c.refusal) << c.picture << " from a file";
        const auto declared = vips::declared_size(std::string_view(c.bytes));
        EXPECT_EQ(declared ? vips::refusal(*declared).value_or("") : declared.error(), c.refusal) << c.picture;
    }
    EXPECT_EQ(refusal_of(vips::open_buffer(gif(4, 4, 1), VIPS_ACCESS_RANDOM,
                                           {vips::Format::Png, vips::Format::Jpeg, vips::Format::Webp})),
              "unsupported image format (GIF); only PNG, JPEG or WebP pictures are read");
}

// A thumbnail shrinks a JPEG or a WebP as it decodes and is counted for that: a WebP far over the limit at
// full size is admitted for its shrunk frame; a progressive JPEG keeps its coefficients whatever the shrink;
// a whole frame with transparency is counted with what resampling it holds.
TEST(Vips, AThumbnailIsCountedForWhatItDecodes) {
    vips::DecodeBudget& budget = vips::decode_budget();
    budget.reset();
    {
        auto webp = vips::open_buffer_shrunk(webp_declaring(16'383, 16'383), 512);
        ASSERT_TRUE(webp) << webp.error();
        EXPECT_EQ(vips_image_get_width(webp->get()), 528);  // shrunk by 31
        EXPECT_EQ(budget.figures().in_use, 529u * 529 * 8 + 529u * 3 * 529);  // its canvas and frame, and strips
    }
    EXPECT_EQ(budget.figures().in_use, 0u);
    EXPECT_EQ(refusal_of(vips::open_buffer_shrunk(test::progressive_jpeg(16'384, 16'384, 4), 512)),
              "progressive JPEG of 16384x16384 pixels takes 2147483648 bytes to decode, over the decoding limit of "
              "1073741824 bytes");

    // A whole frame is resampled in strips beside it, in floats when it has transparency: 2,048 lines and 64
    // for each thread, no more than the picture has.
    for (const auto& [bands, pixel] : {std::pair{4, 4 * 4}, std::pair{3, 3}}) {
        auto png = vips::open_buffer_shrunk(saved(65, 49, bands, VIPS_FORMAT_UCHAR, ".png[interlace]"), 512);
        ASSERT_TRUE(png) << png.error();
        EXPECT_EQ(budget.figures().in_use, 65u * 49 * bands + 65u * pixel * 49) << bands << " bands";
    }
    const std::uint64_t lines = 2'048 + 64 * static_cast<std::uint64_t>(vips_concurrency_get());
    EXPECT_EQ(refusal_of(vips::open_buffer_shrunk(gif(16'384, 16'384, 1, true), 512)),
              fmt::format("GIF of 16384x16384 pixels takes {} bytes to decode into a thumbnail, over the decoding "
                          "limit of 1073741824 bytes",
                          (std::uint64_t{1} << 30) + 16'384 * 16 * lines));
    EXPECT_EQ(budget.figures().in_use, 0u);
}

// A thread that holds part of the budget goes ahead on its own share instead of waiting for itself, which
// would never end; another thread waits until the share is given back.
TEST(Vips, TheBudgetNeverKeepsAHolderWaitingForItself) {
    vips::DecodeBudget& budget = vips::decode_budget();
    struct Restore {
        vips::DecodeBudget& budget;
        ~Restore() { budget.reset(); }
    } restore{budget};
    budget.reset(100);
    std::optional<vips::DecodeBudget::Ticket> first = budget.reserve(80);
    std::optional<vips::DecodeBudget::Ticket> second = budget.reserve(80);
    EXPECT_EQ(budget.figures().in_use, 160u);

    std::atomic<bool> admitted = false;
    std::thread other([&] {
        auto ticket = budget.reserve(50);
        admitted = true;
    });
    while (budget.figures().waiting == 0) std::this_thread::yield();
    first.reset();
    EXPECT_FALSE(admitted);  // 80 still held: 130 would not fit
    second.reset();
    other.join();
    EXPECT_TRUE(admitted);
    EXPECT_EQ(budget.figures().in_use, 0u);
    EXPECT_EQ(budget.figures().peak, 160u);
}

}  // namespace
}  // namespace nuvra
