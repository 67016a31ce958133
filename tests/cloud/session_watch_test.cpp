#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "account_fixture.hpp"
#include "support/fake_clock.hpp"

namespace nuvra {
namespace {

using test::FakeReply;
using Json = nlohmann::json;
using Kind = CloudClientError::Kind;
using namespace std::chrono_literals;

constexpr std::string_view kEvents = "/api/cloud/auth/desktop-session/events";

FakeReply sse(std::vector<std::string> chunks) { return FakeReply::stream(std::move(chunks), 0ms); }

class SessionStream : public test::CloudTest {
  protected:
    // One attempt with a watcher that stays current; counts the ready messages.
    CloudResult<void> attempt(std::chrono::milliseconds read_timeout = 30s) {
        return client->stream_session_events("tok-W", [] { return true; }, [this] { ++ready; }, read_timeout);
    }
    int ready = 0;
};

TEST_F(SessionStream, ReadsOnlyDataLinesAndEndsAsDisconnected) {
    client->set_billing_scope({"team", "t-1", "One"});
    server.enqueue("GET", std::string(kEvents),
                   sse({": comment\n", "event: ready\nid: 1\nretry: 5\n", " data: {\"event\":\"ready\"}\n",
                        "data: {\"event\":\"other\"}\n", "data: [1,2]\n\n", "data:   {\"event\":\"re", "ady\"}  \r\n",
                        "data: {\"event\":\"ready\"}"}));
    auto result = attempt();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Nuvra Cloud is unreachable: session event stream disconnected");
    EXPECT_EQ(ready, 2) << "one split across reads, one after the last line feed";

    const auto sent = server.requests().at(0);
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.header("Accept"), "text/event-stream");
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok-W");
    EXPECT_EQ(sent.header("User-Agent"), "NuvraAI-Local-Assistant/2.0.0");
    EXPECT_FALSE(sent.header("X-Nuvra-Billing-Scope"));
    EXPECT_FALSE(sent.header("X-Nuvra-Team-Id"));
    EXPECT_TRUE(trace_lines().empty());
}

TEST_F(SessionStream, FailuresMapToTheirKinds) {
    struct Case {
        std::string_view name;
        FakeReply reply;
        Kind kind;
    };
    const Case cases[] = {
        {"401 with a JSON body", FakeReply::json(401, {{"detail", "expired"}}), Kind::AuthExpired},
        {"401 replaced", FakeReply::json(401, {{"code", "SESSION_REPLACED"}}), Kind::SessionReplaced},
        {"403 replaced", FakeReply::json(403, {{"detail", {{"code", "SESSION_REPLACED"}}}}), Kind::SessionReplaced},
        {"403 other code", FakeReply::json(403, {{"code", "TEAM_SCOPE_FORBIDDEN"}}), Kind::Api},
        {"503", FakeReply::json(503, {{"detail", "busy"}}), Kind::Api},
        {"replaced on the stream", sse({"data: {\"event\":\"ready\"}\n", "data: {\"code\":\"SESSION_REPLACED\"}\n"}),
         Kind::SessionReplaced},
        {"bare word", sse({"data: hello\n"}), Kind::Protocol},
        {"empty data line", sse({"data:\n"}), Kind::Protocol},
        {"lone CR ends no line", sse({"data: {\"a\":1}\rdata: {\"event\":\"ready\"}\n"}), Kind::Protocol},
        {"invalid UTF-8", sse({"id: \xff\n"}), Kind::Offline},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue("GET", std::string(kEvents), c.reply);
        auto result = attempt();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), c.kind) << result.error().debug();
    }
    EXPECT_EQ(ready, 1);
}

TEST_F(SessionStream, SilenceFailsTheReadAndSupersedingEndsQuietly) {
    server.enqueue("GET", std::string(kEvents),
                   FakeReply::stream({"data: {\"event\":\"ready\"}\n", ": late\n"}, 2s));
    auto silent = attempt(200ms);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind(), Kind::Offline);
    EXPECT_EQ(ready, 1);

    // Superseded between lines: the next line ends the attempt with success, and it is not read.
    std::atomic<bool> current{true};  // read by the stream's watchdog thread too
    server.enqueue("GET", std::string(kEvents),
                   sse({"data: {\"event\":\"ready\"}\n", "data: {\"code\":\"SESSION_REPLACED\"}\n"}));
    auto superseded = client->stream_session_events(
        "tok-W", [&] { return current.load(); }, [&] { current = false; });
    EXPECT_TRUE(superseded) << superseded.error().debug();

    // Superseded while nothing arrives: the attempt does not wait for the read time-out.
    std::atomic<bool> live{true};
    server.enqueue("GET", std::string(kEvents), FakeReply::stream({": hi\n", ": bye\n"}, 20s));
    std::jthread stopper([&] {
        std::this_thread::sleep_for(300ms);
        live = false;
    });
    const auto started = std::chrono::steady_clock::now();
    auto stopped = client->stream_session_events("tok-W", [&] { return live.load(); }, [] {});
    EXPECT_TRUE(stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The watcher loop with a fake clock: waits take no real time and are counted in 250 ms slices.
class Watch : public test::CloudTest {
  protected:
    void SetUp() override {
        CloudTest::SetUp();
        sign_in("tok-W");
        state->generation = 1;
    }

    void run(std::string token = "tok-W") {
        session_watch::run({client, state, shell, std::move(token), 1});
    }

    // Answers the stream requests from `replies` in turn; the last request supersedes the watcher.
    void script_attempts(std::vector<FakeReply> replies) {
        auto shared = std::make_shared<std::vector<FakeReply>>(std::move(replies));
        auto seen = std::make_shared<std::size_t>(0);
        server.set_handler("GET", std::string(kEvents), [this, shared, seen](const test::ReceivedRequest&) {
            const std::size_t index = (*seen)++;
            if (index + 1 >= shared->size()) state->generation = 2;
            return (*shared)[std::min(index, shared->size() - 1)];
        });
    }

    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const auto& event : shell.events()) names.push_back(event.name);
        return names;
    }

    test::FakeClock clock;
    test::FakeShell shell;
    std::shared_ptr<CloudSessionWatchState> state = std::make_shared<CloudSessionWatchState>();
};

TEST_F(Watch, BacksOffFromOneToThirtySecondsInSlices) {
    std::vector<FakeReply> replies(8, FakeReply::json(503, {{"detail", "busy"}}));
    script_attempts(replies);
    run();

    EXPECT_EQ(event_names(), std::vector<std::string>(7, "cloud-session-disconnected"));
    const auto slept = clock.sleeps();
    EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>(slept.size(), 250ms));
    EXPECT_EQ(clock.total_slept(), 1s + 2s + 4s + 8s + 16s + 30s + 30s);
    EXPECT_EQ(server.request_count(), 8u);
    EXPECT_TRUE(has_stored_token());
}

TEST_F(Watch, ReadyMessageConnectsAndResetsTheDelay) {
    script_attempts({FakeReply::json(503, {{"detail", "busy"}}), FakeReply::json(503, {{"detail", "busy"}}),
                     sse({"data: {\"event\":\"ready\"}\n"}), FakeReply::json(503, {{"detail", "busy"}})});
    run();

    EXPECT_EQ(event_names(), (std::vector<std::string>{"cloud-session-disconnected", "cloud-session-disconnected",
                                                       "cloud-session-connected", "cloud-session-disconnected"}));
    EXPECT_EQ(clock.total_slept(), 1s + 2s + 1s) << "the wait after a stream that was up is 1 s";
}

TEST_F(Watch, EndOfSessionSignsOutAndTellsWhy) {
    struct Case {
        std::string_view name;
        FakeReply reply;
        std::string_view reason;
    };
    const Case cases[] = {
        {"401", FakeReply::json(401, {{"detail", "expired"}}), "expired"},
        {"401 replaced", FakeReply::json(401, {{"code", "SESSION_REPLACED"}}), "replaced"},
        {"replaced on the stream", sse({"data: {\"event\":\"ready\"}\n", "data: {\"code\":\"SESSION_REPLACED\"}\n"}),
         "replaced"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeShell fresh;
        sign_in("tok-W");
        client->set_billing_scope({"team", "t-1", "One"});
        server.enqueue("GET", std::string(kEvents), c.reply);
        session_watch::run({client, state, fresh, "tok-W", 1});

        const auto events = fresh.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().name, "cloud-session-ended");
        EXPECT_EQ(events.back().payload, Json({{"reason", c.reason}}));
        EXPECT_FALSE(has_stored_token());
        EXPECT_EQ(client->billing_scope(), CloudBillingScope::personal());
    }
    EXPECT_EQ(clock.total_slept(), 0ms);
}

TEST_F(Watch, OlderWatcherLeavesANewerSignInAlone) {
    sign_in("tok-NEW");
    client->set_billing_scope({"team", "t-1", "One"});
    server.enqueue("GET", std::string(kEvents), FakeReply::json(401, {{"code", "SESSION_REPLACED"}}));
    run("tok-OLD");

    EXPECT_TRUE(shell.events().empty());
    EXPECT_TRUE(has_stored_token());
    EXPECT_EQ(*client->token(), "tok-NEW");
    EXPECT_EQ(client->billing_scope().team_id, "t-1");
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer tok-OLD");
}

TEST_F(Watch, SupersededWatcherEndsSilently) {
    // Superseded during the back-off: no further attempt, no event.
    server.set_handler("GET", std::string(kEvents), [this](const test::ReceivedRequest&) {
        state->generation = 2;
        return FakeReply::json(401, {{"detail", "expired"}});
    });
    run();
    EXPECT_TRUE(shell.events().empty());
    EXPECT_TRUE(has_stored_token()) << "a superseded watcher never signs out";
    EXPECT_EQ(server.request_count(), 1u);

    state->generation = 5;
    run();
    EXPECT_EQ(server.request_count(), 1u) << "a watcher that is not current never connects";
}

// Time that stands still until thawed: a watcher's back-off cannot run out by itself, so only a stop can
// end its wait. Sleeps are real, so the watcher's waiting loop keeps turning.
class FrozenClock final : public clock::Clock {
  public:
    std::int64_t now_ms() override { return clock::system_clock().now_ms(); }
    std::int64_t monotonic_ms() override { return frozen_ ? still_ : clock::system_clock().monotonic_ms(); }
    bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override {
        return clock::system_clock().sleep_for(duration, std::move(stop));
    }
    void thaw() { frozen_ = false; }

  private:
    const std::int64_t still_ = clock::system_clock().monotonic_ms();
    std::atomic<bool> frozen_{true};
    clock::ScopedOverride installed_{*this};
};

// The commands, each watcher on the blocking pool with the real clock.
class WatchCommands : public test::AccountCommands {
  protected:
    bool wait_for_event(std::string_view name, std::size_t count = 1) {
        for (int i = 0; i < 500; ++i) {
            std::size_t seen = 0;
            for (const auto& event : shell.events()) seen += event.name == name;
            if (seen >= count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Waits until the stand-in has seen `count` stream requests.
    static bool wait_for_stream_requests(const test::LocalCloud& cloud, std::size_t count) {
        for (int i = 0; i < 500; ++i) {
            std::size_t seen = 0;
            for (const auto& request : cloud.requests()) seen += request.at("path") == kEvents;
            if (seen >= count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST_F(WatchCommands, StartNeedsASessionAndStopSupersedes) {
    EXPECT_EQ(call("start_cloud_session_watch"), "error: not logged in to Nuvra Cloud");
    EXPECT_EQ(watch->generation, 0u);
    EXPECT_EQ(call("stop_cloud_session_watch"), "null");
    EXPECT_EQ(watch->generation, 1u);

    sign_in("tok-W");
    server.set_default("GET", std::string(kEvents), FakeReply::json(503, {{"detail", "busy"}}));
    FrozenClock frozen;
    EXPECT_EQ(call("start_cloud_session_watch"), "null");
    EXPECT_EQ(watch->generation, 2u);
    ASSERT_TRUE(wait_for_event("cloud-session-disconnected"));

    // A stop during the wait before the next attempt ends the watcher: time stands still, so the wait
    // could never end otherwise, and no second attempt follows.
    EXPECT_EQ(call("stop_cloud_session_watch"), "null");
    auto drained = std::async(std::launch::async, [this] { runtime.blocking_pool.shutdown(); });
    const bool ended = drained.wait_for(30s) == std::future_status::ready;
    frozen.thaw();
    EXPECT_TRUE(ended) << "the stopped watcher kept waiting";
    drained.wait();
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(shell.events().size(), 1u);
}

TEST_F(WatchCommands, AgainstTheLocalCloud) {
    test::LocalCloud cloud;
    const auto created = cloud.client(credentials);
    AppState local_state;
    local_state.manage(created);
    local_state.manage(watch);
    const auto* start = table.find("start_cloud_session_watch");
    auto start_watch = [&] {
        const ipc::CommandContext ctx{local_state, shell, runtime, start->name};
        return json_record::dump(*start->handler(ctx, Json::object()));
    };

    // Two starts leave one watcher: the first ends without an event of its own.
    sign_in(cloud.register_account("watch@example.com"));
    cloud.call(http::Method::Post, "/__control/session-stream", {{"readyAfterMs", 300}});
    EXPECT_EQ(start_watch(), "null");
    EXPECT_EQ(start_watch(), "null");
    ASSERT_TRUE(wait_for_event("cloud-session-connected"));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(shell.events().size(), 1u);

    // Another sign-in is stored, then the watched session is replaced: the stream says so, but the
    // newer token stays and the page hears nothing.
    const std::string other = cloud.register_account("other@example.com");
    sign_in(other);
    cloud.call(http::Method::Post, "/api/cloud/auth/login",
               {{"email", "watch@example.com"}, {"password", "correct horse"}, {"agreement_accepted", true},
                {"agreement_version", "2026-08-v2"}});
    ASSERT_TRUE(wait_for_stream_requests(cloud, 1));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(*created->token(), other);

    // A watcher of the current session that expires: reconnects, is refused, signs out.
    EXPECT_EQ(start_watch(), "null");
    ASSERT_TRUE(wait_for_event("cloud-session-connected", 2));
    cloud.call(http::Method::Post, "/__control/expire-sessions", {{"email", "other@example.com"}});
    ASSERT_TRUE(wait_for_event("cloud-session-ended"));
    const auto events = shell.events();
    EXPECT_EQ(events.back().payload, Json({{"reason", "expired"}}));
    EXPECT_EQ(events[events.size() - 2].name, "cloud-session-disconnected");
    EXPECT_FALSE(created->token());
}

}  // namespace
}  // namespace nuvra
