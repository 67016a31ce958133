#pragma once

// Wall time of one run, for the benchmarks that compare two ways of doing the same work by hand.

#include <chrono>

namespace nuvra::bench {

// Seconds one call of `run` takes.
template <class F>
double seconds_of(F&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace nuvra::bench
