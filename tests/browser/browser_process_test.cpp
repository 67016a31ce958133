// The browser tool and the short-video capture in the real program (headless host): a loopback page
// read through the shipped sidecar, a capture from the sidecar's fixture with its desktop copy, their
// refusals, and no browser left once the program has ended.

#include <gtest/gtest.h>

#include <httplib.h>

#include "browser/browser_fixture.hpp"
#include "cloud/cloud_fixture.hpp"
#include "common/fs.hpp"
#include "support/server_thread.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

TEST(BrowserProcess, BrowserToolAndCaptureThroughTheHeadlessHost) {
    test::TempDir home;
    const stdfs::path desktop = home.path() / "Desktop";
    stdfs::create_directories(desktop);
    const stdfs::path fixture = home.path() / "fixture.mp4";
    ASSERT_TRUE(fs::write_file(fixture, "a short video"));
    test::ScopedEnv capture_fixture("NUVRA_BROWSER_CAPTURE_FIXTURE", fixture.string());

    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html><head><title>店铺公告</title></head><body>今日上新</body></html>",
                        "text/html; charset=utf-8");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    const test::ServerThread serving(server);

    const stdfs::path data_root = home.path() / "Library/Application Support/OrvaneEcommerceAssistant";
    {
        test::LocalCloud cloud;
        test::HeadlessProgram program(home.path(), cloud.origin());
        for (const char* tool : {"browser.execute", "nuvra.short_video_capture"})
            ASSERT_EQ(program.call("set_tool_grant", {{"expertId", "copywriter"}, {"toolId", tool}, {"enabled", true}})["ok"],
                      true);
        const Json caller{{"userId", "local-user"}, {"expertId", "copywriter"}, {"taskId", "e2e"}, {"stepId", "s1"}};
        const auto browse = [&](const Json& request) {
            Json args = caller;
            args["request"] = request;
            return program.call("run_browser_tool", args);
        };

        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
        const Json opened = browse({{"operation", "open"}, {"profileId", "e2e"}, {"url", url}});
        ASSERT_EQ(opened["ok"], true) << opened.dump();
        EXPECT_EQ(opened["value"], (Json{{"title", "店铺公告"}, {"url", url}}));
        const Json read = browse({{"operation", "read_page"}, {"profileId", "e2e"}});
        ASSERT_EQ(read["ok"], true) << read.dump();
        EXPECT_EQ(read["value"]["text"], "今日上新");

        EXPECT_EQ(browse({{"operation", "publish_xiaohongshu_note"}, {"profileId", "e2e"}})["error"],
                  "小红书自动发布已移除，请使用桌面素材包手动发布。");
        EXPECT_EQ(browse({{"operation", "collect_dou_store_overview"}, {"profileId", "e2e"}})["error"],
                  "browser executor failed: 此环境的受控浏览器无法执行“读取抖店经营概览”：该操作需要真实的抖店后台、抖音或小红书页面。");

        Json capture_args = caller;
        capture_args["sourceUrl"] = "https://www.douyin.com/video/1";
        capture_args["saveToDesktop"] = true;
        const Json captured = program.call("run_short_video_capture", capture_args);
        ASSERT_EQ(captured["ok"], true) << captured.dump();
        const stdfs::path video = captured["value"]["path"].get<std::string>();
        EXPECT_EQ(video.parent_path(), data_root / "workspaces/short-video-captures/e2e");
        EXPECT_EQ(captured["value"]["desktopPath"], (desktop / video.filename()).string());
        EXPECT_EQ(*fs::read_file(desktop / video.filename()), "a short video");

        capture_args["sourceUrl"] = "https://example.com/video/1";
        EXPECT_EQ(program.call("run_short_video_capture", capture_args)["error"],
                  "invalid browser request: short video capture requires a Douyin or Xiaohongshu HTTPS page URL");

        EXPECT_TRUE(program.terminate(std::chrono::seconds(60)));
    }
    EXPECT_TRUE(test::no_process_with((data_root / "browser-profiles").string()));
}

}  // namespace
}  // namespace nuvra
