#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto.hpp"
#include "designer/designer_fixture.hpp"
#include "experts/designer/snapshot.hpp"
#include "support/temp_home.hpp"

namespace nuvra::ecommerce_designer {
namespace {

namespace stdfs = std::filesystem;
using json_record::Json;

std::string display(const auto& result) {
    return result ? std::string("(ok)") : result.error().display();
}

TEST(SnapshotImageTest, PinsPathDimensionsSizeAndHash) {
    nuvra::test::TempDir dir;
    const stdfs::path path = dir.path() / "a.png";
    test::write_png(path, 30, 20);
    const auto snapshot = snapshot_image(path);
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    EXPECT_EQ(snapshot->path, path.string());
    EXPECT_EQ(snapshot->filename, "a.png");
    EXPECT_EQ(snapshot->width, 30u);
    EXPECT_EQ(snapshot->height, 20u);
    EXPECT_EQ(snapshot->size_bytes, stdfs::file_size(path));
    EXPECT_EQ(snapshot->sha256, *crypto::sha256_file_hex(path));
    EXPECT_EQ(snapshot->source_image_key, std::nullopt);
}

TEST(SnapshotImageTest, Limits) {
    nuvra::test::TempDir dir;
    const auto at = [&](const char* name) { return dir.path() / name; };
    test::write_png_header(at("largest.png"), 16'384, 16'384);
    test::write_png_header(at("wide.png"), 16'385, 1);
    test::write_png_header(at("tall.png"), 1, 16'385);
    test::write_png_header(at("full.png"), 8, 8, kMaxSourceBytes);
    test::write_png_header(at("over.png"), 8, 8, kMaxSourceBytes + 1);
    std::ofstream(at("empty.png")).close();
    std::ofstream(at("text.png")) << "not an image";
    stdfs::create_directory(at("folder"));

    const std::string size_message = "invalid design request: source image must be a non-empty file no larger than 100MB: ";
    const struct {
        const char* name;
        std::string expected;
    } cases[] = {
        {"largest.png", "(ok)"},
        {"wide.png", "invalid design image: unsupported dimensions 16385x1"},
        {"tall.png", "invalid design image: unsupported dimensions 1x16385"},
        {"full.png", "(ok)"},
        {"over.png", size_message + at("over.png").string()},
        {"empty.png", size_message + at("empty.png").string()},
        {"folder", size_message + at("folder").string()},
        {"missing.png", "design file operation failed: No such file or directory"},
    };
    for (const auto& c : cases) EXPECT_EQ(display(snapshot_image(at(c.name))), c.expected) << c.name;

    const auto unreadable = snapshot_image(at("text.png"));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind(), EcommerceDesignerError::Kind::Image);
}

TEST(SnapshotImageTest, VerifyComparesBytesOnly) {
    nuvra::test::TempDir dir;
    const stdfs::path path = dir.path() / "a.png";
    test::write_png(path, 16, 16, 10);
    const auto snapshot = snapshot_image(path);
    ASSERT_TRUE(snapshot);

    stdfs::last_write_time(path, stdfs::last_write_time(path) - std::chrono::hours(5));
    stdfs::permissions(path, stdfs::perms::owner_read | stdfs::perms::owner_write);
    EXPECT_TRUE(verify_source_snapshot(*snapshot, path));

    // Re-saved with the same size but other bytes.
    test::write_png(path, 16, 16, 200);
    ASSERT_EQ(stdfs::file_size(path), snapshot->size_bytes);
    EXPECT_EQ(display(verify_source_snapshot(*snapshot, path)), "source image changed after preview: " + path.string());

    stdfs::remove(path);
    EXPECT_EQ(display(verify_source_snapshot(*snapshot, path)), "design file operation failed: No such file or directory");
}

// ---------------------------------------------------------------------------------- fingerprint

const char* const kInputA =
    R"({"intent":"image_generate","sources":[{"sourceImageKey":null,"path":"/a.png","filename":"a.png","width":1,)"
    R"("height":2,"sizeBytes":3,"sha256":"h"}],"prompt":"p","count":2,"size":"1024x1024","saveToDesktop":false})";
const char* const kInputB =
    R"({"saveToDesktop":false,"size":"1024x1024","count":2,"prompt":"p","sources":[{"sha256":"h","sizeBytes":3,)"
    R"("height":2,"width":1,"filename":"a.png","path":"/a.png"}],"intent":"image_generate","extra":[1]})";

NormalizedDesignInput input_from(const char* json) {
    return *json_record::from_value<NormalizedDesignInput>(Json::parse(json));
}

TEST(InputFingerprintTest, HashesTheSortedCompactText) {
    const auto fingerprint = input_fingerprint(input_from(kInputA), "v1", 10);
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(*fingerprint,
              crypto::sha256_hex(
                  R"({"capabilityVersion":"v1","input":{"count":2,"editScope":null,"factualEvidence":[],)"
                  R"("intent":"image_generate","productName":null,"prompt":"p","saveToDesktop":false,"shotPlan":[],)"
                  R"("size":"1024x1024","skillId":null,"sources":[{"filename":"a.png","height":2,"path":"/a.png",)"
                  R"("sha256":"h","sizeBytes":3,"sourceImageKey":null,"width":1}]},"pointsPerOutput":10.0})"));
    EXPECT_EQ(input_fingerprint(input_from(kInputB), "v1", 10), fingerprint);
    EXPECT_NE(input_fingerprint(input_from(kInputA), "v2", 10), fingerprint);
}

TEST(InputFingerprintTest, RoundsThePriceToFourDecimalsHalfAwayFromZero) {
    const NormalizedDesignInput input = input_from(kInputA);
    EXPECT_NE(input_fingerprint(input, "v1", 2.50004), input_fingerprint(input, "v1", 2.50005));
    EXPECT_EQ(input_fingerprint(input, "v1", 2.50004), input_fingerprint(input, "v1", 2.50001));
    EXPECT_EQ(input_fingerprint(input, "v1", 2.50004), input_fingerprint(input, "v1", 2.5));
    EXPECT_EQ(input_fingerprint(input, "v1", 2.50005), input_fingerprint(input, "v1", 2.5001));
    const struct {
        double value;
        double rounded;
    } cases[] = {{0.370368, 0.3704}, {1.00015, 1.0002}, {1.00014, 1.0001}, {-0.00005, -0.0001}, {2.5, 2.5}};
    for (const auto& c : cases) EXPECT_EQ(round_points(c.value), c.rounded) << c.value;
}

TEST(InputFingerprintTest, PreviewIdIsThePrefixAnd24DigitsOfTheJoinedHash) {
    const std::string fingerprint(64, 'a');
    const std::string id = owned_preview_id(fingerprint, "visual", "design-1-2");
    EXPECT_EQ(id, "design-preview-" + crypto::sha256_hex(fingerprint + "visualdesign-1-2").substr(0, 24));
    EXPECT_EQ(id.size(), 39u);
    EXPECT_NE(owned_preview_id(fingerprint, "visua", "ldesign-1-2x"), id);
}

}  // namespace
}  // namespace nuvra::ecommerce_designer
