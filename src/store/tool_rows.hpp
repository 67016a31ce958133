#pragma once

// What the tool access gate and the experts' skill checks keep in the store: a grant per expert and
// tool, an execution mode per expert, and one audit row per tool invocation.
//
// A grant written by the granting user "system-default" is a seeded default; any other granting user
// is a person's choice, which no later seeding overrides.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/task_engine.hpp"

namespace nuvra {

namespace tool_rows {
// The granting user of seeded default grants.
inline constexpr std::string_view kSystemDefaultGrantor = "system-default";
// The mode of an expert without a stored mode.
inline constexpr std::string_view kDefaultExecutionMode = "auto";
}  // namespace tool_rows

// The values of one `tool_calls` row as the gate decides it. A call id stays with the invocation that
// first recorded it: recording it again needs the same ids, tool, versions and input text.
struct ToolCallAudit {
    std::string call_id;
    std::string task_id;
    std::string step_id;
    std::string user_id;
    std::string expert_id;
    std::string tool_id;
    std::string tool_version;
    std::string contract_version;
    std::string input_json;  // any JSON value; stored exactly as given
    std::string execution_mode;
    std::string status;
    std::optional<std::string> error_code;

    bool operator==(const ToolCallAudit&) const = default;
};

namespace tool_rows {

// The stored mode, or "auto" when the expert has none; the text is returned unchecked.
StoreResult<std::string> execution_mode(const TaskStore& store, std::string_view expert_id);
// The user's choice: replaces any stored mode.
StoreResult<void> set_execution_mode(const TaskStore& store, std::string_view expert_id,
                                     std::string_view mode);
// A default: written only when the expert has no mode yet.
StoreResult<void> ensure_execution_mode(const TaskStore& store, std::string_view expert_id,
                                        std::string_view mode);
// The grant's flag; false without a grant row.
StoreResult<bool> tool_is_granted(const TaskStore& store, std::string_view expert_id,
                                  std::string_view tool_id);
// (tool id, enabled) of every grant of the expert, by tool id.
StoreResult<std::vector<std::pair<std::string, bool>>> tool_grant_states(const TaskStore& store,
                                                                         std::string_view expert_id);
// The user's choice: replaces the grant, its granting user included.
StoreResult<void> set_tool_grant(const TaskStore& store, std::string_view expert_id, std::string_view tool_id,
                                 std::string_view granted_by_user_id, bool enabled);
// A default: never changes a grant a user made; a default grant follows a changed default.
StoreResult<void> ensure_tool_grant(const TaskStore& store, std::string_view expert_id,
                                    std::string_view tool_id, std::string_view granted_by_user_id,
                                    bool enabled);
// The defaults of an expert that is not deleted: in one job, reads the expert's lifecycle and, unless it
// is "deleted", ensures each tool as an enabled "system-default" grant, as ensure_tool_grant does. An
// expert without a row is seeded. A deletion of the expert therefore lands wholly before (and nothing is
// written) or wholly after (and removes what was). The first failing write undoes the others.
StoreResult<void> ensure_default_grants(const TaskStore& store, std::string_view expert_id,
                                        std::span<const std::string_view> tool_ids);
// Writes the audit row of a call, or updates its decision when the same invocation is recorded again.
StoreResult<void> record_tool_call(const TaskStore& store, ToolCallAudit audit);
// Finishes the audit row: "completed" with an output, or "failed" with an error.
StoreResult<void> record_tool_result(const TaskStore& store, std::string_view call_id, bool success,
                                     const std::optional<std::string>& output_json,
                                     const std::optional<std::string>& error_json,
                                     const std::optional<std::string>& error_code);

// True when the expert ran a tool other than a route tool (ids ending "_route") for the task (or one of
// its "<task id>-…" parts) since `since_ms`: a call the gate let through, finished or not. Calls held
// for confirmation or refused never ran.
StoreResult<bool> ran_tools_besides_routing(const TaskStore& store, std::string_view expert_id,
                                            std::string_view task_id, std::int64_t since_ms);

}  // namespace tool_rows

}  // namespace nuvra
