// FileToolService::execute: listing, search, reading, the conflict strategies and the refusals.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "files/file_tools.hpp"
#include "files_fixture.hpp"
#include "common/text.hpp"
#include "host/trash.hpp"
#include "support/temp_home.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Kind = FileToolError::Kind;

FileToolRequest request(std::string operation) {
    FileToolRequest r;
    r.operation = std::move(operation);
    return r;
}

class FileOperations : public test::FilesTest {
  protected:
    FileToolResult<FileToolOutput> run(const FileToolRequest& r) { return service->execute(r); }

    FileToolResult<FileToolOutput> run(std::string op, std::optional<stdfs::path> source,
                                       std::optional<stdfs::path> destination,
                                       std::optional<ConflictStrategy> conflict = std::nullopt) {
        FileToolRequest r = request(std::move(op));
        if (source) r.source = source->string();
        if (destination) r.destination = destination->string();
        r.conflict = conflict;
        return run(r);
    }

    std::vector<std::string> names(const FileToolOutput& out) {
        std::vector<std::string> found;
        for (const auto& entry : out.entries) found.push_back(entry.name);
        return found;
    }
};

TEST_F(FileOperations, ListReadsTheFirstThousandEntriesSortedByLowerCaseName) {
    for (int i = 0; i < 1500; ++i) write(root / "big" / ((i % 2 ? "F" : "f") + std::to_string(i)), "x");
    auto listed = run("list", root / "big", std::nullopt);
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(listed->count, 1000u);
    ASSERT_EQ(listed->entries.size(), 1000u);
    const auto found = names(*listed);
    EXPECT_TRUE(std::ranges::is_sorted(found, {}, [](const std::string& n) { return text::to_lower(n); }));
    EXPECT_EQ(listed->paths, std::vector<std::string>{(root / "big").string()});
    EXPECT_EQ(listed->entries[0].size_bytes, 1u);
    EXPECT_FALSE(listed->entries[0].is_directory);

    // Sub-folders count, a file is refused, a dangling link fails the whole listing.
    stdfs::create_directories(root / "small" / "Sub");
    write(root / "small" / "a.txt", "abc");
    auto small = run("list", root / "small", std::nullopt);
    ASSERT_TRUE(small);
    EXPECT_EQ(names(*small), (std::vector<std::string>{"a.txt", "Sub"}));
    EXPECT_TRUE(small->entries[1].is_directory);
    EXPECT_EQ(run("list", root / "small" / "a.txt", std::nullopt).error().display(),
              "invalid file operation: list source must be a directory");
    stdfs::create_symlink(root / "gone", root / "small" / "dangling");
    EXPECT_EQ(run("list", root / "small", std::nullopt).error().kind(), Kind::Io);
}

TEST_F(FileOperations, SearchMatchesNamesAtTheRequestedDepth) {
    write(root / "report" / "annual_report.PDF", "1");
    write(root / "report" / "deep" / "more" / "Report-2.txt", "2");
    write(root / "report" / "other.txt", "3");
    const struct {
        const char* label;
        std::optional<bool> recursive;
        const char* query;
        std::vector<std::string> found;
    } cases[] = {
        {"every depth", std::nullopt, "Report", {"Report-2.txt", "annual_report.PDF"}},
        {"explicitly recursive", true, "REPORT", {"Report-2.txt", "annual_report.PDF"}},
        {"direct children", false, "report", {"annual_report.PDF"}},
        {"folders match too", std::nullopt, "MOR", {"more"}},
        {"a space is a query", std::nullopt, " ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FileToolRequest r = request("search");
        r.source = (root / "report").string();
        r.query = c.query;
        r.recursive = c.recursive;
        auto found = run(r);
        ASSERT_TRUE(found) << found.error().display();
        auto got = names(*found);
        std::ranges::sort(got);
        EXPECT_EQ(got, c.found);  // the source "report" itself never matches
        EXPECT_EQ(found->count, c.found.size());
    }
    FileToolRequest empty = request("search");
    empty.source = (root / "report").string();
    empty.query = "";
    EXPECT_EQ(run(empty).error().display(), "invalid file operation: search query is required");
    empty.query.reset();
    EXPECT_EQ(run(empty).error().display(), "invalid file operation: search query is required");
}

TEST_F(FileOperations, ReadTextStopsAboveTenMebibytesAndRefusesBytesThatAreNotUtf8) {
    write(root / "exact.txt", std::string(10'485'760, 'a'));
    write(root / "over.txt", std::string(10'485'761, 'a'));
    write(root / "latin1.txt", "caf\xe9");
    write(root / "utf8.txt", "价格 12");
    auto exact = run("read_text", root / "exact.txt", std::nullopt);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->content->size(), 10'485'760u);
    auto over = run("read_text", root / "over.txt", std::nullopt);
    EXPECT_EQ(over.error(), FileToolError::too_large(10'485'761));
    EXPECT_EQ(run("read_text", root / "latin1.txt", std::nullopt).error().display(),
              "invalid file operation: file is not UTF-8 text");
    EXPECT_EQ(*run("read_text", root / "utf8.txt", std::nullopt)->content, "价格 12");
}

TEST_F(FileOperations, CreateFileFollowsTheConflictStrategy) {
    write(root / "a.txt", "old");
    FileToolRequest r = request("create_file");
    r.destination = (root / "a.txt").string();
    r.content = "new";

    EXPECT_EQ(run(r).error(), FileToolError::conflict(root / "a.txt"));  // no strategy: error
    r.conflict = ConflictStrategy::Rename;
    EXPECT_EQ(run(r)->paths, std::vector<std::string>{(root / "a (1).txt").string()});
    EXPECT_EQ(run(r)->paths, std::vector<std::string>{(root / "a (2).txt").string()});
    EXPECT_EQ(*fs::read_file(root / "a (2).txt"), "new");
    r.conflict = ConflictStrategy::Skip;
    auto skipped = run(r);
    ASSERT_TRUE(skipped);
    EXPECT_TRUE(skipped->skipped);
    EXPECT_EQ(skipped->paths, std::vector<std::string>{(root / "a.txt").string()});
    EXPECT_EQ(*fs::read_file(root / "a.txt"), "old");
    r.conflict = ConflictStrategy::Overwrite;
    ASSERT_TRUE(run(r));
    EXPECT_EQ(*fs::read_file(root / "a.txt"), "new");
    ASSERT_EQ(trash->trashed, std::vector<stdfs::path>{root / "a.txt"});
    EXPECT_EQ(trash->kept(0), "old");
    // Names without an extension get the number at the end; the last extension only is kept apart.
    write(root / "notes", "");
    write(root / "archive.tar.gz", "");
    r.conflict = ConflictStrategy::Rename;
    r.destination = (root / "notes").string();
    EXPECT_EQ(run(r)->paths, std::vector<std::string>{(root / "notes (1)").string()});
    r.destination = (root / "archive.tar.gz").string();
    EXPECT_EQ(run(r)->paths, std::vector<std::string>{(root / "archive.tar (1).gz").string()});
    // An empty content and a new parent folder.
    FileToolRequest fresh = request("create_file");
    fresh.destination = (root / "new" / "README").string();
    ASSERT_TRUE(run(fresh));
    EXPECT_EQ(*fs::read_file(root / "new" / "README"), "");
    EXPECT_EQ(test::names_in(root / "new"), std::vector<std::string>{"README"});
}

TEST_F(FileOperations, CreateFileNeitherFollowsNorTripsOverWhatLiesUnderTheOldTemporaryName) {
    write(outside / "victim.txt", "keep");
    stdfs::create_symlink(outside / "victim.txt", root / "a.txt.part");
    stdfs::create_directory(root / "b.txt.part");
    for (const char* name : {"a.txt", "b.txt"}) {
        FileToolRequest r = request("create_file");
        r.destination = (root / name).string();
        r.content = "payload";
        auto created = run(r);
        ASSERT_TRUE(created) << name << ": " << created.error().display();
        EXPECT_EQ(*fs::read_file(root / name), "payload");
    }
    EXPECT_EQ(*fs::read_file(outside / "victim.txt"), "keep");
    EXPECT_TRUE(stdfs::is_symlink(root / "a.txt.part"));
}

TEST_F(FileOperations, TheDesktopTrashTakesOverwrittenAndTrashedItemsUnderTheHome) {
    test::TempHome home;
    auto created = FileToolService::create(base / "data2" / "config", base / "data2" / "workspaces");
    ASSERT_TRUE(created);
    auto gio = *created;
    const stdfs::path folder = stdfs::canonical(home.home()) / "shop";
    write(folder / "a.txt", "old");
    write(folder / "b.txt", "bye");
    ASSERT_TRUE(gio->authorize_root(folder));
    FileToolRequest r = request("create_file");
    r.destination = (folder / "a.txt").string();
    r.content = "new";
    r.conflict = ConflictStrategy::Overwrite;
    ASSERT_TRUE(gio->execute(r)) << gio->execute(r).error().display();
    FileToolRequest t = request("trash");
    t.source = (folder / "b.txt").string();
    auto trashed = gio->execute(t);
    ASSERT_TRUE(trashed) << trashed.error().display();
    EXPECT_EQ(trashed->paths, std::vector<std::string>{(folder / "b.txt").string()});
    const stdfs::path bin = home.home() / ".local/share/Trash/files";
    EXPECT_EQ(*fs::read_file(bin / "a.txt"), "old");
    EXPECT_EQ(*fs::read_file(bin / "b.txt"), "bye");
    EXPECT_EQ(*fs::read_file(folder / "a.txt"), "new");
    EXPECT_FALSE(stdfs::exists(folder / "b.txt"));
    // A trashed item is recorded as the desktop's Trash records it, so that it can be put back; a second
    // item of the same name takes another name there.
    const std::string record = *fs::read_file(home.home() / ".local/share/Trash/info/b.txt.trashinfo");
    EXPECT_TRUE(record.starts_with("[Trash Info]\nPath=" + (folder / "b.txt").string() + "\nDeletionDate=20"))
        << record;
    write(folder / "b b.txt", "again");
    t.source = (folder / "b b.txt").string();
    ASSERT_TRUE(gio->execute(t));
    write(folder / "b b.txt", "twice");
    ASSERT_TRUE(gio->execute(t));
    EXPECT_EQ(*fs::read_file(bin / "b b.txt"), "again");
    EXPECT_EQ(*fs::read_file(bin / "b b.txt.2"), "twice");
    EXPECT_NE(
        fs::read_file(home.home() / ".local/share/Trash/info/b b.txt.2.trashinfo")->find("/b%20b.txt\n"),
        std::string::npos);
}

TEST_F(FileOperations, CopyAndMoveRefuseLinksSpecialFilesAndTheirOwnSubtree) {
    write(root / "src" / "a.txt", "a");
    write(root / "src" / "sub" / "b.txt", "b");
    auto copied = run("copy", root / "src", root / "dst");
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(copied->paths, (std::vector<std::string>{(root / "src").string(), (root / "dst").string()}));
    EXPECT_EQ(*fs::read_file(root / "dst" / "sub" / "b.txt"), "b");

    // Into itself: refused before anything is made.
    for (const char* op : {"copy", "move"}) {
        SCOPED_TRACE(op);
        auto inside = run(op, root / "src", root / "src" / "sub" / "again");
        ASSERT_FALSE(inside);
        EXPECT_EQ(inside.error().kind(), Kind::InvalidArgument);
        EXPECT_FALSE(stdfs::exists(root / "src" / "sub" / "again"));
    }

    // A copy that fails removes what it made, the folders it created above it included.
    stdfs::create_symlink(outside, root / "src" / "sub" / "out");
    EXPECT_EQ(run("copy", root / "src", root / "made" / "dst2").error().display(),
              "invalid file operation: directory copy does not follow symbolic links");
    EXPECT_FALSE(stdfs::exists(root / "made"));
    stdfs::remove(root / "src" / "sub" / "out");
    ASSERT_EQ(::mkfifo((root / "src" / "pipe").c_str(), 0600), 0);
    auto pipe = run("copy", root / "src", root / "dst3");
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().display(), "invalid file operation: directory copy supports only files and folders");
    EXPECT_FALSE(stdfs::exists(root / "dst3"));
}

TEST_F(FileOperations, OverwriteRefusesADestinationThatIsTheSourceOrHoldsIt) {
    write(root / "keep" / "a.txt", "a");
    stdfs::create_symlink(root / "keep" / "a.txt", root / "alias.txt");
    const struct {
        const char* label;
        stdfs::path destination;
    } cases[] = {
        {"the same path", root / "keep" / "a.txt"},
        {"the same path spelled otherwise", root.string() + "/keep/./a.txt"},
        {"a link to the source", root / "alias.txt"},
        {"the folder holding the source", root / "keep"},
        {"an ancestor of that folder", root},
    };
    for (const char* op : {"copy", "move", "rename"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(op) + ": " + c.label);
            auto done = run(op, root / "keep" / "a.txt", c.destination, ConflictStrategy::Overwrite);
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().display(),
                      "invalid file operation: an item cannot be copied or moved onto itself or a folder holding it");
            EXPECT_EQ(fs::read_file(root / "keep" / "a.txt").value_or("gone"), "a");
        }
    }
    EXPECT_TRUE(trash->trashed.empty());
    // Another name beside it is still free to take.
    auto copied = run("copy", root / "keep" / "a.txt", root / "keep" / "a.txt", ConflictStrategy::Rename);
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(*fs::read_file(root / "keep" / "a (1).txt"), "a");
}

// An authorized root, or a folder holding one, is never the item an operation replaces, moves away or puts
// in the Trash, however it is named; the items inside it still are.
TEST_F(FileOperations, ARootIsNeverReplacedMovedOrTrashed) {
    write(root / "keep.txt", "keep");
    write(root / "outer" / "inner" / "deep.txt", "deep");
    ASSERT_TRUE(service->authorize_root(root / "outer" / "inner"));
    stdfs::create_directories(outside / "other-root");
    ASSERT_TRUE(service->authorize_root(outside / "other-root"));
    stdfs::create_directory_symlink(root, outside / "other-root" / "to-root");
    const stdfs::path workspaces = service->workspace_root();
    const struct {
        const char* op;
        std::optional<stdfs::path> source;
        std::optional<stdfs::path> destination;
    } cases[] = {
        {"create_file", std::nullopt, root},
        {"create_directory", std::nullopt, root},
        {"create_file", std::nullopt, workspaces},
        {"create_file", std::nullopt, root.string() + "/"},
        {"create_file", std::nullopt, outside / "other-root" / "to-root"},  // a link to it, in another root
        {"create_file", std::nullopt, root / "outer"},                      // a folder holding a root
        {"copy", root / "keep.txt", root / "outer" / "inner"},
        {"move", root / "keep.txt", workspaces},
        {"move", root / "outer" / "inner", root / "moved"},
        {"rename", root / "outer", root / "renamed"},
        {"trash", root, std::nullopt},
        {"trash", root / "outer", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.source.value_or("-").string() + " -> " +
                     c.destination.value_or("-").string());
        auto done = run(c.op, c.source, c.destination, ConflictStrategy::Overwrite);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().display(), "invalid file operation: " + std::string(file_tools::kRootItem));
    }
    EXPECT_TRUE(trash->trashed.empty());
    EXPECT_EQ(*fs::read_file(root / "keep.txt"), "keep");
    EXPECT_EQ(*fs::read_file(root / "outer" / "inner" / "deep.txt"), "deep");
    EXPECT_TRUE(stdfs::is_directory(workspaces));
    // Inside a root, items are replaced and trashed as before.
    write(root / "outer" / "inner" / "old.txt", "old");
    ASSERT_TRUE(run("copy", root / "keep.txt", root / "outer" / "inner" / "old.txt", ConflictStrategy::Overwrite));
    ASSERT_TRUE(run("trash", root / "outer" / "inner" / "deep.txt", std::nullopt));
    EXPECT_EQ(trash->trashed.size(), 2u);
}

TEST_F(FileOperations, APathHoldingANulByteIsRefusedBeforeTheDisk) {
    write(root / "evil", "old");
    const std::string nul(1, '\0');
    const stdfs::path evil_txt = root.string() + "/evil" + nul + ".txt";
    const struct {
        const char* label;
        FileToolRequest request;
        FileToolError error;
    } cases[] = {
        {"create_file", [&] {
             auto r = request("create_file");
             r.destination = evil_txt.string();
             r.content = "payload";
             r.conflict = ConflictStrategy::Overwrite;
             return r;
         }(), FileToolError::invalid_argument("an absolute normalized path is required")},
        {"create_directory", [&] {
             auto r = request("create_directory");
             r.destination = root.string() + "/dir" + nul + "/x";
             return r;
         }(), FileToolError::invalid_argument("an absolute normalized path is required")},
        {"copy from", [&] {
             auto r = request("copy");
             r.source = evil_txt.string();
             r.destination = (root / "copy.txt").string();
             return r;
         }(), FileToolError::not_found(evil_txt)},
        {"trash", [&] {
             auto r = request("trash");
             r.source = evil_txt.string();
             return r;
         }(), FileToolError::not_found(evil_txt)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto done = run(c.request);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.error);
    }
    EXPECT_EQ(*fs::read_file(root / "evil"), "old");
    EXPECT_FALSE(stdfs::exists(root / "dir"));
    EXPECT_FALSE(stdfs::exists(root / "copy.txt"));
    EXPECT_TRUE(trash->trashed.empty());
}

TEST_F(FileOperations, MoveRenamesWithinAVolumeAndCopiesThenTrashesAcrossVolumes) {
    write(root / "m.txt", "m");
    auto renamed = run("rename", root / "m.txt", root / "sub" / "n.txt");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->operation, "rename");
    EXPECT_EQ(*fs::read_file(root / "sub" / "n.txt"), "m");
    EXPECT_TRUE(trash->trashed.empty());

    struct stat here{}, shm{};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(root.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "/dev/shm is on the same volume";
    const stdfs::path other = stdfs::path("/dev/shm") / ("nuvra-move-" + std::to_string(::getpid()));
    stdfs::create_directories(other / "folder" / "inner");
    write(other / "folder" / "inner" / "x.txt", "x");
    ASSERT_TRUE(service->authorize_root(other));
    auto moved = run("move", other / "folder", root / "moved");
    std::error_code ec;
    stdfs::remove_all(other, ec);
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(*fs::read_file(root / "moved" / "inner" / "x.txt"), "x");
    EXPECT_EQ(trash->trashed, std::vector<stdfs::path>{other / "folder"});
}

TEST_F(FileOperations, BadRequestsFailBeforeTouchingTheDisk) {
    const struct {
        const char* label;
        FileToolRequest request;
        const char* error;
    } cases[] = {
        {"unknown operation", request("delete"), "invalid file operation: unsupported operation delete"},
        {"case matters", request("List"), "invalid file operation: unsupported operation List"},
        {"no source", request("read_text"), "invalid file operation: source is required"},
        {"no destination", request("create_directory"), "invalid file operation: destination is required"},
        {"relative destination", [] {
             auto r = request("create_directory");
             r.destination = "relative/dir";
             return r;
         }(), "invalid file operation: an absolute normalized path is required"},
        {"outside", [this] {
             auto r = request("create_directory");
             r.destination = (outside / "made").string();
             return r;
         }(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto done = run(c.request);
        ASSERT_FALSE(done);
        if (c.error)
            EXPECT_EQ(done.error().display(), c.error);
        else
            EXPECT_EQ(done.error().kind(), Kind::AccessDenied);
    }
    EXPECT_FALSE(stdfs::exists("relative"));
    EXPECT_FALSE(stdfs::exists(outside / "made"));
}

TEST(FileToolRecords, RequestsReadFromObjectsOrArraysAndOutputsKeepTheirOrder) {
    auto object = json_record::from_text<FileToolRequest>(
        R"({"operation":"copy","source":"/a","destination":null,"conflict":"rename","extra":1})");
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(object->conflict, ConflictStrategy::Rename);
    EXPECT_FALSE(object->destination);
    auto array = json_record::from_text<FileToolRequest>(R"(["search","/a",null,null,"q",false,null])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->recursive, false);
    EXPECT_FALSE(json_record::from_text<FileToolRequest>(R"({"operation":"list","operation":"list"})"));
    EXPECT_FALSE(json_record::from_text<FileToolRequest>(R"({"operation":"list","conflict":"replace"})"));
    EXPECT_EQ(json_record::dump(json_record::to_value(*array)),
              R"({"conflict":null,"content":null,"destination":null,"operation":"search","query":"q","recursive":false,"source":"/a"})");

    FileToolOutput out;
    out.operation = "list";
    out.entries.push_back({"/a/b", "b", true, 0});
    out.count = 1;
    EXPECT_EQ(json_record::dump(json_record::to_ordered(out)),
              R"({"operation":"list","paths":[],"count":1,"content":null,"entries":[{"path":"/a/b","name":"b","isDirectory":true,"sizeBytes":0}],"skipped":false})");
}

}  // namespace
}  // namespace nuvra
