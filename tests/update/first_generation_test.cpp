#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "support/fake_https_server.hpp"
#include "support/temp_home.hpp"
#include "update/update_manager.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using test::FakeHttpsServer;
using test::FakeReply;

std::string text_upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

class FirstGeneration : public ::testing::Test {
  protected:
    UpdateManifest manifest(std::string name, std::string_view body) {
        UpdateManifest m;
        m.product = "nuvra-ai-assistant";
        m.channel = "stable";
        m.version = "2.1.0";
        m.packageUrl = server.url("/pkg/" + name);
        m.packageName = std::move(name);
        m.sha256 = crypto::sha256_hex(body);
        return m;
    }
    std::expected<stdfs::path, std::string> stage(const UpdateManifest& m) {
        return update_manager::stage_package(m, updates, FakeHttpsServer::ca_file());
    }
    std::vector<std::string> staging_names() {
        std::vector<std::string> names;
        for (const auto& entry : stdfs::directory_iterator(updates / "staging"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir dir;
    stdfs::path updates = dir.path() / "updates";
    FakeHttpsServer server;
};

TEST_F(FirstGeneration, WrongDigestKeepsTheEarlierPackageAndLeavesNoTemporaryFile) {
    const UpdateManifest m = manifest("app.zip", "first");
    server.enqueue("GET", "/pkg/app.zip", FakeReply::text(200, "first"));
    auto staged = stage(m);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(*fs::read_file(*staged), "first");

    server.enqueue("GET", "/pkg/app.zip", FakeReply::text(200, "tampered"));
    EXPECT_EQ(stage(m).error(), "更新包 SHA-256 校验失败，未进入可安装状态。");
    EXPECT_EQ(*fs::read_file(*staged), "first");
    EXPECT_EQ(staging_names(), std::vector<std::string>{"app.zip"});
    EXPECT_TRUE(stdfs::is_directory(updates / "rollback"));
}

// A package whose own name ends in ".part" never stages into itself.
TEST_F(FirstGeneration, PartNamedPackageIsNotTruncatedByItsOwnStaging) {
    const UpdateManifest m = manifest("x.part", "package");
    server.enqueue("GET", "/pkg/x.part", FakeReply::text(200, "package"));
    ASSERT_TRUE(stage(m));
    server.enqueue("GET", "/pkg/x.part", FakeReply::text(500, "down"));
    EXPECT_TRUE(stage(m).error().starts_with("更新包服务返回错误："));
    EXPECT_EQ(*fs::read_file(updates / "staging" / "x.part"), "package");
    EXPECT_EQ(staging_names(), std::vector<std::string>{"x.part"});
}

// Two stagings of one package at once each write a temporary file of their own, so neither can mix its
// bytes into the other's; the package that stands is one whole download.
TEST_F(FirstGeneration, TwoStagingsOfOnePackageNeverShareATemporaryFile) {
    std::vector<std::string> chunks;
    for (char c = 'a'; c < 'g'; ++c) chunks.push_back(std::string(64 * 1024, c));
    std::string body;
    for (const std::string& chunk : chunks) body += chunk;
    const UpdateManifest m = manifest("app.zip", body);
    server.set_default("GET", "/pkg/app.zip",
                       FakeReply::stream(chunks, std::chrono::milliseconds(500), "application/octet-stream"));

    std::expected<stdfs::path, std::string> results[2];
    std::thread first([&] { results[0] = stage(m); });
    std::thread second([&] { results[1] = stage(m); });
    // Both downloads are under way (each takes seconds): two distinct temporary files.
    const bool both = server.wait_for_requests(2, std::chrono::seconds(30));
    const std::vector<std::string> during = staging_names();
    first.join();
    second.join();
    ASSERT_TRUE(both);
    ASSERT_EQ(during.size(), 2u);
    for (const std::string& name : during) EXPECT_TRUE(name.ends_with(".part")) << name;

    ASSERT_TRUE(results[0]) << results[0].error();
    ASSERT_TRUE(results[1]) << results[1].error();
    EXPECT_EQ(*fs::read_file(*results[0]), body);
    EXPECT_EQ(staging_names(), std::vector<std::string>{"app.zip"});
}

TEST_F(FirstGeneration, PlainHttpRedirectIsNeverFollowed) {
    FakeHttpsServer plain(FakeHttpsServer::Scheme::Http);
    plain.enqueue("GET", "/m.json", FakeReply::text(200, "{}"));
    server.enqueue("GET", "/manifest.json", FakeReply::redirect(302, plain.url("/m.json")));
    auto checked =
        update_manager::fetch_manifest(server.url("/manifest.json"), "stable", "2.0.0", FakeHttpsServer::ca_file());
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().starts_with("更新检查失败：")) << checked.error();
    EXPECT_EQ(plain.request_count(), 0u);
}

TEST_F(FirstGeneration, ManifestBodyIsCapped) {
    server.enqueue("GET", "/manifest.json", FakeReply::text(200, std::string(4 * 1024 * 1024 + 1, ' ')));
    auto checked =
        update_manager::fetch_manifest(server.url("/manifest.json"), "stable", "2.0.0", FakeHttpsServer::ca_file());
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().starts_with("更新检查失败：")) << checked.error();
}

TEST_F(FirstGeneration, CheckStageAndPlan) {
    const std::string body = "zip bytes";
    UpdateManifest m = manifest("app.zip", body);
    m.sha256 = text_upper(m.sha256);
    server.enqueue("GET", "/manifest.json", FakeReply::json(200, json_record::to_value(m)));
    auto checked =
        update_manager::fetch_manifest(server.url("/manifest.json"), "stable", "2.0.0", FakeHttpsServer::ca_file());
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_TRUE(checked->updateAvailable);

    EXPECT_TRUE(update_manager::build_install_plan(m, "x", updates, std::nullopt).error().starts_with(
        "更新暂存目录不可用："));
    server.enqueue("GET", "/pkg/app.zip", FakeReply::text(200, body));
    auto staged = stage(m);
    ASSERT_TRUE(staged) << staged.error();
    auto plan = update_manager::build_install_plan(m, staged->string(), updates, "dist-a");
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_FALSE(plan->canInstall);
    EXPECT_TRUE(plan->requiresSignedInstaller);
    EXPECT_EQ(plan->distributionId, "dist-a");
    EXPECT_EQ(plan->packagePath, stdfs::canonical(*staged).string());

    ASSERT_TRUE(fs::write_file(*staged, "changed"));
    EXPECT_EQ(update_manager::build_install_plan(m, staged->string(), updates, "dist-a").error(),
              "更新包在生成安装计划前校验失败，不能继续。");
    EXPECT_EQ(update_manager::build_install_plan(m, (dir.path() / "app.zip").string(), updates, "dist-a").error(),
              "更新包不存在：No such file or directory (os error 2)");
}

}  // namespace
}  // namespace nuvra
