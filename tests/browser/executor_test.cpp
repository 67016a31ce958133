// The sidecar client against the shipped sidecar: one child reused, a fresh one after a death, every
// broken reply refused with the child given up, a bounded wait, and the request line as the child reads
// it. Then real pages on a loopback server, all through one shared sidecar.

#include <gtest/gtest.h>

#include <csignal>

#include <httplib.h>

#include "browser/browser_fixture.hpp"
#include "common/fs.hpp"
#include "support/server_thread.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using test::ScopedEnv;

BrowserToolRequest request_of(const std::string& operation, const std::string& profile = "p") {
    BrowserToolRequest request;
    request.operation = operation;
    request.profile_id = profile;
    return request;
}

std::string outcome(const BrowserResult<Json>& result) {
    return result ? result->dump() : "error: " + result.error().display();
}

class BrowserClientTest : public ::testing::Test {
  protected:
    // A client whose sidecars start with NUVRA_BROWSER_FAULT=`fault` (none when empty).
    std::shared_ptr<BrowserExecutorService> client(const std::string& fault) {
        if (fault.empty()) {
            ::unsetenv("NUVRA_BROWSER_FAULT");
        } else {
            ::setenv("NUVRA_BROWSER_FAULT", fault.c_str(), 1);
        }
        return data.make_browser();
    }
    void TearDown() override { ::unsetenv("NUVRA_BROWSER_FAULT"); }

    BrowserResult<Json> run(BrowserExecutorService& service, const std::string& operation,
                            std::chrono::milliseconds timeout = BrowserExecutorService::kRequestTimeout) {
        return service.execute(*data.files, request_of(operation), timeout);
    }

    test::BrowserRoot data;
};

TEST(BrowserSidecarEnvironment, TestSwitchesReachTheSidecarOnlyInDevelopmentBuilds) {
    const std::vector<std::string> switches{"NUVRA_BROWSER_FAULT", "NUVRA_BROWSER_CAPTURE_FIXTURE",
                                            "NUVRA_BROWSER_PLATFORM_FIXTURE"};
    ScopedEnv fault(switches[0].c_str(), "echo");
    ScopedEnv capture(switches[1].c_str(), "/tmp/fixture.mp4");
    ScopedEnv platform(switches[2].c_str(), "/tmp/platform.json");
    ScopedEnv other("NUVRA_BROWSER_CHROMIUM", "/usr/bin/chromium");
    for (const bool development : {false, true}) {
        process::SpawnOptions options;
        options.argv = {"/usr/bin/env"};
        options.env = browser_executor::sidecar_environment(development);
        auto ran = process::run(std::move(options));
        ASSERT_TRUE(ran) << ran.error().display();
        const std::string environment = "\n" + ran->stdout_text;
        for (const std::string& name : switches)
            EXPECT_EQ(environment.find("\n" + name + "=") != std::string::npos, development) << name;
        EXPECT_NE(environment.find("\nNUVRA_BROWSER_CHROMIUM="), std::string::npos);
    }
}

TEST_F(BrowserClientTest, PrefersTheModulesScriptAndNeedsNodeBesideIt) {
    const stdfs::path modules_script = data.root / "modules/executors/browser/browser-sidecar.mjs";
    stdfs::create_directories(modules_script.parent_path() / "runtime");
    ASSERT_TRUE(fs::write_file(modules_script, "// a packaged module's sidecar\n"));
    auto missing_node = BrowserExecutorService::create(data.root / "modules", NUVRA_TEST_RESOURCE_DIR,
                                                       data.root / "profiles", data.root / "temp");
    ASSERT_FALSE(missing_node);
    EXPECT_EQ(missing_node.error().display(), "browser executor failed: 客户程序包缺少Node运行组件。");

    stdfs::create_symlink(stdfs::path(NUVRA_TEST_RESOURCE_DIR) / "executors/browser/runtime/node",
                          modules_script.parent_path() / "runtime/node");
    auto found = BrowserExecutorService::create(data.root / "modules", NUVRA_TEST_RESOURCE_DIR,
                                                data.root / "profiles", data.root / "temp");
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ((*found)->script(), modules_script);
    EXPECT_EQ((*found)->node(), modules_script.parent_path() / "runtime/node");
    EXPECT_TRUE(stdfs::is_directory(data.root / "profiles"));
    EXPECT_EQ((*found)->downloads_dir(), data.root / "temp/browser-downloads");
    EXPECT_TRUE(stdfs::is_directory(data.root / "temp/browser-downloads"));
}

TEST_F(BrowserClientTest, OneChildServesUntilItDiesAndTheNextRequestStartsAnother) {
    auto service = client("");
    EXPECT_FALSE(service->sidecar_pid());
    ASSERT_TRUE(run(*service, "health")) << outcome(run(*service, "health"));
    const auto first = service->sidecar_pid();
    ASSERT_TRUE(first);
    ASSERT_TRUE(run(*service, "health"));
    EXPECT_EQ(service->sidecar_pid(), first);

    ::kill(*first, SIGKILL);
    for (int i = 0; i < 100 && test::alive(*first); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string after_kill = outcome(run(*service, "health"));
    EXPECT_EQ(after_kill.substr(0, 15), R"({"chromium":tru)") << after_kill;
    EXPECT_NE(service->sidecar_pid(), first);

    // A child that ends after each reply is replaced before each request.
    auto exiting = client("exit-after-reply");
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(run(*exiting, "read_page"));
        const auto pid = exiting->sidecar_pid();
        ASSERT_TRUE(pid);
        for (int i = 0; i < 200 && test::alive(*pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TEST_F(BrowserClientTest, BrokenRepliesFailAndGiveTheChildUp) {
    struct Case {
        std::string fault;
        std::string answer;
    };
    const std::vector<Case> cases{
        {"missing-result", "null"},
        {"result-array", "[1,2]"},
        {"no-error", "error: browser executor failed: unknown browser error"},
        {"ok-string", "error: browser executor failed: ok must be a boolean"},
        {"fractional-id", "error: browser executor protocol failed: response id mismatch"},
        {"wrong-id", "error: browser executor protocol failed: response id mismatch"},
        {"die-after-read", "error: browser executor failed: browser sidecar exited"},
        {"invalid-utf8", "error: browser executor I/O failed: stream did not contain valid UTF-8"},
        {"stray-line", "error: browser executor protocol failed: [json.exception.parse_error.101]"},
    };
    for (const Case& c : cases) {
        auto service = client(c.fault);
        const std::string got = outcome(run(*service, "read_page"));
        EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << c.fault << ": " << got;
        // A broken exchange leaves no child behind; a failure the child reported keeps it.
        const bool kept = c.fault == "missing-result" || c.fault == "result-array" || c.fault == "no-error" ||
                          c.fault == "ok-string";
        EXPECT_EQ(service->sidecar_pid().has_value(), kept) << c.fault;
    }

    // The second of two replies is no answer to the next request; the one after that meets a fresh child.
    auto doubled = client("double-reply");
    EXPECT_TRUE(run(*doubled, "read_page"));
    EXPECT_EQ(outcome(run(*doubled, "read_page")), "error: browser executor protocol failed: response id mismatch");
    EXPECT_FALSE(doubled->sidecar_pid());
    ::unsetenv("NUVRA_BROWSER_FAULT");
    EXPECT_TRUE(run(*doubled, "health"));

    // A death with the request is not answered by sending it again.
    auto dying = client("die-after-read");
    EXPECT_EQ(outcome(run(*dying, "read_page")), "error: browser executor failed: browser sidecar exited");
    ::unsetenv("NUVRA_BROWSER_FAULT");
    EXPECT_TRUE(run(*dying, "health"));
}

TEST_F(BrowserClientTest, TheRequestLineCarriesSortedKeysResolvedPathsAndItsOwnNumber) {
    ASSERT_TRUE(fs::write_file(data.workspaces / "a.png", "img"));
    stdfs::create_directories(data.workspaces / "sub");
    auto service = client("echo");
    BrowserToolRequest upload = request_of("upload");
    upload.selector = "#f";
    upload.paths = std::vector<std::string>{(data.workspaces / "sub/../a.png").string()};
    auto echoed = service->execute(*data.files, upload);
    ASSERT_TRUE(echoed) << echoed.error().display();
    std::vector<std::string> keys;
    for (const auto& [key, value] : echoed->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"capabilityId", "destination", "douStoreAction", "fullPage", "id",
                                              "industryMarketSelection", "limit", "operation", "paths", "profileId",
                                              "query", "selectionSpec", "selector", "text", "url",
                                              "xiaohongshuAction"}));
    EXPECT_EQ((*echoed)["paths"], Json::array({(data.workspaces / "a.png").string()}));
    const std::uint64_t first = (*echoed)["id"].get<std::uint64_t>();

    // A request refused by validation takes no number and never reaches the child.
    EXPECT_EQ(outcome(service->execute(*data.files, request_of("open"))),
              "error: invalid browser request: open requires an HTTP(S) URL");
    auto next = service->execute(*data.files, request_of("health"));
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["id"].get<std::uint64_t>(), first + 1);
}

// The platform fixture answers the shop and Xiaohongshu operations it lists, read afresh at each request,
// without starting a browser; unlisted operations stay unavailable and a broken file is reported.
TEST_F(BrowserClientTest, ThePlatformFixtureAnswersListedShopOperations) {
    const stdfs::path fixture = data.root / "platform.json";
    ScopedEnv platform("NUVRA_BROWSER_PLATFORM_FIXTURE", fixture.string());
    auto service = client("");
    const auto collect = [&] { return outcome(run(*service, "collect_dou_store_readonly")); };

    ASSERT_TRUE(fs::write_file(fixture, R"({"collect_dou_store_readonly":{"status":"collected","shopName":"小店"}})"));
    EXPECT_EQ(collect(), R"({"shopName":"小店","status":"collected"})");
    ASSERT_TRUE(fs::write_file(fixture, R"({"collect_dou_store_readonly":{"status":"waiting_user","reason":"login_required"}})"));
    EXPECT_EQ(collect(), R"({"reason":"login_required","status":"waiting_user"})");
    EXPECT_EQ(outcome(run(*service, "collect_dou_store_overview")),
              "error: browser executor failed: 此环境的受控浏览器无法执行“读取抖店经营概览”：该操作需要真实的抖店后台、抖音或小红书页面。");

    ASSERT_TRUE(fs::write_file(fixture, "[1]"));
    EXPECT_EQ(collect(), "error: browser executor failed: platform fixture must be a JSON object of operation replies");
    stdfs::remove(fixture);
    EXPECT_EQ(collect().substr(0, 66), "error: browser executor failed: platform fixture is unreadable: EN");

    auto health = run(*service, "health");
    ASSERT_TRUE(health);
    EXPECT_EQ((*health)["profiles"], Json::array());
}

// ---------------------------------------------------------------- real pages

constexpr std::string_view kFormPage = R"(<!doctype html><html><head><title>表单</title></head><body>
<input id="name"><button id="greet" onclick="document.getElementById('out').textContent = 'Hello ' + document.getElementById('name').value">Greet</button>
<div id="out"></div>
<input type="file" id="file" onchange="document.getElementById('picked').textContent = 'picked ' + this.files[0].name + ' ' + this.files[0].size">
<div id="picked"></div>
<a id="fetch" href="/report.txt" download>report</a>
<a href="/second">second page</a>
</body></html>)";

class BrowserPagesTest : public ::testing::Test {
  protected:
    // One server and one sidecar for every page case: each Chromium launch costs seconds on a loaded machine.
    static void SetUpTestSuite() {
        ::unsetenv("NUVRA_BROWSER_FAULT");
        data_ = new test::BrowserRoot();
        shared_ = new std::shared_ptr<BrowserExecutorService>(data_->make_browser());
        server_ = new httplib::Server();
        server_->Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(kFormPage), "text/html; charset=utf-8");
        });
        server_->Get("/report.txt", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Disposition", "attachment; filename=\"report.txt\"");
            res.set_content("quarterly numbers\n", "text/plain");
        });
        server_->Get("/search", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("<html><head><title>results</title></head><body>results for " +
                                req.get_param_value("q") + "</body></html>",
                            "text/html; charset=utf-8");
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        serving_ = new test::ServerThread(*server_);
    }

    static void TearDownTestSuite() {
        delete serving_;
        delete server_;
        delete shared_;
        delete data_;
    }

    BrowserResult<Json> run(BrowserToolRequest request) { return (*shared_)->execute(*data_->files, std::move(request)); }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    static inline test::BrowserRoot* data_ = nullptr;
    static inline std::shared_ptr<BrowserExecutorService>* shared_ = nullptr;
    static inline httplib::Server* server_ = nullptr;
    static inline test::ServerThread* serving_ = nullptr;
    static inline int port_ = 0;
};

TEST_F(BrowserPagesTest, OpenTypeClickUploadDownloadScreenshotAndRead) {
    BrowserToolRequest open = request_of("open", "shop");
    open.url = origin() + "/";
    auto opened = run(open);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(*opened, (Json{{"url", origin() + "/"}, {"title", "表单"}}));

    BrowserToolRequest type = request_of("type", "shop");
    type.selector = "#name";
    type.text = "世界";
    ASSERT_TRUE(run(type));
    BrowserToolRequest click = request_of("click", "shop");
    click.selector = "#greet";
    ASSERT_TRUE(run(click));

    ASSERT_TRUE(fs::write_file(data_->workspaces / "photo.png", "12345"));
    BrowserToolRequest upload = request_of("upload", "shop");
    upload.selector = "#file";
    upload.paths = std::vector<std::string>{(data_->workspaces / "photo.png").string()};
    auto uploaded = run(upload);
    ASSERT_TRUE(uploaded) << uploaded.error().display();

    auto read = run(request_of("read_page", "shop"));
    ASSERT_TRUE(read) << read.error().display();
    const std::string text = (*read)["text"];
    EXPECT_NE(text.find("Hello 世界"), std::string::npos) << text;
    EXPECT_NE(text.find("picked photo.png 5"), std::string::npos) << text;
    EXPECT_EQ((*read)["truncated"], false);
    EXPECT_EQ((*read)["links"][1], (Json{{"text", "second page"}, {"href", origin() + "/second"}}));

    BrowserToolRequest download = request_of("download", "shop");
    download.selector = "#fetch";
    download.destination = (data_->workspaces / "downloads/report.txt").string();
    auto downloaded = run(download);
    ASSERT_TRUE(downloaded) << downloaded.error().display();
    EXPECT_EQ(*downloaded, (Json{{"path", *download.destination}, {"sizeBytes", 18}}));
    EXPECT_EQ(*fs::read_file(*download.destination), "quarterly numbers\n");
    EXPECT_EQ(outcome(run(download)), "error: invalid browser request: destination already exists");

    for (const auto& [name, magic] : {std::pair{"page.png", std::string("\x89PNG")}, {"page.jpg", "\xFF\xD8\xFF"}}) {
        BrowserToolRequest shot = request_of("screenshot", "shop");
        shot.destination = (data_->workspaces / "shots" / name).string();
        shot.full_page = true;
        auto taken = run(shot);
        ASSERT_TRUE(taken) << taken.error().display();
        EXPECT_GT((*taken)["sizeBytes"].get<std::uint64_t>(), 100u);
        EXPECT_EQ(fs::read_file(*shot.destination)->substr(0, magic.size()), magic) << name;
    }
    // Only the placed files are left: no temporary names beside them.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(data_->workspaces / "shots")) ++entries;
    EXPECT_EQ(entries, 2u);

    BrowserToolRequest search = request_of("search", "shop");
    search.url = origin() + "/search";
    search.query = "防晒 霜";
    auto found = run(search);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ((*found)["text"], "results for 防晒 霜");
}

TEST_F(BrowserPagesTest, ShopPagesAreUnavailableAndClosingAProfileEndsItsBrowser) {
    EXPECT_EQ(outcome(run(request_of("collect_dou_store_overview", "shop"))),
              "error: browser executor failed: 此环境的受控浏览器无法执行“读取抖店经营概览”：该操作需要真实的抖店后台、抖音或小红书页面。");

    BrowserToolRequest open = request_of("open", "closing");
    open.url = origin() + "/";
    ASSERT_TRUE(run(open));
    const std::string profile_dir = ((*shared_)->profiles_dir() / "closing").string();
    EXPECT_TRUE(test::process_running_with(profile_dir));
    auto closed = run(request_of("close_profile", "closing"));
    ASSERT_TRUE(closed) << closed.error().display();
    EXPECT_EQ(*closed, (Json{{"profileId", "closing"}, {"closed", true}}));
    EXPECT_TRUE(test::no_process_with(profile_dir));
    EXPECT_EQ(outcome(run(request_of("close_profile", "closing"))), R"({"closed":false,"profileId":"closing"})");
}

// A child that holds its request past the bound is killed with its browsers; the next request gets a
// fresh child.
TEST_F(BrowserClientTest, AHungChildIsKilledWithItsBrowserAtTheBound) {
    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html><head><title>held</title></head><body>held</body></html>", "text/html");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    const test::ServerThread serving(server);

    auto service = client("hang");
    BrowserToolRequest open = request_of("open", "held");
    open.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto opened = service->execute(*data.files, open);
    ASSERT_TRUE(opened) << opened.error().display();
    const std::string profile_dir = (service->profiles_dir() / "held").string();
    EXPECT_TRUE(test::process_running_with(profile_dir));
    ASSERT_TRUE(service->sidecar_pid());
    const pid_t sidecar = *service->sidecar_pid();

    EXPECT_EQ(outcome(run(*service, "read_page", std::chrono::seconds(3))),
              "error: browser executor failed: browser sidecar did not answer within 3 s");
    EXPECT_FALSE(test::alive(sidecar));
    EXPECT_TRUE(test::no_process_with(profile_dir));

    ::unsetenv("NUVRA_BROWSER_FAULT");
    EXPECT_TRUE(run(*service, "health"));
}

}  // namespace
}  // namespace nuvra
