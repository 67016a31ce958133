#include "common/fs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "support/deep_tree.hpp"
#include "support/temp_home.hpp"

namespace nuvra::fs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::string_literals;

void put(const stdfs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string content(const stdfs::path& path) {
    return read_file(path).value_or("<unreadable>");
}

class FsTest : public testing::Test {
  protected:
    test::TempDir temp;
    stdfs::path const dir = temp.path();
};

// ---------------------------------------------------------------- atomic writes

using test::names_in;

TEST_F(FsTest, WriteAtomicCreatesAndReplacesLeavingNoTemporaryFile) {
    auto const target = dir / "result.json";
    ASSERT_TRUE(write_atomic(target, "first", ".tmp"));
    ASSERT_TRUE(write_atomic(target, "second\0bytes"s, ".tmp"));
    EXPECT_EQ(content(target), "second\0bytes"s);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"result.json"});
}

TEST_F(FsTest, LeftoversUnderTheOldTemporaryNamesDoNotStandInTheWay) {
    // A file, a directory or a link under the fixed names an earlier version wrote through.
    auto const target = dir / "video.mp4";
    put(target, "old");
    stdfs::create_directory(dir / "video.mp4.part");
    put(dir / "video.mp4.tmp", "stale");
    stdfs::create_symlink(dir / "elsewhere", dir / "video.mp4.XXXXXX.part");
    ASSERT_TRUE(write_atomic(target, "new", ".part"));
    ASSERT_TRUE(write_atomic(target, "newer", ".tmp"));
    EXPECT_EQ(content(target), "newer");
    EXPECT_EQ(content(dir / "video.mp4.tmp"), "stale");
    EXPECT_FALSE(stdfs::exists(dir / "elsewhere"));
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"video.mp4", "video.mp4.XXXXXX.part", "video.mp4.part",
                                                       "video.mp4.tmp"}));
}

TEST_F(FsTest, FailedRenameRemovesTheTemporaryFile) {
    auto const target = dir / "occupied";
    stdfs::create_directories(target / "child");
    auto const written = write_atomic(target, "bytes", ".tmp");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, FsError::Kind::Io);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"occupied"});
    EXPECT_TRUE(stdfs::is_directory(target / "child"));
}

TEST_F(FsTest, TemporaryFilesAreNewEachTimeAndGoUnlessKept) {
    auto const target = dir / "报告.docx";
    stdfs::path kept_path;
    {
        auto first = TemporaryFile::beside(target);
        auto second = TemporaryFile::beside(target);
        ASSERT_TRUE(first && second);
        EXPECT_NE(first->path(), second->path());
        for (auto const* temp : {&*first, &*second}) {
            std::string const name = temp->path().filename().string();
            EXPECT_TRUE(name.starts_with("报告.docx.") && name.ends_with(".part") && name.size() == 23)
                << name;
        }
        EXPECT_EQ(stdfs::status(first->path()).permissions() & stdfs::perms::owner_all,
                  stdfs::perms::owner_read | stdfs::perms::owner_write);
        kept_path = second->path();
        second->keep();
        TemporaryFile moved = std::move(*first);  // the moved-from object removes nothing
        EXPECT_TRUE(stdfs::exists(moved.path()));
    }
    EXPECT_EQ(names_in(dir), std::vector<std::string>{kept_path.filename().string()});

    auto const missing = TemporaryFile::beside(dir / "missing" / "a.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "No such file or directory");
}

// A temporary file made in an open folder has no name there until it is put in place, and what is put in
// place is the file written, whatever a name holds: a link at the destination is neither followed nor
// replaced without `replace`, and replaced, not followed, with it.
TEST_F(FsTest, ATemporaryFileWithoutANameIsLinkedInAsTheFileItWrote) {
    put(dir / "outside.txt", "keep");
    stdfs::create_directories(dir / "out");
    const Descriptor folder(::open((dir / "out").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const bool replace : {false, true}) {
        stdfs::create_symlink(dir / "outside.txt", dir / "out" / "taken.txt");
        auto temp = TemporaryFile::create_at(folder.get(), dir / "out", "taken", ".part");
        ASSERT_TRUE(temp);
        ASSERT_FALSE(temp->named()) << "this file system makes files without a name";
        EXPECT_EQ(test::names_in(dir / "out"), std::vector<std::string>{"taken.txt"});
        ASSERT_TRUE(write_all(temp->fd().get(), "written"));
        EXPECT_EQ(content(temp->path()), "written");  // a library that writes only by a path reaches it so
        temp->fd().close();
        auto placed = temp->move_into(folder.get(), "taken.txt", replace);
        if (replace) {
            ASSERT_TRUE(placed) << placed.error().display();
            EXPECT_FALSE(stdfs::is_symlink(dir / "out" / "taken.txt"));
            EXPECT_EQ(content(dir / "out" / "taken.txt"), "written");
        } else {
            EXPECT_EQ(placed.error().code, std::errc::file_exists);
            EXPECT_TRUE(stdfs::is_symlink(dir / "out" / "taken.txt"));
        }
        ASSERT_TRUE(temp->move_into(folder.get(), "fresh.txt", false));
        EXPECT_EQ(content(dir / "out" / "fresh.txt"), "written");
        EXPECT_EQ(test::names_in(dir / "out"), (std::vector<std::string>{"fresh.txt", "taken.txt"}));
        stdfs::remove(dir / "out" / "taken.txt");
        stdfs::remove(dir / "out" / "fresh.txt");
    }
    EXPECT_EQ(content(dir / "outside.txt"), "keep");
}

// A named temporary file whose name is swapped for a link to a file outside before it is put in place:
// the file written is linked in by its descriptor where nothing stands, and where a rename is needed (an
// existing target replaced) the swap is found and nothing is put in place. The link planted there is
// not the object's to remove.
TEST_F(FsTest, ANamedTemporaryFileSwappedForALinkIsNeverPutInPlaceAsTheLink) {
    put(dir / "outside.txt", "keep");
    put(dir / "old.txt", "old");
    for (const char* target : {"new.txt", "old.txt"}) {
        auto temp = TemporaryFile::beside(dir / target);
        ASSERT_TRUE(temp);
        ASSERT_TRUE(write_all(temp->fd().get(), "written"));
        const stdfs::path name = temp->path();
        stdfs::remove(name);
        stdfs::create_symlink(dir / "outside.txt", name);
        auto placed = temp->move_into(AT_FDCWD, (dir / target).string(), true);
        if (std::string_view(target) == "new.txt") {
            // Unlinked from its name, the file is linked in no more: the swap is told.
            EXPECT_EQ(placed.error().kind, FsError::Kind::Swapped);
            EXPECT_FALSE(stdfs::exists(dir / "new.txt"));
        } else {
            EXPECT_EQ(placed.error().kind, FsError::Kind::Swapped);
            EXPECT_EQ(placed.error().display(),
                      "another item took the name of the file being written; it was not put in place");
            EXPECT_EQ(content(dir / "old.txt"), "old");
        }
        EXPECT_TRUE(stdfs::is_symlink(name));
        stdfs::remove(name);
    }
    // Only its name taken away and another file put there: linked in by its descriptor, the file written
    // is what arrives.
    auto temp = TemporaryFile::beside(dir / "linked.txt");
    ASSERT_TRUE(temp);
    ASSERT_TRUE(write_all(temp->fd().get(), "written"));
    const stdfs::path name = temp->path();
    stdfs::rename(name, dir / "aside");
    stdfs::create_symlink(dir / "outside.txt", name);
    ASSERT_TRUE(temp->move_into(AT_FDCWD, (dir / "linked.txt").string(), false));
    EXPECT_EQ(content(dir / "linked.txt"), "written");
    EXPECT_TRUE(stdfs::is_symlink(name));
    EXPECT_EQ(content(dir / "outside.txt"), "keep");
}

// A name exchanged with a link to a file outside, over and over, while named temporary files are renamed
// onto an existing target: each rename puts the file written in place, or finds the link and fails with
// the target never a link and the file outside never written.
TEST_F(FsTest, ARenameCheckedBeforeAndAfterNeverLeavesALinkInPlace) {
    put(dir / "outside.txt", "keep");
    put(dir / "target.txt", "first");
    int placed = 0;
    int refused = 0;
    for (int round = 0; round < 200; ++round) {
        auto temp = TemporaryFile::beside(dir / "target.txt");
        ASSERT_TRUE(temp);
        ASSERT_TRUE(write_all(temp->fd().get(), "written"));
        const stdfs::path name = temp->path();
        stdfs::create_symlink(dir / "outside.txt", dir / "planted");
        std::atomic<bool> stop{false};
        std::atomic<int> swaps{0};
        std::thread swapper([&] {
            while (!stop)
                if (::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, (dir / "planted").c_str(), RENAME_EXCHANGE) == 0)
                    ++swaps;
        });
        while (swaps < 1 + round % 3) std::this_thread::yield();
        auto moved = temp->move_into(AT_FDCWD, (dir / "target.txt").string(), true);
        stop = true;
        swapper.join();
        if (moved) {
            ++placed;
            EXPECT_EQ(content(dir / "target.txt"), "written");
        } else {
            ++refused;
            EXPECT_EQ(moved.error().kind, FsError::Kind::Swapped);
        }
        EXPECT_FALSE(stdfs::is_symlink(dir / "target.txt"));
        for (const stdfs::path& left : {name, dir / "planted"}) stdfs::remove(left);
        if (!stdfs::exists(dir / "target.txt")) put(dir / "target.txt", "again");
    }
    EXPECT_EQ(content(dir / "outside.txt"), "keep");
    EXPECT_EQ(placed + refused, 200);
}

TEST_F(FsTest, WritersOfOneNameAtOnceAllSucceedAndLeaveOneWholeFile) {
    auto const target = dir / "envelope.json";
    const std::string texts[2] = {std::string(64 * 1024, 'a'), std::string(96 * 1024, 'b')};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                if (!write_atomic(target, texts[(t + i) % 2])) ++failures;
        });
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(failures, 0);
    const std::string kept = content(target);
    EXPECT_TRUE(kept == texts[0] || kept == texts[1]);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"envelope.json"});
}

TEST_F(FsTest, WriteAtomicIntoMissingDirectoryReportsTheOsMessage) {
    auto const written = write_atomic(dir / "missing" / "file.txt", "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), "No such file or directory");
}

// ---------------------------------------------------------------- reading

TEST_F(FsTest, WriteAtomicPrivateReplacesALinkAndKeepsTheFileToItsOwner) {
    auto const target = dir / "last.json";
    auto const elsewhere = dir / "elsewhere.txt";
    put(elsewhere, "keep me");
    stdfs::create_symlink(elsewhere, target);

    ASSERT_TRUE(write_atomic_private(target, "reply one"));
    EXPECT_FALSE(stdfs::is_symlink(target));
    EXPECT_EQ(content(target), "reply one");
    EXPECT_EQ(content(elsewhere), "keep me");
    EXPECT_EQ(stdfs::status(target).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);

    ASSERT_TRUE(write_atomic_private(target, "reply two"));
    EXPECT_EQ(content(target), "reply two");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 2u);  // the file and `elsewhere`: no temporary file is left

    auto const missing = write_atomic_private(dir / "no-such-dir" / "x.json", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "No such file or directory");
}

TEST_F(FsTest, RenameNoReplaceNeverTakesAnExistingName) {
    auto const from = dir / "staged.part";
    ASSERT_TRUE(write_file(from, "new"));
    ASSERT_TRUE(write_file(dir / "file.txt", "old"));
    stdfs::create_symlink(dir / "missing", dir / "dangling.txt");  // a dangling link still takes its name

    for (auto const* taken : {"file.txt", "dangling.txt"}) {
        auto const refused = rename_no_replace(from, dir / taken);
        ASSERT_FALSE(refused) << taken;
        EXPECT_EQ(refused.error().code, std::errc::file_exists) << taken;
    }
    EXPECT_EQ(read_file(from).value(), "new");
    EXPECT_EQ(read_file(dir / "file.txt").value(), "old");
    EXPECT_FALSE(stdfs::exists(dir / "missing"));

    ASSERT_TRUE(rename_no_replace(from, dir / "free.txt"));
    EXPECT_EQ(read_file(dir / "free.txt").value(), "new");
    EXPECT_FALSE(stdfs::exists(from));
}

TEST_F(FsTest, ReadFileReturnsEveryByte) {
    std::string big(300 * 1024, 'z');
    big[1] = '\0';
    put(dir / "big.bin", big);
    EXPECT_EQ(read_file(dir / "big.bin"), big);
    put(dir / "empty", "");
    EXPECT_EQ(read_file(dir / "empty"), "");
}

TEST_F(FsTest, ReadFileErrorsCarryTheOsCode) {
    EXPECT_EQ(read_file(dir / "nope").error().code, std::errc::no_such_file_or_directory);
    EXPECT_EQ(read_file(dir).error().code, std::errc::is_a_directory);
}

// ---------------------------------------------------------------- free names

TEST(FsNumberedName, AddsTheNumberBeforeTheLastExtension) {
    struct Case {
        std::string_view name;
        NameStyle style;
        std::string_view expected;
    } const cases[] = {
        {"report.pdf", NameStyle::Hyphen, "report-2.pdf"},
        {"report.pdf", NameStyle::Parentheses, "report (2).pdf"},
        {"archive.tar.gz", NameStyle::Hyphen, "archive.tar-2.gz"},
        {"README", NameStyle::Hyphen, "README-2"},
        {".env", NameStyle::Parentheses, ".env (2)"},
        {"商品图.png", NameStyle::Parentheses, "商品图 (2).png"},
    };
    for (auto const& c : cases) EXPECT_EQ(numbered_name(c.name, 2, c.style), c.expected) << c.name;
}

// ---------------------------------------------------------------- name lengths

TEST(FsNameLength, NamesStayWithin255BytesCutAtACharacterBoundary) {
    std::string const title = [] {
        std::string t;
        for (int i = 0; i < 100; ++i) t += "标";  // 300 bytes
        return t;
    }();
    std::string const mixed = "a" + title;  // the boundaries of its characters are not multiples of 3

    // A generated part keeps 40 bytes free with the rest of its name.
    EXPECT_EQ(fit_name_part(title), title.substr(0, 213));  // 71 characters, 215 bytes would be 71.67
    EXPECT_EQ(fit_name_part(mixed, 5), mixed.substr(0, 208));
    EXPECT_EQ(fit_name_part("short", 5), "short");
    // A NUL would end the name early ("evil\0.txt" naming "evil"): it is left out.
    EXPECT_EQ(fit_name_part(std::string("ev\0il", 5)), "evil");
    EXPECT_EQ(fit_file_name(std::string("evil\0.txt", 9)), "evil.txt");
    EXPECT_EQ(fit_name_part(title, 400), "");
    std::string const emoji = "😀😀";
    EXPECT_EQ(fit_name_part(emoji, 211), "😀");
    EXPECT_EQ(fit_name_part(emoji, 212), "");
    EXPECT_EQ(fit_file_name(title + ".png"), title.substr(0, 210) + ".png");
    EXPECT_EQ(fit_file_name("." + title), "." + title.substr(0, 213));  // a dot file has no extension
    EXPECT_EQ(fit_file_name("a." + title), "a." + title.substr(0, 213));
    EXPECT_EQ(fit_file_name("报告.docx"), "报告.docx");

    // Numbered and unique names never pass 255 bytes, whatever they are given.
    std::string const long_name = std::string(title.substr(0, 249)) + ".docx";  // 254 bytes
    for (auto style : {NameStyle::Hyphen, NameStyle::Parentheses}) {
        std::string const numbered = numbered_name(long_name, 100'000, style);
        EXPECT_LE(numbered.size(), kMaxNameBytes);
        EXPECT_TRUE(text::is_valid_utf8(numbered)) << numbered;
        EXPECT_TRUE(numbered.ends_with(style == NameStyle::Hyphen ? "-100000.docx" : " (100000).docx"));
    }
    test::TempDir temp;
    auto const unique = create_unique(temp.path(), long_name, ".part");
    ASSERT_TRUE(unique) << unique.error().display();
    std::string const name = unique->path.filename().string();
    EXPECT_LE(name.size(), kMaxNameBytes);
    EXPECT_TRUE(text::is_valid_utf8(name)) << name;
    EXPECT_TRUE(name.starts_with("标标") && name.ends_with(".part")) << name;
}

TEST_F(FsTest, FreeNameCountsUpPastTakenNames) {
    EXPECT_EQ(free_name(dir, "a.txt", NameStyle::Hyphen), dir / "a.txt");
    put(dir / "a.txt", "");
    EXPECT_EQ(free_name(dir, "a.txt", NameStyle::Hyphen), dir / "a-2.txt");
    put(dir / "a-2.txt", "");
    stdfs::create_directory(dir / "a-3.txt");
    EXPECT_EQ(free_name(dir, "a.txt", NameStyle::Hyphen), dir / "a-4.txt");
    EXPECT_EQ(free_name(dir, "a.txt", NameStyle::Parentheses), dir / "a (2).txt");
    EXPECT_EQ(free_name(dir, "a.txt", NameStyle::Parentheses, 1), dir / "a (1).txt");
    for (auto const bad : {"", ".", "..", "sub/a.txt"})
        EXPECT_FALSE(free_name(dir, bad, NameStyle::Hyphen)) << bad;
}

TEST_F(FsTest, FreeNameTreatsADanglingLinkAsTaken) {
    stdfs::create_symlink(dir / "nowhere", dir / "img.png");
    EXPECT_EQ(free_name(dir, "img.png", NameStyle::Hyphen), dir / "img-2.png");
}

// ---------------------------------------------------------------- containment

TEST(FsIsInside, ComparesWholeComponents) {
    struct Case {
        std::string_view path, root;
        bool inside;
    } const cases[] = {
        {"/a/b/c", "/a/b", true},  {"/a/b", "/a/b", true},   {"/a/b/", "/a/b", true},
        {"/a/b/c", "/a/b/", true}, {"/a/bc", "/a/b", false}, {"/a/b", "/a/bc", false},
        {"/a", "/a/b", false},     {"/x/y", "/", true},      {"/b/a", "/a", false},
    };
    for (auto const& c : cases) EXPECT_EQ(is_inside(c.path, c.root), c.inside) << c.path << " in " << c.root;
}

class FsRootTest : public FsTest {
  protected:
    void SetUp() override {
        stdfs::create_directories(root / "sub");
        stdfs::create_directories(dir / "root-other");
        put(root / "sub" / "in.txt", "in");
        put(dir / "root-other" / "out.txt", "out");
        put(dir / "outside.txt", "out");
    }
    stdfs::path const root = dir / "root";
};

TEST_F(FsRootTest, CanonicalInsideResolvesAndAccepts) {
    EXPECT_EQ(canonical_inside(root / "sub" / ".." / "sub" / "in.txt", root), root / "sub" / "in.txt");
    stdfs::create_symlink(root / "sub" / "in.txt", root / "alias.txt");
    EXPECT_EQ(canonical_inside(root / "alias.txt", root), root / "sub" / "in.txt");
    EXPECT_EQ(canonical_inside(root, root), root);
}

TEST_F(FsRootTest, CanonicalInsideRefusesEscapes) {
    stdfs::create_symlink(dir / "outside.txt", root / "escape.txt");
    stdfs::create_symlink(dir, root / "up");
    for (auto const& path : {root / ".." / "outside.txt", root / "escape.txt", root / "up" / "outside.txt",
                             dir / "root-other" / "out.txt"}) {
        auto const resolved = canonical_inside(path, root);
        ASSERT_FALSE(resolved) << path;
        EXPECT_EQ(resolved.error().kind, FsError::Kind::OutsideRoot) << path;
    }
}

TEST_F(FsRootTest, CanonicalInsideNeedsPathAndRootToExist) {
    EXPECT_EQ(canonical_inside(root / "missing.txt", root).error().code,
              std::errc::no_such_file_or_directory);
    EXPECT_EQ(canonical_inside(root / "sub" / "in.txt", dir / "gone").error().code,
              std::errc::no_such_file_or_directory);
}

TEST_F(FsRootTest, CanonicalTargetAcceptsANewNameInAnExistingDirectory) {
    EXPECT_EQ(canonical_target_inside(root / "sub" / ".." / "new.docx", root), root / "new.docx");
    EXPECT_EQ(canonical_target_inside(root / "sub" / "in.txt", root), root / "sub" / "in.txt");
    EXPECT_EQ(canonical_target_inside(root / "no-dir" / "new.docx", root).error().code,
              std::errc::no_such_file_or_directory);
    EXPECT_EQ(canonical_target_inside(dir / "new.docx", root).error().kind, FsError::Kind::OutsideRoot);
}

TEST_F(FsRootTest, APathHoldingANulByteIsRefusedNotCutShort) {
    // The system reads a path up to its first NUL: each of these would otherwise name an existing item.
    const std::string nul(1, '\0');
    const stdfs::path cut_file = (root / "sub" / "in.txt").string() + nul + ".png";
    const stdfs::path cut_dir = (root / "sub").string() + nul + "/in.txt";
    EXPECT_TRUE(holds_nul(cut_file.native()));
    EXPECT_FALSE(holds_nul((root / "sub" / "in.txt").native()));
    auto code = [](const Result<stdfs::path>& result) { return result ? std::error_code() : result.error().code; };
    for (const auto& path : {cut_file, cut_dir, stdfs::path(nul)}) {
        EXPECT_EQ(code(fs::canonical(path)), std::errc::invalid_argument) << path;
        EXPECT_EQ(code(canonical_inside(path, root)), std::errc::invalid_argument) << path;
        EXPECT_EQ(code(canonical_target_inside(path, root)), std::errc::invalid_argument) << path;
    }
    EXPECT_EQ(code(canonical_target_inside((root / "sub").string() + "/new" + nul + ".docx", root)),
              std::errc::invalid_argument);
    EXPECT_EQ(fs::canonical(root / "sub" / ".." / "sub"), root / "sub");
}

TEST_F(FsRootTest, CanonicalTargetRefusesLinksLeadingOut) {
    stdfs::create_symlink(dir / "outside.txt", root / "existing-link.txt");
    stdfs::create_symlink(dir / "not-yet.txt", root / "dangling-link.txt");
    EXPECT_EQ(canonical_target_inside(root / "existing-link.txt", root).error().kind,
              FsError::Kind::OutsideRoot);
    // Writing through a dangling link would create a file outside the root.
    EXPECT_FALSE(canonical_target_inside(root / "dangling-link.txt", root));
    EXPECT_FALSE(stdfs::exists(dir / "not-yet.txt"));
}

// ---------------------------------------------------------------- names that are not UTF-8

constexpr std::string_view kGbkInvoice = "\xB7\xA2\xC6\xB1";  // 发票 in GBK
const std::string kMark = "\uFFFD";

TEST(FsPathText, EscapesEveryByteOutsideUtf8AndReadsItBack) {
    const struct {
        std::string raw;
        std::string text;
    } cases[] = {
        {"/w/报价.txt", "/w/报价.txt"},                                      // UTF-8 stays as it is
        {"/w/inv\xff\xfe.txt", "/w/inv" + kMark + "FF" + kMark + "FE.txt"},  // invalid bytes
        // GBK: the bytes that happen to be UTF-8 (C6 B1, U+01B1) stand as that character
        {"/w/" + std::string(kGbkInvoice) + ".txt", "/w/" + kMark + "B7" + kMark + "A2" + "\u01B1.txt"},
        {"/w/\xe4\xbd/x", "/w/" + kMark + "E4" + kMark + "BD/x"},  // a character cut short, in a folder name
        // the mark itself, then hex digits
        {"/w/old" + kMark + "AB.txt", "/w/old" + kMark + kMark + "AB.txt"},
        {"/w/" + kMark + "\xff", "/w/" + kMark + kMark + kMark + "FF"},
        {"/w/a\\xff.txt", "/w/a\\xff.txt"},  // a backslash is just a character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(path_text(c.raw), c.text);
        EXPECT_TRUE(text::is_valid_utf8(path_text(c.raw)));
        auto back = path_from_text(c.text);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->native(), c.raw);
    }
    // A mark that starts no escape stands for itself, as older texts hold it.
    EXPECT_EQ(path_from_text("/w/a" + kMark + ".txt")->native(), "/w/a" + kMark + ".txt");
    EXPECT_EQ(path_from_text("/w/a" + kMark + "ff")->native(), "/w/a" + kMark + "ff");
}

TEST(FsPathText, AnEscapeThatWouldMakeACharacterIsRefused) {
    // Each would name, through an escape, what the plain text names: '/', '.', NUL, ASCII, a whole
    // character, a mark.
    for (const std::string& text :
         {"/w/" + kMark + "2F" + "etc", "/w/" + kMark + "2E" + kMark + "2E/x", "/w/a" + kMark + "00",
          "/w/" + kMark + "41.txt", "/w/" + kMark + "E6" + kMark + "8A" + kMark + "A5.txt",
          "/w/" + kMark + "E6" + "\x8A\xA5.txt", "/w/" + kMark + "EF" + kMark + "BF" + kMark + "BD"}) {
        SCOPED_TRACE(text);
        auto refused = path_from_text(text);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, std::errc::invalid_argument);
    }
}

TEST(FsDisplayName, GbkNamesReadAsChineseOthersEscaped) {
    EXPECT_EQ(display_name("报价.txt"), "报价.txt");
    EXPECT_EQ(display_name(std::string(kGbkInvoice) + ".txt"), "发票.txt");
    EXPECT_EQ(display_name("inv\xff\xfe.txt"), "inv" + kMark + "FF" + kMark + "FE.txt");
    EXPECT_EQ(display_name("cut\xb7"), "cut" + kMark + "B7");  // half a GBK character
}

TEST_F(FsTest, RemoveTreeRemovesATreeDeeperThanAnyPath) {
    stdfs::create_directories(dir / "top" / "side");
    put(dir / "top" / "side" / "a.txt", "a");
    stdfs::create_symlink(dir / "keep.txt", dir / "top" / "link");
    put(dir / "keep.txt", "kept");
    fs::Descriptor bottom = test::make_deep_folders(dir / "top", 2'100);
    ASSERT_GE(bottom.get(), 0);
    ASSERT_TRUE(test::write_file_at(bottom, "deep.txt", "deep"));
    bottom = fs::Descriptor();
    ASSERT_TRUE(remove_tree(dir / "top"));
    EXPECT_FALSE(stdfs::exists(dir / "top"));
    EXPECT_EQ(content(dir / "keep.txt"), "kept");  // the link went, not what it names
    EXPECT_TRUE(remove_tree(dir / "top"));         // nothing there is fine
    put(dir / "file.txt", "x");
    EXPECT_TRUE(remove_tree(dir / "file.txt"));
    EXPECT_FALSE(stdfs::exists(dir / "file.txt"));
}

// Folders below an open folder are opened and made there, never through a link; what a clean-up removes is
// the item it made, found through the folder it was made in, wherever that folder has gone meanwhile.
TEST_F(FsTest, BelowAnOpenFolderNothingLeavesItAndACleanUpRemovesOnlyWhatItMade) {
    stdfs::create_directories(dir / "root" / "a");
    stdfs::create_directories(dir / "outside" / "x");
    stdfs::create_directory_symlink(dir / "outside", dir / "root" / "link");
    const Descriptor root(::open((dir / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(root.get(), 0);
    using Names = std::vector<std::string>;
    const Names through_link{"link", "x"};
    const Names climbing{"a", ".."};
    EXPECT_EQ(open_beneath(root.get(), through_link).error().code, std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(make_folders_beneath(root.get(), through_link).error().code,
              std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(make_folders_beneath(root.get(), Names{"link", "new"}).error().code,
              std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(open_beneath(root.get(), climbing).error().code, std::errc::invalid_argument);
    EXPECT_EQ(test::names_in(dir / "outside"), std::vector<std::string>{"x"});

    std::optional<MadeItem> made;
    auto deepest = make_folders_beneath(root.get(), Names{"a", "new", "deeper"}, &made);
    ASSERT_TRUE(deepest);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->name, "new");
    const Descriptor file(::openat(deepest->get(), "f.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    ASSERT_TRUE(made->note(file.get()));
    std::optional<MadeItem> again;
    ASSERT_TRUE(make_folders_beneath(root.get(), Names{"a", "new"}, &again));
    EXPECT_FALSE(again);  // nothing made this time

    // The folder holding it moves, and a link to outside takes its name: the clean-up still finds its own.
    stdfs::rename(dir / "root" / "a", dir / "root" / "a-moved");
    stdfs::create_directory_symlink(dir / "outside", dir / "root" / "a");
    stdfs::create_directories(dir / "outside" / "new" / "deeper");
    ASSERT_TRUE(remove_made(*made));
    EXPECT_EQ(test::names_in(dir / "root" / "a-moved"), std::vector<std::string>{});
    EXPECT_EQ(test::names_in(dir / "outside" / "new"), std::vector<std::string>{"deeper"});

    // What another writer put beside the job's items stays, with the folders that hold it; the job's own
    // items around it go.
    made.reset();
    auto held = make_folders_beneath(root.get(), Names{"a-moved", "job", "sub"}, &made);
    ASSERT_TRUE(held);
    for (const char* name : {"own.txt", "other.txt"}) {
        const Descriptor written(::openat(held->get(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (std::string_view(name) == "own.txt") {
            ASSERT_TRUE(made->note(written.get()));
        }
    }
    ASSERT_TRUE(make_folders_beneath(root.get(), Names{"a-moved", "job", "empty"}, &made));
    ASSERT_TRUE(remove_made(*made));
    EXPECT_EQ(test::names_in(dir / "root" / "a-moved"), std::vector<std::string>{"job"});
    EXPECT_EQ(test::names_in(dir / "root" / "a-moved" / "job"), std::vector<std::string>{"sub"});
    EXPECT_EQ(test::names_in(dir / "root" / "a-moved" / "job" / "sub"), std::vector<std::string>{"other.txt"});
    stdfs::remove_all(dir / "root" / "a-moved" / "job");

    // A name that holds another item by then is left alone.
    made.reset();
    auto other = make_folders_beneath(root.get(), Names{"a-moved", "made"}, &made);
    ASSERT_TRUE(other);
    stdfs::rename(dir / "root" / "a-moved" / "made", dir / "root" / "a-moved" / "kept");
    stdfs::create_directories(dir / "root" / "a-moved" / "made");
    EXPECT_EQ(remove_made(*made).error().code.value(), ESTALE);
    EXPECT_EQ(test::names_in(dir / "root" / "a-moved"), (std::vector<std::string>{"kept", "made"}));
}

// Every spelling of one cache file comes to the one the clean-up removes by; a link as the final name stays
// the entry itself, and a path that the system could not look at stays as given.
TEST_F(FsRootTest, ResolvedFolderPathGivesEverySpellingOfAFileOneForm) {
    const stdfs::path real = stdfs::canonical(root);
    const stdfs::path file = real / "sub" / "in.txt";
    stdfs::create_directory_symlink(real / "sub", dir / "sub-link");
    stdfs::create_symlink(file, real / "sub" / "file-link");
    const std::string nul(1, '\0');
    const struct {
        std::string spelled;
        stdfs::path resolved;
    } cases[] = {
        {file.string(), file},
        {(real / "sub").string() + "//in.txt", file},
        {(real / "sub").string() + "/./in.txt", file},
        {file.string() + "/", file},
        {file.string() + "//", file},
        {(real / "sub" / ".." / "sub" / "in.txt").string(), file},
        {(dir / "sub-link" / "in.txt").string(), file},              // a link on the way
        {(dir / "sub-link" / "gone.txt").string(), real / "sub" / "gone.txt"},  // a file that is gone
        {(real / "no-dir" / ".." / "sub" / "in.txt").string(), file},
        {(real / "sub" / "file-link").string(), real / "sub" / "file-link"},    // the link itself
        {(real / "sub" / ".").string(), real / "sub"},
        {(real / "sub" / "..").string(), real},
        {"relative//in.txt", "relative//in.txt"},
        {(real / "sub").string() + "/in.txt" + nul + ".png", (real / "sub").string() + "/in.txt" + nul + ".png"},
        {"/", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolved_folder_path(c.spelled), c.resolved) << c.spelled;
}

TEST_F(FsRootTest, NamesNothingOnlyWhereTheSystemFindsNoEntry) {
    stdfs::create_symlink(root / "sub" / "in.txt", root / "link");
    stdfs::create_symlink(root / "sub" / "gone.txt", root / "dangling");
    const std::string nul(1, '\0');
    EXPECT_FALSE(names_nothing(root / "sub" / "in.txt"));
    EXPECT_FALSE(names_nothing(root / "sub"));
    EXPECT_FALSE(names_nothing(root / "link"));
    EXPECT_TRUE(names_nothing(root / "dangling"));
    EXPECT_TRUE(names_nothing(root / "sub" / "gone.txt"));
    EXPECT_TRUE(names_nothing(root / "sub" / "in.txt" / "below"));  // a file where a folder would be
    EXPECT_TRUE(names_nothing((root / "sub" / "in.txt").string() + nul + ".png"));
}

// ---------------------------------------------------------------- opened regular files and their copies

TEST_F(FsTest, OpenRegularNoFollowTakesOnlyARegularFileItself) {
    put(dir / "a.png", "bytes");
    stdfs::create_symlink(dir / "a.png", dir / "link.png");
    stdfs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

    auto opened = open_regular_no_follow(dir / "a.png");
    ASSERT_TRUE(opened);
    EXPECT_EQ(open_regular_no_follow(dir / "link.png").error().code, std::errc::too_many_symbolic_link_levels);
    // Neither blocks on the pipe nor takes it.
    EXPECT_EQ(open_regular_no_follow(dir / "pipe").error().code, std::errc::invalid_argument);
    EXPECT_EQ(open_regular_no_follow(dir / "folder").error().code, std::errc::invalid_argument);
    EXPECT_EQ(open_regular_no_follow(dir / "gone").error().code, std::errc::no_such_file_or_directory);

    // The copy reads what the descriptor holds, whatever now lies under the name, and twice alike.
    stdfs::remove(dir / "a.png");
    put(dir / "a.png", "other");
    ASSERT_TRUE(copy_to_new_file(*opened, dir / "copy-1"));
    ASSERT_TRUE(copy_to_new_file(*opened, dir / "copy-2"));
    EXPECT_EQ(content(dir / "copy-1"), "bytes");
    EXPECT_EQ(content(dir / "copy-2"), "bytes");
    EXPECT_EQ(copy_to_new_file(*opened, dir / "copy-1").error().code, std::errc::file_exists);
    EXPECT_EQ(content(dir / "copy-1"), "bytes");
}

// Every way of opening: what each kind of name and each link leads to, by the rule for links. Nothing
// here waits: the pipe has no writer and the device would answer forever.
TEST_F(FsTest, OpenRegularOpensOnlyARegularFileWhereTheLinksRuleAllows) {
    put(dir / "a.txt", "bytes");
    stdfs::create_directory(dir / "folder");
    put(dir / "folder" / "b.txt", "inner");
    stdfs::create_symlink(dir / "a.txt", dir / "link.txt");
    stdfs::create_directory_symlink(dir / "folder", dir / "folder-link");
    ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
    stdfs::create_symlink("/dev/zero", dir / "zero.txt");
    stdfs::create_symlink("/proc/self/environ", dir / "environ.txt");

    using K = FsError::Kind;
    constexpr auto ok = std::errc{};
    const auto eloop = std::errc::too_many_symbolic_link_levels;
    const struct {
        stdfs::path name;
        Links links;
        std::errc code;  // ok: opened; else the error, Io unless `kind` says otherwise
        K kind = K::Io;
        stdfs::path lies = {};
    } cases[] = {
        {"a.txt", Links::Resolved, ok, K::Io, "a.txt"},
        {"a.txt", Links::Refused, ok, K::Io, "a.txt"},
        {"link.txt", Links::Resolved, ok, K::Io, "a.txt"},
        {"link.txt", Links::Refused, eloop},
        {"link.txt", Links::FinalRefused, eloop},
        {"folder-link/b.txt", Links::Resolved, ok, K::Io, "folder/b.txt"},
        {"folder-link/b.txt", Links::Refused, eloop},
        {"folder-link/b.txt", Links::FinalRefused, ok, K::Io, "folder/b.txt"},
        {"folder", Links::Resolved, std::errc::invalid_argument, K::NotRegular},
        {"pipe.txt", Links::Refused, std::errc::invalid_argument, K::NotRegular},
        {"zero.txt", Links::Resolved, std::errc::invalid_argument, K::NotRegular},
        {"environ.txt", Links::Resolved, std::errc::permission_denied, K::KernelFile},
        {"gone.txt", Links::Resolved, std::errc::no_such_file_or_directory},
        {"gone.txt", Links::Refused, std::errc::no_such_file_or_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.string() + " " + std::to_string(static_cast<int>(c.links)));
        auto opened = open_regular(dir / c.name, c.links);
        if (c.code == ok) {
            ASSERT_TRUE(opened) << opened.error().display();
            EXPECT_EQ(opened->path, stdfs::canonical(dir / c.lies));
            EXPECT_EQ(opened->size, 5u);  // "bytes" and "inner"
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().kind, c.kind);
            EXPECT_EQ(opened.error().code, c.code);
        }
    }

    // What was opened is read, whatever the name holds by then, through the descriptor and its own path.
    auto opened = open_regular(dir / "a.txt");
    ASSERT_TRUE(opened);
    stdfs::remove(dir / "a.txt");
    stdfs::create_symlink(dir / "folder" / "b.txt", dir / "a.txt");
    EXPECT_EQ(read_prefix(opened->fd, 100).value_or("?"), "bytes");
    EXPECT_EQ(read_prefix(opened->fd, 3).value_or("?"), "byt");
    EXPECT_EQ(content(opened->reopen_path()), "bytes");
}

// ---------------------------------------------------------------- temporary HOME fixture

TEST(TempHomeFixture, PointsHomeAtAFreshDirectoryAndRestoresIt) {
    std::string const before = std::getenv("HOME") ? std::getenv("HOME") : "";
    stdfs::path home;
    {
        test::TempHome temp_home;
        home = temp_home.home();
        EXPECT_EQ(std::getenv("HOME"), home.string());
        EXPECT_TRUE(stdfs::is_empty(home));
        EXPECT_EQ(temp_home.data_root(), home / "Library/Application Support/OrvaneEcommerceAssistant");
        EXPECT_TRUE(stdfs::is_directory(temp_home.make_data_root()));
    }
    EXPECT_EQ(std::getenv("HOME") ? std::getenv("HOME") : "", before);
    EXPECT_FALSE(stdfs::exists(home));
}

}  // namespace
}  // namespace nuvra::fs
