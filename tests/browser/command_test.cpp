// run_browser_tool and run_short_video_capture in-process: the real access gate on a temporary store,
// the shipped sidecar in its test modes, and the audit row each call leaves.

#include <gtest/gtest.h>

#include <csignal>

#include "browser/browser_fixture.hpp"
#include "browser/browser_tool.hpp"
#include "common/fs.hpp"
#include "core/app_paths.hpp"
#include "experts/copywriter/commands.hpp"
#include "experts/copywriter/short_video_capture.hpp"
#include "experts/store_manager/skill_gate.hpp"
#include "store/store_fixture.hpp"
#include "store/tool_rows.hpp"
#include "support/fake_shell.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

struct Audit {
    std::string status, code, input, output, error;
};

class BrowserCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        paths = std::make_shared<AppPaths>(AppPaths::from_root(data.root / "data-root"));
        ASSERT_TRUE(paths->ensure());
        auto opened = TaskStore::open(data.root / "nuvra.db");
        ASSERT_TRUE(opened) << opened.error().display();
        store = std::move(*opened);
        ASSERT_TRUE(registry->register_tool(browser_executor::browser_definition()));
        ASSERT_TRUE(registry->register_tool(browser_executor::short_video_capture_definition()));
        auto created = FileToolService::create(paths->config_dir, paths->workspaces_dir);
        ASSERT_TRUE(created);
        files = *created;
        state.manage(store);
        state.manage(registry);
        state.manage(files);
        state.manage(paths);
        register_browser_commands(table);
        register_copywriter_commands(table);
    }

    void TearDown() override {
        runtime.blocking_pool.shutdown();
        ::unsetenv("NUVRA_BROWSER_FAULT");
        ::unsetenv("NUVRA_BROWSER_CAPTURE_FIXTURE");
    }

    // Starts the browser client with the sidecar's test hooks set as given.
    void with_sidecar(const std::string& fault, const std::string& fixture = "") {
        fault.empty() ? ::unsetenv("NUVRA_BROWSER_FAULT") : ::setenv("NUVRA_BROWSER_FAULT", fault.c_str(), 1);
        fixture.empty() ? ::unsetenv("NUVRA_BROWSER_CAPTURE_FIXTURE")
                        : ::setenv("NUVRA_BROWSER_CAPTURE_FIXTURE", fixture.c_str(), 1);
        if (auto browser = state.find<BrowserExecutorService>()) {
            // The next request starts a child that reads the new settings.
            if (auto pid = browser->sidecar_pid()) {
                ::kill(*pid, SIGKILL);
                while (test::alive(*pid)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return;
        }
        state.manage(data.make_browser());
    }

    void grant(std::string_view tool, bool on = true) {
        ASSERT_TRUE(tool_rows::set_tool_grant(*store, kExpert, tool, "local-user", on));
    }
    void mode(std::string_view m) { ASSERT_TRUE(tool_rows::set_execution_mode(*store, kExpert, m)); }

    std::string call(const std::string& name, const Json& args) {
        const auto* entry = table.find(name);
        if (!entry) return "error: no command " + name;
        const ipc::CommandContext ctx{state, shell, runtime, entry->name};
        const ipc::Reply reply = entry->handler(ctx, args);
        return reply ? json_record::dump(*reply) : "error: " + reply.error();
    }

    std::string browse(const Json& request, std::optional<bool> confirmed = std::nullopt) {
        Json args{{"userId", "local-user"}, {"expertId", kExpert}, {"taskId", "t1"}, {"stepId", "s1"}, {"request", request}};
        if (confirmed) args["confirmed"] = *confirmed;
        return call("run_browser_tool", args);
    }

    std::string capture(const std::string& url, bool desktop, const std::string& task = "t1") {
        return call("run_short_video_capture", {{"userId", "local-user"},
                                                {"expertId", kExpert},
                                                {"taskId", task},
                                                {"stepId", "s1"},
                                                {"sourceUrl", url},
                                                {"saveToDesktop", desktop}});
    }

    std::vector<Audit> audits() {
        auto rows = store->read([](sqlite::Connection& c) -> StoreResult<test::Rows> {
            auto stmt = c.prepare(
                "SELECT status, IFNULL(error_code, ''), input_json, IFNULL(output_json, ''), IFNULL(error_json, '') "
                "FROM tool_calls ORDER BY created_at_ms, rowid");
            if (!stmt) return std::unexpected(TaskStoreError(stmt.error()));
            auto collected = test::collect_rows(*stmt);
            if (!collected) return std::unexpected(TaskStoreError(collected.error()));
            return std::move(*collected);
        });
        EXPECT_TRUE(rows);
        std::vector<Audit> out;
        if (rows)
            for (const auto& row : *rows) out.push_back({row[0], row[1], row[2], row[3], row[4]});
        return out;
    }

    // The last audit row's status and code, "status/CODE".
    std::string last_audit() {
        auto all = audits();
        return all.empty() ? "none" : all.back().status + "/" + all.back().code;
    }

    static constexpr std::string_view kExpert = "store-manager-1";

    test::BrowserRoot data;
    std::shared_ptr<AppPaths> paths;
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    std::shared_ptr<FileToolService> files;
    AppState state;
    test::FakeShell shell;
    ipc::Runtime runtime{4, 4};
    ipc::CommandTable table;
};

const Json kCouponWrite = Json::parse(R"({"operation":"execute_dou_store_write_action","profileId":"shop",
  "capabilityId":"dou_store:/ffa/marketing/coupon/home","douStoreAction":{"type":"store_coupon","activityName":"满减",
  "startAt":"a","endAt":"b","thresholdYuan":100,"reductionYuan":100}})");

TEST_F(BrowserCommandTest, SkillSwitchesConfirmationAndTheGateComeBeforeTheSidecar) {
    with_sidecar("echo");
    grant(browser_executor::kToolId);
    const Json read_page{{"operation", "read_page"}, {"profileId", "shop"}};
    const auto operation = [](const char* name) { return Json{{"operation", name}, {"profileId", "shop"}}; };

    // Refused before any audit row.
    EXPECT_EQ(browse(operation("collect_dou_store_readonly")), "error: Nuvra抖店经营已关闭，请在店长技能菜单中启用后重试。");
    EXPECT_EQ(browse(kCouponWrite, true), "error: Nuvra抖店经营已关闭，请在店长技能菜单中启用后重试。");
    grant(store_manager_agent::kDouStoreRpaSkill);
    grant(store_manager_agent::kXiaohongshuAnalyticsSkill);
    grant(store_manager_agent::kDouyinSelectionSkill, false);
    EXPECT_EQ(browse(kCouponWrite), "error: 商品发布和营销配置必须由用户在执行前明确确认。");
    EXPECT_EQ(browse(kCouponWrite, false), "error: 商品发布和营销配置必须由用户在执行前明确确认。");
    EXPECT_EQ(browse(operation("collect_dou_store_selection")), "error: Nuvra抖音选品已关闭，请在店长技能菜单中启用后重试。");
    EXPECT_EQ(browse(operation("publish_xiaohongshu_note"), true), "error: 小红书自动发布已移除，请使用桌面素材包手动发布。");
    EXPECT_EQ(audits().size(), 0u);

    // A confirmed write reaches the gate and the validation, which fails it as an invalid argument.
    EXPECT_EQ(browse(kCouponWrite, true), "error: invalid browser request: invalid store coupon payload");
    EXPECT_EQ(last_audit(), "failed/INVALID_ARGUMENT");

    // The overview needs no skill; the echoing sidecar answers the request line, which completes the row.
    grant(store_manager_agent::kDouStoreRpaSkill, false);
    const std::string overview = browse(operation("collect_dou_store_overview"));
    EXPECT_NE(overview.find(R"("operation":"collect_dou_store_overview")"), std::string::npos) << overview;
    EXPECT_EQ(last_audit(), "completed/");

    // An operation the tool does not list is refused by the gate's input schema.
    EXPECT_TRUE(browse(operation("capture_short_video")).starts_with("error: tool input is invalid: "));
    EXPECT_EQ(last_audit(), "rejected/INVALID_ARGUMENT");

    mode("confirm");
    EXPECT_EQ(browse(read_page), "error: execution mode requires confirmation");
    EXPECT_EQ(last_audit(), "waiting_confirmation/CONFIRMATION_REQUIRED");
    EXPECT_NE(browse(read_page, true).find(R"("operation":"read_page")"), std::string::npos);
    mode("answer");
    EXPECT_EQ(browse(read_page, true), "error: execution mode does not allow tools");
    EXPECT_EQ(last_audit(), "blocked/PERMISSION_DENIED");
    mode("auto");
    grant(browser_executor::kToolId, false);
    EXPECT_EQ(browse(read_page), "error: tool browser.execute is not authorized for expert store-manager-1");
    EXPECT_EQ(last_audit(), "denied/PERMISSION_DENIED");
}

TEST_F(BrowserCommandTest, PathsAreAuditedAsSentAndRefusedPathsGetTheirCodes) {
    with_sidecar("echo");
    grant(browser_executor::kToolId);
    ASSERT_TRUE(fs::write_file(paths->workspaces_dir / "a.png", "img"));
    stdfs::create_directories(paths->workspaces_dir / "x");
    const std::string sent = (paths->workspaces_dir / "x/../a.png").string();
    const std::string answered =
        browse({{"operation", "upload"}, {"profileId", "shop"}, {"selector", "#f"}, {"paths", {sent}}});
    ASSERT_TRUE(answered.starts_with("{")) << answered;
    const Json echoed = Json::parse(answered);
    EXPECT_EQ(echoed["paths"], Json::array({(stdfs::canonical(paths->workspaces_dir) / "a.png").string()}));
    const Audit row = audits().back();
    EXPECT_EQ(row.status, "completed");
    EXPECT_EQ(Json::parse(row.input)["paths"], Json::array({sent}));
    EXPECT_EQ(Json::parse(row.input).size(), 15u);

    const stdfs::path outside = data.root / "outside.png";
    ASSERT_TRUE(fs::write_file(outside, "img"));
    EXPECT_EQ(browse({{"operation", "upload"}, {"profileId", "shop"}, {"selector", "#f"}, {"paths", {outside.string()}}}),
              "error: path is outside authorized directories: " + outside.string());
    EXPECT_EQ(last_audit(), "failed/PERMISSION_DENIED");
    EXPECT_EQ(browse({{"operation", "upload"},
                      {"profileId", "shop"},
                      {"selector", "#f"},
                      {"paths", {(paths->workspaces_dir / "gone.png").string()}}})
                  .substr(0, 32),
              "error: path does not exist: /tmp");
    EXPECT_EQ(last_audit(), "failed/INTERNAL_ERROR");
}

TEST_F(BrowserCommandTest, SidecarFailuresFinishTheRow) {
    grant(browser_executor::kToolId);
    const Json read_page{{"operation", "read_page"}, {"profileId", "shop"}};
    with_sidecar("result-array");
    EXPECT_EQ(browse(read_page), "error: browser output must be an object");
    EXPECT_EQ(last_audit(), "failed/INTERNAL_ERROR");
    with_sidecar("no-error");
    EXPECT_EQ(browse(read_page), "error: browser executor failed: unknown browser error");
    EXPECT_EQ(last_audit(), "failed/PROCESS_ERROR");
    EXPECT_NE(audits().back().error.find(R"("retryable":true)"), std::string::npos) << audits().back().error;
    with_sidecar("fractional-id");
    EXPECT_EQ(browse(read_page), "error: browser executor protocol failed: response id mismatch");
    EXPECT_EQ(last_audit(), "failed/INTERNAL_ERROR");
}

// ---------------------------------------------------------------- short-video capture

TEST(ShortVideoCaptureNames, FoldersAndProfilesComeFromSafeComponents) {
    const stdfs::path ws = "/w";
    EXPECT_EQ(short_video_capture::capture_folder(ws, "中文-01"), ws / "short-video-captures/__-01");
    EXPECT_EQ(short_video_capture::capture_folder(ws, ""), ws / "short-video-captures/task");
    EXPECT_EQ(short_video_capture::capture_folder(ws, ".."), ws / "short-video-captures/task");
    EXPECT_EQ(short_video_capture::capture_folder(ws, "."), ws / "short-video-captures/task");
    EXPECT_EQ(short_video_capture::capture_folder(ws, "a/b c"), ws / "short-video-captures/a_b_c");
    EXPECT_EQ(short_video_capture::safe_component(std::string(200, 'x')), std::string(96, 'x'));
    EXPECT_EQ(short_video_capture::safe_component(std::string(100, 'x') + "中"), std::string(96, 'x'));
    EXPECT_EQ(short_video_capture::profile_id("copywriter-1"), "short-video-copywriter-1");
    EXPECT_EQ(short_video_capture::profile_id(""), "short-video-");
}

TEST_F(BrowserCommandTest, CaptureLandsInTheTaskFolderWithAnOptionalVerifiedDesktopCopy) {
    const stdfs::path fixture = data.root / "clip.mp4";
    ASSERT_TRUE(fs::write_file(fixture, std::string(70'000, 'v') + "end"));
    with_sidecar("", fixture.string());
    const std::string url = "https://www.douyin.com/video/7";

    EXPECT_EQ(capture(url, false), "error: 短视频抓取已关闭，请在技能菜单中启用后重试。");
    EXPECT_EQ(last_audit(), "denied/PERMISSION_DENIED");
    grant(browser_executor::kCaptureToolId);

    const Json plain = Json::parse(capture(url, false, "中文-01"));
    const stdfs::path folder = stdfs::canonical(paths->workspaces_dir) / "short-video-captures/__-01";
    EXPECT_EQ(stdfs::path(plain["path"].get<std::string>()).parent_path(), folder);
    EXPECT_TRUE(plain["path"].get<std::string>().ends_with(".mp4"));
    EXPECT_FALSE(plain.contains("desktopPath"));
    EXPECT_EQ(plain["status"], "downloaded");
    EXPECT_EQ(plain["platform"], "douyin");
    EXPECT_EQ(plain["sizeBytes"], 70'003);
    EXPECT_EQ(last_audit(), "completed/");
    EXPECT_EQ(Json::parse(audits().back().input), (Json{{"saveToDesktop", false}, {"sourceUrl", url}}));

    // Without a desktop the video stays and the call is failed.
    const std::string no_desktop = capture(url, true);
    EXPECT_TRUE(no_desktop.starts_with("error: browser executor protocol failed: 无法定位桌面目录，未创建桌面副本："))
        << no_desktop;
    EXPECT_EQ(last_audit(), "failed/INTERNAL_ERROR");

    shell.desktop = data.root / "Desktop";
    const Json copied = Json::parse(capture("https://www.xiaohongshu.com/explore/1", true, ".."));
    EXPECT_EQ(copied["platform"], "xiaohongshu");
    EXPECT_EQ(stdfs::path(copied["path"].get<std::string>()).parent_path(),
              stdfs::canonical(paths->workspaces_dir) / "short-video-captures/task");
    const stdfs::path desktop_copy = copied["desktopPath"].get<std::string>();
    EXPECT_EQ(desktop_copy.parent_path(), *shell.desktop);
    EXPECT_EQ(desktop_copy.filename(), stdfs::path(copied["path"].get<std::string>()).filename());
    EXPECT_EQ(*fs::read_file(desktop_copy), *fs::read_file(fixture));
    EXPECT_EQ(last_audit(), "completed/");
    EXPECT_EQ(Json::parse(audits().back().output)["desktopPath"], desktop_copy.string());

    EXPECT_EQ(capture("https://example.com/video/7", false),
              "error: invalid browser request: short video capture requires a Douyin or Xiaohongshu HTTPS page URL");
    EXPECT_EQ(last_audit(), "failed/INVALID_ARGUMENT");

    mode("confirm");
    EXPECT_EQ(capture(url, false), "error: execution mode requires confirmation");
}

TEST_F(BrowserCommandTest, ALoginWallFailsTheCaptureWithoutADesktopCopy) {
    grant(browser_executor::kCaptureToolId);
    shell.desktop = data.root / "Desktop";
    with_sidecar("", "waiting_user");
    EXPECT_EQ(capture("https://v.douyin.com/abc", true),
              "error: browser executor protocol failed: "
              "平台需要登录或安全验证，请先在已打开的受控浏览器中完成验证，然后重新发送抓取任务。");
    EXPECT_EQ(last_audit(), "failed/INTERNAL_ERROR");
    EXPECT_FALSE(stdfs::exists(data.root / "Desktop"));
}

}  // namespace
}  // namespace nuvra
