#include "common/working_folders.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/fs.hpp"
#include "support/temp_home.hpp"

namespace nuvra::working_folders {
namespace {

namespace stdfs = std::filesystem;

// A record left by a program that died names a working folder with ffmpeg's output in it: the next start
// removes it, with what it holds, only while its name still holds that very folder, reached with no link
// followed: never a folder made anew under its name, never anything through a folder on its way that
// became a link.
TEST(WorkingFolders, TheNextStartRemovesOnlyTheFolderTheRecordNotes) {
    enum class Then { Left, MadeAnew, WayLinked };
    for (const Then then : {Then::Left, Then::MadeAnew, Then::WayLinked}) {
        SCOPED_TRACE(static_cast<int>(then));
        test::TempDir dir;
        const stdfs::path base = stdfs::canonical(dir.path());
        stdfs::create_directories(base / "user" / "shop");
        const stdfs::path record = base / "working-folders";
        EXPECT_EQ(keep_record(record), 0u);

        const fs::Descriptor shop(::open((base / "user" / "shop").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto made = fs::make_unique_folder_at(shop.get(), ".clip.webm", ".ffmpeg");
        ASSERT_TRUE(made);
        const std::string name = made->name;
        ASSERT_TRUE(fs::write_file(base / "user" / "shop" / name / "clip.webm", "half a video"));
        std::optional<Noted> noted(std::in_place, *made);
        // The program dies here; what it leaves is the record as it stands.
        auto left = fs::read_file(record);
        ASSERT_TRUE(left);
        noted.reset();
        EXPECT_FALSE(stdfs::exists(record)) << "a record that notes nothing stays";
        ASSERT_TRUE(fs::write_file(record, *left));

        stdfs::path kept = base / "user" / "shop" / name;
        if (then == Then::MadeAnew) {
            stdfs::remove_all(kept);
            stdfs::create_directory(kept);
            ASSERT_TRUE(fs::write_file(kept / "mine.txt", "the user's"));
        } else if (then == Then::WayLinked) {
            stdfs::rename(base / "user", base / "moved");
            stdfs::create_directory_symlink(base / "moved", base / "user");
            kept = base / "moved" / "shop" / name;
        }

        EXPECT_EQ(keep_record(record), then == Then::Left ? 1u : 0u);
        EXPECT_EQ(stdfs::exists(kept), then != Then::Left);
        EXPECT_FALSE(stdfs::exists(record));
        if (then == Then::MadeAnew) {
            EXPECT_EQ(fs::read_file(kept / "mine.txt"), "the user's");
        }
    }
}

}  // namespace
}  // namespace nuvra::working_folders
