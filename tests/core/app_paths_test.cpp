#include "core/app_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "support/temp_home.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;

// The tree below the root, leaving out the packaged skill files (their own tests cover them).
std::set<std::string> tree(const stdfs::path& root) {
    std::set<std::string> out;
    for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
        const std::string relative = stdfs::relative(entry.path(), root).string();
        if (relative.starts_with("modules/skills/")) continue;
        out.insert(relative + (entry.is_directory() ? "/" : ""));
    }
    return out;
}

constexpr std::string_view kLayout = "{\n  \"version\": 1,\n  \"product\": \"OrvaneEcommerceAssistant\"\n}";

TEST(AppPaths, ResolvesUnderHomeAndDerivesEveryPath) {
    test::TempHome home;
    auto paths = AppPaths::resolve();
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->root, home.data_root());
    EXPECT_EQ(paths->database_path, home.data_root() / "data/nuvra.db");
    EXPECT_EQ(paths->browser_profiles_dir, home.data_root() / "browser-profiles");
    EXPECT_EQ(paths->updates_dir, home.data_root() / "updates");
    EXPECT_FALSE(stdfs::exists(home.data_root()));  // resolving creates nothing

    const std::string saved = std::getenv("HOME");
    ::unsetenv("HOME");
    auto missing = AppPaths::resolve();
    ::setenv("HOME", saved.c_str(), 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "HOME is not available");
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

TEST(AppPaths, EnsureCreatesTheExactTreeOnceAndKeepsTheMarker) {
    test::TempHome home;
    const AppPaths paths = AppPaths::from_root(home.data_root());
    ASSERT_TRUE(paths.ensure());
    const std::set<std::string> expected = {
        "data/", "data/migrations/", "config/", "config/storage-layout.json", "cache/", "cache/objects/",
        "cache/thumbnails/", "cache/previews/", "cache/downloads/", "workspaces/", "browser-profiles/", "memory/",
        "logs/", "logs/app/", "logs/tasks/", "logs/tools/", "temp/", "modules/", "modules/executors/",
        "modules/skills/", "updates/", "updates/staging/", "updates/rollback/",
    };
    EXPECT_EQ(tree(paths.root), expected);
    EXPECT_EQ(test::read_all(paths.config_dir / "storage-layout.json"), kLayout);
    EXPECT_EQ(kLayout.size(), 59u);

    // A second run keeps whatever the marker holds.
    std::ofstream(paths.config_dir / "storage-layout.json", std::ios::trunc) << "edited";
    ASSERT_TRUE(paths.ensure());
    EXPECT_EQ(test::read_all(paths.config_dir / "storage-layout.json"), "edited");
    EXPECT_EQ(tree(paths.root), expected);
}

TEST(AppPaths, EnsureFailureCases) {
    for (const bool folder : {false, true}) {
        // Whatever a failed start left under the old temporary name stays out of the way.
        test::TempHome home;
        const AppPaths paths = AppPaths::from_root(home.data_root());
        stdfs::create_directories(paths.config_dir);
        const stdfs::path leftover = paths.config_dir / "storage-layout.json.tmp";
        if (folder)
            stdfs::create_directory(leftover);
        else
            std::ofstream(leftover) << "stale leftover";
        ASSERT_TRUE(paths.ensure()) << folder;
        EXPECT_EQ(test::read_all(paths.config_dir / "storage-layout.json"), kLayout);
        EXPECT_EQ(test::names_in(paths.config_dir),
                  (std::vector<std::string>{"storage-layout.json", "storage-layout.json.tmp"}));
    }
    {
        // A directory in the marker's place is left alone.
        test::TempHome home;
        const AppPaths paths = AppPaths::from_root(home.data_root());
        stdfs::create_directories(paths.config_dir / "storage-layout.json");
        ASSERT_TRUE(paths.ensure());
        EXPECT_TRUE(stdfs::is_directory(paths.config_dir / "storage-layout.json"));
    }
    {
        // A file where the config directory belongs stops the procedure there.
        test::TempHome home;
        const AppPaths paths = AppPaths::from_root(home.data_root());
        stdfs::create_directories(paths.root);
        std::ofstream(paths.config_dir) << "in the way";
        auto result = paths.ensure();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), "File exists (os error 17)");
        EXPECT_TRUE(stdfs::is_directory(paths.root / "data/migrations"));
        EXPECT_FALSE(stdfs::exists(paths.root / "cache"));
    }
}

}  // namespace
}  // namespace nuvra
