#include "experts/copywriter/commands.hpp"

#include <optional>

#include "cloud/tool_commands.hpp"
#include "core/app_paths.hpp"
#include "experts/copywriter/douyin_hot_topics.hpp"
#include "experts/copywriter/material_package.hpp"
#include "experts/copywriter/router.hpp"
#include "experts/copywriter/seed_retirement.hpp"
#include "experts/copywriter/short_video_capture.hpp"
#include "experts/document/document_image_generator.hpp"
#include "experts/document/skill_grant.hpp"
#include "experts/routing/route_command.hpp"
#include "store/task_engine.hpp"
#include "tools/gated_call.hpp"

namespace nuvra {

namespace {

using namespace ipc::command_names;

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

// ---------------------------------------------------------------- the copywriter's own tools

using Json = nlohmann::json;

// ---------------------------------------------------------------- hot topics

// One audited call of the hot-topic tool, never confirmed; its output completes the row as a cloud value.
template <class Work>
Reply run_hot_topic_call(const CommandContext& ctx, std::string_view call_prefix, gated_call::Caller caller,
                         Json input, Work work) {
    const std::string task_id = caller.task_id;
    ToolInvocation invocation =
        gated_call::invocation(call_prefix, next_tool_call_sequence(), std::move(caller), douyin_hot_topics::kToolId,
                               douyin_hot_topics::kToolVersion, std::move(input));
    return run_cloud_value_tool(ctx, std::move(invocation), false, access_error_text,
                                [&](const CloudClient& cloud) -> CloudResult<Json> {
                                    auto output = work(cloud, task_id);
                                    if (!output) return std::unexpected(std::move(output.error()));
                                    return output->to_json();
                                });
}

// ---------------------------------------------------------------- material packages

constexpr std::string_view kXiaohongshuSkill = "nuvra.copywriter.xiaohongshu";
constexpr std::string_view kXiaohongshuSkillLabel = "Nuvra小红书文案";
constexpr std::string_view kShortVideoSkill = "nuvra.copywriter.short_video";
constexpr std::string_view kShortVideoSkillLabel = "短视频文案";
constexpr std::string_view kTextOnlyDir = "copywriter-text";
constexpr std::string_view kNoImagesInText = "文案保存接口不接受图片。";
constexpr std::string_view kXiaohongshuImageCount = "小红书素材包必须包含 3 至 7 张图片。";

using PackageReply = std::expected<XiaohongshuMaterialPackage, std::string>;

// Services of the package commands; an empty text when the skill is on and the services are there.
struct PackageContext {
    std::shared_ptr<AppPaths> paths;
    std::string refusal;
};

PackageContext skill_checked(const CommandContext& ctx, std::string_view expert_id, std::string_view skill,
                             std::string_view label) {
    auto store = ctx.state.get<TaskStore>();
    if (!store) return {nullptr, store.error()};
    if (auto granted = document_agent::ensure_document_skill_granted(**store, expert_id, skill, label); !granted)
        return {nullptr, granted.error()};
    auto paths = ctx.state.get<AppPaths>();
    if (!paths) return {nullptr, paths.error()};
    return {*paths, {}};
}

PackageReply save_xiaohongshu_text(const CommandContext& ctx, const std::string& expert_id,
                                   XiaohongshuMaterialPackageRequest request, bool save_to_desktop) {
    auto checked = skill_checked(ctx, expert_id, kXiaohongshuSkill, kXiaohongshuSkillLabel);
    if (!checked.paths) return std::unexpected(std::move(checked.refusal));
    if (!request.image_paths.empty() || !request.image_names.empty())
        return std::unexpected(std::string(kNoImagesInText));
    std::filesystem::path base = checked.paths->workspaces_dir / std::string(kTextOnlyDir);
    if (save_to_desktop) {
        auto desktop = ctx.shell.desktop_dir();
        if (!desktop) return std::unexpected(std::move(desktop.error()));
        base = std::move(*desktop);
    }
    return write_copywriter_material_package(std::move(request), checked.paths->workspaces_dir, base, "小红书文案");
}

PackageReply save_xiaohongshu_material_package(const CommandContext& ctx, const std::string& expert_id,
                                               XiaohongshuMaterialPackageRequest request) {
    auto checked = skill_checked(ctx, expert_id, kXiaohongshuSkill, kXiaohongshuSkillLabel);
    if (!checked.paths) return std::unexpected(std::move(checked.refusal));
    auto desktop = ctx.shell.desktop_dir();
    if (!desktop) return std::unexpected(std::move(desktop.error()));
    if (request.image_paths.size() < 3 || request.image_paths.size() > 7)
        return std::unexpected(std::string(kXiaohongshuImageCount));
    return write_copywriter_material_package(std::move(request), checked.paths->workspaces_dir, *desktop,
                                             "小红书素材包");
}

PackageReply save_short_video_material_package(const CommandContext& ctx, const std::string& expert_id,
                                               XiaohongshuMaterialPackageRequest request) {
    auto checked = skill_checked(ctx, expert_id, kShortVideoSkill, kShortVideoSkillLabel);
    if (!checked.paths) return std::unexpected(std::move(checked.refusal));
    auto desktop = ctx.shell.desktop_dir();
    if (!desktop) return std::unexpected(std::move(desktop.error()));
    return write_copywriter_material_package(std::move(request), checked.paths->workspaces_dir, *desktop,
                                             "短视频素材包");
}

}  // namespace

void register_copywriter_commands(ipc::CommandTable& table) {
    // The copywriter's model never sees the page's recalled memory.
    routing::add_route_command<CopywriterRouteRequest>(
        table, "route_copywriter_agent",
        routing::expert_route_tool("copywriter", copywriter_agent::kRouteToolId,
                                   copywriter_agent::kRouteToolVersion),
        [](const CloudClient& cloud, const CopywriterRouteRequest& request, std::string_view task_id) {
            return copywriter_agent::route(cloud, request, task_id);
        },
        routing::PageMemory::Hidden);

    table.add("retire_empty_copywriter_seed_duplicate", CommandKind::Sync, {}, retire_empty_copywriter_seed_duplicate);

    table.add("fetch_douyin_hot_topic_search", CommandKind::Async,
              {"userId", "expertId", "taskId", "stepId", "direction", "dateWindow", "page", "pageSize", "tags"},
              [](const CommandContext& ctx, std::string user_id, std::string expert_id, std::string task_id,
                 std::string step_id, std::string direction, std::optional<std::uint32_t> date_window,
                 std::optional<std::uint32_t> page, std::optional<std::uint64_t> page_size,
                 std::optional<std::vector<Json>> tags) -> Reply {
                  const std::uint32_t window = date_window.value_or(24);
                  const std::uint32_t page_number = page.value_or(1);
                  const std::uint64_t size = page_size.value_or(20);
                  std::vector<Json> tag_list = std::move(tags).value_or(std::vector<Json>{});
                  Json input{{"taskId", task_id}, {"direction", direction}, {"dateWindow", window},
                             {"page", page_number}, {"pageSize", size},     {"tags", tag_list}};
                  return run_hot_topic_call(
                      ctx, "douyin-hot-topic-search",
                      {std::move(user_id), std::move(expert_id), std::move(task_id), std::move(step_id)},
                      std::move(input), [&](const CloudClient& cloud, const std::string& task) {
                          return douyin_hot_topics::search(cloud, task, direction, window, page_number, size,
                                                           std::move(tag_list));
                      });
              });

    table.add("fetch_douyin_hot_topic_videos", CommandKind::Async,
              {"userId", "expertId", "taskId", "stepId", "keyword", "offset", "page", "searchId", "backtrace"},
              [](const CommandContext& ctx, std::string user_id, std::string expert_id, std::string task_id,
                 std::string step_id, std::string keyword, std::optional<std::int64_t> offset,
                 std::optional<std::uint32_t> page, std::optional<std::string> search_id,
                 std::optional<std::string> backtrace) -> Reply {
                  const std::int64_t from = offset.value_or(0);
                  const std::uint32_t page_number = page.value_or(1);
                  const std::string search = std::move(search_id).value_or("");
                  const std::string trace = std::move(backtrace).value_or("");
                  Json input{{"taskId", task_id}, {"keyword", keyword}, {"offset", from},
                             {"page", page_number}, {"searchId", search}, {"backtrace", trace}};
                  return run_hot_topic_call(
                      ctx, "douyin-hot-topic-videos",
                      {std::move(user_id), std::move(expert_id), std::move(task_id), std::move(step_id)},
                      std::move(input), [&](const CloudClient& cloud, const std::string& task) {
                          return douyin_hot_topics::videos(cloud, task, keyword, from, page_number, search, trace);
                      });
              });

    table.add("run_short_video_capture", CommandKind::Async,
              {"userId", "expertId", "taskId", "stepId", "sourceUrl", "saveToDesktop"},
              [](const CommandContext& ctx, std::string user_id, std::string expert_id, std::string task_id,
                 std::string step_id, std::string source_url, bool save_to_desktop) -> Reply {
                  return short_video_capture::run(
                      ctx, {std::move(user_id), std::move(expert_id), std::move(task_id), std::move(step_id)},
                      std::move(source_url), save_to_desktop);
              });

    // Document pictures through the document expert's generator, under the copywriter's own skill.
    table.add("generate_copywriter_document_visual", CommandKind::Async, 
              {"expertId", "parentTaskId", "visualIndex", "recoveryAttempt", "prompt", "size"},
              [](const CommandContext& ctx, std::string expert_id, std::string parent_task_id, std::uint64_t visual_index,
                 std::optional<std::uint64_t> recovery_attempt, std::string prompt, std::string size) -> Reply {
                  return document_image_generator::visual_command(
                      ctx, expert_id, "nuvra.visual.description_images", "自媒体文档配图",
                      {std::move(parent_task_id), visual_index, recovery_attempt.value_or(0), std::move(prompt),
                       std::move(size)});
              });

    table.add("save_xiaohongshu_text", CommandKind::Sync, {"expertId", "request", "saveToDesktop"},
              save_xiaohongshu_text);
    table.add("save_xiaohongshu_material_package", CommandKind::Sync, {"expertId", "request"},
              save_xiaohongshu_material_package);
    table.add("save_short_video_material_package", CommandKind::Sync, {"expertId", "request"},
              save_short_video_material_package);
}

}  // namespace nuvra
