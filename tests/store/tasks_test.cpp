#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "store/task_plan.hpp"
#include "store_fixture.hpp"

namespace nuvra::test {
namespace {

using namespace std::chrono_literals;
using Kind = TaskStoreError::Kind;
using enum TaskStatus;

const std::string kNow = std::to_string(FakeClock::kDefaultNowMs);

std::string at(std::chrono::milliseconds later) { return std::to_string(FakeClock::kDefaultNowMs + later.count()); }

TEST(TaskStatusNames, ParseExactlyTheSevenNames) {
    for (const TaskStatus status : kAllTaskStatuses) {
        auto parsed = parse_task_status(to_string(status));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, status);
    }
    EXPECT_EQ(to_string(WaitingReview), "waiting_review");
    for (const char* text : {"Queued", " queued", "queued ", "", "done"}) {
        auto parsed = parse_task_status(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().display(), std::string("invalid stored status: ") + text);
    }
}

TEST(TaskStoreErrors, DisplayTheirTexts) {
    const std::pair<TaskStoreError, std::string> cases[] = {
        {TaskStoreError(sqlite::Error{19, "UNIQUE constraint failed: tasks.id"}),
         "database error: UNIQUE constraint failed: tasks.id"},
        {TaskStoreError::invalid_transition(Queued, Completed), "invalid task state transition: queued -> completed"},
        {TaskStoreError::invalid_stored_status("done"), "invalid stored status: done"},
        {TaskStoreError::not_found("task step", "s-1"), "task step not found: s-1"},
        {TaskStoreError::lock_poisoned(), "task database lock is poisoned"},
        {TaskStoreError::invalid_task("invalid task id"), "invalid task: invalid task id"},
        {TaskStoreError::writer_stopped(), "SQLite writer has stopped"},
        {TaskStoreError::writer_response_type(), "SQLite writer returned an invalid response"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
}

class TaskTest : public StoreTest {
protected:
    static NewTask task_with_steps(const std::string& id, int steps = 2) {
        NewTask task{.id = id, .conversation_id = "c1", .expert_id = "e1", .title = "Title", .timeout_ms = 60'000};
        for (int i = 1; i <= steps; ++i) task.steps.push_back({id + "-s" + std::to_string(i), "Step"});
        return task;
    }

    void create(const std::string& id, int steps = 2) {
        auto created = task_engine::create_task(*store, task_with_steps(id, steps));
        ASSERT_TRUE(created) << created.error().display();
    }

    void set_task(const std::string& id, std::string_view assignments) {
        auto done = exec(std::string("UPDATE tasks SET ") + std::string(assignments) + " WHERE id = ?1", id);
        ASSERT_TRUE(done) << done.error().display();
    }

    void set_step(const std::string& id, std::string_view assignments) {
        auto done = exec(std::string("UPDATE task_steps SET ") + std::string(assignments) + " WHERE id = ?1", id);
        ASSERT_TRUE(done) << done.error().display();
    }

    Rows events(const std::string& task_id) {
        return rows(
            "SELECT entity_type, entity_id, event_type, from_status, to_status, payload_json, created_at_ms "
            "FROM task_events WHERE task_id = ?1 ORDER BY sequence",
            task_id);
    }

    // Everything a refused operation must leave as it was.
    Rows snapshot() {
        Rows all = rows("SELECT * FROM tasks ORDER BY id");
        for (auto& row : rows("SELECT * FROM task_steps ORDER BY id")) all.push_back(row);
        for (auto& row : rows("SELECT * FROM task_events ORDER BY sequence")) all.push_back(row);
        return all;
    }

    static void expect_error(const StoreResult<void>& result, const std::string& display) {
        ASSERT_FALSE(result) << "expected: " << display;
        EXPECT_EQ(result.error().display(), display);
    }
};

// --- creation

TEST_F(TaskTest, CreatesAQueuedTaskWithItsStepsAndOneEvent) {
    NewTask task = task_with_steps("t1");
    task.title = "  Title kept as given ";
    task.max_attempts = 4;
    task.retry_backoff_ms = 0;
    ASSERT_TRUE(task_engine::create_task(*store, task));

    EXPECT_EQ(rows("SELECT id, conversation_id, expert_id, title, status, progress, current_step_id, timeout_ms, "
                   "max_attempts, attempt, retry_backoff_ms, deadline_at_ms, next_retry_at_ms, checkpoint_json, "
                   "created_at_ms, updated_at_ms FROM tasks"),
              (Rows{{"t1", "c1", "e1", "  Title kept as given ", "queued", "0", "NULL", "60000", "4", "0", "0", "NULL",
                     "NULL", "NULL", kNow, kNow}}));
    EXPECT_EQ(rows("SELECT id, task_id, step_order, title, status, started_at_ms, finished_at_ms FROM task_steps "
                   "ORDER BY step_order"),
              (Rows{{"t1-s1", "t1", "0", "Step", "queued", "NULL", "NULL"},
                    {"t1-s2", "t1", "1", "Step", "queued", "NULL", "NULL"}}));
    EXPECT_EQ(events("t1"), (Rows{{"task", "t1", "task_created", "NULL", "queued", "{}", kNow}}));
}

TEST_F(TaskTest, RefusesIncompleteTasksBeforeWritingAnything) {
    struct Case {
        std::function<void(NewTask&)> change;
        std::string message;
    };
    const std::string required = "invalid task: id, conversation, expert and title are required";
    const std::string policy = "invalid task: execution policy must have positive timeout/attempts and non-negative backoff";
    const std::string step = "invalid task: step id and title are required";
    const Case cases[] = {
        {[](NewTask& t) { t.title = "   "; }, required},
        {[](NewTask& t) { t.id = "\u3000\t"; }, required},
        {[](NewTask& t) { t.conversation_id.clear(); }, required},
        {[](NewTask& t) { t.expert_id = "\n"; }, required},
        {[](NewTask& t) { t.steps.clear(); }, "invalid task: at least one task step is required"},
        {[](NewTask& t) { t.timeout_ms = 0; }, policy},
        {[](NewTask& t) { t.max_attempts = 0; }, policy},
        {[](NewTask& t) { t.retry_backoff_ms = -1; }, policy},
        {[](NewTask& t) { t.steps[1].id = ""; }, step},
        {[](NewTask& t) { t.steps[0].title = " "; }, step},
    };
    for (const Case& c : cases) {
        NewTask task = task_with_steps("t1");
        c.change(task);
        expect_error(task_engine::create_task(*store, task), c.message);
    }
    EXPECT_EQ(snapshot(), Rows{});
}

TEST_F(TaskTest, ADuplicateIdFailsTheWholeCreation) {
    NewTask repeated_step = task_with_steps("t1");
    repeated_step.steps[1].id = repeated_step.steps[0].id;
    auto failed = task_engine::create_task(*store, repeated_step);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "database error: UNIQUE constraint failed: task_steps.id");
    EXPECT_EQ(snapshot(), Rows{});

    create("t1");
    const Rows before = snapshot();
    NewTask again = task_with_steps("t1");
    again.steps = {{"other", "Step"}};
    auto duplicate = task_engine::create_task(*store, again);
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().kind(), Kind::Database);
    EXPECT_EQ(snapshot(), before);
}

// --- transitions

TEST_F(TaskTest, TaskTransitionsFollowTheStatusTable) {
    // rows: from; columns: to, both in declaration order
    constexpr bool kAllowed[7][7] = {
        //  queued running review paused completed failed cancelled
        {false, true, false, true, false, false, true},   // queued
        {false, false, true, true, true, true, true},     // running
        {false, true, false, true, true, true, true},     // waiting_review
        {true, false, false, false, false, false, true},  // paused
        {false, false, false, false, false, false, false},  // completed
        {false, false, false, false, false, false, false},  // failed
        {false, false, false, false, false, false, false},  // cancelled
    };
    for (const TaskStatus from : kAllTaskStatuses) {
        for (const TaskStatus to : kAllTaskStatuses) {
            const std::string id = "t-" + to_string(from) + "-" + to_string(to);
            SCOPED_TRACE(id);
            const bool allowed = kAllowed[static_cast<int>(from)][static_cast<int>(to)];
            EXPECT_EQ(can_transition_to(from, to), allowed);

            create(id, 1);
            ASSERT_TRUE(exec("UPDATE tasks SET status = ?1 WHERE id = ?2", to_string(from), id));
            const Rows before = snapshot();
            auto moved = task_engine::transition_task(*store, id, to, R"({"by":"test"})");
            if (allowed) {
                ASSERT_TRUE(moved) << moved.error().display();
                EXPECT_EQ(value("SELECT status FROM tasks WHERE id = ?1", id), to_string(to));
                EXPECT_EQ(events(id).back(), (std::vector<std::string>{"task", id, "task_status_changed", to_string(from),
                                                                       to_string(to), R"({"by":"test"})", kNow}));
            } else {
                ASSERT_FALSE(moved);
                EXPECT_EQ(moved.error(), TaskStoreError::invalid_transition(from, to));
                EXPECT_EQ(snapshot(), before);
            }
        }
    }
}

TEST_F(TaskTest, TaskTransitionsSetProgressAndClearTheDeadline) {
    for (const char* id : {"done", "broken", "held"}) {
        create(id);
        ASSERT_TRUE(task_engine::start_interactive_task(*store, id, "{}"));
        ASSERT_TRUE(task_engine::update_task_progress(*store, id, 40, std::nullopt));
    }
    clock.advance(1s);
    ASSERT_TRUE(task_engine::transition_task(*store, "done", Completed, "{}"));
    ASSERT_TRUE(task_engine::transition_task(*store, "broken", Failed, "{}"));
    ASSERT_TRUE(task_engine::transition_task(*store, "held", Paused, "{}"));
    ASSERT_TRUE(task_engine::transition_task(*store, "held", Queued, "{}"));
    EXPECT_EQ(rows("SELECT id, status, progress, deadline_at_ms, attempt, current_step_id, updated_at_ms FROM tasks "
                   "ORDER BY id"),
              (Rows{{"broken", "failed", "40", "NULL", "1", "NULL", at(1s)},
                    {"done", "completed", "100", "NULL", "1", "NULL", at(1s)},
                    {"held", "queued", "40", "NULL", "1", "NULL", at(1s)}}));
    // A task move leaves its steps alone.
    EXPECT_EQ(value("SELECT count(*) FROM task_steps WHERE status <> 'queued'"), "0");
}

TEST_F(TaskTest, ACancelLeavesAFinishedTaskAndTwoAtOnceCancelOnce) {
    for (const TaskStatus status : {Completed, Failed, Cancelled}) {
        const std::string id = "final-" + to_string(status);
        create(id, 1);
        set_task(id, "status = '" + to_string(status) + "'");
        const Rows before = snapshot();
        auto cancelled = task_engine::cancel_task_unless_finished(*store, id, "{}");
        ASSERT_TRUE(cancelled) << cancelled.error().display();
        EXPECT_FALSE(*cancelled);
        EXPECT_EQ(snapshot(), before);
    }

    // Two cancels of one running task, many times over: both succeed and the task is cancelled once.
    for (int round = 0; round < 40; ++round) {
        const std::string id = "busy-" + std::to_string(round);
        create(id, 1);
        set_task(id, "status = 'running'");
        StoreResult<bool> other;
        std::thread second([&] { other = task_engine::cancel_task_unless_finished(*store, id, "{}"); });
        const StoreResult<bool> first = task_engine::cancel_task_unless_finished(*store, id, "{}");
        second.join();
        ASSERT_TRUE(first) << first.error().display();
        ASSERT_TRUE(other) << other.error().display();
        EXPECT_NE(*first, *other);
        EXPECT_EQ(value("SELECT count(*) FROM task_events WHERE task_id = ?1 AND to_status = 'cancelled'", id), "1");
    }
}

TEST_F(TaskTest, PayloadsMustBeJsonAndAreStoredAsGiven) {
    create("t1");
    const Rows before = snapshot();
    expect_error(task_engine::transition_task(*store, "t1", Running, "{oops"),
                 "invalid task: event payload must be JSON: key must be a string at line 1 column 2");
    expect_error(task_engine::transition_step(*store, "t1", "t1-s1", Running, ""),
                 "invalid task: event payload must be JSON: EOF while parsing a value at line 1 column 0");
    expect_error(task_engine::start_interactive_task(*store, "t1", "{} trailing"),
                 "invalid task: event payload must be JSON: trailing characters at line 1 column 4");
    EXPECT_EQ(snapshot(), before);

    ASSERT_TRUE(task_engine::transition_task(*store, "t1", Running, "7"));
    ASSERT_TRUE(task_engine::transition_task(*store, "t1", Paused, R"( "why" )"));
    EXPECT_EQ(rows("SELECT payload_json FROM task_events ORDER BY sequence"), (Rows{{"{}"}, {"7"}, {R"( "why" )"}}));
}

TEST_F(TaskTest, StepTransitionsKeepTheFirstStartAndStampTheFinish) {
    create("t1");
    const std::string step = "t1-s1";
    ASSERT_TRUE(task_engine::transition_step(*store, "t1", step, Running, "{}"));
    clock.advance(1s);
    ASSERT_TRUE(task_engine::transition_step(*store, "t1", step, Paused, "{}"));
    EXPECT_EQ(rows("SELECT started_at_ms, finished_at_ms FROM task_steps WHERE id = ?1", step), (Rows{{kNow, "NULL"}}));
    ASSERT_TRUE(task_engine::transition_step(*store, "t1", step, Queued, "{}"));
    clock.advance(1s);
    expect_error(task_engine::transition_step(*store, "t1", step, Completed, "{}"),
                 "invalid task state transition: queued -> completed");
    ASSERT_TRUE(task_engine::transition_step(*store, "t1", step, Running, "{}"));
    expect_error(task_engine::transition_step(*store, "t1", step, Running, "{}"),
                 "invalid task state transition: running -> running");
    clock.advance(1s);
    ASSERT_TRUE(task_engine::transition_step(*store, "t1", step, Completed, "{}"));
    expect_error(task_engine::transition_step(*store, "t1", step, Cancelled, "{}"),
                 "invalid task state transition: completed -> cancelled");

    EXPECT_EQ(rows("SELECT status, started_at_ms, finished_at_ms FROM task_steps WHERE id = ?1", step),
              (Rows{{"completed", kNow, at(3s)}}));
    // The task points at the step it last moved, and its own status is untouched.
    EXPECT_EQ(rows("SELECT status, current_step_id, updated_at_ms FROM tasks"), (Rows{{"queued", step, at(3s)}}));
    const Rows log = events("t1");
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log.back(), (std::vector<std::string>{"step", step, "step_status_changed", "running", "completed", "{}", at(3s)}));

    ASSERT_TRUE(task_engine::transition_step(*store, "t1", "t1-s2", Cancelled, "{}"));
    EXPECT_EQ(value("SELECT current_step_id FROM tasks"), "t1-s2");
}

TEST_F(TaskTest, AStepMustBelongToTheNamedTask) {
    create("t1");
    create("t2");
    const Rows before = snapshot();
    expect_error(task_engine::transition_step(*store, "t1", "t2-s1", Running, "{}"),
                 "task step not found: t2-s1");
    expect_error(task_engine::transition_step(*store, "t1", "missing", Running, "{}"),
                 "task step not found: missing");
    expect_error(task_engine::transition_task(*store, "missing", Running, "{}"), "task not found: missing");
    EXPECT_EQ(snapshot(), before);
}

// --- progress and the interactive flow

TEST_F(TaskTest, ProgressIsRecordedOnlyForWorkingTasks) {
    create("t1");
    expect_error(task_engine::update_task_progress(*store, "t1", 5, std::nullopt),
                 "invalid task state transition: queued -> queued");
    // Checked before the database is asked: even an unknown task gets the range error.
    expect_error(task_engine::update_task_progress(*store, "missing", 100, std::nullopt),
                 "invalid task: running task progress must be between 0 and 99");
    expect_error(task_engine::update_task_progress(*store, "missing", 5, std::nullopt),
                 "task not found: missing");
    expect_error(task_engine::update_task_progress(*store, "t1", 5, json_record::Json{{"k", "\xff"}}),
                 "invalid task: checkpoint must be JSON: invalid unicode code point at line 1 column 7");

    ASSERT_TRUE(task_engine::start_interactive_task(*store, "t1", "{}"));
    ASSERT_TRUE(
        task_engine::update_task_progress(*store, "t1", 10, json_record::Json{{"page", 2}, {"done", {"a"}}}));
    clock.advance(1s);
    ASSERT_TRUE(task_engine::update_task_progress(*store, "t1", 99, std::nullopt));
    EXPECT_EQ(rows("SELECT progress, checkpoint_json, updated_at_ms FROM tasks"),
              (Rows{{"99", R"({"done":["a"],"page":2})", at(1s)}}));
    EXPECT_EQ(events("t1").back(), (std::vector<std::string>{"task", "t1", "task_progress_updated", "running", "running",
                                                             R"({"progress":99})", at(1s)}));

    set_task("t1", "status = 'waiting_review'");
    ASSERT_TRUE(task_engine::update_task_progress(*store, "t1", 50, std::nullopt));
    set_task("t1", "status = 'paused'");
    expect_error(task_engine::update_task_progress(*store, "t1", 60, std::nullopt),
                 "invalid task state transition: paused -> paused");
    EXPECT_EQ(value("SELECT progress FROM tasks"), "50");
}

TEST_F(TaskTest, InteractiveStartSpendsAnAttemptAndSetsTheDeadline) {
    create("t1");
    ASSERT_TRUE(task_engine::start_interactive_task(*store, "t1", R"({"source":"chat"})"));
    EXPECT_EQ(rows("SELECT status, attempt, deadline_at_ms, updated_at_ms FROM tasks"),
              (Rows{{"running", "1", at(60s), kNow}}));
    EXPECT_EQ(events("t1").back(), (std::vector<std::string>{"task", "t1", "interactive_task_started", "queued", "running",
                                                             R"({"source":"chat"})", kNow}));
    expect_error(task_engine::start_interactive_task(*store, "t1", "{}"),
                 "invalid task state transition: running -> running");

    create("spent");
    set_task("spent", "attempt = 3, max_attempts = 3");
    const Rows before = snapshot();
    expect_error(task_engine::start_interactive_task(*store, "spent", "{}"),
                 "invalid task: interactive task has no remaining attempts");
    expect_error(task_engine::start_interactive_task(*store, "missing", "{}"), "task not found: missing");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(TaskTest, TheDeadlineSaturatesInsteadOfWrapping) {
    NewTask task = task_with_steps("t1");
    task.timeout_ms = std::numeric_limits<std::int64_t>::max() - 10;
    ASSERT_TRUE(task_engine::create_task(*store, task));
    ASSERT_TRUE(task_engine::start_interactive_task(*store, "t1", "{}"));
    auto stored = task_engine::task(*store, "t1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->deadline_at_ms, std::numeric_limits<std::int64_t>::max());
}

TEST_F(TaskTest, ReopeningAFailedTaskRequeuesItsFailedStep) {
    create("t1");
    ASSERT_TRUE(task_engine::start_interactive_task(*store, "t1", "{}"));
    ASSERT_TRUE(task_engine::transition_step(*store, "t1", "t1-s1", Running, "{}"));
    ASSERT_TRUE(task_engine::transition_step(*store, "t1", "t1-s1", Failed, "{}"));
    set_step("t1-s1", "error_message = 'remote job lost'");
    ASSERT_TRUE(task_engine::transition_task(*store, "t1", Failed, "{}"));
    set_task("t1", "next_retry_at_ms = 5, deadline_at_ms = 6");
    clock.advance(1s);

    ASSERT_TRUE(task_engine::reopen_failed_interactive_task(*store, "t1"));
    EXPECT_EQ(rows("SELECT status, attempt, deadline_at_ms, next_retry_at_ms, updated_at_ms FROM tasks"),
              (Rows{{"queued", "1", "NULL", "NULL", at(1s)}}));
    EXPECT_EQ(rows("SELECT status, error_message, started_at_ms, finished_at_ms FROM task_steps WHERE id = 't1-s1'"),
              (Rows{{"queued", "NULL", "NULL", "NULL"}}));
    const std::string reason = R"({"reason":"recover_existing_remote_job"})";
    const Rows log = events("t1");
    EXPECT_EQ(Rows(log.end() - 2, log.end()),
              (Rows{{"step", "t1-s1", "interactive_step_reopened", "failed", "queued", reason, at(1s)},
                    {"task", "t1", "interactive_task_reopened", "failed", "queued", reason, at(1s)}}));
    expect_error(task_engine::reopen_failed_interactive_task(*store, "t1"),
                 "invalid task state transition: queued -> queued");
}

TEST_F(TaskTest, PlanNamesTheExpertAndTheStepsInOrder) {
    create("t1");
    ASSERT_TRUE(task_engine::transition_step(*store, "t1", "t1-s1", Running, "{}"));
    auto plan = task_engine::task_plan(*store, "t1");
    ASSERT_TRUE(plan) << plan.error().display();
    const NewTask made = task_with_steps("t1");
    EXPECT_EQ(plan->expert_id, made.expert_id);
    ASSERT_EQ(plan->steps.size(), made.steps.size());
    EXPECT_EQ(plan->steps[0], (TaskStepState{"t1-s1", Running}));
    for (std::size_t i = 1; i < made.steps.size(); ++i)
        EXPECT_EQ(plan->steps[i], (TaskStepState{made.steps[i].id, TaskStatus::Queued}));
    auto missing = task_engine::task_plan(*store, "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "task not found: missing");
}

TEST_F(TaskTest, ReopeningATaskWithoutAttemptsLeftKeepsItFailed) {
    create("t1");
    ASSERT_TRUE(task_engine::transition_step(*store, "t1", "t1-s1", Running, "{}"));
    ASSERT_TRUE(task_engine::transition_step(*store, "t1", "t1-s1", Failed, "{}"));
    set_task("t1", "status = 'failed', attempt = 3, max_attempts = 3");
    const Rows before = snapshot();
    expect_error(task_engine::reopen_failed_interactive_task(*store, "t1"),
                 "invalid task: interactive task has no remaining attempts");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(TaskTest, ReopeningLeavesAnUnfailedCurrentStepAlone) {
    create("t1");
    ASSERT_TRUE(task_engine::transition_step(*store, "t1", "t1-s1", Running, "{}"));
    ASSERT_TRUE(task_engine::transition_step(*store, "t1", "t1-s1", Completed, "{}"));
    set_task("t1", "status = 'failed'");
    const Rows step_before = rows("SELECT * FROM task_steps");
    ASSERT_TRUE(task_engine::reopen_failed_interactive_task(*store, "t1"));
    EXPECT_EQ(rows("SELECT * FROM task_steps"), step_before);
    EXPECT_EQ(events("t1").back()[2], "interactive_task_reopened");
    EXPECT_EQ(value("SELECT count(*) FROM task_events WHERE event_type = 'interactive_step_reopened'"), "0");

    // A current step that names no row fails the whole job.
    set_task("t1", "status = 'failed', current_step_id = 'ghost'");
    const Rows before = snapshot();
    expect_error(task_engine::reopen_failed_interactive_task(*store, "t1"), "task step not found: ghost");
    EXPECT_EQ(snapshot(), before);
}

// --- recovery at start-up

TEST_F(TaskTest, RecoveryRequeuesOrFailsRunningTasksWithTheirRunningSteps) {
    create("a-retry");
    create("b-spent");
    create("c-paused");
    create("d-review");
    set_task("a-retry", "status = 'running', attempt = 1, progress = 30, checkpoint_json = '{\"k\":1}', "
                        "deadline_at_ms = 7, next_retry_at_ms = 8, current_step_id = 'a-retry-s1', created_at_ms = 1");
    set_step("a-retry-s1", "status = 'running', started_at_ms = 100");
    set_step("a-retry-s2", "status = 'completed', finished_at_ms = 200");
    set_task("b-spent", "status = 'running', attempt = 3, created_at_ms = 2");
    set_step("b-spent-s1", "status = 'running', started_at_ms = 300");
    set_step("b-spent-s2", "status = 'running', started_at_ms = 400");
    set_task("c-paused", "status = 'paused'");
    set_step("c-paused-s1", "status = 'running'");
    set_task("d-review", "status = 'waiting_review'");
    const Rows untouched = rows("SELECT * FROM tasks WHERE id IN ('c-paused', 'd-review') ORDER BY id");
    clock.advance(1s);

    auto report = task_engine::recover_interrupted_tasks(*store);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(*report, (RecoveryReport{.requeued_tasks = 1, .failed_tasks = 1, .requeued_steps = 1}));

    EXPECT_EQ(rows("SELECT id, status, progress, checkpoint_json, attempt, current_step_id, deadline_at_ms, "
                   "next_retry_at_ms, updated_at_ms FROM tasks WHERE id IN ('a-retry', 'b-spent') ORDER BY id"),
              (Rows{{"a-retry", "queued", "30", R"({"k":1})", "0", "a-retry-s1", "NULL", "NULL", at(1s)},
                    {"b-spent", "failed", "0", "NULL", "2", "NULL", "NULL", "NULL", at(1s)}}));
    EXPECT_EQ(rows("SELECT * FROM tasks WHERE id IN ('c-paused', 'd-review') ORDER BY id"), untouched);
    // Steps of an exhausted task fail with a finish time, as every move into a final status has.
    EXPECT_EQ(rows("SELECT id, status, started_at_ms, finished_at_ms FROM task_steps ORDER BY id"),
              (Rows{{"a-retry-s1", "queued", "100", "NULL"},
                    {"a-retry-s2", "completed", "NULL", "200"},
                    {"b-spent-s1", "failed", "300", at(1s)},
                    {"b-spent-s2", "failed", "400", at(1s)},
                    {"c-paused-s1", "running", "NULL", "NULL"},
                    {"c-paused-s2", "queued", "NULL", "NULL"},
                    {"d-review-s1", "queued", "NULL", "NULL"},
                    {"d-review-s2", "queued", "NULL", "NULL"}}));

    const std::string retry = R"({"attempt":1,"checkpoint_preserved":true,"max_attempts":3,"reason":"application_restart"})";
    const std::string spent = R"({"attempt":3,"checkpoint_preserved":true,"max_attempts":3,"reason":"application_restart"})";
    EXPECT_EQ(rows("SELECT task_id, entity_type, entity_id, event_type, from_status, to_status, payload_json, created_at_ms "
                   "FROM task_events WHERE event_type <> 'task_created' ORDER BY sequence"),
              (Rows{{"a-retry", "task", "a-retry", "task_recovered", "running", "queued", retry, at(1s)},
                    {"a-retry", "step", "a-retry-s1", "step_recovered", "running", "queued", retry, at(1s)},
                    {"b-spent", "task", "b-spent", "task_recovery_exhausted", "running", "failed", spent, at(1s)},
                    {"b-spent", "step", "b-spent-s1", "step_recovered", "running", "failed", spent, at(1s)},
                    {"b-spent", "step", "b-spent-s2", "step_recovered", "running", "failed", spent, at(1s)}}));

    const Rows after = snapshot();
    auto again = task_engine::recover_interrupted_tasks(*store);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, RecoveryReport{});
    EXPECT_EQ(snapshot(), after);
}

TEST_F(TaskTest, AnAttemptCutOffByAnExitIsGivenBackWhileRealFailuresSpendTheirs) {
    NewTask task = task_with_steps("t1");
    task.max_attempts = 2;
    ASSERT_TRUE(task_engine::create_task(*store, task));
    auto attempt = [&] { return value("SELECT attempt FROM tasks"); };
    auto fail = [&] { ASSERT_TRUE(task_engine::transition_task(*store, "t1", Failed, "{}")); };

    // Exits during the work never use up the budget, however often they come.
    for (int exit = 1; exit <= 3; ++exit) {
        SCOPED_TRACE("exit " + std::to_string(exit));
        ASSERT_TRUE(task_engine::start_interactive_task(*store, "t1", "{}"));
        ASSERT_TRUE(task_engine::recover_interrupted_tasks(*store));
        EXPECT_EQ(rows("SELECT status, attempt FROM tasks"), (Rows{{"queued", "0"}}));
    }

    // One real failure, then an exit on the last attempt: the task fails at start-up, yet its owner can
    // reopen it and finish the attempt that the exit cut off.
    ASSERT_TRUE(task_engine::start_interactive_task(*store, "t1", "{}"));
    fail();
    ASSERT_TRUE(task_engine::reopen_failed_interactive_task(*store, "t1"));
    ASSERT_TRUE(task_engine::start_interactive_task(*store, "t1", "{}"));
    auto report = task_engine::recover_interrupted_tasks(*store);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->failed_tasks, 1u);
    EXPECT_EQ(events("t1").back()[5],
              R"({"attempt":2,"checkpoint_preserved":true,"max_attempts":2,"reason":"application_restart"})");
    EXPECT_EQ(attempt(), "1");
    ASSERT_TRUE(task_engine::reopen_failed_interactive_task(*store, "t1"));
    ASSERT_TRUE(task_engine::start_interactive_task(*store, "t1", "{}"));

    // The second real failure spends the last attempt.
    fail();
    expect_error(task_engine::reopen_failed_interactive_task(*store, "t1"),
                 "invalid task: interactive task has no remaining attempts");
    EXPECT_EQ(attempt(), "2");
}

// --- reads

TEST_F(TaskTest, ReadsMapRowsAndRefuseBadStoredValues) {
    create("t1");
    create("t2");
    ASSERT_TRUE(task_engine::start_interactive_task(*store, "t2", "{}"));
    auto one = task_engine::task(*store, "t2");
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, (StoredTask{.id = "t2",
                                .status = Running,
                                .progress = 0,
                                .attempt = 1,
                                .max_attempts = 3,
                                .deadline_at_ms = FakeClock::kDefaultNowMs + 60'000}));
    auto missing = task_engine::task(*store, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "task not found: nope");

    auto none = task_engine::tasks_by_ids(*store, {"", "  ", "\t"});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // More ids than one statement binds, with repeats and ids that have no row.
    std::vector<std::string> ids{"t1", "absent", "t1"};
    for (int i = 0; i < 1200; ++i) ids.push_back("absent-" + std::to_string(i));
    ids.push_back("t2");
    auto found = task_engine::tasks_by_ids(*store, ids);
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].id == "t1" ? (*found)[1] : (*found)[0], *one);

    set_task("t1", "status = 'done'");
    auto bad_status = task_engine::tasks_by_ids(*store, {"t1", "t2"});
    ASSERT_FALSE(bad_status);
    EXPECT_EQ(bad_status.error().display(), "invalid stored status: done");
    set_task("t1", "status = 'queued', deadline_at_ms = 'soon'");
    auto bad_type = task_engine::task(*store, "t1");
    ASSERT_FALSE(bad_type);
    EXPECT_EQ(bad_type.error().kind(), Kind::Database);
    set_task("t1", "deadline_at_ms = NULL, attempt = -1");
    auto out_of_range = task_engine::task(*store, "t1");
    ASSERT_FALSE(out_of_range);
    EXPECT_EQ(out_of_range.error().kind(), Kind::Database);
}

TEST_F(TaskTest, ToolSummaryOnlyForTasksThatDroveTheBrowser) {
    auto call = [&](const std::string& id, const std::string& task, const std::string& tool,
                    std::optional<std::string> output, std::int64_t created) {
        ASSERT_TRUE(exec("INSERT INTO tool_calls(call_id, task_id, step_id, user_id, expert_id, tool_id, tool_version, "
                         "contract_version, input_json, output_json, execution_mode, status, created_at_ms) "
                         "VALUES(?1, ?2, 'step-' || ?1, 'u1', 'e1', ?3, '1', '1.0', '{}', ?4, 'auto', 'completed', ?5)",
                         id, task, tool, output, created));
    };
    call("r1", "routed", "nuvra.store_manager_route", R"({"route":"browser_automation"})", 10);
    call("r2", "routed", "cloud.chat", std::nullopt, 20);
    call("b1", "browsed", "browser.execute", std::nullopt, 5);
    call("x1", "unreadable", "nuvra.store_manager_route", "{not json", 10);
    call("x2", "elsewhere", "nuvra.store_manager_route", R"({"route":"knowledge"})", 10);
    call("x3", "other-tool", "cloud.chat", R"({"route":"browser_automation"})", 10);

    struct Case {
        std::string task;
        std::optional<TaskToolSummary> summary;
    };
    const Case cases[] = {
        {"routed", TaskToolSummary{"routed", "step-r2", "completed"}},
        {"browsed", TaskToolSummary{"browsed", "step-b1", "completed"}},
        {"unreadable", std::nullopt},
        {"elsewhere", std::nullopt},
        {"other-tool", std::nullopt},
        {"no-calls", std::nullopt},
    };
    for (const Case& c : cases) {
        auto summary = task_engine::latest_task_tool_summary(*store, c.task);
        ASSERT_TRUE(summary) << c.task << ": " << summary.error().display();
        EXPECT_EQ(*summary, c.summary) << c.task;
    }
    EXPECT_EQ(json_record::to_text(*cases[0].summary), R"({"taskId":"routed","stepId":"step-r2","status":"completed"})");

    for (const std::string& id : {std::string(), std::string("a/b"), std::string(129, 'a'), std::string("tâche")}) {
        auto refused = task_engine::latest_task_tool_summary(*store, id);
        ASSERT_FALSE(refused) << id;
        EXPECT_EQ(refused.error().display(), "invalid task: invalid task id");
    }
    EXPECT_TRUE(task_engine::latest_task_tool_summary(*store, std::string(128, 'a')));
}

}  // namespace
}  // namespace nuvra::test
