#include "experts/document/commands.hpp"

#include "app/app_paths.hpp"
#include "experts/document/route_tool.hpp"
#include "experts/document/router.hpp"
#include "experts/document/skill_grant.hpp"
#include "experts/routing/route_command.hpp"
#include "office/pdf_tools.hpp"
#include "store/task_engine.hpp"
#include "tools/tool_access.hpp"

namespace nuvra {

namespace {

using ipc::CommandContext;
using ipc::CommandKind;
using ipc::Reply;

const routing::RouteTool kRouteTool{
    .call_prefix = "document-route",
    .tool_id = document_agent::kRouteToolId,
    .tool_version = document_agent::kRouteToolVersion,
    .request_not_object = "document request must be an object",
    .decision_not_object = "document route must be an object",
    .remember_after_completion = true,
};

Reply route_document_agent(const CommandContext& ctx, routing::RouteCall<DocumentRouteRequest> call) {
    auto services = routing::route_services(ctx.state);
    if (!services) return std::unexpected(services.error());
    return routing::run_route_command(
        ctx, *services, kRouteTool, call,
        [](const CloudClient& cloud, const DocumentRouteRequest& request, std::string_view task_id) {
            return document_agent::route(cloud, request, task_id);
        });
}

constexpr std::string_view kPdfSkill = "nuvra.document.pdf";
constexpr std::string_view kPdfSkillLabel = "Nuvra PDF 处理";
constexpr std::string_view kPdfToolLabel = "PDF 处理";

std::expected<std::vector<GeneratedPdfFile>, std::string> process_document_pdf(const CommandContext& ctx,
                                                                                const std::string& expert_id,
                                                                                PdfProcessRequest request) {
    auto store = ctx.state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    if (auto skill = document_agent::ensure_document_skill_granted(**store, expert_id, kPdfSkill, kPdfSkillLabel); !skill)
        return std::unexpected(std::move(skill.error()));
    if (auto tool = ensure_tool_granted(**store, expert_id, pdf_tools::kToolId, kPdfToolLabel); !tool)
        return std::unexpected(std::move(tool.error()));
    auto paths = ctx.state.get<AppPaths>();
    if (!paths) return std::unexpected(paths.error());

    auto files = pdf_tools::process((*paths)->workspaces_dir, request);
    if (!files || !request.save_to_desktop) return files;
    auto desktop = ctx.shell.desktop_dir();
    if (!desktop) return std::unexpected(std::move(desktop.error()));
    if (auto copied = pdf_tools::copy_to_directory(*files, *desktop); !copied)
        return std::unexpected(std::move(copied.error()));
    return files;
}

}  // namespace

void register_document_commands(ipc::CommandTable& table) {
    table.add("route_document_agent", CommandKind::Async,
              {"userId", "expertId", "taskId", "stepId", "request", "memoryEnabled"},
              [](const CommandContext& ctx, std::string user_id, std::string expert_id, std::string task_id,
                 std::string step_id, DocumentRouteRequest request, std::optional<bool> memory_enabled) -> Reply {
                  return route_document_agent(ctx, {.caller = {std::move(user_id), std::move(expert_id),
                                                               std::move(task_id), std::move(step_id)},
                                                    .request = std::move(request),
                                                    .confirmed = true,
                                                    .memory_enabled = memory_enabled.value_or(true)});
              });
    table.add("process_document_pdf", CommandKind::Sync, {"expertId", "request"}, process_document_pdf);
}

}  // namespace nuvra
