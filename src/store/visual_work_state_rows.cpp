// Visual work states: the save and clear jobs on the writer, and the read that drops an expired state.

#include "store/visual_work_state_rows.hpp"

#include <algorithm>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "store/row_mapping.hpp"

namespace nuvra {

namespace {

// A state's columns in the order of VisualWorkState's fields; the payload is JSON text, so a payload that
// does not parse fails the read ahead of any later column.
constexpr std::string_view kSelectState =
    "SELECT user_id, expert_id, conversation_id, kind, task_id, anchor_message_id, payload_json, expires_at_ms, "
    "created_at_ms, updated_at_ms FROM visual_work_states "
    "WHERE user_id = ?1 AND expert_id = ?2 AND conversation_id = ?3";

constexpr std::string_view kSelectCreatedAt =
    "SELECT created_at_ms FROM visual_work_states WHERE user_id = ?1 AND expert_id = ?2 AND conversation_id = ?3";

constexpr std::string_view kUpsertState =
    "INSERT INTO visual_work_states(user_id, expert_id, conversation_id, kind, task_id, anchor_message_id, "
    "payload_json, expires_at_ms, created_at_ms, updated_at_ms) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT(user_id, expert_id, conversation_id) DO UPDATE SET kind = excluded.kind, "
    "task_id = excluded.task_id, anchor_message_id = excluded.anchor_message_id, "
    "payload_json = excluded.payload_json, expires_at_ms = excluded.expires_at_ms, "
    "updated_at_ms = excluded.updated_at_ms";

constexpr std::string_view kDeleteState =
    "DELETE FROM visual_work_states WHERE user_id = ?1 AND expert_id = ?2 AND conversation_id = ?3";

constexpr std::string_view kDeleteStateOfTask =
    "DELETE FROM visual_work_states WHERE user_id = ?1 AND expert_id = ?2 AND conversation_id = ?3 "
    "AND task_id = ?4";

// Only the state that was found expired: a save that replaced it since (a new expiry, or none) stays.
constexpr std::string_view kDeleteExpiredState =
    "DELETE FROM visual_work_states WHERE user_id = ?1 AND expert_id = ?2 AND conversation_id = ?3 "
    "AND task_id = ?4 AND expires_at_ms IS NOT NULL AND expires_at_ms <= ?5";

bool is_kind(std::string_view kind) {
    return std::ranges::find(visual_work_state_rows::kKinds, kind) != visual_work_state_rows::kKinds.end();
}

StoreResult<void> check_state(const VisualWorkState& state) {
    if (text::is_blank(state.user_id) || text::is_blank(state.expert_id) || text::is_blank(state.conversation_id) ||
        text::is_blank(state.task_id) || text::is_blank(state.anchor_message_id))
        return std::unexpected(TaskStoreError::invalid_task(
            "visual work state requires user, expert, conversation, task and anchor ids"));
    if (!is_kind(state.kind)) return std::unexpected(TaskStoreError::invalid_task("invalid visual work state kind"));
    if (!state.payload.is_object())
        return std::unexpected(TaskStoreError::invalid_task("visual work state payload must be an object"));
    return {};
}

// --- jobs (run on the writer thread)

StoreResult<std::optional<std::int64_t>> stored_created_at(sqlite::Connection& c, const VisualWorkState& state) {
    return row_mapping::optional_row<std::int64_t>(c, kSelectCreatedAt, state.user_id, state.expert_id,
                                                   state.conversation_id);
}

// Two statements without a transaction: the writer runs nothing else in between.
StoreResult<VisualWorkState> save_state(sqlite::Connection& c, VisualWorkState& state, std::string_view payload_json) {
    const std::int64_t now = clock::now_ms();
    auto stored = stored_created_at(c, state);
    if (!stored) return std::unexpected(std::move(stored.error()));
    const std::int64_t created_at_ms = stored->value_or(now);
    auto upserted = c.run(kUpsertState, state.user_id, state.expert_id, state.conversation_id, state.kind,
                          state.task_id, state.anchor_message_id, payload_json, state.expires_at_ms, created_at_ms, now);
    if (!upserted) return from_sqlite(upserted);
    state.created_at_ms = created_at_ms;
    state.updated_at_ms = now;
    return std::move(state);
}

}  // namespace

namespace visual_work_state_rows {

StoreResult<std::optional<VisualWorkState>> visual_work_state(const TaskStore& store,
                                                              std::string_view user_id,
                                                              std::string_view expert_id,
                                                              std::string_view conversation_id) {
    auto found =
        row_mapping::optional_row<VisualWorkState>(store, kSelectState, user_id, expert_id, conversation_id);
    if (!found || !*found) return found;
    const VisualWorkState& state = **found;
    const std::int64_t now = clock::now_ms();
    if (!state.expires_at_ms || *state.expires_at_ms > now) return found;
    // The read is over; delete only the state found expired, not one saved since.
    auto deleted = store.write([&](sqlite::Connection& c) -> StoreResult<void> {
        auto done = c.run(kDeleteExpiredState, user_id, expert_id, conversation_id, state.task_id, now);
        if (!done) return from_sqlite(done);
        return {};
    });
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return std::nullopt;
}

StoreResult<VisualWorkState> save_visual_work_state(const TaskStore& store, VisualWorkState state) {
    if (auto checked = check_state(state); !checked) return std::unexpected(std::move(checked.error()));
    auto payload_json = task_engine::json_text(state.payload);
    if (!payload_json) return std::unexpected(std::move(payload_json.error()));
    return store.write([&](sqlite::Connection& c) { return save_state(c, state, *payload_json); });
}

StoreResult<bool> clear_visual_work_state(const TaskStore& store, std::string_view user_id,
                                          std::string_view expert_id, std::string_view conversation_id,
                                          const std::optional<std::string>& expected_task_id) {
    return store.write([&](sqlite::Connection& c) -> StoreResult<bool> {
        auto done = expected_task_id ? c.run(kDeleteStateOfTask, user_id, expert_id, conversation_id, *expected_task_id)
                                     : c.run(kDeleteState, user_id, expert_id, conversation_id);
        if (!done) return from_sqlite(done);
        return c.changes() > 0;
    });
}

}  // namespace visual_work_state_rows
}  // namespace nuvra
