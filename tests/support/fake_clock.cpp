#include "fake_clock.hpp"

#include <algorithm>
#include <numeric>
#include <thread>

namespace nuvra::test {

FakeClock::FakeClock(std::int64_t now_ms) : now_ms_(now_ms) {}
FakeClock::~FakeClock() = default;

void FakeClock::advance(std::chrono::milliseconds duration) {
    auto const ms = std::max<std::int64_t>(duration.count(), 0);
    std::lock_guard lock(mutex_);
    now_ms_ += ms;
    monotonic_ms_ += ms;
}

void FakeClock::set_now(std::int64_t now_ms) {
    std::lock_guard lock(mutex_);
    now_ms_ = now_ms;
}

std::vector<std::chrono::milliseconds> FakeClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

std::chrono::milliseconds FakeClock::total_slept() const {
    std::lock_guard lock(mutex_);
    return std::accumulate(sleeps_.begin(), sleeps_.end(), std::chrono::milliseconds(0));
}

std::int64_t FakeClock::now_ms() {
    std::lock_guard lock(mutex_);
    return std::max<std::int64_t>(now_ms_, 0);
}

std::int64_t FakeClock::monotonic_ms() {
    std::lock_guard lock(mutex_);
    return monotonic_ms_;
}

bool FakeClock::sleep_for(std::chrono::milliseconds duration, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(duration);
    }
    advance(duration);
    // Lets other threads run, so a loop that sleeps between polls cannot starve the thread it waits for.
    std::this_thread::yield();
    return !stop.stop_requested();
}

}  // namespace nuvra::test
