// The client inventory rules, one path at a time, and the two self-listing tests that differ in case.

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "support/temp_home.hpp"
#include "update/simple_updater.hpp"
#include "update/update_files.hpp"

namespace nuvra {
namespace {

const std::string kDigest = crypto::sha256_hex("x");

update_files::Result<void> check_one(const std::string& path, const std::string& sha256 = kDigest) {
    const Inventory fine{"2.0.0", {{"app/main.js", kDigest}}};
    const Inventory tested{"2.1.0", {{path, sha256}}};
    return update_files::validate_client_inventories(fine, tested);
}

TEST(ClientInventory, PathRules) {
    constexpr std::string_view kProtected = "客户端清单涉及受保护路径，停止更新：";
    const std::string kDependency = "客户端包不能包含顶层依赖目录。";
    const std::string kKey = "客户端包不能包含密钥或数据库文件。";
    const std::string kAsset = "executors/browser/node_modules/playwright-core/lib/vite/dashboard/assets/";
    struct Case {
        std::string path;
        std::string text;  // "" passes; a protected path's text is the prefix above and the path
    };
    const std::vector<Case> cases{
        {"Node_Modules/x.js", kDependency},
        {"app/node_modules/x.js", ""},
        {"executors/memory/store.db", kKey},
        {"executors/memory/index.js", ""},
        {"executors/Memory/index.js", "protected"},
        {"a/.env.local", "protected"},
        {"a/.envrc", "protected"},
        {"x/.nuvra-state", "protected"},
        {"app/Config/settings.json", "protected"},
        {"runtime/python/Lib/site-packages/certifi/cacert.pem", ""},
        {"runtime/python/lib/site-packages/certifi/cacert.pem", kKey},
        {kAsset + "index.js", ""},
        {kAsset + "index.JS", "protected"},
        {kAsset + "sub/index.js", "protected"},
        {"executors/memory/node_modules/openai/src/resources/uploads/a.ts", ""},
        {"executors/memory/node_modules/openai/src/resources/uploads/a.js", "protected"},
        {"app/.pem", ""},
        {"app/server.KEY", kKey},
        {"NUVRA-INSTALLED-FILES.JSON", "程序文件清单哈希或路径无效。"},
    };
    for (const Case& c : cases) {
        auto result = check_one(c.path);
        if (c.text.empty()) {
            EXPECT_TRUE(result) << c.path << ": " << result.error();
            continue;
        }
        ASSERT_FALSE(result) << c.path;
        const std::string expected = c.text == "protected" ? std::string(kProtected) + c.path : c.text;
        EXPECT_EQ(result.error(), expected) << c.path;
    }
    EXPECT_EQ(check_one("app/a.js", std::string(63, 'a')).error(), "程序文件清单哈希或路径无效。");
    EXPECT_TRUE(check_one("app/a.js", std::string(64, 'A')));
}

TEST(ClientInventory, UniquenessComesFirstAndTheInstalledListIsCheckedBeforeThePackage) {
    const Inventory conflict{"2.1.0", {{"A.txt", kDigest}, {"a.txt", kDigest}}};
    const Inventory nested{"2.1.0", {{"lib", kDigest}, {"lib/x.js", kDigest}}};
    const Inventory fine{"2.0.0", {{"app/main.js", kDigest}}};
    EXPECT_EQ(update_files::validate_client_inventories(fine, conflict).error(), "更新包含重复或大小写冲突路径。");
    EXPECT_EQ(update_files::validate_client_inventories(fine, nested).error(), "更新包含文件与目录冲突。");
    const Inventory bad_installed{"2.0.0", {{"data/x", kDigest}}};
    EXPECT_EQ(update_files::validate_client_inventories(bad_installed, conflict).error(),
              "客户端清单涉及受保护路径，停止更新：data/x");
}

// The source tree's version comes from its marker file; a missing marker, a marker that is a link out of
// the tree, or one without a text version is refused.
TEST(SourceVersion, ReadsTheMarkerInsideTheTree) {
    test::TempDir temp;
    const std::filesystem::path root = temp.path() / "src";
    std::filesystem::create_directories(root);
    const std::filesystem::path marker = root / "nuvra-source-version.json";
    const std::string missing = "源码目录缺少 nuvra-source-version.json 发行版本标记。";

    EXPECT_EQ(simple_updater::source_version(root).error(), missing);

    ASSERT_TRUE(fs::write_file(temp.path() / "outside.json", R"({"version":"9.9.9"})"));
    std::filesystem::create_symlink(temp.path() / "outside.json", marker);
    EXPECT_EQ(simple_updater::source_version(root).error(), missing);
    std::filesystem::remove(marker);

    ASSERT_TRUE(fs::write_file(marker, R"({"version":2})"));
    EXPECT_EQ(simple_updater::source_version(root).error(), "源码版本标记无效。");

    ASSERT_TRUE(fs::write_file(marker, R"({"version":"2.3.1"})"));
    EXPECT_EQ(simple_updater::source_version(root).value(), "2.3.1");
}

}  // namespace
}  // namespace nuvra
