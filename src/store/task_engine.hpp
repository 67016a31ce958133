#pragma once

// The task store: the application's one SQLite database. `TaskStore::open` creates or migrates the
// file, opens the read connections and starts the single writer; every write is one job on that
// writer, every read borrows a read connection on the calling thread and sees one snapshot.
//
// TaskStore itself only opens the database and runs reads and writes. Every store operation is a free
// function of its module, taking the store first: the tasks and steps below (task_engine_tasks.cpp),
// the other row families in their own files under store/. All of them build on TaskStore::read /
// TaskStore::write, in_transaction, read_status and append_event.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json_record.hpp"
#include "store/sqlite.hpp"
#include "store/sqlite_writer.hpp"
#include "store/task_store_error.hpp"

namespace nuvra {

struct NewTaskStep {
    std::string id;
    std::string title;
};

struct NewTask {
    std::string id;
    std::string conversation_id;
    std::string expert_id;
    std::string title;
    std::vector<NewTaskStep> steps;  // in execution order
    std::int64_t timeout_ms = 900'000;
    std::uint32_t max_attempts = 3;
    std::int64_t retry_backoff_ms = 5'000;
};

// A task as read back.
struct StoredTask {
    std::string id;
    TaskStatus status = TaskStatus::Queued;
    std::uint8_t progress = 0;
    std::optional<std::string> current_step_id;
    std::uint32_t attempt = 0;
    std::uint32_t max_attempts = 0;
    std::optional<std::int64_t> deadline_at_ms;
    std::optional<std::int64_t> next_retry_at_ms;
    std::optional<std::string> checkpoint_json;  // exactly as stored

    bool operator==(const StoredTask&) const = default;
};

// What start-up recovery did.
struct RecoveryReport {
    std::uint32_t requeued_tasks = 0;
    std::uint32_t failed_tasks = 0;
    std::uint32_t requeued_steps = 0;  // steps of failed tasks are not counted

    bool operator==(const RecoveryReport&) const = default;
};

// The latest tool call of a task, as the page receives it.
struct TaskToolSummary {
    std::string task_id;
    std::string step_id;
    std::string status;

    bool operator==(const TaskToolSummary&) const = default;

    static constexpr std::string_view record_name = "TaskToolSummary";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("taskId", &TaskToolSummary::task_id),
                          json_record::field("stepId", &TaskToolSummary::step_id),
                          json_record::field("status", &TaskToolSummary::status)};
    }
};

class TaskStore {
public:
    // Creates the parent directory and the file when missing, sets up the writer's connection, creates
    // and migrates the schema, runs the start-up clean-ups, opens the read connections and starts the
    // writer thread.
    static StoreResult<std::shared_ptr<TaskStore>> open(const std::filesystem::path& database_path);

    TaskStore(const TaskStore&) = delete;
    TaskStore& operator=(const TaskStore&) = delete;
    // Stops the writer (jobs still queued get WriterStopped) and waits for its thread.
    ~TaskStore();

    // Runs `fn(sqlite::Connection&)` on a read connection on the calling thread, inside one read
    // transaction, so all of its statements see the same snapshot: every write job before it whole,
    // none after it. `fn` returns StoreResult<T>. A poisoned store gives LockPoisoned (and a throwing
    // `fn` poisons it).
    template <class Fn>
    auto read(Fn&& fn) const -> std::invoke_result_t<Fn&, sqlite::Connection&>;

    // Runs `job(sqlite::Connection&)` as one job on the writer thread and waits for its StoreResult<T>.
    template <class Job>
    auto write(Job&& job) const {
        return writer_->execute(std::forward<Job>(job));
    }

    // A sending end of the writer queue for components that run their own jobs.
    SqliteWriteHandle write_handle() const { return writer_->handle(); }

    // How many read connections the store opens: reads beyond this many at once wait their turn. Each
    // connection reading at the same time as the writer slows its commits (all connections to one file
    // share SQLite's lock bookkeeping), so the pool stays small: in bench/store_bench, with eight threads
    // reading without pause, two connections keep a write's p99 near three times its idle value, four
    // near five times.
    static constexpr std::size_t kReadConnections = 2;

private:
    TaskStore(std::shared_ptr<StoreConnections> connections, std::unique_ptr<SqliteWriter> writer);

    // Declared first so it goes last: the writer thread is joined before the store lets go of the connections.
    std::shared_ptr<StoreConnections> connections_;
    std::unique_ptr<SqliteWriter> writer_;
};

namespace task_engine {

enum class Begin { Deferred, Immediate };

StoreResult<void> begin(sqlite::Connection& connection, Begin kind);
StoreResult<void> commit(sqlite::Connection& connection);

// Runs `body()` (returning StoreResult<T>) inside one transaction: commits on success; on any failure,
// the failed COMMIT included, rolls back and returns the first error.
template <class Body>
auto in_transaction(sqlite::Connection& connection, Begin kind, Body&& body) -> std::invoke_result_t<Body&> {
    if (auto begun = begin(connection, kind); !begun) return std::unexpected(std::move(begun.error()));
    auto result = body();
    if (result) {
        if (auto committed = commit(connection); !committed) result = std::unexpected(std::move(committed.error()));
    }
    if (!result) connection.rollback_quietly();
    return result;
}

// The two tables whose rows carry a TaskStatus.
enum class StatusTable { Tasks, TaskSteps };

// The parsed status of one row; NotFound with `entity` when there is no row.
StoreResult<TaskStatus> read_status(sqlite::Connection& connection, StatusTable table, std::string_view id,
                                    std::string_view entity);

struct TaskEvent {
    std::string_view task_id;
    std::string_view entity_type;  // "task" or "step"
    std::string_view entity_id;
    std::string_view event_type;
    std::optional<TaskStatus> from;
    TaskStatus to = TaskStatus::Queued;
    std::string_view payload_json;  // must be JSON; stored unchanged
    std::int64_t at_ms = 0;
};

// Appends one row to task_events inside the caller's transaction; a payload that is not JSON gives
// InvalidTask "event payload must be JSON: {}".
StoreResult<void> append_event(sqlite::Connection& connection, const TaskEvent& event);

// ASCII letters, digits, "-", "." and "_", 1 to 128 bytes.
bool is_valid_record_id(std::string_view id);

// A JSON value as a column stores it: compact, keys sorted. Text that would not read back (a string
// that is not UTF-8) is InvalidTask with the reader's message.
StoreResult<std::string> json_text(const json_record::Json& value);

// --- tasks and steps

StoreResult<void> create_task(const TaskStore& store, const NewTask& task);
StoreResult<StoredTask> task(const TaskStore& store, std::string_view task_id);
// Blank ids are dropped; ids without a row are simply missing; rows in the database's order.
StoreResult<std::vector<StoredTask>> tasks_by_ids(const TaskStore& store,
                                                  const std::vector<std::string>& task_ids);

StoreResult<void> transition_step(const TaskStore& store, std::string_view task_id, std::string_view step_id,
                                  TaskStatus to, std::string_view payload_json);
StoreResult<void> transition_task(const TaskStore& store, std::string_view task_id, TaskStatus to,
                                  std::string_view payload_json);
// What is stored with a task's move, on the writer's connection inside the move's transaction.
using StoredWithMove = std::function<StoreResult<void>(sqlite::Connection&)>;
// As transition_task, and `also` in the same transaction after the move: the task moves only when `also`
// succeeds, and nothing `also` writes stays unless the task moves.
StoreResult<void> transition_task_with(const TaskStore& store, std::string_view task_id, TaskStatus to,
                                       std::string_view payload_json, const StoredWithMove& also);
// Cancels the task unless it has already completed, failed or been cancelled, reading its status and
// moving it in one job: a cancel that meets another cancel, or the task's own end, leaves it as it is
// instead of failing. True when this call cancelled it.
StoreResult<bool> cancel_task_unless_finished(const TaskStore& store, std::string_view task_id,
                                              std::string_view payload_json);
// Progress 0..99 of a running or waiting_review task; a missing checkpoint keeps the stored one.
StoreResult<void> update_task_progress(const TaskStore& store, std::string_view task_id,
                                       std::uint8_t progress,
                                       const std::optional<json_record::Json>& checkpoint);
// queued -> running, spending one attempt and setting the deadline.
StoreResult<void> start_interactive_task(const TaskStore& store, std::string_view task_id,
                                         std::string_view payload_json);
// failed -> queued, with a failed current step, without spending an attempt.
StoreResult<void> reopen_failed_interactive_task(const TaskStore& store, std::string_view task_id);
// Re-queues the tasks left running by the last exit, or fails those that were on their last attempt; either
// way the attempt that the exit cut off is given back.
StoreResult<RecoveryReport> recover_interrupted_tasks(const TaskStore& store);
// Whether the task's last change was its failure by that recovery: the program stopped while it ran, on its
// last attempt, and nothing took it up since.
StoreResult<bool> failed_by_restart(const TaskStore& store, std::string_view task_id);

StoreResult<std::optional<TaskToolSummary>> latest_task_tool_summary(const TaskStore& store,
                                                                     std::string_view task_id);

}  // namespace task_engine

template <class Fn>
auto TaskStore::read(Fn&& fn) const -> std::invoke_result_t<Fn&, sqlite::Connection&> {
    auto outcome = connections_->with_pooled_reader([&fn](sqlite::Connection& connection) {
        return task_engine::in_transaction(connection, task_engine::Begin::Deferred, [&] { return fn(connection); });
    });
    if (!outcome) return std::unexpected(TaskStoreError::lock_poisoned());
    return std::move(*outcome);
}

}  // namespace nuvra
