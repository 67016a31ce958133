// The real program's end when the user has reached the process limit: its grace needs no new thread.

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cloud/cloud_fixture.hpp"
#include "common/fs.hpp"
#include "common/http.hpp"
#include "host/host.hpp"
#include "support/unread_answer.hpp"

namespace nuvra {
namespace shutdown_process {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;

// Sets the process limit of `pid` to a single process, as its user `uid` may.
bool limit_processes(pid_t pid, uid_t uid) {
    const rlimit none_more{1, 1};
    if (uid == ::getuid()) return ::prlimit(pid, RLIMIT_NPROC, &none_more, nullptr) == 0;
    const pid_t helper = ::fork();
    if (helper < 0) return false;
    if (helper == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        ::_exit(::prlimit(pid, RLIMIT_NPROC, &none_more, nullptr) == 0 ? 0 : 3);
    }
    int status = 0;
    return ::waitpid(helper, &status, 0) == helper && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether the user `uid` may reach the program and the files it ships beside it (a build below a home
// that only its owner may enter, such as /root, is out of another user's reach).
bool reaches_program(uid_t uid) {
    const stdfs::path exe(NUVRA_ASSISTANT_EXE);
    const stdfs::path resources = host::resource_dir_for(exe.parent_path());
    const pid_t helper = ::fork();
    if (helper < 0) return false;
    if (helper == 0) {
        // As the launcher runs it: no groups but the user's own.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        ::_exit(::access(exe.c_str(), X_OK) == 0 && ::access(resources.c_str(), R_OK | X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(helper, &status, 0) == helper && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Run as a user at its process limit (below the threads it already has, so that none more can start),
// with a 200 MB download read slowly and three event streams open, the program still ends by its grace
// after SIGTERM. Root is bound by no process limit, so there the program runs as nobody.
TEST(ShutdownProcess, SigtermAtTheProcessLimitEndsWithinTheGrace) {
    test::TempDir home;
    std::vector<std::string> launcher;
    if (::geteuid() == 0) {
        if (!reaches_program(kNobody))
            GTEST_SKIP() << "run as root, this runs the program as nobody, who cannot reach "
                         << NUVRA_ASSISTANT_EXE
                         << " or the files beside it (a checkout below a home only root may enter)";
        ASSERT_EQ(::chown(home.path().c_str(), kNobody, kNobody), 0);
        launcher = {"setpriv", fmt::format("--reuid={}", kNobody), fmt::format("--regid={}", kNobody),
                    "--clear-groups"};
    }
    test::HeadlessProgram program(home.path(), "https://127.0.0.1:9", {{"NUVRA_DEV_SHUTDOWN_GRACE_MS", "1500"}},
                                  launcher);
    ASSERT_EQ(program.call("get_experts")["ok"], true);

    const stdfs::path big = home.path() / "Library/Application Support/OrvaneEcommerceAssistant/workspaces/big.bin";
    { std::ofstream(big, std::ios::binary); }
    stdfs::resize_file(big, 200 * 1024 * 1024);
    const fs::Descriptor download =
        test::open_unread(program.origin(), program.token(), "/asset/" + http::percent_encode(big.string()));
    // The download is taken a little at a time, so that it never stalls long enough to be given up.
    std::jthread reader([fd = download.get()](std::stop_token stop) {
        char buffer[4096];
        while (!stop.stop_requested()) {
            if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
            std::this_thread::sleep_for(20ms);
        }
    });
    std::vector<fs::Descriptor> streams;
    for (int i = 0; i < 3; ++i) streams.push_back(test::open_unread(program.origin(), program.token(), "/events"));

    ASSERT_TRUE(limit_processes(program.pid(), launcher.empty() ? ::getuid() : kNobody));
    const auto stopping = Clock::now();
    auto ended = program.terminate(30s);
    ASSERT_TRUE(ended) << "the program did not end: " << program.log();
    EXPECT_EQ(ended->code(), 0) << ended->display();
    // The grace is 1.5 s; the rest is room for a loaded machine.
    EXPECT_LT(Clock::now() - stopping, 10s);
    EXPECT_NE(program.log().find("[shutdown] work still running after 1.5 s; exiting without it"), std::string::npos)
        << program.log();
}

}  // namespace shutdown_process
}  // namespace nuvra
