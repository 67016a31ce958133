// Tool grants, execution modes and the tool-call audit rows. Each write is one statement in one job
// on the writer; the reads lock the connection on the caller's thread.

#include "store/tool_rows.hpp"

#include "common/clock.hpp"
#include "common/text.hpp"
#include "store/expert_rows.hpp"
#include "store/row_mapping.hpp"

namespace nuvra {

// A grant listing row: (tool_id, enabled).
template <>
struct row_mapping::RowFields<std::pair<std::string, bool>> {
    static constexpr auto fields() {
        using T = std::pair<std::string, bool>;
        return std::tuple{&T::first, &T::second};
    }
};

namespace {

bool is_execution_mode(std::string_view mode) { return mode == "auto" || mode == "confirm" || mode == "answer"; }

StoreResult<void> check_mode_args(std::string_view expert_id, std::string_view mode) {
    if (expert_id.empty() || !is_execution_mode(mode))
        return std::unexpected(TaskStoreError::invalid_task("expert and valid execution mode are required"));
    return {};
}

// Only emptiness counts: a text of blanks passes.
StoreResult<void> check_grant_args(std::string_view expert_id, std::string_view tool_id,
                                   std::string_view granted_by_user_id) {
    if (expert_id.empty() || tool_id.empty() || granted_by_user_id.empty())
        return std::unexpected(TaskStoreError::invalid_task("expert, tool and granting user are required"));
    return {};
}

// Accepts any JSON value; `what` is the message template for text that is not JSON.
StoreResult<void> check_json(std::string_view json, std::string_view what) {
    if (auto parsed = json_record::parse_node(json); !parsed)
        return std::unexpected(TaskStoreError::invalid_task(text::fill(what, parsed.error())));
    return {};
}

constexpr std::string_view kSetGrant =
    "INSERT INTO expert_tool_grants(expert_id, tool_id, granted_by_user_id, enabled, updated_at_ms) "
    "VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(expert_id, tool_id) DO UPDATE SET granted_by_user_id = excluded.granted_by_user_id, "
    "enabled = excluded.enabled, updated_at_ms = excluded.updated_at_ms";

// A default moves only a default row, and only when its flag differs.
constexpr std::string_view kEnsureGrant =
    "INSERT INTO expert_tool_grants(expert_id, tool_id, granted_by_user_id, enabled, updated_at_ms) "
    "VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(expert_id, tool_id) DO UPDATE SET enabled = excluded.enabled, updated_at_ms = excluded.updated_at_ms "
    "WHERE expert_tool_grants.granted_by_user_id = 'system-default' "
    "AND excluded.granted_by_user_id = 'system-default' "
    "AND expert_tool_grants.enabled <> excluded.enabled";

constexpr std::string_view kSetMode =
    "INSERT INTO expert_execution_modes(expert_id, mode, updated_at_ms) VALUES(?1, ?2, ?3) "
    "ON CONFLICT(expert_id) DO UPDATE SET mode = excluded.mode, updated_at_ms = excluded.updated_at_ms";

constexpr std::string_view kEnsureMode =
    "INSERT INTO expert_execution_modes(expert_id, mode, updated_at_ms) VALUES(?1, ?2, ?3) "
    "ON CONFLICT(expert_id) DO NOTHING";

// The decision of a call id is updated only by the invocation that owns it.
constexpr std::string_view kRecordCall =
    "INSERT INTO tool_calls(call_id, task_id, step_id, user_id, expert_id, tool_id, tool_version, contract_version, "
    "input_json, execution_mode, status, error_code, created_at_ms) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
    "ON CONFLICT(call_id) DO UPDATE SET execution_mode = excluded.execution_mode, status = excluded.status, "
    "error_code = excluded.error_code "
    "WHERE tool_calls.task_id = excluded.task_id AND tool_calls.step_id = excluded.step_id "
    "AND tool_calls.user_id = excluded.user_id AND tool_calls.expert_id = excluded.expert_id "
    "AND tool_calls.tool_id = excluded.tool_id AND tool_calls.tool_version = excluded.tool_version "
    "AND tool_calls.contract_version = excluded.contract_version AND tool_calls.input_json = excluded.input_json";

constexpr std::string_view kRecordResult =
    "UPDATE tool_calls SET status = ?1, output_json = ?2, error_json = ?3, error_code = ?4, finished_at_ms = ?5 "
    "WHERE call_id = ?6";

StoreResult<void> upsert_grant(sqlite::Connection& c, std::string_view sql, std::string_view expert_id,
                               std::string_view tool_id, std::string_view granted_by_user_id, bool enabled) {
    const std::int64_t flag = enabled ? 1 : 0;
    auto done = c.run(sql, expert_id, tool_id, granted_by_user_id, flag, clock::now_ms());
    if (!done) return from_sqlite(done);
    return {};
}

StoreResult<void> run_grant_upsert(const TaskStore& store, std::string_view sql, std::string_view expert_id,
                                   std::string_view tool_id, std::string_view granted_by_user_id, bool enabled) {
    return store.write([&](sqlite::Connection& c) -> StoreResult<void> {
        return upsert_grant(c, sql, expert_id, tool_id, granted_by_user_id, enabled);
    });
}

StoreResult<void> run_mode_upsert(const TaskStore& store, std::string_view sql, std::string_view expert_id,
                                  std::string_view mode) {
    return store.write([&](sqlite::Connection& c) -> StoreResult<void> {
        auto done = c.run(sql, expert_id, mode, clock::now_ms());
        if (!done) return from_sqlite(done);
        return {};
    });
}

}  // namespace

namespace tool_rows {

StoreResult<std::string> execution_mode(const TaskStore& store, std::string_view expert_id) {
    return store.read([expert_id](sqlite::Connection& c) -> StoreResult<std::string> {
        auto mode = row_mapping::optional_row<std::string>(
            c, "SELECT mode FROM expert_execution_modes WHERE expert_id = ?1", expert_id);
        if (!mode) return std::unexpected(std::move(mode.error()));
        return std::move(*mode).value_or(std::string(tool_rows::kDefaultExecutionMode));
    });
}

StoreResult<void> set_execution_mode(const TaskStore& store, std::string_view expert_id,
                                     std::string_view mode) {
    if (auto checked = check_mode_args(expert_id, mode); !checked) return checked;
    return run_mode_upsert(store, kSetMode, expert_id, mode);
}

StoreResult<void> ensure_execution_mode(const TaskStore& store, std::string_view expert_id,
                                        std::string_view mode) {
    if (auto checked = check_mode_args(expert_id, mode); !checked) return checked;
    return run_mode_upsert(store, kEnsureMode, expert_id, mode);
}

StoreResult<bool> tool_is_granted(const TaskStore& store, std::string_view expert_id,
                                  std::string_view tool_id) {
    return store.read([&](sqlite::Connection& c) -> StoreResult<bool> {
        auto enabled = row_mapping::optional_row<bool>(
            c, "SELECT enabled FROM expert_tool_grants WHERE expert_id = ?1 AND tool_id = ?2", expert_id, tool_id);
        if (!enabled) return std::unexpected(std::move(enabled.error()));
        return enabled->value_or(false);
    });
}

StoreResult<std::vector<std::pair<std::string, bool>>> tool_grant_states(const TaskStore& store,
                                                                         std::string_view expert_id) {
    return row_mapping::all_rows<std::pair<std::string, bool>>(
        store, "SELECT tool_id, enabled FROM expert_tool_grants WHERE expert_id = ?1 ORDER BY tool_id",
        expert_id);
}

StoreResult<void> set_tool_grant(const TaskStore& store, std::string_view expert_id, std::string_view tool_id,
                                 std::string_view granted_by_user_id, bool enabled) {
    if (auto checked = check_grant_args(expert_id, tool_id, granted_by_user_id); !checked) return checked;
    return run_grant_upsert(store, kSetGrant, expert_id, tool_id, granted_by_user_id, enabled);
}

StoreResult<void> ensure_tool_grant(const TaskStore& store, std::string_view expert_id,
                                    std::string_view tool_id, std::string_view granted_by_user_id,
                                    bool enabled) {
    if (auto checked = check_grant_args(expert_id, tool_id, granted_by_user_id); !checked) return checked;
    return run_grant_upsert(store, kEnsureGrant, expert_id, tool_id, granted_by_user_id, enabled);
}

StoreResult<void> ensure_default_grants(const TaskStore& store, std::string_view expert_id,
                                       std::span<const std::string_view> tool_ids) {
    for (const std::string_view tool_id : tool_ids) {
        if (auto checked = check_grant_args(expert_id, tool_id, kSystemDefaultGrantor); !checked) return checked;
    }
    return store.write([&](sqlite::Connection& c) -> StoreResult<void> {
        return task_engine::in_transaction(c, task_engine::Begin::Deferred, [&]() -> StoreResult<void> {
            auto lifecycle = expert_rows::expert_lifecycle(c, expert_id);
            if (!lifecycle) return std::unexpected(std::move(lifecycle.error()));
            if (*lifecycle == "deleted") return {};
            for (const std::string_view tool_id : tool_ids) {
                if (auto done = upsert_grant(c, kEnsureGrant, expert_id, tool_id, kSystemDefaultGrantor, true); !done)
                    return done;
            }
            return {};
        });
    });
}

StoreResult<void> record_tool_call(const TaskStore& store, ToolCallAudit audit) {
    if (auto checked = check_json(audit.input_json, "tool input audit must be JSON: {}"); !checked) return checked;
    return store.write([&audit](sqlite::Connection& c) -> StoreResult<void> {
        const std::int64_t now = clock::now_ms();
        auto done = c.run(kRecordCall, audit.call_id, audit.task_id, audit.step_id, audit.user_id, audit.expert_id,
                          audit.tool_id, audit.tool_version, audit.contract_version, audit.input_json,
                          audit.execution_mode, audit.status, audit.error_code, now);
        if (!done) return from_sqlite(done);
        if (c.changes() == 0)
            return std::unexpected(TaskStoreError::invalid_task(
                text::fill("tool call id {} already belongs to another invocation", audit.call_id)));
        return {};
    });
}

StoreResult<void> record_tool_result(const TaskStore& store, std::string_view call_id, bool success,
                                     const std::optional<std::string>& output_json,
                                     const std::optional<std::string>& error_json,
                                     const std::optional<std::string>& error_code) {
    const bool well_formed = success ? (output_json && !error_json) : (error_json && !output_json);
    if (!well_formed)
        return std::unexpected(
            TaskStoreError::invalid_task("successful tool result needs output; failed result needs error"));
    const std::string& present = success ? *output_json : *error_json;
    if (auto checked = check_json(present, "tool result audit must be JSON: {}"); !checked) return checked;
    return store.write([&](sqlite::Connection& c) -> StoreResult<void> {
        const std::int64_t now = clock::now_ms();
        auto done = c.run(kRecordResult, success ? "completed" : "failed", output_json, error_json, error_code, now,
                          call_id);
        if (!done) return from_sqlite(done);
        if (c.changes() == 0)
            return std::unexpected(TaskStoreError::not_found("tool call", std::string(call_id)));
        return {};
    });
}

StoreResult<bool> ran_tools_besides_routing(const TaskStore& store, std::string_view expert_id,
                                            std::string_view task_id, std::int64_t since_ms) {
    return row_mapping::one_row<bool>(
        store,
        "SELECT EXISTS(SELECT 1 FROM tool_calls WHERE expert_id=?1 AND created_at_ms>=?3 "
        "AND (task_id=?2 OR substr(task_id,1,length(?2)+1)=?2||'-') "
        "AND substr(tool_id,-6)<>'_route' AND status IN ('ready','completed','failed'))",
        expert_id, task_id, since_ms);
}

}  // namespace tool_rows
}  // namespace nuvra
