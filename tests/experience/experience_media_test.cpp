// Where experience media may come from, and what pixelation leaves of them.

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/vips.hpp"
#include "experience/experience_media.hpp"
#include "experience_fixture.hpp"
#include "common/crypto.hpp"
#include "support/picture_bombs.hpp"
#include "support/temp_home.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using experience_media::SourceProblem;

class ExperienceMediaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        stdfs::create_directories(drafts);
        stdfs::create_directories(temp);
    }
    std::vector<stdfs::path> temp_entries() const {
        return {stdfs::directory_iterator(temp), stdfs::directory_iterator()};
    }
    experience_media::SanitizeOptions options(std::string program = "ffmpeg") const {
        return {std::move(program), temp, experience_media::kSanitizeTimeLimit};
    }

    test::TempDir dir;
    stdfs::path drafts = dir.path() / "workspaces" / "composer-drafts";
    stdfs::path temp = dir.path() / "temp";
};

TEST_F(ExperienceMediaTest, OnlyRegularFilesInsideComposerDraftsAreAccepted) {
    fs::write_file(drafts / "photo.png", "png");
    fs::write_file(dir.path() / "secret.png", "png");
    stdfs::create_directories(drafts / "nested");
    stdfs::create_symlink(dir.path() / "secret.png", drafts / "link-out.png");
    stdfs::create_symlink(drafts / "photo.png", dir.path() / "link-in.png");
    stdfs::create_symlink(drafts / "gone.png", drafts / "dangling.png");

    struct Case {
        stdfs::path source;
        std::optional<SourceProblem> problem;
    };
    const std::vector<Case> cases{
        {drafts / "photo.png", std::nullopt},
        {drafts / "nested" / ".." / "photo.png", std::nullopt},
        {dir.path() / "link-in.png", std::nullopt},  // resolves into the folder
        {dir.path() / "secret.png", SourceProblem::OutsideWorkspace},
        {drafts / "link-out.png", SourceProblem::OutsideWorkspace},
        {drafts / ".." / ".." / "secret.png", SourceProblem::OutsideWorkspace},
        {drafts / "nested", SourceProblem::OutsideWorkspace},
        {drafts, SourceProblem::OutsideWorkspace},
        {drafts / "missing.png", SourceProblem::Unavailable},
        {drafts / "dangling.png", SourceProblem::Unavailable},
    };
    for (const Case& c : cases) {
        auto resolved = experience_media::resolve_source(c.source, drafts);
        if (!c.problem) {
            ASSERT_TRUE(resolved) << c.source;
            EXPECT_EQ(*resolved, stdfs::canonical(drafts / "photo.png")) << c.source;
        } else {
            ASSERT_FALSE(resolved) << c.source;
            EXPECT_EQ(resolved.error(), *c.problem) << c.source;
        }
    }
}

// Every 16×16 block of the PNG holds one colour; answers the image's width and height.
std::pair<int, int> check_blocks(const stdfs::path& png) {
    vips::ensure_started();
    vips::Ref<VipsImage> image(vips_image_new_from_file(png.c_str(), nullptr));
    EXPECT_TRUE(image) << vips::take_error();
    if (!image) return {0, 0};
    std::size_t size = 0;
    auto* pixels = static_cast<unsigned char*>(vips_image_write_to_memory(image.get(), &size));
    const int width = vips_image_get_width(image.get());
    const int height = vips_image_get_height(image.get());
    const int bands = vips_image_get_bands(image.get());
    int mixed = 0;
    std::set<std::string> colours;
    for (int by = 0; by < height; by += 16) {
        for (int bx = 0; bx < width; bx += 16) {
            std::set<std::string> block;
            for (int y = by; y < by + 16 && y < height; ++y)
                for (int x = bx; x < bx + 16 && x < width; ++x)
                    block.emplace(reinterpret_cast<const char*>(pixels + (y * width + x) * bands), bands);
            if (block.size() != 1) ++mixed;
            colours.insert(block.begin(), block.end());
        }
    }
    g_free(pixels);
    EXPECT_EQ(mixed, 0) << png;
    EXPECT_GT(colours.size(), 4u) << "the picture should keep its coarse colours";
    return {width, height};
}

TEST_F(ExperienceMediaTest, PicturesBecomeUniformBlocksWithinTheSizeLimit) {
    struct Case {
        std::string name;
        int width, height;
        int out_width, out_height;
    };
    // Fitted within 512 px, sides cut to multiples of 16 and never below 16.
    const std::vector<Case> cases{
        {"wide.png", 1000, 600, 512, 304},
        {"small.jpg", 300, 200, 288, 192},
        {"tall.webp", 20, 1100, 16, 512},
    };
    for (const Case& c : cases) {
        if (!test::make_picture(drafts / c.name, c.width, c.height)) GTEST_SKIP() << "ffmpeg is not available";
        auto sanitized = experience_media::sanitize(drafts / c.name, "image", options());
        ASSERT_TRUE(sanitized) << c.name << ": " << sanitized.error();
        const SanitizedExperienceMedia& media = sanitized->media();
        EXPECT_EQ(media.kind, "image");
        EXPECT_EQ(media.mime, "image/png");
        EXPECT_EQ(media.method, "pixelate-16-noaudio-v1");
        EXPECT_EQ(media.size, stdfs::file_size(media.path));
        EXPECT_EQ(media.sha256, crypto::sha256_file_hex(media.path).value());
        EXPECT_EQ(media.path.parent_path().parent_path(), temp);
        EXPECT_EQ(stdfs::status(media.path.parent_path()).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
        EXPECT_EQ(check_blocks(media.path), std::make_pair(c.out_width, c.out_height)) << c.name;
    }
    // Each sanitised file's folder went with it.
    EXPECT_TRUE(temp_entries().empty());
}

TEST_F(ExperienceMediaTest, VideosLoseSoundAndMetadata) {
    if (!test::make_clip(drafts / "clip.mp4")) GTEST_SKIP() << "ffmpeg is not available";
    {
        auto sanitized = experience_media::sanitize(drafts / "clip.mp4", "video", options());
        ASSERT_TRUE(sanitized) << sanitized.error();
        EXPECT_EQ(sanitized->media().mime, "video/mp4");
        auto probe = process::run({"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json",
                                   sanitized->media().path.string()},
                                  {}, std::chrono::seconds(30));
        ASSERT_TRUE(probe && probe->status.success());
        const auto info = nlohmann::json::parse(probe->stdout_text);
        ASSERT_EQ(info["streams"].size(), 1u) << probe->stdout_text;
        const auto& stream = info["streams"][0];
        EXPECT_EQ(stream["codec_type"], "video");
        EXPECT_EQ(stream["codec_name"], "h264");
        EXPECT_EQ(stream["pix_fmt"], "yuv420p");
        EXPECT_EQ(stream["width"], 512);
        EXPECT_EQ(stream["height"], 288);
        EXPECT_FALSE(info["format"].value("tags", nlohmann::json::object()).contains("title")) << probe->stdout_text;
        EXPECT_EQ(probe->stdout_text.find("张三"), std::string::npos);
        EXPECT_EQ(temp_entries().size(), 1u);
    }
    EXPECT_TRUE(temp_entries().empty());
}

TEST_F(ExperienceMediaTest, RefusalsLeaveNothingBehind) {
    // A playlist named as a video: the forced MP4 demuxer cannot read it, so no address in it is opened.
    fs::write_file(drafts / "playlist.mp4",
                   "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile:///etc/passwd\n#EXTINF:1,\n"
                   "http://127.0.0.1:9/x.ts\n#EXT-X-ENDLIST\n");
    fs::write_file(drafts / "notes.txt", "text");
    fs::write_file(drafts / "header.png", test::png_declaring(64, 64));
    const bool have_ffmpeg = test::make_picture(drafts / "photo.png", 64, 64);
    struct Case {
        stdfs::path source;
        std::string kind;
        std::string program;
        std::string error_start;
    };
    // A pipe would hold ffmpeg up for ever, and a link may lead anywhere: neither is read.
    ASSERT_EQ(::mkfifo((drafts / "pipe.png").c_str(), 0600), 0);
    stdfs::create_symlink("/etc/passwd", drafts / "link.mp4");
    std::vector<Case> cases{
        {drafts / "notes.txt", "image", "ffmpeg", "unsupported image file type: .txt"},
        {drafts / "pipe.png", "image", "ffmpeg", "unreadable image file: "},
        {drafts / "link.mp4", "video", "ffmpeg", "unreadable video file: "},
        {drafts / "photo.png", "video", "ffmpeg", "unsupported video file type: .png"},
        {drafts / "header.png", "image", (dir.path() / "no-ffmpeg").string(), "ffmpeg could not run: "},
    };
    // Pictures ffmpeg would spend gigabytes on are refused from their header, as the program's own
    // readers refuse them (the formats taken here are fewer).
    for (const auto& picture : test::costly_pictures()) {
        fs::write_file(drafts / (picture.name + ".png"), picture.bytes);
        cases.push_back({drafts / (picture.name + ".png"), "image", "ffmpeg",
                         picture.refusal.substr(0, picture.refusal.find("; only"))});
    }
    for (const auto& bomb : test::picture_bombs()) {
        fs::write_file(drafts / (bomb.name + ".png"), bomb.bytes);
        cases.push_back({drafts / (bomb.name + ".png"), "image", "ffmpeg", test::over_limit_text(bomb.side)});
    }
    if (have_ffmpeg) cases.push_back({drafts / "playlist.mp4", "video", "ffmpeg", "ffmpeg failed (exit status: "});
    for (const Case& c : cases) {
        auto sanitized = experience_media::sanitize(c.source, c.kind, options(c.program));
        ASSERT_FALSE(sanitized) << c.source;
        EXPECT_TRUE(sanitized.error().starts_with(c.error_start)) << sanitized.error();
    }
    EXPECT_TRUE(temp_entries().empty());
}

}  // namespace
}  // namespace nuvra
