// The designer's image codecs on real PNG and JPEG files: decoding to RGBA, cropping, the exact-size
// resize, the composite of a localized edit and its preservation check, file names that libvips would
// otherwise read as load options, and pictures that declare too many pixels.

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/fs.hpp"
#include "designer_fixture.hpp"
#include "experts/designer/image_codec.hpp"
#include "experts/designer/localized_edit.hpp"
#include "support/picture_bombs.hpp"
#include "support/temp_home.hpp"

namespace nuvra::ecommerce_designer {
namespace {

namespace stdfs = std::filesystem;
using test::Pixel;

constexpr Pixel kLeft{200, 40, 40, 255};
constexpr Pixel kRight{30, 90, 220, 255};

// 96 x 64: the left half one colour, the right half another (flat 16-pixel blocks, so JPEG keeps them).
RgbaImage halves() {
    RgbaImage image = test::canvas(96, 64, kLeft);
    test::fill_rect(image, 48, 0, 95, 63, kRight);
    return image;
}

// The pixel at (x, y) is `want`, exactly for PNG, within JPEG's rounding otherwise.
::testing::AssertionResult near(const RgbaImage& image, std::uint32_t x, std::uint32_t y, Pixel want, int slack) {
    if (x >= image.width || y >= image.height) return ::testing::AssertionFailure() << "outside the image";
    const std::uint8_t* got = image.at(x, y);
    for (int c = 0; c < 4; ++c)
        if (std::abs(int(got[c]) - int(want[c])) > slack)
            return ::testing::AssertionFailure() << "(" << x << "," << y << ") channel " << c << " is " << int(got[c])
                                                 << ", expected " << int(want[c]);
    return ::testing::AssertionSuccess();
}

class ImageCodec : public ::testing::Test {
  protected:
    stdfs::path file(const std::string& name, const RgbaImage& image, std::string_view format) {
        const stdfs::path path = dir.path() / name;
        test::write_image(path, image, format);
        return path;
    }

    ::nuvra::test::TempDir dir;
};

TEST_F(ImageCodec, DecodesCropsAndResizesPngAndJpegFiles) {
    for (const auto& [format, slack] : {std::pair<std::string_view, int>{".png", 0}, {".jpg", 6}}) {
        SCOPED_TRACE(format);
        const stdfs::path path = file(std::string("halves") + std::string(format), halves(), format);

        auto decoded = image_codec::decode_rgba_file(path);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(std::pair(decoded->width, decoded->height), std::pair(96u, 64u));
        EXPECT_EQ(decoded->pixels.size(), 96u * 64u * 4u);
        EXPECT_TRUE(near(*decoded, 8, 8, kLeft, slack));
        EXPECT_TRUE(near(*decoded, 88, 56, kRight, slack));

        // A crop across the middle, as PNG in the file's own pixel format.
        auto cropped = image_codec::crop_png(path, {40, 8, 16, 32});
        ASSERT_TRUE(cropped) << cropped.error();
        EXPECT_EQ(image_codec::sniff_mime(*cropped), "image/png");
        const stdfs::path crop_path = dir.path() / "crop.png";
        ASSERT_TRUE(fs::write_file(crop_path, *cropped));
        auto crop = image_codec::decode_rgba_file(crop_path);
        ASSERT_TRUE(crop) << crop.error();
        EXPECT_EQ(std::pair(crop->width, crop->height), std::pair(16u, 32u));
        EXPECT_TRUE(near(*crop, 0, 0, kLeft, slack));
        EXPECT_TRUE(near(*crop, 15, 31, kRight, slack));
        EXPECT_FALSE(image_codec::crop_png(path, {90, 8, 16, 32}));  // past the right edge

        // Down and up to exact sizes, proportions not kept.
        const std::string bytes = fs::read_file(path).value();
        for (const auto& [w, h] : {std::pair(37u, 23u), std::pair(250u, 31u), std::pair(96u, 64u)}) {
            auto resized = image_codec::decode_resized_rgba(bytes, w, h);
            ASSERT_TRUE(resized) << resized.error();
            EXPECT_EQ(std::pair(resized->width, resized->height), std::pair(w, h));
            EXPECT_EQ(resized->pixels.size(), std::size_t{w} * h * 4);
            EXPECT_TRUE(near(*resized, 1, h / 2, kLeft, slack + 4));
            EXPECT_TRUE(near(*resized, w - 2, h / 2, kRight, slack + 4));
        }
    }
}

TEST_F(ImageCodec, GreyTranslucentAndBrokenFiles) {
    const stdfs::path grey = dir.path() / "grey.png";
    test::write_png(grey, 20, 10, 90);
    auto decoded = image_codec::decode_rgba_file(grey);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_TRUE(near(*decoded, 19, 9, {90, 90, 90, 255}, 0));

    auto translucent = image_codec::decode_rgba_file(file("translucent.png", test::canvas(8, 8, {10, 20, 30, 128}), ".png"));
    ASSERT_TRUE(translucent) << translucent.error();
    EXPECT_TRUE(near(*translucent, 3, 3, {10, 20, 30, 128}, 0));

    ASSERT_TRUE(fs::write_file(dir.path() / "notes.png", "not a picture"));
    EXPECT_FALSE(image_codec::decode_rgba_file(dir.path() / "notes.png"));
    auto missing = image_codec::decode_rgba_file(dir.path() / "missing.png");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_FALSE(image_codec::decode_resized_rgba("not a picture", 4, 4));
}

// A picture whose header declares far more pixels than it holds is refused before anything is decoded,
// whether it is a source on disk or the bytes of a generated picture.
TEST_F(ImageCodec, PictureBombsAreRefusedBeforeDecoding) {
    for (const auto& bomb : ::nuvra::test::picture_bombs()) {
        const stdfs::path path = dir.path() / (bomb.name + ".png");
        ASSERT_TRUE(fs::write_file(path, bomb.bytes));
        const std::string refusal = ::nuvra::test::over_limit_text(bomb.side);
        const auto error_of = [](const auto& result) { return result ? std::string("decoded") : result.error(); };
        EXPECT_EQ(error_of(image_codec::decode_resized_rgba(bomb.bytes, 4, 4)), refusal) << bomb.name;
        EXPECT_EQ(error_of(image_codec::decode_rgba_file(path)), refusal) << bomb.name;
        EXPECT_EQ(error_of(image_codec::crop_png(path, {0, 0, 4, 4})), refusal) << bomb.name;
    }
}

// A name ending in "[...]" is a name: neither load options nor a way to reach another file.
TEST_F(ImageCodec, BracketsInFileNamesAreNotLoadOptions) {
    // A different picture under the name without the brackets, which libvips would open instead.
    file("b.jpg", test::canvas(32, 16, kRight), ".jpg");
    for (const auto& [name, format] : {std::pair<std::string, std::string_view>{"a[shrink=2].png", ".png"},
                                       {"a.png[shrink=2]", ".png"},
                                       {"b.jpg[shrink=2]", ".jpg"},
                                       {"c.jpg[fail=true,shrink=8]", ".jpg"}}) {
        SCOPED_TRACE(name);
        const stdfs::path path = file(name, halves(), format);
        const int slack = format == ".png" ? 0 : 6;

        auto decoded = image_codec::decode_rgba_file(path);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(std::pair(decoded->width, decoded->height), std::pair(96u, 64u));
        EXPECT_TRUE(near(*decoded, 8, 8, kLeft, slack));
        auto cropped = image_codec::crop_png(path, {0, 0, 96, 64});
        ASSERT_TRUE(cropped) << cropped.error();
        auto sides = read_image_dimensions(path);
        ASSERT_TRUE(sides) << sides.error();
        EXPECT_EQ(std::pair(sides->width, sides->height), std::pair(96u, 64u));
    }
}

// The composite of a localized edit over a JPEG source, kept outside the region, and its check.
TEST_F(ImageCodec, LocalizedEditCompositeOfAJpegSource) {
    RgbaImage drawn = test::canvas(200, 160, {230, 240, 250, 255});
    test::outline(drawn, 40, 30, 159, 129);
    const PreparedLocalizedEdit edit{file("cup.jpg[shrink=2]", drawn, ".jpg"), dir.path() / "unused.png",
                                     LocalizedEditRegion{40, 30, 120, 100}};
    const stdfs::path output = dir.path() / "out" / "商品图片编辑-1.png";
    stdfs::create_directories(output.parent_path());

    const std::string patch = test::encode(test::canvas(30, 20, {0, 160, 0, 255}));
    ASSERT_TRUE(write_localized_edit_output(*Destination::below(output.parent_path(), output.filename()), patch, edit));
    auto source = image_codec::decode_rgba_file(edit.source_path);
    auto composite = image_codec::decode_rgba_file(output);
    ASSERT_TRUE(source && composite);
    EXPECT_EQ(std::pair(composite->width, composite->height), std::pair(200u, 160u));
    EXPECT_TRUE(near(*composite, 100, 80, {0, 160, 0, 255}, 0));
    EXPECT_EQ(localized_edit::compare_preservation(*source, *composite, edit.region), localized_edit::Preservation::Kept);
    EXPECT_TRUE(validate_localized_edit_preservation(output, edit));

    // The source itself as the result changed nothing in the region.
    const stdfs::path same = dir.path() / "out" / "same.png";
    test::write_image(same, *source);
    EXPECT_EQ(validate_localized_edit_preservation(same, edit).error().display(),
              "invalid design image: 局部编辑结果未对标注区域形成有效修改，验收失败");
}

}  // namespace
}  // namespace nuvra::ecommerce_designer
