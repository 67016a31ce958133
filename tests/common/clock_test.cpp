#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "support/fake_clock.hpp"

namespace nuvra::clock {
namespace {

using namespace std::chrono_literals;

TEST(Clock, SystemClockTellsRealTime) {
    std::int64_t const before = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
    std::int64_t const now = now_ms();
    EXPECT_GE(now, before);
    EXPECT_LT(now, before + 2000);

    auto const first = monotonic_ms();
    sleep_for(5ms);
    EXPECT_GE(monotonic_ms(), first + 5);
    EXPECT_EQ(&current(), &system_clock());
}

TEST(Clock, StopRequestEndsARealSleepEarly) {
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    // A full sleep would outlast the test run's timeout; the stop request has to end it.
    EXPECT_FALSE(sleep_for(std::chrono::minutes(2), stop.get_token()));
    EXPECT_TRUE(sleep_for(1ms, std::stop_source().get_token()));
}

TEST(Clock, FakeClockIsInstalledForItsLifetimeAndOverridesNest) {
    {
        test::FakeClock outer(1'000);
        EXPECT_EQ(now_ms(), 1'000);
        {
            test::FakeClock inner(2'000);
            EXPECT_EQ(now_ms(), 2'000);
        }
        EXPECT_EQ(now_ms(), 1'000);
    }
    EXPECT_EQ(&current(), &system_clock());
}

TEST(Clock, FakeSleepAdvancesAtOnceAndIsRecorded) {
    test::FakeClock fake;
    auto const wall = now_ms();
    auto const mono = monotonic_ms();
    auto const steady = steady_now();
    auto const real_start = std::chrono::steady_clock::now();

    for (auto const backoff : {2s, 4s, 8s, 16s}) sleep_for(backoff);

    EXPECT_LT(std::chrono::steady_clock::now() - real_start, 10s);
    EXPECT_EQ(fake.sleeps(), (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s}));
    EXPECT_EQ(fake.total_slept(), 30s);
    EXPECT_EQ(now_ms(), wall + 30'000);
    EXPECT_EQ(monotonic_ms(), mono + 30'000);
    EXPECT_EQ(steady_now() - steady, 30s);
}

TEST(Clock, FakeSetNowMovesOnlyTheWallClock) {
    test::FakeClock fake;
    auto const mono = monotonic_ms();
    fake.set_now(5);
    EXPECT_EQ(now_ms(), 5);
    fake.set_now(-10'000);  // a system time before 1970 reads as the epoch
    EXPECT_EQ(now_ms(), 0);
    EXPECT_EQ(monotonic_ms(), mono);
    fake.advance(250ms);
    EXPECT_EQ(monotonic_ms(), mono + 250);
}

TEST(Clock, FakeSleepHonoursAStopRequest) {
    test::FakeClock fake;
    std::stop_source stop;
    stop.request_stop();
    auto const before = now_ms();
    EXPECT_FALSE(sleep_for(10s, stop.get_token()));
    EXPECT_EQ(now_ms(), before);
}

TEST(Clock, FakeClockIsSafeAcrossThreads) {
    test::FakeClock fake;
    auto const start = monotonic_ms();
    {
        std::vector<std::jthread> sleepers;
        for (int t = 0; t < 4; ++t) {
            sleepers.emplace_back([] {
                for (int i = 0; i < 250; ++i) sleep_for(10ms);
            });
        }
    }
    EXPECT_EQ(monotonic_ms(), start + 4 * 250 * 10);
    EXPECT_EQ(fake.sleeps().size(), 1000u);
}

}  // namespace
}  // namespace nuvra::clock
