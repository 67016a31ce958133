// Acceptance of a batch's stored images as a set.

#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto.hpp"
#include "experts/designer/image_codec.hpp"
#include "experts/designer/validation.hpp"
#include "support/temp_home.hpp"

namespace nuvra::ecommerce_designer {
namespace {

namespace stdfs = std::filesystem;

// A PNG of `w` x `h` whose colour makes it unique.
std::string png(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
    RgbaImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, shade)};
    auto bytes = image_codec::encode_png(image);
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes.value_or("");
}

const std::string kJpeg = [] {
    // The smallest JPEG signature is enough: the format is told from the first bytes.
    return std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
}();

class Validation : public ::testing::Test {
  protected:
    stdfs::path file(const std::string& name, const std::string& bytes) {
        const stdfs::path path = dir.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    static NormalizedDesignInput input(std::uint8_t count) {
        NormalizedDesignInput in;
        in.count = count;
        in.size = "864x1536";
        return in;
    }

    static std::string error_of(const DesignerResult<std::vector<ValidatedDesignOutput>>& got) {
        return got ? std::string("<accepted>") : got.error().display();
    }

    nuvra::test::TempDir dir;
};

TEST_F(Validation, AcceptedOutputsCarryTheirFacts) {
    const std::string bytes = png(40, 30, 7);
    const auto path = file("商品主图-1.PNG", bytes);
    auto got = validate_outputs(input(1), {path});
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_EQ(got->size(), 1u);
    const ValidatedDesignOutput& out = got->front();
    EXPECT_EQ(out.path, path.string());
    EXPECT_EQ(out.filename, "商品主图-1.PNG");
    EXPECT_EQ(out.mime_type, "image/png");
    EXPECT_EQ(std::pair(out.width, out.height), std::pair(40u, 30u));
    EXPECT_EQ(out.size_bytes, bytes.size());
    EXPECT_EQ(out.sha256, crypto::sha256_hex(bytes));
    EXPECT_FALSE(out.desktop_path);
}

TEST_F(Validation, SetDefects) {
    const auto a = file("a.png", png(432, 768, 1));
    const auto b = file("b.png", png(432, 768, 2));
    const auto twin = file("twin.png", png(432, 768, 1));
    const auto wide = file("wide.png", png(1024, 1536, 3));
    const auto jpeg = file("photo.png", kJpeg);
    const auto webp_named = file("c.webp", png(10, 10, 4));
    const auto nameless = file("noext", png(10, 10, 5));
    const auto unknown = file("data.bin", "not an image at all");

    NormalizedDesignInput described = input(2);
    described.skill_id = "nuvra.visual.description_images";
    NormalizedDesignInput capital = described;
    capital.size = "864X1536";
    NormalizedDesignInput annotated = described;
    annotated.edit_scope = "current_annotation";
    NormalizedDesignInput referenced = input(2);
    referenced.sources.push_back(SourceImageSnapshot{.sha256 = crypto::sha256_hex(png(432, 768, 2))});

    const struct {
        std::string label;
        NormalizedDesignInput in;
        std::vector<stdfs::path> paths;
        std::string error;
    } cases[] = {
        {"four for three", input(3), {a, b, twin, wide}, "invalid design image: expected 3 outputs but received 4"},
        {"jpeg named png", input(1), {jpeg}, "invalid design image: 商品图片实际格式必须为 PNG，当前文件 MIME 为 image/jpeg"},
        {"png named webp", input(1), {webp_named}, "invalid design image: 商品图片实际格式必须为 PNG，当前文件 MIME 为 image/png"},
        {"png without extension", input(1), {nameless}, "invalid design image: 商品图片实际格式必须为 PNG，当前文件 MIME 为 image/png"},
        {"unknown format", input(1), {unknown}, "invalid design image: cannot determine image format for " + unknown.string()},
        {"missing file", input(1), {dir.path() / "gone.png"}, "design file operation failed: No such file or directory"},
        {"duplicates before reference copies", referenced, {b, b}, "invalid design image: 商品图片结果包含完全相同的重复图片，整套验收失败"},
        {"copy of a reference", referenced, {a, b}, "invalid design image: 商品图片结果与参考图文件完全相同，未形成有效生成结果"},
        {"description ratio", described, {a, wide}, "invalid design image: 商品描述图实际画幅与 Image-2 任务画幅 864x1536 不一致"},
        {"description ratio holds", described, {a, b}, "<accepted>"},
        {"size contract", capital, {a, b}, "invalid design image: invalid Image-2 size contract"},
        {"annotation scope skips the ratio", annotated, {a, wide}, "<accepted>"},
        {"other skills any size", input(2), {a, wide}, "<accepted>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(error_of(validate_outputs(c.in, c.paths)), c.error);
    }
}

TEST_F(Validation, SizeContractNumbers) {
    const auto a = file("a.png", png(100, 100, 1));
    NormalizedDesignInput in = input(1);
    in.skill_id = "nuvra.visual.description_images";
    for (const auto& [size, accepted] : std::vector<std::pair<std::string, bool>>{
             {"+100x+100", true}, {"101x100", true}, {"100x102", false}, {"-100x100", false}, {"100x", false},
             {"x100", false}, {"4294967296x1", false}, {"100x100x", false}}) {
        in.size = size;
        SCOPED_TRACE(size);
        auto got = validate_outputs(in, {a});
        EXPECT_EQ(got.has_value(), accepted) << (got ? "" : got.error().display());
    }
}

}  // namespace
}  // namespace nuvra::ecommerce_designer
