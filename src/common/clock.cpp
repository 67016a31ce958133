#include "common/clock.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace nuvra::clock {

namespace {

class SystemClock final : public Clock {
  public:
    std::int64_t now_ms() override {
        auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
        auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
        return ms < 0 ? 0 : ms;
    }

    std::int64_t monotonic_ms() override {
        auto const since_origin = std::chrono::steady_clock::now().time_since_epoch();
        return std::chrono::duration_cast<std::chrono::milliseconds>(since_origin).count();
    }

    bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override {
        // Bounded so that deadline arithmetic inside the standard library cannot overflow.
        duration = std::min<std::chrono::milliseconds>(duration, std::chrono::hours(24 * 365 * 100));
        if (!stop.stop_possible()) {
            std::this_thread::sleep_for(duration);
            return true;
        }
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        woken.wait_for(lock, stop, duration, [] { return false; });
        return !stop.stop_requested();
    }
};

SystemClock g_system_clock;
std::atomic<Clock*> g_current{&g_system_clock};

}  // namespace

Clock& system_clock() {
    return g_system_clock;
}
Clock& current() {
    return *g_current.load(std::memory_order_acquire);
}

std::int64_t now_ms() {
    return current().now_ms();
}
std::int64_t monotonic_ms() {
    return current().monotonic_ms();
}
TimePoint steady_now() {
    return TimePoint(std::chrono::milliseconds(monotonic_ms()));
}
void sleep_for(std::chrono::milliseconds duration) {
    current().sleep_for(duration, {});
}
bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) {
    return current().sleep_for(duration, std::move(stop));
}

ScopedOverride::ScopedOverride(Clock& clock)
    : previous_(g_current.exchange(&clock, std::memory_order_acq_rel)) {}
ScopedOverride::~ScopedOverride() {
    g_current.store(previous_, std::memory_order_release);
}

}  // namespace nuvra::clock
