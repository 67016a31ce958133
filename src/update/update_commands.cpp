#include "update/update_commands.hpp"

#include <cstdlib>
#include <string>

#include "channels/channel_connector.hpp"
#include "channels/sidecar_manager.hpp"
#include "cloud/cloud_client.hpp"
#include "common/text.hpp"
#include "core/app_info.hpp"
#include "core/app_paths.hpp"
#include "store/task_engine.hpp"
#include "update/simple_updater.hpp"
#include "update/update_manager.hpp"

namespace nuvra {

namespace {

using namespace ipc::command_names;

// The cloud site: the API base with one trailing "/api" removed.
std::string cloud_site(const CloudClient& cloud) {
    std::string site = cloud.api_base();
    if (site.ends_with("/api")) site.resize(site.size() - 4);
    return site;
}

// Updater clients trust the same extra CA file as the cloud client.
std::filesystem::path cloud_ca_file(const CommandContext& ctx) {
    auto cloud = ctx.state.get<CloudClient>();
    return cloud ? (*cloud)->extra_ca_file() : std::filesystem::path{};
}

// What the download, status and install bodies need, gathered on the calling thread.
struct UpdateInputs {
    UpdateConfig config;
    std::string site;
    std::string token;
    std::filesystem::path updates;
    std::filesystem::path ca_file;
};

// A signed-out user gets the cloud client's text, also where the token is not passed on.
std::expected<UpdateInputs, std::string> gather(const CommandContext& ctx) {
    auto paths = ctx.state.get<AppPaths>();
    if (!paths) return std::unexpected(paths.error());
    auto config = update_manager::read_config((*paths)->config_dir);
    if (!config) return std::unexpected(config.error());
    auto cloud = ctx.state.get<CloudClient>();
    if (!cloud) return std::unexpected(cloud.error());
    auto token = (*cloud)->token();
    if (!token) return std::unexpected(token.error().display());
    return UpdateInputs{std::move(*config), cloud_site(**cloud), std::move(*token), (*paths)->updates_dir,
                        (*cloud)->extra_ca_file()};
}

// Runs `body(inputs, release id, current version)` on the blocking pool; the current version is the
// source tree's when one is given, else the client's.
template <class Body>
Reply for_release(const CommandContext& ctx, std::string release_id, std::optional<std::string> source_root,
                  Body body) {
    auto inputs = gather(ctx);
    if (!inputs) return std::unexpected(inputs.error());
    return ctx.runtime.run_blocking([inputs = std::move(*inputs), release_id = std::move(release_id),
                                     source_root = std::move(source_root), body]() -> Reply {
        auto current = simple_updater::current_version_of(app_info::kVersion, source_root);
        if (!current) return std::unexpected(current.error());
        return body(inputs, release_id, *current);
    });
}

Reply nothing(const simple_updater::Result<void>& done) {
    if (!done) return std::unexpected(done.error());
    return ipc::OrderedJson(nullptr);
}

}  // namespace

std::expected<void, std::string> update_commands::ensure_idle(const AppState& state) {
    auto store = state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    auto counted = (*store)->read([](sqlite::Connection& connection) -> StoreResult<std::int64_t> {
        auto statement = connection.prepare("SELECT COUNT(*) FROM tasks WHERE status='running'");
        if (!statement) return std::unexpected(statement.error());
        auto row = statement->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::int64_t{0};
        auto count = statement->get<std::int64_t>(0);
        if (!count) return std::unexpected(count.error());
        return *count;
    });
    if (!counted) {
        if (counted.error().kind() == TaskStoreError::Kind::LockPoisoned) return std::unexpected("无法读取任务状态");
        return std::unexpected(counted.error().display());
    }
    if (*counted > 0) return std::unexpected("仍有任务正在执行，请完成或取消后再安装更新。");
    return {};
}

void update_commands::after_install(AppState& state, const std::function<void(int)>& exit_process) {
    if (auto channels = state.find<ChannelConnectorService>()) channels->shutdown();
    if (auto sidecars = state.find<SidecarManager>()) sidecars->stop_all();
    exit_process(0);
}

void register_update_commands(ipc::CommandTable& table) {
    table.add("get_update_config", CommandKind::Sync, {}, [](const CommandContext& ctx) -> Reply {
        auto paths = ctx.state.get<AppPaths>();
        if (!paths) return std::unexpected(paths.error());
        auto config = update_manager::read_config((*paths)->config_dir);
        if (!config) return std::unexpected(config.error());
        return json_record::to_ordered(*config);
    });

    table.add("check_for_update", CommandKind::Sync, {"endpoint", "channel", "currentVersion"},
              [](const CommandContext& ctx, std::string endpoint, std::string channel,
                 std::string current_version) -> Reply {
                  auto result = update_manager::fetch_manifest(endpoint, channel, current_version, cloud_ca_file(ctx));
                  if (!result) return std::unexpected(result.error());
                  return json_record::to_ordered(*result);
              });

    table.add("stage_update_package", CommandKind::Sync, {"manifest"},
              [](const CommandContext& ctx, UpdateManifest manifest) -> Reply {
                  auto paths = ctx.state.get<AppPaths>();
                  if (!paths) return std::unexpected(paths.error());
                  auto staged = update_manager::stage_package(manifest, (*paths)->updates_dir, cloud_ca_file(ctx));
                  if (!staged) return std::unexpected(staged.error());
                  return ipc::OrderedJson(text::lossy_utf8(staged->string()));
              });

    table.add("build_update_install_plan", CommandKind::Sync, {"manifest", "stagedPath"},
              [](const CommandContext& ctx, UpdateManifest manifest, std::string staged_path) -> Reply {
                  auto paths = ctx.state.get<AppPaths>();
                  if (!paths) return std::unexpected(paths.error());
                  auto config = update_manager::read_config((*paths)->config_dir);
                  if (!config) return std::unexpected(config.error());
                  auto plan = update_manager::build_install_plan(manifest, staged_path, (*paths)->updates_dir,
                                                                 config->distributionId);
                  if (!plan) return std::unexpected(plan.error());
                  return json_record::to_ordered(*plan);
              });

    table.add("check_simple_update", CommandKind::Async, {"channel", "packageType", "sourceRoot"},
              [](const CommandContext& ctx, std::string channel, std::string package_type,
                 std::optional<std::string> source_root) -> Reply {
                  auto inputs = gather(ctx);
                  if (!inputs) return std::unexpected(inputs.error());
                  return ctx.runtime.run_blocking([inputs = std::move(*inputs), channel = std::move(channel),
                                                   package_type = std::move(package_type),
                                                   source_root = std::move(source_root)]() -> Reply {
                      auto result = simple_updater::check_command(inputs.config, inputs.site, inputs.token, channel,
                                                                  package_type, app_info::kVersion, source_root,
                                                                  inputs.updates, inputs.ca_file);
                      if (!result) return std::unexpected(result.error());
                      return json_record::to_ordered(*result);
                  });
              });

    table.add("download_simple_update", CommandKind::Async, {"releaseId", "sourceRoot"},
              [](const CommandContext& ctx, std::string release_id, std::optional<std::string> source_root) -> Reply {
                  return for_release(ctx, std::move(release_id), std::move(source_root),
                                     [](const UpdateInputs& inputs, const std::string& id, const std::string& current) -> Reply {
                                         auto path = simple_updater::download(inputs.config, inputs.site, inputs.token,
                                                                              inputs.updates, id, current, inputs.ca_file);
                                         if (!path) return std::unexpected(path.error());
                                         return ipc::OrderedJson(*path);
                                     });
              });

    table.add("get_simple_download_status", CommandKind::Async, {"releaseId", "sourceRoot"},
              [](const CommandContext& ctx, std::string release_id, std::optional<std::string> source_root) -> Reply {
                  return for_release(ctx, std::move(release_id), std::move(source_root),
                                     [](const UpdateInputs& inputs, const std::string& id, const std::string& current) -> Reply {
                                         auto progress = simple_updater::download_status(inputs.config, inputs.site,
                                                                                         inputs.updates, id, current);
                                         if (!progress) return std::unexpected(progress.error());
                                         return json_record::to_ordered(*progress);
                                     });
              });

    table.add("install_simple_update", CommandKind::Async, {"releaseId", "confirmed"},
              [](const CommandContext& ctx, std::string release_id, bool confirmed) -> Reply {
                  if (!confirmed) return std::unexpected("需要确认安装并重启。");
                  if (auto idle = update_commands::ensure_idle(ctx.state); !idle) return std::unexpected(idle.error());
                  auto inputs = gather(ctx);
                  if (!inputs) return std::unexpected(inputs.error());
                  AppState& state = ctx.state;
                  auto installed = ctx.runtime.run_blocking(
                      [inputs = std::move(*inputs), release_id = std::move(release_id), &state]() {
                          auto executable = simple_updater::running_executable();
                          const simple_updater::IdleCheck idle = [&state] {
                              return update_commands::ensure_idle(state);
                          };
                          return simple_updater::install(inputs.config, inputs.site, inputs.updates, release_id,
                                                         app_info::kVersion, executable, idle,
                                                         simple_updater::platform_launcher());
                      });
                  if (!installed) return std::unexpected(installed.error());
                  update_commands::after_install(ctx.state, [](int status) { std::exit(status); });
                  return ipc::OrderedJson(nullptr);
              });

    table.add("apply_simple_source_update", CommandKind::Async, {"releaseId", "sourceRoot", "confirmed"},
              [](const CommandContext& ctx, std::string release_id, std::string source_root, bool confirmed) -> Reply {
                  if (!confirmed) return std::unexpected("需要确认源码更新。");
                  auto inputs = gather(ctx);
                  if (!inputs) return std::unexpected(inputs.error());
                  return ctx.runtime.run_blocking([inputs = std::move(*inputs), release_id = std::move(release_id),
                                                   source_root = std::move(source_root)]() -> Reply {
                      auto applied = simple_updater::apply_source_package(inputs.config, inputs.site, inputs.updates,
                                                                         release_id, source_root);
                      if (!applied) return std::unexpected(applied.error());
                      return ipc::OrderedJson(*applied);
                  });
              });

    table.add("last_simple_update_result", CommandKind::Sync, {}, [](const CommandContext& ctx) -> Reply {
        auto paths = ctx.state.get<AppPaths>();
        if (!paths) return std::unexpected(paths.error());
        auto text = simple_updater::last_result((*paths)->updates_dir);
        if (!text) return std::unexpected(text.error());
        return ipc::OrderedJson(*text);
    });

    table.add("acknowledge_update_startup", CommandKind::Sync, {}, [](const CommandContext& ctx) -> Reply {
        auto paths = ctx.state.get<AppPaths>();
        if (!paths) return std::unexpected(paths.error());
        return nothing(simple_updater::acknowledge((*paths)->updates_dir, app_info::kVersion));
    });
}

}  // namespace nuvra
