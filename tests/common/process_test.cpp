#include "common/process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"

namespace nuvra::process {
namespace {

using namespace std::chrono_literals;
using Kind = ProcessError::Kind;

// Generous: these bound a hang, they do not measure speed.
constexpr auto kPatience = 20s;

SpawnOptions shell(std::string script) {
    return SpawnOptions{.argv = {"/bin/sh", "-c", std::move(script)}};
}

Child spawn_ok(SpawnOptions options) {
    auto child = Child::spawn(std::move(options));
    EXPECT_TRUE(child) << child.error().display();
    return std::move(*child);
}

bool process_exists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Running, as opposed to gone or a zombie waiting for whoever adopted it.
bool process_running(pid_t pid) {
    std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    auto const after_name = stat.rfind(") ");
    return after_name != std::string::npos && stat.at(after_name + 2) != 'Z';
}

TEST(ProcessExitStatus, DisplaysLikeTheOperatingSystemReportsIt) {
    struct Case {
        int raw;
        std::string_view text;
    } const cases[] = {
        {0, "exit status: 0"},
        {3 << 8, "exit status: 3"},
        {SIGKILL, "signal: 9 (SIGKILL)"},
        {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
    };
    for (auto const& c : cases) EXPECT_EQ(ExitStatus{c.raw}.display(), c.text);
    EXPECT_TRUE(ExitStatus{0}.success());
    EXPECT_FALSE(ExitStatus{SIGTERM}.success());
    EXPECT_EQ(ExitStatus{SIGTERM}.signal(), SIGTERM);
}

// ---------------------------------------------------------------- run

TEST(ProcessRun, CollectsStatusAndBothOutputs) {
    auto const output = run({"/bin/sh", "-c", "cat; echo warn >&2; exit 3"}, "piped in");
    ASSERT_TRUE(output) << output.error().display();
    EXPECT_EQ(output->stdout_text, "piped in");
    EXPECT_EQ(output->stderr_text, "warn\n");
    EXPECT_EQ(output->status.code(), 3);
}

TEST(ProcessRun, LargeInputAndOutputDoNotDeadlock) {
    std::string input(4 * 1024 * 1024, 'x');
    for (std::size_t i = 0; i < input.size(); i += 1000) input[i] = '\n';
    auto const output = run({"cat"}, input, kPatience);
    ASSERT_TRUE(output) << output.error().display();
    EXPECT_EQ(output->stdout_text, input);
}

TEST(ProcessRun, AChildIgnoringItsInputStillSucceeds) {
    auto const output = run({"/bin/sh", "-c", "echo done"}, std::string(1024 * 1024, 'x'), kPatience);
    ASSERT_TRUE(output) << output.error().display();
    EXPECT_EQ(output->stdout_text, "done\n");
}

TEST(ProcessRun, TimeoutKillsTheChild) {
    auto const output = run(shell("echo $$; exec sleep 30"), {}, 300ms);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().kind, Kind::Timeout);
}

TEST(ProcessRun, SpawnFailuresCarryTheOsMessage) {
    auto const missing = run({"/nonexistent/tool"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::Spawn);
    EXPECT_EQ(missing.error().display(), "No such file or directory");
    EXPECT_EQ(run({"no-such-program-anywhere"}).error().code, std::errc::no_such_file_or_directory);
    EXPECT_EQ(run(std::vector<std::string>{}).error().kind, Kind::InvalidArgument);
    EXPECT_EQ(run({std::string("a\0b", 3)}).error().kind, Kind::InvalidArgument);
    EXPECT_EQ(run(SpawnOptions{.argv = {"true"}, .working_dir = "/nonexistent"}).error().kind, Kind::Spawn);
}

// ---------------------------------------------------------------- environment and directory

TEST(ProcessSpawn, AppliesWorkingDirectoryAndEnvironmentChanges) {
    test::TempDir dir;
    ::setenv("NUVRA_TEST_DROPPED", "present", 1);
    auto options = shell("pwd; echo \"$NUVRA_TEST_SET|${NUVRA_TEST_DROPPED-unset}|${HOME+home}\"");
    options.working_dir = dir.path();
    options.env = {
        {"NUVRA_TEST_SET", "first"}, {"NUVRA_TEST_SET", "second"}, {"NUVRA_TEST_DROPPED", std::nullopt}};
    auto const output = run(options);
    ::unsetenv("NUVRA_TEST_DROPPED");
    ASSERT_TRUE(output) << output.error().display();
    EXPECT_EQ(output->stdout_text, dir.path().string() + "\nsecond|unset|home\n");

    options.clear_env = true;
    options.env = {{"ONLY", "this"}};
    options.argv = {"/usr/bin/env"};
    EXPECT_EQ(run(options)->stdout_text, "ONLY=this\n");
}

TEST(ProcessSpawn, LooksTheProgramUpInTheChildsPath) {
    test::TempDir dir;
    auto const tool = dir.path() / "nuvra-test-tool";
    std::ofstream(tool) << "#!/bin/sh\necho from tool\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    auto const output =
        run(SpawnOptions{.argv = {"nuvra-test-tool"}, .env = {{"PATH", dir.path().string()}}});
    ASSERT_TRUE(output) << output.error().display();
    EXPECT_EQ(output->stdout_text, "from tool\n");
}

TEST(ProcessSpawn, ChildrenInheritNoOtherDescriptors) {
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);  // deliberately without close-on-exec
    auto const output = run(shell(fmt::format("ls /proc/$$/fd/{} 2>/dev/null || echo clean", leaky[1])));
    ::close(leaky[0]);
    ::close(leaky[1]);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->stdout_text, "clean\n");
}

TEST(ProcessSpawn, ASecondChildDoesNotHoldTheFirstOnesInputOpen) {
    Child first = spawn_ok({.argv = {"cat"}});
    Child second = spawn_ok({.argv = {"sleep", "30"}});
    first.close_stdin();
    // If the second child had inherited the first one's input pipe, cat would never see its end.
    EXPECT_EQ(first.read_line(kPatience).error().kind, Kind::Closed);
    EXPECT_EQ(first.wait(kPatience)->code(), 0);
}

// Every child is forked by one thread of its own and prepares itself before exec: its directory, its
// environment, its streams, no other descriptor, a group of its own; a program that cannot start is said so.
TEST(ProcessSpawn, AChildComesOutPrepared) {
    test::TempDir dir;
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);  // deliberately without close-on-exec
    for (const int parent_death_signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(parent_death_signal);
        auto options = shell(fmt::format(
            "pwd; echo \"$NUVRA_TEST_SET\"; ls /proc/$$/fd/{} 2>/dev/null || echo clean; cut -d' ' -f5 /proc/$$/stat; "
            "cat; echo to-stderr >&2",
            leaky[1]));
        options.working_dir = dir.path();
        options.env = {{"NUVRA_TEST_SET", "set"}};
        options.parent_death_signal = parent_death_signal;
        Child child = spawn_ok(std::move(options));
        ASSERT_TRUE(child.write_line("through the input"));
        child.close_stdin();
        EXPECT_EQ(child.read_to_end(kPatience),
                  fmt::format("{}\nset\nclean\n{}\nthrough the input\n", dir.path().string(), child.pid()));
        EXPECT_EQ(child.wait(kPatience)->code(), 0);
        EXPECT_EQ(child.stderr_text(kPatience), "to-stderr\n");

        auto missing = Child::spawn({.argv = {"/nonexistent/program"}, .parent_death_signal = parent_death_signal});
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().kind, Kind::Spawn);
        EXPECT_EQ(missing.error().code, std::error_code(ENOENT, std::system_category()));
    }
    ::close(leaky[0]);
    ::close(leaky[1]);
}

// Linux sends the parent-death signal when the thread that forked the child ends: a child asked for by a
// thread that has ended since (a pool's idle worker) still runs. Were it signalled, it would have been as
// that thread ended, before the echo below.
TEST(ProcessSpawn, AChildOutlivesTheThreadThatAskedForIt) {
    std::optional<Child> child;
    std::thread([&child] { child.emplace(spawn_ok({.argv = {"cat"}})); }).join();
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->write_line("still here"));
    EXPECT_EQ(child->read_line(kPatience), "still here");
    child->close_stdin();
    EXPECT_EQ(child->wait(kPatience)->code(), 0);
}

TEST(ProcessSpawn, ASignalNoneCanBeGivenIsRefused) {
    for (const int parent_death_signal : {0, -1, NSIG}) {
        auto refused = Child::spawn({.argv = {"true"}, .parent_death_signal = parent_death_signal});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, Kind::InvalidArgument);
    }
}

// The end of the program ends every child still running, with what it started in its group, and waits
// for them to have ended.
TEST(ProcessChild, EndingTheChildrenEndsTheirGroups) {
    Child child = spawn_ok(shell("sleep 30 & echo $!; wait"));
    auto const grandchild = child.read_line(kPatience);
    ASSERT_TRUE(grandchild);
    pid_t const grandchild_pid = std::stoi(*grandchild);
    Child ended = spawn_ok({.argv = {"true"}});
    ASSERT_TRUE(ended.wait(kPatience));

    end_children();
    auto const status = child.try_wait();
    ASSERT_TRUE(status && *status) << "still running after end_children()";
    EXPECT_EQ((*status)->signal(), SIGKILL);
    // The grandchild now belongs to whoever adopted it; the signal only has to arrive.
    for (int i = 0; i < 5000 && process_running(grandchild_pid); ++i) ::usleep(1000);
    EXPECT_FALSE(process_running(grandchild_pid));
}

// ---------------------------------------------------------------- line protocol

TEST(ProcessChild, ExchangesLinesWithTimeouts) {
    Child child = spawn_ok({.argv = {"cat"}});
    ASSERT_TRUE(child.write_line(R"({"id":1})"));
    EXPECT_EQ(child.read_line(kPatience), R"({"id":1})");

    EXPECT_EQ(child.read_line(30ms).error().kind, Kind::Timeout);
    ASSERT_TRUE(child.write_stdin("par"));
    EXPECT_EQ(child.read_line(30ms).error().kind, Kind::Timeout);  // half a line stays buffered
    ASSERT_TRUE(child.write_stdin("tial\nnext\n"));
    EXPECT_EQ(child.read_line(kPatience), "partial");
    EXPECT_EQ(child.read_line(kPatience), "next");

    child.close_stdin();
    EXPECT_EQ(child.write_line("late").error().kind, Kind::Closed);
    EXPECT_EQ(child.read_line(kPatience).error().kind, Kind::Closed);
    EXPECT_EQ(child.wait(kPatience)->code(), 0);
}

TEST(ProcessChild, ReturnsAnUnterminatedLastLine) {
    Child child = spawn_ok(shell("printf 'a\\r\\nb'"));
    EXPECT_EQ(child.read_line(kPatience), "a\r");
    EXPECT_EQ(child.read_line(kPatience), "b");
    EXPECT_EQ(child.read_line(kPatience).error().kind, Kind::Closed);
}

TEST(ProcessChild, RefusesAnOverlongLineAndResumesAfterIt) {
    auto options = shell("head -c 100000 /dev/zero | tr '\\0' x; echo; echo ok");
    options.max_line_bytes = 1000;
    Child child = spawn_ok(std::move(options));
    EXPECT_EQ(child.read_line(kPatience).error().kind, Kind::LineTooLong);
    EXPECT_EQ(child.read_line(kPatience), "ok");
}

TEST(ProcessChild, WritingToAChildThatLeftIsAnErrorNotASignal) {
    Child child = spawn_ok({.argv = {"true"}});
    ASSERT_TRUE(child.wait(kPatience));
    auto const written = child.write_stdin(std::string(256 * 1024, 'x'));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, Kind::Closed);
}

TEST(ProcessChild, UnpipedStreamsAreRefused) {
    Child child = spawn_ok({.argv = {"true"}, .stdin_mode = Stdio::Null, .stdout_mode = Stdio::Null});
    EXPECT_EQ(child.read_line(kPatience).error().kind, Kind::InvalidArgument);
    EXPECT_EQ(child.write_stdin("x").error().kind, Kind::InvalidArgument);
    EXPECT_TRUE(child.wait(kPatience)->success());
}

// ---------------------------------------------------------------- standard error

TEST(ProcessChild, DrainsStandardErrorIntoLinesAndABoundedTail) {
    std::mutex mutex;
    std::vector<std::string> lines;
    auto options = shell("printf 'one\\ntwo\\n' >&2; printf '0123456789abcdef' >&2");
    options.stderr_limit = 8;
    options.on_stderr_line = [&](std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    };
    Child child = spawn_ok(std::move(options));
    EXPECT_EQ(child.stderr_text(kPatience), "89abcdef");
    std::lock_guard lock(mutex);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "0123456789abcdef"}));
}

TEST(ProcessChild, ALargeStderrNeverBlocksTheChild) {
    Child child = spawn_ok(shell("head -c 2000000 /dev/zero >&2; echo finished"));
    EXPECT_EQ(child.read_line(kPatience), "finished");
    EXPECT_TRUE(child.wait(kPatience)->success());
    EXPECT_EQ(child.stderr_text(kPatience).size(), SpawnOptions{}.stderr_limit);
}

// ---------------------------------------------------------------- ending children

TEST(ProcessChild, BoundedWaitThenKill) {
    Child child = spawn_ok({.argv = {"sleep", "30"}});
    EXPECT_EQ(child.wait(50ms).error().kind, Kind::Timeout);
    EXPECT_FALSE(*child.try_wait());
    auto const status = child.kill();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), SIGTERM);
    EXPECT_EQ(child.wait(0ms)->signal(), SIGTERM);  // stays reaped and known
    EXPECT_FALSE(process_exists(child.pid()));
}

TEST(ProcessChild, KillEscalatesWhenTermIsIgnored) {
    Child child = spawn_ok(shell("trap '' TERM; echo ready; exec sleep 30"));
    ASSERT_EQ(child.read_line(kPatience), "ready");
    EXPECT_EQ(child.kill(100ms)->display(), "signal: 9 (SIGKILL)");
}

TEST(ProcessChild, KillReachesTheWholeGroupWhenAsked) {
    auto options = shell("sleep 30 & echo $!; wait");
    options.new_process_group = true;
    Child child = spawn_ok(std::move(options));
    auto const grandchild = child.read_line(kPatience);
    ASSERT_TRUE(grandchild);
    pid_t const grandchild_pid = std::stoi(*grandchild);
    ASSERT_TRUE(child.kill(kPatience));
    // The grandchild now belongs to whoever adopted it; the signal only has to arrive.
    for (int i = 0; i < 5000 && process_running(grandchild_pid); ++i) ::usleep(1000);
    EXPECT_FALSE(process_running(grandchild_pid));
}

TEST(ProcessChild, DestructionKillsAndReapsEvenWhenAGrandchildHoldsTheStreams) {
    pid_t pid = 0;
    pid_t grandchild_pid = 0;
    {
        // The background sleep keeps both output streams open after its parent is gone; it is left out of
        // the group that destruction signals.
        auto options = shell("sleep 30 & echo $!; exec sleep 30");
        options.new_process_group = false;
        Child child = spawn_ok(std::move(options));
        auto const grandchild = child.read_line(kPatience);
        ASSERT_TRUE(grandchild);
        grandchild_pid = std::stoi(*grandchild);
        pid = child.pid();
    }
    EXPECT_FALSE(process_exists(pid));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
    // Destruction did not wait for the streams to end: their last holder still runs.
    EXPECT_TRUE(process_running(grandchild_pid));
    ::kill(grandchild_pid, SIGKILL);
}

TEST(ProcessChild, MovedChildKeepsWorking) {
    Child original = spawn_ok({.argv = {"cat"}});
    Child moved = std::move(original);
    ASSERT_TRUE(moved.write_line("still here"));
    EXPECT_EQ(moved.read_line(kPatience), "still here");
}

}  // namespace
}  // namespace nuvra::process
