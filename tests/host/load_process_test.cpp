// The real program (headless host) under load: calls held by a cloud that never answers and open event
// streams leave the local commands answered, the held calls end with a clear error, and a flood of
// silent connections drops no real call; requests that arrive while the thread reading them is held up
// are answered, termination does not wait for that thread, and descriptors past select()'s range stop
// no path.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cloud/cloud_fixture.hpp"
#include "common/process.hpp"
#include "support/local_cloud.hpp"
#include "support/sanitizer_options.hpp"
#include "support/silent_https_server.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
using test::HeadlessProgram;
using namespace std::chrono_literals;

std::uint16_t port_of(const HeadlessProgram& program) {
    const std::string& origin = program.origin();
    return static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
}

int connect_to(std::uint16_t port, bool blocking) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

// One HTTP exchange with the program on a socket of its own, so that one thread can hold a thousand at
// once: the request goes out at once, and what the program answers is gathered by collect().
class Exchange {
  public:
    Exchange(std::uint16_t port, const std::string& request) : fd_(connect_to(port, true)) {
        sent_ = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }
    // An exchange on a connection already open, whose request the caller sends.
    explicit Exchange(int fd) : fd_(fd), sent_(true) {}
    ~Exchange() { ::close(fd_); }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // A call of `command` with the JSON arguments `body`; the program closes the connection after answering.
    static std::unique_ptr<Exchange> call(const HeadlessProgram& program, const std::string& command, const Json& body) {
        const std::string text = body.dump();
        return std::make_unique<Exchange>(
            port_of(program),
            fmt::format("POST /ipc/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                        "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                        command, port_of(program), program.token(), text.size(), text));
    }

    static std::unique_ptr<Exchange> events(const HeadlessProgram& program) {
        return std::make_unique<Exchange>(
            port_of(program), fmt::format("GET /events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n",
                                          port_of(program), program.token()));
    }

    int fd() const { return fd_; }
    bool sent() const { return sent_; }
    bool ended() const { return ended_; }
    const std::string& received() const { return received_; }
    bool has_head() const { return received_.find("\r\n\r\n") != std::string::npos; }

    // The JSON answer of a call the program has closed after answering; null when there is none.
    Json answer() const {
        const auto end = received_.find("\r\n\r\n");
        if (!ended_ || end == std::string::npos) return nullptr;
        return Json::parse(received_.substr(end + 4), nullptr, false);
    }

    // Takes what has arrived without waiting.
    void read_available() {
        char buffer[16 * 1024];
        while (!ended_) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                received_.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (got < 0 && errno == EINTR) continue;
            ended_ = true;
        }
    }

  private:
    int fd_;
    bool sent_ = false;
    bool ended_ = false;
    std::string received_;
};

using Exchanges = std::vector<std::unique_ptr<Exchange>>;

// Gathers what arrives on `exchanges` until `done` holds or `limit` passes; true when `done` held.
bool collect(const Exchanges& exchanges, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        std::vector<pollfd> watched;
        std::vector<Exchange*> owners;
        for (const auto& exchange : exchanges) {
            if (exchange->ended()) continue;
            watched.push_back({exchange->fd(), POLLIN, 0});
            owners.push_back(exchange.get());
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (watched.empty() || left <= 0ms) return done();
        if (::poll(watched.data(), watched.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
        for (std::size_t i = 0; i < watched.size(); ++i)
            if (watched[i].revents != 0) owners[i]->read_available();
    }
    return true;
}

// How many of `exchanges` have had an answer, and the first of them.
struct Answered {
    std::size_t count = 0;
    std::string first;
};

Answered answered(const Exchanges& exchanges) {
    Answered result;
    for (const auto& exchange : exchanges) {
        exchange->read_available();
        if (exchange->received().empty()) continue;
        if (result.count++ == 0) result.first = exchange->received();
    }
    return result;
}

// A thousand calls held by a cloud that never answers, half of them synchronous reads and half
// asynchronous sign-ins, and 300 open event streams: the local commands are answered while every one of
// them still waits, and each held call then ends with the service's time-out as its error. The held calls
// go out a hundred at a time, each batch once the one before has reached the cloud, so that no connection
// to the cloud waits long for its TLS handshake on a slow machine; the calls' bound leaves room for all of
// them to get under way before the first ends.
TEST(LoadProcess, CallsHeldByASilentCloudLeaveLocalCommandsAnswered) {
    constexpr std::size_t kHeld = 1000;
    constexpr std::size_t kBatch = 100;
    constexpr std::size_t kStreams = 300;
    constexpr std::chrono::milliseconds kCallBound = 90s;
    // This side holds both ends of every held call.
    ASSERT_GE(process::raise_open_file_limit(), 2 * kHeld + kStreams + 256);
    test::TempDir home;
    test::SilentHttpsServer cloud(NUVRA_LOCAL_CLOUD_CA, NUVRA_LOCAL_CLOUD_KEY);
    // Without the leak check at exit: it scans a heap that a thousand TLS calls left large, which on a
    // small, busy machine took longer than the 30 s the program's own shutdown is given here.
    HeadlessProgram program(home.path(), cloud.origin(),
                            {{"NUVRA_DEV_CLOUD_CALL_TIMEOUT_MS", std::to_string(kCallBound.count())},
                             {"ASAN_OPTIONS", test::asan_options_with("detect_leaks=0")}});
    const Json experts = program.call("get_experts");
    ASSERT_EQ(experts["ok"], true) << experts;
    const std::string expert_id = experts["value"].at(0).at("id");

    Exchanges streams;
    for (std::size_t i = 0; i < kStreams; ++i) streams.push_back(Exchange::events(program));
    const auto all_open = [&] {
        return std::all_of(streams.begin(), streams.end(), [](const auto& stream) { return stream->has_head(); });
    };
    ASSERT_TRUE(collect(streams, all_open, 60s)) << "the event streams did not open";
    for (const auto& stream : streams) ASSERT_TRUE(stream->received().starts_with("HTTP/1.1 200 OK\r\n"));

    const Json sign_in = {{"request",
                           {{"email", "held@example.com"},
                            {"password", "correct horse"},
                            {"name", nullptr},
                            {"agreementAccepted", true},
                            {"agreementVersion", "2026-08-v2"}}}};
    Exchanges held;
    while (held.size() < kHeld) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            held.push_back(held.size() % 2 == 0 ? Exchange::call(program, "get_cloud_data", {{"kind", "latest_release"}})
                                                : Exchange::call(program, "cloud_login", sign_in));
            ASSERT_TRUE(held.back()->sent());
        }
        ASSERT_TRUE(cloud.wait_for_requests(held.size(), 60s))
            << "only " << cloud.requests() << " of " << held.size() << " calls reached the cloud";
    }
    const Answered early = answered(held);
    ASSERT_EQ(early.count, 0u) << "held calls ended before all were under way, first: " << early.first;

    Exchanges local;
    local.push_back(Exchange::call(program, "get_experts", Json::object()));
    local.push_back(Exchange::call(program, "has_cloud_session", Json::object()));
    local.push_back(Exchange::call(program, "get_execution_mode", {{"expertId", expert_id}}));
    const auto all_answered = [&] {
        return std::all_of(local.begin(), local.end(), [](const auto& call) { return call->ended(); });
    };
    ASSERT_TRUE(collect(local, all_answered, 60s)) << "the local commands got no answer";
    // Answered while every held call still waits.
    const Answered meanwhile = answered(held);
    EXPECT_EQ(meanwhile.count, 0u) << meanwhile.first;
    EXPECT_EQ(local[0]->answer()["value"], experts["value"]);
    EXPECT_EQ(local[1]->answer(), Json({{"ok", true}, {"value", false}}));
    EXPECT_EQ(local[2]->answer()["ok"], true) << local[2]->received();

    const auto all_ended = [&] {
        return std::all_of(held.begin(), held.end(), [](const auto& call) { return call->ended(); });
    };
    ASSERT_TRUE(collect(held, all_ended, kCallBound + 60s)) << "the held calls did not end";
    const std::regex timed_out(
        R"(Nuvra Cloud is unreachable: request to https://127\.0\.0\.1:\d+ timed out: .*after (\d+) milliseconds.*)");
    for (const auto& call : held) {
        const Json answer = call->answer();
        ASSERT_EQ(answer["ok"], false) << call->received();
        const std::string error = answer["error"];
        std::smatch match;
        ASSERT_TRUE(std::regex_match(error, match, timed_out)) << error;
        // The HTTP client counts from its own start, a moment after the call's (more than a second when a
        // thousand calls start at once on a small, busy machine).
        EXPECT_GE(std::stoi(match[1]), kCallBound.count() - 5'000) << error;
    }
    EXPECT_EQ(program.call("get_experts")["ok"], true);
    // With the event streams still open and a thousand threads that served the held calls behind it.
    const auto ended = program.terminate(30s);
    ASSERT_TRUE(ended) << "still running 30 s after SIGTERM";
    EXPECT_TRUE(ended->success()) << ended->display();
}

std::string call_request(const HeadlessProgram& program, const std::string& command) {
    return fmt::format("POST /ipc/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                       "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{{}}",
                       command, port_of(program), program.token());
}

// The thread that reads requests is held up after each hand-over for longer than a connection may wait
// for its first byte, as a loaded machine can hold it while it starts a worker. Connections opened before
// the hold, whose requests arrive during it, are answered afterwards: one that was silent until then,
// one whose request began before the hold, and a second request sent on the held one behind its first.
TEST(LoadProcess, RequestsThatArriveWhileTheIntakeIsHeldUpAreAnswered) {
    test::TempDir home;
    HeadlessProgram program(home.path(), "https://127.0.0.1:9", {{"NUVRA_DEV_INTAKE_STALL_MS", "4000"}});
    const std::uint16_t port = port_of(program);
    const std::string request = call_request(program, "get_experts");
    const std::string kept_alive = request.substr(0, request.find("Connection: close")) +
                                   request.substr(request.find("Connection: close") + 19);

    const int silent = connect_to(port, true);
    const int split = connect_to(port, true);
    ASSERT_EQ(::send(split, request.data(), 40, MSG_NOSIGNAL), 40);
    Exchanges held;
    held.push_back(std::make_unique<Exchange>(port, kept_alive + request));
    // Its first answer comes from a worker while the intake is held up after handing it over.
    ASSERT_TRUE(collect(held, [&] { return held[0]->has_head(); }, 60s)) << "the first call got no answer";
    ASSERT_EQ(::send(silent, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ASSERT_EQ(::send(split, request.data() + 40, request.size() - 40, MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size() - 40));

    Exchanges late;
    for (int fd : {silent, split}) late.push_back(std::make_unique<Exchange>(fd));
    late.push_back(std::move(held[0]));
    const auto all_ended = [&] {
        return std::all_of(late.begin(), late.end(), [](const auto& call) { return call->ended(); });
    };
    ASSERT_TRUE(collect(late, all_ended, 120s)) << "not every request was answered";
    for (const auto& call : late) {
        const std::string& received = call->received();
        ASSERT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
        // The kept-alive connection carries both answers.
        const auto last = received.rfind("\r\n\r\n");
        EXPECT_EQ(Json::parse(received.substr(last + 4), nullptr, false)["ok"], true) << received;
    }
    const std::string& both = late[2]->received();
    EXPECT_NE(both.find("HTTP/1.1 200 OK", 1), std::string::npos) << both;
}

// SIGTERM while the intake is held up far longer than the shutdown's grace: the program ends within the
// grace instead of waiting for the thread.
TEST(LoadProcess, TerminationDoesNotWaitForAHeldUpIntake) {
    test::TempDir home;
    HeadlessProgram program(home.path(), "https://127.0.0.1:9", {{"NUVRA_DEV_INTAKE_STALL_MS", "120000"}});
    Exchanges held;
    held.push_back(std::make_unique<Exchange>(port_of(program), call_request(program, "get_experts")));
    ASSERT_TRUE(collect(held, [&] { return held[0]->ended(); }, 60s)) << "the call got no answer";

    const auto ended = program.terminate(30s);
    ASSERT_TRUE(ended) << "still running 30 s after SIGTERM";
    EXPECT_TRUE(ended->success()) << ended->display();
    EXPECT_NE(program.log().find("[shutdown] work still running after 5 s; exiting without it"), std::string::npos)
        << program.log();
}

// The libraries the program links (libcurl, OpenSSL, GLib) still carry select(), which ends a process
// given a descriptor past 1,023. The program is started with 1,100 descriptors open, so that every one it
// opens itself lies past that: it starts without a window, signs up over TLS and takes a link that a later
// launch hands over.
TEST(LoadProcess, DescriptorsPastSelectsRangeStopNoPath) {
    constexpr int kOpen = 1100;
    ASSERT_GE(process::raise_open_file_limit(), kOpen + 512u);
    const std::vector<std::string> holding = {
        "/bin/bash", "-c",
        fmt::format(R"(for i in $(seq {}); do exec {{fd}}</dev/null || exit 99; done; exec "$@")", kOpen), "bash"};
    test::TempDir home;
    test::LocalCloud cloud;
    HeadlessProgram program(home.path(), cloud.origin(), {}, holding);
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", program.pid())))
        ++open;
    ASSERT_GT(open, static_cast<std::size_t>(kOpen));

    EXPECT_EQ(program.register_account("descriptors@example.com")["ok"], true);
    std::vector<std::string> later_argv = holding;
    later_argv.insert(later_argv.end(), {NUVRA_ASSISTANT_EXE, "--headless", "--listen", "127.0.0.1:0", "--credentials",
                                         "memory", "orvane-ecom://login?code=descriptors"});
    auto later = process::Child::spawn({.argv = std::move(later_argv),
                                        .env = {{"HOME", home.path().string()}},
                                        .stdin_mode = process::Stdio::Null,
                                        .parent_death_signal = SIGTERM});
    ASSERT_TRUE(later) << later.error().display();
    const auto handed = later->wait(60s);
    ASSERT_TRUE(handed) << handed.error().display();
    EXPECT_EQ(handed->code(), 0) << later->stderr_text(5s);
    EXPECT_EQ(program.call("take_pending_deep_link"),
              (Json{{"ok", true}, {"value", "orvane-ecom://login?code=descriptors"}}));
    const auto ended = program.terminate(30s);
    ASSERT_TRUE(ended) << "still running 30 s after SIGTERM";
    EXPECT_TRUE(ended->success()) << ended->display() << program.log();
}

// 2,000 connections that reconnect as soon as they are shed and never send a byte crowd the host far past
// its room for waiting connections; ordinary calls made meanwhile, each on a fresh connection, are all
// answered.
TEST(LoadProcess, AFloodOfSilentConnectionsDropsNoCall) {
    constexpr std::size_t kSilent = 2000;
    ASSERT_GE(process::raise_open_file_limit(), kSilent + 256);
    test::TempDir home;
    HeadlessProgram program(home.path(), "https://127.0.0.1:9");
    const std::uint16_t port = port_of(program);

    std::atomic<bool> stop{false};
    std::size_t reconnects = 0;
    std::promise<void> crowded;
    std::thread flood([&] {
        std::vector<pollfd> silent(kSilent);
        for (auto& entry : silent) entry = {connect_to(port, false), POLLIN | POLLRDHUP, 0};
        while (!stop) {
            if (::poll(silent.data(), silent.size(), 100) <= 0) continue;
            for (auto& entry : silent) {
                if (entry.revents == 0) continue;
                ::close(entry.fd);
                entry = {connect_to(port, false), POLLIN | POLLRDHUP, 0};
                // The host has shed as many as there are: the flood is under way.
                if (++reconnects == kSilent) crowded.set_value();
            }
        }
        for (const auto& entry : silent) ::close(entry.fd);
    });
    const bool under_way = crowded.get_future().wait_for(60s) == std::future_status::ready;
    int failed = 0;
    std::string failures;
    for (int i = 0; i < 30; ++i) {
        try {
            const Json answer = program.call("get_experts");
            if (answer["ok"] != true) throw std::runtime_error(answer.dump());
        } catch (const std::exception& e) {
            ++failed;
            failures += std::string(e.what()).substr(0, 200) + "\n";
        }
    }
    stop = true;
    flood.join();
    EXPECT_TRUE(under_way) << "the flood did not crowd the host";
    EXPECT_EQ(failed, 0) << failures;
}

}  // namespace
}  // namespace nuvra
