#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/clock.hpp"

namespace nuvra::test {

// A clock that moves only when told to, installed for the whole process while it lives. A sleep
// advances it at once by the slept duration, so back-off loops run without waiting.
class FakeClock final : public clock::Clock {
  public:
    static constexpr std::int64_t kDefaultNowMs = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

    explicit FakeClock(std::int64_t now_ms = kDefaultNowMs);
    ~FakeClock() override;
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    // Moves both the wall clock and the monotonic clock forward.
    void advance(std::chrono::milliseconds duration);
    // Sets the wall clock only, as a change of the system time would.
    void set_now(std::int64_t now_ms);

    // Durations slept so far, in order.
    std::vector<std::chrono::milliseconds> sleeps() const;
    std::chrono::milliseconds total_slept() const;

    std::int64_t now_ms() override;
    std::int64_t monotonic_ms() override;
    bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override;

  private:
    mutable std::mutex mutex_;
    std::int64_t now_ms_;
    std::int64_t monotonic_ms_ = 1'000'000;
    std::vector<std::chrono::milliseconds> sleeps_;
    clock::ScopedOverride installed_{*this};
};

}  // namespace nuvra::test
