#pragma once

// The database schema (24 tables, 14 indexes) and the in-place migrations of files written by older
// versions. Migrations look at what the file actually contains, never at the stored version.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"

namespace nuvra::schema {

// The value recorded under "schema_version" in schema_meta on every open.
inline constexpr std::string_view kSchemaVersion = "10";

// The full opening sequence after the pragmas: schema batch, column migrations, the rebuild of
// visual_work_states, the attachments' lookup indexes, the start-up clean-ups and the version row.
// `now_ms` stamps the reclaimed tool calls. Runs in autocommit mode; only the table rebuild is a
// transaction of its own.
sqlite::Result<void> migrate_connection(sqlite::Connection& connection, std::int64_t now_ms);

// The connection settings run right after opening: WAL journal, synchronous NORMAL, foreign keys,
// automatic checkpoint every 1000 pages.
sqlite::Result<void> apply_connection_pragmas(sqlite::Connection& connection);

// The names of a table's columns in table order (empty for a table that does not exist).
sqlite::Result<std::vector<std::string>> table_columns(sqlite::Connection& connection, std::string_view table);

// Adds to `tasks` whichever execution-policy columns it lacks, in table order.
sqlite::Result<void> ensure_task_v2_columns(sqlite::Connection& connection);
// Adds experts.lifecycle (existing experts become 'active') when missing.
sqlite::Result<void> ensure_expert_lifecycle_column(sqlite::Connection& connection);
// Adds the sync and processing columns of the three experience tables when missing.
sqlite::Result<void> ensure_experience_v2_columns(sqlite::Connection& connection);
// Rebuilds visual_work_states, keeping its rows, when its kind list lacks 'canvas_plan_confirmation'.
sqlite::Result<void> ensure_visual_work_state_kind(sqlite::Connection& connection);
// Rebuilds the channel delivery tables, keeping their rows, when a delivery is keyed by its message id
// alone: each kept row takes the bot its expert is bound to now (none: empty texts).
sqlite::Result<void> ensure_channel_delivery_bot_key(sqlite::Connection& connection);
// Adds the deliveries' owed flag (0 for rows from before) when missing, and indexes a bot's messages
// and the owed replies.
sqlite::Result<void> ensure_channel_delivery_owed(sqlite::Connection& connection);
// Adds the journal's bot columns (channel and bot id, empty texts for rows from before) when missing.
sqlite::Result<void> ensure_channel_journal_bot_columns(sqlite::Connection& connection);
// Indexes the attachments' three cache path columns (each where set) and their creation order.
sqlite::Result<void> ensure_attachment_lookup_indexes(sqlite::Connection& connection);

}  // namespace nuvra::schema
