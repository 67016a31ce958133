// Verified copies out of a managed root: free names counted from the clock, the refusals of anything
// outside the root, and nothing left behind but the copy.

#include "library/verified_copy.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "store/attachment_rows.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_home.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;

class VerifiedCopyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = stdfs::canonical(dir.path()) / "workspaces";
        desktop = stdfs::canonical(dir.path()) / "Desktop";
        stdfs::create_directories(root / "captures");
        stdfs::create_directories(desktop);
    }

    stdfs::path put(const stdfs::path& path, std::string_view bytes) {
        EXPECT_TRUE(fs::write_file(path, bytes));
        return path;
    }

    std::vector<std::string> desktop_names() const {
        std::vector<std::string> names;
        for (const auto& entry : stdfs::directory_iterator(desktop)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir dir;
    test::FakeClock clock;
    stdfs::path root, desktop;
};

TEST_F(VerifiedCopyTest, TakenNamesGetTheClockNumberCountingUp) {
    const stdfs::path clip = put(root / "captures/clip.mp4", "video bytes");
    const std::int64_t m = test::FakeClock::kDefaultNowMs;
    put(desktop / "clip.mp4", "someone else's clip");

    auto first = copy_managed_file_to_directory_verified(clip, root, desktop);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, desktop / fmt::format("clip-{}.mp4", m));
    EXPECT_EQ(*fs::read_file(*first), "video bytes");

    auto second = copy_managed_file_to_directory_verified(clip, root, desktop);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, desktop / fmt::format("clip-{}.mp4", m + 1));
    EXPECT_EQ(*fs::read_file(desktop / "clip.mp4"), "someone else's clip");

    // No extension, no trailing dot; a dangling link takes its name too.
    const stdfs::path readme = put(root / "README", "read me");
    put(desktop / "README", "taken");
    stdfs::create_symlink(dir.path() / "nowhere", desktop / fmt::format("README-{}", m));
    auto plain = copy_managed_file_to_directory_verified(readme, root, desktop);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, desktop / fmt::format("README-{}", m + 1));

    // Only the copies: no temporary file stays.
    EXPECT_EQ(desktop_names(),
              (std::vector<std::string>{"README", fmt::format("README-{}", m), fmt::format("README-{}", m + 1),
                                        fmt::format("clip-{}.mp4", m), fmt::format("clip-{}.mp4", m + 1), "clip.mp4"}));
}

TEST_F(VerifiedCopyTest, OnlyRegularFilesInsideTheRootLeave) {
    const stdfs::path outside = put(dir.path() / "secret.txt", "secret");
    stdfs::create_symlink(outside, root / "captures/link.txt");
    const std::string refused = "只允许把受管工作区中的抓取结果复制到桌面。";
    EXPECT_EQ(copy_managed_file_to_directory_verified(root / "captures/link.txt", root, desktop).error(), refused);
    EXPECT_EQ(copy_managed_file_to_directory_verified(root / "captures", root, desktop).error(), refused);
    EXPECT_EQ(copy_managed_file_to_directory_verified(outside, root, desktop).error(), refused);
    EXPECT_EQ(copy_managed_file_to_directory_verified(root / "gone.mp4", root, desktop).error(),
              "No such file or directory (os error 2)");
    EXPECT_TRUE(desktop_names().empty());

    // A destination that does not exist yet is made, and the answer keeps it as given.
    const stdfs::path clip = put(root / "captures/clip.mp4", "v");
    const stdfs::path nested = dir.path() / "new" / ".." / "new" / "deeper";
    auto copied = copy_managed_file_to_directory_verified(clip, root / "captures/..", nested);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(*copied, nested / "clip.mp4");
    EXPECT_EQ(*fs::read_file(dir.path() / "new/deeper/clip.mp4"), "v");
}

TEST_F(VerifiedCopyTest, LinkedDesktopCopyIsTheSameNameWithTheSameBytes) {
    test::FakeShell shell;
    shell.desktop = desktop;
    const auto clip = put(root / "captures" / "clip.mp4", "video");
    const auto other = put(root / "captures" / "other.mp4", "mine");

    EXPECT_EQ(linked_desktop_copy(clip, shell).value(), std::nullopt);  // none on the desktop yet
    put(desktop / "clip.mp4", "video");
    put(desktop / "other.mp4", "theirs");
    EXPECT_EQ(linked_desktop_copy(clip, shell).value(), desktop / "clip.mp4");
    EXPECT_EQ(linked_desktop_copy(other, shell).value(), std::nullopt);  // same name, other bytes
    EXPECT_EQ(linked_desktop_copy(root / "captures", shell).value(), std::nullopt);  // not a file

    shell.desktop.reset();
    EXPECT_FALSE(linked_desktop_copy(clip, shell).has_value());
}

TEST_F(VerifiedCopyTest, LocalFileIdentityIsTheCanonicalPathFoldedOnlyWherePathsFold) {
    const auto file = put(root / "captures" / "Clip.MP4", "x");
    const auto other = put(root / "captures" / "clip.mp4", "y");
    stdfs::create_directory_symlink(root / "captures", root / "Link");
    EXPECT_EQ(local_file_identity(root / "Link" / "Clip.MP4"), local_file_identity(file));
    if constexpr (attachment_rows::kPathsFoldCase) {
        EXPECT_EQ(local_file_identity("/Gone/ÄBC.txt"), "/gone/Äbc.txt");
    } else {
        // Two files whose names differ in case are two files here.
        EXPECT_NE(local_file_identity(file), local_file_identity(other));
        EXPECT_EQ(local_file_identity("/Gone/ÄBC.txt"), "/Gone/ÄBC.txt");
    }
}

}  // namespace
}  // namespace nuvra
