#include "host/headless/headless_host.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/http.hpp"
#include "common/json_record.hpp"
#include "host/assets.hpp"
#include "host/headless/call_ledger.hpp"
#include "ipc/page_presence.hpp"
#include "store/task_claims.hpp"
#include "support/page_load.hpp"
#include "support/temp_home.hpp"

namespace nuvra::host {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

void write_file(const stdfs::path& path, std::string_view bytes) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ListenAddress, LoopbackOnly) {
    auto any = parse_listen_address("127.0.0.1:0");
    ASSERT_TRUE(any);
    EXPECT_EQ(any->port, 0);
    EXPECT_EQ(parse_listen_address("127.0.0.1:8123").value().port, 8123);
    EXPECT_EQ(parse_listen_address("127.0.0.1").value().port, 0);
    for (std::string_view text : {"0.0.0.0:0", "localhost:0", "[::1]:0", "192.168.1.2:80", "127.0.0.2:0",
                                  "127.0.0.1:", "127.0.0.1:x", "127.0.0.1:70000", "127.0.0.1:-1", ""}) {
        EXPECT_FALSE(parse_listen_address(text)) << text;
    }
}

class HeadlessHostTest : public ::testing::Test {
protected:
    HeadlessHostTest() {
        table.add(
            "echo_arguments", ipc::CommandKind::Sync,
            [](const ipc::CommandContext&, const Json& args) -> ipc::Reply { return OrderedJson(args); });
        table.add("ordered_record", ipc::CommandKind::Sync,
                  [](const ipc::CommandContext&, const Json&) -> ipc::Reply {
                      return OrderedJson{{"zeta", 1}, {"alpha", 2.0}, {"名称", "值"}};
                  });
        table.add("failing_command", ipc::CommandKind::Sync,
                  [](const ipc::CommandContext&, const Json&) -> ipc::Reply {
                      return std::unexpected(std::string("database error: disk full"));
                  });
        table.add("slow_async_job", ipc::CommandKind::Async,
                  [this](const ipc::CommandContext&, const Json&) -> ipc::Reply {
                      slow_started.set_value();
                      slow_release.wait();
                      return OrderedJson("slow done");
                  });
        table.add("slow_sync_job", ipc::CommandKind::Sync,
                  [this](const ipc::CommandContext&, const Json&) -> ipc::Reply {
                      slow_started.set_value();
                      slow_release.wait();
                      return OrderedJson("slow done");
                  });
        table.add("emit_test_event", ipc::CommandKind::Sync,
                  [](const ipc::CommandContext& ctx, const Json& args) -> ipc::Reply {
                      ctx.shell.emit("test-event", args);
                      return OrderedJson(nullptr);
                  });
        slow_release = release_slow.get_future().share();
        write_file(workspaces / "ws 1" / "图片" / "pixel.png", "\x89PNG fake");
        write_file(data_root.path() / "cache" / "secret.png", "cache");
    }

    ~HeadlessHostTest() override {
        if (runner.joinable()) finish();
        release_slow_job();
        runtime.shutdown();
    }

    void start(std::vector<std::string> args = {"nuvra_ai_assistant"}, const IntakeLimits& limits = {}) {
        auto created =
            HeadlessHost::create(CoreParts{table, state, runtime, workspaces, std::move(args)}, {}, limits);
        ASSERT_TRUE(created) << created.error();
        host = std::move(*created);
        Callbacks callbacks;
        callbacks.setup = [this](const std::vector<std::string>& urls) -> std::expected<void, std::string> {
            setup_urls = urls;
            if (setup_error.empty()) return {};
            return std::unexpected(setup_error);
        };
        callbacks.main_destroyed = [this] { destroyed = true; };
        runner = std::thread(
            [this, callbacks = std::move(callbacks)]() mutable { status = host->run(std::move(callbacks)); });
    }

    int finish() {
        host->stop();
        runner.join();
        return status;
    }

    void release_slow_job() {
        if (!released) release_slow.set_value();
        released = true;
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", host->port());
        c.set_read_timeout(20, 0);
        return c;
    }

    httplib::Headers bearer(const std::string& token) const { return {{"Authorization", "Bearer " + token}}; }

    httplib::Result post_ipc(const std::string& encoded_name, const std::string& body = "{}") const {
        return client().Post(("/ipc/" + encoded_name).c_str(), bearer(host->token()), body,
                             "application/json");
    }

    // Follows GET `target` (the events) until `count` deliveries have come, running `connected` once the
    // stream is open.
    std::vector<std::string> follow_events(std::size_t count, const std::function<void()>& connected,
                                           const std::string& target = "/events") {
        std::promise<void> open;
        std::promise<std::vector<std::string>> received;
        std::thread follower([&] {
            std::string buffer;
            std::vector<std::string> lines;
            bool first = true;
            client().Get(target, bearer(host->token()), [&](const char* data, std::size_t length) {
                if (first) open.set_value();
                first = false;
                buffer.append(data, length);
                std::size_t end;
                while ((end = buffer.find('\n')) != std::string::npos) {
                    if (buffer.starts_with("data: ")) lines.push_back(buffer.substr(0, end));
                    buffer.erase(0, end + 1);
                }
                return lines.size() < count;
            });
            received.set_value(lines);
        });
        auto lines = received.get_future();
        const bool opened = open.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (opened) connected();
        const bool done = opened && lines.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        follower.join();
        EXPECT_TRUE(opened && done) << "the events did not come";
        return lines.get();
    }

    // A subscription of every page, or of one page's load ("page-1/load-1").
    std::string listen(const std::string& event, int handler, const std::string& page_load = {}) const {
        const auto slash = page_load.find('/');
        const std::string named = page_load.empty() ? std::string()
                                                    : fmt::format(R"(,"page":"{}","load":"{}")",
                                                                  page_load.substr(0, slash), page_load.substr(slash + 1));
        return post_ipc("plugin%3Aevent%7Clisten",
                        fmt::format(R"({{"event":"{}","target":{{"kind":"Any"}},"handler":{}{}}})", event, handler,
                                    named))
            ->body;
    }

    std::string asset_url(const stdfs::path& path) const {
        return "/asset/" + http::percent_encode(path.string()) + "?token=" + host->token();
    }

    test::TempDir data_root;
    stdfs::path workspaces = data_root.path() / "workspaces";
    ipc::CommandTable table;
    AppState state;
    ipc::Runtime runtime{2, 1};
    std::promise<void> slow_started;
    std::promise<void> release_slow;
    std::shared_future<void> slow_release;
    bool released = false;

    std::unique_ptr<HeadlessHost> host;
    std::thread runner;
    int status = -1;
    std::string setup_error;
    std::vector<std::string> setup_urls;
    std::atomic<bool> destroyed{false};
};

TEST_F(HeadlessHostTest, RefusesAnyAddressButLoopback) {
    auto created =
        HeadlessHost::create(CoreParts{table, state, runtime, workspaces, {}}, ListenAddress{"0.0.0.0", 0});
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().find("0.0.0.0"), std::string::npos);
}

TEST_F(HeadlessHostTest, RefusesAPortInUse) {
    start();
    auto second = HeadlessHost::create(CoreParts{table, state, runtime, workspaces, {}},
                                       ListenAddress{"127.0.0.1", host->port()});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "cannot listen on 127.0.0.1:" + std::to_string(host->port()));
}

TEST_F(HeadlessHostTest, PrintsItsAddressAndRunsTheCallbacks) {
    testing::internal::CaptureStdout();
    start({"nuvra_ai_assistant", "--verbose", "orvane-ecom://login?code=x"});
    ASSERT_TRUE(client().Get("/"));
    EXPECT_EQ(finish(), 0);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, "NUVRA_HEADLESS_URL=" + host->page_url() + "\n");
    EXPECT_TRUE(std::regex_match(
        out, std::regex("NUVRA_HEADLESS_URL=http://127\\.0\\.0\\.1:[0-9]+/\\?token=[0-9a-f]{64}\n")));
    EXPECT_EQ(setup_urls, (std::vector<std::string>{"orvane-ecom://login?code=x"}));
    EXPECT_TRUE(destroyed);
}

TEST_F(HeadlessHostTest, FailedSetUpEndsTheRunWithStatusOne) {
    setup_error = "database error: disk full";
    testing::internal::CaptureStderr();
    start();
    runner.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("[startup] fatal: database error: disk full\n"), std::string::npos);
    EXPECT_FALSE(destroyed);
}

TEST_F(HeadlessHostTest, TerminationSignalStopsServing) {
    start();
    ASSERT_TRUE(client().Get("/"));
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    runner.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(destroyed);
}

TEST_F(HeadlessHostTest, ChecksTheHostHeaderAndTheToken) {
    start();
    const std::string wrong_host = "localhost:" + std::to_string(host->port());
    auto page = client().Get("/", {{"Host", wrong_host}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 403);
    auto rebound = client().Post("/ipc/echo_arguments",
                                 {{"Host", "evil.example"}, {"Authorization", "Bearer " + host->token()}},
                                 "{}", "application/json");
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 403);

    std::string other_token = host->token();
    other_token[0] = other_token[0] == 'a' ? 'b' : 'a';
    for (const httplib::Headers& headers : {httplib::Headers{}, bearer(other_token), bearer(""),
                                            httplib::Headers{{"Authorization", host->token()}}}) {
        auto call = client().Post("/ipc/echo_arguments", headers, "{}", "application/json");
        ASSERT_TRUE(call);
        EXPECT_EQ(call->status, 401);
        EXPECT_TRUE(
            call->body.starts_with(R"({"ok":false,"error":"this page does not hold the running program's token)"))
            << call->body;
        auto bare = client().Post("/ipc/echo_arguments", headers, "", "application/json");
        ASSERT_TRUE(bare);
        EXPECT_EQ(bare->body, call->body);
        auto events = client().Get("/events", headers);
        ASSERT_TRUE(events);
        EXPECT_EQ(events->status, 401);
    }
    auto file = client().Get(
        ("/asset/" + http::percent_encode((workspaces / "ws 1" / "图片" / "pixel.png").string())).c_str());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 401);
}

TEST_F(HeadlessHostTest, AnswersCallsAsJson) {
    start();
    auto echo = post_ipc("echo_arguments", R"({"b":[1,2],"a":"x"})");
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->status, 200);
    EXPECT_EQ(Json::parse(echo->body), (Json{{"ok", true}, {"value", {{"a", "x"}, {"b", {1, 2}}}}}));
    EXPECT_EQ(post_ipc("echo_arguments", "")->body, R"({"ok":true,"value":{}})");
    // Records keep their field order, whole floats their ".0", and text stays unescaped.
    EXPECT_EQ(post_ipc("ordered_record")->body, R"({"ok":true,"value":{"zeta":1,"alpha":2.0,"名称":"值"}})");

    EXPECT_EQ(post_ipc("failing_command")->body, R"({"ok":false,"error":"database error: disk full"})");
    auto missing = post_ipc("x");
    EXPECT_EQ(missing->status, 200);
    EXPECT_EQ(missing->body, R"({"ok":false,"error":"Command x not found"})");
    EXPECT_EQ(post_ipc("plugin%3Aapp%7Cversion")->body, R"({"ok":true,"value":"2.0.0"})");
    EXPECT_EQ(post_ipc("plugin%3Awindow%7Cset_title")->body,
              R"({"ok":false,"error":"plugin:window|set_title not allowed"})");

    for (std::string_view body : {"[1,2]", "\"text\"", "{\"a\":", "null"}) {
        auto bad = post_ipc("echo_arguments", std::string(body));
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->status, 400) << body;
        EXPECT_EQ(Json::parse(bad->body)["ok"], false) << body;
    }
    // A body nested deeper than any reader goes is refused before anything is built from it.
    auto deep = post_ipc("echo_arguments", "{\"a\":" + std::string(10'000, '[') + std::string(10'000, ']') + "}");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->status, 400);
    EXPECT_EQ(deep->body,
              R"({"ok":false,"error":"the arguments must be one JSON object: recursion limit exceeded at line 1 column 132"})");
    // So is one that would build more values than a call may, where it would build the first too many.
    std::string wide = R"({"a":[{})";
    for (std::size_t i = 1; i < json_record::kMaxBulkValues; ++i) wide += ",{}";
    auto too_large = post_ipc("echo_arguments", wide + "]}");
    ASSERT_TRUE(too_large);
    EXPECT_EQ(too_large->status, 413);
    EXPECT_EQ(too_large->body, R"({"ok":false,"error":"the call's arguments are too large: too many values )"
                               R"((more than 131072) at line 1 column 393217"})");
}

class SlowCallTest : public HeadlessHostTest, public testing::WithParamInterface<const char*> {};

// Neither a slow asynchronous command nor a slow synchronous one holds up another call.
TEST_P(SlowCallTest, DoesNotHoldBackOthers) {
    start();
    auto slow = std::async(std::launch::async, [this] { return post_ipc(GetParam()); });
    ASSERT_EQ(slow_started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    auto quick = post_ipc("echo_arguments", R"({"n":1})");
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->body, R"({"ok":true,"value":{"n":1}})");
    EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    EXPECT_EQ(post_ipc("ordered_record")->body, R"({"ok":true,"value":{"zeta":1,"alpha":2.0,"名称":"值"}})");
    EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    release_slow_job();
    auto slow_answer = slow.get();
    ASSERT_TRUE(slow_answer);
    EXPECT_EQ(slow_answer->body, R"({"ok":true,"value":"slow done"})");
}

INSTANTIATE_TEST_SUITE_P(BothKinds, SlowCallTest, testing::Values("slow_async_job", "slow_sync_job"));

// A plain TCP connection to the host, for requests no HTTP client would send.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    bool send(std::string_view bytes) const {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // What arrives until `until` has been seen, the peer closes, or 10 s pass without a byte.
    std::string receive(std::string_view until = {}) const {
        std::string got;
        char buffer[4096];
        while (until.empty() || got.find(until) == std::string::npos) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 10'000) <= 0) break;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    // True when the host closed the connection within 10 s.
    bool closed_by_peer() const {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, 10'000) <= 0) return false;
        char byte;
        return ::recv(fd_, &byte, 1, 0) <= 0;
    }

private:
    int fd_;
    bool connected_ = false;
};

// A call whose page went before its answer came (the browser closed the connection) has what it made
// for that page undone; a call answered to its page has nothing undone.
TEST_F(HeadlessHostTest, UndoesACallWhoseAnswerFindsNoPage) {
    std::promise<OrderedJson> undone;
    std::atomic<int> undos{0};
    const auto undo = [&](const ipc::CommandContext&, const OrderedJson& value) {
        if (undos++ == 0) undone.set_value(value);
    };
    table.on_unanswered("slow_sync_job", undo);
    table.on_unanswered("echo_arguments", undo);
    start();
    const std::string request = fmt::format(
        "POST /ipc/slow_sync_job HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{{}}",
        host->port(), host->token());
    {
        RawConnection left(host->port());
        ASSERT_TRUE(left.connected());
        ASSERT_TRUE(left.send(request));
        ASSERT_EQ(slow_started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    release_slow_job();
    auto value = undone.get_future();
    ASSERT_EQ(value.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(value.get(), OrderedJson("slow done"));

    // Answered to its page: nothing is undone.
    ASSERT_EQ(post_ipc("echo_arguments", R"({"n":2})")->body, R"({"ok":true,"value":{"n":2}})");
    EXPECT_EQ(undos.load(), 1);
}

TEST_F(HeadlessHostTest, ACallSentAgainUnderItsIdIsAnsweredWithWhatItDidAndRunsOnce) {
    std::atomic<int> runs{0};
    table.add("count_the_runs", ipc::CommandKind::Sync, [&](const ipc::CommandContext&, const Json&) -> ipc::Reply {
        return OrderedJson(++runs);
    });
    std::atomic<int> undos{0};
    table.on_unanswered("slow_sync_job", [&](const ipc::CommandContext&, const OrderedJson&) { ++undos; });
    start();
    // The ids of a page loaded from this host, as its bridge script makes them.
    const auto script = client().Get("/__nuvra/bridge.js");
    ASSERT_TRUE(script);
    const std::string load = test::page_load_in(script->body);
    // The page left while its call ran (the back-forward cache cut it), and sends it again on coming back.
    {
        RawConnection left(host->port());
        ASSERT_TRUE(left.connected());
        ASSERT_TRUE(left.send(fmt::format(
            "POST /ipc/slow_sync_job?call={}.1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
            "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{{}}",
            load, host->port(), host->token())));
        ASSERT_EQ(slow_started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    auto again = std::async(std::launch::async, [&] { return post_ipc("slow_sync_job?call=" + load + ".1")->body; });
    release_slow_job();
    EXPECT_EQ(again.get(), R"({"ok":true,"value":"slow done"})");
    EXPECT_EQ(undos.load(), 0);

    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(post_ipc("count_the_runs?call=" + load + ".2")->body, R"({"ok":true,"value":1})");
    EXPECT_EQ(post_ipc("count_the_runs?call=" + load + ".3")->body, R"({"ok":true,"value":2})");
    // Without an id (or with one that is none) a call is simply made.
    EXPECT_EQ(post_ipc("count_the_runs")->body, R"({"ok":true,"value":3})");
    EXPECT_EQ(post_ipc("count_the_runs?call=page-a..3")->body, R"({"ok":true,"value":4})");
    EXPECT_EQ(post_ipc("echo_arguments?call=" + load + ".3")->status, 400);
    // A page whose load this run of the host did not serve (one loaded before a restart): its call is not
    // run, and the page is told to reload.
    EXPECT_EQ(post_ipc("count_the_runs?call=page-a.load-earlier-1-x.1")->body,
              R"({"ok":false,"error":")" + std::string(CallLedger::kOfEarlierRunText) + R"("})");
    EXPECT_EQ(post_ipc("count_the_runs")->body, R"({"ok":true,"value":5})");
}

TEST_F(HeadlessHostTest, ACallUnderAClaimAnotherPageTookOverIsRefusedBeforeItRuns) {
    auto claims = std::make_shared<TaskClaims>(std::chrono::seconds(30));
    state.manage<ipc::ClaimFence>(claims);
    start();
    const std::int64_t mine = claims->renew("page-a", {"deck-1"}).value().generations.at("deck-1");
    const auto under = [&](std::int64_t generation) {
        return "echo_arguments?claims=" +
               http::percent_encode(fmt::format(R"([{{"taskId":"deck-1","generation":{}}}])", generation));
    };
    EXPECT_EQ(post_ipc(under(mine), R"({"n":1})")->body, R"({"ok":true,"value":{"n":1}})");
    // The page lets the task go (as one whose lease lapsed does), and another takes it over.
    ASSERT_TRUE(claims->renew("page-a", {}));
    const std::int64_t theirs = claims->renew("page-b", {"deck-1"}).value().generations.at("deck-1");
    EXPECT_EQ(post_ipc(under(mine), R"({"n":2})")->body,
              R"({"ok":false,"error":"another page has taken this task over: deck-1"})");
    EXPECT_EQ(post_ipc(under(theirs), R"({"n":3})")->body, R"({"ok":true,"value":{"n":3}})");
    for (const std::string bad : {"echo_arguments?claims=%5B", "echo_arguments?claims=%7B%7D",
                                  "echo_arguments?claims=%5B%7B%22taskId%22%3A%22%22%2C%22generation%22%3A1%7D%5D"}) {
        const auto answer = post_ipc(bad);
        EXPECT_EQ(answer->status, 400) << bad;
        EXPECT_TRUE(answer->body.starts_with(R"({"ok":false,"error":"invalid call claims: )")) << answer->body;
    }
}

// Connections that send nothing, or trickle a request that never ends, far more of them than the host
// has workers, leave the page answered.
TEST_F(HeadlessHostTest, SilentAndTricklingConnectionsDoNotStopThePage) {
    IntakeLimits limits;
    limits.workers = 4;
    start({"nuvra_ai_assistant"}, limits);
    const std::string host_line = fmt::format("Host: 127.0.0.1:{}\r\n", host->port());
    std::vector<std::unique_ptr<RawConnection>> silent;
    std::vector<std::unique_ptr<RawConnection>> trickling;
    for (int i = 0; i < 200; ++i) silent.push_back(std::make_unique<RawConnection>(host->port()));
    for (int i = 0; i < 40; ++i) {
        trickling.push_back(std::make_unique<RawConnection>(host->port()));
        ASSERT_TRUE(trickling.back()->send("POST /ipc/echo_arguments HTTP/1.1\r\n" + host_line + "X-Slow: "));
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            for (auto& connection : trickling) connection->send("a");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    httplib::Client page = client();
    page.set_read_timeout(5, 0);
    for (int i = 0; i < 3; ++i) {
        auto loaded = page.Get("/");
        ASSERT_TRUE(loaded) << httplib::to_string(loaded.error());
        EXPECT_EQ(loaded->status, 200);
        auto call = page.Post("/ipc/echo_arguments", bearer(host->token()), R"({"n":1})", "application/json");
        ASSERT_TRUE(call) << httplib::to_string(call.error());
        EXPECT_EQ(call->body, R"({"ok":true,"value":{"n":1}})");
    }
    done = true;
    trickle.join();
}

// Crowded, the host sheds the connections that have sent nothing, oldest first, before the page's
// kept-alive connection, whose calls carried the token.
TEST_F(HeadlessHostTest, ShedsSilentConnectionsBeforeThePagesKeptAliveOne) {
    IntakeLimits limits;
    limits.max_waiting_connections = 4;
    limits.idle_timeout = std::chrono::seconds(60);
    start({"nuvra_ai_assistant"}, limits);
    const std::string call = fmt::format(
        "POST /ipc/echo_arguments HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
        "Content-Length: 7\r\n\r\n{{\"n\":1}}",
        host->port(), host->token());
    const std::string answer = R"({"ok":true,"value":{"n":1}})";
    RawConnection page(host->port());
    ASSERT_TRUE(page.send(call));
    ASSERT_TRUE(page.receive(answer).ends_with(answer));

    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < 6; ++i) silent.push_back(std::make_unique<RawConnection>(host->port()));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(silent[i]->closed_by_peer()) << i;
    ASSERT_TRUE(page.send(call));
    EXPECT_TRUE(page.receive(answer).ends_with(answer));
}

// A request that does not arrive whole within its deadline, and a connection that sends nothing, are
// closed.
TEST_F(HeadlessHostTest, ClosesRequestsThatDoNotArriveInTime) {
    IntakeLimits limits;
    limits.idle_timeout = std::chrono::milliseconds(100);
    limits.request_deadline = std::chrono::milliseconds(300);
    start({"nuvra_ai_assistant"}, limits);
    RawConnection silent(host->port());
    RawConnection slow(host->port());
    ASSERT_TRUE(slow.send(fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", host->port())));
    EXPECT_TRUE(silent.closed_by_peer());
    EXPECT_TRUE(slow.closed_by_peer());
}

// The head decides before any of the body is read: another Host, no token, or a body over the limit are
// answered at once, while the body is still on its way; a body that is waited for with 100-continue comes.
TEST_F(HeadlessHostTest, AnswersABodyFromItsHeadFirst) {
    start();
    const auto head = [&](std::string_view host_name, std::string_view extra, std::uint64_t length) {
        return fmt::format("POST /ipc/echo_arguments HTTP/1.1\r\nHost: {}\r\n{}Content-Length: {}\r\n\r\n",
                           host_name, extra, length);
    };
    const std::string here = fmt::format("127.0.0.1:{}", host->port());
    const std::string token = "Authorization: Bearer " + host->token() + "\r\n";
    struct Case {
        std::string request;
        std::string status_line;
        std::string body;
    };
    const std::uint64_t gib = 1ull << 30;
    const std::vector<Case> cases = {
        {head(here, "", gib) + "{\"a\":", "HTTP/1.1 401 Unauthorized",
         R"({"ok":false,"error":"this page does not hold the running program's token (it was replaced, or another )"
         R"(program listens at this address): open the address the program printed when it started"})"},
        {head("evil.example", token, gib) + "{", "HTTP/1.1 403 Forbidden", "forbidden"},
        {head(here, token, 600ull << 20) + "{",
         "HTTP/1.1 413 Content Too Large",
         R"({"ok":false,"error":"the call's arguments take 629145600 bytes; a call may carry at most 536870912 bytes"})"},
        {head(here, "Transfer-Encoding: chunked\r\n" + token, 0), "HTTP/1.1 411 Length Required",
         "a request body needs a Content-Length"},
    };
    for (const Case& c : cases) {
        RawConnection connection(host->port());
        ASSERT_TRUE(connection.send(c.request));
        const std::string answer = connection.receive();
        EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << answer;
    }

    RawConnection waiting(host->port());
    const std::string body = R"({"n":2})";
    ASSERT_TRUE(waiting.send(head(here, token + "Expect: 100-continue\r\n", body.size())));
    EXPECT_EQ(waiting.receive("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(waiting.send(body));
    const std::string answer = waiting.receive(R"({"ok":true,"value":{"n":2}})");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
}

TEST_F(HeadlessHostTest, StreamsEventDeliveries) {
    start();
    ASSERT_EQ(listen("test-event", 7), R"({"ok":true,"value":1})");
    // Emitted before the page follows the stream: kept for it.
    ASSERT_EQ(post_ipc("emit_test_event", R"({"n":1})")->body, R"({"ok":true,"value":null})");

    EXPECT_EQ(follow_events(2,
                            [&] {
                                host->emit("test-event", {{"reason", "中文"}});
                                host->emit("unheard-event", nullptr);
                            }),
              (std::vector<std::string>{
                  R"(data: {"event":"test-event","id":1,"handler":7,"payload":{"n":1}})",
                  R"(data: {"event":"test-event","id":1,"handler":7,"payload":{"reason":"中文"}})",
              }));
}

// Two tabs: each stream carries its own page's deliveries (kept for it while it is away), a page load
// ends nothing, and a tab's reload ends the subscriptions of its load before (and what was kept for them),
// never the other tab's. Each stream says which program answers and which subscriptions it holds.
TEST_F(HeadlessHostTest, EachPageHearsItsOwnSubscriptionsAndItsReloadEndsOnlyItsOwn) {
    start();
    ASSERT_EQ(listen("test-event", 7, "page-a/load-a1"), R"({"ok":true,"value":1})");
    ASSERT_EQ(listen("test-event", 8, "page-b/load-b1"), R"({"ok":true,"value":2})");
    // Emitted before either page follows the stream: kept for each.
    ASSERT_EQ(post_ipc("emit_test_event", R"({"n":1})")->body, R"({"ok":true,"value":null})");
    auto loaded = client().Get(("/?token=" + host->token()).c_str());
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->status, 200);

    const auto heard = [&](int handler, int n, std::string_view event = "test-event") {
        return fmt::format(R"(data: {{"event":"{}","id":{},"handler":{},"payload":{{"n":{}}}}})", event,
                           handler - 6, handler, n);
    };
    EXPECT_EQ(follow_events(2, [&] { host->emit("test-event", {{"n", 2}}); }, "/events?page=page-a&load=load-a1"),
              (std::vector<std::string>{heard(7, 1), heard(7, 2)}));

    // The second tab is reloaded: neither its old subscription nor what was kept for it reaches the new
    // load, which gets what was kept for its own; the first tab still hears its own.
    ASSERT_EQ(listen("other-event", 9, "page-b/load-b2"), R"({"ok":true,"value":3})");
    host->emit("other-event", {{"n", 3}});
    EXPECT_EQ(follow_events(2, [&] { host->emit("other-event", {{"n", 4}}); }, "/events?page=page-b&load=load-b2"),
              (std::vector<std::string>{heard(9, 3, "other-event"), heard(9, 4, "other-event")}));
    EXPECT_EQ(follow_events(1, [&] { host->emit("test-event", {{"n", 5}}); }, "/events?page=page-a&load=load-a1"),
              (std::vector<std::string>{heard(7, 5)}));

    // What a stream's answer says: the program, the same for every stream, and the load's subscriptions.
    const auto said = [&](const std::string& target) {
        std::pair<std::string, std::string> headers;
        client().Get(target, bearer(host->token()), [&](const httplib::Response& response) {
            headers = {response.get_header_value("X-Nuvra-Core"), response.get_header_value("X-Nuvra-Listening")};
            return false;
        }, [](const char*, std::size_t) { return false; });
        return headers;
    };
    const auto [core, listening] = said("/events?page=page-a&load=load-a1");
    EXPECT_TRUE(std::regex_match(core, std::regex("[0-9a-f]{32}"))) << core;
    EXPECT_EQ(listening, "1");
    EXPECT_EQ(said("/events?page=page-b&load=load-b2"), std::make_pair(core, std::string("3")));
    EXPECT_EQ(said("/events?page=page-c&load=load-c1"), std::make_pair(core, std::string()));
}

TEST_F(HeadlessHostTest, OtherRequestsAndReconnectedEventsKeepTheSubscriptions) {
    start();
    ASSERT_EQ(listen("test-event", 7), R"({"ok":true,"value":1})");
    std::string other_token = host->token();
    other_token[0] = other_token[0] == 'a' ? 'b' : 'a';
    // Loads without the token, as any page of another site could make, and the page's own requests.
    for (const std::string& target : {std::string("/"), std::string("/settings"), "/?token=" + other_token,
                                      std::string("/__nuvra/bridge.js"), std::string("/favicon.ico")}) {
        auto page = client().Get(target.c_str());
        ASSERT_TRUE(page) << target;
        EXPECT_EQ(page->status, 200) << target;
    }
    const std::string delivery = R"(data: {"event":"test-event","id":1,"handler":7,"payload":{"n":1}})";
    EXPECT_EQ(follow_events(1, [&] { host->emit("test-event", {{"n", 1}}); }), std::vector<std::string>{delivery});
    // The page follows the events again after its stream dropped.
    EXPECT_EQ(follow_events(1, [&] { host->emit("test-event", {{"n", 1}}); }), std::vector<std::string>{delivery});
}

// Records what the host tells of the pages that follow the events.
class RecordedPresence final : public ipc::PagePresence {
  public:
    void opened(std::string_view page_id) override { note("opened " + std::string(page_id)); }
    void closed(std::string_view page_id) override { note("closed " + std::string(page_id)); }

    // What was told once `count` things were, or after 10 s.
    std::vector<std::string> told(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return told_.size() >= count; });
        return told_;
    }

  private:
    void note(std::string what) {
        {
            std::lock_guard lock(mutex_);
            told_.push_back(std::move(what));
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> told_;
};

TEST_F(HeadlessHostTest, APageIsThereWhileItsEventStreamIsOpen) {
    auto presence = std::make_shared<RecordedPresence>();
    state.manage<ipc::PagePresence>(presence);
    start();
    // A stream that names no page, or a malformed id, tells nothing; the page's own is told from its start
    // until the page hangs up, which the host notices well before its next keep-alive.
    for (const std::string& target : std::vector<std::string>{"/events", "/events?page=page%201",
                                                               "/events?page=" + std::string(200, 'a'),
                                                               "/events?page=page-1"}) {
        std::promise<void> open;
        std::thread follower([&] {
            bool first = true;
            client().Get(target.c_str(), bearer(host->token()), [&](const char*, std::size_t) {
                if (first) open.set_value();
                first = false;
                return false;
            });
        });
        ASSERT_EQ(open.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << target;
        follower.join();
    }
    EXPECT_EQ(presence->told(2), (std::vector<std::string>{"opened page-1", "closed page-1"}));
}

TEST_F(HeadlessHostTest, ServesLocalFilesInsideTheWorkspacesOnly) {
    start();
    auto inside = client().Get(asset_url(workspaces / "ws 1" / "图片" / "pixel.png").c_str());
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->status, 200);
    EXPECT_EQ(inside->body, "\x89PNG fake");
    EXPECT_EQ(inside->get_header_value("Content-Type"), "image/png");

    auto ranged =
        client().Get(asset_url(workspaces / "ws 1" / "图片" / "pixel.png").c_str(), {{"Range", "bytes=1-3"}});
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->status, 206);
    EXPECT_EQ(ranged->body, "PNG");

    for (const stdfs::path& path :
         {data_root.path() / "cache" / "secret.png", workspaces / ".." / "cache" / "secret.png", workspaces,
          workspaces / "ws 1", workspaces / "missing.png"}) {
        auto refused = client().Get(asset_url(path).c_str());
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 404) << path;
    }
}

TEST_F(HeadlessHostTest, ServesThePageWithTheBridgeFirst) {
    start();
    auto page = client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Security-Policy"), assets::kContentSecurityPolicy);
    const auto bridge_tag = page->body.find("<script src=\"/__nuvra/bridge.js\"></script>");
    ASSERT_NE(bridge_tag, std::string::npos);
    EXPECT_EQ(page->body.find("<script"), bridge_tag);
    EXPECT_NE(page->body.find("<title>Orvane电商助手</title>"), std::string::npos);

    auto view = client().Get("/settings?tab=models");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->body, page->body);

    // Each load of the page gets the bridge with a load id of its own, which names this run of the host.
    auto script = client().Get("/__nuvra/bridge.js");
    ASSERT_TRUE(script);
    const std::string prefix = test::load_id_prefix_in(script->body);
    EXPECT_EQ(script->body, bridge_script({}, prefix));
    EXPECT_EQ(script->get_header_value("Content-Security-Policy"), assets::kContentSecurityPolicy);
    const auto next = client().Get("/__nuvra/bridge.js");
    ASSERT_TRUE(next);
    const auto first = CallId::parse("page-a." + prefix + "x.1");
    const auto second = CallId::parse("page-a." + test::load_id_prefix_in(next->body) + "x.1");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->run.size(), 32u);
    EXPECT_EQ(second->run, first->run);
    EXPECT_EQ(second->load_number, first->load_number + 1);
}

}  // namespace
}  // namespace nuvra::host
