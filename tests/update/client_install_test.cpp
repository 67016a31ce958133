// Client install preparation up to the hand-over, the last attempt's result sentence and the start-up
// acknowledgement.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "core/app_state.hpp"
#include "offer_fixture.hpp"
#include "update/runner_script.hpp"
#include "update/update_commands.hpp"
#include "update/update_files.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

std::string sha(std::string_view bytes) { return crypto::sha256_hex(bytes); }

std::string inventory_text(std::string version, const std::map<std::string, std::string>& files) {
    Inventory inventory{std::move(version), {}};
    for (const auto& [path, bytes] : files) inventory.files.push_back({path, sha(bytes)});
    return json_record::to_text(inventory);
}

class ScriptedLauncher final : public simple_updater::RunnerLauncher {
  public:
    simple_updater::Result<void> launch(const stdfs::path& plan, std::string_view digest) override {
        launched = plan;
        plan_sha = digest;
        return {};
    }
    stdfs::path launched;
    std::string plan_sha;
};

// An installed client 2.0.0 (program, a library, an old helper) and a package for 2.1.0 that changes
// the library, drops the helper, adds a tool and keeps the program.
class ClientInstall : public test::OfferFixture {
  protected:
    ClientInstall() {
        installed_files = {{"nuvra", "program"}, {"lib/core.so", "core 1"}, {"old-helper", "helper"}};
        next_files = {{"nuvra", "program"}, {"lib/core.so", "core 2"}, {"tools/new.bin", "new tool"}};
        for (const auto& [path, bytes] : installed_files) write(install_root / path, bytes);
        write(install_root / "nuvra-installed-files.json", inventory_text("2.0.0", installed_files));
    }
    static void write(const stdfs::path& path, std::string_view bytes) {
        stdfs::create_directories(path.parent_path());
        ASSERT_TRUE(fs::write_file(path, bytes));
    }
    std::string package(std::string version = "2.1.0") const {
        std::vector<test::ZipEntry> entries;
        for (const auto& [path, bytes] : next_files) entries.push_back({path, bytes});
        entries.push_back({"nuvra-installed-files.json", inventory_text(version, next_files)});
        return test::zip_of(entries);
    }
    // Offers the release and puts its package in place.
    void ready(UpdateV2Release release = test::client_release(), std::string version = "2.1.0") {
        const std::string bytes = package(version);
        offer(release, bytes);
        place_package(bytes, release.releaseId);
    }
    simple_updater::Result<void> install(simple_updater::RunnerLauncher& launcher,
                                         simple_updater::IdleCheck idle = [] { return simple_updater::Result<void>{}; }) {
        return simple_updater::install(config, server.origin(), updates, "rel-2.1.0", "2.0.0", install_root / "nuvra",
                                       idle, launcher);
    }
    DownloadProgress status() {
        return *simple_updater::download_status(config, server.origin(), updates, "rel-2.1.0", "2.0.0");
    }

    test::TempDir install_dir;
    stdfs::path install_root = stdfs::canonical(install_dir.path());
    std::map<std::string, std::string> installed_files;
    std::map<std::string, std::string> next_files;
};

TEST_F(ClientInstall, PreparesInFullThenIsRefusedAtTheHandOver) {
    ready();
    auto done = install(simple_updater::platform_launcher());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "仅支持 Windows 客户端更新。");
    EXPECT_EQ(status(), (DownloadProgress{"install-failed", 0, 0, "仅支持 Windows 客户端更新。"}));

    auto recorded = json_record::from_text<std::string>(*fs::read_file(updates / "last-client-attempt.json"));
    ASSERT_TRUE(recorded);
    const stdfs::path attempt(*recorded);
    EXPECT_EQ(attempt.parent_path(), staging());
    EXPECT_EQ(*fs::read_file(attempt / "runner.ps1"), simple_updater::runner_script());
    EXPECT_EQ(*fs::read_file(attempt / "payload/tools/new.bin"), "new tool");
    EXPECT_EQ(*fs::read_file(attempt / "payload/nuvra"), "program");  // unchanged, unpacked unused

    auto plan = json_record::from_text<RunnerPlan>(*fs::read_file(attempt / "plan.json"));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->nonce, attempt.filename().string());
    EXPECT_EQ(plan->installRoot, install_root.string());
    EXPECT_EQ(plan->backupRoot, (attempt / "backup").string());
    EXPECT_FALSE(stdfs::exists(attempt / "backup"));
    const std::vector<std::pair<std::string, std::string>> actions{{"lib/core.so", "modify"},
                                                                   {"old-helper", "delete"},
                                                                   {"tools/new.bin", "add"},
                                                                   {"nuvra-installed-files.json", "modify"}};
    ASSERT_EQ(plan->files.size(), actions.size());
    for (std::size_t i = 0; i < actions.size(); ++i) {
        EXPECT_EQ(plan->files[i].path, actions[i].first);
        EXPECT_EQ(plan->files[i].action, actions[i].second);
    }
    EXPECT_FALSE(plan->files[1].sha256);
    EXPECT_FALSE(plan->files[2].baseSha256);
    const std::string text = *fs::read_file(attempt / "plan.json");
    EXPECT_TRUE(text.find(R"({"path":"old-helper","action":"delete","baseSha256":")") != std::string::npos);
    EXPECT_TRUE(text.find(R"("sha256":null})") != std::string::npos);
    EXPECT_TRUE(text.starts_with(R"({"installRoot":")"));
    // Nothing in the installation changed.
    EXPECT_EQ(*fs::read_file(install_root / "lib/core.so"), "core 1");
    EXPECT_FALSE(stdfs::exists(install_root / "tools"));
}

TEST_F(ClientInstall, ALaunchedRunnerGetsThePlanAndItsDigest) {
    ready();
    ScriptedLauncher launcher;
    ASSERT_TRUE(install(launcher));
    EXPECT_EQ(launcher.plan_sha, sha(*fs::read_file(launcher.launched)));
    EXPECT_EQ(status().phase, "restarting");

    AppState state;
    int exited = -1;
    update_commands::after_install(state, [&](int code) { exited = code; });
    EXPECT_EQ(exited, 0);
}

TEST_F(ClientInstall, RefusalsBeforeTheHandOver) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error;
    };
    const std::vector<Case> cases{
        {"not downloaded", [&] { offer(test::client_release(), package()); }, "请先下载此版本更新。"},
        {"source package", [&] {
             UpdateV2Release release = test::client_release();
             release.packageType = "website-source";
             release.product = "nuvra-cloud";
             ready(release);
         }, "不是客户端更新包。"},
        {"pending marker", [&] { ready(); write(install_root / ".nuvra-update-pending.json", "{}"); },
         "上次安装中断，请先恢复备份。"},
        {"no inventory", [&] { ready(); stdfs::remove(install_root / "nuvra-installed-files.json"); },
         "此旧版未包含程序文件清单，请先使用发行方提供的完整安装包。"},
        {"package inventory version", [&] { ready(test::client_release(), "2.2.0"); }, "程序文件清单版本不匹配。"},
        {"hand-edited file", [&] { ready(); write(install_root / "lib/core.so", "patched by hand"); },
         "程序文件已被修改，停止更新：lib/core.so"},
        {"add conflict", [&] { ready(); write(install_root / "tools/new.bin", "already here"); },
         "新增程序文件与现有文件冲突：tools/new.bin"},
        {"missing executable", [&] {
             next_files.erase("nuvra");
             next_files["nuvra2"] = "program";
             ready();
         }, "升级包缺少主程序。"},
        {"case conflict", [&] {
             next_files["LIB/core.so"] = "other";
             ready();
         }, "更新包含重复或大小写冲突路径。"},
        {"tasks running", [&] { ready(); }, "仍有任务正在执行，请完成或取消后再安装更新。"},
    };
    for (const Case& row : cases) {
        row.arrange();
        const bool busy = row.name == "tasks running";
        auto done = install(simple_updater::platform_launcher(), [busy]() -> simple_updater::Result<void> {
            if (busy) return std::unexpected("仍有任务正在执行，请完成或取消后再安装更新。");
            return {};
        });
        ASSERT_FALSE(done) << row.name;
        EXPECT_EQ(done.error(), row.error) << row.name;
        if (row.name != "source package") {
            EXPECT_EQ(status().phase, "install-failed") << row.name;
        }
        // Reset the installation for the next row.
        stdfs::remove(install_root / ".nuvra-update-pending.json");
        stdfs::remove_all(install_root / "tools");
        installed_files = {{"nuvra", "program"}, {"lib/core.so", "core 1"}, {"old-helper", "helper"}};
        next_files = {{"nuvra", "program"}, {"lib/core.so", "core 2"}, {"tools/new.bin", "new tool"}};
        for (const auto& [path, bytes] : installed_files) write(install_root / path, bytes);
        write(install_root / "nuvra-installed-files.json", inventory_text("2.0.0", installed_files));
    }
}

TEST(RunnerResult, Sentences) {
    const std::vector<std::pair<Json, std::string>> rows{
        {{{"state", "succeeded"}}, "上次更新成功。"},
        {{{"state", "rolled-back"}, {"failureStage", "health"}}, "上次更新失败，已恢复旧版本。原因：新版软件启动验证未通过。"},
        {{{"state", "failed"}, {"stage", "rollback"}, {"failureStage", "preflight"}},
         "上次更新未安装，原版本未更改。原因：安装前文件、权限或磁盘检查未通过。"},
        {{{"state", "failed"}, {"stage", "recovery-incomplete"}, {"failureStage", "install"}},
         "上次更新恢复未完成，请保留备份并联系发行方。原因：程序文件替换失败。"},
        {{{"state", "failed"}, {"failureStage", "restart"}}, "上次更新未完成，请保留备份并联系发行方。原因：新版软件无法启动。"},
        {{{"state", "failed"}, {"failureStage", 3}}, "上次更新未完成，请保留备份并联系发行方。原因：请保留安装记录并联系发行方。"},
        {{{"state", "ready"}}, "更新尚未确认完成，请检查安装记录。"},
        {{{"state", "installing"}}, "更新尚未确认完成，请检查安装记录。"},
        {Json::array(), "更新尚未确认完成，请检查安装记录。"},
    };
    for (const auto& [state, sentence] : rows) EXPECT_EQ(simple_updater::runner_result_message(state), sentence) << state;
}

TEST(LastResult, ReadsTheRecordedAttemptWithOrWithoutAByteOrderMark) {
    test::TempDir dir;
    const stdfs::path updates = dir.path() / "updates";
    EXPECT_EQ(*simple_updater::last_result(updates), "");
    const stdfs::path attempt = updates / "staging/rel/attempt-1-2";
    stdfs::create_directories(attempt);
    ASSERT_TRUE(fs::write_file(updates / "last-client-attempt.json", Json(attempt.string()).dump()));
    ASSERT_TRUE(fs::write_file(attempt / "state.json", "\xEF\xBB\xBF{\"state\":\"succeeded\"}"));
    EXPECT_EQ(*simple_updater::last_result(updates), "上次更新成功。");
    ASSERT_TRUE(fs::write_file(updates / "last-client-attempt.json", Json(dir.path().string()).dump()));
    EXPECT_EQ(simple_updater::last_result(updates).error(), "安装记录位置无效");
}

// The runner's environment for one attempt of this very executable.
class Acknowledge : public ::testing::Test {
  protected:
    Acknowledge() {
        stdfs::create_directories(attempt);
        RunnerPlan plan;
        plan.executable = simple_updater::running_executable()->string();
        plan.version = "2.1.0";
        plan.nonce = "attempt-7-8";
        EXPECT_TRUE(fs::write_file(attempt / "plan.json", json_record::to_text(plan)));
        ::setenv("NUVRA_UPDATE_HEALTH_PATH", (attempt / "health.json").c_str(), 1);
        ::setenv("NUVRA_UPDATE_NONCE", "attempt-7-8", 1);
    }
    ~Acknowledge() override {
        ::unsetenv("NUVRA_UPDATE_HEALTH_PATH");
        ::unsetenv("NUVRA_UPDATE_NONCE");
    }
    test::TempDir dir;
    stdfs::path updates = dir.path() / "updates";
    stdfs::path attempt = updates / "staging/rel-2.1.0/attempt-7-8";
};

TEST_F(Acknowledge, WritesTheHealthRecordOnce) {
    ASSERT_TRUE(simple_updater::acknowledge(updates, "2.1.0"));
    const std::string first = *fs::read_file(attempt / "health.json");
    EXPECT_EQ(first, fmt::format(R"({{"nonce":"attempt-7-8","pid":{},"ready":true,"version":"2.1.0"}})", ::getpid()));
    ASSERT_TRUE(simple_updater::acknowledge(updates, "2.1.0"));
    EXPECT_EQ(*fs::read_file(attempt / "health.json"), first);
    // No temporary file is left beside them.
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(attempt)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"health.json", "plan.json"}));
}

TEST_F(Acknowledge, TheRecordGoesThroughATemporaryFileOfItsOwn) {
    // A link planted at the name a fixed temporary file would take is neither followed nor moved.
    const stdfs::path victim = dir.path() / "victim.txt";
    ASSERT_TRUE(fs::write_file(victim, "keep"));
    stdfs::create_symlink(victim, attempt / "health.tmp");
    ASSERT_TRUE(simple_updater::acknowledge(updates, "2.1.0"));
    EXPECT_EQ(*fs::read_file(victim), "keep");
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(attempt / "health.json")));
    EXPECT_EQ(*fs::read_file(attempt / "health.json"),
              fmt::format(R"({{"nonce":"attempt-7-8","pid":{},"ready":true,"version":"2.1.0"}})", ::getpid()));
    EXPECT_TRUE(stdfs::is_symlink(attempt / "health.tmp"));
}

TEST_F(Acknowledge, Refusals) {
    EXPECT_EQ(simple_updater::acknowledge(updates, "2.2.0").error(), "启动版本不匹配");
    ::setenv("NUVRA_UPDATE_NONCE", "attempt-other", 1);
    EXPECT_EQ(simple_updater::acknowledge(updates, "2.1.0").error(), "启动版本不匹配");
    ::setenv("NUVRA_UPDATE_NONCE", "attempt-7-8", 1);
    ::setenv("NUVRA_UPDATE_HEALTH_PATH", (attempt / "health.tmp").c_str(), 1);
    EXPECT_EQ(simple_updater::acknowledge(updates, "2.1.0").error(), "无效健康路径");
    ::setenv("NUVRA_UPDATE_HEALTH_PATH", (dir.path() / "health.json").c_str(), 1);
    EXPECT_EQ(simple_updater::acknowledge(updates, "2.1.0").error(), "无效健康路径");
    ::setenv("NUVRA_UPDATE_HEALTH_PATH", (attempt / "health.json").c_str(), 1);
    ASSERT_TRUE(fs::write_file(attempt / "health.json", R"({"nonce":"attempt-7-8","pid":1,"ready":true,"version":"2.1.0"})"));
    EXPECT_EQ(simple_updater::acknowledge(updates, "2.1.0").error(), "已有启动确认与本次尝试不匹配。");
    EXPECT_EQ(*fs::read_file(attempt / "health.json"), R"({"nonce":"attempt-7-8","pid":1,"ready":true,"version":"2.1.0"})");
    // Without the runner's environment nothing happens, even without a staging directory.
    ::unsetenv("NUVRA_UPDATE_HEALTH_PATH");
    EXPECT_TRUE(simple_updater::acknowledge(dir.path() / "nowhere", "2.1.0"));
    EXPECT_FALSE(stdfs::exists(dir.path() / "nowhere"));
}

}  // namespace
}  // namespace nuvra
