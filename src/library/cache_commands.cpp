#include "library/cache_commands.hpp"

#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/text.hpp"
#include "core/app_paths.hpp"
#include "library/attachment_cache.hpp"
#include "library/cache_manager.hpp"
#include "library/image_cache.hpp"
#include "library/video_cache.hpp"
#include "store/attachment_cache_rows.hpp"
#include "store/task_engine.hpp"
#include "store/video_download_rows.hpp"

namespace nuvra {
namespace {

using namespace ipc::command_names;

constexpr std::string_view kNotDownloaded = "video must be downloaded before formal save";

// Runs one caching job on the blocking pool; a job that ends by throwing answers the runtime's text.
template <class Fn>
Reply on_blocking_pool(const CommandContext& ctx, Fn fn) {
    try {
        return ctx.runtime.run_blocking([fn = std::move(fn)]() -> Reply { return fn(); });
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("cache task failed: {}", e.what()));
    } catch (...) {
        return std::unexpected(std::string("cache task failed"));
    }
}

template <class T>
Reply as_reply(std::expected<T, std::string> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return json_record::to_ordered(*result);
}

// A caching command on one attachment: `job(services, id)` on the blocking pool.
template <class Job>
Reply cache_job(const CommandContext& ctx, std::string attachment_id, Job job) {
    auto services = CacheServices::from(ctx.state, ctx.shell);
    if (!services) return std::unexpected(std::move(services.error()));
    return on_blocking_pool(ctx, [services = std::move(*services), id = std::move(attachment_id), job] {
        return as_reply(job(services, id));
    });
}

// A caching command on the stored attachment row, read before `job(services, row)` is handed over.
template <class Job>
Reply cache_row_job(const CommandContext& ctx, const std::string& attachment_id, Job job) {
    auto services = CacheServices::from(ctx.state, ctx.shell);
    if (!services) return std::unexpected(std::move(services.error()));
    auto attachment = shown(attachment_cache_rows::attachment(*services->store, attachment_id));
    if (!attachment) return std::unexpected(std::move(attachment.error()));
    return on_blocking_pool(ctx, [services = std::move(*services), row = std::move(*attachment), job] {
        return as_reply(job(services, row));
    });
}

Answer<std::pair<std::shared_ptr<CacheManager>, std::shared_ptr<TaskStore>>> manager_and_store(const CommandContext& ctx) {
    auto manager = ctx.state.get<CacheManager>();
    if (!manager) return std::unexpected(std::move(manager.error()));
    auto store = ctx.state.get<TaskStore>();
    if (!store) return std::unexpected(std::move(store.error()));
    return std::pair{std::move(*manager), std::move(*store)};
}

void register_space_commands(ipc::CommandTable& table) {
    table.add("get_cache_stats", CommandKind::Sync, {}, [](const CommandContext& ctx) -> Answer<CacheStats> {
        auto held = manager_and_store(ctx);
        if (!held) return std::unexpected(std::move(held.error()));
        return shown(held->first->stats(*held->second));
    });
    table.add("get_local_storage_stats", CommandKind::Sync, {},
              [](const CommandContext& ctx) -> Answer<LocalStorageStats> {
                  auto held = manager_and_store(ctx);
                  if (!held) return std::unexpected(std::move(held.error()));
                  auto paths = ctx.state.get<AppPaths>();
                  if (!paths) return std::unexpected(std::move(paths.error()));
                  return shown(held->first->local_storage_stats(*held->second, (*paths)->workspaces_dir));
              });
    table.add("preview_cache_cleanup", CommandKind::Sync, {},
              [](const CommandContext& ctx) -> Answer<CacheCleanupPreview> {
                  auto held = manager_and_store(ctx);
                  if (!held) return std::unexpected(std::move(held.error()));
                  return shown(held->first->cleanup_preview(*held->second));
              });
    table.add("set_cache_quota", CommandKind::Sync, {"quotaBytes"},
              [](const CommandContext& ctx, std::uint64_t quota_bytes) -> Answer<CacheStats> {
                  auto held = manager_and_store(ctx);
                  if (!held) return std::unexpected(std::move(held.error()));
                  if (auto set = held->first->set_quota_bytes(quota_bytes); !set)
                      return std::unexpected(set.error().display());
                  return shown(held->first->stats(*held->second));
              });
    table.add("clean_cache", CommandKind::Sync, {"removeAllUnpinned"},
              [](const CommandContext& ctx, std::optional<bool> remove_all) -> Answer<CacheCleanupResult> {
                  auto held = manager_and_store(ctx);
                  if (!held) return std::unexpected(std::move(held.error()));
                  return shown(held->first->cleanup(*held->second, remove_all.value_or(true)));
              });
    table.add("reset_attachment_download", CommandKind::Sync, {"attachmentId"},
              [](const CommandContext& ctx, std::string attachment_id) -> Answer<void> {
                  auto store = ctx.state.get<TaskStore>();
                  if (!store) return std::unexpected(std::move(store.error()));
                  return shown(attachment_cache_rows::reset_attachment_for_redownload(**store, attachment_id));
              });
}

void register_document_and_image_commands(ipc::CommandTable& table) {
    table.add("download_document", CommandKind::Async, {"attachmentId"},
              [](const CommandContext& ctx, std::string attachment_id) {
                  return cache_job(ctx, std::move(attachment_id), attachment_cache::download_document);
              });
    table.add("get_document_preview", CommandKind::Async, {"attachmentId"},
              [](const CommandContext& ctx, std::string attachment_id) -> Reply {
                  auto services = CacheServices::from(ctx.state, ctx.shell);
                  if (!services) return std::unexpected(std::move(services.error()));
                  return on_blocking_pool(ctx, [services = std::move(*services), id = std::move(attachment_id)]() -> Reply {
                      auto both = attachment_cache::cache_document_and_preview(services, id);
                      if (!both) return std::unexpected(std::move(both.error()));
                      return json_record::to_ordered(both->second.preview);
                  });
              });
    table.add("ensure_image_thumbnail", CommandKind::Async, {"attachmentId"},
              [](const CommandContext& ctx, std::string attachment_id) {
                  return cache_row_job(ctx, attachment_id, attachment_cache::cache_image_thumbnail);
              });
    table.add("download_image_original", CommandKind::Async, {"attachmentId"},
              [](const CommandContext& ctx, std::string attachment_id) {
                  return cache_job(ctx, std::move(attachment_id), attachment_cache::download_image_original);
              });
}

void register_video_commands(ipc::CommandTable& table) {
    table.add("get_video_playback_source", CommandKind::Async, {"attachmentId"},
              [](const CommandContext& ctx, std::string attachment_id) -> Reply {
                  auto services = CacheServices::from(ctx.state, ctx.shell);
                  if (!services) return std::unexpected(std::move(services.error()));
                  auto attachment = shown(attachment_cache_rows::attachment(*services->store, attachment_id));
                  if (!attachment) return std::unexpected(std::move(attachment.error()));
                  return on_blocking_pool(ctx, [videos = services->videos, places = services->places,
                                                row = std::move(*attachment)]() -> Reply {
                      auto gated = gated_attachment(row, places);
                      if (!gated) return std::unexpected(std::move(gated.error()));
                      auto source = videos->playback_source(*gated);
                      if (!source) return std::unexpected(source.error().display());
                      return json_record::to_ordered(*source);
                  });
              });
    table.add("ensure_video_cover", CommandKind::Async, {"attachmentId"},
              [](const CommandContext& ctx, std::string attachment_id) {
                  return cache_row_job(ctx, attachment_id, attachment_cache::cache_video_cover);
              });
    table.add("start_video_download", CommandKind::Async, {"attachmentId"},
              [](const CommandContext& ctx, std::string attachment_id) -> Reply {
                  auto services = CacheServices::from(ctx.state, ctx.shell);
                  if (!services) return std::unexpected(std::move(services.error()));
                  auto downloads = ctx.state.get<VideoDownloadManager>();
                  if (!downloads) return std::unexpected(std::move(downloads.error()));
                  return on_blocking_pool(ctx, [services = std::move(*services), downloads = std::move(*downloads),
                                                id = std::move(attachment_id)] {
                      return as_reply(attachment_cache::start_video_download(services, *downloads, id));
                  });
              });
    table.add("pause_video_download", CommandKind::Sync, {"attachmentId"},
              [](const CommandContext& ctx, std::string attachment_id) -> Answer<bool> {
                  auto services = CacheServices::from(ctx.state, ctx.shell);
                  if (!services) return std::unexpected(std::move(services.error()));
                  auto downloads = ctx.state.get<VideoDownloadManager>();
                  if (!downloads) return std::unexpected(std::move(downloads.error()));
                  return attachment_cache::pause_video_download(*services, **downloads, attachment_id);
              });
    table.add("get_video_download", CommandKind::Sync, {"attachmentId"},
              [](const CommandContext& ctx, std::string attachment_id) -> Reply {
                  auto store = ctx.state.get<TaskStore>();
                  if (!store) return std::unexpected(std::move(store.error()));
                  auto record = video_download_rows::video_download(**store, attachment_id);
                  if (record) return json_record::to_ordered(*record);
                  // An attachment that never had a download has no record: null, not an error.
                  const TaskStoreError& error = record.error();
                  if (error.kind() == TaskStoreError::Kind::Database && error.message() == "Query returned no rows")
                      return ipc::OrderedJson(nullptr);
                  return std::unexpected(error.display());
              });
    table.add("save_video_to_task", CommandKind::Async, {"attachmentId", "taskId", "fileName"},
              [](const CommandContext& ctx, std::string attachment_id, std::string task_id,
                 std::optional<std::string> file_name) -> Reply {
                  auto store = ctx.state.get<TaskStore>();
                  if (!store) return std::unexpected(std::move(store.error()));
                  auto videos = ctx.state.get<VideoCacheService>();
                  if (!videos) return std::unexpected(std::move(videos.error()));
                  auto paths = ctx.state.get<AppPaths>();
                  if (!paths) return std::unexpected(std::move(paths.error()));
                  auto places = AttachmentFilePlaces::from(ctx.state, ctx.shell);
                  if (!places) return std::unexpected(std::move(places.error()));
                  auto stored = shown(attachment_cache_rows::attachment(**store, attachment_id));
                  if (!stored) return std::unexpected(std::move(stored.error()));
                  if (!stored->local_path) return std::unexpected(std::string(kNotDownloaded));
                  auto attachment = gated_attachment(std::move(*stored), *places);
                  if (!attachment) return std::unexpected(std::move(attachment.error()));
                  // The copy is made from the file opened and checked here, and only from it.
                  if (!attachment->local) return std::unexpected(std::string(kNotDownloaded));
                  return on_blocking_pool(
                      ctx, [videos = std::move(*videos), workspaces = (*paths)->workspaces_dir,
                            source = attachment->local, task = std::move(task_id),
                            name = file_name.value_or(attachment->row.name), expected = attachment->row.sha256]() -> Reply {
                          auto copy = videos->save_formal_copy(*source, workspaces, task, name, expected);
                          if (!copy) return std::unexpected(copy.error().display());
                          return ipc::OrderedJson(text::path_text(*copy));
                      });
              });
}

}  // namespace

void register_cache_commands(ipc::CommandTable& table) {
    register_space_commands(table);
    register_document_and_image_commands(table);
    register_video_commands(table);
}

}  // namespace nuvra
