#include "common/thread_pool.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <semaphore>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nuvra {
namespace {

using namespace std::chrono_literals;

std::string current_thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(ThreadPool, RunsTasksOnItsWorkersAndReturnsResults) {
    ThreadPool pool("nuvra-async", 4);
    EXPECT_EQ(pool.thread_count(), 4u);

    std::mutex mutex;
    std::set<std::thread::id> workers;
    std::vector<std::future<int>> results;
    for (int i = 0; i < 200; ++i) {
        results.push_back(pool.submit([&, i] {
            std::lock_guard lock(mutex);
            workers.insert(std::this_thread::get_id());
            return i * i;
        }));
    }
    for (int i = 0; i < 200; ++i) EXPECT_EQ(results[i].get(), i * i);
    EXPECT_LE(workers.size(), 4u);
    EXPECT_FALSE(workers.contains(std::this_thread::get_id()));
    EXPECT_EQ(ThreadPool("tiny", 0).thread_count(), 1u);
}

TEST(ThreadPool, AThrowingTaskIsReportedAndTheWorkerCarriesOn) {
    ThreadPool pool("nuvra-blocking", 1);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(pool.post([] { throw std::runtime_error("disk on fire"); }));
    EXPECT_TRUE(pool.post([] { throw 7; }));
    EXPECT_EQ(pool.submit([] { return 5; }).get(), 5);
    std::string const report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("[nuvra-blocking] task failed: disk on fire\n"), std::string::npos) << report;
    EXPECT_NE(report.find("[nuvra-blocking] task failed: unknown exception\n"), std::string::npos) << report;

    auto failing = pool.submit([]() -> int { throw std::invalid_argument("bad"); });
    EXPECT_THROW(failing.get(), std::invalid_argument);
}

enum class Kind { Fixed, Elastic };

ThreadPool make_pool(Kind kind, std::string name, std::size_t threads) {
    if (kind == Kind::Elastic) return ThreadPool(std::move(name), ThreadPool::Elastic{threads});
    return ThreadPool(std::move(name), threads);
}

// One worker held on a gate, with `count` tasks queued behind it.
struct BlockedPool {
    ThreadPool pool;
    std::promise<void> gate;
    std::atomic<int> ran{0};
    std::vector<std::future<void>> queued;

    BlockedPool(Kind kind, int count) : pool(make_pool(kind, "gated", 1)) {
        std::promise<void> started;
        pool.post([&, opened = gate.get_future()] {
            started.set_value();
            opened.wait();
        });
        started.get_future().wait();
        for (int i = 0; i < count; ++i) queued.push_back(pool.submit([this] { ++ran; }));
    }
};

class ThreadPoolShutdown : public testing::TestWithParam<Kind> {};

TEST_P(ThreadPoolShutdown, DrainingShutdownRunsEveryQueuedTask) {
    BlockedPool blocked(GetParam(), 5);
    std::jthread stopper([&] { blocked.pool.shutdown(ThreadPool::Shutdown::Drain); });
    while (blocked.pool.post([] {})) std::this_thread::yield();  // wait until the pool is closed
    blocked.gate.set_value();
    stopper.join();
    EXPECT_EQ(blocked.ran, 5);
    EXPECT_EQ(blocked.pool.thread_count(), 0u);
}

TEST_P(ThreadPoolShutdown, CancellingShutdownDropsQueuedTasks) {
    BlockedPool blocked(GetParam(), 5);
    std::jthread stopper([&] { blocked.pool.shutdown(ThreadPool::Shutdown::Cancel); });
    while (blocked.pool.queued() != 0) std::this_thread::yield();
    blocked.gate.set_value();
    stopper.join();
    EXPECT_EQ(blocked.ran, 0);
    for (auto& future : blocked.queued) EXPECT_THROW(future.get(), std::future_error);

    EXPECT_FALSE(blocked.pool.post([] {}));
    EXPECT_THROW(blocked.pool.submit([] { return 1; }).get(), std::future_error);
}

TEST_P(ThreadPoolShutdown, ShutdownFromOwnTaskDoesNotDeadlock) {
    ThreadPool pool = make_pool(GetParam(), "self-stop", 2);
    pool.submit([&] { pool.shutdown(); }).get();
    EXPECT_FALSE(pool.post([] {}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ThreadPoolShutdown, testing::Values(Kind::Fixed, Kind::Elastic));

// Tasks that hold their worker until the test opens the gate, and tell the test when they started.
struct HeldTasks {
    std::counting_semaphore<> started{0};
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();

    void post(ThreadPool& pool, int count) {
        for (int i = 0; i < count; ++i)
            pool.post([this] {
                started.release();
                opened.wait();
            });
    }
    // True when `count` tasks started within a generous bound.
    bool wait_started(int count) {
        for (int i = 0; i < count; ++i)
            if (!started.try_acquire_for(30s)) return false;
        return true;
    }
};

TEST(ThreadPool, ElasticPoolStartsAWorkerForEachWaitingTaskUpToItsLimit) {
    HeldTasks held;
    ThreadPool pool("elastic", ThreadPool::Elastic{4});
    EXPECT_EQ(pool.thread_count(), 0u);

    held.post(pool, 6);
    ASSERT_TRUE(held.wait_started(4));
    EXPECT_EQ(pool.thread_count(), 4u);
    EXPECT_EQ(pool.queued(), 2u);  // the limit holds the rest back, in order

    held.gate.set_value();
    EXPECT_TRUE(held.wait_started(2));
    pool.shutdown();
    EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(ThreadPool, ElasticPoolReusesIdleWorkersAndEndsThemAfterTheIdleTime) {
    ThreadPool lasting("lasting", ThreadPool::Elastic{64});
    for (int i = 0; i < 100; ++i) lasting.submit([] {}).get();
    EXPECT_LE(lasting.thread_count(), 10u) << "one task at a time needs no more than a worker or two";
    EXPECT_GE(lasting.thread_count(), 1u);

    ThreadPool brief("brief", ThreadPool::Elastic{8, 0ms});
    HeldTasks held;
    held.post(brief, 3);
    ASSERT_TRUE(held.wait_started(3));
    EXPECT_EQ(brief.thread_count(), 3u);
    held.gate.set_value();
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (brief.thread_count() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(brief.thread_count(), 0u);
    EXPECT_EQ(brief.submit([] { return 7; }).get(), 7);  // a new worker starts for later work
}

// Workers that wait outside leave their places to queued work, up to the pool's allowance of waits; a
// wait beyond it is refused and its worker counts again. Nested waits, and waits on threads of pools
// that allow none or of no pool, change nothing.
TEST(ThreadPool, OutsideWaitsLeaveTheirPlacesUpToTheirAllowance) {
    ThreadPool pool("waiting", ThreadPool::Elastic{.max_threads = 1, .max_waiting = 2});
    HeldTasks waiting;
    std::atomic<int> refused{0};
    for (int i = 0; i < 3; ++i)
        pool.post([&] {
            const ThreadPool::OutsideWait outside;
            const ThreadPool::OutsideWait nested;
            if (!outside.admitted() || !nested.admitted()) ++refused;
            waiting.started.release();
            waiting.opened.wait();
        });
    // Two wait outside, each having made room for the next; the third is refused and holds the one place.
    ASSERT_TRUE(waiting.wait_started(3));
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(pool.waiting_count(), 2u);
    EXPECT_EQ(pool.thread_count(), 3u);
    std::promise<int> ran;
    pool.post([&] { ran.set_value(1); });
    EXPECT_EQ(pool.queued(), 1u) << "the refused wait still counts against the limit";

    waiting.gate.set_value();
    EXPECT_EQ(ran.get_future().get(), 1);
    pool.shutdown();
    EXPECT_EQ(pool.waiting_count(), 0u);

    ThreadPool fixed("fixed", 1);
    EXPECT_TRUE(fixed.submit([] { return ThreadPool::OutsideWait().admitted(); }).get());
    EXPECT_TRUE(ThreadPool::OutsideWait().admitted());
}

TEST(ThreadPool, NamesItsThreadsWithinTheKernelLimit) {
    struct Case {
        std::string_view pool_name, thread_name;
    } const cases[] = {
        {"nuvra-blocking", "nuvra-blocking"},
        {"nuvra-sqlite-writer", "nuvra-sqlite-wr"},
        {"ab工作线程池", "ab工作线程"},  // 17 bytes: cut back to a character boundary
    };
    for (auto const& c : cases) {
        ThreadPool pool(std::string(c.pool_name), 1);
        EXPECT_EQ(pool.submit(current_thread_name).get(), c.thread_name);
    }
}

}  // namespace
}  // namespace nuvra
