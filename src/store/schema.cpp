#include "store/schema.hpp"

#include <algorithm>
#include <array>

namespace nuvra::schema {
namespace {

// ------------------------------------------------------------------------------------------------
// Tables of the store's own rows, created first: the grant clean-ups below need expert_tool_grants.

constexpr std::string_view kCoreTables = R"sql(
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS schema_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS tasks (
    id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    expert_id TEXT NOT NULL,
    title TEXT NOT NULL,
    status TEXT NOT NULL,
    progress INTEGER NOT NULL DEFAULT 0 CHECK(progress BETWEEN 0 AND 100),
    current_step_id TEXT,
    timeout_ms INTEGER NOT NULL DEFAULT 900000,
    max_attempts INTEGER NOT NULL DEFAULT 3,
    attempt INTEGER NOT NULL DEFAULT 0,
    retry_backoff_ms INTEGER NOT NULL DEFAULT 5000,
    deadline_at_ms INTEGER,
    next_retry_at_ms INTEGER,
    checkpoint_json TEXT,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS task_steps (
    id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    step_order INTEGER NOT NULL,
    title TEXT NOT NULL,
    status TEXT NOT NULL,
    tool_call_id TEXT,
    started_at_ms INTEGER,
    finished_at_ms INTEGER,
    error_message TEXT,
    UNIQUE(task_id, step_order)
);

CREATE TABLE IF NOT EXISTS task_events (
    sequence INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    event_type TEXT NOT NULL,
    from_status TEXT,
    to_status TEXT NOT NULL,
    payload_json TEXT NOT NULL DEFAULT '{}',
    created_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS expert_tool_grants (
    expert_id TEXT NOT NULL,
    tool_id TEXT NOT NULL,
    granted_by_user_id TEXT NOT NULL,
    enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)),
    updated_at_ms INTEGER NOT NULL,
    PRIMARY KEY(expert_id, tool_id)
);
)sql";

// Retired tools and routes: the old web-search id moves to the new one (never over a grant the expert
// already has); the retired canvas skill loses every grant; the copywriter keeps neither the
// presentation route nor generic web search.
constexpr std::string_view kGrantCleanups = R"sql(
INSERT INTO expert_tool_grants(expert_id, tool_id, granted_by_user_id, enabled, updated_at_ms)
    SELECT expert_id, 'nuvra.web_search', granted_by_user_id, enabled, updated_at_ms
    FROM expert_tool_grants WHERE tool_id = 'network.search'
    ON CONFLICT(expert_id, tool_id) DO NOTHING;
DELETE FROM expert_tool_grants WHERE tool_id = 'network.search';
DELETE FROM expert_tool_grants WHERE tool_id = 'nuvra.ecommerce.canvas';
DELETE FROM expert_tool_grants
    WHERE tool_id = 'nuvra.document.presentation' AND (expert_id = 'copywriter' OR expert_id LIKE 'copywriter-%');
DELETE FROM expert_tool_grants
    WHERE tool_id = 'nuvra.web_search' AND (expert_id = 'copywriter' OR expert_id LIKE 'copywriter-%');
)sql";

// The columns, constraints and key of visual_work_states, shared by its creation and its rebuild.
constexpr std::string_view kVisualWorkStateBody = R"sql((
    user_id TEXT NOT NULL,
    expert_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK(kind IN ('clarification', 'image_confirmation', 'video_confirmation',
                                      'image_running', 'video_running', 'canvas_plan_confirmation')),
    task_id TEXT NOT NULL,
    anchor_message_id TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    expires_at_ms INTEGER,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL,
    PRIMARY KEY(user_id, expert_id, conversation_id)
);
)sql";

constexpr std::string_view kComponentTables = R"sql(
CREATE TABLE IF NOT EXISTS expert_execution_modes (
    expert_id TEXT PRIMARY KEY,
    mode TEXT NOT NULL CHECK(mode IN ('auto', 'confirm', 'answer')),
    updated_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS tool_calls (
    call_id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL,
    step_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    expert_id TEXT NOT NULL,
    tool_id TEXT NOT NULL,
    tool_version TEXT NOT NULL,
    contract_version TEXT NOT NULL,
    input_json TEXT NOT NULL,
    output_json TEXT,
    error_json TEXT,
    execution_mode TEXT NOT NULL,
    status TEXT NOT NULL,
    error_code TEXT,
    created_at_ms INTEGER NOT NULL,
    finished_at_ms INTEGER
);

CREATE TABLE IF NOT EXISTS experience_candidates (
    task_id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    expert_id TEXT NOT NULL,
    employee_role TEXT NOT NULL CHECK(employee_role IN ('legal','finance','store_manager','copywriter','designer')),
    source_case_id TEXT NOT NULL UNIQUE,
    draft_json TEXT NOT NULL,
    outcome TEXT CHECK(outcome IN ('success','partial','failed')),
    failure_reason TEXT,
    feedback TEXT NOT NULL DEFAULT 'unknown' CHECK(feedback IN ('accepted','revised','rejected','unknown')),
    revision_summary TEXT,
    occurred_at_ms INTEGER NOT NULL,
    terminal_at_ms INTEGER,
    uploaded_at_ms INTEGER,
    feedback_synced_at_ms INTEGER,
    feedback_sync_error TEXT,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_experience_candidates_pending
    ON experience_candidates(uploaded_at_ms, terminal_at_ms);

CREATE TABLE IF NOT EXISTS experience_candidate_cloud_jobs (
    task_id TEXT NOT NULL REFERENCES experience_candidates(task_id) ON DELETE CASCADE,
    job_id TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL,
    PRIMARY KEY(task_id, job_id)
);

CREATE TABLE IF NOT EXISTS experience_candidate_local_media (
    task_id TEXT NOT NULL REFERENCES experience_candidates(task_id) ON DELETE CASCADE,
    source_path TEXT NOT NULL,
    kind TEXT NOT NULL CHECK(kind IN ('image','video')),
    processing_status TEXT NOT NULL DEFAULT 'pending' CHECK(processing_status IN ('pending','uploaded','rejected')),
    rejection_reason TEXT,
    processed_at_ms INTEGER,
    created_at_ms INTEGER NOT NULL,
    PRIMARY KEY(task_id, source_path)
);

CREATE TABLE IF NOT EXISTS experience_candidate_metrics (
    task_id TEXT NOT NULL REFERENCES experience_candidates(task_id) ON DELETE CASCADE,
    metric_name TEXT NOT NULL CHECK(metric_name IN ('impressions','click_rate','completion_rate','conversion_rate','sales')),
    metric_bucket TEXT NOT NULL CHECK(metric_bucket IN ('zero','very_low','low','medium','high','very_high')),
    period_days INTEGER NOT NULL CHECK(period_days BETWEEN 1 AND 366),
    synced_at_ms INTEGER,
    sync_error TEXT,
    updated_at_ms INTEGER NOT NULL,
    PRIMARY KEY(task_id, metric_name, period_days)
);

CREATE TABLE IF NOT EXISTS experts (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    role TEXT NOT NULL,
    description TEXT NOT NULL,
    avatar_label TEXT NOT NULL,
    status TEXT NOT NULL CHECK(status IN ('ready', 'busy', 'offline')),
    lifecycle TEXT NOT NULL DEFAULT 'active' CHECK(lifecycle IN ('active', 'archived', 'deleted')),
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS channel_bot_bindings (
    expert_id TEXT PRIMARY KEY REFERENCES experts(id) ON DELETE RESTRICT,
    channel TEXT NOT NULL CHECK(channel IN ('feishu', 'dingtalk', 'wecom')),
    external_bot_id TEXT NOT NULL,
    display_name TEXT NOT NULL,
    status TEXT NOT NULL CHECK(status IN ('disconnected', 'connecting', 'connected', 'error')),
    last_error TEXT,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL,
    UNIQUE(channel, external_bot_id)
);

CREATE TABLE IF NOT EXISTS channel_event_journal (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    expert_id TEXT NOT NULL REFERENCES experts(id) ON DELETE CASCADE,
    generation INTEGER NOT NULL,
    event_type TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    state TEXT NOT NULL CHECK(state IN ('pending','consumed','interrupted')),
    created_at_ms INTEGER NOT NULL,
    channel TEXT NOT NULL DEFAULT '',
    external_bot_id TEXT NOT NULL DEFAULT ''
);

CREATE INDEX IF NOT EXISTS idx_channel_event_pending ON channel_event_journal(state, id);

-- The bot messages that a deleted expert had taken, with the state its delivery was in: a message is the
-- bot's, so the platform sending it again finds it taken whichever expert the bot serves by then.
CREATE TABLE IF NOT EXISTS channel_bot_messages_kept (
    channel TEXT NOT NULL,
    external_bot_id TEXT NOT NULL,
    delivery_id TEXT NOT NULL,
    status TEXT NOT NULL,
    PRIMARY KEY(channel, external_bot_id, delivery_id)
);

CREATE TABLE IF NOT EXISTS conversations (
    id TEXT PRIMARY KEY,
    expert_id TEXT NOT NULL REFERENCES experts(id) ON DELETE RESTRICT,
    title TEXT NOT NULL,
    last_message_at_ms INTEGER NOT NULL,
    unread_count INTEGER NOT NULL DEFAULT 0,
    pinned INTEGER NOT NULL DEFAULT 0 CHECK(pinned IN (0, 1)),
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    role TEXT NOT NULL CHECK(role IN ('user', 'assistant', 'system', 'tool')),
    kind TEXT NOT NULL CHECK(kind IN ('text', 'image', 'video', 'audio', 'file', 'tool_result', 'task_card', 'system_event')),
    content TEXT NOT NULL,
    status TEXT NOT NULL CHECK(status IN ('sending', 'sent', 'failed')),
    task_id TEXT,
    created_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS attachments (
    id TEXT PRIMARY KEY,
    message_id TEXT REFERENCES messages(id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK(kind IN ('image', 'video', 'audio', 'file')),
    name TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    size_bytes INTEGER NOT NULL CHECK(size_bytes >= 0),
    source_url TEXT,
    asset_id TEXT,
    object_key TEXT,
    source_path TEXT,
    local_path TEXT,
    preview_path TEXT,
    thumbnail_path TEXT,
    sha256 TEXT,
    cache_state TEXT NOT NULL,
    download_status TEXT NOT NULL,
    load_policy TEXT NOT NULL,
    width INTEGER,
    height INTEGER,
    duration_ms INTEGER,
    pinned INTEGER NOT NULL DEFAULT 0 CHECK(pinned IN (0, 1)),
    created_at_ms INTEGER NOT NULL,
    last_accessed_at_ms INTEGER,
    checksum_verified_at_ms INTEGER
);

CREATE TABLE IF NOT EXISTS cache_entries (
    content_sha256 TEXT NOT NULL,
    category TEXT NOT NULL,
    path TEXT NOT NULL UNIQUE,
    size_bytes INTEGER NOT NULL CHECK(size_bytes >= 0),
    created_at_ms INTEGER NOT NULL,
    last_accessed_at_ms INTEGER NOT NULL,
    pinned INTEGER NOT NULL DEFAULT 0 CHECK(pinned IN (0, 1)),
    lease_count INTEGER NOT NULL DEFAULT 0 CHECK(lease_count >= 0),
    PRIMARY KEY(content_sha256, category)
);

CREATE TABLE IF NOT EXISTS video_downloads (
    attachment_id TEXT PRIMARY KEY REFERENCES attachments(id) ON DELETE CASCADE,
    source_url TEXT NOT NULL,
    part_path TEXT NOT NULL,
    downloaded_bytes INTEGER NOT NULL DEFAULT 0 CHECK(downloaded_bytes >= 0),
    total_bytes INTEGER,
    etag TEXT,
    last_modified TEXT,
    status TEXT NOT NULL CHECK(status IN ('queued', 'downloading', 'paused', 'complete', 'failed')),
    error_message TEXT,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS canvas_capability_cache (
    cache_key TEXT PRIMARY KEY,
    etag TEXT,
    payload_json TEXT NOT NULL,
    fetched_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS canvas_job_links (
    local_task_id TEXT PRIMARY KEY,
    client_task_id TEXT NOT NULL UNIQUE,
    job_id TEXT NOT NULL UNIQUE,
    intent TEXT NOT NULL,
    status TEXT NOT NULL,
    attempt INTEGER NOT NULL DEFAULT 1,
    input_json TEXT NOT NULL,
    result_json TEXT,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL
);
)sql";

constexpr std::string_view kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_task_steps_task_order ON task_steps(task_id, step_order);
CREATE INDEX IF NOT EXISTS idx_task_events_task_sequence ON task_events(task_id, sequence);
CREATE INDEX IF NOT EXISTS idx_tool_calls_user_created ON tool_calls(user_id, created_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_tool_calls_expert_created ON tool_calls(expert_id, created_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_conversations_expert_recent
    ON conversations(expert_id, pinned DESC, last_message_at_ms DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_messages_conversation_recent
    ON messages(conversation_id, created_at_ms DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_attachments_message ON attachments(message_id, created_at_ms, id);
CREATE INDEX IF NOT EXISTS idx_cache_entries_lru ON cache_entries(pinned, lease_count, last_accessed_at_ms);
CREATE INDEX IF NOT EXISTS idx_video_downloads_status ON video_downloads(status, updated_at_ms);
CREATE INDEX IF NOT EXISTS idx_canvas_job_links_status ON canvas_job_links(status, updated_at_ms);
CREATE INDEX IF NOT EXISTS idx_visual_work_states_expiry ON visual_work_states(expires_at_ms, updated_at_ms);
)sql";

// The reply deliveries, keyed by the bot that received the message (its expert, channel and bot id) and
// the platform's message id, which is unique per bot at most. Rows kept from files where the message id
// alone was the key carry the bot their expert was bound to when the file was migrated ('' for none).
constexpr std::string_view kChannelDeliveriesBody = R"sql((
    expert_id TEXT NOT NULL REFERENCES experts(id) ON DELETE CASCADE,
    channel TEXT NOT NULL DEFAULT '',
    external_bot_id TEXT NOT NULL DEFAULT '',
    delivery_id TEXT NOT NULL,
    status TEXT NOT NULL CHECK(status IN ('processing', 'completed', 'failed')),
    response_text TEXT,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL,
    owed INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY(expert_id, channel, external_bot_id, delivery_id)
);
)sql";

constexpr std::string_view kChannelDeliveryAssetsBody = R"sql((
    expert_id TEXT NOT NULL,
    channel TEXT NOT NULL DEFAULT '',
    external_bot_id TEXT NOT NULL DEFAULT '',
    delivery_id TEXT NOT NULL,
    attachments_json TEXT NOT NULL,
    PRIMARY KEY(expert_id, channel, external_bot_id, delivery_id),
    FOREIGN KEY(expert_id, channel, external_bot_id, delivery_id)
        REFERENCES channel_message_deliveries(expert_id, channel, external_bot_id, delivery_id) ON DELETE CASCADE
);
)sql";

std::string schema_batch() {
    std::string batch;
    batch.append(kCoreTables);
    batch.append(kGrantCleanups);
    batch.append(kComponentTables);
    batch.append("CREATE TABLE IF NOT EXISTS channel_message_deliveries ");
    batch.append(kChannelDeliveriesBody);
    batch.append("CREATE TABLE IF NOT EXISTS channel_delivery_assets ");
    batch.append(kChannelDeliveryAssetsBody);
    batch.append("CREATE TABLE IF NOT EXISTS visual_work_states ");
    batch.append(kVisualWorkStateBody);
    batch.append(kIndexes);
    return batch;
}

std::string visual_work_state_rebuild() {
    std::string batch = "BEGIN;\nCREATE TABLE visual_work_states_next ";
    batch.append(kVisualWorkStateBody);
    batch.append(R"sql(
INSERT INTO visual_work_states_next(user_id, expert_id, conversation_id, kind, task_id, anchor_message_id,
                                    payload_json, expires_at_ms, created_at_ms, updated_at_ms)
    SELECT user_id, expert_id, conversation_id, kind, task_id, anchor_message_id,
           payload_json, expires_at_ms, created_at_ms, updated_at_ms
    FROM visual_work_states;
DROP TABLE visual_work_states;
ALTER TABLE visual_work_states_next RENAME TO visual_work_states;
CREATE INDEX IF NOT EXISTS idx_visual_work_states_expiry ON visual_work_states(expires_at_ms, updated_at_ms);
COMMIT;
)sql");
    return batch;
}

// Both delivery tables moved to the bot-qualified key, every row kept.
std::string channel_delivery_rebuild() {
    std::string batch = "BEGIN;\nCREATE TABLE channel_message_deliveries_next ";
    batch.append(kChannelDeliveriesBody);
    batch.append("CREATE TABLE channel_delivery_assets_next ");
    batch.append(kChannelDeliveryAssetsBody);
    batch.append(R"sql(
INSERT INTO channel_message_deliveries_next(expert_id, channel, external_bot_id, delivery_id, status,
                                            response_text, created_at_ms, updated_at_ms)
    SELECT d.expert_id, coalesce(b.channel, ''), coalesce(b.external_bot_id, ''), d.delivery_id, d.status,
           d.response_text, d.created_at_ms, d.updated_at_ms
    FROM channel_message_deliveries d LEFT JOIN channel_bot_bindings b ON b.expert_id = d.expert_id;
INSERT INTO channel_delivery_assets_next(expert_id, channel, external_bot_id, delivery_id, attachments_json)
    SELECT coalesce(n.expert_id, ''), coalesce(n.channel, ''), coalesce(n.external_bot_id, ''), a.delivery_id,
           a.attachments_json
    FROM channel_delivery_assets a LEFT JOIN channel_message_deliveries_next n ON n.delivery_id = a.delivery_id;
DROP TABLE channel_delivery_assets;
DROP TABLE channel_message_deliveries;
ALTER TABLE channel_message_deliveries_next RENAME TO channel_message_deliveries;
ALTER TABLE channel_delivery_assets_next RENAME TO channel_delivery_assets;
COMMIT;
)sql");
    return batch;
}

// SQLite's procedure for rebuilding a table: foreign keys off while the rows move, so a row whose parent
// is already gone is carried over as it was instead of failing every later open.
sqlite::Result<void> rebuild_with_foreign_keys_off(sqlite::Connection& connection, const std::string& batch) {
    if (auto off = connection.execute_script("PRAGMA foreign_keys = OFF;"); !off) return off;
    auto rebuilt = connection.execute_script(batch);
    if (!rebuilt) connection.rollback_quietly();
    auto on = connection.execute_script("PRAGMA foreign_keys = ON;");
    if (!rebuilt) return rebuilt;
    return on;
}

// A column that older files may lack, with the statement that adds it.
struct AddedColumn {
    std::string_view table;
    std::string_view column;
    std::string_view add;
};

constexpr std::array kTaskV2Columns{
    AddedColumn{"tasks", "timeout_ms", "ALTER TABLE tasks ADD COLUMN timeout_ms INTEGER NOT NULL DEFAULT 900000"},
    AddedColumn{"tasks", "max_attempts", "ALTER TABLE tasks ADD COLUMN max_attempts INTEGER NOT NULL DEFAULT 3"},
    AddedColumn{"tasks", "attempt", "ALTER TABLE tasks ADD COLUMN attempt INTEGER NOT NULL DEFAULT 0"},
    AddedColumn{"tasks", "retry_backoff_ms",
                "ALTER TABLE tasks ADD COLUMN retry_backoff_ms INTEGER NOT NULL DEFAULT 5000"},
    AddedColumn{"tasks", "deadline_at_ms", "ALTER TABLE tasks ADD COLUMN deadline_at_ms INTEGER"},
    AddedColumn{"tasks", "next_retry_at_ms", "ALTER TABLE tasks ADD COLUMN next_retry_at_ms INTEGER"},
    AddedColumn{"tasks", "checkpoint_json", "ALTER TABLE tasks ADD COLUMN checkpoint_json TEXT"},
};

constexpr AddedColumn kExpertLifecycleColumn{
    "experts", "lifecycle",
    "ALTER TABLE experts ADD COLUMN lifecycle TEXT NOT NULL DEFAULT 'active' "
    "CHECK(lifecycle IN ('active', 'archived', 'deleted'))"};

// Columns added this way carry no CHECK list; the values the application writes are the same.
constexpr std::array kExperienceV2Columns{
    AddedColumn{"experience_candidates", "feedback_synced_at_ms",
                "ALTER TABLE experience_candidates ADD COLUMN feedback_synced_at_ms INTEGER"},
    AddedColumn{"experience_candidates", "feedback_sync_error",
                "ALTER TABLE experience_candidates ADD COLUMN feedback_sync_error TEXT"},
    AddedColumn{"experience_candidate_local_media", "processing_status",
                "ALTER TABLE experience_candidate_local_media ADD COLUMN processing_status TEXT NOT NULL DEFAULT 'pending'"},
    AddedColumn{"experience_candidate_local_media", "rejection_reason",
                "ALTER TABLE experience_candidate_local_media ADD COLUMN rejection_reason TEXT"},
    AddedColumn{"experience_candidate_local_media", "processed_at_ms",
                "ALTER TABLE experience_candidate_local_media ADD COLUMN processed_at_ms INTEGER"},
    AddedColumn{"experience_candidate_metrics", "synced_at_ms",
                "ALTER TABLE experience_candidate_metrics ADD COLUMN synced_at_ms INTEGER"},
    AddedColumn{"experience_candidate_metrics", "sync_error",
                "ALTER TABLE experience_candidate_metrics ADD COLUMN sync_error TEXT"},
};

// The bot that received a journaled message, so that only a later sidecar of that bot takes it over.
constexpr std::array kChannelJournalBotColumns{
    AddedColumn{"channel_event_journal", "channel",
                "ALTER TABLE channel_event_journal ADD COLUMN channel TEXT NOT NULL DEFAULT ''"},
    AddedColumn{"channel_event_journal", "external_bot_id",
                "ALTER TABLE channel_event_journal ADD COLUMN external_bot_id TEXT NOT NULL DEFAULT ''"},
};

// A reply owed to its bot (sent again by itself once that bot is connected) stays owed across restarts.
constexpr AddedColumn kChannelDeliveryOwedColumn{
    "channel_message_deliveries", "owed",
    "ALTER TABLE channel_message_deliveries ADD COLUMN owed INTEGER NOT NULL DEFAULT 0"};

// Adds each listed column its table lacks, in list order. The column names of each table are read
// once, before its first addition.
template <std::size_t N>
sqlite::Result<void> add_missing_columns(sqlite::Connection& connection, const std::array<AddedColumn, N>& columns) {
    std::string_view current_table;
    std::vector<std::string> present;
    for (const AddedColumn& column : columns) {
        if (column.table != current_table) {
            auto names = table_columns(connection, column.table);
            if (!names) return std::unexpected(std::move(names.error()));
            present = std::move(*names);
            current_table = column.table;
        }
        if (std::ranges::find(present, column.column) != present.end()) continue;
        if (auto added = connection.execute_script(column.add); !added) return added;
    }
    return {};
}

sqlite::Result<bool> table_exists(sqlite::Connection& connection, std::string_view table) {
    auto stmt = connection.cached("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, table);
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return stmt->get<bool>(0);
}

sqlite::Result<void> delete_grants_of_deleted_experts(sqlite::Connection& connection) {
    auto exists = table_exists(connection, "experts");
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) return {};
    return connection.execute(
        "DELETE FROM expert_tool_grants WHERE expert_id IN (SELECT id FROM experts WHERE lifecycle = 'deleted')");
}

// Tool calls prepared before the last exit and never finished cannot finish now.
sqlite::Result<void> reclaim_stale_tool_calls(sqlite::Connection& connection, std::int64_t now_ms) {
    auto stmt = connection.cached(
        "UPDATE tool_calls SET status = 'failed', error_code = 'INTERNAL_ERROR', error_json = ?1, "
        "finished_at_ms = ?2 WHERE status = 'ready'");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, R"({"code":"INTERNAL_ERROR","message":"stale ready call reclaimed after restart"})").bind(2, now_ms);
    return stmt->run();
}

sqlite::Result<void> record_schema_version(sqlite::Connection& connection) {
    auto stmt = connection.cached(
        "INSERT INTO schema_meta(key, value) VALUES('schema_version', ?1) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, kSchemaVersion);
    return stmt->run();
}

}  // namespace

sqlite::Result<void> apply_connection_pragmas(sqlite::Connection& connection) {
    return connection.execute_script(
        "PRAGMA journal_mode = WAL;\n"
        "PRAGMA synchronous = NORMAL;\n"
        "PRAGMA foreign_keys = ON;\n"
        "PRAGMA wal_autocheckpoint = 1000;\n");
}

sqlite::Result<std::vector<std::string>> table_columns(sqlite::Connection& connection, std::string_view table) {
    auto stmt = connection.cached("SELECT name FROM pragma_table_info(?1)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, table);
    std::vector<std::string> names;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return names;
        auto name = stmt->get<std::string>(0);
        if (!name) return std::unexpected(std::move(name.error()));
        names.push_back(std::move(*name));
    }
}

sqlite::Result<void> ensure_task_v2_columns(sqlite::Connection& connection) {
    return add_missing_columns(connection, kTaskV2Columns);
}

sqlite::Result<void> ensure_expert_lifecycle_column(sqlite::Connection& connection) {
    return add_missing_columns(connection, std::array{kExpertLifecycleColumn});
}

sqlite::Result<void> ensure_experience_v2_columns(sqlite::Connection& connection) {
    return add_missing_columns(connection, kExperienceV2Columns);
}

sqlite::Result<void> ensure_visual_work_state_kind(sqlite::Connection& connection) {
    std::optional<std::string> sql;
    {
        auto stmt = connection.cached("SELECT sql FROM sqlite_master WHERE type='table' AND name='visual_work_states'");
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (*row) {
            auto text = stmt->get<std::optional<std::string>>(0);
            if (!text) return std::unexpected(std::move(text.error()));
            sql = std::move(*text);
        }
    }
    if (sql && sql->find("canvas_plan_confirmation") != std::string::npos) return {};
    return rebuild_with_foreign_keys_off(connection, visual_work_state_rebuild());
}

sqlite::Result<void> ensure_channel_journal_bot_columns(sqlite::Connection& connection) {
    return add_missing_columns(connection, kChannelJournalBotColumns);
}

sqlite::Result<void> ensure_channel_delivery_bot_key(sqlite::Connection& connection) {
    auto columns = table_columns(connection, "channel_message_deliveries");
    if (!columns) return std::unexpected(std::move(columns.error()));
    if (std::ranges::find(*columns, "external_bot_id") != columns->end()) return {};
    return rebuild_with_foreign_keys_off(connection, channel_delivery_rebuild());
}

// After the rebuild above, which drops the table's indexes.
sqlite::Result<void> ensure_channel_delivery_owed(sqlite::Connection& connection) {
    if (auto added = add_missing_columns(connection, std::array{kChannelDeliveryOwedColumn}); !added) return added;
    return connection.execute_script(
        "CREATE INDEX IF NOT EXISTS idx_channel_deliveries_bot_message "
        "ON channel_message_deliveries(channel, external_bot_id, delivery_id);\n"
        "CREATE INDEX IF NOT EXISTS idx_channel_deliveries_owed ON channel_message_deliveries(updated_at_ms) "
        "WHERE owed=1;\n");
}

// A removed cache file is looked for under each of the three path columns: with one index each, SQLite
// serves the OR from all three instead of scanning the table once per file. The file library lists the
// newest attachments first, read in the order of the last index instead of sorting every row.
sqlite::Result<void> ensure_attachment_lookup_indexes(sqlite::Connection& connection) {
    return connection.execute_script(
        "CREATE INDEX IF NOT EXISTS idx_attachments_local_path ON attachments(local_path) "
        "WHERE local_path IS NOT NULL;\n"
        "CREATE INDEX IF NOT EXISTS idx_attachments_preview_path ON attachments(preview_path) "
        "WHERE preview_path IS NOT NULL;\n"
        "CREATE INDEX IF NOT EXISTS idx_attachments_thumbnail_path ON attachments(thumbnail_path) "
        "WHERE thumbnail_path IS NOT NULL;\n"
        "CREATE INDEX IF NOT EXISTS idx_attachments_created ON attachments(created_at_ms, id);\n");
}

sqlite::Result<void> migrate_connection(sqlite::Connection& connection, std::int64_t now_ms) {
    if (auto done = connection.execute_script(schema_batch()); !done) return done;
    if (auto done = ensure_task_v2_columns(connection); !done) return done;
    if (auto done = ensure_expert_lifecycle_column(connection); !done) return done;
    if (auto done = ensure_experience_v2_columns(connection); !done) return done;
    if (auto done = ensure_visual_work_state_kind(connection); !done) return done;
    if (auto done = ensure_channel_delivery_bot_key(connection); !done) return done;
    if (auto done = ensure_channel_delivery_owed(connection); !done) return done;
    if (auto done = ensure_channel_journal_bot_columns(connection); !done) return done;
    if (auto done = delete_grants_of_deleted_experts(connection); !done) return done;
    if (auto done = connection.execute_script(
            "CREATE INDEX IF NOT EXISTS idx_tasks_dispatch ON tasks(status, next_retry_at_ms, created_at_ms)");
        !done)
        return done;
    if (auto done = ensure_attachment_lookup_indexes(connection); !done) return done;
    if (auto done = reclaim_stale_tool_calls(connection, now_ms); !done) return done;
    return record_schema_version(connection);
}

}  // namespace nuvra::schema
