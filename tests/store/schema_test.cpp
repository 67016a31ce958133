#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "store/schema.hpp"
#include "store_fixture.hpp"

namespace nuvra::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kTables = {
    "attachments",     "cache_entries",     "canvas_capability_cache",
    "canvas_job_links", "channel_bot_bindings", "channel_bot_messages_kept", "channel_delivery_assets",
    "channel_event_journal", "channel_message_deliveries", "conversations",
    "experience_candidate_cloud_jobs", "experience_candidate_local_media", "experience_candidate_metrics",
    "experience_candidates", "expert_execution_modes", "expert_tool_grants",
    "experts",          "messages",          "schema_meta",
    "task_events",      "task_steps",        "tasks",
    "tool_calls",       "video_downloads",   "visual_work_states",
};

const std::vector<std::string> kIndexes = {
    "idx_attachments_created",       "idx_attachments_local_path",     "idx_attachments_message",
    "idx_attachments_preview_path",  "idx_attachments_thumbnail_path", "idx_cache_entries_lru",
    "idx_canvas_job_links_status",   "idx_channel_deliveries_bot_message", "idx_channel_deliveries_owed",
    "idx_channel_event_pending",     "idx_conversations_expert_recent", "idx_experience_candidates_pending",
    "idx_messages_conversation_recent", "idx_task_events_task_sequence", "idx_task_steps_task_order",
    "idx_tasks_dispatch",            "idx_tool_calls_expert_created",  "idx_tool_calls_user_created",
    "idx_video_downloads_status",    "idx_visual_work_states_expiry",
};

std::vector<std::string> column(const Rows& rows, std::size_t index = 0) {
    std::vector<std::string> values;
    for (const auto& row : rows) values.push_back(row.at(index));
    return values;
}

TEST_F(StoreTest, AFreshFileGetsTheWholeSchemaAndConnectionSettings) {
    EXPECT_TRUE(std::filesystem::exists(database_path()));
    EXPECT_EQ(column(rows("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name")),
              kTables);
    EXPECT_EQ(column(rows("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name")),
              kIndexes);
    EXPECT_EQ(rows("SELECT key, value FROM schema_meta"), (Rows{{"schema_version", "10"}}));

    EXPECT_EQ(value("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(value("PRAGMA synchronous"), "1");  // NORMAL
    EXPECT_EQ(value("PRAGMA foreign_keys"), "1");
    EXPECT_EQ(value("PRAGMA wal_autocheckpoint"), "1000");
    EXPECT_EQ(value("PRAGMA busy_timeout"), "10000");
}

TEST_F(StoreTest, ReopeningACurrentFileLeavesTheSchemaAlone) {
    const Rows before = rows("SELECT type, name, rootpage, sql FROM sqlite_master ORDER BY name");
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_EQ(rows("SELECT type, name, rootpage, sql FROM sqlite_master ORDER BY name"), before);
    EXPECT_EQ(value("SELECT value FROM schema_meta WHERE key = 'schema_version'"), "10");
}

// The attachment lookups that grow with the library read an index: a removed cache file looked for
// under any of its three path columns (SQLite serves an OR from indexes only when every term has one),
// and the newest attachments first.
TEST_F(StoreTest, LibraryLookupsReadIndexesInsteadOfScanningAttachments) {
    const auto plan = [&](const std::string& sql) { return column(rows("EXPLAIN QUERY PLAN " + sql), 3); };
    const auto forget = plan("UPDATE attachments SET local_path = NULL "
                             "WHERE local_path = 'p' OR preview_path = 'p' OR thumbnail_path = 'p'");
    EXPECT_EQ(forget, (std::vector<std::string>{"MULTI-INDEX OR", "INDEX 1",
                                                "SEARCH attachments USING INDEX idx_attachments_local_path (local_path=?)",
                                                "INDEX 2",
                                                "SEARCH attachments USING INDEX idx_attachments_preview_path (preview_path=?)",
                                                "INDEX 3",
                                                "SEARCH attachments USING INDEX idx_attachments_thumbnail_path "
                                                "(thumbnail_path=?)"}));
    EXPECT_EQ(plan("SELECT * FROM attachments ORDER BY created_at_ms DESC, id DESC LIMIT 500"),
              (std::vector<std::string>{"SCAN attachments USING INDEX idx_attachments_created"}));
}

TEST(TaskStoreOpen, FailuresAreDatabaseErrorsWithTheUnderlyingText) {
    TempDir dir;
    std::ofstream(dir.path() / "plain-file") << "x";
    std::filesystem::create_directories(dir.path() / "a-directory");
    struct Case {
        std::filesystem::path path;
        std::string display;
    };
    const Case cases[] = {
        {dir.path() / "plain-file" / "data" / "nuvra.db", "database error: Not a directory (os error 20)"},
        {dir.path() / "a-directory", "database error: unable to open database file"},
    };
    for (const Case& c : cases) {
        auto opened = TaskStore::open(c.path);
        ASSERT_FALSE(opened) << c.path;
        EXPECT_EQ(opened.error().kind(), TaskStoreError::Kind::Database);
        EXPECT_EQ(opened.error().display(), c.display);
    }
}

// --- constraints and cascades the rest of the system relies on

class SchemaRulesTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_TRUE(store->write([](sqlite::Connection& c) -> StoreResult<void> {
            auto done = c.execute_script(R"sql(
                INSERT INTO experts(id, name, role, description, avatar_label, status, created_at_ms, updated_at_ms)
                    VALUES('e1', 'Legal', 'legal', 'd', 'L', 'ready', 1, 1), ('e2', 'Copy', 'copy', 'd', 'C', 'ready', 1, 1);
                INSERT INTO conversations(id, expert_id, title, last_message_at_ms, created_at_ms, updated_at_ms)
                    VALUES('c1', 'e1', 'Chat', 1, 1, 1);
                INSERT INTO messages(id, conversation_id, role, kind, content, status, created_at_ms)
                    VALUES('m1', 'c1', 'user', 'text', 'hi', 'sent', 1);
                INSERT INTO attachments(id, message_id, kind, name, mime_type, size_bytes, cache_state,
                                        download_status, load_policy, created_at_ms)
                    VALUES('a1', 'm1', 'video', 'v.mp4', 'video/mp4', 10, 'remote', 'none', 'lazy', 1);
                INSERT INTO video_downloads(attachment_id, source_url, part_path, status, created_at_ms, updated_at_ms)
                    VALUES('a1', 'https://x/v.mp4', '/tmp/v.part', 'queued', 1, 1);
                INSERT INTO visual_work_states(user_id, expert_id, conversation_id, kind, task_id, anchor_message_id,
                                               payload_json, created_at_ms, updated_at_ms)
                    VALUES('u1', 'e1', 'c1', 'canvas_plan_confirmation', 't1', 'm1', '{}', 1, 1);
                INSERT INTO experience_candidates(task_id, user_id, expert_id, employee_role, source_case_id,
                                                  draft_json, occurred_at_ms, created_at_ms, updated_at_ms)
                    VALUES('t1', 'u1', 'e1', 'legal', 'case-1', '{}', 1, 1, 1);
                INSERT INTO channel_bot_bindings(expert_id, channel, external_bot_id, display_name, status,
                                                 created_at_ms, updated_at_ms)
                    VALUES('e1', 'feishu', 'bot-1', 'Bot', 'connected', 1, 1);
            )sql");
            if (!done) return std::unexpected(TaskStoreError(done.error()));
            return {};
        }));
        ASSERT_TRUE(task_engine::create_task(*store, NewTask{.id = "t1",
                                                             .conversation_id = "c1",
                                                             .expert_id = "e1",
                                                             .title = "T",
                                                             .steps = {{"s1", "Step"}}}));
    }
};

TEST_F(SchemaRulesTest, RefusesRowsOutsideTheDeclaredRules) {
    const char* const refused[] = {
        "UPDATE tasks SET progress = 101 WHERE id = 't1'",
        "INSERT INTO task_steps(id, task_id, step_order, title, status) VALUES('s2', 't1', 0, 'Again', 'queued')",
        "UPDATE messages SET kind = 'sticker'",
        "UPDATE experts SET lifecycle = 'gone'",
        "INSERT INTO expert_tool_grants VALUES('e1', 'tool', 'u1', 2, 1)",
        "INSERT INTO expert_execution_modes VALUES('e1', 'manual', 1)",
        "INSERT INTO experience_candidate_metrics(task_id, metric_name, metric_bucket, period_days, updated_at_ms) "
        "VALUES('t1', 'sales', 'low', 0, 1)",
        "INSERT INTO experience_candidate_metrics(task_id, metric_name, metric_bucket, period_days, updated_at_ms) "
        "VALUES('t1', 'sales', 'low', 367, 1)",
        "INSERT INTO experience_candidate_metrics(task_id, metric_name, metric_bucket, period_days, updated_at_ms) "
        "VALUES('t1', 'sales', 'huge', 7, 1)",
        "INSERT INTO experience_candidates(task_id, user_id, expert_id, employee_role, source_case_id, draft_json, "
        "occurred_at_ms, created_at_ms, updated_at_ms) VALUES('t2', 'u1', 'e1', 'legal', 'case-1', '{}', 1, 1, 1)",
        // the same bot for another expert
        "INSERT INTO channel_bot_bindings(expert_id, channel, external_bot_id, display_name, status, created_at_ms, "
        "updated_at_ms) VALUES('e2', 'feishu', 'bot-1', 'Bot', 'connected', 1, 1)",
        "INSERT INTO video_downloads(attachment_id, source_url, part_path, status, created_at_ms, updated_at_ms) "
        "VALUES('no-such-attachment', 'u', 'p', 'queued', 1, 1)",
        "DELETE FROM experts WHERE id = 'e1'",  // still has a conversation and a binding
    };
    for (const char* sql : refused) {
        auto done = exec(sql);
        ASSERT_FALSE(done) << sql;
        EXPECT_EQ(done.error().kind(), TaskStoreError::Kind::Database) << sql;
        EXPECT_TRUE(done.error().display().starts_with("database error: ")) << done.error().display();
    }
}

TEST_F(SchemaRulesTest, DeletesFollowTheirParents) {
    ASSERT_TRUE(exec("INSERT INTO tool_calls(call_id, task_id, step_id, user_id, expert_id, tool_id, tool_version, "
                     "contract_version, input_json, execution_mode, status, created_at_ms) "
                     "VALUES('call-1', 't1', 's1', 'u1', 'e1', 'x', '1', '1.0', '{}', 'auto', 'completed', 1)"));
    ASSERT_TRUE(exec("DELETE FROM tasks WHERE id = 't1'"));
    EXPECT_EQ(value("SELECT count(*) FROM task_steps"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM task_events"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM tool_calls"), "1");

    ASSERT_TRUE(exec("DELETE FROM conversations WHERE id = 'c1'"));
    for (const char* table : {"messages", "attachments", "video_downloads", "visual_work_states"})
        EXPECT_EQ(value(std::string("SELECT count(*) FROM ") + table), "0") << table;
}

TEST_F(SchemaRulesTest, EventNumbersAreNeverGivenTwice) {
    const std::string first = value("SELECT max(sequence) FROM task_events");
    ASSERT_TRUE(exec("DELETE FROM tasks"));
    ASSERT_TRUE(task_engine::create_task(*store, NewTask{.id = "t2",
                                                         .conversation_id = "c1",
                                                         .expert_id = "e1",
                                                         .title = "T",
                                                         .steps = {{"s2", "Step"}}}));
    EXPECT_GT(std::stoll(value("SELECT sequence FROM task_events")), std::stoll(first));
}

// --- start-up clean-ups

TEST_F(StoreTest, OpeningReclaimsStaleToolCallsAndRetiredGrants) {
    ASSERT_TRUE(store->write([](sqlite::Connection& c) -> StoreResult<void> {
        auto done = c.execute_script(R"sql(
            INSERT INTO experts(id, name, role, description, avatar_label, status, lifecycle, created_at_ms, updated_at_ms)
                VALUES('gone', 'N', 'r', 'd', 'A', 'offline', 'deleted', 1, 1);
            INSERT INTO expert_tool_grants VALUES
                ('e1', 'network.search', 'u1', 1, 11),
                ('e2', 'network.search', 'u1', 1, 12),
                ('e2', 'nuvra.web_search', 'u2', 0, 99),
                ('e1', 'nuvra.ecommerce.canvas', 'u1', 1, 13),
                ('copywriter', 'nuvra.document.presentation', 'u1', 1, 14),
                ('Copywriter-7', 'nuvra.document.presentation', 'u1', 1, 15),
                ('copywriter-2', 'network.search', 'u1', 1, 16),
                ('copywriter-2', 'nuvra.other', 'u1', 1, 17),
                ('copywriterx', 'nuvra.web_search', 'u1', 1, 18),
                ('gone', 'nuvra.other', 'u1', 1, 19);
            INSERT INTO tool_calls(call_id, task_id, step_id, user_id, expert_id, tool_id, tool_version,
                                   contract_version, input_json, execution_mode, status, created_at_ms, finished_at_ms)
                VALUES('ready-1', 't', 's', 'u', 'e', 'x', '1', '1.0', '{}', 'auto', 'ready', 1, NULL),
                      ('done-1', 't', 's', 'u', 'e', 'x', '1', '1.0', '{}', 'auto', 'completed', 1, 5);
        )sql");
        if (!done) return std::unexpected(TaskStoreError(done.error()));
        return {};
    }));
    clock.advance(5s);
    ASSERT_NO_FATAL_FAILURE(reopen());

    EXPECT_EQ(rows("SELECT expert_id, tool_id, granted_by_user_id, enabled, updated_at_ms FROM expert_tool_grants "
                   "ORDER BY expert_id, tool_id"),
              (Rows{{"copywriter-2", "nuvra.other", "u1", "1", "17"},
                    {"copywriterx", "nuvra.web_search", "u1", "1", "18"},
                    {"e1", "nuvra.web_search", "u1", "1", "11"},
                    {"e2", "nuvra.web_search", "u2", "0", "99"}}));
    const std::string now = std::to_string(FakeClock::kDefaultNowMs + 5000);
    EXPECT_EQ(rows("SELECT call_id, status, error_code, error_json, finished_at_ms FROM tool_calls ORDER BY call_id"),
              (Rows{{"done-1", "completed", "NULL", "NULL", "5"},
                    {"ready-1", "failed", "INTERNAL_ERROR",
                     R"({"code":"INTERNAL_ERROR","message":"stale ready call reclaimed after restart"})", now}}));
}

// --- files written by older versions

constexpr const char* kTasksWithoutPolicy = R"sql(
CREATE TABLE tasks (
    id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, expert_id TEXT NOT NULL, title TEXT NOT NULL,
    status TEXT NOT NULL, progress INTEGER NOT NULL DEFAULT 0 CHECK(progress BETWEEN 0 AND 100),
    current_step_id TEXT, created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL);
CREATE TABLE task_steps (
    id TEXT PRIMARY KEY, task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE, step_order INTEGER NOT NULL,
    title TEXT NOT NULL, status TEXT NOT NULL, tool_call_id TEXT, started_at_ms INTEGER, finished_at_ms INTEGER,
    error_message TEXT, UNIQUE(task_id, step_order));
CREATE TABLE task_events (
    sequence INTEGER PRIMARY KEY AUTOINCREMENT, task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, event_type TEXT NOT NULL, from_status TEXT,
    to_status TEXT NOT NULL, payload_json TEXT NOT NULL DEFAULT '{}', created_at_ms INTEGER NOT NULL);
INSERT INTO tasks VALUES('t-run', 'c1', 'e1', 'Running before the update', 'running', 40, 's-run', 1000, 2000);
INSERT INTO tasks VALUES('t-done', 'c1', 'e1', 'Done before the update', 'completed', 100, NULL, 500, 600);
INSERT INTO task_steps(id, task_id, step_order, title, status, started_at_ms) VALUES('s-run', 't-run', 0, 'Step', 'running', 1500);
INSERT INTO task_events(task_id, entity_type, entity_id, event_type, from_status, to_status, created_at_ms)
    VALUES('t-run', 'task', 't-run', 'task_created', NULL, 'queued', 1000);
)sql";

constexpr const char* kTasksWithSomePolicy = R"sql(
CREATE TABLE tasks (
    id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, expert_id TEXT NOT NULL, title TEXT NOT NULL,
    status TEXT NOT NULL, progress INTEGER NOT NULL DEFAULT 0 CHECK(progress BETWEEN 0 AND 100),
    current_step_id TEXT, timeout_ms INTEGER NOT NULL DEFAULT 900000, max_attempts INTEGER NOT NULL DEFAULT 3,
    attempt INTEGER NOT NULL DEFAULT 0, created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL);
INSERT INTO tasks VALUES('t-1', 'c1', 'e1', 'Title', 'paused', 10, NULL, 60000, 5, 2, 1, 2);
)sql";

constexpr const char* kExpertsWithoutLifecycle = R"sql(
CREATE TABLE experts (
    id TEXT PRIMARY KEY, name TEXT NOT NULL, role TEXT NOT NULL, description TEXT NOT NULL,
    avatar_label TEXT NOT NULL, status TEXT NOT NULL CHECK(status IN ('ready', 'busy', 'offline')),
    created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL);
CREATE TABLE conversations (
    id TEXT PRIMARY KEY, expert_id TEXT NOT NULL REFERENCES experts(id) ON DELETE RESTRICT, title TEXT NOT NULL,
    last_message_at_ms INTEGER NOT NULL, unread_count INTEGER NOT NULL DEFAULT 0,
    pinned INTEGER NOT NULL DEFAULT 0 CHECK(pinned IN (0, 1)), created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL);
INSERT INTO experts VALUES('legal', 'Legal', 'legal', 'Contracts', 'L', 'ready', 1, 2);
INSERT INTO experts VALUES('copywriter', 'Copy', 'copywriter', 'Texts', 'C', 'busy', 3, 4);
INSERT INTO conversations VALUES('c1', 'legal', 'Lease', 5, 2, 1, 5, 6);
)sql";

constexpr const char* kExperienceWithoutSync = R"sql(
CREATE TABLE experience_candidates (
    task_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, expert_id TEXT NOT NULL,
    employee_role TEXT NOT NULL CHECK(employee_role IN ('legal','finance','store_manager','copywriter','designer')),
    source_case_id TEXT NOT NULL UNIQUE, draft_json TEXT NOT NULL, outcome TEXT CHECK(outcome IN ('success','partial','failed')),
    failure_reason TEXT, feedback TEXT NOT NULL DEFAULT 'unknown' CHECK(feedback IN ('accepted','revised','rejected','unknown')),
    revision_summary TEXT, occurred_at_ms INTEGER NOT NULL, terminal_at_ms INTEGER, uploaded_at_ms INTEGER,
    created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL);
CREATE TABLE experience_candidate_cloud_jobs (
    task_id TEXT NOT NULL REFERENCES experience_candidates(task_id) ON DELETE CASCADE, job_id TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL, PRIMARY KEY(task_id, job_id));
CREATE TABLE experience_candidate_local_media (
    task_id TEXT NOT NULL REFERENCES experience_candidates(task_id) ON DELETE CASCADE, source_path TEXT NOT NULL,
    kind TEXT NOT NULL CHECK(kind IN ('image','video')), created_at_ms INTEGER NOT NULL, PRIMARY KEY(task_id, source_path));
CREATE TABLE experience_candidate_metrics (
    task_id TEXT NOT NULL REFERENCES experience_candidates(task_id) ON DELETE CASCADE,
    metric_name TEXT NOT NULL CHECK(metric_name IN ('impressions','click_rate','completion_rate','conversion_rate','sales')),
    metric_bucket TEXT NOT NULL CHECK(metric_bucket IN ('zero','very_low','low','medium','high','very_high')),
    period_days INTEGER NOT NULL CHECK(period_days BETWEEN 1 AND 366), updated_at_ms INTEGER NOT NULL,
    PRIMARY KEY(task_id, metric_name, period_days));
INSERT INTO experience_candidates(task_id, user_id, expert_id, employee_role, source_case_id, draft_json,
                                  occurred_at_ms, created_at_ms, updated_at_ms)
    VALUES('t-x', 'u1', 'legal', 'legal', 'case-1', '{"a":1}', 1, 2, 3);
INSERT INTO experience_candidate_cloud_jobs VALUES('t-x', 'job-1', 4);
INSERT INTO experience_candidate_local_media VALUES('t-x', '/drafts/a.png', 'image', 5);
INSERT INTO experience_candidate_metrics VALUES('t-x', 'sales', 'high', 7, 6);
)sql";

// Conversations as the layout of that time had them, plus the visual table before its newest kind.
// One row's conversation is gone: the old file holds it, so the rebuilt table must too.
constexpr const char* kVisualStatesWithoutCanvasKind = R"sql(
CREATE TABLE visual_work_states (
    user_id TEXT NOT NULL, expert_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK(kind IN ('clarification', 'image_confirmation', 'video_confirmation', 'image_running', 'video_running')),
    task_id TEXT NOT NULL, anchor_message_id TEXT NOT NULL, payload_json TEXT NOT NULL, expires_at_ms INTEGER,
    created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL, PRIMARY KEY(user_id, expert_id, conversation_id));
INSERT INTO visual_work_states VALUES('u1', 'visual', 'c1', 'image_running', 't-1', 'm-1', '{"n":1}', NULL, 1, 2);
INSERT INTO visual_work_states VALUES('u1', 'visual', 'c-gone', 'clarification', 't-2', 'm-2', '{}', 99, 3, 4);
)sql";

// The channel delivery tables as they were when a delivery was keyed by its message id alone, with rows:
// the legal expert's bot answered two messages (one failed, both with their files), and a message of
// the copywriter, bound to no bot now, is still processing.
constexpr const char* kDeliveriesKeyedByMessageId = R"sql(
CREATE TABLE channel_bot_bindings (
    expert_id TEXT PRIMARY KEY REFERENCES experts(id) ON DELETE RESTRICT,
    channel TEXT NOT NULL CHECK(channel IN ('feishu', 'dingtalk', 'wecom')),
    external_bot_id TEXT NOT NULL, display_name TEXT NOT NULL,
    status TEXT NOT NULL CHECK(status IN ('disconnected', 'connecting', 'connected', 'error')),
    last_error TEXT, created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL,
    UNIQUE(channel, external_bot_id));
CREATE TABLE channel_message_deliveries (
    delivery_id TEXT PRIMARY KEY,
    expert_id TEXT NOT NULL REFERENCES experts(id) ON DELETE CASCADE,
    status TEXT NOT NULL CHECK(status IN ('processing', 'completed', 'failed')),
    response_text TEXT, created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL);
CREATE TABLE channel_delivery_assets (
    delivery_id TEXT PRIMARY KEY REFERENCES channel_message_deliveries(delivery_id) ON DELETE CASCADE,
    attachments_json TEXT NOT NULL);
INSERT INTO channel_bot_bindings VALUES('legal', 'dingtalk', 'legal-bot', 'Bot', 'connected', NULL, 1, 2);
INSERT INTO channel_message_deliveries VALUES('shared-9', 'legal', 'completed', '好的', 10, 11);
INSERT INTO channel_message_deliveries VALUES('m-2', 'legal', 'failed', '稍后', 12, 13);
INSERT INTO channel_message_deliveries VALUES('m-3', 'copywriter', 'processing', NULL, 14, 15);
INSERT INTO channel_delivery_assets VALUES('shared-9', '[{"path":"/w/a.docx","kind":"file","name":"a.docx"}]');
INSERT INTO channel_delivery_assets VALUES('m-2', '[]');
)sql";

class MigrationTest : public StoreTest {
protected:
    void SetUp() override {}

    // Writes a file with the given older layout, then opens it with the store.
    void open_legacy(std::initializer_list<const char*> scripts) {
        std::filesystem::create_directories(database_path().parent_path());
        {
            auto legacy = sqlite::Connection::open(database_path());
            ASSERT_TRUE(legacy);
            for (const char* script : scripts) {
                auto done = legacy->execute_script(script);
                ASSERT_TRUE(done) << done.error().message;
            }
        }
        ASSERT_NO_FATAL_FAILURE(reopen());
    }

    std::vector<std::string> columns_of(const std::string& table) {
        return column(rows("SELECT name FROM pragma_table_info(?1)", table));
    }

    void expect_tasks_without_policy_migrated() {
        EXPECT_EQ(columns_of("tasks"),
                  (std::vector<std::string>{"id", "conversation_id", "expert_id", "title", "status", "progress",
                                            "current_step_id", "created_at_ms", "updated_at_ms", "timeout_ms",
                                            "max_attempts", "attempt", "retry_backoff_ms", "deadline_at_ms",
                                            "next_retry_at_ms", "checkpoint_json"}));
        auto task = task_engine::task(*store, "t-run");
        ASSERT_TRUE(task) << task.error().display();
        EXPECT_EQ(*task, (StoredTask{.id = "t-run",
                                     .status = TaskStatus::Running,
                                     .progress = 40,
                                     .current_step_id = "s-run",
                                     .attempt = 0,
                                     .max_attempts = 3}));
        EXPECT_EQ(rows("SELECT id, title, timeout_ms, retry_backoff_ms, created_at_ms, updated_at_ms FROM tasks ORDER BY id"),
                  (Rows{{"t-done", "Done before the update", "900000", "5000", "500", "600"},
                        {"t-run", "Running before the update", "900000", "5000", "1000", "2000"}}));
        // The migrated rows take part in everything a current file does.
        auto report = task_engine::recover_interrupted_tasks(*store);
        ASSERT_TRUE(report) << report.error().display();
        EXPECT_EQ(*report, (RecoveryReport{1, 0, 1}));
        EXPECT_EQ(value("SELECT count(*) FROM task_events"), "3");
    }

    void expect_experts_migrated() {
        EXPECT_EQ(rows("SELECT id, name, status, lifecycle, created_at_ms, updated_at_ms FROM experts ORDER BY id"),
                  (Rows{{"copywriter", "Copy", "busy", "active", "3", "4"}, {"legal", "Legal", "ready", "active", "1", "2"}}));
        EXPECT_FALSE(exec("UPDATE experts SET lifecycle = 'gone'"));
        EXPECT_EQ(rows("SELECT id, expert_id, title, unread_count, pinned FROM conversations"),
                  (Rows{{"c1", "legal", "Lease", "2", "1"}}));
    }

    void expect_experience_migrated() {
        const auto candidates = columns_of("experience_candidates");
        EXPECT_EQ(std::vector<std::string>(candidates.end() - 2, candidates.end()),
                  (std::vector<std::string>{"feedback_synced_at_ms", "feedback_sync_error"}));
        const auto media = columns_of("experience_candidate_local_media");
        EXPECT_EQ(std::vector<std::string>(media.end() - 3, media.end()),
                  (std::vector<std::string>{"processing_status", "rejection_reason", "processed_at_ms"}));
        const auto metrics = columns_of("experience_candidate_metrics");
        EXPECT_EQ(std::vector<std::string>(metrics.end() - 2, metrics.end()),
                  (std::vector<std::string>{"synced_at_ms", "sync_error"}));

        EXPECT_EQ(rows("SELECT task_id, draft_json, feedback, feedback_synced_at_ms FROM experience_candidates"),
                  (Rows{{"t-x", R"({"a":1})", "unknown", "NULL"}}));
        EXPECT_EQ(value("SELECT job_id FROM experience_candidate_cloud_jobs"), "job-1");
        EXPECT_EQ(rows("SELECT source_path, processing_status, processed_at_ms FROM experience_candidate_local_media"),
                  (Rows{{"/drafts/a.png", "pending", "NULL"}}));
        EXPECT_EQ(rows("SELECT metric_name, metric_bucket, period_days, synced_at_ms FROM experience_candidate_metrics"),
                  (Rows{{"sales", "high", "7", "NULL"}}));
    }

    void expect_visual_states_rebuilt() {
        EXPECT_EQ(rows("SELECT * FROM visual_work_states ORDER BY conversation_id"),
                  (Rows{{"u1", "visual", "c-gone", "clarification", "t-2", "m-2", "{}", "99", "3", "4"},
                        {"u1", "visual", "c1", "image_running", "t-1", "m-1", R"({"n":1})", "NULL", "1", "2"}}));
        EXPECT_NE(value("SELECT sql FROM sqlite_master WHERE name = 'visual_work_states'").find("canvas_plan_confirmation"),
                  std::string::npos);
        EXPECT_EQ(value("SELECT count(*) FROM sqlite_master WHERE name = 'idx_visual_work_states_expiry'"), "1");
        EXPECT_EQ(value("SELECT count(*) FROM sqlite_master WHERE name = 'visual_work_states_next'"), "0");
        EXPECT_TRUE(exec("UPDATE visual_work_states SET kind = 'canvas_plan_confirmation' WHERE conversation_id = 'c1'"));

        const std::string rootpage = value("SELECT rootpage FROM sqlite_master WHERE name = 'visual_work_states'");
        ASSERT_NO_FATAL_FAILURE(reopen());
        EXPECT_EQ(value("SELECT rootpage FROM sqlite_master WHERE name = 'visual_work_states'"), rootpage);
        EXPECT_EQ(value("SELECT count(*) FROM visual_work_states"), "2");
    }

    // Every row kept, each under the bot its expert is bound to (none: empty texts); the same message id
    // then has room at another bot, the files still follow their delivery, and a second open changes nothing.
    void expect_deliveries_keyed_by_bot() {
        EXPECT_EQ(rows("SELECT expert_id, channel, external_bot_id, delivery_id, status, response_text, created_at_ms, "
                       "updated_at_ms FROM channel_message_deliveries ORDER BY delivery_id"),
                  (Rows{{"legal", "dingtalk", "legal-bot", "m-2", "failed", "稍后", "12", "13"},
                        {"copywriter", "", "", "m-3", "processing", "NULL", "14", "15"},
                        {"legal", "dingtalk", "legal-bot", "shared-9", "completed", "好的", "10", "11"}}));
        // No reply of an older file is owed to its bot.
        EXPECT_EQ(value("SELECT group_concat(owed) FROM channel_message_deliveries"), "0,0,0");
        EXPECT_EQ(rows("SELECT expert_id, channel, external_bot_id, delivery_id, attachments_json "
                       "FROM channel_delivery_assets ORDER BY delivery_id"),
                  (Rows{{"legal", "dingtalk", "legal-bot", "m-2", "[]"},
                        {"legal", "dingtalk", "legal-bot", "shared-9",
                         R"([{"path":"/w/a.docx","kind":"file","name":"a.docx"}])"}}));
        EXPECT_TRUE(exec("INSERT INTO channel_message_deliveries(expert_id, channel, external_bot_id, delivery_id, "
                         "status, created_at_ms, updated_at_ms) VALUES('copywriter', 'feishu', 'copy-bot', 'shared-9', "
                         "'processing', 20, 20)"));
        EXPECT_FALSE(exec("INSERT INTO channel_message_deliveries(expert_id, channel, external_bot_id, delivery_id, "
                          "status, created_at_ms, updated_at_ms) VALUES('legal', 'dingtalk', 'legal-bot', 'shared-9', "
                          "'processing', 20, 20)"));
        const std::string rootpage = value("SELECT rootpage FROM sqlite_master WHERE name = 'channel_message_deliveries'");
        ASSERT_NO_FATAL_FAILURE(reopen());
        EXPECT_EQ(value("SELECT rootpage FROM sqlite_master WHERE name = 'channel_message_deliveries'"), rootpage);
        EXPECT_EQ(value("SELECT count(*) FROM channel_message_deliveries"), "4");
        ASSERT_TRUE(exec("DELETE FROM channel_message_deliveries WHERE delivery_id = 'shared-9' AND expert_id = 'legal'"));
        EXPECT_EQ(value("SELECT group_concat(delivery_id) FROM channel_delivery_assets"), "m-2");
    }

    void expect_current_schema() {
        EXPECT_EQ(column(rows("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name")),
                  kTables);
        EXPECT_EQ(column(rows("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name")),
                  kIndexes);
        EXPECT_EQ(value("SELECT value FROM schema_meta WHERE key = 'schema_version'"), "10");
    }
};

TEST_F(MigrationTest, TasksWithoutTheExecutionPolicy) {
    ASSERT_NO_FATAL_FAILURE(open_legacy({kTasksWithoutPolicy}));
    expect_current_schema();
    expect_tasks_without_policy_migrated();
}

TEST_F(MigrationTest, TasksWithPartOfTheExecutionPolicy) {
    ASSERT_NO_FATAL_FAILURE(open_legacy({kTasksWithSomePolicy}));
    EXPECT_EQ(columns_of("tasks"),
              (std::vector<std::string>{"id", "conversation_id", "expert_id", "title", "status", "progress",
                                        "current_step_id", "timeout_ms", "max_attempts", "attempt", "created_at_ms",
                                        "updated_at_ms", "retry_backoff_ms", "deadline_at_ms", "next_retry_at_ms",
                                        "checkpoint_json"}));
    EXPECT_EQ(rows("SELECT timeout_ms, max_attempts, attempt, retry_backoff_ms, deadline_at_ms FROM tasks"),
              (Rows{{"60000", "5", "2", "5000", "NULL"}}));
}

TEST_F(MigrationTest, ExpertsWithoutALifecycle) {
    ASSERT_NO_FATAL_FAILURE(open_legacy({kExpertsWithoutLifecycle}));
    expect_current_schema();
    expect_experts_migrated();
}

TEST_F(MigrationTest, ExperienceRowsWithoutSyncState) {
    ASSERT_NO_FATAL_FAILURE(open_legacy({kExperienceWithoutSync}));
    expect_current_schema();
    expect_experience_migrated();
}

TEST_F(MigrationTest, VisualStatesWithoutTheCanvasKind) {
    ASSERT_NO_FATAL_FAILURE(open_legacy({kExpertsWithoutLifecycle, kVisualStatesWithoutCanvasKind}));
    expect_current_schema();
    expect_visual_states_rebuilt();
}

TEST_F(MigrationTest, DeliveriesKeyedByTheirMessageIdAlone) {
    ASSERT_NO_FATAL_FAILURE(open_legacy({kExpertsWithoutLifecycle, kDeliveriesKeyedByMessageId}));
    expect_current_schema();
    expect_deliveries_keyed_by_bot();
}

// The layout of the release before: deliveries keyed by their bot, with no owed flag.
TEST_F(StoreTest, DeliveriesWithoutTheOwedFlagGetItUnset) {
    ASSERT_TRUE(exec("DROP INDEX idx_channel_deliveries_owed"));
    ASSERT_TRUE(exec("DROP INDEX idx_channel_deliveries_bot_message"));
    ASSERT_TRUE(exec("ALTER TABLE channel_message_deliveries DROP COLUMN owed"));
    ASSERT_TRUE(exec("INSERT INTO experts(id, name, role, description, avatar_label, status, created_at_ms, "
                     "updated_at_ms) VALUES('legal', 'Legal', 'r', '', 'L', 'ready', 0, 0)"));
    ASSERT_TRUE(exec("INSERT INTO channel_message_deliveries(expert_id, channel, external_bot_id, delivery_id, status, "
                     "response_text, created_at_ms, updated_at_ms) VALUES('legal', 'dingtalk', 'b', 'm-1', 'failed', "
                     "'稍后', 1, 2)"));
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_EQ(rows("SELECT delivery_id, status, owed FROM channel_message_deliveries"), (Rows{{"m-1", "failed", "0"}}));
    EXPECT_EQ(column(rows("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name")),
              kIndexes);
}

TEST_F(MigrationTest, EveryOlderLayoutAtOnce) {
    ASSERT_NO_FATAL_FAILURE(open_legacy({kTasksWithoutPolicy, kExpertsWithoutLifecycle, kExperienceWithoutSync,
                                         kVisualStatesWithoutCanvasKind, kDeliveriesKeyedByMessageId}));
    expect_current_schema();
    expect_tasks_without_policy_migrated();
    expect_experts_migrated();
    expect_experience_migrated();
    expect_visual_states_rebuilt();
    expect_deliveries_keyed_by_bot();
}

}  // namespace
}  // namespace nuvra::test
