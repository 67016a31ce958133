// The document, image, media and table operations of the data tools on real files: previews, image
// facts and resizing through libvips, ffprobe and ffmpeg by their bare names, CSV and XLSX output.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <vips/vips.h>

#include <cstdlib>
#include <fstream>
#include <tuple>

#include <fmt/format.h>

#include "common/process.hpp"
#include "common/vips.hpp"
#include "common/zip_reader.hpp"
#include "files/data_tools.hpp"
#include "files_fixture.hpp"
#include "support/picture_bombs.hpp"
#include "support/temp_home.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using Rows = std::vector<std::vector<std::string>>;

// Writes a width × height image of `bands` bands in the format of the path's extension.
void write_image(const stdfs::path& path, int width, int height, int bands) {
    vips::ensure_started();
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * bands);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7);
    vips::Ref<VipsImage> image(
        vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, bands, VIPS_FORMAT_UCHAR));
    ASSERT_TRUE(image);
    if (bands <= 2) image.get()->Type = VIPS_INTERPRETATION_B_W;
    stdfs::create_directories(path.parent_path());
    ASSERT_EQ(vips_image_write_to_file(image.get(), path.c_str(), nullptr), 0) << vips::take_error();
}

std::pair<int, int> image_size(const stdfs::path& path) {
    vips::Ref<VipsImage> image(vips_image_new_from_file(path.c_str(), nullptr));
    if (!image) return {0, 0};
    return {vips_image_get_width(image.get()), vips_image_get_height(image.get())};
}

using test::ScopedEnv;

class DataToolOps : public test::FilesTest {
  protected:
    DataToolResult<DataToolOutput> run(DataToolRequest request) const { return data.execute(*service, request); }
    std::string error_of(DataToolRequest request) const {
        auto done = run(std::move(request));
        return done ? std::string("succeeded") : done.error().display();
    }
    DataToolRequest op(std::string name) const { return DataToolRequest{.operation = std::move(name)}; }
    DataToolRequest read(std::string name, const stdfs::path& source) const {
        DataToolRequest request = op(std::move(name));
        request.source = source.string();
        return request;
    }
    DataToolRequest table(std::string name, const stdfs::path& destination, Rows rows) const {
        DataToolRequest request = op(std::move(name));
        request.destination = destination.string();
        request.rows = std::move(rows);
        return request;
    }
    DataToolRequest resize(const stdfs::path& source, const stdfs::path& destination, std::uint32_t width,
                           std::uint32_t height) const {
        DataToolRequest request = read("image_resize", source);
        request.destination = destination.string();
        request.width = width;
        request.height = height;
        return request;
    }

    DataToolService data;
};

TEST_F(DataToolOps, DocumentPreviewLowersTheExtensionAndRefusesOthers) {
    write(root / "NOTES.TXT", "第一行\nsecond");
    auto text = run(read("document_preview", root / "NOTES.TXT"));
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(text->details["kind"], "text");
    EXPECT_EQ(text->details["title"], "NOTES.TXT");
    EXPECT_EQ(text->details["text"], "第一行\nsecond");
    EXPECT_EQ(text->count, 0u);

    write(root / "list.csv", "a,b\n1,2\n");
    auto csv = run(read("document_preview", root / "list.csv"));
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->count, 2u);
    EXPECT_EQ(csv->details["rows"], Json::parse(R"([["a","b"],["1","2"]])"));

    write(root / "tool.exe", "MZ");
    EXPECT_EQ(error_of(read("document_preview", root / "tool.exe")),
              "document operation failed: preview is unsupported for exe");
    EXPECT_EQ(error_of(op("document_preview")), "invalid data operation: source is required");
}

TEST_F(DataToolOps, ImageInfoNamesFormatAndLayoutAndDecodesFully) {
    write_image(root / "logo.png", 6, 4, 4);
    write_image(root / "grey.jpg", 8, 8, 1);
    const struct {
        const char* file;
        const char* format;
        const char* color;
        int width;
    } cases[] = {{"logo.png", "png", "Rgba8", 6}, {"grey.jpg", "jpeg", "L8", 8}};
    for (const auto& c : cases) {
        auto info = run(read("image_info", root / c.file));
        ASSERT_TRUE(info) << c.file << ": " << info.error().display();
        EXPECT_EQ(info->details, (Json{{"width", c.width}, {"height", c.width == 6 ? 4 : 8}, {"format", c.format},
                                       {"color", c.color}}))
            << c.file;
        EXPECT_EQ(info->count, 1u);
    }

    // A PNG named .gif: the bytes decide.
    stdfs::copy_file(root / "logo.png", root / "really-png.gif");
    EXPECT_EQ(run(read("image_info", root / "really-png.gif"))->details["format"], "png");

    // Truncated pixel data fails; a huge header is refused before any decoding.
    const std::string whole = *fs::read_file(root / "grey.jpg");
    write(root / "cut.jpg", whole.substr(0, whole.size() / 2));
    EXPECT_TRUE(error_of(read("image_info", root / "cut.jpg")).starts_with("image operation failed: "));
    write(root / "huge.png", test::png_declaring(100'000, 100'000));
    EXPECT_EQ(error_of(read("image_info", root / "huge.png")),
              "image operation failed: image of 100000x100000 pixels exceeds the decoding limit of 32768 pixels a "
              "side and 268435456 in all");
    // Content of no format read here is refused by the name of the format it is in, where it has one,
    // whatever its extension says.
    const std::string only = "; only PNG, JPEG, WebP or GIF pictures are read";
    const struct {
        const char* name;
        std::string bytes;
        std::string refusal;
    } unread[] = {
        {"plain.txt", "not an image", "unrecognised image format" + only},
        {"text.png", "not an image", "unrecognised image format" + only},
        {"bitmap.png", "BM" + std::string(60, '\0'), "unsupported image format (BMP)" + only},
        {"icon.jpg", std::string("\0\0\1\0\1\0", 6) + std::string(60, '\0'), "unsupported image format (ICO)" + only},
        {"layers.gif", "8BPS" + std::string(60, '\0'), "unsupported image format (PSD)" + only},
        {"photo.webp", "P6\n4 4\n255\n" + std::string(48, '\0'), "unsupported image format (PPM)" + only},
    };
    for (const auto& u : unread) {
        write(root / u.name, u.bytes);
        EXPECT_EQ(error_of(read("image_info", root / u.name)), "image operation failed: " + u.refusal) << u.name;
    }
}

TEST_F(DataToolOps, ImageResizeFitsTheBoxWithExactSizes) {
    write_image(root / "wide.jpg", 4000, 3000, 3);
    auto shrunk = run(resize(root / "wide.jpg", root / "out" / "small.png", 1000, 1000));
    ASSERT_TRUE(shrunk) << shrunk.error().display();
    EXPECT_EQ(shrunk->details, (Json{{"width", 1000}, {"height", 750}}));
    EXPECT_EQ(shrunk->destination, (root / "out" / "small.png").string());
    EXPECT_EQ(image_size(root / "out" / "small.png"), std::make_pair(1000, 750));
    EXPECT_EQ(test::names_in(root / "out"), std::vector<std::string>{"small.png"});

    write_image(root / "tiny.png", 100, 50, 4);
    for (const char* name : {"big.webp", "big.jpeg", "big.gif"}) {
        auto grown = run(resize(root / "tiny.png", root / "out" / name, 400, 400));
        ASSERT_TRUE(grown) << name << ": " << grown.error().display();
        EXPECT_EQ(image_size(root / "out" / name), std::make_pair(400, 200)) << name;
    }
}

TEST_F(DataToolOps, ImageResizeRefusals) {
    write_image(root / "tiny.png", 100, 50, 3);
    write_image(root / "dot.png", 1, 1, 3);
    stdfs::copy_file(root / "tiny.png", root / "named.jpg");
    write(root / "taken.png", "x");
    const struct {
        DataToolRequest request;
        std::string error;
        const char* absent;  // a destination that must not exist afterwards
    } cases[] = {
        {resize(root / "tiny.png", root / "out.bmp", 10, 10), "image operation failed: the image format bmp cannot be written",
         "out.bmp"},
        {resize(root / "tiny.png", root / "out.tiff", 10, 10),
         "image operation failed: the image format tiff cannot be written", "out.tiff"},
        {resize(root / "tiny.png", root / "noext", 10, 10),
         "image operation failed: the destination has no image file extension", "noext"},
        {resize(root / "tiny.png", root / "w0.png", 0, 10), "invalid data operation: width is required", "w0.png"},
        {resize(root / "tiny.png", root / "h0.png", 10, 0), "invalid data operation: height is required", "h0.png"},
        {resize(root / "tiny.png", root / "taken.png", 10, 10), "invalid data operation: destination already exists",
         nullptr},
        // Resized images are held to the limits of decoded ones, before any pixel is computed.
        {resize(root / "dot.png", root / "vast.png", 10'000'000, 10'000'000),
         "image operation failed: resized image of 10000000x10000000 pixels exceeds the limit of 32768 pixels a side "
         "and 268435456 in all",
         "vast.png"},
        {resize(root / "tiny.png", root / "many.png", 32'768, 32'768),
         "image operation failed: resized image of 32768x16384 pixels exceeds the limit of 32768 pixels a side and "
         "268435456 in all",
         "many.png"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.request), c.error);
        if (c.absent) {
            EXPECT_FALSE(stdfs::exists(root / c.absent)) << c.absent;
        }
    }
    // Nothing but the sources: no temporary file is left behind.
    EXPECT_EQ(test::names_in(root),
              (std::vector<std::string>{"dot.png", "named.jpg", "taken.png", "tiny.png"}));
    // A PNG named .jpg goes to the JPEG loader by its name, which refuses it.
    EXPECT_TRUE(error_of(resize(root / "named.jpg", root / "x.png", 10, 10)).starts_with("image operation failed: "));
    EXPECT_EQ(*fs::read_file(root / "taken.png"), "x");
}

TEST_F(DataToolOps, CsvWriteQuotesAndChecksRecordLengths) {
    auto written = run(table("csv_write", root / "out" / "list.txt",
                             {{"plain", "with,comma", "say \"hi\"", "two\nlines"}, {"a", "", "c", "d"}}));
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(written->count, 2u);
    EXPECT_EQ(*fs::read_file(root / "out" / "list.txt"),
              "plain,\"with,comma\",\"say \"\"hi\"\"\",\"two\nlines\"\na,,c,d\n");
    EXPECT_EQ(test::names_in(root / "out"), std::vector<std::string>{"list.txt"});

    ASSERT_TRUE(run(table("csv_write", root / "single.csv", {{""}, {}, {"x"}})));
    EXPECT_EQ(*fs::read_file(root / "single.csv"), "\"\"\n\"\"\nx\n");
    auto empty = run(table("csv_write", root / "empty.csv", {}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->count, 0u);
    EXPECT_EQ(*fs::read_file(root / "empty.csv"), "");

    EXPECT_EQ(error_of(table("csv_write", root / "ragged.csv", {{"a", "b"}, {"a", "b", "c"}})),
              "spreadsheet operation failed: CSV error: found record with 3 fields, but the previous record has 2 fields");
    EXPECT_FALSE(stdfs::exists(root / "ragged.csv"));
    EXPECT_EQ(test::names_in(root), (std::vector<std::string>{"empty.csv", "out", "single.csv"}));

    EXPECT_EQ(error_of(table("csv_write", root / "empty.csv", {{"x"}})),
              "invalid data operation: destination already exists");
    EXPECT_EQ(error_of(op("csv_write")), "invalid data operation: rows are required");
}

TEST_F(DataToolOps, TableLimits) {
    Rows rows(100'000, std::vector<std::string>{"1"});
    auto largest = run(table("csv_write", root / "max.csv", rows));
    ASSERT_TRUE(largest) << largest.error().display();
    EXPECT_EQ(largest->count, 100'000u);
    rows.emplace_back(std::vector<std::string>{"1"});
    const std::string limit = "invalid data operation: table exceeds 100000 rows or 1000 columns";
    EXPECT_EQ(error_of(table("csv_write", root / "more.csv", rows)), limit);
    EXPECT_EQ(error_of(table("xlsx_write", root / "wide.xlsx", {std::vector<std::string>(1001, "x")})), limit);
    EXPECT_FALSE(stdfs::exists(root / "more.csv"));
}

TEST_F(DataToolOps, XlsxWriteKeepsTextAndRowPlaces) {
    auto written = run(table("xlsx_write", root / "out" / "book.xlsx", {{}, {"007", "=1+1", ""}}));
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(written->count, 2u);
    EXPECT_EQ(test::names_in(root / "out"), std::vector<std::string>{"book.xlsx"});
    auto book = zip::ZipReader::open(root / "out" / "book.xlsx");
    ASSERT_TRUE(book);
    const std::string workbook = *book->read("xl/workbook.xml");
    EXPECT_NE(workbook.find("name=\"Sheet1\""), std::string::npos);
    const std::string sheet = *book->read("xl/worksheets/sheet1.xml");
    EXPECT_EQ(sheet.find("<row r=\"1\""), std::string::npos);
    EXPECT_NE(sheet.find("<c r=\"A2\" t=\"s\">"), std::string::npos);
    EXPECT_NE(sheet.find("<c r=\"B2\" t=\"s\">"), std::string::npos);
    EXPECT_EQ(sheet.find("C2"), std::string::npos);
    EXPECT_EQ(sheet.find("<f>"), std::string::npos);
    const std::string strings = *book->read("xl/sharedStrings.xml");
    EXPECT_NE(strings.find("<t>007</t>"), std::string::npos);
    EXPECT_NE(strings.find("<t>=1+1</t>"), std::string::npos);

    std::string longest;
    for (int i = 0; i < 32'767; ++i) longest += "表";
    EXPECT_TRUE(run(table("xlsx_write", root / "longest.xlsx", {{longest}})));
    EXPECT_EQ(error_of(table("xlsx_write", root / "too-long.xlsx", {{longest + "x"}})),
              "spreadsheet operation failed: String exceeds Excel's limit of 32,767 characters.");
    EXPECT_FALSE(stdfs::exists(root / "too-long.xlsx"));
}

class DataToolMedia : public DataToolOps {
  protected:
    void SetUp() override {
        DataToolOps::SetUp();
        auto made = process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "sine=frequency=440:duration=0.2", (root / "tone.wav").string()});
        ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_text : made.error().display());
    }
    DataToolRequest convert(const stdfs::path& source, const stdfs::path& destination) const {
        DataToolRequest request = read("media_convert", source);
        request.destination = destination.string();
        return request;
    }
};

TEST_F(DataToolMedia, ProbeCountsStreamsAndPassesFfprobeErrors) {
    auto probed = run(read("media_probe", root / "tone.wav"));
    ASSERT_TRUE(probed) << probed.error().display();
    EXPECT_EQ(probed->count, 1u);
    EXPECT_EQ(probed->details["streams"][0]["codec_type"], "audio");

    write(root / "noise.mp4", "not a movie");
    const std::string failed = error_of(read("media_probe", root / "noise.mp4"));
    EXPECT_TRUE(failed.starts_with("media process failed: ")) << failed;
    EXPECT_NE(failed.find("noise.mp4"), std::string::npos) << failed;

    const stdfs::path empty = base / "empty-bin";
    stdfs::create_directories(empty);
    ScopedEnv path("PATH", empty.string());
    EXPECT_EQ(error_of(read("media_probe", root / "tone.wav")),
              "media dependency unavailable: No such file or directory");
    EXPECT_EQ(error_of(convert(root / "tone.wav", root / "x.mp3")),
              "media dependency unavailable: No such file or directory");
    EXPECT_FALSE(stdfs::exists(root / "x.mp3"));
}

TEST_F(DataToolMedia, ConvertEchoesFormatAndRemovesFailedOutput) {
    DataToolRequest request = convert(root / "tone.wav", root / "out" / "tone.flac");
    request.format = "mp3";
    auto converted = run(request);
    ASSERT_TRUE(converted) << converted.error().display();
    EXPECT_EQ(converted->details, (Json{{"format", "mp3"}}));
    EXPECT_EQ(run(read("media_probe", root / "out" / "tone.flac"))->details["format"]["format_name"], "flac");
    EXPECT_EQ(run(convert(root / "tone.wav", root / "plain.wav"))->details, (Json{{"format", nullptr}}));

    write(root / "noise.mp4", "not a movie");
    const std::string failed = error_of(convert(root / "noise.mp4", root / "broken.wav"));
    EXPECT_TRUE(failed.starts_with("media process failed: ")) << failed;
    EXPECT_FALSE(stdfs::exists(root / "broken.wav"));
}

TEST_F(DataToolMedia, AProgramPastTheTimeLimitIsKilled) {
    const stdfs::path bin = base / "slow-bin";
    stdfs::create_directories(bin);
    write(bin / "ffmpeg",
          "#!/bin/sh\nfor a in \"$@\"; do out=\"$a\"; done\necho partial > \"$out\"\nexec sleep 600\n");
    stdfs::permissions(bin / "ffmpeg", stdfs::perms::owner_all);
    ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    data.media_time_limit = std::chrono::seconds(1);
    EXPECT_EQ(error_of(convert(root / "tone.wav", root / "slow.wav")), "media process failed: timed out after 1 s");
    EXPECT_FALSE(stdfs::exists(root / "slow.wav"));
}

TEST_F(DataToolMedia, OneFileIsReadAndNothingItNames) {
    const stdfs::path secret = outside / "secret.mp4";
    const stdfs::path picture = outside / "secret.png";
    for (const auto& [source, frames, target] : {std::tuple{"testsrc=size=32x32:rate=5", "5", secret},
                                                 std::tuple{"color=red:size=16x16", "1", picture}}) {
        auto made = process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", source,
                                  "-frames:v", frames, target.string()});
        ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_text : made.error().display());
    }
    const std::string playlist =
        fmt::format("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n{}\n#EXT-X-ENDLIST\n", secret.string());
    // What the lists inside the root reach: links from the root to the files outside it.
    stdfs::create_symlink(secret, root / "link.mp4");
    stdfs::create_symlink(picture, root / "shot1.png");
    stdfs::copy_file(picture, root / "shot%d.png");

    struct Case {
        std::string name;
        std::string content;
    };
    const std::vector<Case> cases{
        {"playlist.m3u8", playlist},
        {"playlist.mp4", playlist},
        {"list.ffconcat", "ffconcat version 1.0\nfile link.mp4\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        write(root / c.name, c.content);
        const std::string probed = error_of(read("media_probe", root / c.name));
        EXPECT_TRUE(probed.starts_with("media process failed: ")) << c.name << ": " << probed;
        EXPECT_EQ(probed.find(secret.string()), std::string::npos) << c.name << ": " << probed;
        const stdfs::path stolen = root / fmt::format("stolen-{}.mp4", ++n);
        const std::string converted = error_of(convert(root / c.name, stolen));
        EXPECT_TRUE(converted.starts_with("media process failed: ")) << c.name << ": " << converted;
        EXPECT_FALSE(stdfs::exists(stolen)) << c.name;
    }
    // A name is never read as a pattern: as an image sequence, "shot%d.png" would be shot1.png and on.
    auto one_picture = run(read("media_probe", root / "shot%d.png"));
    ASSERT_TRUE(one_picture) << one_picture.error().display();
    EXPECT_EQ(one_picture->details["format"]["format_name"], "png_pipe");
    EXPECT_EQ(one_picture->details["format"]["filename"], "file:" + (root / "shot%d.png").string());
    // The refusal names the allowed formats in a few words.
    EXPECT_NE(error_of(read("media_probe", root / "playlist.m3u8")).find("'single-file formats'"),
              std::string::npos);

    stdfs::copy_file(secret, root / "clip.mp4");
    auto probed = run(read("media_probe", root / "clip.mp4"));
    ASSERT_TRUE(probed) << probed.error().display();
    EXPECT_EQ(probed->count, 1u);
}

TEST_F(DataToolMedia, TheConfiguredFfmpegConverts) {
    const stdfs::path stub = base / "configured-ffmpeg";
    write(stub, "#!/bin/sh\necho 'the configured ffmpeg ran' >&2\nexit 1\n");
    stdfs::permissions(stub, stdfs::perms::owner_all);
    ScopedEnv configured("NUVRA_FFMPEG_PATH", stub.string());
    EXPECT_EQ(error_of(convert(root / "tone.wav", root / "x.mp3")),
              "media process failed: the configured ffmpeg ran\n");
}

}  // namespace
}  // namespace nuvra
