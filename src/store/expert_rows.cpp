#include "store/expert_rows.hpp"

#include <array>

#include "common/clock.hpp"
#include "store/channel_delivery_rows.hpp"
#include "store/row_mapping.hpp"
#include "store/conversation_store.hpp"
#include "tools/grants.hpp"

namespace nuvra::expert_rows {
namespace {

using task_engine::Begin;
using task_engine::in_transaction;


StoreResult<void> check_expert_id(std::string_view expert_id) {
    if (!task_engine::is_valid_record_id(expert_id))
        return std::unexpected(TaskStoreError::invalid_task("invalid expert id"));
    return {};
}

std::unexpected<TaskStoreError> expert_not_found(std::string_view expert_id) {
    return std::unexpected(TaskStoreError::not_found("expert", std::string(expert_id)));
}

// What an expert owns, in deletion order: the canvas links are found through the expert's tasks, so
// they go before the tasks. Steps, events, messages, attachments, video downloads, delivery assets and
// visual work states follow their parents through the schema's cascades.
constexpr std::array<std::string_view, 9> kDeleteOwnedRows{
    "DELETE FROM canvas_job_links WHERE local_task_id IN (SELECT id FROM tasks WHERE expert_id=?1)",
    "DELETE FROM tasks WHERE expert_id=?1",
    "DELETE FROM tool_calls WHERE expert_id=?1",
    "DELETE FROM expert_tool_grants WHERE expert_id=?1",
    "DELETE FROM expert_execution_modes WHERE expert_id=?1",
    "DELETE FROM channel_bot_bindings WHERE expert_id=?1",
    "DELETE FROM channel_message_deliveries WHERE expert_id=?1",
    "DELETE FROM channel_event_journal WHERE expert_id=?1",
    "DELETE FROM conversations WHERE expert_id=?1",
};

constexpr std::array<std::string_view, 3> kPurgeToolState{
    "DELETE FROM channel_bot_bindings WHERE expert_id=?1",
    "DELETE FROM expert_tool_grants WHERE expert_id=?1",
    "DELETE FROM expert_execution_modes WHERE expert_id=?1",
};

constexpr std::string_view kOwnedActivity =
    "SELECT EXISTS("
    "SELECT 1 FROM messages m JOIN conversations c ON c.id = m.conversation_id WHERE c.expert_id = ?1 "
    "UNION ALL SELECT 1 FROM tasks WHERE expert_id = ?1 "
    "UNION ALL SELECT 1 FROM tool_calls WHERE expert_id = ?1 "
    "UNION ALL SELECT 1 FROM visual_work_states WHERE expert_id = ?1 "
    "UNION ALL SELECT 1 FROM channel_bot_bindings WHERE expert_id = ?1 "
    "UNION ALL SELECT 1 FROM channel_message_deliveries WHERE expert_id = ?1)";

constexpr std::string_view kDeleted = "deleted";

template <std::size_t N>
StoreResult<void> run_each(sqlite::Connection& c, const std::array<std::string_view, N>& statements,
                           std::string_view expert_id) {
    for (std::string_view sql : statements) {
        if (auto done = c.run(sql, expert_id); !done) return from_sqlite(done);
    }
    return {};
}

constexpr std::string_view kListExperts =
    "SELECT id, name, role, description, avatar_label, status, lifecycle FROM experts ORDER BY created_at_ms, id";

constexpr std::string_view kLifecycle = "SELECT lifecycle FROM experts WHERE id=?1";

// Inside the caller's transaction.
StoreResult<void> delete_owned_state(sqlite::Connection& c, std::string_view expert_id) {
    // The bot messages the expert took stay taken: the platform sending one again is not answered twice.
    if (auto kept = channel_delivery_rows::keep_taken_bot_messages(c, expert_id); !kept) return kept;
    if (auto done = run_each(c, kDeleteOwnedRows, expert_id); !done) return done;
    auto marked =
        c.run("UPDATE experts SET lifecycle='deleted', updated_at_ms=?1 WHERE id=?2", clock::now_ms(), expert_id);
    if (!marked) return from_sqlite(marked);
    if (c.changes() == 0) return expert_not_found(expert_id);
    return {};
}

}  // namespace

StoreResult<std::vector<ExpertRecord>> list_experts(const TaskStore& store) {
    return row_mapping::all_rows<ExpertRecord>(store, kListExperts);
}

StoreResult<std::vector<ExpertRecord>> list_experts(sqlite::Connection& connection) {
    return row_mapping::all_rows<ExpertRecord>(connection, kListExperts);
}

StoreResult<void> upsert_expert(const TaskStore& store, const ExpertRecord& expert) {
    if (auto valid = conversation_store::validate_expert(expert); !valid) return valid;
    return store.write([record = expert](sqlite::Connection& c) -> StoreResult<void> {
        auto done = c.run(
            "INSERT INTO experts(id, name, role, description, avatar_label, status, lifecycle, created_at_ms, "
            "updated_at_ms) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8) "
            "ON CONFLICT(id) DO UPDATE SET name = excluded.name, role = excluded.role, "
            "description = excluded.description, avatar_label = excluded.avatar_label, status = excluded.status, "
            "updated_at_ms = excluded.updated_at_ms",
            record.id, record.name, record.role, record.description, record.avatar_label, record.status,
            record.lifecycle, clock::now_ms());
        if (!done) return from_sqlite(done);
        return {};
    });
}

StoreResult<std::optional<std::string>> expert_lifecycle(const TaskStore& store, std::string_view expert_id) {
    return row_mapping::optional_row<std::string>(store, kLifecycle, expert_id);
}

StoreResult<std::optional<std::string>> expert_lifecycle(sqlite::Connection& connection, std::string_view expert_id) {
    return row_mapping::optional_row<std::string>(connection, kLifecycle, expert_id);
}

StoreResult<void> check_not_deleted(sqlite::Connection& connection, std::string_view expert_id) {
    auto lifecycle = expert_lifecycle(connection, expert_id);
    if (!lifecycle) return std::unexpected(std::move(lifecycle.error()));
    if (*lifecycle == kDeleted) return expert_not_found(expert_id);
    return {};
}

StoreResult<void> set_expert_archived(const TaskStore& store, std::string_view expert_id, bool archived) {
    if (auto valid = check_expert_id(expert_id); !valid) return valid;
    return store.write([id = std::string(expert_id), archived](sqlite::Connection& c) -> StoreResult<void> {
        auto done = c.run(
            "UPDATE experts SET lifecycle=?1, updated_at_ms=?2 WHERE id=?3 AND lifecycle <> 'deleted'",
            archived ? "archived" : "active", clock::now_ms(), id);
        if (!done) return from_sqlite(done);
        if (c.changes() == 0) return expert_not_found(id);
        return {};
    });
}

StoreResult<void> delete_expert_state(const TaskStore& store, std::string_view expert_id) {
    if (auto valid = check_expert_id(expert_id); !valid) return valid;
    return store.write([id = std::string(expert_id)](sqlite::Connection& c) -> StoreResult<void> {
        return in_transaction(c, Begin::Deferred, [&] { return delete_owned_state(c, id); });
    });
}

StoreResult<std::optional<std::string>> delete_expert_state_if(const TaskStore& store, std::string_view expert_id,
                                                               const ExpertDeletionDecision& decide) {
    if (auto valid = check_expert_id(expert_id); !valid) return std::unexpected(std::move(valid.error()));
    return store.write([&](sqlite::Connection& c) -> StoreResult<std::optional<std::string>> {
        return in_transaction(c, Begin::Deferred, [&]() -> StoreResult<std::optional<std::string>> {
            auto decided = decide(c);
            if (!decided || !*decided) return decided;
            if (auto deleted = delete_owned_state(c, expert_id); !deleted)
                return std::unexpected(std::move(deleted.error()));
            return decided;
        });
    });
}

StoreResult<bool> expert_has_owned_activity(const TaskStore& store, std::string_view expert_id) {
    if (auto valid = check_expert_id(expert_id); !valid) return std::unexpected(std::move(valid.error()));
    return row_mapping::one_row<bool>(store, kOwnedActivity, expert_id);
}

StoreResult<bool> expert_has_owned_activity(sqlite::Connection& connection, std::string_view expert_id) {
    if (auto valid = check_expert_id(expert_id); !valid) return std::unexpected(std::move(valid.error()));
    return row_mapping::one_row<bool>(connection, kOwnedActivity, expert_id);
}

StoreResult<void> purge_deleted_expert_tool_state(const TaskStore& store, std::string_view expert_id) {
    if (auto valid = check_expert_id(expert_id); !valid) return valid;
    return store.write([id = std::string(expert_id)](sqlite::Connection& c) -> StoreResult<void> {
        return in_transaction(c, Begin::Deferred, [&]() -> StoreResult<void> {
            auto deleted = row_mapping::one_row<bool>(
                c, "SELECT EXISTS(SELECT 1 FROM experts WHERE id=?1 AND lifecycle='deleted')", id);
            if (!deleted) return std::unexpected(std::move(deleted.error()));
            if (!*deleted) return {};
            return run_each(c, kPurgeToolState, id);
        });
    });
}

StoreResult<void> settle_experts_at_startup(const TaskStore& store) {
    auto experts = list_experts(store);
    if (!experts) return std::unexpected(std::move(experts.error()));
    for (const ExpertRecord& expert : *experts) {
        if (expert.lifecycle == kDeleted) {
            if (auto purged = purge_deleted_expert_tool_state(store, expert.id); !purged) return purged;
        } else if (auto seeded = seed_released_expert_tool_grants(store, expert.id); !seeded) {
            return seeded;
        }
    }
    return {};
}

}  // namespace nuvra::expert_rows
