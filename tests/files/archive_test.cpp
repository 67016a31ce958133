// The data tools' ZIP operations: limits and the safe-name rule on crafted archives, unpacking all or
// nothing, and packing order, time stamp, method and refusals.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <functional>

#include "files/archive.hpp"
#include "files/data_tools.hpp"
#include "files_fixture.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// One stored entry of a hand-made archive: its name, its bytes, and the unpacked size it declares.
struct RawEntry {
    std::string name;
    std::string data;
    std::optional<std::uint32_t> declared;
    std::uint32_t external = 0;  // external attributes (a link: 0120777 << 16)
    std::uint16_t flags = 0;
};

// A plain ZIP written byte by byte, so the central directory can say what no library would write.
std::string raw_zip(const std::vector<RawEntry>& entries) {
    std::string out, central;
    for (const auto& e : entries) {
        const auto offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t crc = crc32(e.data);
        const auto size = static_cast<std::uint32_t>(e.data.size());
        const std::uint32_t declared = e.declared.value_or(size);
        put32(out, 0x04034b50);
        put16(out, 20), put16(out, e.flags), put16(out, 0), put16(out, 0), put16(out, 0x21);
        put32(out, crc), put32(out, size), put32(out, declared);
        put16(out, static_cast<std::uint32_t>(e.name.size())), put16(out, 0);
        out += e.name;
        out += e.data;
        put32(central, 0x02014b50);
        put16(central, 0x0314), put16(central, 20), put16(central, e.flags), put16(central, 0);
        put16(central, 0), put16(central, 0x21);
        put32(central, crc), put32(central, size), put32(central, declared);
        put16(central, static_cast<std::uint32_t>(e.name.size())), put16(central, 0), put16(central, 0);
        put16(central, 0), put16(central, 0), put32(central, e.external), put32(central, offset);
        central += e.name;
    }
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0), put16(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size())), put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size())), put32(out, central_offset), put16(out, 0);
    return out;
}

std::vector<RawEntry> empty_entries(std::size_t count) {
    std::vector<RawEntry> entries;
    for (std::size_t i = 0; i < count; ++i) entries.push_back({"e" + std::to_string(i), "", {}});
    return entries;
}

// The names, methods and DOS times of an archive's central directory, in order.
struct Stored {
    std::string name;
    std::uint16_t method, time, date;
};
std::vector<Stored> central_directory(const std::string& bytes) {
    std::vector<Stored> found;
    auto u16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                          (static_cast<unsigned char>(bytes[at + 1]) << 8));
    };
    for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4)) {
        const std::size_t name_length = u16(at + 28);
        found.push_back({bytes.substr(at + 46, name_length), u16(at + 10), u16(at + 12), u16(at + 14)});
    }
    return found;
}

class Archives : public test::FilesTest {
  protected:
    DataToolResult<DataToolOutput> run(const DataToolRequest& r) { return data.execute(*service, r); }

    DataToolResult<DataToolOutput> extract(const stdfs::path& zip, const stdfs::path& destination) {
        DataToolRequest r{"archive_extract", zip.string(), {}, destination.string(), {}, {}, {}, {}};
        return run(r);
    }
    DataToolResult<DataToolOutput> pack(std::vector<stdfs::path> sources, const stdfs::path& destination) {
        DataToolRequest r{"archive_create", {}, std::vector<std::string>{}, destination.string(), {}, {}, {}, {}};
        for (const auto& s : sources) r.sources->push_back(s.string());
        return run(r);
    }
    stdfs::path zip_of(std::string_view name, const std::vector<RawEntry>& entries) {
        const stdfs::path path = root / name;
        write(path, raw_zip(entries));
        return path;
    }

    DataToolService data;
};

TEST(ArchiveNames, TheSafeNameRuleKeepsEveryEntryInsideItsFolder) {
    const struct {
        std::string name;
        bool safe;
    } cases[] = {
        {"../evil.txt", false},     {"/etc/x", false},      {std::string("a\0b", 3), false},
        {"a/../b.txt", true},       {"a/../../b.txt", false}, {"..\\evil.txt", true},
        {"./a/./b/", true},         {"a//b", true},         {"..", false},
        {"", true},
    };
    for (const auto& c : cases) EXPECT_EQ(archive::safe_entry_name(c.name), c.safe) << c.name;
}

TEST_F(Archives, AnUnsafeEntryLeavesNoDestinationFolderBehind) {
    const auto zip = zip_of("evil.zip", {{"first.txt", "1", {}}, {"dir/", "", {}}, {"../evil.txt", "x", {}}});
    auto done = extract(zip, root / "out");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), "archive operation failed: archive contains an unsafe path");
    EXPECT_FALSE(stdfs::exists(root / "out"));
    EXPECT_FALSE(stdfs::exists(root / "evil.txt"));
    EXPECT_FALSE(extract(zip_of("abs.zip", {{"/etc/x", "x", {}}}), root / "out"));
    EXPECT_FALSE(stdfs::exists(root / "out"));
}

TEST_F(Archives, SafeNamesLandWhereTheyPointAndLinksBecomePlainFiles) {
    const auto zip = zip_of("ok.zip", {{"a/../b.txt", "b", {}},
                                       {"..\\evil.txt", "e", {}},
                                       {"link", "target/elsewhere", {}, 0120777u << 16},
                                       {"d/", "", {}},
                                       {"b.txt", "again", {}}});
    auto done = extract(zip, root / "out");
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->count, 5u);
    EXPECT_EQ(done->source, (root / "ok.zip").string());
    EXPECT_EQ(done->destination, (root / "out").string());
    EXPECT_EQ(*fs::read_file(root / "out" / "b.txt"), "again");  // a later entry of one name wins
    EXPECT_TRUE(stdfs::is_directory(root / "out" / "a"));
    EXPECT_EQ(*fs::read_file(root / "out" / "..\\evil.txt"), "e");
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(root / "out" / "link")));
    EXPECT_EQ(*fs::read_file(root / "out" / "link"), "target/elsewhere");
    EXPECT_TRUE(stdfs::is_directory(root / "out" / "d"));
}

TEST_F(Archives, EntryCountAndDeclaredSizeAreCheckedBeforeAnythingIsWritten) {
    auto exact = extract(zip_of("20000.zip", empty_entries(20'000)), root / "exact");
    ASSERT_TRUE(exact) << exact.error().display();
    EXPECT_EQ(exact->count, 20'000u);
    auto over = extract(zip_of("20001.zip", empty_entries(20'001)), root / "over");
    EXPECT_EQ(over.error().display(), "archive operation failed: archive has too many entries");
    EXPECT_FALSE(stdfs::exists(root / "over"));

    // 5 x (4 GiB - 2) + 10 = 21474836480 declared bytes (4 GiB - 1 would announce a Zip64 field); nothing
    // that large is on disk.
    auto declaring = [](std::uint32_t last) {
        std::vector<RawEntry> entries;
        for (int i = 0; i < 5; ++i) entries.push_back({"big" + std::to_string(i), "", 0xFFFFFFFEu});
        entries.push_back({"last", "", last});
        return entries;
    };
    auto at_limit = extract(zip_of("limit.zip", declaring(10)), root / "limit");
    ASSERT_TRUE(at_limit) << at_limit.error().display();  // an entry may yield less than it declares
    EXPECT_EQ(at_limit->count, 6u);
    auto above = extract(zip_of("above.zip", declaring(11)), root / "above");
    EXPECT_EQ(above.error().display(), "archive operation failed: extracted content exceeds 20GB");
    EXPECT_FALSE(stdfs::exists(root / "above"));
}

TEST_F(Archives, AnEntryThatYieldsMoreThanItDeclaresIsStopped) {
    // Packed normally, then both headers patched to declare 10 bytes for a mebibyte of zeros.
    write(root / "zeros" / "z.bin", std::string(1 << 20, '\0'));
    ASSERT_TRUE(pack({root / "zeros" / "z.bin"}, root / "bomb.zip"));
    std::string bytes = *fs::read_file(root / "bomb.zip");
    const std::size_t local = bytes.find("PK\x03\x04");
    const std::size_t central = bytes.find("PK\x01\x02");
    for (std::size_t at : {local + 22, central + 24}) {
        bytes[at] = 10;
        bytes[at + 1] = bytes[at + 2] = bytes[at + 3] = 0;
    }
    ASSERT_TRUE(fs::write_file(root / "bomb.zip", bytes));
    auto done = extract(root / "bomb.zip", root / "out");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), "archive operation failed: archive entry exceeds its declared size");
    EXPECT_FALSE(stdfs::exists(root / "out"));
}

TEST_F(Archives, ExtractionNeedsANewFolderAndAnEmptyArchiveMakesAnEmptyOne) {
    stdfs::create_directories(root / "taken");
    write(root / "taken" / "mine.txt", "mine");
    const auto zip = zip_of("one.zip", {{"x.txt", "x", {}}});
    EXPECT_EQ(extract(zip, root / "taken").error().display(), "invalid data operation: destination already exists");
    EXPECT_EQ(*fs::read_file(root / "taken" / "mine.txt"), "mine");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(root / "taken"), stdfs::directory_iterator()), 1);

    auto empty = extract(zip_of("empty.zip", {}), root / "deep" / "empty");
    ASSERT_TRUE(empty) << empty.error().display();
    EXPECT_EQ(empty->count, 0u);
    EXPECT_TRUE(stdfs::is_empty(root / "deep" / "empty"));
    // An encrypted entry cannot be opened.
    auto encrypted = extract(zip_of("enc.zip", {{"s.txt", "xxxxxxxxxxxxx", {}, 0, 1}}), root / "enc");
    ASSERT_FALSE(encrypted);
    EXPECT_EQ(encrypted.error().kind(), DataToolError::Kind::Archive);
    EXPECT_FALSE(stdfs::exists(root / "enc"));
}

TEST_F(Archives, ListingReportsTheFirstTwentyThousandEntries) {
    DataToolRequest r{"archive_list", (root / "l.zip").string(), {}, {}, {}, {}, {}, {}};
    zip_of("l.zip", {{"a/", "", {}}, {"a/b.txt", "hello", {}}});
    auto listed = run(r);
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(json_record::dump(json_record::to_ordered(*listed)),
              R"({"operation":"archive_list","source":")" + (root / "l.zip").string() +
                  R"(","destination":null,"count":2,"details":{"entries":[{"isDirectory":true,"name":"a/","sizeBytes":0},{"isDirectory":false,"name":"a/b.txt","sizeBytes":5}],"truncated":false}})");
    zip_of("l.zip", empty_entries(20'001));
    listed = run(r);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->count, 20'000u);
    EXPECT_EQ(listed->details["truncated"], true);
    write(root / "not.zip", "plain text");
    r.source = (root / "not.zip").string();
    EXPECT_EQ(run(r).error().kind(), DataToolError::Kind::Archive);
}

TEST_F(Archives, PackingWalksEachSourceWithDeflateAndTheFixedTime) {
    write(root / "photos" / "a.jpg", std::string(5000, 'a'));
    write(root / "photos" / "sub" / "b.png", "b");
    write(root / "single.txt", "s");
    auto done = pack({root / "photos", root / "single.txt"}, root / "out" / "pack.zip");
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(json_record::dump(json_record::to_ordered(*done)),
              R"({"operation":"archive_create","source":null,"destination":")" + (root / "out" / "pack.zip").string() +
                  R"(","count":3,"details":{}})");
    const std::string bytes = *fs::read_file(root / "out" / "pack.zip");
    EXPECT_EQ(test::names_in(root / "out"), std::vector<std::string>{"pack.zip"});
    EXPECT_EQ(bytes.find("PK\x06\x06"), std::string::npos);  // no Zip64 record
    const auto stored = central_directory(bytes);
    std::vector<std::string> names;
    for (const auto& s : stored) {
        names.push_back(s.name);
        EXPECT_EQ(s.time, 0) << s.name;
        EXPECT_EQ(s.date, 0x21) << s.name;
        if (!s.name.ends_with('/')) {
            EXPECT_EQ(s.method, ZIP_CM_DEFLATE) << s.name;
        }
    }
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0], "photos/");
    EXPECT_EQ(names[4], "single.txt");
    // A folder comes before its content, and its whole content before the next item beside it.
    const std::vector<std::string> a_first{"photos/", "photos/a.jpg", "photos/sub/", "photos/sub/b.png", "single.txt"};
    const std::vector<std::string> sub_first{"photos/", "photos/sub/", "photos/sub/b.png", "photos/a.jpg", "single.txt"};
    EXPECT_TRUE(names == a_first || names == sub_first);

    auto back = extract(root / "out" / "pack.zip", root / "back");
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*fs::read_file(root / "back" / "photos" / "a.jpg"), std::string(5000, 'a'));
    EXPECT_EQ(pack({root / "single.txt"}, root / "out" / "pack.zip").error().display(),
              "invalid data operation: destination already exists");
}

TEST_F(Archives, PackingTheFolderThatReceivesTheArchiveLeavesTheArchiveOut) {
    write(root / "box" / "a.txt", "a");
    write(root / "box" / "sub" / "b.txt", "b");
    const struct {
        const char* label;
        std::vector<stdfs::path> sources;
        stdfs::path destination;
    } cases[] = {
        {"beside the content", {root / "box"}, root / "box" / "box.zip"},
        {"in a new sub-folder", {root / "box"}, root / "box" / "out" / "box.zip"},
        {"from the root above it", {root}, root / "box" / "all.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto done = pack(c.sources, c.destination);
        ASSERT_TRUE(done) << done.error().display();
        std::vector<std::string> names;
        for (const auto& stored : central_directory(*fs::read_file(c.destination))) names.push_back(stored.name);
        for (const auto& name : names) {
            EXPECT_FALSE(name.ends_with(".zip")) << name;
            EXPECT_FALSE(name.ends_with(".part")) << name;
        }
        EXPECT_EQ(std::ranges::count(names, "box/sub/b.txt") + std::ranges::count(names, "root/box/sub/b.txt"), 1);
        stdfs::remove(c.destination);
    }
}

TEST_F(Archives, PackingRefusesLinksSpecialFilesDuplicatesAndHugeFiles) {
    write(root / "one" / "x" / "a.txt", "a");
    write(root / "two" / "x" / "b.txt", "b");
    const struct {
        const char* label;
        std::function<void()> prepare;
        std::vector<stdfs::path> sources;
        const char* error;
    } cases[] = {
        {"a link inside", [&] { stdfs::create_symlink(outside, root / "one" / "x" / "l"); }, {root / "one"},
         "archive operation failed: symbolic links are not archived"},
        {"a pipe inside", [&] {
             stdfs::remove(root / "one" / "x" / "l");
             ASSERT_EQ(::mkfifo((root / "one" / "x" / "p").c_str(), 0600), 0);
         }, {root / "one"}, "archive operation failed: only files and folders are archived"},
        {"x/ twice", [&] { stdfs::remove(root / "one" / "x" / "p"); }, {root / "one" / "x", root / "two" / "x"},
         nullptr},
        {"above 4 GiB - 1", [&] {
             const int fd = ::open((root / "huge.bin").c_str(), O_WRONLY | O_CREAT, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::ftruncate(fd, 4'294'967'296), 0);  // sparse
             ::close(fd);
         }, {root / "huge.bin"}, "archive operation failed: file is too large for a ZIP entry without Zip64"},
        {"no sources", [] {}, {}, "invalid data operation: sources are required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.prepare();
        auto done = pack(c.sources, root / "p.zip");
        ASSERT_FALSE(done);
        if (c.error)
            EXPECT_EQ(done.error().display(), c.error);
        else
            EXPECT_EQ(done.error().kind(), DataToolError::Kind::Archive);
        EXPECT_FALSE(stdfs::exists(root / "p.zip"));
    }
}

TEST_F(Archives, PackingCountsFilesUpToTwentyThousand) {
    for (int i = 0; i < 20'000; ++i) write(root / "many" / ("f" + std::to_string(i)), "");
    stdfs::create_directories(root / "many" / "empty-folder");
    auto done = pack({root / "many"}, root / "ok.zip");
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->count, 20'000u);
    write(root / "many" / "one-more", "");
    EXPECT_EQ(pack({root / "many"}, root / "over.zip").error().display(),
              "archive operation failed: too many input files");
    EXPECT_FALSE(stdfs::exists(root / "over.zip"));
}

TEST_F(Archives, TemporaryNamesAreNewAndTheCommitNeverReplaces) {
    // Links (and leftovers) under the old fixed temporary names neither stop a write nor are followed.
    write(outside / "victim", "keep");
    write(root / "in.txt", "i");
    stdfs::create_symlink(outside / "victim", root / "pack.zip.part");
    stdfs::create_symlink(outside / "victim", root / "pack.csv.part");
    ASSERT_TRUE(pack({root / "in.txt"}, root / "pack.zip"));
    EXPECT_EQ(*fs::read_file(outside / "victim"), "keep");
    EXPECT_EQ(test::names_in(root),
              (std::vector<std::string>{"in.txt", "pack.csv.part", "pack.zip", "pack.zip.part"}));

    // A destination that appears after the check is kept; the finished file, which no name in the folder
    // holds, goes with its object.
    const std::vector<std::string> before = test::names_in(root);
    {
        auto late = service->open_destination(root / "late.zip");
        ASSERT_TRUE(late);
        auto folder = data_tools::prepare_new_file(*late);
        ASSERT_TRUE(folder);
        auto temporary = data_tools::open_temporary(*folder, *late, "zip.part");
        ASSERT_TRUE(temporary);
        EXPECT_FALSE(temporary->named());
        EXPECT_EQ(test::names_in(root), before);
        write(root / "late.zip", "someone else's");
        auto committed = data_tools::commit_temporary(*temporary, *folder, *late);
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error().display(), "data I/O failed: File exists");
        EXPECT_EQ(*fs::read_file(root / "late.zip"), "someone else's");
    }
    stdfs::remove(root / "late.zip");
    EXPECT_EQ(test::names_in(root), before);
}

TEST_F(Archives, UnknownOperationsAreRefusedByName) {
    for (const char* op : {"delete", "ARCHIVE_LIST", "Csv_Write"}) {
        DataToolRequest r{op, {}, {}, {}, {}, {}, {}, {}};
        EXPECT_EQ(run(r).error().display(), std::string("invalid data operation: unsupported operation ") + op);
    }
    DataToolRequest no_source{"archive_list", {}, {}, {}, {}, {}, {}, {}};
    EXPECT_EQ(run(no_source).error().display(), "invalid data operation: source is required");
    DataToolRequest outside_source{"archive_list", (outside / "x.zip").string(), {}, {}, {}, {}, {}, {}};
    write(outside / "x.zip", "");
    EXPECT_EQ(run(outside_source).error().file_error()->kind(), FileToolError::Kind::AccessDenied);
}

}  // namespace
}  // namespace nuvra
