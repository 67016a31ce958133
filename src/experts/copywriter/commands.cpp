#include "experts/copywriter/commands.hpp"

#include <optional>

#include "experts/copywriter/route_tool.hpp"
#include "experts/copywriter/router.hpp"
#include "experts/copywriter/seed_retirement.hpp"
#include "experts/routing/route_command.hpp"

namespace nuvra {

namespace {

using ipc::CommandContext;
using ipc::CommandKind;
using ipc::Reply;

const routing::RouteTool kRouteTool{
    .call_prefix = "copywriter-route",
    .tool_id = copywriter_agent::kRouteToolId,
    .tool_version = copywriter_agent::kRouteToolVersion,
    .request_not_object = "copywriter request must be an object",
    .decision_not_object = "copywriter route must be an object",
};

Reply route_copywriter_agent(const CommandContext& ctx, routing::RouteCall<CopywriterRouteRequest> call) {
    auto services = routing::route_services(ctx.state);
    if (!services) return std::unexpected(services.error());

    // The copywriter's model never sees the page's recalled memory, and the audit shows it as null.
    call.request.memory_context.reset();

    return routing::run_route_command(
        ctx, *services, kRouteTool, call,
        [](const CloudClient& cloud, const CopywriterRouteRequest& request, std::string_view task_id) {
            return copywriter_agent::route(cloud, request, task_id);
        });
}

Reply retire_empty_copywriter_seed_duplicate(const CommandContext& ctx) {
    auto channels = ctx.state.get<ChannelConnectorService>();
    if (!channels) return std::unexpected(channels.error());
    auto memory = ctx.state.get<MemoryPluginService>();
    if (!memory) return std::unexpected(memory.error());
    auto store = ctx.state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());

    auto retired = copywriter_agent::retire_empty_seed_duplicate(**store, **memory, **channels);
    if (!retired) return std::unexpected(std::move(retired.error()));
    return *retired ? ipc::OrderedJson(**retired) : ipc::OrderedJson(nullptr);
}

}  // namespace

void register_copywriter_commands(ipc::CommandTable& table) {
    table.add("route_copywriter_agent", CommandKind::Async,
              {"userId", "expertId", "taskId", "stepId", "request", "memoryEnabled"},
              [](const CommandContext& ctx, std::string user_id, std::string expert_id, std::string task_id,
                 std::string step_id, CopywriterRouteRequest request, std::optional<bool> memory_enabled) -> Reply {
                  return route_copywriter_agent(ctx, {.caller = {std::move(user_id), std::move(expert_id),
                                                                 std::move(task_id), std::move(step_id)},
                                                      .request = std::move(request),
                                                      .confirmed = true,
                                                      .memory_enabled = memory_enabled.value_or(true)});
              });

    table.add("retire_empty_copywriter_seed_duplicate", CommandKind::Sync, {}, retire_empty_copywriter_seed_duplicate);
}

}  // namespace nuvra
