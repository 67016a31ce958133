// Two launches of the real program on one data root: the later one hands its link to the running one and
// ends, or, where it cannot reach it, ends with a message that names the data root in use. A launch that
// finds the program ending runs in its place.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <sys/un.h>

#include <csignal>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cloud/cloud_fixture.hpp"
#include "common/fs.hpp"
#include "common/http.hpp"
#include "host/single_instance.hpp"
#include "support/silent_peers.hpp"
#include "support/unread_answer.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

stdfs::path data_root_of(const stdfs::path& home) {
    return home / "Library/Application Support/OrvaneEcommerceAssistant";
}

struct Ended {
    std::optional<int> code;
    std::string out;
    std::string err;
};

// A headless launch on `home` with `links`, run to its end (a launch that keeps running fails the test).
Ended launch_to_end(const stdfs::path& home, const std::vector<std::string>& links,
                    std::vector<process::EnvChange> env = {}) {
    std::vector<std::string> argv = {NUVRA_ASSISTANT_EXE, "--headless", "--listen", "127.0.0.1:0", "--credentials",
                                     "memory"};
    argv.insert(argv.end(), links.begin(), links.end());
    env.insert(env.begin(), {"HOME", home.string()});
    auto child = process::Child::spawn({.argv = std::move(argv),
                                        .env = std::move(env),
                                        .stdin_mode = process::Stdio::Null,
                                        .parent_death_signal = SIGTERM});
    if (!child) throw std::runtime_error(child.error().display());
    Ended ended;
    auto out = child->read_to_end(std::chrono::seconds(30));
    ended.out = out ? *out : "<still running>";
    auto status = child->wait(std::chrono::seconds(5));
    if (status) ended.code = status->code();
    ended.err = child->stderr_text(std::chrono::seconds(5));
    return ended;
}

TEST(SingleProgramProcess, ALaterHeadlessLaunchHandsItsLinkToTheRunningProgramAndEnds) {
    test::TempDir home;
    test::LocalCloud cloud;
    test::HeadlessProgram running(home.path(), cloud.origin());

    const Ended later = launch_to_end(home.path(), {"orvane-ecom://login?code=later"});
    EXPECT_EQ(later.code, 0) << later.err;
    EXPECT_EQ(later.out, "");
    EXPECT_NE(later.err.find("[startup] handed over to the program already running on the data root " +
                             data_root_of(home.path()).string()),
              std::string::npos)
        << later.err;
    EXPECT_EQ(running.call("take_pending_deep_link"), (Json{{"ok", true}, {"value", "orvane-ecom://login?code=later"}}));

    // A launch with no link changes nothing but the window's place.
    EXPECT_EQ(launch_to_end(home.path(), {}).code, 0);
    EXPECT_EQ(running.call("take_pending_deep_link"), (Json{{"ok", true}, {"value", nullptr}}));
}

TEST(SingleProgramProcess, ALaunchThatCannotReachTheRunningProgramEndsNamingTheDataRoot) {
    test::TempDir home;
    const stdfs::path root = data_root_of(home.path());
    stdfs::create_directories(root / "instance");
    // A program that holds the data root but does not listen (yet).
    fs::Descriptor lock(::open((root / "instance" / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);

    const Ended later = launch_to_end(home.path(), {"orvane-ecom://login?code=later"});
    EXPECT_EQ(later.code, 1) << later.err;
    EXPECT_EQ(later.out, "");
    EXPECT_NE(later.err.find("[startup] fatal: the data root " + root.string() +
                             " is in use by another running program, which could not be reached"),
              std::string::npos)
        << later.err;
    // It touched nothing of the data root.
    EXPECT_FALSE(stdfs::exists(root / "data"));
}

// True once the program has closed `fd`, within `limit`.
bool closed_within(int fd, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (fs::wait_ready(fd, POLLIN, until)) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
    return false;
}

// The program's end is held up by a 200 MB download its client does not read; a launch made once the
// end has begun waits, runs when the program has gone, and takes its link along.
TEST(SingleProgramProcess, ALaunchWhileTheProgramEndsRunsInItsPlaceWithItsLink) {
    test::TempDir home;
    test::HeadlessProgram running(home.path(), "https://127.0.0.1:9");
    const stdfs::path big = data_root_of(home.path()) / "workspaces" / "big.bin";
    { std::ofstream(big, std::ios::binary); }
    stdfs::resize_file(big, 200 * 1024 * 1024);
    const fs::Descriptor download =
        test::open_unread(running.origin(), running.token(), "/asset/" + http::percent_encode(big.string()));
    const fs::Descriptor events = test::open_unread(running.origin(), running.token(), "/events");

    ::kill(running.pid(), SIGTERM);
    // Event streams close as the end begins.
    ASSERT_TRUE(closed_within(events.get(), std::chrono::seconds(30)));
    const std::string link = "orvane-ecom://login?code=later";
    test::HeadlessProgram later(home.path(), "https://127.0.0.1:9", {}, {}, true, {link});
    EXPECT_EQ(later.log().find("handed over"), std::string::npos) << later.log();
    EXPECT_EQ(later.call("take_pending_deep_link"), (Json{{"ok", true}, {"value", link}}));
}

// Forty connections to the program's socket that say nothing, or stop half-way through a request.
TEST(SingleProgramProcess, SilentConnectionsToTheProgramsSocketHoldUpNoLaunch) {
    test::TempDir home;
    test::HeadlessProgram running(home.path(), "https://127.0.0.1:9");
    test::SilentPeers silent(data_root_of(home.path()) / "instance" / "socket", 40, "open orvane-ecom://stalled\n",
                             std::chrono::seconds(1));
    EXPECT_EQ(silent.connected(), 40u);

    const Ended later = launch_to_end(home.path(), {"orvane-ecom://login?code=later"});
    EXPECT_EQ(later.code, 0) << later.err;
    EXPECT_EQ(running.call("take_pending_deep_link"), (Json{{"ok", true}, {"value", "orvane-ecom://login?code=later"}}));
}

// Every link handed over is kept until the page takes it, in the order handed over: three launches one
// after another, then forty at once (made by this process as a launch makes them, since forty starts of the
// program take minutes on a busy machine).
TEST(SingleProgramProcess, EveryHandedOverLinkIsKeptInOrder) {
    test::TempDir home;
    test::HeadlessProgram running(home.path(), "https://127.0.0.1:9");
    for (const char* link : {"orvane-ecom://first", "orvane-ecom://second", "orvane-ecom://third"})
        ASSERT_EQ(launch_to_end(home.path(), {link}).code, 0);

    std::vector<single_instance::Launch> launches(40);
    {
        std::vector<std::jthread> at_once;
        for (std::size_t i = 0; i < launches.size(); ++i)
            at_once.emplace_back([&, i] {
                launches[i] = single_instance::claim_or_hand_over(
                    data_root_of(home.path()),
                    {.show = true, .links = {fmt::format("orvane-ecom://at-once-{}", i)}});
            });
    }
    std::set<std::string> expected;
    for (std::size_t i = 0; i < launches.size(); ++i) {
        EXPECT_TRUE(launches[i].handed_over()) << launches[i].error;
        expected.insert(fmt::format("orvane-ecom://at-once-{}", i));
    }

    auto take = [&] { return running.call("take_pending_deep_link").at("value"); };
    EXPECT_EQ(take(), "orvane-ecom://first");
    EXPECT_EQ(take(), "orvane-ecom://second");
    EXPECT_EQ(take(), "orvane-ecom://third");
    std::set<std::string> taken;
    for (std::size_t i = 0; i < launches.size(); ++i) {
        const nlohmann::json link = take();
        if (link.is_string()) taken.insert(link.get<std::string>());
    }
    EXPECT_EQ(taken, expected);
    EXPECT_TRUE(take().is_null());
}

// The raw hand-over of one link: its request sent and "ready" read; the connection stays open.
fs::Descriptor ready_hand_over(const stdfs::path& home, const std::string& link) {
    const std::string path = (data_root_of(home) / "instance" / "socket").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    fs::Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(fs::write_all(fd.get(), "open " + link + "\n\n"));
    char ready[6] = {};
    EXPECT_EQ(::recv(fd.get(), ready, sizeof ready, MSG_WAITALL), 6);
    EXPECT_EQ(std::string_view(ready, 6), "ready\n");
    return fd;
}

// A launch onto a program stopped with SIGSTOP that gives up reports the failure, and the program, once it
// goes on, does not act on that link. One whose "go" went out before the stop has reported success, and
// the program acts on it when it goes on, though its time for the "go" has passed meanwhile.
TEST(SingleProgramProcess, ALaunchOntoAStoppedProgramReportsWhatBecameOfItsLink) {
    test::TempDir home;
    test::HeadlessProgram running(home.path(), "https://127.0.0.1:9");

    ASSERT_EQ(::kill(running.pid(), SIGSTOP), 0);
    const Ended gave_up =
        launch_to_end(home.path(), {"orvane-ecom://gave-up"}, {{"NUVRA_DEV_LAUNCH_ANSWER_MS", "1000"}});
    EXPECT_EQ(gave_up.code, 1);
    EXPECT_NE(gave_up.err.find("is in use by another running program: it did not answer within 1 s"), std::string::npos)
        << gave_up.err;
    ASSERT_EQ(::kill(running.pid(), SIGCONT), 0);
    // Served after the connection of the launch that gave up.
    EXPECT_EQ(launch_to_end(home.path(), {"orvane-ecom://later"}).code, 0);
    EXPECT_EQ(running.call("take_pending_deep_link").at("value"), "orvane-ecom://later");
    EXPECT_TRUE(running.call("take_pending_deep_link").at("value").is_null());

    const fs::Descriptor handed = ready_hand_over(home.path(), "orvane-ecom://go-sent");
    ASSERT_EQ(::kill(running.pid(), SIGSTOP), 0);
    ASSERT_TRUE(fs::write_all(handed.get(), "go\n"));
    // The program's 2 s for the "go" pass while it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_EQ(::kill(running.pid(), SIGCONT), 0);
    char answer[3] = {};
    EXPECT_EQ(::recv(handed.get(), answer, sizeof answer, MSG_WAITALL), 3);
    EXPECT_EQ(std::string_view(answer, 3), "ok\n");
    EXPECT_EQ(running.call("take_pending_deep_link").at("value"), "orvane-ecom://go-sent");
}

// The socket's name taken by a directory under the running program: an empty one is replaced by the
// socket again, one that holds something is named by the launch that cannot get through.
TEST(SingleProgramProcess, ASocketReplacedByADirectoryIsPutBackOrNamed) {
    test::TempDir home;
    test::HeadlessProgram running(home.path(), "https://127.0.0.1:9");
    const stdfs::path socket_path = data_root_of(home.path()) / "instance" / "socket";

    stdfs::remove(socket_path);
    stdfs::create_directory(socket_path);
    const Ended through = launch_to_end(home.path(), {"orvane-ecom://through"});
    EXPECT_EQ(through.code, 0) << through.err;
    EXPECT_EQ(running.call("take_pending_deep_link").at("value"), "orvane-ecom://through");

    stdfs::remove(socket_path);
    stdfs::create_directories(socket_path / "kept");
    const Ended blocked = launch_to_end(home.path(), {"orvane-ecom://blocked"});
    EXPECT_EQ(blocked.code, 1);
    EXPECT_NE(blocked.err.find("which could not be reached: " + socket_path.string() +
                               " is a directory, not the program's socket; remove it, and the program makes its "
                               "socket again"),
              std::string::npos)
        << blocked.err;
    EXPECT_NE(running.log().find("[instance] cannot put the socket " + socket_path.string() + " back"),
              std::string::npos);
    EXPECT_TRUE(running.call("take_pending_deep_link").at("value").is_null());
}

// Of a launch's links only the last is taken, and only one the program holds (14 to 512 bytes beginning
// with "orvane-ecom://"): a launch whose last link is not such a link says why and exits 1, and nothing of
// it is taken; the first launch with one says so and runs.
TEST(SingleProgramProcess, ALaunchSaysWhenItsLinkIsNotTaken) {
    test::TempDir home;
    const std::string root = data_root_of(home.path()).string();
    const auto sized = [](std::size_t bytes) {
        return "orvane-ecom://" + std::string(bytes - 14, 'a');
    };
    test::HeadlessProgram running(home.path(), "https://127.0.0.1:9", {}, {}, true, {sized(600)});
    EXPECT_NE(running.log().find("[startup] the link given is not taken: it takes 600 bytes, more than the 512 a "
                                 "link may take\n"),
              std::string::npos)
        << running.log();
    EXPECT_TRUE(running.call("take_pending_deep_link").at("value").is_null());

    struct Case {
        std::vector<std::string> links;
        std::string refusal;  // empty: the last link is taken
    };
    const std::vector<Case> cases = {
        {{sized(600)}, "it takes 600 bytes, more than the 512 a link may take"},
        {{sized(513)}, "it takes 513 bytes, more than the 512 a link may take"},
        {{"https://example.com/login?code=x"}, "it does not begin with \"orvane-ecom://\""},
        {{"ORVANE-ECOM://login?code=x"}, "it does not begin with \"orvane-ecom://\""},
        {{"orvane-ecom://usable", "mailto:someone@example.com"}, "it does not begin with \"orvane-ecom://\""},
        // A line end never makes one link two.
        {{"orvane-ecom://a\nopen orvane-ecom://second"}, "it holds a control character"},
        {{"orvane-ecom://a\tb"}, "it holds a control character"},
        {{sized(512)}, ""},
        {{"orvane-ecom:// not taken", sized(600), "orvane-ecom://last"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.links.back().substr(0, 40));
        const Ended launch = launch_to_end(home.path(), c.links);
        if (c.refusal.empty()) {
            EXPECT_EQ(launch.code, 0) << launch.err;
            EXPECT_EQ(running.call("take_pending_deep_link").at("value"), c.links.back());
        } else {
            EXPECT_EQ(launch.code, 1);
            EXPECT_NE(launch.err.find("[startup] fatal: the link given was not handed over to the program already "
                                      "running on the data root " + root + ": " + c.refusal + "\n"),
                      std::string::npos)
                << launch.err;
        }
        EXPECT_EQ(launch.err.find("only the last is taken") != std::string::npos, c.links.size() > 1) << launch.err;
        EXPECT_TRUE(running.call("take_pending_deep_link").at("value").is_null());
    }
}

}  // namespace
}  // namespace nuvra
