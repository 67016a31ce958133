// The task store against raw SQLite on the same file settings (WAL, synchronous NORMAL, prepared
// statements, autocommit): write throughput through the single writer, read latency under write load,
// write latency under read load, start-up recovery and the opening of a large migrated database.
// Prints the ratios at the end.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "store/schema.hpp"
#include "store/sqlite.hpp"
#include "store/task_engine.hpp"
#include "store/tool_rows.hpp"

namespace {

using namespace nuvra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path bench_root() {
    static const fs::path root = fs::temp_directory_path() / fmt::format("store_bench-{}", ::getpid());
    return root;
}

fs::path fresh_path(const std::string& name) {
    const fs::path dir = bench_root() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir / "nuvra.db";
}

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "store_bench: %s\n", what.c_str());
        std::exit(1);
    }
}

template <class T>
T must(StoreResult<T> result) {
    check(result.has_value(), result ? "" : result.error().display());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

std::shared_ptr<TaskStore> open_store(const fs::path& path) { return must(TaskStore::open(path)); }

NewTask two_step_task(const std::string& id) {
    return NewTask{.id = id,
                   .conversation_id = "conversation-1",
                   .expert_id = "designer",
                   .title = "Product images",
                   .steps = {{id + "-plan", "Plan"}, {id + "-render", "Render"}}};
}

// The row every write benchmark appends: an event row of the store's own event table.
constexpr std::string_view kInsertEvent =
    "INSERT INTO task_events(task_id, entity_type, entity_id, event_type, from_status, to_status, payload_json, "
    "created_at_ms) VALUES(?1, 'task', ?1, 'bench', 'queued', 'running', '{}', ?2)";

void seed_parent_task(sqlite::Connection& c) {
    check(c.run("INSERT OR IGNORE INTO tasks(id, conversation_id, expert_id, title, status, created_at_ms, "
                "updated_at_ms) VALUES('parent', 'c', 'e', 't', 'queued', 0, 0)")
              .has_value(),
          "seed parent");
}

// --- write throughput

// Baseline: one autocommit insert per row on a connection with the store's settings.
void BM_RawInsert(benchmark::State& state) {
    const fs::path path = fresh_path("raw");
    { open_store(path); }  // the same schema and settings, then the store lets go of the file
    auto connection = sqlite::Connection::open(path);
    check(connection.has_value(), "open raw");
    check(schema::apply_connection_pragmas(*connection).has_value(), "pragmas");
    seed_parent_task(*connection);
    std::int64_t n = 0;
    for (auto _ : state) {
        auto stmt = connection->cached(kInsertEvent);
        check(stmt->bind_all("parent", ++n).run().has_value(), "raw insert");
    }
    state.SetItemsProcessed(state.iterations());
}

// The same single-row insert, as one job through the writer.
void BM_WriterInsertJob(benchmark::State& state) {
    auto store = open_store(fresh_path("writer-insert"));
    must(store->write([](sqlite::Connection& c) -> StoreResult<void> {
        seed_parent_task(c);
        return {};
    }));
    std::int64_t n = 0;
    for (auto _ : state) {
        must(store->write([&n](sqlite::Connection& c) -> StoreResult<void> {
            auto done = c.run(kInsertEvent, "parent", ++n);
            if (!done) return std::unexpected(TaskStoreError(done.error()));
            return {};
        }));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CreateTaskTwoSteps(benchmark::State& state) {
    auto store = open_store(fresh_path("create"));
    std::int64_t n = 0;
    for (auto _ : state) must(task_engine::create_task(*store, two_step_task(fmt::format("task-{}", ++n))));
    state.SetItemsProcessed(state.iterations());
}

void BM_TransitionTask(benchmark::State& state) {
    auto store = open_store(fresh_path("transition"));
    must(task_engine::create_task(*store, two_step_task("task")));
    bool paused = false;
    for (auto _ : state) {
        must(task_engine::transition_task(*store, "task", paused ? TaskStatus::Queued : TaskStatus::Paused,
                                          "{}"));
        paused = !paused;
    }
    state.SetItemsProcessed(state.iterations());
}

// The same transactions run directly on a raw connection: what the work itself costs without the writer.
sqlite::Connection raw_store_connection(const std::string& name) {
    const fs::path path = fresh_path(name);
    { open_store(path); }
    auto connection = sqlite::Connection::open(path);
    check(connection.has_value(), "open raw");
    check(schema::apply_connection_pragmas(*connection).has_value(), "pragmas");
    return std::move(*connection);
}

void BM_RawCreateTaskTransaction(benchmark::State& state) {
    sqlite::Connection c = raw_store_connection("raw-create");
    std::int64_t n = 0;
    for (auto _ : state) {
        const std::string id = fmt::format("task-{}", ++n);
        bool ok = c.execute("BEGIN DEFERRED").has_value() &&
                  c.run("INSERT INTO tasks(id, conversation_id, expert_id, title, status, progress, timeout_ms, "
                        "max_attempts, retry_backoff_ms, created_at_ms, updated_at_ms) "
                        "VALUES(?1, 'conversation-1', 'designer', 'Product images', 'queued', 0, 900000, 3, 5000, ?2, ?2)",
                        id, n)
                      .has_value() &&
                  c.run("INSERT INTO task_steps(id, task_id, step_order, title, status) VALUES(?1, ?2, 0, 'Plan', 'queued')",
                        id + "-plan", id)
                      .has_value() &&
                  c.run("INSERT INTO task_steps(id, task_id, step_order, title, status) VALUES(?1, ?2, 1, 'Render', 'queued')",
                        id + "-render", id)
                      .has_value() &&
                  c.run("INSERT INTO task_events(task_id, entity_type, entity_id, event_type, from_status, to_status, "
                        "payload_json, created_at_ms) VALUES(?1, 'task', ?1, 'task_created', NULL, 'queued', '{}', ?2)",
                        id, n)
                      .has_value() &&
                  c.execute("COMMIT").has_value();
        check(ok, "raw create");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RawTransitionTransaction(benchmark::State& state) {
    sqlite::Connection c = raw_store_connection("raw-transition");
    check(c.run("INSERT INTO tasks(id, conversation_id, expert_id, title, status, created_at_ms, updated_at_ms) "
                "VALUES('task', 'c', 'e', 't', 'queued', 0, 0)")
              .has_value(),
          "seed");
    bool paused = false;
    std::int64_t n = 0;
    for (auto _ : state) {
        const char* from = paused ? "paused" : "queued";
        const char* to = paused ? "queued" : "paused";
        bool ok = false;
        if (c.execute("BEGIN DEFERRED")) {
            auto stmt = c.cached("SELECT status FROM tasks WHERE id = ?1");
            ok = stmt && stmt->bind(1, "task").step().value_or(false);
        }
        ok = ok &&
             c.run("UPDATE tasks SET status = ?1, progress = CASE WHEN ?2 >= 0 THEN ?2 ELSE progress END, "
                   "deadline_at_ms = NULL, updated_at_ms = ?3 WHERE id = ?4",
                   to, -1, ++n, "task")
                 .has_value() &&
             c.run("INSERT INTO task_events(task_id, entity_type, entity_id, event_type, from_status, to_status, "
                   "payload_json, created_at_ms) VALUES('task', 'task', 'task', 'task_status_changed', ?1, ?2, '{}', ?3)",
                   from, to, n)
                 .has_value() &&
             c.execute("COMMIT").has_value();
        check(ok, "raw transition");
        paused = !paused;
    }
    state.SetItemsProcessed(state.iterations());
}

// --- latency under load: `task` reads while four threads write, writes while eight threads read.
// Idle and loaded rounds alternate, so both see the same conditions of the machine.

// Threads that run `work(thread, round)` in a loop while the load is on.
class Load {
public:
    template <class Work>
    Load(int threads, Work work) {
        for (int t = 0; t < threads; ++t) {
            threads_.emplace_back([this, work, t] {
                for (std::int64_t n = 1; !stop_.load();) {
                    busy_.fetch_add(1);
                    if (!on_.load()) {
                        busy_.fetch_sub(1);
                        on_.wait(false);
                        continue;
                    }
                    work(t, n++);
                    busy_.fetch_sub(1);
                    rounds_.fetch_add(1, std::memory_order_relaxed);
                }
            });
        }
    }
    ~Load() {
        stop_ = true;
        switch_on();
        for (auto& thread : threads_) thread.join();
    }

    void switch_on() {
        on_ = true;
        on_.notify_all();
    }
    // Returns once no thread is inside `work`.
    void switch_off() {
        on_ = false;
        while (busy_.load() != 0) std::this_thread::yield();
    }
    std::int64_t rounds() const { return rounds_.load(); }

private:
    std::atomic<bool> on_{false};
    std::atomic<bool> stop_{false};
    std::atomic<int> busy_{0};
    std::atomic<std::int64_t> rounds_{0};
    std::vector<std::thread> threads_;
};

double percentile(std::vector<double>& samples, double q) {
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
}

// Times `operation(i)` in rounds of `per_round`, alternately without and with the load running, and
// reports the p50 and p99 of each side in microseconds.
template <class Operation>
void measure_under_load(benchmark::State& state, Load& load, int rounds, int per_round, Operation operation) {
    std::vector<double> idle;
    std::vector<double> loaded;
    int i = 0;
    for (int round = 0; round < 2 * rounds; ++round) {
        const bool with_load = round % 2 == 1;
        if (with_load) {
            load.switch_on();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the load get going
        }
        std::vector<double>& samples = with_load ? loaded : idle;
        for (int k = 0; k < per_round; ++k, ++i) {
            const auto start = Clock::now();
            operation(i);
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        if (with_load) load.switch_off();
    }
    state.counters["idle_p50_us"] = percentile(idle, 0.50);
    state.counters["idle_p99_us"] = percentile(idle, 0.99);
    state.counters["loaded_p50_us"] = percentile(loaded, 0.50);
    state.counters["loaded_p99_us"] = percentile(loaded, 0.99);
    state.counters["load_rounds"] = static_cast<double>(load.rounds());
}

void BM_ReadLatencyWhileWriting(benchmark::State& state) {
    const int writers = static_cast<int>(state.range(0));
    auto store = open_store(fresh_path("read-latency"));
    must(task_engine::create_task(*store, two_step_task("read-me")));
    for (int w = 0; w < writers; ++w)
        must(task_engine::create_task(*store, two_step_task(fmt::format("writer-{}", w))));
    // Each writer alternates the two kinds of job: a creation and a status transition.
    Load load(writers, [&store](int w, std::int64_t n) {
        const std::string id = fmt::format("writer-{}", w);
        if (n % 2 == 0) {
            must(task_engine::create_task(*store, two_step_task(fmt::format("{}-{}", id, n))));
        } else {
            must(task_engine::transition_task(*store, id,
                                              n % 4 == 1 ? TaskStatus::Paused : TaskStatus::Queued, "{}"));
        }
    });
    for (auto _ : state) {
        measure_under_load(state, load, 20, 1'000, [&](int) {
            benchmark::DoNotOptimize(must(task_engine::task(*store, "read-me")));
        });
    }
}

void BM_WriteLatencyWhileReading(benchmark::State& state) {
    const int readers = static_cast<int>(state.range(0));
    auto store = open_store(fresh_path("write-latency"));
    must(task_engine::create_task(*store, two_step_task("read-me")));
    Load load(readers, [&store](int, std::int64_t) {
        benchmark::DoNotOptimize(must(task_engine::task(*store, "read-me")));
    });
    for (auto _ : state) {
        measure_under_load(state, load, 20, 500, [&](int i) {
            must(tool_rows::set_execution_mode(*store, "designer", i % 2 == 0 ? "auto" : "confirm"));
        });
    }
}

// --- start-up recovery of 10,000 running tasks

void BM_RecoverInterruptedTasks(benchmark::State& state) {
    constexpr int kTasks = 10'000;
    auto store = open_store(fresh_path("recover"));
    for (int i = 0; i < kTasks; ++i)
        must(task_engine::create_task(*store, two_step_task(fmt::format("task-{:05}", i))));
    RecoveryReport report;
    for (auto _ : state) {
        state.PauseTiming();
        must(store->write([](sqlite::Connection& c) -> StoreResult<void> {
            auto done = c.execute_script(
                "UPDATE tasks SET status = 'running', attempt = 1;"
                "UPDATE task_steps SET status = 'running' WHERE step_order = 0;");
            if (!done) return std::unexpected(TaskStoreError(done.error()));
            return {};
        }));
        state.ResumeTiming();
        report = must(task_engine::recover_interrupted_tasks(*store));
    }
    check(report.requeued_tasks == kTasks && report.requeued_steps == kTasks, "recovery counts");
    state.counters["tasks"] = kTasks;
}

// --- opening a migrated database with 1,000,000 task events

constexpr int kLegacyEvents = 1'000'000;

// A file in the layout before the execution-policy columns, with a large event log.
void write_legacy_database(const fs::path& path) {
    auto c = sqlite::Connection::open(path);
    check(c.has_value(), "legacy open");
    check(c->execute_script(R"sql(
        PRAGMA journal_mode = WAL;
        CREATE TABLE tasks (
            id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, expert_id TEXT NOT NULL, title TEXT NOT NULL,
            status TEXT NOT NULL, progress INTEGER NOT NULL DEFAULT 0 CHECK(progress BETWEEN 0 AND 100),
            current_step_id TEXT, created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL);
        CREATE TABLE task_events (
            sequence INTEGER PRIMARY KEY AUTOINCREMENT, task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
            entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, event_type TEXT NOT NULL, from_status TEXT,
            to_status TEXT NOT NULL, payload_json TEXT NOT NULL DEFAULT '{}', created_at_ms INTEGER NOT NULL);
        CREATE INDEX idx_task_events_task_sequence ON task_events(task_id, sequence);
        BEGIN;
    )sql").has_value(), "legacy schema");
    constexpr int kTasks = 10'000;
    for (int t = 0; t < kTasks; ++t)
        check(c->run("INSERT INTO tasks VALUES(?1, 'c', 'e', 'Legacy task', 'completed', 100, NULL, ?2, ?2)",
                     fmt::format("legacy-{:05}", t), t)
                  .has_value(),
              "legacy task");
    for (int e = 0; e < kLegacyEvents; ++e)
        check(c->run("INSERT INTO task_events(task_id, entity_type, entity_id, event_type, from_status, to_status, "
                     "payload_json, created_at_ms) VALUES(?1, 'task', ?1, 'task_progress_updated', 'running', "
                     "'running', '{\"progress\":50}', ?2)",
                     fmt::format("legacy-{:05}", e % kTasks), e)
                  .has_value(),
              "legacy event");
    check(c->execute("COMMIT").has_value(), "legacy commit");
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0.0 : samples[samples.size() / 2];
}

double open_and_close_ms(const fs::path& path) {
    const auto start = Clock::now();
    { auto store = open_store(path); }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Opens an empty store and the migrated one in turn, so both see the same disk and cache conditions;
// each open includes the close (joining the writer, checkpointing the write-ahead log).
void BM_OpenTime(benchmark::State& state) {
    const fs::path empty = fresh_path("open-empty");
    { open_store(empty); }
    const fs::path migrated = fresh_path("open-migrated");
    write_legacy_database(migrated);
    const double first_open_ms = open_and_close_ms(migrated);  // migrates the file

    std::vector<double> empty_ms;
    std::vector<double> migrated_ms;
    for (auto _ : state) {
        empty_ms.push_back(open_and_close_ms(empty));
        migrated_ms.push_back(open_and_close_ms(migrated));
    }
    state.counters["empty_ms"] = median(empty_ms);
    state.counters["migrated_ms"] = median(migrated_ms);
    state.counters["first_open_ms"] = first_open_ms;
    state.counters["events"] = kLegacyEvents;
}

// --- ratios

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            Result& r = results[run.benchmark_name()];
            r.seconds_per_iteration = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            for (const auto& [name, counter] : run.counters) r.counters[name] = counter.value;
        }
    }

    struct Result {
        double seconds_per_iteration = 0;
        std::map<std::string, double> counters;
    };
    std::map<std::string, Result> results;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("raw_sqlite_insert", BM_RawInsert)->UseRealTime();
    benchmark::RegisterBenchmark("writer_insert_job", BM_WriterInsertJob)->UseRealTime();
    benchmark::RegisterBenchmark("create_task_two_steps", BM_CreateTaskTwoSteps)->UseRealTime();
    benchmark::RegisterBenchmark("transition_task", BM_TransitionTask)->UseRealTime();
    benchmark::RegisterBenchmark("raw_sqlite_create_task_transaction", BM_RawCreateTaskTransaction)->UseRealTime();
    benchmark::RegisterBenchmark("raw_sqlite_transition_transaction", BM_RawTransitionTransaction)->UseRealTime();
    benchmark::RegisterBenchmark("task_read_latency_while_writing", BM_ReadLatencyWhileWriting)
        ->Arg(4)
        ->Iterations(1)
        ->UseRealTime();
    benchmark::RegisterBenchmark("write_latency_while_reading", BM_WriteLatencyWhileReading)
        ->Arg(8)
        ->Iterations(1)
        ->UseRealTime();
    benchmark::RegisterBenchmark("recover_10000_running_tasks", BM_RecoverInterruptedTasks)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("open_empty_and_migrated_1m_events", BM_OpenTime)
        ->Iterations(200)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fs::remove_all(bench_root());

    // Results by the name a benchmark was registered with (the reporter adds "/real_time" and the like).
    auto result = [&](const std::string& name) -> const RatioReporter::Result* {
        for (const auto& [full, found] : reporter.results)
            if (full == name || full.starts_with(name + "/")) return &found;
        return nullptr;
    };
    auto seconds = [&](const std::string& name) {
        const auto* found = result(name);
        return found != nullptr ? found->seconds_per_iteration : 0.0;
    };
    auto counter = [&](const std::string& name, const std::string& key) {
        const auto* found = result(name);
        if (found == nullptr) return 0.0;
        auto value = found->counters.find(key);
        return value != found->counters.end() ? value->second : 0.0;
    };
    // "not run" when a filter left out a benchmark the line needs.
    auto ratio_text = [](double a, double b) { return a > 0 && b > 0 ? fmt::format("{:.2f}x", a / b) : "not run"; };

    const double raw = seconds("raw_sqlite_insert");
    const double insert_job = seconds("writer_insert_job");
    const double create_job = seconds("create_task_two_steps");
    const double transition_job = seconds("transition_task");
    std::printf("\nRatios (goal in brackets)\n");
    std::printf("  write jobs per second / raw autocommit inserts per second  [>= 0.5x]\n");
    std::printf("    single-row insert job:              %s\n", ratio_text(raw, insert_job).c_str());
    std::printf("    create_task, 2 steps (4 rows):      %s  (rows per second: %s)\n",
                ratio_text(raw, create_job).c_str(), ratio_text(4 * raw, create_job).c_str());
    std::printf("    transition_task (update + event):   %s  (rows per second: %s)\n",
                ratio_text(raw, transition_job).c_str(), ratio_text(2 * raw, transition_job).c_str());
    std::printf("  the same transaction through the writer / run directly on raw SQLite\n");
    std::printf("    create_task:     %s\n", ratio_text(seconds("raw_sqlite_create_task_transaction"), create_job).c_str());
    std::printf("    transition_task: %s\n",
                ratio_text(seconds("raw_sqlite_transition_transaction"), transition_job).c_str());
    const double read_idle = counter("task_read_latency_while_writing/4", "idle_p99_us");
    const double read_loaded = counter("task_read_latency_while_writing/4", "loaded_p99_us");
    std::printf("  task read p99 with 4 threads writing / idle p99: %s (%.1f us / %.1f us)  [<= 2x]\n",
                ratio_text(read_loaded, read_idle).c_str(), read_loaded, read_idle);
    const double write_idle = counter("write_latency_while_reading/8", "idle_p99_us");
    const double write_loaded = counter("write_latency_while_reading/8", "loaded_p99_us");
    std::printf("  set_execution_mode p99 with 8 threads reading / idle p99: %s (%.1f us / %.1f us)  [<= 2x]\n",
                ratio_text(write_loaded, write_idle).c_str(), write_loaded, write_idle);
    std::printf("  recover_interrupted_tasks, 10,000 running tasks: %.1f ms\n",
                seconds("recover_10000_running_tasks") * 1e3);
    const double empty_open = counter("open_empty_and_migrated_1m_events", "empty_ms");
    const double migrated_open = counter("open_empty_and_migrated_1m_events", "migrated_ms");
    std::printf("  open of migrated store (1,000,000 events) / open of empty store, medians: %s (%.2f ms / %.2f ms)  "
                "[<= 1.5x]\n",
                ratio_text(migrated_open, empty_open).c_str(), migrated_open, empty_open);
    std::printf("  first (migrating) open of that file: %.2f ms\n",
                counter("open_empty_and_migrated_1m_events", "first_open_ms"));
    return 0;
}
