#include "experts/store_manager/commands.hpp"

#include <optional>

#include "cloud/cloud_client.hpp"
#include "common/text.hpp"
#include "experts/routing/route_command.hpp"
#include "experts/store_manager/category.hpp"
#include "experts/store_manager/router.hpp"
#include "experts/store_manager/skill_gate.hpp"
#include "store/task_engine.hpp"
#include "store/tool_rows.hpp"

namespace nuvra {

namespace {

using namespace ipc::command_names;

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

const routing::RouteTool kRouteTool =
    routing::expert_route_tool("store manager", store_manager_agent::kRouteToolId, store_manager_agent::kRouteToolVersion);

Reply route_store_manager_agent(const CommandContext& ctx, const routing::Services& services,
                                routing::RouteCall<StoreManagerRouteRequest> call) {
    if (call.request.stage == StoreManagerRouteStage::AnalysisResources) {
        if (auto refused = skill_refusal(*services.store, call.caller.expert_id,
                                         store_manager_agent::kOperationsSkill, kOperationsSkillOff))
            return std::unexpected(std::move(*refused));
    }

    // The store manager's model never sees the page's recalled memory.
    call.request.memory_context.reset();

    return routing::run_route_command(
        ctx, services, kRouteTool, call,
        [](const CloudClient& cloud, const StoreManagerRouteRequest& request, std::string_view task_id) {
            return store_manager_agent::route(cloud, request, task_id);
        });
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

void register_store_manager_commands(ipc::CommandTable& table) {
    routing::add_route_command(table, "route_store_manager_agent", route_store_manager_agent);

    table.add("resolve_store_manager_category", CommandKind::Async,
              {"userId", "expertId", "taskId", "stepId", "request"},
              [](const CommandContext& ctx, std::string user_id, std::string expert_id, std::string task_id,
                 std::string step_id, StoreCategoryResolutionRequest request) -> Reply {
                  return resolve_store_manager_category(ctx, user_id, expert_id, task_id, step_id,
                                                        std::move(request));
              });
}

}  // namespace nuvra
