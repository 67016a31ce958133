// The walk through open folders: depth beyond any path, what is left out and counted, links and the
// kernel's own file systems.

#include "common/tree_walk.hpp"

#include <gtest/gtest.h>

#include <limits.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/deep_tree.hpp"
#include "support/temp_home.hpp"

namespace nuvra::fs {
namespace {

namespace stdfs = std::filesystem;

struct Seen {
    std::vector<std::string> files;
    std::size_t folders = 0;
    std::size_t deepest = 0;
};

// Enters every folder, and every link when `links`; notes the files and the depth reached.
WalkReport walk_all(const stdfs::path& root, Seen& seen, WalkOptions options = {}, bool links = false) {
    return walk_tree(root, options, [&](const WalkEntry& entry) {
        if (S_ISDIR(entry.info.st_mode) || (links && S_ISLNK(entry.info.st_mode))) {
            ++seen.folders;
            seen.deepest = std::max(seen.deepest, entry.folder.path.size());
            return WalkStep::Enter;
        }
        seen.files.emplace_back(entry.name);
        return WalkStep::Next;
    });
}

TEST(TreeWalk, ReachesTheBottomOfATreeDeeperThanAnyPath) {
    test::TempDir temp;
    Descriptor bottom = test::make_deep_folders(temp.path(), 2'100);
    ASSERT_GE(bottom.get(), 0);
    ASSERT_TRUE(test::write_file_at(bottom, "deep.txt", "deep"));
    bottom = Descriptor();

    Seen every;
    const WalkReport whole = walk_all(temp.path(), every);
    EXPECT_EQ(whole.skipped, 0u);
    EXPECT_EQ(every.folders, 2'100u);
    EXPECT_EQ(every.files, std::vector<std::string>{"deep.txt"});

    // Named by path: what lies past PATH_MAX is left out, counted once where the walk stopped.
    Seen named;
    const WalkReport by_path = walk_all(temp.path(), named, {.named_by_path = true});
    EXPECT_TRUE(named.files.empty());
    EXPECT_LT(named.deepest, std::size_t{PATH_MAX});
    EXPECT_GT(named.folders, 1'900u);
    EXPECT_EQ(by_path.skipped, 1u);
    EXPECT_EQ(by_path.first_skip, WalkSkip::TooDeep);
}

TEST(TreeWalk, KernelFileSystemsAreNeverEntered) {
    test::TempDir temp;
    ASSERT_TRUE(fs::write_file(temp.path() / "mine.txt", "mine"));
    stdfs::create_directory_symlink("/proc", temp.path() / "proc");
    stdfs::create_directory_symlink("/sys", temp.path() / "sys");
    stdfs::create_directory_symlink(temp.path(), temp.path() / "loop");
    Seen seen;
    const WalkReport report = walk_all(temp.path(), seen, {}, true);
    EXPECT_EQ(seen.files, std::vector<std::string>{"mine.txt"});
    EXPECT_EQ(report.skipped, 2u);  // proc and sysfs; the loop back to the root is a folder seen before
    EXPECT_EQ(report.first_skip, WalkSkip::KernelFiles);

    for (const char* kernel : {"/proc", "/sys", "/sys/kernel"}) {
        SCOPED_TRACE(kernel);
        Seen inside;
        const WalkReport refused = walk_all(kernel, inside);
        EXPECT_EQ(refused.skipped, 1u);
        EXPECT_EQ(refused.first_skip, WalkSkip::KernelFiles);
        EXPECT_EQ(inside.folders + inside.files.size(), 0u);
    }
}

TEST(TreeWalk, WhatCannotBeEnteredIsCountedAndTheRestWalked) {
    test::TempDir temp;
    stdfs::create_directories(temp.path() / "ok");
    ASSERT_TRUE(fs::write_file(temp.path() / "ok" / "a.txt", "a"));
    ASSERT_TRUE(fs::write_file(temp.path() / "file.txt", "f"));
    stdfs::create_symlink(temp.path() / "file.txt", temp.path() / "not-a-folder");
    Seen seen;
    const WalkReport report = walk_all(temp.path(), seen, {}, true);
    EXPECT_EQ(report.skipped, 1u);
    EXPECT_EQ(report.first_skip, WalkSkip::Unreadable);
    ASSERT_TRUE(report.unreadable);
    EXPECT_EQ(*report.unreadable, std::errc::not_a_directory);
    std::ranges::sort(seen.files);
    EXPECT_EQ(seen.files, (std::vector<std::string>{"a.txt", "file.txt"}));

    const WalkReport missing = walk_all(temp.path() / "gone", seen);
    EXPECT_EQ(missing.skipped, 1u);
    EXPECT_EQ(*missing.unreadable, std::errc::no_such_file_or_directory);
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST(TreeWalk, OpenFoldersStayBoundedWhereManyWait) {
    // A comb: each level holds the next level and a side folder. Where the walk takes the next level
    // first, every level waits for its side folder, holding its descriptor: past a bound, folders are
    // left out and counted rather than opened.
    test::TempDir temp;
    constexpr std::size_t kLevels = 300;
    stdfs::path at = temp.path();
    for (std::size_t i = 0; i < kLevels; ++i) {
        stdfs::create_directories(at / "next");
        stdfs::create_directories(at / "side");
        at /= "next";
    }
    const std::size_t before = open_descriptors();
    std::size_t most = 0, folders = 0;
    const WalkReport report = walk_tree(temp.path(), {}, [&](const WalkEntry& entry) {
        most = std::max(most, open_descriptors());
        if (!S_ISDIR(entry.info.st_mode)) return WalkStep::Next;
        ++folders;
        return WalkStep::Enter;
    });
    EXPECT_LE(most, before + walk_detail::Walker::kMaxHeldFolders + 4);
    if (report.skipped == 0)
        EXPECT_EQ(folders, 2 * kLevels);
    else
        EXPECT_EQ(report.first_skip, WalkSkip::TooDeep);
}

}  // namespace
}  // namespace nuvra::fs
