#include "app/run.hpp"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/command_surface.hpp"
#include "app/deep_link.hpp"
#include "app/startup.hpp"
#include "common/process.hpp"
#include "common/working_folders.hpp"
#include "core/app_paths.hpp"
#include "host/headless/call_journal.hpp"
#include "host/headless/headless_host.hpp"
#include "host/headless/page_token.hpp"
#include "host/host.hpp"
#include "host/single_instance.hpp"
#include "host/window_module.hpp"

namespace nuvra {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr std::chrono::seconds kShutdownGrace{5};

struct ContextBuild {
    ipc::CommandTable* table;
    CommandRegistrar register_commands;
    bool ok = false;
};

void* build_context(void* raw) {
    auto* build = static_cast<ContextBuild*>(raw);
    try {
        build->register_commands(*build->table);
        for (const std::string& refusal : build->table->refusals()) fmt::print(stderr, "error: {}\n", refusal);
        build->ok = build->table->refusals().empty();
    } catch (const std::exception& e) {
        fmt::print(stderr, "error: {}\n", e.what());
        build->ok = false;
    } catch (...) {
        build->ok = false;
    }
    return nullptr;
}

// What ends the process when the grace runs out; written before the timer is set, read by its handler.
std::atomic<int> g_deadline_status{0};
char g_deadline_message[128];
std::size_t g_deadline_message_size = 0;
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void end_past_deadline(int) {
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, g_deadline_message, g_deadline_message_size);
    // What still runs ends with the program, and leaves no working folder in a user's folder.
    process::end_children();
    working_folders::remove_all_now();
    std::_Exit(g_deadline_status.load());
}

// Ends the process `grace` after shutdown began unless the program has ended by then, so that no wait on
// the way out (requests still being answered, threads still ending, work still running) holds the exit
// for longer. Every acknowledged write is already stored.
//
// The timer is made at start-up and signals the thread that made it, whose handler ends the process:
// beginning the countdown starts nothing, so it holds even when no thread can be started any more (the
// user's process limit reached).
class ShutdownDeadline {
  public:
    explicit ShutdownDeadline(std::chrono::milliseconds grace) : signal_(SIGRTMIN + 4) {
        const auto text = fmt::format_to_n(g_deadline_message, sizeof g_deadline_message,
                                           "[shutdown] work still running after {:g} s; exiting without it\n",
                                           std::chrono::duration<double>(grace).count());
        g_deadline_message_size = std::min(text.size, sizeof g_deadline_message);
        grace_.it_value.tv_sec = static_cast<time_t>(grace.count() / 1000);
        grace_.it_value.tv_nsec = static_cast<long>(grace.count() % 1000) * 1'000'000;

        struct sigaction action {};
        action.sa_handler = end_past_deadline;
        sigemptyset(&action.sa_mask);
        sigaction(signal_, &action, &previous_);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal_);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        sigevent event {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = signal_;
        event._sigev_un._tid = ::gettid();
        made_ = ::timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
        if (!made_)
            fmt::print(stderr, "[startup] no shutdown deadline ({}): the end waits for whatever still runs\n",
                       std::generic_category().message(errno));
    }
    ~ShutdownDeadline() { disarm(); }
    ShutdownDeadline(const ShutdownDeadline&) = delete;
    ShutdownDeadline& operator=(const ShutdownDeadline&) = delete;

    // Starts the countdown; later calls change nothing. Any thread.
    void begin() {
        if (!made_ || begun_.exchange(true)) return;
        ::timer_settime(timer_, 0, &grace_, nullptr);
    }

    // The program has ended in time. On the thread that made the deadline.
    void disarm() {
        if (!made_) return;
        made_ = false;
        ::timer_delete(timer_);
        sigaction(signal_, &previous_, nullptr);
    }

    // The status the process ends with when the grace runs out.
    void set_status(int status) { g_deadline_status.store(status); }

  private:
    int signal_;
    itimerspec grace_ {};
    struct sigaction previous_ {};
    timer_t timer_ {};
    bool made_ = false;
    std::atomic<bool> begun_{false};
};

// The link of a launch that is handed over or held: the last one given, when the program holds it.
struct LaunchLink {
    std::vector<std::string> taken;
    // Why the last link is not taken (empty when it is, or when there is none).
    std::string refusal;
    // The links before the last, which are never taken.
    std::size_t left_out = 0;
};

LaunchLink launch_link(const std::vector<std::string>& links) {
    LaunchLink link;
    if (links.empty()) return link;
    link.left_out = links.size() - 1;
    if (auto refusal = deep_link_refusal(links.back()))
        link.refusal = std::move(*refusal);
    else
        link.taken.push_back(links.back());
    return link;
}

}  // namespace

// The command surface is assembled on a thread of its own with an 8 MiB stack, as the rest of the
// application's context would be; the main thread waits for it.
void build_command_table(ipc::CommandTable& table, CommandRegistrar register_commands) {
    ContextBuild build{&table, register_commands};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackBytes);
    pthread_t thread;
    const int created = pthread_create(&thread, &attr, build_context, &build);
    pthread_attr_destroy(&attr);
    if (created != 0) {
        std::fputs("fatal: failed to spawn the application context thread with an 8 MiB stack\n", stderr);
        std::abort();
    }
    pthread_join(thread, nullptr);
    if (!build.ok) {
        std::fputs("error: the generated application context failed during creation\n", stderr);
        std::exit(101);
    }
}

RunOptions parse_run_options(int argc, char** argv) {
    RunOptions options;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i > 0 && arg == "--headless") {
            options.headless = true;
        } else if (i > 0 && arg == "--listen" && i + 1 < argc) {
            options.listen = argv[++i];
        } else if (i > 0 && arg == "--new-token") {
            options.new_token = true;
#ifdef NUVRA_DEV_BUILD
        } else if (i > 0 && arg == "--credentials" && i + 1 < argc && std::string_view(argv[i + 1]) == "memory") {
            options.memory_credentials = true;
            ++i;
#endif
        } else {
            options.args.emplace_back(arg);
        }
    }
    return options;
}

int run(RunOptions options) {
    process::raise_open_file_limit();
    auto paths = AppPaths::resolve();
    if (!paths) {
        fmt::print(stderr, "[startup] fatal: {}\n", paths.error().display());
        return 1;
    }
    // Of a launch's links only the last is taken, and only when it is a link the program holds; the
    // launch says so before anything is handed over.
    const LaunchLink link = launch_link(host::url_arguments(options.args));
    if (link.left_out > 0)
        fmt::print(stderr, "[startup] this launch was given {} links: only the last is taken\n", link.left_out + 1);

    // One program per data root, whatever its kind: a later launch hands its links to the running one
    // and ends, before anything here touches the data root's files.
    single_instance::Patience patience;
    patience.answer = process::development_milliseconds("NUVRA_DEV_LAUNCH_ANSWER_MS", std::chrono::milliseconds(100),
                                                        patience.answer)
                          .value_or(patience.answer);
    auto launch = single_instance::claim_or_hand_over(
        paths->root, single_instance::Request{.show = true, .links = link.taken}, patience);
    if (launch.handed_over()) {
        // What the launch asked for and did not get is a failure: a link not taken, a token not made.
        if (!link.refusal.empty()) {
            fmt::print(stderr,
                       "[startup] fatal: the link given was not handed over to the program already running on the "
                       "data root {}: {}\n",
                       paths->root.string(), link.refusal);
            return 1;
        }
        if (options.new_token) {
            fmt::print(stderr,
                       "[startup] fatal: no new page token was made: the program already running on the data root {} "
                       "keeps its token; end it, then start the program with --new-token\n",
                       paths->root.string());
            return 1;
        }
        fmt::print(stderr, "[startup] handed over to the program already running on the data root {}\n",
                   paths->root.string());
        return 0;
    }
    if (!launch.claim) {
        fmt::print(stderr, "[startup] fatal: {}\n", launch.error);
        return 1;
    }
    if (!link.refusal.empty()) fmt::print(stderr, "[startup] the link given is not taken: {}\n", link.refusal);
    single_instance::Claim& claim = *launch.claim;

    ipc::CommandTable commands;
    build_command_table(commands, register_all_commands);

    AppState state;
    ipc::Runtime runtime;

    // The asset scope needs the data root's workspaces directory before the set-up procedure creates it.
    host::CoreParts parts{commands, state, runtime, paths->workspaces_dir, options.args};

    // The page's address, token included, stays the same from one start to the next.
    std::string page_token;
    if (options.headless || options.new_token) {
        auto token = host::kept_page_token(paths->config_dir, options.new_token);
        if (!token) {
            fmt::print(stderr, "[startup] fatal: {}\n", token.error());
            return 1;
        }
        if (options.new_token)
            fmt::print(stderr, "[startup] a new page token was made: pages opened before need the new address\n");
        page_token = std::move(*token);
    }

    std::unique_ptr<host::Host> host;
    if (options.headless) {
        std::expected<host::ListenAddress, std::string> address = host::last_listen_address(paths->config_dir);
        if (options.listen) address = host::parse_listen_address(*options.listen);
        if (!address) {
            std::fprintf(stderr, "[startup] fatal: %s\n", address.error().c_str());
            return 1;
        }
        auto headless = host::HeadlessHost::create(parts, *address, {}, std::move(page_token),
                                                   paths->config_dir / host::CallJournal::kFileName);
        if (!headless) {
            std::fprintf(stderr, "[startup] fatal: %s\n", headless.error().c_str());
            return 1;
        }
        if (auto kept = host::keep_listen_address(paths->config_dir, (*headless)->port()); !kept)
            fmt::print(stderr, "[startup] {}\n", kept.error());
        host = std::move(*headless);
    } else {
        auto window = host::load_window_host(parts);
        if (!window) {
            fmt::print(stderr, "[startup] fatal: {}\n", window.error());
            return 1;
        }
        host = std::move(*window);
    }
    host::Host& shell = *host;

    startup::SetupOptions setup_options;
    setup_options.runtime = &runtime;
    if (options.headless) {
        setup_options.launcher = std::make_shared<opener::LogLauncher>();
    } else {
        setup_options.launcher = std::make_shared<opener::GioLauncher>();
    }
    if (options.memory_credentials) {
        setup_options.credentials = std::make_shared<MemoryCredentialStore>();
    } else {
        setup_options.credentials = std::make_shared<SecretServiceCredentialStore>();
    }

    host::Callbacks callbacks;
    callbacks.setup = [&](const std::vector<std::string>& startup_urls) {
        auto ready = startup::run_setup(state, shell, setup_options, startup_urls);
        // Later launches are answered once the services their links reach exist; until then they wait.
        if (ready) {
            // A launch's links are acknowledged once kept, and refused when they cannot be.
            claim.serve([&](const single_instance::Request& request) -> std::expected<void, std::string> {
                if (request.show) shell.bring_main_to_front();
                auto held = startup::accept_last_url(state, shell, request.links);
                if (!held) return std::unexpected(std::move(held.error()));
                return {};
            });
        }
        return ready;
    };
    callbacks.open_urls = [&](const std::vector<std::string>& urls) {
        (void)startup::accept_last_url(state, shell, urls);
    };
    // From the first moment of the end, a later launch is told to wait and run in this program's place:
    // a link handed to a program that is leaving would be lost.
    callbacks.shutdown_began = [&] { claim.leave(); };
    // Shutdown begins when the window is gone or a signal stops the headless host, and from then on the
    // program waits on nothing for longer than the grace: requests still being answered, commands still
    // running (a download from a silent server, a long conversion) and threads still ending past it end
    // with the process.
    ShutdownDeadline deadline(
        process::development_milliseconds("NUVRA_DEV_SHUTDOWN_GRACE_MS", std::chrono::milliseconds(100), kShutdownGrace)
            .value_or(kShutdownGrace));
    callbacks.main_destroyed = [&] {
        deadline.begin();
        startup::on_main_destroyed(state);
    };

    const int status = host->run(std::move(callbacks));
    deadline.set_status(status);
    deadline.begin();
    claim.leave();

    // Commands still running finish before the host and the services they use go away.
    runtime.shutdown();
    host.reset();
    state.clear();
    // The services have ended their children; any child still running ends now, with its group.
    process::end_children();
    working_folders::remove_all_now();
    deadline.disarm();
    return status;
}

}  // namespace nuvra
