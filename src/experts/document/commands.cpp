#include "experts/document/commands.hpp"

#include "app/app_paths.hpp"
#include "experts/document/skill_grant.hpp"
#include "office/pdf_tools.hpp"
#include "store/task_engine.hpp"
#include "tools/tool_access.hpp"

namespace nuvra {

namespace {

using ipc::CommandContext;
using ipc::CommandKind;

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
    table.add("process_document_pdf", CommandKind::Sync, {"expertId", "request"}, process_document_pdf);
}

}  // namespace nuvra
