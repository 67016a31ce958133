#include "host/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "support/fake_clock.hpp"
#include "support/silent_peers.hpp"
#include "support/temp_home.hpp"

namespace nuvra::single_instance {
namespace {

namespace stdfs = std::filesystem;

// The requests a serving claim delivered.
class Delivered {
public:
    Claim::Deliver sink() {
        return [this](const Request& request) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            return {};
        };
    }
    std::vector<Request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    std::mutex mutex_;
    std::vector<Request> requests_;
};

mode_t mode_of(const stdfs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

sockaddr_un address_of(const stdfs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A connection to the socket at `path`; none when it cannot be made.
fs::Descriptor connected(const stdfs::path& path) {
    fs::Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = address_of(path);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fs::Descriptor();
    return fd;
}

// Sends `text` as it stands to the socket at `path`, and "go" once the program answers "ready" when `go`;
// what came back before the close.
std::string exchange(const stdfs::path& path, const std::string& text, bool go = true) {
    const fs::Descriptor fd = connected(path);
    if (fd.get() < 0) return "<no connection>";
    EXPECT_TRUE(fs::write_all(fd.get(), text));
    if (text.empty()) ::shutdown(fd.get(), SHUT_WR);
    std::string answer;
    char buffer[256];
    for (ssize_t got; (got = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(got));
        if (answer == "ready\n") {
            if (go) {
                EXPECT_TRUE(fs::write_all(fd.get(), "go\n"));
            }
            ::shutdown(fd.get(), SHUT_WR);
        }
    }
    return answer;
}

TEST(SingleInstance, ALaterLaunchHandsItsRequestToTheHolderOnceItServes) {
    test::TempDir dir;
    const stdfs::path root = dir.path() / "data root";
    Launch first = claim_or_hand_over(root, {});
    ASSERT_TRUE(first.claim) << first.error;
    EXPECT_EQ(mode_of(root / "instance"), 0700u);
    EXPECT_EQ(mode_of(root / "instance" / "socket"), 0600u);

    // A launch while the holder is still starting waits until it serves.
    const Request request{.show = true, .links = {"https://example.com/a", "orvane-ecom://login?code=b"}};
    auto later = std::async(std::launch::async, [&] { return claim_or_hand_over(root, request); });
    EXPECT_EQ(later.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    Delivered delivered;
    first.claim->serve(delivered.sink());
    Launch second = later.get();
    EXPECT_TRUE(second.handed_over()) << second.error;
    EXPECT_EQ(delivered.requests(), std::vector<Request>{request});

    // A plain launch only asks for the window.
    EXPECT_TRUE(claim_or_hand_over(root, {.show = true}).handed_over());
    EXPECT_EQ(delivered.requests().back(), Request{.show = true});

    // Once the holder has gone, the next launch holds the data root.
    first.claim.reset();
    EXPECT_FALSE(stdfs::exists(root / "instance" / "socket"));
    Launch third = claim_or_hand_over(root, {});
    EXPECT_TRUE(third.claim) << third.error;
}

TEST(SingleInstance, ADataRootTooLongForASocketAddressIsReachedAllTheSame) {
    test::TempDir dir;
    const stdfs::path root = dir.path() / std::string(120, 'r');
    Launch first = claim_or_hand_over(root, {});
    ASSERT_TRUE(first.claim) << first.error;
    Delivered delivered;
    first.claim->serve(delivered.sink());
    EXPECT_TRUE(claim_or_hand_over(root, {.links = {"orvane-ecom://x"}}).handed_over());
    EXPECT_EQ(delivered.requests(), std::vector<Request>{Request{.links = {"orvane-ecom://x"}}});
}

TEST(SingleInstance, ASocketLeftByAProgramThatDiedIsReplaced) {
    test::TempDir dir;
    const stdfs::path folder = dir.path() / "instance";
    stdfs::create_directories(folder);
    stdfs::permissions(folder, stdfs::perms::all);
    {
        // Bound and closed without removing its name, as a killed program leaves it.
        fs::Descriptor stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        const sockaddr_un address = address_of(folder / "socket");
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    Launch launch = claim_or_hand_over(dir.path(), {});
    ASSERT_TRUE(launch.claim) << launch.error;
    EXPECT_EQ(mode_of(folder), 0700u);
    Delivered delivered;
    launch.claim->serve(delivered.sink());
    EXPECT_EQ(exchange(folder / "socket", "show\n\n"), "ready\nok\n");
}

TEST(SingleInstance, ASocketRemovedUnderTheHolderIsPutBack) {
    test::TempDir dir;
    Launch first = claim_or_hand_over(dir.path(), {});
    ASSERT_TRUE(first.claim) << first.error;
    Delivered delivered;
    first.claim->serve(delivered.sink());
    stdfs::remove(dir.path() / "instance" / "socket");
    EXPECT_TRUE(claim_or_hand_over(dir.path(), {.show = true}).handed_over());
    EXPECT_EQ(delivered.requests(), std::vector<Request>{Request{.show = true}});
    EXPECT_EQ(mode_of(dir.path() / "instance" / "socket"), 0600u);
}

TEST(SingleInstance, RequestsThatAreNotWellFormedAreRefusedAndDeliverNothing) {
    test::TempDir dir;
    Launch launch = claim_or_hand_over(dir.path(), {});
    ASSERT_TRUE(launch.claim) << launch.error;
    Delivered delivered;
    launch.claim->serve(delivered.sink());

    std::string many_links;
    for (std::size_t i = 0; i <= kMaxLinks; ++i) many_links += "open orvane-ecom://x\n";
    const struct {
        const char* name;
        std::string text;
        std::string answer;
    } cases[] = {
        {"unknown line", "show\nquit\n\n",
         "error the request has a line that is neither \"show\" nor \"open <link>\"\n"},
        {"a verb without its space", "openorvane-ecom://x\n\n",
         "error the request has a line that is neither \"show\" nor \"open <link>\"\n"},
        {"control character", std::string("open orvane-ecom://x\ry\n\n"), "error a link holds a control character\n"},
        {"NUL byte", std::string("open orvane-ecom://x\0y\n\n", 24), "error a link holds a control character\n"},
        {"too many links", many_links + "\n", "error the request has more than 64 links\n"},
        {"a link too long", "open orvane-ecom://" + std::string(kMaxLinkBytes, 'a') + "\n\n",
         "error a link is longer than 4096 bytes\n"},
        {"bytes after the end", "show\n\nshow\n", "error the request goes on after its empty line\n"},
        {"no end within the limit", std::string(kMaxRequestBytes + 10, 'a'),
         "error the request is longer than 65536 bytes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(dir.path() / "instance" / "socket", c.text), c.answer);
    }
    // A launch that goes before sending its whole request gets no answer, one that goes after "ready"
    // without its "go" has nothing done, one that says anything else is refused, and the program goes on.
    EXPECT_EQ(exchange(dir.path() / "instance" / "socket", ""), "");
    EXPECT_EQ(exchange(dir.path() / "instance" / "socket", "open orvane-ecom://gone\n\n", false), "ready\n");
    {
        const fs::Descriptor fd = connected(dir.path() / "instance" / "socket");
        ASSERT_GE(fd.get(), 0);
        ASSERT_TRUE(fs::write_all(fd.get(), "show\n\n"));
        char answer[64] = {};
        ASSERT_EQ(::recv(fd.get(), answer, sizeof answer, 0), 6);
        ASSERT_TRUE(fs::write_all(fd.get(), "went\n"));
        EXPECT_EQ(::recv(fd.get(), answer, sizeof answer, 0), 47);
        EXPECT_EQ(std::string_view(answer, 47), "error the launch sent neither \"go\" nor its end\n");
    }
    EXPECT_TRUE(delivered.requests().empty());
    EXPECT_EQ(exchange(dir.path() / "instance" / "socket", "open orvane-ecom://x\n\n"), "ready\nok\n");
    EXPECT_EQ(delivered.requests(), std::vector<Request>{Request{.links = {"orvane-ecom://x"}}});
}

TEST(SingleInstance, AHolderThatCannotBeReachedEndsTheLaunchWithTheDataRootNamed) {
    test::TempDir dir;
    const stdfs::path folder = dir.path() / "instance";
    stdfs::create_directories(folder);
    // Another process holds the lock without listening.
    fs::Descriptor lock(::open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    {
        test::FakeClock clock;
        Launch launch = claim_or_hand_over(dir.path(), {.show = true});
        EXPECT_FALSE(launch.claim);
        EXPECT_EQ(launch.error, "the data root " + dir.path().string() +
                                    " is in use by another running program, which could not be reached: No such file "
                                    "or directory");
        EXPECT_GE(clock.total_slept(), std::chrono::seconds(5));
    }

    // One that listens but never answers.
    fs::Descriptor silent(::socket(AF_UNIX, SOCK_STREAM, 0));
    const sockaddr_un address = address_of(folder / "socket");
    ASSERT_EQ(::bind(silent.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent.get(), 4), 0);
    Launch launch = claim_or_hand_over(dir.path(), {.show = true}, {.answer = std::chrono::seconds(1)});
    EXPECT_FALSE(launch.claim);
    EXPECT_EQ(launch.error, "the data root " + dir.path().string() +
                                " is in use by another running program: it did not answer within 1 s");
}

TEST(SingleInstance, ALaunchThatFindsTheProgramLeavingRunsInItsPlaceOnceItHasGone) {
    test::TempDir dir;
    Launch first = claim_or_hand_over(dir.path(), {});
    ASSERT_TRUE(first.claim) << first.error;
    Delivered delivered;
    first.claim->serve(delivered.sink());
    {
        // A request made ready just before the end begins is not acted on at its "go" either.
        const fs::Descriptor fd = connected(dir.path() / "instance" / "socket");
        ASSERT_GE(fd.get(), 0);
        ASSERT_TRUE(fs::write_all(fd.get(), "open orvane-ecom://x\n\n"));
        char answer[16] = {};
        ASSERT_EQ(::recv(fd.get(), answer, sizeof answer, 0), 6);
        first.claim->leave();
        ASSERT_TRUE(fs::write_all(fd.get(), "go\n"));
        EXPECT_EQ(::recv(fd.get(), answer, sizeof answer, 0), 8);
        EXPECT_EQ(std::string_view(answer, 8), "leaving\n");
    }
    EXPECT_EQ(exchange(dir.path() / "instance" / "socket", "open orvane-ecom://x\n\n"), "leaving\n");
    {
        // It keeps the data root past the launch's patience.
        test::FakeClock clock;
        Launch launch = claim_or_hand_over(dir.path(), {.show = true});
        EXPECT_FALSE(launch.claim);
        EXPECT_EQ(launch.error, "the program running on the data root " + dir.path().string() +
                                    " is ending but still held it after 30 s");
        EXPECT_GE(clock.total_slept(), std::chrono::seconds(30));
    }

    auto later = std::async(std::launch::async, [&] { return claim_or_hand_over(dir.path(), {.show = true}); });
    EXPECT_EQ(later.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    first.claim.reset();
    Launch second = later.get();
    EXPECT_TRUE(second.claim) << second.error;
    EXPECT_TRUE(delivered.requests().empty());
}

// The holder ends while a launch's patience runs out: its request goes unanswered, and the lock is free.
TEST(SingleInstance, ALaunchTakesTheLockFreedAsItsLastTryWentUnanswered) {
    test::TempDir dir;
    const stdfs::path folder = dir.path() / "instance";
    stdfs::create_directories(folder);
    fs::Descriptor lock(::open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    fs::Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = address_of(folder / "socket");
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    std::thread ending([&] {
        fs::Descriptor peer(::accept(listener.get(), nullptr, nullptr));
        char buffer[256];
        std::string request;
        while (!request.ends_with("\n\n")) {
            const ssize_t got = ::recv(peer.get(), buffer, sizeof buffer, 0);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        lock = fs::Descriptor();
    });
    Launch launch = claim_or_hand_over(dir.path(), {.show = true}, {.reach = std::chrono::milliseconds(0)});
    ending.join();
    EXPECT_TRUE(launch.claim) << launch.error;
}

// Peers that connect and say nothing, or stop half-way, more of them than the holder keeps waiting.
TEST(SingleInstance, SilentPeersHoldUpNoLaunch) {
    test::TempDir dir;
    Launch first = claim_or_hand_over(dir.path(), {});
    ASSERT_TRUE(first.claim) << first.error;
    Delivered delivered;
    first.claim->serve(delivered.sink());
    test::SilentPeers silent(dir.path() / "instance" / "socket", 100, "open orvane-ecom://stalled\n",
                             std::chrono::seconds(1));
    EXPECT_EQ(silent.connected(), 100u);
    Launch later = claim_or_hand_over(dir.path(), {.links = {"orvane-ecom://later"}});
    EXPECT_TRUE(later.handed_over()) << later.error;
    EXPECT_EQ(delivered.requests(), std::vector<Request>{Request{.links = {"orvane-ecom://later"}}});
}

// A launch whose links the program would refuse (too many bytes in all) says so without sending them; one
// the program cannot keep is refused with the program's reason.
TEST(SingleInstance, ALaunchTheProgramCannotTakeEndsWithTheReason) {
    test::TempDir dir;
    Launch first = claim_or_hand_over(dir.path(), {});
    ASSERT_TRUE(first.claim) << first.error;
    Delivered delivered;
    first.claim->serve(delivered.sink());

    const Request oversized{.links = std::vector<std::string>(kMaxLinks, "orvane-ecom://" + std::string(4000, 'a'))};
    Launch refused = claim_or_hand_over(dir.path(), oversized);
    EXPECT_FALSE(refused.claim);
    EXPECT_EQ(refused.error, "the program running on the data root " + dir.path().string() +
                                 " cannot take this launch: its request takes 257281 bytes, more than the 65536 "
                                 "bytes a launch may hand over");
    const Request many{.links = std::vector<std::string>(kMaxLinks + 1, "orvane-ecom://x")};
    EXPECT_EQ(claim_or_hand_over(dir.path(), many).error,
              "the program running on the data root " + dir.path().string() +
                  " cannot take this launch: the request has more than 64 links");
    EXPECT_TRUE(delivered.requests().empty());

    first.claim.reset();
    Launch second = claim_or_hand_over(dir.path(), {});
    ASSERT_TRUE(second.claim) << second.error;
    second.claim->serve([](const Request&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("64 deep links wait for the page to take them already"));
    });
    EXPECT_EQ(claim_or_hand_over(dir.path(), {.links = {"orvane-ecom://x"}}).error,
              "the program running on the data root " + dir.path().string() +
                  " refused this launch: 64 deep links wait for the page to take them already");
}

// The socket's name taken by a directory: an empty one is replaced by the socket again within a second,
// so that a later launch reaches the program; one that holds something is left, and the launch names it.
TEST(SingleInstance, ASocketReplacedByADirectoryIsPutBackOrNamed) {
    test::TempDir dir;
    Launch first = claim_or_hand_over(dir.path(), {});
    ASSERT_TRUE(first.claim) << first.error;
    Delivered delivered;
    first.claim->serve(delivered.sink());
    const stdfs::path socket_path = dir.path() / "instance" / "socket";

    stdfs::remove(socket_path);
    stdfs::create_directory(socket_path);
    EXPECT_TRUE(claim_or_hand_over(dir.path(), {.links = {"orvane-ecom://a"}}).handed_over());
    EXPECT_EQ(delivered.requests(), std::vector<Request>{Request{.links = {"orvane-ecom://a"}}});

    stdfs::remove(socket_path);
    stdfs::create_directories(socket_path / "kept");
    {
        test::FakeClock clock;
        Launch launch = claim_or_hand_over(dir.path(), {.links = {"orvane-ecom://b"}});
        EXPECT_EQ(launch.error, "the data root " + dir.path().string() +
                                    " is in use by another running program, which could not be reached: " +
                                    socket_path.string() +
                                    " is a directory, not the program's socket; remove it, and the program makes "
                                    "its socket again");
    }
    stdfs::remove_all(socket_path);
    EXPECT_TRUE(claim_or_hand_over(dir.path(), {.links = {"orvane-ecom://c"}}).handed_over());
    EXPECT_EQ(delivered.requests().back(), Request{.links = {"orvane-ecom://c"}});
}

TEST(SingleInstance, AnotherUsersLaunchIsNotHeard) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    test::TempDir dir;
    Launch launch = claim_or_hand_over(dir.path(), {});
    ASSERT_TRUE(launch.claim) << launch.error;
    Delivered delivered;
    launch.claim->serve(delivered.sink());
    // Opened up, so that only the peer check stands in the way.
    const stdfs::path socket_path = dir.path() / "instance" / "socket";
    stdfs::permissions(dir.path(), stdfs::perms::all);
    stdfs::permissions(dir.path() / "instance", stdfs::perms::all);
    stdfs::permissions(socket_path, stdfs::perms::all);

    const sockaddr_un address = address_of(socket_path);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 0: connected, and the program closed without a word; anything else: a failure.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
        const char request[] = "open orvane-ecom://login?code=stolen\n\n";
        // The program may close before the request is even sent.
        if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 4);
        char answer[16];
        ::_exit(::recv(fd, answer, sizeof answer, 0) <= 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(delivered.requests().empty());
}

}  // namespace
}  // namespace nuvra::single_instance
