#include "experts/document/commands.hpp"

#include "common/fs.hpp"
#include "common/text.hpp"
#include "core/app_paths.hpp"
#include "experts/document/document_image_generator.hpp"
#include "experts/document/presentation_html.hpp"
#include "experts/document/router.hpp"
#include "experts/document/skill_grant.hpp"
#include "experts/routing/route_command.hpp"
#include "library/chat_attachment_paths.hpp"
#include "office/office_cli.hpp"
#include "office/pdf_tools.hpp"
#include "store/attachment_cache_rows.hpp"
#include "store/task_engine.hpp"
#include "tools/tool_access.hpp"

namespace nuvra {

namespace {

using namespace ipc::command_names;

constexpr std::string_view kPresentationSkill = "nuvra.document.presentation";
constexpr std::string_view kPresentationSkillLabel = "Nuvra PPT 制作";
constexpr std::string_view kPresentationToolLabel = "PowerPoint 演示文稿";
constexpr std::string_view kAssetUnavailable = "PPT 图片素材不可用或不属于当前文档专家：{}";
constexpr std::string_view kAssetNotImage = "PPT 素材不是图片：{}";
constexpr std::string_view kAssetWithoutFile = "PPT 图片素材没有可用的本地文件：{}";
constexpr std::string_view kAssetGone = "PPT 图片素材已移动或删除：{}";
constexpr std::string_view kAssetUnmanaged = "PPT 图片素材不在Nuvra管理目录中：{}";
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

std::expected<std::filesystem::path, std::string> canonical_dir(const std::filesystem::path& path) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(ec.message());
    return resolved;
}

// Fills every asset's `resolvedPath` with the canonical path of its image, once the attachment is this
// expert's image and lies in the workspaces or directly on the desktop.
std::expected<void, std::string> resolve_visual_assets(const CommandContext& ctx, const TaskStore& store,
                                                       const std::string& expert_id, const AppPaths& paths,
                                                       std::vector<PresentationVisualAsset>& assets) {
    for (PresentationVisualAsset& asset : assets) {
        auto attachment = attachment_cache_rows::attachment_for_expert(store, asset.attachment_id, expert_id);
        if (!attachment) return std::unexpected(text::fill(kAssetUnavailable, asset.asset_key));
        if (attachment->kind != "image") return std::unexpected(text::fill(kAssetNotImage, asset.asset_key));
        const std::optional<std::string>& local = attachment->local_path ? attachment->local_path : attachment->source_path;
        if (!local) return std::unexpected(text::fill(kAssetWithoutFile, asset.asset_key));
        const auto resolved = fs::canonical(*local);
        if (!resolved) return std::unexpected(text::fill(kAssetGone, attachment->name));
        const std::filesystem::path& image = *resolved;
        auto workspaces = canonical_dir(paths.workspaces_dir);
        if (!workspaces) return std::unexpected(workspaces.error());
        if (!fs::is_inside(image, *workspaces)) {
            // The desktop is looked at only for an image outside the workspaces: a user without a
            // desktop folder still builds decks from the expert's own pictures.
            auto desktop_dir = ctx.shell.desktop_dir();
            if (!desktop_dir) return std::unexpected(desktop_dir.error());
            auto desktop = canonical_dir(*desktop_dir);
            if (!desktop || !is_direct_child_file(image, *desktop))
                return std::unexpected(text::fill(kAssetUnmanaged, attachment->name));
        }
        asset.resolved_path = image.string();
    }
    return {};
}

Reply generate_document_presentation(const CommandContext& ctx, const std::string& expert_id,
                                     PresentationGenerateRequest request) {
    auto store = ctx.state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    if (auto skill = document_agent::ensure_document_skill_granted(**store, expert_id, kPresentationSkill,
                                                                   kPresentationSkillLabel);
        !skill)
        return std::unexpected(std::move(skill.error()));
    if (auto tool = ensure_tool_granted(**store, expert_id, office_cli::kToolId, kPresentationToolLabel); !tool)
        return std::unexpected(std::move(tool.error()));
    auto paths = ctx.state.get<AppPaths>();
    if (!paths) return std::unexpected(paths.error());
    if (auto resolved = resolve_visual_assets(ctx, **store, expert_id, **paths, request.visual_assets); !resolved)
        return std::unexpected(std::move(resolved.error()));

    std::optional<std::filesystem::path> resources;
    if (auto dir = ctx.shell.resource_dir()) resources = std::move(*dir);
    auto program = office_cli::resolve_executable(resources);
    if (!program) return std::unexpected(std::move(program.error()));
    const bool save_to_desktop = request.save_to_desktop;
    auto file = office_cli::generate(*program, (*paths)->workspaces_dir, (*paths)->temp_dir, std::move(request));
    if (!file) return std::unexpected(std::move(file.error()));
    if (save_to_desktop) {
        auto desktop = ctx.shell.desktop_dir();
        if (!desktop) return std::unexpected(std::move(desktop.error()));
        auto copy = office_cli::copy_to_directory(*file, *desktop);
        if (!copy) return std::unexpected(std::move(copy.error()));
        file->desktop_path = text::lossy_utf8(copy->native());
    }
    return json_record::write(*file);
}

}  // namespace

void register_document_commands(ipc::CommandTable& table) {
    routing::add_route_command<DocumentRouteRequest>(
        table, "route_document_agent",
        routing::expert_route_tool("document", document_agent::kRouteToolId, document_agent::kRouteToolVersion,
                                   {.remember_after_completion = true}),
        [](const CloudClient& cloud, const DocumentRouteRequest& request, std::string_view task_id) {
            return document_agent::route(cloud, request, task_id);
        });
    table.add("generate_document_presentation", CommandKind::Sync, {"expertId", "request"},
              generate_document_presentation);
    table.add("generate_document_presentation_visual", CommandKind::Async, 
              {"expertId", "parentTaskId", "visualIndex", "recoveryAttempt", "prompt", "size"},
              [](const CommandContext& ctx, std::string expert_id, std::string parent_task_id, std::uint64_t visual_index,
                 std::optional<std::uint64_t> recovery_attempt, std::string prompt, std::string size) -> Reply {
                  return document_image_generator::visual_command(
                      ctx, expert_id, kPresentationSkill, kPresentationSkillLabel,
                      {std::move(parent_task_id), visual_index, recovery_attempt.value_or(0), std::move(prompt),
                       std::move(size)});
              });
    document_agent::register_presentation_html_commands(table);
    table.add("process_document_pdf", CommandKind::Sync, {"expertId", "request"}, process_document_pdf);
}

}  // namespace nuvra
