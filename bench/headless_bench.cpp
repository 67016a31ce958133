// The headless host's answer time on one kept-alive connection, as the page in a browser sees it: the
// `get_experts` command next to a static GET of the bridge script, alternated on the same connection.
// The host is started as the program starts it: every command registered, the full set-up procedure
// (data root, task store, cloud client, memory sidecar) in a temporary HOME, secrets kept in memory.
// Prints the ratio of the two medians at the end.
//
// Run from the build tree: ./bench/headless_bench

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/command_surface.hpp"
#include "app/startup.hpp"
#include "core/app_paths.hpp"
#include "core/app_state.hpp"
#include "host/credential_store.hpp"
#include "host/headless/headless_host.hpp"
#include "host/opener.hpp"
#include "ipc/command.hpp"

namespace {

using namespace nuvra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUpRounds = 200;
constexpr int kRounds = 5000;

// The program's core behind a headless host on a free loopback port, serving on a thread of its own.
struct Core {
    fs::path home;
    ipc::CommandTable commands;
    AppState state;
    ipc::Runtime runtime;
    std::unique_ptr<host::HeadlessHost> host;
    std::thread runner;

    Core() {
        std::string pattern = (fs::temp_directory_path() / "nuvra-headless-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("no temporary directory");
        home = pattern;
        setenv("HOME", pattern.c_str(), 1);

        register_all_commands(commands);
        auto paths = AppPaths::resolve();
        if (!paths) throw std::runtime_error(paths.error().display());
        auto created = host::HeadlessHost::create(
            host::CoreParts{commands, state, runtime, paths->workspaces_dir, {"nuvra_ai_assistant"}});
        if (!created) throw std::runtime_error(created.error());
        host = std::move(*created);

        runner = std::thread([this] {
            startup::SetupOptions options;
            options.credentials = std::make_shared<MemoryCredentialStore>();
            options.launcher = std::make_shared<opener::LogLauncher>();
            host::Callbacks callbacks;
            callbacks.setup = [&](const std::vector<std::string>& urls) {
                return startup::run_setup(state, *host, options, urls);
            };
            callbacks.main_destroyed = [&] { startup::on_main_destroyed(state); };
            if (host->run(std::move(callbacks)) != 0) std::fprintf(stderr, "headless_bench: the host failed\n");
        });
    }

    ~Core() {
        host->stop();
        runner.join();
        runtime.shutdown();
        host.reset();
        state.clear();
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }

    // A client as a browser's page holds one: kept alive, its own writes never held back.
    std::unique_ptr<httplib::Client> client() const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", host->port());
        c->set_keep_alive(true);
        c->set_tcp_nodelay(true);
        c->set_read_timeout(20, 0);
        return c;
    }

    // Waits until the set-up has run and the host serves.
    void wait_until_serving() const {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        auto c = client();
        while (!c->Get("/__nuvra/bridge.js")) {
            if (Clock::now() > deadline) throw std::runtime_error("the host did not serve within 60 s");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

struct Percentiles {
    double p50_us = 0;
    double p99_us = 0;
};

Percentiles percentiles(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
    return {at(0.50), at(0.99)};
}

double microseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Summary {
    Percentiles asset;
    Percentiles command;
};
Summary g_summary;

void BM_KeepAliveLatency(benchmark::State& state) {
    // A failed start leaves through here, so that the core (and the memory sidecar it started) is stopped.
    std::optional<Core> started;
    try {
        started.emplace();
        started->wait_until_serving();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    Core& core = *started;
    auto client = core.client();
    const httplib::Headers bearer{{"Authorization", "Bearer " + core.host->token()}};

    std::vector<double> asset;
    std::vector<double> command;
    asset.reserve(kRounds);
    command.reserve(kRounds);
    auto round = [&](bool keep) {
        auto start = Clock::now();
        auto script = client->Get("/__nuvra/bridge.js");
        const double asset_us = microseconds_since(start);
        if (!script || script->status != 200) state.SkipWithError("the bridge script was not served");
        start = Clock::now();
        auto experts = client->Post("/ipc/get_experts", bearer, "{}", "application/json");
        const double command_us = microseconds_since(start);
        if (!experts || !experts->body.starts_with(R"({"ok":true)")) state.SkipWithError("get_experts failed");
        if (!keep) return;
        asset.push_back(asset_us);
        command.push_back(command_us);
    };

    for (auto _ : state) {
        for (int i = 0; i < kWarmUpRounds; ++i) round(false);
        for (int i = 0; i < kRounds; ++i) round(true);
    }
    g_summary = {percentiles(asset), percentiles(command)};
    state.counters["asset_p50_us"] = g_summary.asset.p50_us;
    state.counters["asset_p99_us"] = g_summary.asset.p99_us;
    state.counters["get_experts_p50_us"] = g_summary.command.p50_us;
    state.counters["get_experts_p99_us"] = g_summary.command.p99_us;
}
BENCHMARK(BM_KeepAliveLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_summary.asset.p50_us <= 0) return 0;
    std::printf("\nkeep-alive get_experts p50 / static asset GET p50 on the same connection: %.2fx "
                "(%.1f us / %.1f us)  [<= 1.5x]\n",
                g_summary.command.p50_us / g_summary.asset.p50_us, g_summary.command.p50_us,
                g_summary.asset.p50_us);
    std::printf("  p99: %.1f us / %.1f us\n", g_summary.command.p99_us, g_summary.asset.p99_us);
    return 0;
}
