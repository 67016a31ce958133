#include "tools/system_status.hpp"

#include <fmt/format.h>

#include "tools/gated_call.hpp"
#include "store/tool_rows.hpp"
#include "tools/grants.hpp"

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
    const gated_call::Caller caller{std::string(grants::kLocalUser), std::string(expert_id),
                                    fmt::format("system-check-{}", sequence),
                                    fmt::format("system-check-step-{}", sequence)};
    auto call = GatedCall::prepare(
        registry, store,
        gated_call::invocation("system-status", sequence, caller, kToolId, tool_registry::kBuiltinToolVersion,
                               nlohmann::json::object()),
        true);
    if (!call) return std::unexpected(call.error().display());

    auto tools = call->run_here([&registry] { return registry.list(); });
    if (!tools) return std::unexpected(std::move(tools.error()));
    if (!*tools) {  // a poisoned registry lock: the check itself ended abnormally
        call->fail(ToolErrorCode::InternalError, tools->error().display());
        return std::unexpected(tools->error().display());
    }

    nlohmann::json answer{
        {"status", "ok"}, {"registeredTools", (*tools)->size()}, {"callId", call->invocation().call_id}};
    if (auto completed = call->complete(answer); !completed)
        return std::unexpected(completed.error().display());
    return answer;
}

}  // namespace nuvra
