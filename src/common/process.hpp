#pragma once

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace nuvra::process {

inline constexpr std::chrono::milliseconds kNoTimeout = std::chrono::milliseconds::max();

struct ProcessError {
    enum class Kind {
        InvalidArgument,  // empty argument vector, NUL inside an argument, a stream that was not piped
        Spawn,            // the program could not be started; `code` says why
        Io,               // a pipe or wait failed; `code` says why
        Timeout,          // nothing arrived before the deadline
        Closed,           // the child's output ended (or its input was closed) before a full line
        LineTooLong,      // an output line exceeded SpawnOptions::max_line_bytes
    };
    Kind kind = Kind::Io;
    std::error_code code;

    // The operating system's message for Spawn and Io, a fixed text otherwise.
    std::string display() const;
    // os_error_text of the code when there is one, else display(): how the sidecars report a failed
    // start, write or read.
    std::string io_text() const;
};

template <typename T>
using Result = std::expected<T, ProcessError>;

// How a child ended, as waitpid reported it.
struct ExitStatus {
    int raw = 0;

    std::optional<int> code() const;    // set when the child exited
    std::optional<int> signal() const;  // set when a signal ended it
    bool success() const { return code() == 0; }
    // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
    std::string display() const;
};

enum class Stdio {
    Pipe,     // connected to this process (standard error: drained by a background thread)
    Null,     // /dev/null
    Inherit,  // shared with this process
};

struct EnvChange {
    std::string name;
    std::optional<std::string> value;  // nullopt removes the variable
};

#ifdef NUVRA_DEV_BUILD
inline constexpr bool kDevelopmentBuild = true;
#else
inline constexpr bool kDevelopmentBuild = false;
#endif

// In a development build, the whole number of milliseconds from `min` to `max` that the environment
// variable `name` holds (a test's setting); nothing when it is unset or holds anything else, and always
// nothing in a release build.
std::optional<std::chrono::milliseconds> development_milliseconds(const char* name, std::chrono::milliseconds min,
                                                                  std::chrono::milliseconds max);

// In a development build, whether the environment variable `name` holds "1" (a test's switch); always
// false in a release build.
bool development_flag(const char* name);

// The changes that keep a sidecar's test switches (fault modes, fixtures, loopback folders) from it:
// none in a development build, which lets them through, else each of `names` removed.
std::vector<EnvChange> without_test_switches(std::initializer_list<std::string_view> names,
                                             bool development = kDevelopmentBuild);

struct SpawnOptions {
    // Program and arguments; a program without "/" is looked up in the child's PATH.
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> working_dir;
    // Start from an empty environment instead of this process's one.
    bool clear_env = false;
    // Applied in order on top of the starting environment.
    std::vector<EnvChange> env;

    Stdio stdin_mode = Stdio::Pipe;
    Stdio stdout_mode = Stdio::Pipe;
    Stdio stderr_mode = Stdio::Pipe;
    // The drained standard error keeps its most recent bytes, at most this many.
    std::size_t stderr_limit = 1024 * 1024;
    // Called on the draining thread for each line of standard error, without its "\n".
    std::function<void(std::string_view)> on_stderr_line;
    // read_line refuses longer lines.
    std::size_t max_line_bytes = 64 * 1024 * 1024;
    // The child leads a new process group, and signals go to the whole group: what it starts ends with it
    // (unless it leaves the group).
    bool new_process_group = true;
    // The signal the child receives as soon as this process ends, however it ends (its last return, a
    // SIGKILL, a crash): no child outlives the program. SIGKILL, which ends a stopped child too, unless a
    // child is to be told more gently. Linux sends it when the thread that started the child ends, so
    // every child is started by one thread that lives as long as the process, never by the calling thread
    // (a pool's worker ends when it has been idle a while, and its children must not end with it).
    int parent_death_signal = SIGKILL;
};

// A running child process. One thread may write while another reads; waiting and killing may happen on
// any thread. Destroying it kills the child if it still runs, reaps it and stops the stderr thread.
// Timeouts here are real time: they wait on another process, which a test clock cannot hurry.
class Child {
  public:
    static Result<Child> spawn(SpawnOptions options);

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    pid_t pid() const;

    // Writes all of `bytes`; a child that closed its input gives Closed.
    Result<void> write_stdin(std::string_view bytes, std::chrono::milliseconds timeout = kNoTimeout);
    // `line` and "\n" in one write.
    Result<void> write_line(std::string_view line, std::chrono::milliseconds timeout = kNoTimeout);
    void close_stdin();

    // The next line of standard output without its "\n". A last line without "\n" is returned at the
    // end of output; after that, Closed. On Timeout the bytes read so far stay for the next call.
    Result<std::string> read_line(std::chrono::milliseconds timeout = kNoTimeout);
    // Everything up to the end of standard output.
    Result<std::string> read_to_end(std::chrono::milliseconds timeout = kNoTimeout);

    // The exit status if the child has ended (reaping it), else nothing.
    Result<std::optional<ExitStatus>> try_wait();
    // Waits for the child to end; Timeout leaves it running.
    Result<ExitStatus> wait(std::chrono::milliseconds timeout = kNoTimeout);
    // SIGTERM, up to `grace` for the child to end, then SIGKILL; always reaps.
    Result<ExitStatus> kill(std::chrono::milliseconds grace = std::chrono::seconds(2));

    // The drained standard error (its most recent stderr_limit bytes), after waiting up to
    // `wait_for_end` for the stream to end.
    std::string stderr_text(std::chrono::milliseconds wait_for_end = std::chrono::milliseconds(0)) const;

  private:
    struct Impl;
    explicit Child(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Readies the one child a sidecar service keeps in `slot` (a record whose `child` is the process) for its
// next request: a child that has ended since is dropped (reaped, so its process id may already name
// another process and nothing more is signalled to it), and an empty slot gets the record `spawn()`
// starts, or `spawn()`'s error.
template <class Process, class Spawn>
auto ready_child(std::unique_ptr<Process>& slot, const Spawn& spawn)
    -> std::expected<void, typename std::invoke_result_t<const Spawn&>::error_type> {
    if (slot) {
        auto status = slot->child.try_wait();
        if (status && *status) slot.reset();
    }
    if (!slot) {
        auto started = spawn();
        if (!started) return std::unexpected(std::move(started.error()));
        slot = std::move(*started);
    }
    return {};
}

// Raises this process's soft limit of open descriptors to its hard limit, so that a program holding many
// connections at once (each call waiting on the network holds one to the page and one to the service) is
// not stopped at a login's usual soft limit of 1,024; the limit in force afterwards.
std::uint64_t raise_open_file_limit();

// Sends SIGKILL to every child of this process that has not been reaped yet, and to its group: the end of
// the program, for what is still running then (the stop's grace has run out, or the program's services
// have all gone). Only async-signal-safe calls: a signal handler may call it.
void end_children() noexcept;

// The processes below `pid` (its children, theirs, …) as /proc shows them now, nearest first. A process
// whose parent ends is handed to another parent, so take the list before ending `pid`.
std::vector<pid_t> descendants(pid_t pid);

struct RunOutput {
    ExitStatus status;
    std::string stdout_text;
    std::string stderr_text;
};

// Runs a child to its end, feeding it `stdin_bytes` and collecting both outputs in full. Past `timeout`
// the child is killed and the result is Timeout. The stream settings of `options` are ignored.
Result<RunOutput> run(SpawnOptions options, std::string_view stdin_bytes = {},
                      std::chrono::milliseconds timeout = kNoTimeout);
Result<RunOutput> run(std::vector<std::string> argv, std::string_view stdin_bytes = {},
                      std::chrono::milliseconds timeout = kNoTimeout);

}  // namespace nuvra::process
