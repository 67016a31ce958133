#include "tools/system_status.hpp"

#include <fmt/format.h>

#include "store/tool_rows.hpp"
#include "tools/grants.hpp"
#include "tools/tool_access.hpp"

namespace nuvra {

namespace {
constexpr std::string_view kToolId = "system.status";
}  // namespace

std::expected<nlohmann::json, std::string> run_system_status_tool(std::string_view expert_id,
                                                                  const ToolRegistry& registry,
                                                                  const TaskStore& store) {
    auto granted = tool_rows::tool_is_granted(store, expert_id, kToolId);
    if (!granted) return std::unexpected(granted.error().display());
    if (!*granted) {
        if (auto set = tool_rows::set_tool_grant(store, expert_id, kToolId, grants::kLocalUser, true); !set)
            return std::unexpected(set.error().display());
    }

    const std::uint64_t sequence = next_tool_call_sequence();
    ToolInvocation invocation;
    invocation.contract_version = std::string(tool_registry::kContractVersion);
    invocation.call_id = tool_call_id("system-status", sequence);
    invocation.task_id = fmt::format("system-check-{}", sequence);
    invocation.step_id = fmt::format("system-check-step-{}", sequence);
    invocation.user_id = std::string(grants::kLocalUser);
    invocation.expert_id = std::string(expert_id);
    invocation.tool_id = std::string(kToolId);
    invocation.tool_version = "2.0.0";
    invocation.input = nlohmann::json::object();
    invocation.requested_at = tool_registry::unix_ms_stamp();

    if (auto prepared = ToolAccessController::prepare(registry, store, invocation, true); !prepared)
        return std::unexpected(prepared.error().display());

    auto tools = registry.list();
    if (!tools) return std::unexpected(tools.error().display());

    nlohmann::json answer{{"status", "ok"}, {"registeredTools", tools->size()}, {"callId", invocation.call_id}};
    const auto result = ToolResult::success(invocation, answer, 1, invocation.requested_at,
                                            tool_registry::unix_ms_stamp(), 0);
    if (auto completed = ToolAccessController::complete(registry, store, invocation, result); !completed)
        return std::unexpected(completed.error().display());
    return answer;
}

}  // namespace nuvra
