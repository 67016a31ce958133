// Package extraction against archives written byte by byte here, so that declared sizes, modes and entry
// counts can say what a real archiver never would.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "support/temp_home.hpp"
#include "update/update_files.hpp"
#include "update_test_support.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;

using test::ZipEntry;
using test::zip_of;

OwnedFile owned(const ZipEntry& entry) { return {entry.name, crypto::sha256_hex(entry.data)}; }

class Extraction : public ::testing::Test {
  protected:
    update_files::Result<void> extract(const std::vector<ZipEntry>& entries, const std::vector<OwnedFile>& expected) {
        EXPECT_TRUE(fs::write_file(archive, zip_of(entries)));
        return update_files::extract(archive, root, expected);
    }
    std::size_t written() const {
        if (!stdfs::exists(root)) return 0;
        std::size_t count = 0;
        for (const auto& entry : stdfs::recursive_directory_iterator(root)) count += entry.is_regular_file();
        return count;
    }

    test::TempDir dir;
    stdfs::path archive = dir.path() / "package.zip";
    stdfs::path root = dir.path() / "out";
};

TEST_F(Extraction, ListedFilesAreWrittenWithTheirDigests) {
    const ZipEntry a{"app/main.js", "console.log(1)"};
    const ZipEntry docs{"docs/", ""};
    const ZipEntry b{"docs/a.txt", "说明"};
    OwnedFile upper = owned(b);
    for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
    ASSERT_TRUE(fs::write_file(archive, zip_of({a, docs, b})));
    auto done = update_files::extract_with_progress(
        archive, root, {owned(a), upper},
        [&](std::uint64_t at, std::uint64_t of) { steps.emplace_back(at, of); });
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*fs::read_file(root / "app/main.js"), a.data);
    EXPECT_EQ(*fs::read_file(root / "docs/a.txt"), b.data);
    EXPECT_EQ(steps, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 3}, {1, 3}, {2, 3}, {2, 2}}));
}

TEST_F(Extraction, RefusedArchives) {
    const ZipEntry a{"a.txt", "alpha"};
    const ZipEntry b{"b.txt", "beta"};
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        std::vector<OwnedFile> expected;
        std::string text;
    };
    const std::vector<Case> cases{
        {"directory docs/ and file Docs", {{"docs/", ""}, {"Docs", "x"}}, {owned({"Docs", "x"})},
         "ZIP 包存在重复路径。"},
        {"symbolic link", {{"a.txt", "b.txt", std::nullopt, 0120777}}, {owned(a)}, "ZIP 包不得包含链接。"},
        {"unlisted entry", {a, b}, {owned(a)}, "ZIP 包含清单外文件。"},
        {"inventory not listed", {a, {"nuvra-installed-files.json", "{}"}}, {owned(a)}, "ZIP 包含清单外文件。"},
        {"one byte over the declared size", {{"a.txt", "alpha", 4}}, {owned(a)}, "解压大小异常"},
        {"one byte under the declared size", {{"a.txt", "alpha", 6}}, {owned(a)}, "解压文件校验失败。"},
        {"wrong digest", {a}, {{"a.txt", crypto::sha256_hex("other")}}, "解压文件校验失败。"},
        {"listed file missing", {a}, {owned(a), owned(b)}, "包中缺少文件：b.txt"},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        stdfs::remove_all(root, ec);
        auto result = extract(c.entries, c.expected);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.text) << c.what;
    }
    // The missing file is found after the others were written.
    EXPECT_EQ(*fs::read_file(root / "a.txt"), "alpha");
}

TEST_F(Extraction, AnExistingTargetIsLeftUntouched) {
    const ZipEntry a{"a.txt", "alpha"};
    ASSERT_TRUE(stdfs::create_directories(root));
    ASSERT_TRUE(fs::write_file(root / "a.txt", "mine"));
    auto result = extract({a}, {owned(a)});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "File exists (os error 17)");
    EXPECT_EQ(*fs::read_file(root / "a.txt"), "mine");
}

TEST_F(Extraction, DeclaredTotalOfTwoGibibytesPassesTheVolumeCheckAndOneByteMoreDoesNot) {
    // Declared sizes only: the entries hold a few bytes, so the accepted total fails later, at the count.
    const std::uint64_t half = update_files::kMaxExtractedBytes / 2;
    const std::vector<ZipEntry> at_limit{{"a.bin", "a", half}, {"b.bin", "b", half}};
    const std::vector<OwnedFile> expected{owned({"a.bin", "a"}), owned({"b.bin", "b"})};
    EXPECT_EQ(extract(at_limit, expected).error(), "解压文件校验失败。");

    std::error_code ec;
    stdfs::remove_all(root, ec);
    const std::vector<ZipEntry> over{{"a.bin", "a", 1}, {"b.bin", "b", update_files::kMaxExtractedBytes}};
    EXPECT_EQ(extract(over, {owned({"a.bin", "a"}), owned({"b.bin", "b"})}).error(), "更新包解压体积超限。");
}

TEST_F(Extraction, ThirtyThousandEntriesPassAndOneMoreFailsBeforeAnyFileIsWritten) {
    std::vector<ZipEntry> entries;
    std::vector<OwnedFile> expected;
    for (int i = 0; i < 30'000; ++i) {
        entries.push_back({"f/" + std::to_string(i), std::to_string(i)});
        expected.push_back(owned(entries.back()));
    }
    auto done = extract(entries, expected);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(written(), 30'000u);

    std::error_code ec;
    stdfs::remove_all(root, ec);
    entries.push_back({"f/30000", "30000"});
    expected.push_back(owned(entries.back()));
    EXPECT_EQ(extract(entries, expected).error(), "更新包文件过多。");
    EXPECT_EQ(written(), 0u);
}

}  // namespace
}  // namespace nuvra
