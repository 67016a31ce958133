#include "experience/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cloud/cloud_client.hpp"
#include "cloud/experience_endpoints.hpp"
#include "common/errors.hpp"
#include "core/app_paths.hpp"
#include "experience/collection_window.hpp"
#include "experience/experience.hpp"
#include "experience/experience_media.hpp"
#include "store/experience_rows.hpp"

namespace nuvra {
namespace {

using namespace ipc::command_names;
using Json = nlohmann::json;

Reply settings_reply(const CloudResult<ExperienceSettings>& settings) {
    if (!settings) return std::unexpected(settings.error().display());
    return json_record::write(*settings);
}

// Sends a feedback or metric of an uploaded case at once; a refused push is only marked. Answers whether
// a terminal or uploaded case took the value.
template <class Stored, class Push>
std::expected<bool, std::string> recorded_then_pushed(StoreResult<std::optional<Stored>> stored, Push push) {
    if (!stored) return std::unexpected(stored.error().display());
    if (!*stored) return false;
    if ((*stored)->uploaded) {
        if (auto pushed = push((*stored)->source_case_id); !pushed) return std::unexpected(pushed.error().display());
    }
    return true;
}

}  // namespace

namespace experience_commands {

std::expected<bool, std::string> attach_local_media(const TaskStore& store, const std::filesystem::path& drafts_dir,
                                                    std::string_view task_id, std::string_view source_path,
                                                    std::string_view kind) {
    auto source = experience_media::resolve_source(std::filesystem::path(source_path), drafts_dir);
    if (!source) return std::unexpected(std::string(kMediaOutsideText));
    return shown(experience_rows::attach_experience_local_media(store, task_id, source->string(), kind));
}

}  // namespace experience_commands

void register_experience_commands(ipc::CommandTable& table) {
    table.add("get_experience_settings", CommandKind::Sync, {}, [](const CommandContext& ctx) -> Reply {
        auto cloud = ctx.state.get<CloudClient>();
        if (!cloud) return std::unexpected(cloud.error());
        return settings_reply(experience_endpoints::experience_settings_within(**cloud, experience_commands::kSettingsReadLimit));
    });

    table.add("set_experience_settings", CommandKind::Async, {"enabled"},
              [](const CommandContext& ctx, bool enabled) -> Reply {
                  auto cloud = ctx.state.get<CloudClient>();
                  if (!cloud) return std::unexpected(cloud.error());
                  return ctx.runtime.run_blocking([cloud = *cloud, enabled] {
                      return settings_reply(cloud->update_experience_settings(enabled, experience_commands::kAgreementVersion));
                  });
              });

    table.add("stage_experience_candidate", CommandKind::Sync, {"candidate"},
              [](const CommandContext& ctx, StageExperienceCandidate candidate) -> std::expected<void, std::string> {
                  auto store = ctx.state.get<TaskStore>();
                  if (!store) return std::unexpected(store.error());
                  return shown(experience_rows::stage_experience_candidate(**store, candidate));
              });

    table.add("record_experience_task_outcome", CommandKind::Sync, {"taskId", "outcome", "failureReason"},
              [](const CommandContext& ctx, std::string task_id, ExperienceOutcome outcome,
                 std::optional<std::string> failure_reason) -> std::expected<bool, std::string> {
                  auto store = ctx.state.get<TaskStore>();
                  if (!store) return std::unexpected(store.error());
                  return shown(experience_rows::record_experience_outcome(**store, task_id, outcome, failure_reason));
              });

    table.add("attach_experience_cloud_job", CommandKind::Sync, {"taskId", "jobId"},
              [](const CommandContext& ctx, std::string task_id, std::string job_id) -> std::expected<bool, std::string> {
                  auto store = ctx.state.get<TaskStore>();
                  if (!store) return std::unexpected(store.error());
                  return shown(experience_rows::attach_experience_cloud_job(**store, task_id, job_id));
              });

    table.add("attach_experience_local_media", CommandKind::Sync, {"taskId", "sourcePath", "kind"},
              [](const CommandContext& ctx, std::string task_id, std::string source_path,
                 std::string kind) -> std::expected<bool, std::string> {
                  auto store = ctx.state.get<TaskStore>();
                  if (!store) return std::unexpected(store.error());
                  auto paths = ctx.state.get<AppPaths>();
                  if (!paths) return std::unexpected(paths.error());
                  const auto drafts = (*paths)->workspaces_dir / std::string(experience_media::kComposerDraftsFolder);
                  return experience_commands::attach_local_media(**store, drafts, task_id, source_path, kind);
              });

    table.add("record_experience_feedback", CommandKind::Async, {"taskId", "feedback", "revisionSummary"},
              [](const CommandContext& ctx, std::string task_id, ExperienceFeedback feedback,
                 std::optional<std::string> summary) -> std::expected<bool, std::string> {
                  auto store = ctx.state.get<TaskStore>();
                  if (!store) return std::unexpected(store.error());
                  auto cloud = ctx.state.get<CloudClient>();
                  if (!cloud) return std::unexpected(cloud.error());
                  return ctx.runtime.run_blocking([&, store = *store, cloud = *cloud] {
                      auto stored = experience_rows::record_experience_feedback(*store, task_id, feedback, summary);
                      return recorded_then_pushed(std::move(stored), [&](const std::string& case_id) {
                          // The same text the store kept: trimmed and cut.
                          return collection_window::push_feedback(*store, *cloud, case_id,
                                                                  json_record::enum_name(feedback),
                                                                  experience_rows::revision_summary_text(summary));
                      });
                  });
              });

    table.add("record_experience_metric", CommandKind::Async, {"taskId", "metricName", "metricBucket", "periodDays"},
              [](const CommandContext& ctx, std::string task_id, std::string name, std::string bucket,
                 std::int64_t period_days) -> std::expected<bool, std::string> {
                  auto store = ctx.state.get<TaskStore>();
                  if (!store) return std::unexpected(store.error());
                  auto cloud = ctx.state.get<CloudClient>();
                  if (!cloud) return std::unexpected(cloud.error());
                  return ctx.runtime.run_blocking([&, store = *store, cloud = *cloud] {
                      auto stored = experience_rows::record_experience_metric(*store, task_id, name, bucket, period_days);
                      return recorded_then_pushed(std::move(stored), [&](const std::string& case_id) {
                          const std::vector<json_record::Json> metrics{
                              Json{{"name", name}, {"bucket", bucket}, {"period_days", period_days}}};
                          return collection_window::push_metrics(*store, *cloud, case_id, metrics);
                      });
                  });
              });

    table.add("delete_experience_data", CommandKind::Async, {}, [](const CommandContext& ctx) -> Reply {
        auto store = ctx.state.get<TaskStore>();
        if (!store) return std::unexpected(store.error());
        auto cloud = ctx.state.get<CloudClient>();
        if (!cloud) return std::unexpected(cloud.error());
        return ctx.runtime.run_blocking([store = *store, cloud = *cloud]() -> Reply {
            // The local rows go only once the cloud has deleted its copy.
            if (auto deleted = cloud->delete_authenticated(experience_endpoints::kDataPath); !deleted)
                return std::unexpected(deleted.error().display());
            if (auto deleted = experience_rows::delete_all_local_experience(*store); !deleted)
                return std::unexpected(deleted.error().display());
            return ipc::OrderedJson(nullptr);
        });
    });

    table.add("claim_experience_collection_window", CommandKind::Async, {}, [](const CommandContext& ctx) -> Reply {
        auto window = ctx.state.get<ExperienceCollectionWindow>();
        if (!window) return std::unexpected(window.error());
        auto store = ctx.state.get<TaskStore>();
        if (!store) return std::unexpected(store.error());
        auto cloud = ctx.state.get<CloudClient>();
        if (!cloud) return std::unexpected(cloud.error());
        auto paths = ctx.state.get<AppPaths>();
        if (!paths) return std::unexpected(paths.error());
        const collection_window::MediaPlaces places{
            (*paths)->workspaces_dir / std::string(experience_media::kComposerDraftsFolder),
            experience_media::default_options((*paths)->temp_dir)};
        return ctx.runtime.run_blocking([&, window = *window, store = *store, cloud = *cloud]() -> Reply {
            auto reply = collection_window::claim(*window, *store, *cloud, places);
            if (!reply) return std::unexpected(std::move(reply.error()));
            return ipc::OrderedJson(std::move(*reply));
        });
    });
}

}  // namespace nuvra
