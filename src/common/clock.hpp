#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace nuvra::clock {

// The source of time for the whole process. Code asks the free functions below; tests install their
// own clock so that waits and back-offs take no real time.
class Clock {
  public:
    virtual ~Clock() = default;
    // Milliseconds since the Unix epoch; 0 for a system time before 1970.
    virtual std::int64_t now_ms() = 0;
    // Milliseconds on a clock that never goes back; its origin is arbitrary.
    virtual std::int64_t monotonic_ms() = 0;
    // Returns true when the whole duration passed, false when `stop` was requested first.
    virtual bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) = 0;
};

// The real clock (system time, steady clock, real sleeps).
Clock& system_clock();

// The clock currently installed for the process.
Clock& current();

std::int64_t now_ms();
std::int64_t monotonic_ms();
using TimePoint = std::chrono::steady_clock::time_point;
// monotonic_ms() as a steady time point, for deadlines.
TimePoint steady_now();
void sleep_for(std::chrono::milliseconds duration);
bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop);

// Installs `clock` for the process until destroyed, then puts back the one installed before.
// Overrides nest; destroy them in reverse order.
class ScopedOverride {
  public:
    explicit ScopedOverride(Clock& clock);
    ~ScopedOverride();
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

  private:
    Clock* previous_;
};

}  // namespace nuvra::clock
