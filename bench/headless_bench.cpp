// The headless host as the page in a browser sees it. The answer time on one kept-alive connection: the
// `get_experts` command next to a static GET of the bridge script, alternated on the same connection. The
// page's first load (the entry page, the bridge and every file of the build, on a new connection) by a
// browser that takes Brotli, decoding what it gets, next to one that does not, alternated. And calls made
// under call ids, as the page makes them, once the ledger of calls is full next to when it is empty.
// The host is started as the program starts it: every command registered, the full set-up procedure
// (data root, task store, cloud client, memory sidecar) in a temporary HOME, secrets kept in memory.
// Prints the ratios of the medians at the end.
//
// Run from the build tree: ./bench/headless_bench

#include <benchmark/benchmark.h>
#include <brotli/decode.h>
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
#include "host/assets.hpp"
#include "host/credential_store.hpp"
#include "host/headless/call_journal.hpp"
#include "host/headless/headless_host.hpp"
#include "host/opener.hpp"
#include "ipc/command.hpp"

namespace {

using namespace nuvra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUpRounds = 200;
constexpr int kRounds = 5000;
constexpr int kFirstLoadWarmUps = 3;
constexpr int kFirstLoads = 40;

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
            host::CoreParts{commands, state, runtime, paths->workspaces_dir, {"nuvra_ai_assistant"}}, {}, {}, {},
            paths->config_dir / host::CallJournal::kFileName);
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
    Percentiles ids_empty;
    Percentiles ids_full;
    Percentiles first_load_brotli;
    Percentiles first_load_brotli_sent;
    Percentiles first_load_identity;
};
Summary g_summary;

// Starts the core and waits until it serves; a failed start skips the benchmark, and leaves through here
// so that the core (and the memory sidecar it started) is stopped.
bool start_core(std::optional<Core>& started, benchmark::State& state) {
    try {
        started.emplace();
        started->wait_until_serving();
        return true;
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return false;
    }
}

void BM_KeepAliveLatency(benchmark::State& state) {
    std::optional<Core> started;
    if (!start_core(started, state)) return;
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
    g_summary.asset = percentiles(asset);
    g_summary.command = percentiles(command);
    state.counters["asset_p50_us"] = g_summary.asset.p50_us;
    state.counters["asset_p99_us"] = g_summary.asset.p99_us;
    state.counters["get_experts_p50_us"] = g_summary.command.p50_us;
    state.counters["get_experts_p99_us"] = g_summary.command.p99_us;
}
BENCHMARK(BM_KeepAliveLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// `get_experts` under call ids of a page, as the page sends every call, on an empty ledger and then on one
// filled with more calls that may not run twice than it keeps the facts of (a refused `save_expert` each,
// whose answer is kept too), so that every such call from then on pushes the oldest one out.
void BM_CallsWithIds(benchmark::State& state) {
    std::optional<Core> started;
    if (!start_core(started, state)) return;
    Core& core = *started;
    auto client = core.client();
    const httplib::Headers bearer{{"Authorization", "Bearer " + core.host->token()}};
    int sequence = 0;
    auto call = [&](const char* command) {
        return client->Post(fmt::format("/ipc/{}?call=page-bench.load-1.{}", command, ++sequence), bearer, "{}",
                            "application/json");
    };
    auto rounds = [&](int count) {
        std::vector<double> samples;
        samples.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            const auto start = Clock::now();
            auto experts = call("get_experts");
            samples.push_back(microseconds_since(start));
            if (!experts || !experts->body.starts_with(R"({"ok":true)")) state.SkipWithError("get_experts failed");
            // A call that may not run twice between each, as a page's writes come between its reads.
            if (!call("save_expert")) state.SkipWithError("save_expert was not answered");
        }
        return percentiles(std::move(samples));
    };

    for (auto _ : state) {
        rounds(kWarmUpRounds);
        g_summary.ids_empty = rounds(kRounds / 2);
        for (int i = 0; i < 20000; ++i)
            if (!call("save_expert")) state.SkipWithError("save_expert was not answered");
        g_summary.ids_full = rounds(kRounds / 2);
    }
    state.counters["empty_p50_us"] = g_summary.ids_empty.p50_us;
    state.counters["full_p50_us"] = g_summary.ids_full.p50_us;
}
BENCHMARK(BM_CallsWithIds)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The size of a Brotli stream's decoded bytes (0 when it is not one), decoded as a browser decodes it.
std::size_t brotli_decoded_size(const std::string& stream) {
    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    std::string out(stream.size() * 4, '\0');
    std::size_t in_left = stream.size();
    const uint8_t* in = reinterpret_cast<const uint8_t*>(stream.data());
    std::size_t total = 0;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        if (total == out.size()) out.resize(out.size() * 2);
        std::size_t out_left = out.size() - total;
        uint8_t* next = reinterpret_cast<uint8_t*>(out.data()) + total;
        result = BrotliDecoderDecompressStream(decoder, &in_left, &in, &out_left, &next, nullptr);
        total = out.size() - out_left;
    }
    BrotliDecoderDestroyInstance(decoder);
    return result == BROTLI_DECODER_RESULT_SUCCESS ? total : 0;
}

// What a first load asks for: the entry page, the bridge, then every file of the build.
std::vector<std::string> first_load_targets() {
    std::vector<std::string> targets = {"/", "/__nuvra/bridge.js"};
    for (const assets::EmbeddedAsset& asset : assets::table())
        if (asset.key != "/index.html") targets.emplace_back(asset.key);
    return targets;
}

void BM_FirstLoad(benchmark::State& state) {
    std::optional<Core> started;
    if (!start_core(started, state)) return;
    Core& core = *started;
    const std::vector<std::string> targets = first_load_targets();

    std::vector<double> brotli;
    std::vector<double> brotli_sent;  // the same loads without the time spent decoding
    std::vector<double> identity;
    double decoding_us = 0;
    auto load = [&](bool takes_brotli) {
        decoding_us = 0;
        const auto start = Clock::now();
        auto client = core.client();
        // Brotli is decoded below, in one stream, as a browser decodes it.
        client->set_decompress(false);
        const httplib::Headers headers{{"Accept-Encoding", takes_brotli ? "gzip, deflate, br" : "gzip, deflate"}};
        std::size_t bytes = 0;
        for (const std::string& target : targets) {
            auto answer = client->Get(target, headers);
            if (!answer || answer->status != 200) {
                state.SkipWithError("a file of the page was not served");
                return 0.0;
            }
            const bool as_brotli = answer->get_header_value("Content-Encoding") == "br";
            if (takes_brotli != as_brotli && target.starts_with("/assets/"))
                state.SkipWithError("the script was not sent as asked");
            if (as_brotli) {
                const auto decoding = Clock::now();
                bytes += brotli_decoded_size(answer->body);
                decoding_us += microseconds_since(decoding);
            } else {
                bytes += answer->body.size();
            }
        }
        benchmark::DoNotOptimize(bytes);
        return microseconds_since(start);
    };

    for (auto _ : state) {
        for (int i = 0; i < kFirstLoadWarmUps; ++i) {
            load(true);
            load(false);
        }
        for (int i = 0; i < kFirstLoads; ++i) {
            // Alternated, each side first in turn.
            const bool brotli_first = i % 2 == 0;
            for (const bool takes_brotli : {brotli_first, !brotli_first}) {
                const double us = load(takes_brotli);
                (takes_brotli ? brotli : identity).push_back(us);
                if (takes_brotli) brotli_sent.push_back(us - decoding_us);
            }
        }
    }
    g_summary.first_load_brotli = percentiles(brotli);
    g_summary.first_load_brotli_sent = percentiles(brotli_sent);
    g_summary.first_load_identity = percentiles(identity);
    state.counters["br_p50_us"] = g_summary.first_load_brotli.p50_us;
    state.counters["identity_p50_us"] = g_summary.first_load_identity.p50_us;
}
BENCHMARK(BM_FirstLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_summary.first_load_identity.p50_us > 0)
        std::printf("\nfirst load (%zu files), br p50 / identity p50: %.2fx (%.2f ms / %.2f ms)  [about 1x]\n"
                    "  p99: %.2f ms / %.2f ms\n"
                    "  br without the client's decoding, p50: %.2fx (%.2f ms)\n",
                    first_load_targets().size(),
                    g_summary.first_load_brotli.p50_us / g_summary.first_load_identity.p50_us,
                    g_summary.first_load_brotli.p50_us / 1000, g_summary.first_load_identity.p50_us / 1000,
                    g_summary.first_load_brotli.p99_us / 1000, g_summary.first_load_identity.p99_us / 1000,
                    g_summary.first_load_brotli_sent.p50_us / g_summary.first_load_identity.p50_us,
                    g_summary.first_load_brotli_sent.p50_us / 1000);
    if (g_summary.ids_empty.p50_us > 0)
        std::printf("\ncalls under call ids, get_experts p50 with the ledger full / empty: %.2fx (%.1f us / %.1f us)  "
                    "[about 1x]\n  p99: %.1f us / %.1f us\n",
                    g_summary.ids_full.p50_us / g_summary.ids_empty.p50_us, g_summary.ids_full.p50_us,
                    g_summary.ids_empty.p50_us, g_summary.ids_full.p99_us, g_summary.ids_empty.p99_us);
    if (g_summary.asset.p50_us <= 0) return 0;
    std::printf("\nkeep-alive get_experts p50 / static asset GET p50 on the same connection: %.2fx "
                "(%.1f us / %.1f us)  [<= 1.5x]\n",
                g_summary.command.p50_us / g_summary.asset.p50_us, g_summary.command.p50_us,
                g_summary.asset.p50_us);
    std::printf("  p99: %.1f us / %.1f us\n", g_summary.command.p99_us, g_summary.asset.p99_us);
    return 0;
}
