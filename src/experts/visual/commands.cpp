#include "experts/visual/commands.hpp"

#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "experts/routing/route_command.hpp"
#include "experts/visual/router.hpp"
#include "store/visual_work_state_rows.hpp"
#include "tools/memory_plugin.hpp"

namespace nuvra {

namespace {

using namespace ipc::command_names;
using visual_agent::VisualAgentRequest;
using visual_agent::VisualRouteDecision;
using Kind = CloudClientError::Kind;
using gated_call::CloudCode;
using gated_call::Retry;

// Only an offline cloud is worth a retry; an empty wallet is a refusal of the account.
constexpr std::array<CloudCode, 4> kVisualCloudCodes{{
    {Kind::NotLoggedIn, ToolErrorCode::AuthRequired, Retry::Never},
    {Kind::AuthExpired, ToolErrorCode::AuthRequired, Retry::Never},
    {Kind::InsufficientBalance, ToolErrorCode::PermissionDenied, Retry::Never},
    {Kind::Offline, ToolErrorCode::NetworkError, Retry::Always},
}};
const routing::CodeTable kVisualRouteCodes{ToolErrorCode::InvalidArgument,
                                           ToolErrorCode::InternalError,
                                           {kVisualCloudCodes, ToolErrorCode::InternalError}};

constexpr std::uint64_t kMemoryResults = 8;

Reply route_visual_agent(const CommandContext& ctx, const routing::Services& services,
                         routing::RouteCall<VisualAgentRequest> call) {
    // The call id of a visual turn starts with its task id.
    const std::string call_prefix = fmt::format("{}-call", call.caller.task_id);
    const routing::RouteTool tool{
        .call_prefix = call_prefix,
        .tool_id = visual_agent::kRouteToolId,
        .tool_version = visual_agent::kRouteToolVersion,
        .request_not_object = "visual request must serialize to an object",
        .decision_not_object = "visual route must serialize to an object",
        .options = {.codes = &kVisualRouteCodes},
    };
    const std::shared_ptr<MemoryPluginService> memory = ctx.state.find<MemoryPluginService>();
    return routing::run_route_command(
        ctx, services, tool, call,
        [&](const CloudClient& cloud, const VisualAgentRequest& received,
            std::string_view task_id) -> VisualResult<VisualRouteDecision> {
            // With memory on, what the memory search finds replaces the page's memory context; a failed
            // search keeps it.
            VisualAgentRequest request = received;
            if (call.memory_enabled && memory) {
                auto found = memory->search(call.caller.user_id, call.caller.expert_id, std::nullopt,
                                            received.prompt, kMemoryResults);
                if (found) request.memory_context = json_record::dump(*found);
            }
            return visual_agent::route(cloud, std::move(request), task_id);
        });
}

Reply store_answer(const std::shared_ptr<TaskStore>& store, auto operation) {
    auto done = operation(*store);
    if (!done) return std::unexpected(done.error().display());
    return json_record::write(*done);
}

}  // namespace

ToolError visual_route_tool_error(const VisualAgentError& error) {
    return routing::route_tool_error(error, kVisualRouteCodes);
}

void register_visual_commands(ipc::CommandTable& table) {
    routing::add_route_command(table, "route_visual_agent", route_visual_agent,
                               routing::Confirmation::FromPage);

    table.add("save_visual_work_state", CommandKind::Sync, {"state"},
              [](const CommandContext& ctx, VisualWorkState state) -> Reply {
                  auto store = ctx.state.get<TaskStore>();
                  if (!store) return std::unexpected(store.error());
                  return store_answer(*store, [&](const TaskStore& s) {
                      return visual_work_state_rows::save_visual_work_state(s, std::move(state));
                  });
              });
    table.add("get_visual_work_state", CommandKind::Sync, {"userId", "expertId", "conversationId"},
              [](const CommandContext& ctx, std::string user_id, std::string expert_id,
                 std::string conversation_id) -> Reply {
                  auto store = ctx.state.get<TaskStore>();
                  if (!store) return std::unexpected(store.error());
                  return store_answer(*store, [&](const TaskStore& s) {
                      return visual_work_state_rows::visual_work_state(s, user_id, expert_id, conversation_id);
                  });
              });
    table.add("clear_visual_work_state", CommandKind::Sync,
              {"userId", "expertId", "conversationId", "expectedTaskId"},
              [](const CommandContext& ctx, std::string user_id, std::string expert_id, std::string conversation_id,
                 std::optional<std::string> expected_task_id) -> Reply {
                  auto store = ctx.state.get<TaskStore>();
                  if (!store) return std::unexpected(store.error());
                  return store_answer(*store, [&](const TaskStore& s) {
                      return visual_work_state_rows::clear_visual_work_state(s, user_id, expert_id, conversation_id,
                                                                             expected_task_id);
                  });
              });
}

}  // namespace nuvra
