#include "host/page_bridge.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "host/host.hpp"
#include "host/opener.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_home.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

void touch(const stdfs::path& path) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// A data root with files inside and beside its workspaces directory.
struct DataRoot {
    test::TempDir dir;
    stdfs::path workspaces = dir.path() / "workspaces";
    stdfs::path deep_file = workspaces / "ws-1" / "results" / "2024" / "report.docx";
    stdfs::path cache_file = dir.path() / "cache" / "images" / "a.png";
    stdfs::path lookalike_file = dir.path() / "workspaces-old" / "a.txt";

    DataRoot() {
        touch(deep_file);
        touch(cache_file);
        touch(lookalike_file);
        stdfs::create_symlink(cache_file, workspaces / "escape.png");
        stdfs::create_symlink(deep_file, workspaces / "shortcut.docx");
    }
};

TEST(OpenerScope, UrlsByScheme) {
    for (std::string_view url :
         {"https://example.com/a?b=c", "http://127.0.0.1:8080/", "HTTPS://EXAMPLE.COM",
          "mailto:someone@example.com", "MailTo:x@y.z", "tel:+8613800000000", "http://"}) {
        EXPECT_TRUE(opener::url_in_scope(url)) << url;
    }
    for (std::string_view url : {"file:///etc/passwd", "ftp://example.com/f", "javascript:alert(1)",
                                 "data:text/html,<b>x</b>", "https:/example.com", "httpx://example.com",
                                 " https://example.com", "orvane-ecom://login?code=x", "example.com", ""}) {
        EXPECT_FALSE(opener::url_in_scope(url)) << url;
    }
}

TEST(OpenerScope, PathsBelowTheWorkspacesDirectoryOnly) {
    DataRoot root;
    auto deep = opener::path_in_scope(root.deep_file, root.workspaces);
    ASSERT_TRUE(deep) << deep.error();
    EXPECT_EQ(*deep, stdfs::canonical(root.deep_file));
    // A link inside that stays inside is opened as its target.
    auto shortcut = opener::path_in_scope(root.workspaces / "shortcut.docx", root.workspaces);
    ASSERT_TRUE(shortcut) << shortcut.error();
    EXPECT_EQ(*shortcut, stdfs::canonical(root.deep_file));

    const std::vector<stdfs::path> refused = {
        root.cache_file,
        root.workspaces / ".." / "cache" / "images" / "a.png",
        root.workspaces / "escape.png",
        root.lookalike_file,
        root.workspaces,
        root.workspaces / "ws-1" / "missing.docx",
        stdfs::path("workspaces") / "ws-1" / "results" / "2024" / "report.docx",
        // The system would read this one only up to the NUL, and so open the report.
        root.deep_file.string() + std::string("\0.sh", 4),
    };
    for (const auto& path : refused) EXPECT_FALSE(opener::path_in_scope(path, root.workspaces)) << path;
}

TEST(OpenerScope, WorkspacesDirectoryReachedThroughALink) {
    DataRoot root;
    const stdfs::path linked = root.dir.path() / "linked-workspaces";
    stdfs::create_directory_symlink(root.workspaces, linked);
    EXPECT_TRUE(opener::path_in_scope(root.deep_file, linked));
    EXPECT_TRUE(opener::path_in_scope(linked / "ws-1" / "results" / "2024" / "report.docx", root.workspaces));
}

TEST(UrlArguments, KeepsAbsoluteUrlsAfterTheProgramName) {
    const std::vector<std::string> args = {"orvane-ecom://argv0",
                                           "--verbose",
                                           "orvane-ecom://login?code=x",
                                           "relative/path",
                                           "/abs/path",
                                           "a+b.c-d:rest",
                                           "1abc:x",
                                           ":x",
                                           "mailto:x@y.z"};
    EXPECT_EQ(host::url_arguments(args),
              (std::vector<std::string>{"orvane-ecom://login?code=x", "a+b.c-d:rest", "mailto:x@y.z"}));
    EXPECT_TRUE(host::url_arguments({}).empty());
}

// Records what the page asked the desktop to open; fails on demand.
class FakeLauncher : public opener::Launcher {
public:
    std::vector<std::string> opened;
    std::optional<std::string> failure;

    std::expected<void, std::string> open_url(const std::string& url) override {
        return record("url " + url);
    }
    std::expected<void, std::string> open_path(const stdfs::path& path) override {
        return record("path " + path.string());
    }
    std::expected<void, std::string> reveal(const std::vector<stdfs::path>& paths) override {
        std::string line = "reveal";
        for (const auto& path : paths) line += " " + path.string();
        return record(line);
    }

private:
    std::expected<void, std::string> record(std::string what) {
        if (failure) return std::unexpected(*failure);
        opened.push_back(std::move(what));
        return {};
    }
};

class PageBridgeTest : public ::testing::Test {
protected:
    PageBridgeTest() {
        table.add("list_templates", ipc::CommandKind::Sync, {},
                  [](const ipc::CommandContext&) { return std::string("templates"); });
        bridge.set_sink([this](const Json& delivery, const std::string& page) {
            deliveries.push_back(delivery);
            pages.push_back(page);
        });
    }

    ipc::Reply call(const std::string& name, Json args = Json::object()) {
        std::promise<ipc::Reply> answer;
        auto future = answer.get_future();
        bridge.call(name, std::move(args),
                    [&answer](ipc::Reply reply) { answer.set_value(std::move(reply)); });
        return future.get();
    }

    // A subscription of every page, or of one page's load.
    std::int64_t listen(const std::string& event, std::int64_t handler, const std::string& page = {},
                        const std::string& load = {}) {
        Json args = {{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}};
        if (!page.empty()) args.update({{"page", page}, {"load", load}});
        auto id = call("plugin:event|listen", std::move(args));
        EXPECT_TRUE(id && id->is_number_integer());
        return id ? id->get<std::int64_t>() : -1;
    }

    // The handlers that `emit` of `event` reaches, each with its page.
    std::vector<std::pair<std::int64_t, std::string>> reached(const std::string& event) {
        deliveries.clear();
        pages.clear();
        bridge.emit(event, nullptr);
        std::vector<std::pair<std::int64_t, std::string>> handlers;
        for (std::size_t i = 0; i < deliveries.size(); ++i)
            handlers.emplace_back(deliveries[i]["handler"].get<std::int64_t>(), pages[i]);
        return handlers;
    }

    DataRoot root;
    ipc::CommandTable table;
    AppState state;
    test::FakeShell shell;
    ipc::Runtime runtime{1, 1};
    ipc::Dispatcher dispatcher{table, state, shell, runtime};
    FakeLauncher launcher;
    PageBridge bridge{dispatcher, launcher, root.workspaces};
    std::vector<Json> deliveries;
    std::vector<std::string> pages;
};

TEST_F(PageBridgeTest, AnswersTheVersionAndPassesOtherNamesToTheDispatcher) {
    EXPECT_EQ(call("plugin:app|version").value(), "2.0.0");
    EXPECT_EQ(call("list_templates").value(), "templates");
    EXPECT_EQ(call("list_nothing_at_all").error(), "Command list_nothing_at_all not found");
    for (std::string name : {"plugin:window|set_title", "plugin:deep-link|get_current", "plugin:app|name",
                             "plugin:event|emit", "plugin:"}) {
        EXPECT_EQ(call(name).error(), name + " not allowed");
    }
}

TEST_F(PageBridgeTest, OpensUrlsInScopeOnly) {
    EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "https://example.com/x"}}));
    EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "tel:10086"}, {"with", nullptr}}));
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}).error(),
              "Not allowed to open url file:///etc/passwd");
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", "ftp://example.com"}}).error(),
              "Not allowed to open url ftp://example.com");
    EXPECT_EQ(launcher.opened, (std::vector<std::string>{"url https://example.com/x", "url tel:10086"}));
}

TEST_F(PageBridgeTest, OpensFilesUnderTheWorkspacesDirectoryOnly) {
    EXPECT_TRUE(call("plugin:opener|open_path", {{"path", root.deep_file.string()}}));
    for (const auto& path :
         {root.cache_file, root.workspaces / "escape.png", root.workspaces / ".." / "cache"}) {
        EXPECT_EQ(call("plugin:opener|open_path", {{"path", path.string()}}).error(),
                  "Not allowed to open path " + path.string());
    }
    EXPECT_EQ(launcher.opened,
              (std::vector<std::string>{"path " + stdfs::canonical(root.deep_file).string()}));
}

TEST_F(PageBridgeTest, RevealsFilesUnderTheWorkspacesDirectoryOnly) {
    EXPECT_TRUE(call("plugin:opener|reveal_item_in_dir",
                     {{"paths", {root.deep_file.string(), (root.workspaces / "shortcut.docx").string()}}}));
    const std::string deep = stdfs::canonical(root.deep_file).string();
    EXPECT_EQ(launcher.opened, (std::vector<std::string>{"reveal " + deep + " " + deep}));
    for (const std::string& path : {std::string("/etc/shadow"), root.cache_file.string(),
                                    (root.workspaces / "escape.png").string(), root.workspaces.string()}) {
        // One path out of scope refuses the whole call.
        auto refused = call("plugin:opener|reveal_item_in_dir", {{"paths", {root.deep_file.string(), path}}});
        EXPECT_EQ(refused ? "revealed" : refused.error(), "Not allowed to open path " + path);
    }
    EXPECT_EQ(launcher.opened.size(), 1u);
}

TEST_F(PageBridgeTest, ReportsBadArgumentsAndLauncherFailures) {
    EXPECT_EQ(
        call("plugin:opener|open_url").error(),
        "invalid args `url` for command `plugin:opener|open_url`: command plugin:opener|open_url missing "
        "required key url");
    EXPECT_FALSE(call("plugin:opener|reveal_item_in_dir", {{"paths", root.cache_file.string()}}));
    EXPECT_FALSE(call("plugin:event|listen", {{"event", "deep-link"}, {"handler", "seven"}}));
    EXPECT_FALSE(call("plugin:event|unlisten", {{"event", "deep-link"}}));

    launcher.failure = "no application is registered for this kind of file";
    EXPECT_EQ(call("plugin:opener|open_path", {{"path", root.deep_file.string()}}).error(),
              *launcher.failure);
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://example.com"}}).error(), *launcher.failure);
    EXPECT_TRUE(launcher.opened.empty());
}

TEST_F(PageBridgeTest, DeliversEventsToEachSubscriptionUntilItEnds) {
    const auto first = listen("deep-link", 11);
    const auto second = listen("deep-link", 12);
    listen("cloud-session-ended", 13);
    EXPECT_NE(first, second);

    bridge.emit("deep-link", nullptr);
    bridge.emit("cloud-session-ended", {{"reason", "expired"}});
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_EQ(deliveries[0],
              (Json{{"event", "deep-link"}, {"id", first}, {"handler", 11}, {"payload", nullptr}}));
    EXPECT_EQ(deliveries[1],
              (Json{{"event", "deep-link"}, {"id", second}, {"handler", 12}, {"payload", nullptr}}));
    EXPECT_EQ(deliveries[2]["payload"], (Json{{"reason", "expired"}}));
    EXPECT_EQ(deliveries[2]["handler"], 13);

    // Ending needs the subscription's own event name; ending twice is harmless.
    EXPECT_EQ(call("plugin:event|unlisten", {{"event", "other"}, {"eventId", first}}).value(), nullptr);
    EXPECT_EQ(call("plugin:event|unlisten", {{"event", "deep-link"}, {"eventId", second}}).value(), nullptr);
    EXPECT_EQ(call("plugin:event|unlisten", {{"event", "deep-link"}, {"eventId", second}}).value(), nullptr);
    deliveries.clear();
    bridge.emit("deep-link", nullptr);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0]["id"], first);

    bridge.reset_subscriptions();
    deliveries.clear();
    bridge.emit("deep-link", nullptr);
    bridge.emit("cloud-session-ended", nullptr);
    EXPECT_TRUE(deliveries.empty());
}

using Reached = std::vector<std::pair<std::int64_t, std::string>>;

// Two tabs: each hears its own subscriptions only, and a tab's reload (the same page, a new load) ends
// the subscriptions of its load before and of no other page. A load that comes back is told which of
// its subscriptions are held.
TEST_F(PageBridgeTest, APagesNewLoadEndsOnlyItsOwnLoadBefore) {
    test::FakeClock clock;
    const auto first_tab = listen("deep-link", 11, "page-a", "load-a1");
    listen("deep-link", 21, "page-b", "load-b1");
    EXPECT_EQ(bridge.page_following("page-a", "load-a1"), std::vector<std::int64_t>{first_tab});
    bridge.page_following("page-b", "load-b1");
    EXPECT_EQ(reached("deep-link"), (Reached{{11, "page-a"}, {21, "page-b"}}));

    // The second tab is reloaded: its new load subscribes, follows the events, and ends the old load's.
    const auto reloaded = listen("deep-link", 22, "page-b", "load-b2");
    bridge.page_left("page-b");
    EXPECT_EQ(bridge.page_following("page-b", "load-b2"), std::vector<std::int64_t>{reloaded});
    EXPECT_EQ(reached("deep-link"), (Reached{{11, "page-a"}, {22, "page-b"}}));

    // The first tab's stream drops and comes back: it keeps what it has.
    bridge.page_left("page-a");
    clock.advance(PageBridge::kPageGone - std::chrono::milliseconds(1));
    EXPECT_EQ(bridge.page_following("page-a", "load-a1"), std::vector<std::int64_t>{first_tab});

    // A page that names a page without its load, or ids that are not plain, is refused.
    for (const Json& named : {Json{{"page", "page-a"}}, Json{{"page", "page a"}, {"load", "load-a1"}},
                              Json{{"page", "page-a"}, {"load", std::string(200, 'x')}}}) {
        Json args = {{"event", "deep-link"}, {"handler", 1}};
        args.update(named);
        EXPECT_FALSE(call("plugin:event|listen", args)) << named;
    }
}

// A page that follows no events for kPageGone is gone (a tab closed or crashed): its subscriptions end,
// the others' stay, and one that comes back later is told it holds none.
TEST_F(PageBridgeTest, ThePagesGoneForGoodAreForgotten) {
    test::FakeClock clock;
    listen("deep-link", 11, "page-a", "load-a1");
    listen("deep-link", 21, "page-b", "load-b1");
    listen("deep-link", 31, "page-c", "load-c1");  // never follows the events
    listen("deep-link", 1);                         // the window's page
    bridge.page_following("page-a", "load-a1");
    bridge.page_following("page-b", "load-b1");
    bridge.page_left("page-b");

    clock.advance(PageBridge::kPageGone);
    bridge.page_following("page-d", "load-d1");
    EXPECT_EQ(reached("deep-link"), (Reached{{11, "page-a"}, {1, ""}}));
    EXPECT_TRUE(bridge.page_following("page-b", "load-b1").empty());
}
}  // namespace
}  // namespace nuvra
