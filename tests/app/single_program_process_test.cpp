// Two launches of the real program on one data root: the later one hands its link to the running one and
// ends, or, where it cannot reach it, ends with a message that names the data root in use.

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/cloud_fixture.hpp"
#include "common/fs.hpp"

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
Ended launch_to_end(const stdfs::path& home, const std::vector<std::string>& links) {
    std::vector<std::string> argv = {NUVRA_ASSISTANT_EXE, "--headless", "--listen", "127.0.0.1:0", "--credentials",
                                     "memory"};
    argv.insert(argv.end(), links.begin(), links.end());
    auto child = process::Child::spawn({.argv = std::move(argv),
                                        .env = {{"HOME", home.string()}},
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

}  // namespace
}  // namespace nuvra
