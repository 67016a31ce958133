#include "files/file_tools.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/fs.hpp"
#include "support/temp_home.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;

class FileToolsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        data_root = stdfs::canonical(dir.path()) / "data-root";
        outside = stdfs::canonical(dir.path()) / "outside";
        stdfs::create_directories(outside);
        service = make();
    }

    std::shared_ptr<FileToolService> make() {
        auto created = FileToolService::create(data_root / "config", data_root / "workspaces");
        EXPECT_TRUE(created) << created.error().display();
        return created ? *created : nullptr;
    }

    std::string stored_file() const { return *fs::read_file(data_root / "config" / file_tools::kRootsFileName); }

    test::TempDir dir;
    stdfs::path data_root;
    stdfs::path outside;
    std::shared_ptr<FileToolService> service;
};

TEST_F(FileToolsTest, AFreshDataRootHasOnlyTheWorkspacesDirectory) {
    EXPECT_EQ(*service->authorized_roots(), std::vector<std::string>{(data_root / "workspaces").string()});
    EXPECT_FALSE(stdfs::exists(data_root / "config" / file_tools::kRootsFileName));
}

TEST_F(FileToolsTest, RootsAreKeptOnceAndSurviveARestart) {
    stdfs::create_directories(outside / "shop");
    stdfs::create_directory_symlink(outside / "shop", outside / "link");
    ASSERT_TRUE(service->authorize_root(outside / "link"));
    auto roots = service->authorize_root(outside / "shop/");
    ASSERT_TRUE(roots);
    const std::string shop = (outside / "shop").string();
    EXPECT_EQ(*roots, (std::vector<std::string>{(data_root / "workspaces").string(), shop}));
    EXPECT_EQ(stored_file(), "{\n  \"version\": 1,\n  \"roots\": [\n    \"" + shop + "\"\n  ]\n}");

    // Revoking the workspaces directory removes nothing but still rewrites the file.
    stdfs::remove(data_root / "config" / file_tools::kRootsFileName);
    ASSERT_TRUE(service->revoke_root(data_root / "workspaces"));
    EXPECT_EQ(stored_file(), "{\n  \"version\": 1,\n  \"roots\": [\n    \"" + shop + "\"\n  ]\n}");

    EXPECT_EQ(*make()->authorized_roots(), *roots);
    ASSERT_TRUE(service->revoke_root(outside / "shop"));
    EXPECT_EQ(stored_file(), "{\n  \"version\": 1,\n  \"roots\": []\n}");
}

TEST_F(FileToolsTest, StoredRootsThatAreGoneRelativeOrRefusedAreLeftOutAtStart) {
    stdfs::create_directories(outside / "kept");
    stdfs::create_directories(data_root / "data");
    const std::string stored = "[1, [\"" + (outside / "gone").string() + "\", \"/\", \"/proc\", \".\", \"/sys\", \"" + dir.path().string() +
                               "\", \"" + (data_root / "data").string() + "\", \"" + (outside / "kept").string() + "\"]]";
    ASSERT_TRUE(fs::write_file(data_root / "config" / file_tools::kRootsFileName, stored));
    auto restarted = make();
    EXPECT_EQ(*restarted->authorized_roots(),
              (std::vector<std::string>{(data_root / "workspaces").string(), (outside / "kept").string()}));
    // The next write drops them from the file too.
    ASSERT_TRUE(restarted->revoke_root(outside / "none"));
    EXPECT_EQ(stored_file().find("gone"), std::string::npos);
}

TEST_F(FileToolsTest, ACorruptRootsFileStopsCreation) {
    ASSERT_TRUE(fs::write_file(data_root / "config" / file_tools::kRootsFileName, "{\"version\": 1}"));
    auto created = FileToolService::create(data_root / "config", data_root / "workspaces");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().display(), "authorized directory configuration failed: missing field `roots` at line 1 column 14");
}

TEST_F(FileToolsTest, AuthorizingRefusesWhatIsNoDirectoryOrTooBroad) {
    std::ofstream(outside / "file.txt") << "x";
    for (const char* folder : {"data", "cache/objects", "browser-profiles", "memory"})
        stdfs::create_directories(data_root / folder);
    stdfs::create_directory_symlink(data_root / "data", outside / "db-link");
    const std::string private_data = "invalid file operation: authorized root holds the application's private data";
    const std::string nul(1, '\0');
    const struct {
        stdfs::path path;
        std::string error;
    } cases[] = {
        {outside / "missing", "path does not exist: " + (outside / "missing").string()},
        {outside / "file.txt", "invalid file operation: authorized root must be a directory"},
        {"/", "invalid file operation: authorized root is too broad"},
        {dir.path(), "invalid file operation: authorized root is too broad"},
        {data_root, "invalid file operation: authorized root is too broad"},
        {data_root / "config", private_data},
        {data_root / "data", private_data},
        {data_root / "cache" / "objects", private_data},
        {data_root / "browser-profiles", private_data},
        {data_root / "workspaces" / ".." / "memory", private_data},
        {outside / "db-link", private_data},
        // The system would read these only up to the NUL: the current directory, and outside itself.
        {nul, "path does not exist: " + nul},
        {outside.string() + nul + "junk", "path does not exist: " + outside.string() + nul + "junk"},
    };
    for (const auto& c : cases) {
        auto result = service->authorize_root(c.path);
        EXPECT_EQ(result ? "authorized" : result.error().display(), c.error) << c.path;
        if (result) {
            ASSERT_TRUE(service->revoke_root(c.path));
        }
    }
    EXPECT_EQ(service->authorized_roots()->size(), 1u);
    // The workspaces are the user's: a folder inside them may still be added.
    stdfs::create_directories(data_root / "workspaces" / "shop");
    EXPECT_TRUE(service->authorize_root(data_root / "workspaces" / "shop"));
}

TEST_F(FileToolsTest, APathHoldingANulByteNamesNothing) {
    const stdfs::path workspaces = data_root / "workspaces";
    std::ofstream(workspaces / "evil") << "x";
    const stdfs::path evil = workspaces.string() + std::string("/evil\0.txt", 10);
    const std::string normalized = "invalid file operation: an absolute normalized path is required";
    auto shown = [](const auto& result) { return result ? std::string("accepted") : result.error().display(); };
    EXPECT_EQ(shown(service->resolve_existing(evil)), FileToolError::not_found(evil).display());
    EXPECT_EQ(shown(service->resolve_new(evil)), normalized);
    EXPECT_EQ(shown(service->resolve_new(workspaces.string() + std::string("/new\0/x", 8))), normalized);
    EXPECT_EQ(shown(service->authorize_selected_files({evil})), FileToolError::not_found(evil).display());
}

TEST_F(FileToolsTest, ContainmentComparesWholeComponents) {
    stdfs::create_directories(outside / "a/b");
    stdfs::create_directories(outside / "ab");
    std::ofstream(outside / "ab/x") << "x";
    ASSERT_TRUE(service->authorize_root(outside / "a"));
    EXPECT_EQ(service->resolve_existing(outside / "ab/x").error().kind(), FileToolError::Kind::AccessDenied);
    EXPECT_EQ(*service->resolve_existing(outside.string() + "/a/./b"), outside / "a/b");
    EXPECT_EQ(*service->resolve_existing(outside.string() + "/a//b"), outside / "a/b");
    EXPECT_EQ(service->resolve_existing(outside / "a/nothing").error().display(),
              "path does not exist: " + (outside / "a/nothing").string());
}

TEST_F(FileToolsTest, ALinkIsJudgedByItsTarget) {
    const stdfs::path workspaces = data_root / "workspaces";
    stdfs::create_directory_symlink(outside, workspaces / "out");
    auto refused = service->resolve_existing(workspaces / "out");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "path is outside authorized directories: " + outside.string());
    stdfs::create_directory_symlink(workspaces, outside / "in");
    EXPECT_EQ(*service->resolve_existing(outside / "in"), workspaces);
}

TEST_F(FileToolsTest, NewPathsKeepTheirMissingPartAndRefuseLinksInIt) {
    const stdfs::path workspaces = data_root / "workspaces";
    EXPECT_EQ(*service->resolve_new(workspaces / "new/dir/file.txt"), workspaces / "new/dir/file.txt");
    EXPECT_EQ(*service->resolve_new(workspaces.string() + "/./new//x"), workspaces / "new/x");
    for (const std::string& path : {std::string("relative/x"), workspaces.string() + "/../x"})
        EXPECT_EQ(service->resolve_new(path).error().display(),
                  "invalid file operation: an absolute normalized path is required")
            << path;
    EXPECT_EQ(service->resolve_new(outside / "x").error().kind(), FileToolError::Kind::AccessDenied);
    // A dangling link inside the root must not let a writer create its target outside.
    stdfs::create_symlink(outside / "target.txt", workspaces / "dangling");
    auto refused = service->resolve_new(workspaces / "dangling");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "path is outside authorized directories: " + (workspaces / "dangling").string());
    stdfs::create_directory_symlink(outside / "later", workspaces / "dir-link");
    EXPECT_EQ(service->resolve_new(workspaces / "dir-link/x").error().kind(), FileToolError::Kind::AccessDenied);
}

TEST_F(FileToolsTest, PickedFilesAreAuthorizedByExactPathOnly) {
    std::ofstream(outside / "picked.png") << "x";
    std::ofstream(outside / "sibling.png") << "y";
    EXPECT_EQ(*service->authorize_selected_files({outside / "./picked.png"}),
              std::vector<std::string>{(outside / "picked.png").string()});
    EXPECT_TRUE(service->resolve_existing(outside / "picked.png"));
    EXPECT_FALSE(service->resolve_existing(outside / "sibling.png"));
    EXPECT_EQ(service->authorize_selected_files({outside}).error().display(),
              "invalid file operation: selected path must be a file");
}

TEST_F(FileToolsTest, APoisonedLockIsAnErrorNotACrash) {
    service->poison_for_test();
    for (const auto& error : {service->authorized_roots().error(), service->authorize_root(outside).error(),
                              service->resolve_existing(outside).error()})
        EXPECT_EQ(error.display(), "authorized directory state is unavailable");
}

TEST(SamePath, IgnoresRepeatedAndTrailingSeparatorsAndDots) {
    EXPECT_TRUE(file_tools::same_path("/a//b/./c/", "/a/b/c"));
    EXPECT_FALSE(file_tools::same_path("/a/B", "/a/b"));
    EXPECT_FALSE(file_tools::same_path("/a/b", "/a/b/c"));
}

}  // namespace
}  // namespace nuvra
