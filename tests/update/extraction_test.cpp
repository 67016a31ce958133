// Package extraction against archives written byte by byte here, so that declared sizes, modes and entry
// counts can say what a real archiver never would.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "support/temp_home.hpp"
#include "update/update_files.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;

struct ZipEntry {
    std::string name;
    std::string data;
    std::optional<std::uint64_t> declared;  // the uncompressed size claimed; the data's length by default
    std::uint32_t mode = 0100644;
};

std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A ZIP archive of stored entries, made by Unix.
std::string zip_of(const std::vector<ZipEntry>& entries) {
    std::string out;
    std::string directory;
    for (const ZipEntry& entry : entries) {
        const std::uint64_t offset = out.size();
        const std::uint32_t crc = crc32(entry.data);
        const std::uint64_t declared = entry.declared.value_or(entry.data.size());
        auto common = [&](std::string& to) {
            put(to, 20, 2);  // version needed
            put(to, 0, 2);   // flags
            put(to, 0, 2);   // stored
            put(to, 0, 2);   // time
            put(to, 0x21, 2);  // date 1980-01-01
            put(to, crc, 4);
            put(to, entry.data.size(), 4);
            put(to, declared, 4);
            put(to, entry.name.size(), 2);
            put(to, 0, 2);  // extra
        };
        put(out, 0x04034b50, 4);
        common(out);
        out += entry.name;
        out += entry.data;

        put(directory, 0x02014b50, 4);
        put(directory, (3u << 8) | 20u, 2);  // made by Unix
        common(directory);
        put(directory, 0, 2);  // comment
        put(directory, 0, 2);  // disk
        put(directory, 0, 2);  // internal attributes
        put(directory, static_cast<std::uint64_t>(entry.mode) << 16, 4);
        put(directory, offset, 4);
        directory += entry.name;
    }
    const std::uint64_t directory_offset = out.size();
    out += directory;
    put(out, 0x06054b50, 4);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, entries.size(), 2);
    put(out, entries.size(), 2);
    put(out, directory.size(), 4);
    put(out, directory_offset, 4);
    put(out, 0, 2);
    return out;
}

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
