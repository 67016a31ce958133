// Reading update.json, and placing the built-in configuration at start-up.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "support/temp_home.hpp"
#include "update/update_bootstrap.hpp"
#include "update/update_manager.hpp"
#include "update_test_support.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

class UpdateConfigFile : public ::testing::Test {
  protected:
    void write(std::string_view text) {
        stdfs::create_directories(config_dir);
        ASSERT_TRUE(fs::write_file(config_dir / "update.json", text));
    }
    test::TempDir dir;
    stdfs::path config_dir = dir.path() / "config";
};

TEST_F(UpdateConfigFile, ReadRules) {
    write(R"({"enabled":true,"channel":"preview","unknown":1})");
    auto partial = update_manager::read_config(config_dir);
    ASSERT_TRUE(partial) << partial.error();
    EXPECT_EQ(json_record::to_text(*partial),
              R"({"schemaVersion":1,"enabled":true,"manifestUrl":null,"channel":"preview","distributionId":null,)"
              R"("autoInstall":false,"trustedUpdateKeys":{}})");

    for (std::string_view text : {R"({"channel":"stable"})", R"({"enabled":true})"}) {
        write(text);
        auto missing = update_manager::read_config(config_dir);
        ASSERT_FALSE(missing) << text;
        EXPECT_TRUE(missing.error().starts_with("更新配置格式无效：")) << missing.error();
        EXPECT_NE(missing.error().find(Json::parse(text).contains("enabled") ? "channel" : "enabled"),
                  std::string::npos)
            << missing.error();
    }
    write(R"({"enabled":true,"channel":"stable","autoInstall":true})");
    EXPECT_EQ(update_manager::read_config(config_dir).error(),
              "当前版本尚未启用自动安装，请先配置签名安装器和回滚执行器。");
}

TEST_F(UpdateConfigFile, AnArrayMayStopAfterItsFirstFourValues) {
    struct Case {
        std::string_view file;
        std::string read;
    };
    const std::vector<Case> cases{
        {R"([2,true,"https://cloud.example/api/cloud/updates/v2/available","preview"])",
         R"({"schemaVersion":2,"enabled":true,"manifestUrl":"https://cloud.example/api/cloud/updates/v2/available",)"
         R"("channel":"preview","distributionId":null,"autoInstall":false,"trustedUpdateKeys":{}})"},
        {R"([1,true,null,"stable","dist-a",false])",
         R"({"schemaVersion":1,"enabled":true,"manifestUrl":null,"channel":"stable","distributionId":"dist-a",)"
         R"("autoInstall":false,"trustedUpdateKeys":{}})"},
        {R"([1,true,null])", "更新配置格式无效：invalid length 3, expected struct UpdateConfig with 7 elements at line 1 column 13"},
    };
    for (const Case& c : cases) {
        write(c.file);
        auto config = update_manager::read_config(config_dir);
        EXPECT_EQ(config ? json_record::to_text(*config) : config.error(), c.read) << c.file;
    }
}

TEST_F(UpdateConfigFile, DirectoryAndDanglingLinkInItsPlace) {
    stdfs::create_directories(config_dir / "update.json");
    EXPECT_TRUE(update_manager::read_config(config_dir).error().starts_with("读取更新配置失败："));
    const std::string builtin = R"(null)";
    EXPECT_EQ(update_bootstrap::initialize(config_dir, builtin), false);
    stdfs::remove(config_dir / "update.json");

    stdfs::create_symlink(dir.path() / "nowhere", config_dir / "update.json");
    auto config = update_manager::read_config(config_dir);
    ASSERT_TRUE(config) << config.error();
    EXPECT_FALSE(config->enabled);
}

std::string builtin(const std::function<void(Json&)>& change) {
    test::SigningKey key;
    Json config{{"schemaVersion", 2},
                {"enabled", true},
                {"manifestUrl", "https://cloud.example/api/cloud/updates/v2/available"},
                {"channel", "stable"},
                {"distributionId", "dist-a"},
                {"autoInstall", false},
                {"trustedUpdateKeys", {{"k1", key.public_base64()}}}};
    change(config);
    return config.dump();
}

TEST_F(UpdateConfigFile, BootstrapPlacesAValidBuiltInOnceAndRefusesBadOnes) {
    EXPECT_EQ(update_bootstrap::initialize(config_dir, "null"), false);
    EXPECT_FALSE(stdfs::exists(config_dir));

    const std::string good = builtin([](Json&) {});
    EXPECT_EQ(update_bootstrap::initialize(config_dir, good), true);
    EXPECT_EQ(*fs::read_file(config_dir / "update.json"), good);
    EXPECT_EQ(update_bootstrap::initialize(config_dir, builtin([](Json& c) { c["channel"] = "preview"; })), false);
    EXPECT_EQ(*fs::read_file(config_dir / "update.json"), good);

    struct Case {
        std::function<void(Json&)> change;
        std::string text;
    };
    const std::string kContract = "Invalid bundled update contract";
    const std::string kSource = "Invalid bundled HTTPS update source";
    const std::string k31 = crypto::base64_encode(std::string(31, 'k'));
    const std::string k33 = crypto::base64_encode(std::string(33, 'k'));
    const std::vector<Case> cases{
        {[](Json& c) { c["extra"] = 1; }, "Bundled configuration must contain public update fields only"},
        {[](Json& c) { c["schemaVersion"] = 1; }, kContract},
        {[](Json& c) { c["channel"] = "beta"; }, kContract},
        {[](Json& c) { c["distributionId"] = "  "; }, kContract},
        {[](Json& c) { c.erase("distributionId"); }, kContract},
        {[](Json& c) { c["manifestUrl"] = "http://cloud.example/api/cloud/updates/v2/available"; }, kSource},
        {[](Json& c) { c["manifestUrl"] = "https://u@cloud.example/api/cloud/updates/v2/available"; }, kSource},
        {[](Json& c) { c["manifestUrl"] = "https://cloud.example/api/cloud/updates/v2/available?a=1"; }, kSource},
        {[](Json& c) { c["manifestUrl"] = "https://cloud.example/api/cloud/updates/v2/available#f"; }, kSource},
        {[](Json& c) { c["manifestUrl"] = "https://cloud.example/api/cloud/updates/v2/available/"; }, kSource},
        {[&](Json& c) { c["trustedUpdateKeys"] = {{"k1", k31}}; }, "Invalid public key length"},
        {[&](Json& c) { c["trustedUpdateKeys"] = {{"k1", k33}}; }, "Invalid public key length"},
        {[](Json& c) { c["trustedUpdateKeys"] = {{"   ", c["trustedUpdateKeys"]["k1"]}}; }, "Missing key ID"},
    };
    const stdfs::path fresh = dir.path() / "fresh";
    for (const Case& c : cases) {
        const std::string text = builtin(c.change);
        auto result = update_bootstrap::initialize(fresh, text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().display(), c.text) << text;
        EXPECT_FALSE(stdfs::exists(fresh / "update.json"));
    }
}

}  // namespace
}  // namespace nuvra
