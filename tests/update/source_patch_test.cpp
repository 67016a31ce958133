// Source-tree patching: the preflight rules, the transaction through a file-operation seam (write
// verification failing half-way, a conflict, free space at the edge, a roll-back that cannot finish) and
// the whole package body against a fake cloud's cached offer.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "offer_fixture.hpp"
#include "update/update_files.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using update_files::SourceFileOps;

std::string sha(std::string_view bytes) { return crypto::sha256_hex(bytes); }

// A copy that writes the wrong bytes.
update_files::Result<void> tear(const stdfs::path& to) {
    if (!fs::write_file(to, "torn")) return std::unexpected("cannot write");
    return {};
}

// A tree at version 1.0.0 with five files; the patch adds one, modifies two (the marker among them),
// deletes one and modifies one more, in this order.
class SourcePatchTest : public ::testing::Test {
  protected:
    SourcePatchTest() {
        write(root / "nuvra-source-version.json", R"({"version":"1.0.0"})");
        write(root / "src/a.txt", "a old");
        write(root / "src/b.txt", "b old");
        write(root / "gone.txt", "gone old");
        write(root / "keep.txt", "untouched");
        write(payload / "nuvra-source-version.json", R"({"version":"1.1.0"})");
        write(payload / "src/new/c.txt", "c new");
        write(payload / "src/a.txt", "a new");
        write(payload / "src/b.txt", "b new");
        patch.baseVersion = "1.0.0";
        patch.files = {
            {"src/new/c.txt", "add", std::nullopt, sha("c new")},
            {"src/a.txt", "modify", sha("a old"), sha("a new")},
            {"gone.txt", "delete", sha("gone old"), std::nullopt},
            {"nuvra-source-version.json", "modify", sha(R"({"version":"1.0.0"})"), sha(R"({"version":"1.1.0"})")},
            {"src/b.txt", "modify", sha("b old"), sha("b new")},
        };
    }
    static void write(const stdfs::path& path, std::string_view bytes) {
        stdfs::create_directories(path.parent_path());
        ASSERT_TRUE(fs::write_file(path, bytes));
    }
    // Every regular file of the tree (lock file aside) with its content.
    std::map<std::string, std::string> tree() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file() || entry.path().filename() == ".nuvra-update.lock") continue;
            files[stdfs::relative(entry.path(), root).string()] = *fs::read_file(entry.path());
        }
        return files;
    }
    update_files::Result<void> apply(const SourceFileOps& ops = {}) {
        return update_files::apply_source(root, payload, patch, "1.0.0", backup, ops);
    }

    test::TempDir dir;
    stdfs::path root = dir.path() / "site";
    stdfs::path payload = dir.path() / "attempt/payload";
    stdfs::path backup = dir.path() / "attempt/backup";
    SourcePatch patch;
};

TEST_F(SourcePatchTest, AppliesEveryChangeAndKeepsAVerifiedBackup) {
    // A modified script stays executable; an added file takes the mode it was unpacked with.
    stdfs::permissions(root / "src/a.txt", stdfs::perms(0755));
    stdfs::permissions(payload / "src/a.txt", stdfs::perms(0644));
    stdfs::permissions(payload / "src/new/c.txt", stdfs::perms(0750));
    ASSERT_TRUE(apply());
    EXPECT_EQ(stdfs::status(root / "src/a.txt").permissions(), stdfs::perms(0755));
    EXPECT_EQ(stdfs::status(root / "src/new/c.txt").permissions(), stdfs::perms(0750));
    EXPECT_FALSE(stdfs::exists(root / ".nuvra-update.lock"));
    const auto files = tree();
    EXPECT_EQ(files.at("src/new/c.txt"), "c new");
    EXPECT_EQ(files.at("src/a.txt"), "a new");
    EXPECT_EQ(files.at("keep.txt"), "untouched");
    EXPECT_FALSE(files.contains("gone.txt"));
    EXPECT_FALSE(files.contains(".nuvra-update-pending.json"));
    EXPECT_EQ(*fs::read_file(backup / "completed"), "completed");
    EXPECT_EQ(*fs::read_file(backup / "files/gone.txt"), "gone old");
    EXPECT_EQ(*fs::read_file(backup / "transaction.json"), json_record::to_text(patch));
}

TEST_F(SourcePatchTest, PreflightRefusals) {
    struct Case {
        std::string name;
        SourceFileChange change;
        std::string error;
    };
    const std::string h = sha("x");
    write(root / "plain", "a file");
    const std::vector<Case> cases{
        {"protected dependency", {"web/node_modules/x.js", "add", std::nullopt, h}, "不得更新受保护文件：web/node_modules/x.js"},
        {"env file", {"docs/.env.production", "add", std::nullopt, h}, "不得更新受保护文件：docs/.env.production"},
        {"key file", {"certs/site.pem", "add", std::nullopt, h}, "不得更新受保护文件：certs/site.pem"},
        {"assets", {"assets/logo.png", "add", std::nullopt, h}, "不得更新受保护文件：assets/logo.png"},
        {"parent is a file", {"plain/b.txt", "add", std::nullopt, h}, "父路径不是目录：plain/b.txt"},
        {"add over a file", {"keep.txt", "add", std::nullopt, h}, "新增文件已存在：keep.txt"},
        {"add with a base", {"fresh.txt", "add", h, h}, "新增文件已存在：fresh.txt"},
        {"modify without base", {"keep.txt", "modify", std::nullopt, h}, "缺少合法基础哈希。"},
        {"customer edit", {"keep.txt", "modify", h, h}, "客户文件已修改或缺失，停止更新：keep.txt"},
        {"delete with new content", {"keep.txt", "delete", sha("untouched"), h}, "删除文件不应包含新内容哈希。"},
        {"action case", {"keep.txt", "Modify", sha("untouched"), h}, "源码操作必须为 add、modify 或 delete。"},
        {"add without digest", {"fresh.txt", "add", std::nullopt, std::nullopt}, "缺少合法的新文件哈希。"},
    };
    for (const Case& row : cases) {
        const SourcePatch one{"1.0.0", {row.change}};
        auto checked = update_files::preflight_source(root, one, "1.0.0");
        ASSERT_FALSE(checked) << row.name;
        EXPECT_EQ(checked.error(), row.error) << row.name;
    }
    EXPECT_EQ(update_files::preflight_source(root, patch, "0.9.0").error(), "源码基础版本不匹配或清单为空。");
    EXPECT_EQ(update_files::preflight_source(root, SourcePatch{"1.0.0", {}}, "1.0.0").error(),
              "源码基础版本不匹配或清单为空。");
}

// The crash marker and its entry in the tree's folder are flushed before the first change; each change
// is flushed as it is written. A marker that cannot be flushed is taken back with the tree untouched.
TEST_F(SourcePatchTest, TheMarkerReachesTheDiskBeforeTheFirstChange) {
    const auto before = tree();
    SourceFileOps no_disk;
    no_disk.sync = [](const stdfs::path&) -> update_files::Result<void> {
        return std::unexpected("Input/output error");
    };
    EXPECT_EQ(apply(no_disk).error(), "Input/output error");
    EXPECT_EQ(tree(), before);
    EXPECT_FALSE(stdfs::exists(root / ".nuvra-update-pending.json"));

    backup = dir.path() / "attempt/backup-2";
    std::vector<std::string> steps;
    const auto step = [&](std::string_view what, const stdfs::path& path) {
        steps.push_back(std::string(what) + " " + path.lexically_relative(dir.path()).string());
    };
    SourceFileOps ops;
    ops.copy = [&](const stdfs::path& from, const stdfs::path& to) {
        step("copy", to);
        return SourceFileOps{}.copy(from, to);
    };
    ops.remove = [&](const stdfs::path& path) {
        step("remove", path);
        return SourceFileOps{}.remove(path);
    };
    ops.sync = [&](const stdfs::path& path) {
        step("sync", path);
        return SourceFileOps{}.sync(path);
    };
    ASSERT_TRUE(apply(ops));
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "sync site/.nuvra-update-pending.json",
                         "sync site",
                         "copy site/src/new/c.txt",
                         "sync site/src/new/c.txt",
                         "copy site/src/a.txt",
                         "sync site/src/a.txt",
                         "remove site/gone.txt",
                         "copy site/nuvra-source-version.json",
                         "sync site/nuvra-source-version.json",
                         "copy site/src/b.txt",
                         "sync site/src/b.txt",
                     }));
}

TEST_F(SourcePatchTest, WriteFailureAtTheThirdOfFiveRestoresTheFirstThree) {
    // Five writes: the delete becomes an add, so the third copy is the third change.
    write(payload / "src/d.txt", "d new");
    patch.files[2] = {"src/d.txt", "add", std::nullopt, sha("d new")};
    const auto before = tree();
    SourceFileOps ops;
    int copies = 0;
    ops.copy = [&](const stdfs::path& from, const stdfs::path& to) -> update_files::Result<void> {
        if (++copies == 3) return tear(to);
        return SourceFileOps{}.copy(from, to);
    };
    auto applied = apply(ops);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "源码更新失败，已恢复本次修改：写入校验失败");
    EXPECT_EQ(tree(), before);  // the added files of changes 1 and 3 are gone, change 2 restored
}

TEST_F(SourcePatchTest, ConflictAtTheThirdChangeRestoresTwo) {
    // The delete's target changes after the preflight; the first two changes are undone.
    SourceFileOps ops;
    int copies = 0;
    ops.copy = [&](const stdfs::path& from, const stdfs::path& to) -> update_files::Result<void> {
        if (++copies == 2) write(root / "gone.txt", "edited meanwhile");
        return SourceFileOps{}.copy(from, to);
    };
    auto applied = apply(ops);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "源码更新失败，已恢复本次修改：文件在更新过程中被修改。");
    const auto files = tree();
    EXPECT_EQ(files.at("src/a.txt"), "a old");
    EXPECT_FALSE(files.contains("src/new/c.txt"));
    EXPECT_EQ(files.at("gone.txt"), "edited meanwhile");
}

TEST_F(SourcePatchTest, FreeSpaceExactPassesOneByteLessFails) {
    std::uint64_t needed = update_files::kSpaceMargin;
    for (const auto& change : patch.files) {
        if (change.action != "delete") needed += stdfs::file_size(payload / change.path);
        if (change.action != "add") needed += stdfs::file_size(root / change.path);
    }
    SourceFileOps short_ops;
    short_ops.available = [&](const stdfs::path&) -> update_files::Result<std::uint64_t> { return needed - 1; };
    EXPECT_EQ(apply(short_ops).error(), "磁盘空间不足。");
    EXPECT_FALSE(stdfs::exists(backup));
    EXPECT_FALSE(stdfs::exists(root / ".nuvra-update.lock"));
    SourceFileOps exact_ops;
    exact_ops.available = [&](const stdfs::path&) -> update_files::Result<std::uint64_t> { return needed; };
    EXPECT_TRUE(apply(exact_ops));
}

TEST_F(SourcePatchTest, FailedRollBackKeepsTheMarkerAndBlocksTheNextRun) {
    SourceFileOps ops;
    int copies = 0;
    ops.copy = [&](const stdfs::path& from, const stdfs::path& to) -> update_files::Result<void> {
        ++copies;
        if (copies == 2) return tear(to);
        if (copies > 2) return std::unexpected("disk gone");  // the restoring copy
        return SourceFileOps{}.copy(from, to);
    };
    auto applied = apply(ops);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "回滚未完成，请从备份恢复。");
    ASSERT_TRUE(stdfs::exists(root / ".nuvra-update-pending.json"));
    backup = dir.path() / "attempt/backup-2";
    EXPECT_EQ(apply().error(), "上次源码更新中断，请先根据保留的事务备份恢复，禁止继续覆盖。");
}

TEST_F(SourcePatchTest, ASecondTransactionIsRefusedAtOnce) {
    const int other = ::open((root / ".nuvra-update.lock").c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(apply().error(), "另一个源码更新正在执行。");
    EXPECT_TRUE(stdfs::exists(root / ".nuvra-update.lock"));  // the holder's, left to it
    ::close(other);
}

// The package body: offer, download placed by hand, then apply.
class SourcePackage : public test::OfferFixture {
  protected:
    UpdateV2Release source_release(const SourcePatch& patch) {
        UpdateV2Release release = test::client_release();
        release.releaseId = "rel-src";
        release.product = "nuvra-cloud";
        release.packageType = "website-source";
        release.version = "1.1.0";
        release.minimumVersion = "1.0.0";
        release.source = patch;
        return release;
    }
    test::TempDir tree_dir;
    stdfs::path root = tree_dir.path() / "site";
};

TEST_F(SourcePackage, AppliesAVerifiedPackageAndReportsTheBackup) {
    stdfs::create_directories(root);
    const std::string old_marker = R"({"version":"1.0.0"})";
    const std::string new_marker = R"({"version":"1.1.0"})";
    ASSERT_TRUE(fs::write_file(root / "nuvra-source-version.json", old_marker));
    const SourcePatch patch{"1.0.0",
                            {{"nuvra-source-version.json", "modify", sha(old_marker), sha(new_marker)},
                             {"index.html", "add", std::nullopt, sha("<h1>new</h1>")}}};
    const std::string package = test::zip_of({{"nuvra-source-version.json", new_marker}, {"index.html", "<h1>new</h1>"}});
    offer(source_release(patch), package, "1.0.0");
    place_package(package, "rel-src");

    EXPECT_EQ(simple_updater::apply_source_package(config, server.origin(), updates, "rel-src", "site").error(),
              "源码目录必须为绝对路径。");
    // The system would read this root only up to the NUL, and so patch the tree above it.
    const std::string cut = root.string() + std::string("\0/elsewhere", 11);
    auto refused = simple_updater::apply_source_package(config, server.origin(), updates, "rel-src", cut);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Invalid argument (os error 22)");
    EXPECT_FALSE(stdfs::exists(root / "index.html"));
    auto applied = simple_updater::apply_source_package(config, server.origin(), updates, "rel-src", root.string());
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_TRUE(applied->starts_with("源码已更新至 1.1.0。仅处理清单内文件，原文件备份保留在 ")) << *applied;
    EXPECT_FALSE(applied->ends_with("。"));
    EXPECT_EQ(*fs::read_file(root / "index.html"), "<h1>new</h1>");
    EXPECT_EQ(*simple_updater::source_version(root), "1.1.0");
}

TEST_F(SourcePackage, AnOfferNotYetDownloadedAsksForTheDownload) {
    stdfs::create_directories(root);
    const std::string old_marker = R"({"version":"1.0.0"})";
    const std::string new_marker = R"({"version":"1.1.0"})";
    ASSERT_TRUE(fs::write_file(root / "nuvra-source-version.json", old_marker));
    const SourcePatch patch{"1.0.0", {{"nuvra-source-version.json", "modify", sha(old_marker), sha(new_marker)}}};
    offer(source_release(patch), test::zip_of({{"nuvra-source-version.json", new_marker}}), "1.0.0");
    EXPECT_EQ(simple_updater::apply_source_package(config, server.origin(), updates, "rel-src", root.string()).error(),
              "请先下载此版本更新。");
    EXPECT_EQ(*fs::read_file(root / "nuvra-source-version.json"), old_marker);
}

TEST_F(SourcePackage, RefusesAPatchWithoutTheMarkerChangeAfterUnpacking) {
    stdfs::create_directories(root);
    const std::string old_marker = R"({"version":"1.0.0"})";
    ASSERT_TRUE(fs::write_file(root / "nuvra-source-version.json", old_marker));
    const SourcePatch patch{"1.0.0", {{"index.html", "add", std::nullopt, sha("x")}}};
    const std::string package = test::zip_of({{"index.html", "x"}});
    offer(source_release(patch), package, "1.0.0");
    place_package(package, "rel-src");
    auto applied = simple_updater::apply_source_package(config, server.origin(), updates, "rel-src", root.string());
    ASSERT_FALSE(applied);
    // The payload has no marker of its own, so the version check stops it first.
    EXPECT_EQ(applied.error(), "源码目录缺少 nuvra-source-version.json 发行版本标记。");
    EXPECT_FALSE(stdfs::exists(root / "index.html"));
}

}  // namespace
}  // namespace nuvra
