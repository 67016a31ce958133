#include "common/process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <linux/close_range.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/thread_pool.hpp"

extern char** environ;

namespace nuvra::process {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

std::string ProcessError::display() const {
    switch (kind) {
        case Kind::InvalidArgument:
            return "invalid process argument";
        case Kind::Spawn:
        case Kind::Io:
            return code.message();
        case Kind::Timeout:
            return "timed out waiting for the child process";
        case Kind::Closed:
            return "the child process closed the stream";
        case Kind::LineTooLong:
            return "the child process wrote an overlong line";
    }
    return code.message();
}

std::string ProcessError::io_text() const {
    if (code) return os_error_text(code);
    return display();
}

std::optional<int> ExitStatus::code() const {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
    if (WIFSIGNALED(raw)) return WTERMSIG(raw);
    return std::nullopt;
}

std::string ExitStatus::display() const {
    if (auto const exit_code = code()) return fmt::format("exit status: {}", *exit_code);
    if (auto const sig = signal()) {
        std::string text = fmt::format("signal: {}", *sig);
        if (char const* abbreviation = ::sigabbrev_np(*sig)) text += fmt::format(" (SIG{})", abbreviation);
        if (WCOREDUMP(raw)) text += " (core dumped)";
        return text;
    }
    return fmt::format("unrecognised wait status: {} {:#x}", raw, raw);
}

namespace {

ProcessError failure(ProcessError::Kind kind, int error_number = 0) {
    return {kind, error_number ? std::error_code(error_number, std::system_category()) : std::error_code{}};
}

// A real-time deadline: these waits are for other processes, which a test clock cannot hurry.
class Deadline {
  public:
    explicit Deadline(milliseconds timeout) {
        if (timeout != kNoTimeout) {
            at_ = SteadyClock::now() +
                  std::clamp<milliseconds>(timeout, milliseconds(0), std::chrono::hours(24 * 365));
        }
    }

    bool expired() const { return at_ && SteadyClock::now() >= *at_; }

    // For poll(): -1 without a deadline, else the milliseconds left, rounded up.
    int poll_ms() const {
        if (!at_) return -1;
        auto const left = std::chrono::ceil<milliseconds>(*at_ - SteadyClock::now()).count();
        return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
    }

    std::optional<milliseconds> remaining() const {
        if (!at_) return std::nullopt;
        return milliseconds(poll_ms());
    }

  private:
    std::optional<SteadyClock::time_point> at_;
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Keeps descriptors off 0..2 so that the child's dup2 onto its standard streams never meets its own
// source descriptor (which would leave close-on-exec set).
int above_standard_streams(int fd) {
    if (fd > 2) return fd;
    int const moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

struct Pipe {
    int read_end = -1;
    int write_end = -1;

    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read_end = above_standard_streams(fds[0]);
        write_end = above_standard_streams(fds[1]);
        return read_end >= 0 && write_end >= 0;
    }
    void close() {
        close_fd(read_end);
        close_fd(write_end);
    }
};

void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// write() without SIGPIPE killing this process when the child has gone: the signal is blocked for the
// call and, if the write raised it, taken back.
ssize_t write_without_sigpipe(int fd, std::string_view bytes) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending_before;
    sigpending(&pending_before);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);

    ssize_t const written = ::write(fd, bytes.data(), bytes.size());
    int const write_error = errno;
    if (written < 0 && write_error == EPIPE && !sigismember(&pending_before, SIGPIPE)) {
        timespec const no_wait{};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = write_error;
    return written;
}

bool contains_nul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

std::vector<std::string> child_environment(const SpawnOptions& options) {
    std::vector<std::string> entries;
    if (!options.clear_env) {
        for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    }
    for (auto const& change : options.env) {
        std::erase_if(entries, [&](const std::string& entry) {
            return entry.size() > change.name.size() && entry[change.name.size()] == '=' &&
                   entry.starts_with(change.name);
        });
        if (change.value) entries.push_back(change.name + "=" + *change.value);
    }
    return entries;
}

std::optional<std::string> environment_value(const std::vector<std::string>& entries, std::string_view name) {
    for (auto const& entry : entries) {
        if (entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name)) {
            return entry.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

bool is_executable_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program as given when it names a path, else the first executable match in the child's PATH.
std::expected<std::string, int> resolve_program(const std::string& program,
                                                const std::vector<std::string>& env) {
    if (program.find('/') != std::string::npos) return program;
    std::string const search = environment_value(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    int error_number = ENOENT;
    std::size_t start = 0;
    while (start <= search.size()) {
        std::size_t end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        std::string dir = search.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (is_executable_file(candidate)) return candidate;
        if (errno == EACCES) error_number = EACCES;
        start = end + 1;
    }
    return std::unexpected(error_number);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

std::vector<EnvChange> without_test_switches(std::initializer_list<std::string_view> names,
                                             bool development) {
    std::vector<EnvChange> changes;
    if (development) return changes;
    for (std::string_view name : names) changes.push_back({std::string(name), std::nullopt});
    return changes;
}

// ---------------------------------------------------------------- children not reaped yet

// What end_children() signals: each child from its start until it is known to have ended (it is taken out
// while it is still a zombie, so its process id cannot name another process yet), as the value kill()
// takes (minus the id for a group). A fixed table of atomics, read by a signal handler; a child that finds
// no free slot still ends with the process through its parent-death signal.
namespace live_children {

constexpr std::size_t kSlots = 1024;
std::atomic<pid_t> g_slots[kSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free);

int add(pid_t target) {
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
        pid_t free = 0;
        if (g_slots[slot].compare_exchange_strong(free, target)) return static_cast<int>(slot);
    }
    return -1;
}

void remove(int& slot) {
    if (slot >= 0) g_slots[slot].store(0);
    slot = -1;
}

}  // namespace live_children

void end_children() noexcept {
    for (auto& slot : live_children::g_slots) {
        const pid_t target = slot.load();
        if (target == 0) continue;
        ::kill(target, SIGKILL);
        // The leader itself, should it have left its group.
        if (target < 0) ::kill(-target, SIGKILL);
    }
    // Up to a second for them to have ended (a zombie, or reaped by now), so that what they were writing
    // is no longer written when this returns; a child stuck in the kernel is not waited for longer.
    for (int round = 0; round < 100; ++round) {
        bool running = false;
        for (auto& slot : live_children::g_slots) {
            const pid_t target = slot.load();
            if (target == 0) continue;
            siginfo_t ended{};
            const id_t pid = static_cast<id_t>(target < 0 ? -target : target);
            if (::waitid(P_PID, pid, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == 0) running = true;
        }
        if (!running) return;
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

// ---------------------------------------------------------------- Child::Impl

struct Child::Impl {
    pid_t pid = -1;
    bool signal_group = false;
    int pidfd = -1;
    int live_slot = -1;  // in live_children until the child is seen to have ended

    std::mutex stdin_mutex;
    int stdin_fd = -1;
    bool stdin_piped = false;

    std::mutex stdout_mutex;
    int stdout_fd = -1;
    bool stdout_piped = false;
    std::string stdout_buffer;
    std::size_t scanned = 0;  // bytes of stdout_buffer known to hold no "\n"
    bool stdout_ended = false;
    bool discarding_line = false;
    std::size_t max_line_bytes = 0;

    std::mutex wait_mutex;
    std::optional<ExitStatus> status;

    int stderr_fd = -1;
    int wake_fd = -1;
    std::size_t stderr_limit = 0;
    std::function<void(std::string_view)> on_stderr_line;
    mutable std::mutex stderr_mutex;
    mutable std::condition_variable stderr_changed;
    std::string stderr_tail;
    bool stderr_ended = true;
    std::thread stderr_thread;

    ~Impl() {
        close_stdin();
        // Without a child (the spawn failed), waitpid(-1) would reap some other child of this process.
        if (pid > 0) {
            auto const state = try_wait();
            if (state && !*state) {
                send_signal(SIGKILL);
                (void)wait(kNoTimeout);
            }
        }
        live_children::remove(live_slot);
        if (stderr_thread.joinable()) {
            std::uint64_t const one = 1;
            [[maybe_unused]] auto const ignored = ::write(wake_fd, &one, sizeof one);
            stderr_thread.join();
        }
        close_fd(stdout_fd);
        close_fd(stderr_fd);
        close_fd(wake_fd);
        close_fd(pidfd);
    }

    void close_stdin() {
        std::lock_guard lock(stdin_mutex);
        close_fd(stdin_fd);
    }

    // ------------------------------------------------ waiting and signals

    Result<std::optional<ExitStatus>> try_wait() {
        std::lock_guard lock(wait_mutex);
        if (status) return status;
        for (;;) {
            // Seen ended first and reaped only then: end_children() never signals an id given to another.
            siginfo_t ended{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0) {
                if (errno == EINTR) continue;
                return std::unexpected(failure(ProcessError::Kind::Io, errno));
            }
            if (ended.si_pid != pid) return std::optional<ExitStatus>{};
            live_children::remove(live_slot);
            int raw = 0;
            pid_t const reaped = ::waitpid(pid, &raw, WNOHANG);
            if (reaped == pid) {
                status = ExitStatus{raw};
                return status;
            }
            if (reaped == 0) return std::optional<ExitStatus>{};
            if (errno != EINTR) return std::unexpected(failure(ProcessError::Kind::Io, errno));
        }
    }

    Result<ExitStatus> wait(milliseconds timeout) {
        Deadline const deadline(timeout);
        int backoff_ms = 1;
        for (;;) {
            auto const state = try_wait();
            if (!state) return std::unexpected(state.error());
            if (*state) return **state;
            if (deadline.expired()) return std::unexpected(failure(ProcessError::Kind::Timeout));
            if (pidfd >= 0) {
                pollfd exited{pidfd, POLLIN, 0};
                ::poll(&exited, 1, deadline.poll_ms());
            } else {
                int const left = deadline.poll_ms();
                std::this_thread::sleep_for(milliseconds(left < 0 ? backoff_ms : std::min(backoff_ms, left)));
                backoff_ms = std::min(backoff_ms * 2, 50);
            }
        }
    }

    void send_signal(int sig) {
        // Under the wait lock the child cannot be reaped meanwhile, so its pid cannot have been reused.
        std::lock_guard lock(wait_mutex);
        if (!status) ::kill(signal_group ? -pid : pid, sig);
    }

    // ------------------------------------------------ standard input

    Result<void> write_stdin(std::string_view bytes, milliseconds timeout) {
        std::lock_guard lock(stdin_mutex);
        if (!stdin_piped) return std::unexpected(failure(ProcessError::Kind::InvalidArgument));
        if (stdin_fd < 0) return std::unexpected(failure(ProcessError::Kind::Closed));
        Deadline const deadline(timeout);
        while (!bytes.empty()) {
            ssize_t const written = write_without_sigpipe(stdin_fd, bytes);
            if (written >= 0) {
                bytes.remove_prefix(static_cast<std::size_t>(written));
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EPIPE) return std::unexpected(failure(ProcessError::Kind::Closed, EPIPE));
            if (errno != EAGAIN) return std::unexpected(failure(ProcessError::Kind::Io, errno));
            pollfd writable{stdin_fd, POLLOUT, 0};
            if (::poll(&writable, 1, deadline.poll_ms()) == 0) {
                return std::unexpected(failure(ProcessError::Kind::Timeout));
            }
        }
        return {};
    }

    // ------------------------------------------------ standard output

    // Reads what is available into stdout_buffer, waiting up to the deadline for something to arrive.
    Result<void> fill_stdout(const Deadline& deadline) {
        pollfd readable{stdout_fd, POLLIN, 0};
        int const ready = ::poll(&readable, 1, deadline.poll_ms());
        if (ready < 0 && errno != EINTR) return std::unexpected(failure(ProcessError::Kind::Io, errno));
        if (ready == 0) return std::unexpected(failure(ProcessError::Kind::Timeout));
        char chunk[64 * 1024];
        ssize_t const got = ::read(stdout_fd, chunk, sizeof chunk);
        if (got > 0) {
            stdout_buffer.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0) {
            stdout_ended = true;
        } else if (errno != EAGAIN && errno != EINTR) {
            return std::unexpected(failure(ProcessError::Kind::Io, errno));
        }
        return {};
    }

    Result<std::string> read_line(milliseconds timeout) {
        std::lock_guard lock(stdout_mutex);
        if (!stdout_piped) return std::unexpected(failure(ProcessError::Kind::InvalidArgument));
        Deadline const deadline(timeout);
        for (;;) {
            auto const newline = stdout_buffer.find('\n', scanned);
            if (newline != std::string::npos) {
                std::string line = stdout_buffer.substr(0, newline);
                stdout_buffer.erase(0, newline + 1);
                scanned = 0;
                if (std::exchange(discarding_line, false)) continue;
                return line;
            }
            scanned = stdout_buffer.size();
            if (discarding_line) {
                stdout_buffer.clear();
                scanned = 0;
            } else if (stdout_buffer.size() > max_line_bytes) {
                stdout_buffer.clear();
                scanned = 0;
                discarding_line = true;
                return std::unexpected(failure(ProcessError::Kind::LineTooLong));
            }
            if (stdout_ended) {
                if (stdout_buffer.empty()) return std::unexpected(failure(ProcessError::Kind::Closed));
                scanned = 0;
                return std::exchange(stdout_buffer, {});
            }
            if (auto filled = fill_stdout(deadline); !filled) return std::unexpected(filled.error());
        }
    }

    Result<std::string> read_to_end(milliseconds timeout) {
        std::lock_guard lock(stdout_mutex);
        if (!stdout_piped) return std::unexpected(failure(ProcessError::Kind::InvalidArgument));
        Deadline const deadline(timeout);
        while (!stdout_ended) {
            if (auto filled = fill_stdout(deadline); !filled) return std::unexpected(filled.error());
        }
        scanned = 0;
        return std::exchange(stdout_buffer, {});
    }

    // ------------------------------------------------ standard error

    void keep_stderr(std::string_view chunk) {
        std::lock_guard lock(stderr_mutex);
        stderr_tail.append(chunk);
        if (stderr_tail.size() > stderr_limit) {
            std::size_t cut = stderr_tail.size() - stderr_limit;
            // Start the kept text on a character boundary.
            while (cut < stderr_tail.size() && (static_cast<unsigned char>(stderr_tail[cut]) & 0xC0) == 0x80)
                ++cut;
            stderr_tail.erase(0, cut);
        }
    }

    void deliver_line(std::string_view line) {
        try {
            on_stderr_line(line);
        } catch (...) {
            // A failing observer must not stop the draining.
        }
    }

    void drain_stderr() {
        set_current_thread_name("child-stderr");
        constexpr std::size_t kMaxCallbackLine = 64 * 1024;
        std::string line;
        char chunk[16 * 1024];
        pollfd watched[2] = {{stderr_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        for (;;) {
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (watched[1].revents != 0) break;
            ssize_t const got = ::read(stderr_fd, chunk, sizeof chunk);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) break;
            std::string_view const received(chunk, static_cast<std::size_t>(got));
            keep_stderr(received);
            if (!on_stderr_line) continue;
            line.append(received);
            std::size_t start = 0;
            for (auto newline = line.find('\n'); newline != std::string::npos;
                 newline = line.find('\n', start)) {
                deliver_line(std::string_view(line).substr(start, newline - start));
                start = newline + 1;
            }
            line.erase(0, start);
            if (line.size() > kMaxCallbackLine) deliver_line(std::exchange(line, {}));
        }
        if (on_stderr_line && !line.empty()) deliver_line(line);
        std::lock_guard lock(stderr_mutex);
        stderr_ended = true;
        stderr_changed.notify_all();
    }

    std::string stderr_text(milliseconds wait_for_end) const {
        std::unique_lock lock(stderr_mutex);
        if (wait_for_end == kNoTimeout) {
            stderr_changed.wait(lock, [this] { return stderr_ended; });
        } else if (wait_for_end > milliseconds(0)) {
            stderr_changed.wait_for(lock, wait_for_end, [this] { return stderr_ended; });
        }
        return stderr_tail;
    }
};

// ---------------------------------------------------------------- spawning

namespace {

struct StreamPipes {
    Pipe in, out, err;

    StreamPipes() = default;
    StreamPipes(const StreamPipes&) = delete;
    StreamPipes& operator=(const StreamPipes&) = delete;
    ~StreamPipes() {
        in.close();
        out.close();
        err.close();
    }

    // Opens the pipe of each piped stream; 0 or an errno.
    int open(const SpawnOptions& options) {
        const std::pair<Stdio, Pipe*> streams[] = {
            {options.stdin_mode, &in}, {options.stdout_mode, &out}, {options.stderr_mode, &err}};
        for (const auto& [mode, pipe] : streams)
            if (mode == Stdio::Pipe && !pipe->open()) return errno;
        return 0;
    }
};

// The child forks from this process and prepares itself (signal, streams, directory, group, signals,
// descriptors) doing only async-signal-safe work before exec; an exec failure comes back through a
// close-on-exec pipe. Answers 0 or an errno; on success the child has exec'd (or ended) by the return.
int fork_child(pid_t& pid, const std::string& program, char* const argv[], char* const envp[],
               const SpawnOptions& options, const StreamPipes& pipes) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    const pid_t parent = ::getpid();
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    pid = ::fork();
    if (pid < 0) {
        const int error_number = errno;
        ::close(report[0]);
        ::close(report[1]);
        return error_number;
    }
    if (pid == 0) {
        const auto fail = [&](int error_number) {
            [[maybe_unused]] const auto ignored = ::write(report[1], &error_number, sizeof error_number);
            ::_exit(127);
        };
        if (::prctl(PR_SET_PDEATHSIG, options.parent_death_signal) != 0) fail(errno);
        // A parent that ended before the signal was asked for has already gone unnoticed.
        if (::getppid() != parent) ::_exit(127);
        const struct {
            Stdio mode;
            int pipe_end;
            int target;
            int null_flags;
        } streams[] = {
            {options.stdin_mode, pipes.in.read_end, STDIN_FILENO, O_RDONLY},
            {options.stdout_mode, pipes.out.write_end, STDOUT_FILENO, O_WRONLY},
            {options.stderr_mode, pipes.err.write_end, STDERR_FILENO, O_WRONLY},
        };
        for (const auto& stream : streams) {
            if (stream.mode == Stdio::Inherit) continue;
            const int source = stream.mode == Stdio::Pipe ? stream.pipe_end : ::open("/dev/null", stream.null_flags);
            if (source < 0) fail(errno);
            if (source != stream.target && ::dup2(source, stream.target) < 0) fail(errno);
        }
        if (options.working_dir && ::chdir(options.working_dir->c_str()) != 0) fail(errno);
        if (options.new_process_group && ::setpgid(0, 0) != 0) fail(errno);
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &default_action, nullptr);
        sigset_t no_signals;
        sigemptyset(&no_signals);
        ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
        // Everything beyond the three streams closes at exec, the report pipe only then.
        if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            // Kernels before 5.11 know no such flag: each descriptor is marked on its own.
            if (errno != ENOSYS && errno != EINVAL) fail(errno);
            for (long fd = 3; fd < open_max; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        }
        ::execve(program.c_str(), argv, envp);
        fail(errno);
    }
    ::close(report[1]);
    int error_number = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &error_number, sizeof error_number);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got <= 0) return 0;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return error_number;
}

// The one thread that forks every child. Linux sends a child's parent-death signal when the thread that
// forked it ends, not only when the process does; this thread never ends, so the signal comes with the
// end of the process alone. It is started with the first child and runs with every signal blocked, so
// that nothing meant for the process is handled here and no handler runs in a child before its exec.
class Spawner {
  public:
    // Runs `fork` on the spawning thread and answers its errno (EAGAIN when the thread cannot start).
    static int run(const std::function<int()>& fork) {
        // Never destroyed: children may be started until the very end of the process.
        static Spawner* const spawner = new Spawner;
        return spawner->submit(fork);
    }

  private:
    struct Job {
        const std::function<int()>* fork;
        int result = 0;
        bool done = false;
    };

    int submit(const std::function<int()>& fork) {
        Job job{&fork};
        std::unique_lock lock(mutex_);
        if (!started_) {
            if (!start()) return EAGAIN;
            started_ = true;
        }
        jobs_.push_back(&job);
        wake_.notify_all();
        done_.wait(lock, [&] { return job.done; });
        return job.result;
    }

    bool start() {
        sigset_t all;
        sigfillset(&all);
        sigset_t previous;
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        bool started = true;
        try {
            std::thread([this] { serve(); }).detach();
        } catch (const std::system_error&) {
            started = false;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return started;
    }

    [[noreturn]] void serve() {
        set_current_thread_name("nuvra-spawner");
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !jobs_.empty(); });
            Job* job = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            const int result = (*job->fork)();
            lock.lock();
            job->result = result;
            job->done = true;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Job*> jobs_;
    bool started_ = false;
};

}  // namespace

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

Result<Child> Child::spawn(SpawnOptions options) {
    using Kind = ProcessError::Kind;
    if (options.argv.empty() || options.argv.front().empty() ||
        std::ranges::any_of(options.argv, contains_nul) || options.parent_death_signal <= 0 ||
        options.parent_death_signal >= NSIG) {
        return std::unexpected(failure(Kind::InvalidArgument, EINVAL));
    }
    for (auto const& change : options.env) {
        if (change.name.empty() || change.name.find('=') != std::string::npos || contains_nul(change.name) ||
            (change.value && contains_nul(*change.value))) {
            return std::unexpected(failure(Kind::InvalidArgument, EINVAL));
        }
    }
    if (options.working_dir) {
        struct stat info {};
        if (::stat(options.working_dir->c_str(), &info) != 0)
            return std::unexpected(failure(Kind::Spawn, errno));
        if (!S_ISDIR(info.st_mode)) return std::unexpected(failure(Kind::Spawn, ENOTDIR));
    }

    auto const environment = child_environment(options);
    auto const program = resolve_program(options.argv.front(), environment);
    if (!program) return std::unexpected(failure(Kind::Spawn, program.error()));

    StreamPipes pipes;
    if (const int error_number = pipes.open(options)) return std::unexpected(failure(Kind::Spawn, error_number));

    std::vector<char*> argv;
    for (auto& arg : options.argv) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto const& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    auto impl = std::make_unique<Impl>();
    if (options.stderr_mode == Stdio::Pipe) {
        impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (impl->wake_fd < 0) return std::unexpected(failure(Kind::Io, errno));
    }
    const int error_number = Spawner::run(
        [&] { return fork_child(impl->pid, *program, argv.data(), envp.data(), options, pipes); });
    if (error_number) return std::unexpected(failure(Kind::Spawn, error_number));

    impl->signal_group = options.new_process_group;
    impl->pidfd = open_pidfd(impl->pid);
    impl->live_slot = live_children::add(impl->signal_group ? -impl->pid : impl->pid);
    impl->max_line_bytes = options.max_line_bytes;
    if (options.stdin_mode == Stdio::Pipe) {
        impl->stdin_piped = true;
        impl->stdin_fd = std::exchange(pipes.in.write_end, -1);
        set_nonblocking(impl->stdin_fd);
    }
    if (options.stdout_mode == Stdio::Pipe) {
        impl->stdout_piped = true;
        impl->stdout_fd = std::exchange(pipes.out.read_end, -1);
        set_nonblocking(impl->stdout_fd);
    }
    if (options.stderr_mode == Stdio::Pipe) {
        impl->stderr_fd = std::exchange(pipes.err.read_end, -1);
        set_nonblocking(impl->stderr_fd);
        impl->stderr_limit = options.stderr_limit;
        impl->on_stderr_line = std::move(options.on_stderr_line);
        impl->stderr_ended = false;
        impl->stderr_thread = std::thread([raw = impl.get()] { raw->drain_stderr(); });
    }
    return Child(std::move(impl));
}

pid_t Child::pid() const {
    return impl_->pid;
}

Result<void> Child::write_stdin(std::string_view bytes, milliseconds timeout) {
    return impl_->write_stdin(bytes, timeout);
}

Result<void> Child::write_line(std::string_view line, milliseconds timeout) {
    std::string framed;
    framed.reserve(line.size() + 1);
    framed.append(line).push_back('\n');
    return impl_->write_stdin(framed, timeout);
}

void Child::close_stdin() {
    impl_->close_stdin();
}

Result<std::string> Child::read_line(milliseconds timeout) {
    return impl_->read_line(timeout);
}
Result<std::string> Child::read_to_end(milliseconds timeout) {
    return impl_->read_to_end(timeout);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    return impl_->try_wait();
}
Result<ExitStatus> Child::wait(milliseconds timeout) {
    return impl_->wait(timeout);
}

Result<ExitStatus> Child::kill(milliseconds grace) {
    if (grace > milliseconds(0)) {
        impl_->send_signal(SIGTERM);
        auto ended = impl_->wait(grace);
        if (ended || ended.error().kind != ProcessError::Kind::Timeout) return ended;
    }
    impl_->send_signal(SIGKILL);
    return impl_->wait(kNoTimeout);
}

std::string Child::stderr_text(milliseconds wait_for_end) const {
    return impl_->stderr_text(wait_for_end);
}

// ---------------------------------------------------------------- settings and limits

std::optional<std::chrono::milliseconds> development_milliseconds(const char* name, std::chrono::milliseconds min,
                                                                  std::chrono::milliseconds max) {
    if constexpr (!kDevelopmentBuild) return std::nullopt;
    const char* setting = std::getenv(name);
    if (setting == nullptr) return std::nullopt;
    const std::string_view digits(setting);
    std::int64_t ms = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || ms < min.count() ||
        ms > max.count())
        return std::nullopt;
    return std::chrono::milliseconds(ms);
}

bool development_flag(const char* name) {
    if constexpr (!kDevelopmentBuild) return false;
    const char* setting = std::getenv(name);
    return setting != nullptr && std::string_view(setting) == "1";
}

std::uint64_t raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

// ---------------------------------------------------------------- process tree

std::vector<pid_t> descendants(pid_t pid) {
    // The parent of every process, from the fourth field of /proc/<pid>/stat (after the name in
    // parentheses, which may itself hold spaces and parentheses).
    std::vector<std::pair<pid_t, pid_t>> parents;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(it->path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        long parent = 0;
        if (rest >> state >> parent) parents.emplace_back(static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(parent));
    }
    std::vector<pid_t> found{pid};
    for (std::size_t next = 0; next < found.size(); ++next)
        for (const auto& [child, parent] : parents)
            if (parent == found[next]) found.push_back(child);
    found.erase(found.begin());
    return found;
}

// ---------------------------------------------------------------- run

Result<RunOutput> run(SpawnOptions options, std::string_view stdin_bytes, milliseconds timeout) {
    options.stdin_mode = Stdio::Pipe;
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Pipe;
    options.stderr_limit = SIZE_MAX;
    auto child = Child::spawn(std::move(options));
    if (!child) return std::unexpected(child.error());

    Deadline const deadline(timeout);
    auto const left = [&] { return deadline.remaining().value_or(kNoTimeout); };
    auto const timed_out = [&]() -> Result<RunOutput> {
        (void)child->kill(milliseconds(0));
        return std::unexpected(failure(ProcessError::Kind::Timeout));
    };

    // Input is fed from a second thread so that a child that writes before it reads cannot deadlock.
    std::jthread feeder;
    if (stdin_bytes.empty()) {
        child->close_stdin();
    } else {
        feeder = std::jthread([&child, stdin_bytes, left] {
            // A child that stops reading early is its own business; its output still counts.
            (void)child->write_stdin(stdin_bytes, left());
            child->close_stdin();
        });
    }

    auto stdout_text = child->read_to_end(left());
    if (!stdout_text) {
        if (stdout_text.error().kind == ProcessError::Kind::Timeout) return timed_out();
        return std::unexpected(stdout_text.error());
    }
    auto status = child->wait(left());
    if (!status) {
        if (status.error().kind == ProcessError::Kind::Timeout) return timed_out();
        return std::unexpected(status.error());
    }
    if (feeder.joinable()) feeder.join();
    return RunOutput{*status, std::move(*stdout_text), child->stderr_text(left())};
}

Result<RunOutput> run(std::vector<std::string> argv, std::string_view stdin_bytes, milliseconds timeout) {
    SpawnOptions options;
    options.argv = std::move(argv);
    return run(std::move(options), stdin_bytes, timeout);
}

}  // namespace nuvra::process
