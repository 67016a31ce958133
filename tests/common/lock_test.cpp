#include "common/lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nuvra {
namespace {

using namespace std::chrono_literals;

TEST(Guarded, GivesAccessAndReturnsTheResult) {
    Guarded<std::map<std::string, int>> previews;
    EXPECT_TRUE(previews.with_lock([](auto& map) { map["a"] = 1; }));
    EXPECT_EQ(previews.with_lock([](auto& map) { return map.at("a"); }), 1);
    Guarded<std::vector<int>> const numbers(3, 7);
    EXPECT_EQ(numbers.with_lock([](const std::vector<int>& v) { return v.size(); }), 3u);
}

TEST(Guarded, AThrowingHolderPoisonsEveryLaterCall) {
    Guarded<int> value(1);
    auto const thrown = value.with_lock([](int& v) -> int {
        v = 2;
        throw std::runtime_error("half-way");
    });
    ASSERT_FALSE(thrown);
    EXPECT_TRUE(thrown.error().by_this_call);
    EXPECT_EQ(thrown.error().cause, "half-way");
    EXPECT_TRUE(value.is_poisoned());

    bool ran = false;
    auto const later = value.with_lock([&](int& v) {
        ran = true;
        return v;
    });
    ASSERT_FALSE(later);
    EXPECT_FALSE(later.error().by_this_call);
    EXPECT_FALSE(ran);

    value.clear_poison();
    EXPECT_EQ(value.with_lock([](int& v) { return v; }), 2);
}

TEST(Guarded, NonStandardExceptionsPoisonToo) {
    Guarded<void> binding_lock;
    auto const thrown = binding_lock.with_lock([] { throw 42; });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().cause, "unknown exception");
    EXPECT_FALSE(binding_lock.with_lock([] { return 1; }));
}

TEST(Guarded, SerialisesHolders) {
    Guarded<long> counter(0);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 10'000; ++i) (void)counter.with_lock([](long& c) { ++c; });
            });
        }
    }
    EXPECT_EQ(counter.with_lock([](long& c) { return c; }), 80'000);
}

TEST(SharedGuarded, ReadersOverlapAndAWriterPoisons) {
    SharedGuarded<std::string> state("ready");
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    auto const reader = [&] {
        (void)state.with_read([&](const std::string&) {
            ++inside;
            auto const until = std::chrono::steady_clock::now() + 5s;
            while (inside.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            overlapped = overlapped || inside.load() == 2;
        });
    };
    { std::jthread first(reader), second(reader); }
    EXPECT_TRUE(overlapped);

    EXPECT_EQ(state.with_read([](const std::string& s) { return s; }), "ready");
    EXPECT_FALSE(state.with_write([](std::string&) { throw std::logic_error("broken"); }));
    auto const read = state.with_read([](const std::string& s) { return s; });
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().by_this_call);
    EXPECT_EQ(read.error().display(), "lock is poisoned");
}

}  // namespace
}  // namespace nuvra
