#include "experts/store_manager/commands.hpp"

#include <optional>

#include "cloud/cloud_client.hpp"
#include "common/text.hpp"
#include "experts/store_manager/category.hpp"
#include "experts/store_manager/route_tool.hpp"
#include "experts/store_manager/router.hpp"
#include "experts/store_manager/skill_gate.hpp"
#include "store/task_engine.hpp"
#include "store/tool_rows.hpp"
#include "tools/memory_plugin.hpp"
#include "tools/tool_access.hpp"

namespace nuvra {

namespace {

using ipc::CommandContext;
using ipc::CommandKind;
using ipc::Reply;

constexpr std::string_view kOperationsSkillOff = "Nuvra店铺运营已关闭，请在店长技能菜单中启用后重试。";
constexpr std::string_view kDouStoreSkillOff = "Nuvra抖店经营已关闭，请在店长技能菜单中启用后重试。";
constexpr std::string_view kMissingAttribution = "行业类目解析缺少任务归属信息。";

// A skill switch of the expert: nothing when on, the refusal text otherwise.
std::optional<std::string> skill_refusal(const TaskStore& store, std::string_view expert_id,
                                         std::string_view skill, std::string_view off_text) {
    auto granted = tool_rows::tool_is_granted(store, expert_id, skill);
    if (!granted) return granted.error().display();
    if (!*granted) return std::string(off_text);
    return std::nullopt;
}

struct RouteCall {
    std::string user_id;
    std::string expert_id;
    std::string task_id;
    std::string step_id;
    StoreManagerRouteRequest request;
    bool memory_enabled = true;
};

Reply route_store_manager_agent(const CommandContext& ctx, RouteCall call) {
    auto store = ctx.state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    auto registry = ctx.state.get<ToolRegistry>();
    if (!registry) return std::unexpected(registry.error());
    auto cloud = ctx.state.get<CloudClient>();
    if (!cloud) return std::unexpected(cloud.error());

    if (call.request.stage == StoreManagerRouteStage::AnalysisResources) {
        if (auto refused = skill_refusal(**store, call.expert_id, store_manager_agent::kOperationsSkill,
                                         kOperationsSkillOff))
            return std::unexpected(std::move(*refused));
    }

    // The store manager's model never sees the page's recalled memory.
    call.request.memory_context.reset();

    const std::uint64_t sequence = next_tool_call_sequence();
    json_record::Json input = json_record::sorted(json_record::write(call.request));
    if (!input.is_object()) return std::unexpected(std::string("store manager request must be an object"));

    ToolInvocation invocation;
    invocation.contract_version = std::string(tool_registry::kContractVersion);
    invocation.call_id = tool_call_id("store-manager-route", sequence);
    invocation.task_id = call.task_id;
    invocation.step_id = call.step_id;
    invocation.user_id = call.user_id;
    invocation.expert_id = call.expert_id;
    invocation.tool_id = std::string(store_manager_agent::kRouteToolId);
    invocation.tool_version = std::string(store_manager_agent::kRouteToolVersion);
    invocation.requested_at = tool_registry::unix_ms_stamp();
    invocation.input = std::move(input);

    if (auto prepared = ToolAccessController::prepare(**registry, **store, invocation, true); !prepared)
        return std::unexpected(prepared.error().display());

    auto routed = ctx.runtime.run_blocking(
        [&cloud = **cloud, &call] { return store_manager_agent::route(cloud, call.request, call.task_id); });

    // The exchange is remembered beside the answer, never before it: memory is a bonus the turn does not
    // wait for.
    if (routed && call.memory_enabled && routed->reply)
        memory_plugin::remember_in_background(ctx.runtime.blocking_pool,
                                              ctx.state.find<MemoryPluginService>(), call.user_id,
                                              call.expert_id, call.request.prompt, *routed->reply);

    if (!routed) {
        const auto result =
            ToolResult::failure(invocation, store_manager_agent::route_tool_error(routed.error()), 1,
                                invocation.requested_at, tool_registry::unix_ms_stamp(), 0);
        (void)ToolAccessController::complete(**registry, **store, invocation, result);
        return std::unexpected(routed.error().display());
    }

    const json_record::Json output = store_manager_agent::decision_value(*routed);
    if (!output.is_object()) return std::unexpected(std::string("store manager route must be an object"));
    const auto result = ToolResult::success(invocation, output, 1, invocation.requested_at,
                                            tool_registry::unix_ms_stamp(), 0);
    if (auto completed = ToolAccessController::complete(**registry, **store, invocation, result); !completed)
        return std::unexpected(completed.error().display());
    return json_record::write(*routed);
}

Reply resolve_store_manager_category(const CommandContext& ctx, const std::string& user_id,
                                     const std::string& expert_id, const std::string& task_id,
                                     const std::string& step_id, StoreCategoryResolutionRequest request) {
    auto store = ctx.state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    if (auto refused =
            skill_refusal(**store, expert_id, store_manager_agent::kDouStoreRpaSkill, kDouStoreSkillOff))
        return std::unexpected(std::move(*refused));
    if (text::is_blank(user_id) || text::is_blank(step_id))
        return std::unexpected(std::string(kMissingAttribution));
    auto cloud = ctx.state.get<CloudClient>();
    if (!cloud) return std::unexpected(cloud.error());

    auto resolved = ctx.runtime.run_blocking([&cloud = **cloud, &request, &task_id] {
        return store_manager_agent::resolve_store_category(cloud, std::move(request), task_id);
    });
    if (!resolved) return std::unexpected(resolved.error().display());
    return json_record::write(*resolved);
}

}  // namespace

namespace store_manager_agent {

ToolError route_tool_error(const StoreManagerAgentError& error) {
    ToolError tool_error;
    tool_error.message = error.display();
    tool_error.user_message = tool_error.message;
    tool_error.code = ToolErrorCode::InternalError;
    tool_error.retryable = false;
    switch (error.kind()) {
        case StoreManagerAgentError::Kind::InvalidRequest:
            tool_error.code = ToolErrorCode::InvalidArgument;
            break;
        case StoreManagerAgentError::Kind::InvalidOutput:
            break;
        case StoreManagerAgentError::Kind::Cloud: {
            const CloudClientError& cloud = *error.cloud_error();
            switch (cloud.kind()) {
                case CloudClientError::Kind::NotLoggedIn:
                case CloudClientError::Kind::AuthExpired:
                    tool_error.code = ToolErrorCode::AuthRequired;
                    break;
                case CloudClientError::Kind::Offline:
                    tool_error.code = ToolErrorCode::NetworkError;
                    tool_error.retryable = true;
                    break;
                case CloudClientError::Kind::Api:
                    tool_error.retryable = cloud.status() >= 500 && cloud.status() <= 599;
                    break;
                default:
                    break;
            }
            break;
        }
    }
    return tool_error;
}

}  // namespace store_manager_agent

void register_store_manager_commands(ipc::CommandTable& table) {
    table.add("route_store_manager_agent", CommandKind::Async,
              {"userId", "expertId", "taskId", "stepId", "request", "memoryEnabled"},
              [](const CommandContext& ctx, std::string user_id, std::string expert_id, std::string task_id,
                 std::string step_id, StoreManagerRouteRequest request,
                 std::optional<bool> memory_enabled) -> Reply {
                  return route_store_manager_agent(
                      ctx, RouteCall{std::move(user_id), std::move(expert_id), std::move(task_id),
                                     std::move(step_id), std::move(request), memory_enabled.value_or(true)});
              });

    table.add("resolve_store_manager_category", CommandKind::Async,
              {"userId", "expertId", "taskId", "stepId", "request"},
              [](const CommandContext& ctx, std::string user_id, std::string expert_id, std::string task_id,
                 std::string step_id, StoreCategoryResolutionRequest request) -> Reply {
                  return resolve_store_manager_category(ctx, user_id, expert_id, task_id, step_id,
                                                        std::move(request));
              });
}

}  // namespace nuvra
