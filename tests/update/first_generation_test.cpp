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

// Each manifest rule refuses with its own text; the first broken rule decides.
TEST(ManifestArray, MayStopAfterItsFirstSevenValues) {
    const std::string digest(64, 'a');
    const std::string head =
        R"([1,"nuvra-ai-assistant","stable","2.1.0","https://u.example/p.zip","p.zip",")" + digest + R"(")";
    const std::string written = R"({"schemaVersion":1,"product":"nuvra-ai-assistant","channel":"stable",)"
                                R"("version":"2.1.0","packageUrl":"https://u.example/p.zip","packageName":"p.zip",)"
                                R"("sha256":")" + digest + R"(",)";
    const std::vector<std::pair<std::string, std::string>> cases{
        {head + "]",
         written + R"("releaseNotes":null,"minimumVersion":null,"addedFeatures":[],"removedFeatures":[],)"
                   R"("migrationVersion":null,"rolloutPercent":null,"restartRequired":false})"},
        {head + R"(,"notes","2.0.0",["a"]])",
         written + R"("releaseNotes":"notes","minimumVersion":"2.0.0","addedFeatures":["a"],)"
                   R"("removedFeatures":[],"migrationVersion":null,"rolloutPercent":null,"restartRequired":false})"},
        {R"([1,"nuvra-ai-assistant","stable","2.1.0","https://u.example/p.zip","p.zip"])",
         "invalid length 6, expected struct UpdateManifest with 14 elements at line 1 column 75"},
    };
    for (const auto& [text, read] : cases) {
        auto manifest = json_record::from_text<UpdateManifest>(text);
        EXPECT_EQ(manifest ? json_record::to_text(*manifest) : manifest.error(), read) << text;
    }
}

TEST(ManifestValidation, EachRuleRefusesWithItsText) {
    const auto valid = [] {
        UpdateManifest m;
        m.product = "nuvra-ai-assistant";
        m.channel = "stable";
        m.version = "2.1.0";
        m.packageUrl = "https://updates.example.com/app.zip";
        m.packageName = "app.zip";
        m.sha256 = std::string(64, 'a');
        return m;
    };
    ASSERT_TRUE(update_manager::validate_manifest(valid(), "stable"));

    struct Case {
        const char* name;
        void (*breaks)(UpdateManifest&);
        const char* text;
    };
    const Case cases[] = {
        {"schema 2", [](UpdateManifest& m) { m.schemaVersion = 2; }, "更新清单版本或产品标识不匹配。"},
        {"other product", [](UpdateManifest& m) { m.product = "other"; }, "更新清单版本或产品标识不匹配。"},
        {"other channel", [](UpdateManifest& m) { m.channel = "beta"; }, "更新清单通道不匹配。"},
        {"blank version", [](UpdateManifest& m) { m.version = " "; }, "更新清单缺少合法版本、文件名或 SHA-256。"},
        {"short digest", [](UpdateManifest& m) { m.sha256.pop_back(); }, "更新清单缺少合法版本、文件名或 SHA-256。"},
        {"rollout 101", [](UpdateManifest& m) { m.rolloutPercent = 101; }, "更新清单灰度比例必须在 0 到 100 之间。"},
        {"blank feature", [](UpdateManifest& m) { m.addedFeatures = {"a", " "}; }, "更新清单不能包含空的功能标识。"},
        {"nested name", [](UpdateManifest& m) { m.packageName = "dir/app.zip"; },
         "更新包文件名必须是 staging 目录内的单层文件名。"},
        {"parent name", [](UpdateManifest& m) { m.packageName = ".."; },
         "更新包文件名必须是 staging 目录内的单层文件名。"},
        {"removal without migration", [](UpdateManifest& m) { m.removedFeatures = {"old"}; },
         "删除功能必须同时声明迁移版本，避免旧数据和配置被误处理。"},
        {"relative url", [](UpdateManifest& m) { m.packageUrl = "app.zip"; }, "更新包地址无效。"},
        {"plain http", [](UpdateManifest& m) { m.packageUrl = "http://updates.example.com/app.zip"; },
         "更新包必须使用 HTTPS。"},
    };
    for (const Case& c : cases) {
        UpdateManifest m = valid();
        c.breaks(m);
        auto refused = update_manager::validate_manifest(m, "stable");
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), c.text) << c.name;
    }

    UpdateManifest edge = valid();
    edge.rolloutPercent = 100;
    edge.removedFeatures = {"old"};
    edge.migrationVersion = "2.0.0";
    EXPECT_TRUE(update_manager::validate_manifest(edge, "stable"));
}

}  // namespace
}  // namespace nuvra
