#pragma once

// What the tool access gate and the experts' skill checks keep in the store: a grant per expert and
// tool, an execution mode per expert, and one audit row per tool invocation. The operations are
// TaskStore members (task_engine.hpp); this header completes the audit record they take.
//
// A grant written by the granting user "system-default" is a seeded default; any other granting user
// is a person's choice, which no later seeding overrides.

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace nuvra
