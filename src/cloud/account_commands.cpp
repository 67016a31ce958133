#include "cloud/account_commands.hpp"

#include "cloud/cloud_client.hpp"
#include "cloud/session_watch.hpp"
#include "host/opener.hpp"
#include "jobs/commands.hpp"

namespace nuvra {

namespace {

using namespace ipc::command_names;
using ipc::OrderedJson;
using Client = std::shared_ptr<const CloudClient>;

Reply overview_reply(const CloudResult<CloudAccountOverview>& result) {
    if (!result) return std::unexpected(result.error().display());
    return result->to_json();
}

Reply value_reply(CloudResult<nlohmann::json> result) {
    if (!result) return std::unexpected(result.error().display());
    return OrderedJson(std::move(*result));
}

// Runs a sign-in on the blocking pool and answers its overview.
template <class SignIn>
Reply run_sign_in(const CommandContext& ctx, SignIn sign_in) {
    auto client = ctx.state.get<CloudClient>();
    if (!client) return std::unexpected(client.error());
    auto overview = ctx.runtime.run_blocking([cloud = Client(*client), sign_in = std::move(sign_in)] {
        return sign_in(*cloud);
    });
    // A new account may see other canvas capabilities: ask again, without waiting.
    if (overview) refresh_canvas_capabilities_in_background(ctx.state, ctx.runtime.blocking_pool, true);
    return overview_reply(overview);
}

// Runs one team change on the blocking pool, then answers a fresh overview.
template <class Change>
Reply run_team_change(const CommandContext& ctx, Change change) {
    auto client = ctx.state.get<CloudClient>();
    if (!client) return std::unexpected(client.error());
    return ctx.runtime.run_blocking([cloud = Client(*client), change = std::move(change)]() -> Reply {
        if (auto changed = change(*cloud); !changed) return std::unexpected(changed.error().display());
        auto session = cloud->token();
        if (!session) return std::unexpected(session.error().display());
        return overview_reply(cloud->account_overview_with_token(*session));
    });
}

void register_sign_in(ipc::CommandTable& table) {
    table.add("cloud_login", CommandKind::Async, {"request"},
              [](const CommandContext& ctx, CloudAuthRequest request) -> Reply {
                  return run_sign_in(ctx, [request = std::move(request)](const CloudClient& cloud) {
                      return cloud.login(request);
                  });
              });

    table.add("cloud_register", CommandKind::Async, {"request"},
              [](const CommandContext& ctx, CloudAuthRequest request) -> Reply {
                  return run_sign_in(ctx, [request = std::move(request)](const CloudClient& cloud) {
                      return cloud.register_account(request);
                  });
              });

    table.add("cloud_browser_login_start", CommandKind::Async, {}, [](const CommandContext& ctx) -> Reply {
        auto client = ctx.state.get<CloudClient>();
        if (!client) return std::unexpected(client.error());
        auto launcher = ctx.state.get<opener::Launcher>();
        if (!launcher) return std::unexpected(launcher.error());
        auto login = ctx.runtime.run_blocking([cloud = Client(*client)] { return cloud->begin_browser_login(); });
        if (!login) return std::unexpected(login.error().display());
        if (auto opened = (*launcher)->open_url(login->login_url); !opened) return std::unexpected(opened.error());
        return login->to_json();
    });

    table.add("cloud_browser_login_poll", CommandKind::Async, {"ticket", "verifier"},
              [](const CommandContext& ctx, std::string ticket, std::string verifier) -> Reply {
                  auto client = ctx.state.get<CloudClient>();
                  if (!client) return std::unexpected(client.error());
                  auto polled = ctx.runtime.run_blocking(
                      [cloud = Client(*client), ticket, verifier] { return cloud->poll_browser_login(ticket, verifier); });
                  if (!polled) return std::unexpected(polled.error().display());
                  if (!*polled) return OrderedJson(nullptr);
                  refresh_canvas_capabilities_in_background(ctx.state, ctx.runtime.blocking_pool, true);
                  return (*polled)->to_json();
              });

    table.add("cloud_handoff_login", CommandKind::Async, {"code"},
              [](const CommandContext& ctx, std::string code) -> Reply {
                  return run_sign_in(ctx, [code = std::move(code)](const CloudClient& cloud) {
                      return cloud.redeem_handoff_code(code);
                  });
              });
}

void register_session_watch(ipc::CommandTable& table) {
    table.add("start_cloud_session_watch", CommandKind::Sync, {}, [](const CommandContext& ctx) -> Reply {
        auto client = ctx.state.get<CloudClient>();
        if (!client) return std::unexpected(client.error());
        auto watch = ctx.state.get<CloudSessionWatchState>();
        if (!watch) return std::unexpected(watch.error());
        auto token = (*client)->token();
        if (!token) return std::unexpected(token.error().display());
        const std::uint64_t generation = (*watch)->generation.fetch_add(1) + 1;
        ctx.runtime.blocking_pool.post(
            [watcher = session_watch::Watcher{*client, *watch, ctx.shell, std::move(*token), generation}] {
                session_watch::run(watcher);
            });
        return OrderedJson(nullptr);
    });

    table.add("stop_cloud_session_watch", CommandKind::Sync, {}, [](const CommandContext& ctx) -> Reply {
        auto watch = ctx.state.get<CloudSessionWatchState>();
        if (!watch) return std::unexpected(watch.error());
        (*watch)->generation.fetch_add(1);
        return OrderedJson(nullptr);
    });
}

void register_teams(ipc::CommandTable& table) {
    table.add("cloud_create_team", CommandKind::Async, {"name"},
              [](const CommandContext& ctx, std::string name) -> Reply {
                  return run_team_change(ctx, [name = std::move(name)](const CloudClient& cloud) {
                      return cloud.create_team(name);
                  });
              });

    table.add("cloud_create_team_child_account", CommandKind::Async, {"teamId", "email", "name", "password"},
              [](const CommandContext& ctx, std::string team_id, std::string email, std::optional<std::string> name,
                 std::string password) -> Reply {
                  return run_team_change(ctx, [=](const CloudClient& cloud) {
                      return cloud.create_team_child_account(
                          team_id, email, name ? std::optional<std::string_view>(*name) : std::nullopt, password);
                  });
              });

    table.add("cloud_update_team_member_status", CommandKind::Async, {"teamId", "memberUserId", "status"},
              [](const CommandContext& ctx, std::string team_id, std::string member_user_id,
                 std::string status) -> Reply {
                  return run_team_change(ctx, [=](const CloudClient& cloud) {
                      return cloud.update_team_member_status(team_id, member_user_id, status);
                  });
              });
}

void register_data_reads(ipc::CommandTable& table) {
    table.add("get_cloud_data", CommandKind::Sync, {"kind", "limit", "assetType", "date", "timezoneOffset"},
              [](const CommandContext& ctx, std::string kind, std::optional<std::uint64_t> limit,
                 std::optional<std::string> asset_type, std::optional<std::string> date,
                 std::optional<std::int32_t> timezone_offset) -> Reply {
                  auto client = ctx.state.get<CloudClient>();
                  if (!client) return std::unexpected(client.error());
                  const CloudClient& cloud = **client;
                  const std::uint64_t page = limit.value_or(50);
                  if (kind == "assets") {
                      return value_reply(cloud.list_assets(
                          page, asset_type ? std::optional<std::string_view>(*asset_type) : std::nullopt,
                          date ? std::optional<std::string_view>(*date) : std::nullopt, timezone_offset));
                  }
                  if (kind == "usage") return value_reply(cloud.list_usage(page));
                  if (kind == "tasks") return value_reply(cloud.list_tasks(page));
                  if (kind == "latest_release") return value_reply(cloud.latest_release());
                  return std::unexpected(std::string("unsupported cloud data kind"));
              });
}

}  // namespace

void register_cloud_account_commands(ipc::CommandTable& table) {
    register_sign_in(table);
    register_session_watch(table);
    register_teams(table);
    register_data_reads(table);
}

}  // namespace nuvra
