// Tasks and their steps: creation, status transitions with their event log, progress, the interactive
// start and reopening, start-up recovery, and the reads of tasks.

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_set>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "store/row_mapping.hpp"
#include "store/task_engine.hpp"
#include "store/task_plan.hpp"

namespace nuvra {

// The columns of kSelectStoredTask, in order.
template <>
struct row_mapping::RowFields<StoredTask> {
    static constexpr auto fields() {
        using T = StoredTask;
        return std::tuple{&T::id, &T::status, &T::progress, &T::current_step_id, &T::attempt, &T::max_attempts,
                          &T::deadline_at_ms, &T::next_retry_at_ms, &T::checkpoint_json};
    }
};

template <>
struct row_mapping::RowFields<TaskStepState> {
    static constexpr auto fields() { return std::tuple{&TaskStepState::id, &TaskStepState::status}; }
};

using task_engine::append_event;
using task_engine::Begin;
using task_engine::in_transaction;
using task_engine::read_status;
using task_engine::StatusTable;
using task_engine::TaskEvent;

namespace {

constexpr std::string_view kTaskEntity = "task";
constexpr std::string_view kStepEntity = "task step";

// Whose a task is: its expert and its conversation.
struct TaskOwner {
    std::string expert_id;
    std::string conversation_id;
    static constexpr auto row_fields() { return std::tuple{&TaskOwner::expert_id, &TaskOwner::conversation_id}; }
};

constexpr std::string_view kReopenPayload = R"({"reason":"recover_existing_remote_job"})";
// The event of a task that a start found running on its last attempt, and failed.
constexpr std::string_view kRecoveryExhaustedEvent = "task_recovery_exhausted";

constexpr std::string_view kSelectStoredTask =
    "SELECT id, status, progress, current_step_id, attempt, max_attempts, deadline_at_ms, next_retry_at_ms, "
    "checkpoint_json FROM tasks";
const std::string kSelectTaskById = std::string(kSelectStoredTask) + " WHERE id = ?1";

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

StoreResult<void> check_new_task(const NewTask& task) {
    if (text::is_blank(task.id) || text::is_blank(task.conversation_id) || text::is_blank(task.expert_id) ||
        text::is_blank(task.title))
        return std::unexpected(TaskStoreError::invalid_task("id, conversation, expert and title are required"));
    if (task.steps.empty()) return std::unexpected(TaskStoreError::invalid_task("at least one task step is required"));
    if (task.timeout_ms <= 0 || task.max_attempts == 0 || task.retry_backoff_ms < 0)
        return std::unexpected(TaskStoreError::invalid_task(
            "execution policy must have positive timeout/attempts and non-negative backoff"));
    for (const NewTaskStep& step : task.steps) {
        if (text::is_blank(step.id) || text::is_blank(step.title))
            return std::unexpected(TaskStoreError::invalid_task("step id and title are required"));
    }
    return {};
}

// --- jobs (run on the writer thread)

StoreResult<void> insert_task(sqlite::Connection& c, const NewTask& task, std::int64_t now) {
    auto inserted = c.run(
        "INSERT INTO tasks(id, conversation_id, expert_id, title, status, progress, timeout_ms, max_attempts, "
        "retry_backoff_ms, created_at_ms, updated_at_ms) VALUES(?1, ?2, ?3, ?4, 'queued', 0, ?5, ?6, ?7, ?8, ?8)",
        task.id, task.conversation_id, task.expert_id, task.title, task.timeout_ms, task.max_attempts,
        task.retry_backoff_ms, now);
    if (!inserted) return from_sqlite(inserted);
    for (std::size_t order = 0; order < task.steps.size(); ++order) {
        const NewTaskStep& step = task.steps[order];
        auto step_inserted = c.run(
            "INSERT INTO task_steps(id, task_id, step_order, title, status) VALUES(?1, ?2, ?3, ?4, 'queued')", step.id,
            task.id, static_cast<std::int64_t>(order), step.title);
        if (!step_inserted) return from_sqlite(step_inserted);
    }
    return append_event(c, {.task_id = task.id,
                            .entity_type = "task",
                            .entity_id = task.id,
                            .event_type = "task_created",
                            .from = std::nullopt,
                            .to = TaskStatus::Queued,
                            .payload_json = "{}",
                            .at_ms = now});
}

// The stored status of a step of `task_id`; a step of another task is as missing as no step at all.
StoreResult<TaskStatus> step_status_in_task(sqlite::Connection& c, std::string_view task_id, std::string_view step_id) {
    auto status = row_mapping::optional_row<TaskStatus>(
        c, "SELECT status FROM task_steps WHERE id = ?1 AND task_id = ?2", step_id, task_id);
    if (!status) return std::unexpected(std::move(status.error()));
    if (!*status) return std::unexpected(TaskStoreError::not_found(std::string(kStepEntity), std::string(step_id)));
    return **status;
}

StoreResult<void> move_step(sqlite::Connection& c, std::string_view task_id, std::string_view step_id, TaskStatus to,
                            std::string_view payload, std::int64_t now) {
    auto from = step_status_in_task(c, task_id, step_id);
    if (!from) return std::unexpected(std::move(from.error()));
    if (!can_transition_to(*from, to)) return std::unexpected(TaskStoreError::invalid_transition(*from, to));

    auto updated = c.run(
        "UPDATE task_steps SET status = ?1, "
        "started_at_ms = CASE WHEN ?1 = 'running' THEN COALESCE(started_at_ms, ?2) ELSE started_at_ms END, "
        "finished_at_ms = CASE WHEN ?1 IN ('completed', 'failed', 'cancelled') THEN ?2 ELSE NULL END "
        "WHERE id = ?3",
        task_status_name(to), now, step_id);
    if (!updated) return from_sqlite(updated);
    auto task_updated =
        c.run("UPDATE tasks SET current_step_id = ?1, updated_at_ms = ?2 WHERE id = ?3", step_id, now, task_id);
    if (!task_updated) return from_sqlite(task_updated);
    return append_event(c, {.task_id = task_id,
                            .entity_type = "step",
                            .entity_id = step_id,
                            .event_type = "step_status_changed",
                            .from = *from,
                            .to = to,
                            .payload_json = payload,
                            .at_ms = now});
}

StoreResult<void> move_task(sqlite::Connection& c, std::string_view task_id, TaskStatus to, std::string_view payload,
                            std::int64_t now) {
    auto from = read_status(c, StatusTable::Tasks, task_id, kTaskEntity);
    if (!from) return std::unexpected(std::move(from.error()));
    if (!can_transition_to(*from, to)) return std::unexpected(TaskStoreError::invalid_transition(*from, to));
    const std::int64_t progress = to == TaskStatus::Completed ? 100 : -1;
    auto updated = c.run(
        "UPDATE tasks SET status = ?1, "
        "progress = CASE WHEN ?2 >= 0 THEN ?2 ELSE progress END, "
        "deadline_at_ms = CASE WHEN ?1 IN ('paused', 'completed', 'failed', 'cancelled') THEN NULL "
        "ELSE deadline_at_ms END, "
        "updated_at_ms = ?3 WHERE id = ?4",
        task_status_name(to), progress, now, task_id);
    if (!updated) return from_sqlite(updated);
    return append_event(c, {.task_id = task_id,
                            .entity_type = "task",
                            .entity_id = task_id,
                            .event_type = "task_status_changed",
                            .from = *from,
                            .to = to,
                            .payload_json = payload,
                            .at_ms = now});
}

StoreResult<void> record_progress(sqlite::Connection& c, std::string_view task_id, std::uint8_t progress,
                                  const std::optional<std::string>& checkpoint, std::int64_t now) {
    auto status = read_status(c, StatusTable::Tasks, task_id, kTaskEntity);
    if (!status) return std::unexpected(std::move(status.error()));
    if (*status != TaskStatus::Running && *status != TaskStatus::WaitingReview)
        return std::unexpected(TaskStoreError::invalid_transition(*status, *status));
    auto updated = c.run(
        "UPDATE tasks SET progress = ?1, checkpoint_json = COALESCE(?2, checkpoint_json), updated_at_ms = ?3 "
        "WHERE id = ?4",
        progress, checkpoint, now, task_id);
    if (!updated) return from_sqlite(updated);
    const std::string payload = json_record::dump(json_record::Json{{"progress", progress}});
    return append_event(c, {.task_id = task_id,
                            .entity_type = "task",
                            .entity_id = task_id,
                            .event_type = "task_progress_updated",
                            .from = *status,
                            .to = *status,
                            .payload_json = payload,
                            .at_ms = now});
}

struct AttemptBudget {
    std::uint32_t attempt = 0;
    std::uint32_t max_attempts = 0;
    std::int64_t timeout_ms = 0;

    static constexpr auto row_fields() {
        return std::tuple{&AttemptBudget::attempt, &AttemptBudget::max_attempts, &AttemptBudget::timeout_ms};
    }
};

StoreResult<void> start_task(sqlite::Connection& c, std::string_view task_id, std::string_view payload,
                             std::int64_t now) {
    auto status = read_status(c, StatusTable::Tasks, task_id, kTaskEntity);
    if (!status) return std::unexpected(std::move(status.error()));
    if (*status != TaskStatus::Queued)
        return std::unexpected(TaskStoreError::invalid_transition(*status, TaskStatus::Running));

    auto budget = row_mapping::optional_row<AttemptBudget>(
        c, "SELECT attempt, max_attempts, timeout_ms FROM tasks WHERE id = ?1", task_id);
    if (!budget) return std::unexpected(std::move(budget.error()));
    if (!*budget) return std::unexpected(TaskStoreError::not_found(std::string(kTaskEntity), std::string(task_id)));
    if ((*budget)->attempt >= (*budget)->max_attempts)
        return std::unexpected(TaskStoreError::invalid_task("interactive task has no remaining attempts"));
    const std::int64_t deadline = saturating_add(now, (*budget)->timeout_ms);
    auto updated = c.run(
        "UPDATE tasks SET status = 'running', attempt = attempt + 1, deadline_at_ms = ?1, updated_at_ms = ?2 "
        "WHERE id = ?3",
        deadline, now, task_id);
    if (!updated) return from_sqlite(updated);
    return append_event(c, {.task_id = task_id,
                            .entity_type = "task",
                            .entity_id = task_id,
                            .event_type = "interactive_task_started",
                            .from = TaskStatus::Queued,
                            .to = TaskStatus::Running,
                            .payload_json = payload,
                            .at_ms = now});
}

StoreResult<std::optional<std::string>> current_step_of(sqlite::Connection& c, std::string_view task_id) {
    auto step = row_mapping::optional_row<std::optional<std::string>>(
        c, "SELECT current_step_id FROM tasks WHERE id = ?1", task_id);
    if (!step) return std::unexpected(std::move(step.error()));
    return std::move(*step).value_or(std::nullopt);
}

StoreResult<void> reopen_task(sqlite::Connection& c, std::string_view task_id, std::int64_t now) {
    auto status = read_status(c, StatusTable::Tasks, task_id, kTaskEntity);
    if (!status) return std::unexpected(std::move(status.error()));
    if (*status != TaskStatus::Failed)
        return std::unexpected(TaskStoreError::invalid_transition(*status, TaskStatus::Queued));
    // A task that could not be started again stays failed instead of waiting queued for ever.
    auto budget = row_mapping::optional_row<AttemptBudget>(
        c, "SELECT attempt, max_attempts, timeout_ms FROM tasks WHERE id = ?1", task_id);
    if (!budget) return std::unexpected(std::move(budget.error()));
    if (*budget && (*budget)->attempt >= (*budget)->max_attempts)
        return std::unexpected(TaskStoreError::invalid_task("interactive task has no remaining attempts"));
    auto updated = c.run(
        "UPDATE tasks SET status = 'queued', deadline_at_ms = NULL, next_retry_at_ms = NULL, updated_at_ms = ?1 "
        "WHERE id = ?2",
        now, task_id);
    if (!updated) return from_sqlite(updated);

    auto step_id = current_step_of(c, task_id);
    if (!step_id) return std::unexpected(std::move(step_id.error()));
    if (*step_id) {
        auto step_status = read_status(c, StatusTable::TaskSteps, **step_id, kStepEntity);
        if (!step_status) return std::unexpected(std::move(step_status.error()));
        if (*step_status == TaskStatus::Failed) {
            auto step_updated = c.run(
                "UPDATE task_steps SET status = 'queued', error_message = NULL, started_at_ms = NULL, "
                "finished_at_ms = NULL WHERE id = ?1",
                **step_id);
            if (!step_updated) return from_sqlite(step_updated);
            auto appended = append_event(c, {.task_id = task_id,
                                             .entity_type = "step",
                                             .entity_id = **step_id,
                                             .event_type = "interactive_step_reopened",
                                             .from = TaskStatus::Failed,
                                             .to = TaskStatus::Queued,
                                             .payload_json = kReopenPayload,
                                             .at_ms = now});
            if (!appended) return appended;
        }
    }
    return append_event(c, {.task_id = task_id,
                            .entity_type = "task",
                            .entity_id = task_id,
                            .event_type = "interactive_task_reopened",
                            .from = TaskStatus::Failed,
                            .to = TaskStatus::Queued,
                            .payload_json = kReopenPayload,
                            .at_ms = now});
}

struct RunningTask {
    std::string id;
    std::uint32_t attempt = 0;
    std::uint32_t max_attempts = 0;

    static constexpr auto row_fields() {
        return std::tuple{&RunningTask::id, &RunningTask::attempt, &RunningTask::max_attempts};
    }
};

StoreResult<std::vector<RunningTask>> running_tasks(sqlite::Connection& c) {
    return row_mapping::all_rows<RunningTask>(
        c, "SELECT id, attempt, max_attempts FROM tasks WHERE status = 'running' ORDER BY created_at_ms, id");
}

StoreResult<std::vector<std::string>> running_steps(sqlite::Connection& c, std::string_view task_id) {
    return row_mapping::all_rows<std::string>(
        c, "SELECT id FROM task_steps WHERE task_id = ?1 AND status = 'running'", task_id);
}

// The attempt that the exit cut off has not failed and is given back: real failures alone use up a task's
// attempts. A task that was on its last attempt still ends failed here, since only its owner can resume the
// work, by reopening it. The events keep the number of the attempt that was cut off.
StoreResult<void> recover_task(sqlite::Connection& c, const RunningTask& task, std::int64_t now,
                               RecoveryReport& report) {
    const bool requeue = task.attempt < task.max_attempts;
    const TaskStatus next = requeue ? TaskStatus::Queued : TaskStatus::Failed;
    auto updated = c.run(
        "UPDATE tasks SET status = ?1, attempt = MAX(attempt - 1, 0), deadline_at_ms = NULL, "
        "next_retry_at_ms = NULL, updated_at_ms = ?2 WHERE id = ?3",
        task_status_name(next), now, task.id);
    if (!updated) return from_sqlite(updated);
    const std::string payload = json_record::dump(json_record::Json{{"attempt", task.attempt},
                                                                    {"checkpoint_preserved", true},
                                                                    {"max_attempts", task.max_attempts},
                                                                    {"reason", "application_restart"}});
    auto appended = append_event(c, {.task_id = task.id,
                                     .entity_type = "task",
                                     .entity_id = task.id,
                                     .event_type = requeue ? "task_recovered" : kRecoveryExhaustedEvent,
                                     .from = TaskStatus::Running,
                                     .to = next,
                                     .payload_json = payload,
                                     .at_ms = now});
    if (!appended) return appended;

    auto steps = running_steps(c, task.id);
    if (!steps) return std::unexpected(std::move(steps.error()));
    // A step failed along with its task has finished, like every other step entering a final status.
    const std::optional<std::int64_t> finished_at = requeue ? std::nullopt : std::optional(now);
    for (const std::string& step_id : *steps) {
        auto step_updated =
            c.run("UPDATE task_steps SET status = ?1, finished_at_ms = ?2 WHERE id = ?3", task_status_name(next),
                  finished_at, step_id);
        if (!step_updated) return from_sqlite(step_updated);
        auto step_event = append_event(c, {.task_id = task.id,
                                           .entity_type = "step",
                                           .entity_id = step_id,
                                           .event_type = "step_recovered",
                                           .from = TaskStatus::Running,
                                           .to = next,
                                           .payload_json = payload,
                                           .at_ms = now});
        if (!step_event) return step_event;
    }
    if (requeue) {
        ++report.requeued_tasks;
        report.requeued_steps += static_cast<std::uint32_t>(steps->size());
    } else {
        ++report.failed_tasks;
    }
    return {};
}

StoreResult<RecoveryReport> recover_all(sqlite::Connection& c, std::int64_t now) {
    auto tasks = running_tasks(c);
    if (!tasks) return std::unexpected(std::move(tasks.error()));
    RecoveryReport report;
    for (const RunningTask& task : *tasks) {
        if (auto recovered = recover_task(c, task, now, report); !recovered)
            return std::unexpected(std::move(recovered.error()));
    }
    return report;
}

// --- reads

StoreResult<std::vector<StoredTask>> select_tasks(sqlite::Connection& c, const std::vector<std::string_view>& ids) {
    // One placeholder per id, in slices that stay well below SQLite's limit on bound parameters.
    constexpr std::size_t kSlice = 500;
    std::vector<StoredTask> tasks;
    for (std::size_t first = 0; first < ids.size(); first += kSlice) {
        const std::size_t count = std::min(kSlice, ids.size() - first);
        std::string sql(kSelectStoredTask);
        sql += " WHERE id IN (";
        for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ",?";
        sql += ")";
        auto stmt = c.prepare(sql);
        if (!stmt) return from_sqlite(stmt);
        for (std::size_t i = 0; i < count; ++i) stmt->bind(static_cast<int>(i + 1), ids[first + i]);
        auto slice = row_mapping::all_rows<StoredTask>(*stmt);
        if (!slice) return std::unexpected(std::move(slice.error()));
        std::ranges::move(*slice, std::back_inserter(tasks));
    }
    return tasks;
}

// A tool call that shows the task drove the browser: the browser tool itself, or a store-manager
// route whose output chose browser automation.
bool is_browser_tool_call(std::string_view tool_id, const std::optional<std::string>& output_json) {
    if (tool_id == "browser.execute") return true;
    if (!output_json) return false;
    auto output = json_record::parse(*output_json);
    if (!output || !output->is_object()) return false;
    auto route = output->find("route");
    return route != output->end() && route->is_string() && route->get_ref<const std::string&>() == "browser_automation";
}

struct ToolCallOutput {
    std::string tool_id;
    std::optional<std::string> output_json;

    static constexpr auto row_fields() { return std::tuple{&ToolCallOutput::tool_id, &ToolCallOutput::output_json}; }
};

StoreResult<bool> task_used_browser(sqlite::Connection& c, std::string_view task_id) {
    // An output that is not text counts as none.
    auto stmt = row_mapping::query(
        c,
        "SELECT tool_id, CASE WHEN typeof(output_json) = 'text' THEN output_json END FROM tool_calls "
        "WHERE task_id = ?1 AND tool_id IN ('browser.execute', 'nuvra.store_manager_route')",
        task_id);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
        auto call = row_mapping::next_row<ToolCallOutput>(*stmt);
        if (!call) return std::unexpected(std::move(call.error()));
        if (!*call) return false;
        if (is_browser_tool_call((*call)->tool_id, (*call)->output_json)) return true;
    }
}

StoreResult<std::optional<TaskToolSummary>> latest_tool_call(sqlite::Connection& c, std::string_view task_id) {
    return row_mapping::optional_row<TaskToolSummary>(
        c,
        "SELECT task_id, step_id, status FROM tool_calls WHERE task_id = ?1 "
        "ORDER BY created_at_ms DESC, call_id DESC LIMIT 1",
        task_id);
}

}  // namespace

namespace task_engine {

// Argument checks here, on the caller's thread; the rest in one job.

StoreResult<void> create_task(const TaskStore& store, const NewTask& task) {
    if (auto checked = check_new_task(task); !checked) return checked;
    return store.write([&task](sqlite::Connection& c) {
        const std::int64_t now = clock::now_ms();
        return in_transaction(c, Begin::Deferred, [&] { return insert_task(c, task, now); });
    });
}

StoreResult<StoredTask> task(const TaskStore& store, std::string_view task_id) {
    return store.read([task_id](sqlite::Connection& c) -> StoreResult<StoredTask> {
        auto task = row_mapping::optional_row<StoredTask>(c, kSelectTaskById, task_id);
        if (!task) return std::unexpected(std::move(task.error()));
        if (!*task) return std::unexpected(TaskStoreError::not_found(std::string(kTaskEntity), std::string(task_id)));
        return std::move(**task);
    });
}

StoreResult<TaskPlan> task_plan(const TaskStore& store, std::string_view task_id) {
    return store.read([task_id](sqlite::Connection& c) -> StoreResult<TaskPlan> {
        auto owner = row_mapping::optional_row<TaskOwner>(c, "SELECT expert_id, conversation_id FROM tasks WHERE id = ?1",
                                                          task_id);
        if (!owner) return std::unexpected(std::move(owner.error()));
        if (!*owner) return std::unexpected(TaskStoreError::not_found(std::string(kTaskEntity), std::string(task_id)));
        auto steps = row_mapping::all_rows<TaskStepState>(
            c, "SELECT id, status FROM task_steps WHERE task_id = ?1 ORDER BY step_order", task_id);
        if (!steps) return std::unexpected(std::move(steps.error()));
        return TaskPlan{std::move((*owner)->expert_id), std::move((*owner)->conversation_id), std::move(*steps)};
    });
}

StoreResult<std::vector<StoredTask>> tasks_by_ids(const TaskStore& store,
                                                  const std::vector<std::string>& task_ids) {
    std::vector<std::string_view> ids;
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : task_ids) {
        if (!text::is_blank(id) && seen.insert(id).second) ids.push_back(id);
    }
    if (ids.empty()) return std::vector<StoredTask>{};
    return store.read([&ids](sqlite::Connection& c) { return select_tasks(c, ids); });
}

StoreResult<void> transition_step(const TaskStore& store, std::string_view task_id, std::string_view step_id,
                                  TaskStatus to, std::string_view payload_json) {
    return store.write([&](sqlite::Connection& c) {
        const std::int64_t now = clock::now_ms();
        return in_transaction(c, Begin::Deferred, [&] { return move_step(c, task_id, step_id, to, payload_json, now); });
    });
}

StoreResult<void> transition_task(const TaskStore& store, std::string_view task_id, TaskStatus to,
                                  std::string_view payload_json) {
    return transition_task_with(store, task_id, to, payload_json,
                                [](sqlite::Connection&) -> StoreResult<void> { return {}; });
}

StoreResult<void> transition_task_with(const TaskStore& store, std::string_view task_id, TaskStatus to,
                                       std::string_view payload_json, const StoredWithMove& also) {
    return store.write([&](sqlite::Connection& c) {
        const std::int64_t now = clock::now_ms();
        return in_transaction(c, Begin::Deferred, [&]() -> StoreResult<void> {
            if (auto moved = move_task(c, task_id, to, payload_json, now); !moved) return moved;
            return also(c);
        });
    });
}

StoreResult<bool> cancel_task_unless_finished(const TaskStore& store, std::string_view task_id,
                                              std::string_view payload_json) {
    return store.write([&](sqlite::Connection& c) {
        const std::int64_t now = clock::now_ms();
        return in_transaction(c, Begin::Immediate, [&]() -> StoreResult<bool> {
            auto status = read_status(c, StatusTable::Tasks, task_id, kTaskEntity);
            if (!status) return std::unexpected(std::move(status.error()));
            if (*status == TaskStatus::Completed || *status == TaskStatus::Failed || *status == TaskStatus::Cancelled)
                return false;
            if (auto moved = move_task(c, task_id, TaskStatus::Cancelled, payload_json, now); !moved)
                return std::unexpected(std::move(moved.error()));
            return true;
        });
    });
}

StoreResult<void> update_task_progress(const TaskStore& store, std::string_view task_id,
                                       std::uint8_t progress,
                                       const std::optional<json_record::Json>& checkpoint) {
    if (progress > 99)
        return std::unexpected(TaskStoreError::invalid_task("running task progress must be between 0 and 99"));
    std::optional<std::string> checkpoint_json;
    if (checkpoint) {
        checkpoint_json = json_record::dump(*checkpoint);
        // Text that would not read back as JSON (a string holding invalid UTF-8) is refused here.
        if (auto readable = json_record::parse_node(*checkpoint_json); !readable)
            return std::unexpected(TaskStoreError::invalid_task(text::fill("checkpoint must be JSON: {}", readable.error())));
    }
    return store.write([&](sqlite::Connection& c) {
        const std::int64_t now = clock::now_ms();
        return in_transaction(c, Begin::Deferred,
                              [&] { return record_progress(c, task_id, progress, checkpoint_json, now); });
    });
}

StoreResult<void> start_interactive_task(const TaskStore& store, std::string_view task_id,
                                         std::string_view payload_json) {
    return store.write([&](sqlite::Connection& c) {
        const std::int64_t now = clock::now_ms();
        return in_transaction(c, Begin::Immediate, [&] { return start_task(c, task_id, payload_json, now); });
    });
}

StoreResult<void> reopen_failed_interactive_task(const TaskStore& store, std::string_view task_id) {
    return store.write([&](sqlite::Connection& c) {
        const std::int64_t now = clock::now_ms();
        return in_transaction(c, Begin::Immediate, [&] { return reopen_task(c, task_id, now); });
    });
}

StoreResult<RecoveryReport> recover_interrupted_tasks(const TaskStore& store) {
    return store.write([](sqlite::Connection& c) {
        const std::int64_t now = clock::now_ms();
        return in_transaction(c, Begin::Immediate, [&] { return recover_all(c, now); });
    });
}

StoreResult<bool> failed_by_restart(const TaskStore& store, std::string_view task_id) {
    return store.read([task_id](sqlite::Connection& c) -> StoreResult<bool> {
        auto last =
            row_mapping::optional_row<std::string>(c,
                                                   "SELECT event_type FROM task_events WHERE task_id = ?1 "
                                                   "AND entity_type = 'task' ORDER BY sequence DESC LIMIT 1",
                                                   task_id);
        if (!last) return std::unexpected(std::move(last.error()));
        return *last == kRecoveryExhaustedEvent;
    });
}

StoreResult<std::optional<TaskToolSummary>> latest_task_tool_summary(const TaskStore& store,
                                                                     std::string_view task_id) {
    if (!task_engine::is_valid_record_id(task_id))
        return std::unexpected(TaskStoreError::invalid_task("invalid task id"));
    return store.read([task_id](sqlite::Connection& c) -> StoreResult<std::optional<TaskToolSummary>> {
        auto used_browser = task_used_browser(c, task_id);
        if (!used_browser) return std::unexpected(std::move(used_browser.error()));
        if (!*used_browser) return std::nullopt;
        return latest_tool_call(c, task_id);
    });
}

}  // namespace task_engine
}  // namespace nuvra
