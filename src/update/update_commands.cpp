#include "update/update_commands.hpp"

#include <string>

#include "app/app_info.hpp"
#include "app/app_paths.hpp"
#include "cloud/cloud_client.hpp"
#include "common/text.hpp"
#include "update/simple_updater.hpp"
#include "update/update_manager.hpp"

namespace nuvra {

namespace {

using ipc::CommandContext;
using ipc::CommandKind;
using ipc::Reply;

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

}  // namespace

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
                  auto paths = ctx.state.get<AppPaths>();
                  if (!paths) return std::unexpected(paths.error());
                  auto config = update_manager::read_config((*paths)->config_dir);
                  if (!config) return std::unexpected(config.error());
                  auto cloud = ctx.state.get<CloudClient>();
                  if (!cloud) return std::unexpected(cloud.error());
                  auto token = (*cloud)->token();
                  if (!token) return std::unexpected(token.error().display());
                  return ctx.runtime.run_blocking(
                      [config = std::move(*config), site = cloud_site(**cloud), token = std::move(*token),
                       channel = std::move(channel), package_type = std::move(package_type),
                       source_root = std::move(source_root), updates = (*paths)->updates_dir,
                       ca_file = (*cloud)->extra_ca_file()]() -> Reply {
                          auto result = simple_updater::check_command(config, site, token, channel, package_type,
                                                                      app_info::kVersion, source_root, updates,
                                                                      ca_file);
                          if (!result) return std::unexpected(result.error());
                          return json_record::to_ordered(*result);
                      });
              });
}

}  // namespace nuvra
