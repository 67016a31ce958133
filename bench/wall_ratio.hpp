#pragma once

// Wall time per run of the named sides of a comparison, and their ratio printed after the benchmarks ran.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

namespace nuvra::bench {

inline std::map<std::string, double>& seconds_per_run() {
    static std::map<std::string, double> seconds;
    return seconds;
}

// Records `wall`, the time all iterations of `state` took, as the seconds per run of `kind`.
inline void note(benchmark::State& state, const std::string& kind, std::chrono::steady_clock::duration wall) {
    seconds_per_run()[kind] = std::chrono::duration<double>(wall).count() / static_cast<double>(state.iterations());
}

// Prints "{label}: {ours / theirs}x (… ms vs … ms per run)" when both sides ran.
inline void print_ratio(const char* ours, const char* theirs, const char* label) {
    const auto a = seconds_per_run().find(ours);
    const auto b = seconds_per_run().find(theirs);
    if (a == seconds_per_run().end() || b == seconds_per_run().end()) return;
    std::printf("%s: %.2fx (%.1f ms vs %.1f ms per run)\n", label, a->second / b->second, a->second * 1000,
                b->second * 1000);
}

}  // namespace nuvra::bench
