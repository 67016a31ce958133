#include "experts/finance/commands.hpp"

#include <memory>
#include <optional>

#include "experts/routing/route_command.hpp"
#include "tools/memory_plugin.hpp"

namespace nuvra {

namespace {

using namespace ipc::command_names;

// A decision the audit row refuses never reaches the expert's memory.
const routing::RouteTool kRouteTool =
    routing::expert_route_tool("finance", finance_agent::kRouteToolId, finance_agent::kRouteToolVersion,
                               {.codes = &routing::kUnretriedRouteCodes, .remember_after_completion = true});

constexpr std::uint64_t kMemoryResults = 20;

Reply route_finance_agent(const CommandContext& ctx, const routing::Services& services,
                          routing::RouteCall<FinanceAgentRequest> call) {
    const std::shared_ptr<MemoryPluginService> memory = ctx.state.find<MemoryPluginService>();
    return routing::run_route_command(
        ctx, services, kRouteTool, call,
        [&](const CloudClient& cloud, const FinanceAgentRequest& received,
            std::string_view task_id) -> FinanceResult<FinanceRouteDecision> {
            auto initial = finance_agent::route_internal(cloud, received, std::nullopt, task_id, false);
            if (!initial || (!initial->needs_context && !initial->needs_memory)) return initial;

            // The confirmation sees recalled memory, or the page's own text when the search failed, and
            // only when the first decision asked for memory.
            FinanceAgentRequest request = received;
            if (initial->needs_memory && call.memory_enabled) {
                // A failed search (or no memory service) leaves the page's text in place.
                if (memory) {
                    auto found = memory->search(call.caller.user_id, call.caller.expert_id, std::nullopt,
                                                received.prompt, kMemoryResults);
                    if (found) request.memory_context = memory_plugin::recalled_memory_context(*found);
                }
            } else {
                request.memory_context.reset();
            }
            return finance_agent::route_with_context(cloud, request, *initial, task_id);
        });
}

}  // namespace

ToolError finance_route_tool_error(const FinanceAgentError& error) {
    return routing::route_tool_error(error, routing::kUnretriedRouteCodes);
}

void register_finance_commands(ipc::CommandTable& table) {
    routing::add_route_command(table, "route_finance_agent", route_finance_agent);
}

}  // namespace nuvra
