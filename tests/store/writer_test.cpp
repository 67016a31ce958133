#include <pthread.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/sqlite_writer.hpp"
#include "store_fixture.hpp"

namespace nuvra::test {
namespace {

using Kind = TaskStoreError::Kind;

class WriterTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_TRUE(exec("CREATE TABLE scratch(n INTEGER NOT NULL)"));
        ASSERT_TRUE(exec("INSERT INTO scratch(n) VALUES(0)"));
    }
};

TEST_F(WriterTest, RunsJobsOnTheNamedWriterThread) {
    const auto caller = std::this_thread::get_id();
    auto name = store->write([&](sqlite::Connection&) -> StoreResult<std::string> {
        EXPECT_NE(std::this_thread::get_id(), caller);
        char buffer[32] = {};
        ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
        return std::string(buffer);
    });
    ASSERT_TRUE(name);
    // The longest prefix of the writer's name that Linux keeps.
    EXPECT_EQ(*name, "nuvra-sqlite-wr");
}

TEST_F(WriterTest, ConcurrentCallersEachSeeWholeJobs) {
    // Each job reads the counter and writes it back plus one; an interleaving would lose updates.
    constexpr int kJobsPerThread = 200;
    auto increment = [this] {
        for (int i = 0; i < kJobsPerThread; ++i) {
            auto done = store->write([](sqlite::Connection& c) -> StoreResult<void> {
                std::int64_t n = 0;
                {
                    auto stmt = c.cached("SELECT n FROM scratch");
                    if (!stmt) return std::unexpected(TaskStoreError(stmt.error()));
                    (void)stmt->step();
                    n = *stmt->get<std::int64_t>(0);
                }
                auto updated = c.run("UPDATE scratch SET n = ?1", n + 1);
                if (!updated) return std::unexpected(TaskStoreError(updated.error()));
                return {};
            });
            ASSERT_TRUE(done) << done.error().display();
        }
    };
    std::thread first(increment);
    std::thread second(increment);
    first.join();
    second.join();
    EXPECT_EQ(value("SELECT n FROM scratch"), std::to_string(2 * kJobsPerThread));
}

TEST_F(WriterTest, AReplyOfAnotherTypeIsRefused) {
    auto reply = store->write_handle().execute_boxed<std::int64_t>(
        [](sqlite::Connection&) -> BoxedResult { return std::any(std::string("seven")); });
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display(), "SQLite writer returned an invalid response");
}

TEST_F(WriterTest, AJobErrorReachesTheCallerUnchanged) {
    auto reply = store->write(
        [](sqlite::Connection&) -> StoreResult<int> { return std::unexpected(TaskStoreError::not_found("task", "t-9")); });
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), TaskStoreError::not_found("task", "t-9"));
}

TEST_F(WriterTest, AThrowingJobIsRolledBackAndTheWriterKeepsServing) {
    auto thrown = store->write([](sqlite::Connection& c) -> StoreResult<void> {
        (void)c.execute("BEGIN");
        (void)c.run("UPDATE scratch SET n = 41");
        throw std::runtime_error("boom");
    });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().kind(), Kind::Database);
    EXPECT_EQ(thrown.error().display(), "database error: write job failed: boom");

    EXPECT_EQ(value("SELECT n FROM scratch"), "0");  // reads still work: nothing is poisoned
    ASSERT_TRUE(exec("UPDATE scratch SET n = 1"));   // and so do writes, outside any left-over transaction
    EXPECT_EQ(value("SELECT n FROM scratch"), "1");
}

TEST_F(WriterTest, APoisonedLockRefusesEveryLaterWriteWithoutRunningIt) {
    auto poisoned = store->read([](sqlite::Connection&) -> StoreResult<int> { throw std::runtime_error("reader died"); });
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error().display(), "task database lock is poisoned");

    bool ran = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto write = store->write([&](sqlite::Connection&) -> StoreResult<void> {
            ran = true;
            return {};
        });
        ASSERT_FALSE(write);
        EXPECT_EQ(write.error().display(), "task database lock is poisoned");
    }
    EXPECT_FALSE(ran);
    auto read = store->read([](sqlite::Connection&) -> StoreResult<int> { return 1; });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), Kind::LockPoisoned);
}

TEST_F(WriterTest, HandlesOutlivingTheStoreGetWriterStopped) {
    SqliteWriteHandle handle = store->write_handle();
    SqliteWriteHandle copy = handle;
    store.reset();  // sends the shutdown although handles remain, and joins the thread

    bool ran = false;
    auto job = [&](sqlite::Connection&) -> StoreResult<void> {
        ran = true;
        return {};
    };
    for (const SqliteWriteHandle* h : {&handle, &copy}) {
        auto write = h->execute(job);
        ASSERT_FALSE(write);
        EXPECT_EQ(write.error().display(), "SQLite writer has stopped");
    }
    EXPECT_FALSE(ran);
}

TEST_F(WriterTest, CallersQueuedAtShutdownGetAnAnswer) {
    // Hold the writer in a job while other callers queue theirs and the store goes away: each of them
    // either ran before the shutdown or is told the writer stopped; none is left waiting.
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    SqliteWriteHandle handle = store->write_handle();
    std::thread blocker([&] {
        (void)handle.execute([&](sqlite::Connection&) -> StoreResult<void> {
            started = true;
            while (!release.load()) std::this_thread::yield();
            return {};
        });
    });
    while (!started.load()) std::this_thread::yield();

    std::atomic<int> ran{0};
    std::atomic<int> stopped{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&, copy = handle] {
            auto write = copy.execute([&](sqlite::Connection&) -> StoreResult<void> {
                ++ran;
                return {};
            });
            if (!write && write.error().kind() == Kind::WriterStopped) ++stopped;
        });
    }
    std::thread closer([&] { store.reset(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
    closer.join();
    blocker.join();
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(ran.load() + stopped.load(), 3);

    auto later = handle.execute([&](sqlite::Connection&) -> StoreResult<void> { return {}; });
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind(), Kind::WriterStopped);
}

TEST_F(WriterTest, AReadCannotChangeTheDatabase) {
    auto written = store->read([](sqlite::Connection& c) -> StoreResult<void> {
        auto done = c.run("UPDATE scratch SET n = 5");
        if (!done) return std::unexpected(TaskStoreError(done.error()));
        return {};
    });
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), "database error: attempt to write a readonly database");
    EXPECT_EQ(value("SELECT n FROM scratch"), "0");
}

TEST_F(WriterTest, AReadDoesNotWaitForTheWriteJobInProgress) {
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread writer([&] {
        auto done = store->write([&](sqlite::Connection& c) -> StoreResult<void> {
            (void)c.execute("BEGIN IMMEDIATE");
            (void)c.run("UPDATE scratch SET n = 1");
            started.set_value();
            // Bounded, so a read that did wait for this job fails the test instead of hanging it.
            (void)released.wait_for(std::chrono::seconds(60));
            return task_engine::commit(c);
        });
        EXPECT_TRUE(done) << done.error().display();
    });
    started.get_future().wait();

    EXPECT_EQ(value("SELECT n FROM scratch"), "0");
    const bool job_still_running = released.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    release.set_value();
    writer.join();
    EXPECT_TRUE(job_still_running);
    EXPECT_EQ(value("SELECT n FROM scratch"), "1");
}

TEST_F(WriterTest, WritesFinishPromptlyWhileEightReadersHammerAndNoReadSeesHalfAJob) {
    // Each job sets both rows to the same number in one transaction; each read takes the two rows in two
    // statements. A read that saw part of a job, or two snapshots, would find them different.
    ASSERT_TRUE(exec("CREATE TABLE halves(id INTEGER PRIMARY KEY, n INTEGER NOT NULL)"));
    ASSERT_TRUE(exec("INSERT INTO halves(id, n) VALUES(1, 0), (2, 0)"));
    auto read_halves = [this] {
        return store->read([](sqlite::Connection& c) -> StoreResult<std::pair<std::int64_t, std::int64_t>> {
            std::int64_t halves[2] = {};
            for (int id = 1; id <= 2; ++id) {
                auto stmt = c.cached("SELECT n FROM halves WHERE id = ?1");
                if (!stmt) return std::unexpected(TaskStoreError(stmt.error()));
                auto row = stmt->bind(1, id).step();
                if (!row) return std::unexpected(TaskStoreError(row.error()));
                halves[id - 1] = *stmt->get<std::int64_t>(0);
            }
            return std::pair{halves[0], halves[1]};
        });
    };

    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> reads{0};
    std::atomic<std::int64_t> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 8; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                auto seen = read_halves();
                if (!seen || seen->first != seen->second) ++torn;
                ++reads;
            }
        });
    }
    while (reads.load() < 100) std::this_thread::yield();

    constexpr std::int64_t kWrites = 20;
    const std::int64_t reads_before = reads.load();
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t n = 1; n <= kWrites; ++n) {
        auto done = store->write([n](sqlite::Connection& c) {
            return task_engine::in_transaction(c, task_engine::Begin::Deferred, [&]() -> StoreResult<void> {
                for (int id = 1; id <= 2; ++id) {
                    if (auto updated = c.run("UPDATE halves SET n = ?1 WHERE id = ?2", n, id); !updated)
                        return std::unexpected(TaskStoreError(updated.error()));
                }
                return {};
            });
        });
        ASSERT_TRUE(done) << done.error().display();
        // A write that has returned is seen by the next read.
        auto seen = read_halves();
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->second, n);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::int64_t reads_during_writes = reads.load() - reads_before;
    stop = true;
    for (auto& reader : readers) reader.join();

    // A handful of milliseconds each even on a loaded machine; readers that starved the writer kept a
    // single write waiting for more than twenty seconds.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    EXPECT_GT(reads_during_writes, 0);
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace nuvra::test
