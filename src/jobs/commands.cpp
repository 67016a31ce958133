#include "jobs/commands.hpp"

#include "cloud/cloud_client.hpp"
#include "jobs/canvas_connector.hpp"
#include "store/task_engine.hpp"

namespace nuvra {

namespace {

using ipc::CommandContext;
using ipc::CommandKind;
using ipc::OrderedJson;
using ipc::Reply;
using json_record::Json;

struct CanvasServices {
    std::shared_ptr<CloudClient> cloud;
    std::shared_ptr<CanvasConnector> connector;
    std::shared_ptr<TaskStore> store;
};

std::expected<CanvasServices, std::string> services(const AppState& state, bool with_store) {
    auto cloud = state.get<CloudClient>();
    if (!cloud) return std::unexpected(cloud.error());
    auto connector = state.get<CanvasConnector>();
    if (!connector) return std::unexpected(connector.error());
    CanvasServices found{*cloud, *connector, nullptr};
    if (with_store) {
        auto store = state.get<TaskStore>();
        if (!store) return std::unexpected(store.error());
        found.store = *store;
    }
    return found;
}

template <class T>
Reply answer(CanvasResult<T> result) {
    if (!result) return std::unexpected(result.error().display());
    return OrderedJson(std::move(*result));
}

// The body every command shares: on the blocking pool, the session token, then one connector call.
template <class Call>
Reply run_canvas_call(const CommandContext& ctx, bool with_store, Call call) {
    auto found = services(ctx.state, with_store);
    if (!found) return std::unexpected(found.error());
    return ctx.runtime.run_blocking([found = std::move(*found), call = std::move(call)]() -> Reply {
        auto token = found.cloud->token();
        if (!token) return std::unexpected(token.error().display());
        return answer(call(found, *token));
    });
}

}  // namespace

void refresh_canvas_capabilities_in_background(AppState& state, ThreadPool& blocking_pool, bool force) {
    auto found = services(state, true);
    if (!found) return;
    blocking_pool.post([found = std::move(*found), force] {
        auto token = found.cloud->token();
        if (!token) return;
        std::ignore = found.connector->capabilities(*found.store, *token, force);
    });
}

void register_canvas_commands(ipc::CommandTable& table) {
    table.add("get_canvas_capabilities", CommandKind::Async, {"force"},
              [](const CommandContext& ctx, std::optional<bool> force) -> Reply {
                  return run_canvas_call(ctx, true, [force = force.value_or(false)](const CanvasServices& s,
                                                                                   const std::string& token) {
                      return s.connector->capabilities(*s.store, token, force);
                  });
              });

    table.add("get_canvas_assistant_catalog", CommandKind::Async, {"resourceKind"},
              [](const CommandContext& ctx, std::string kind) -> Reply {
                  return run_canvas_call(ctx, false, [kind](const CanvasServices& s, const std::string& token) {
                      return s.connector->assistant_catalog(token, kind);
                  });
              });

    table.add("create_canvas_assistant_plan", CommandKind::Async, {"payload", "idempotencyKey"},
              [](const CommandContext& ctx, Json payload, std::string key) -> Reply {
                  return run_canvas_call(ctx, false, [payload, key](const CanvasServices& s, const std::string& token) {
                      return s.connector->create_assistant_plan(token, payload, key);
                  });
              });

    table.add("confirm_canvas_assistant_plan", CommandKind::Async, {"planToken", "confirmed"},
              [](const CommandContext& ctx, std::string plan_token, bool confirmed) -> Reply {
                  if (!confirmed) return std::unexpected(std::string("修改或运行画布前必须先确认预览。"));
                  return run_canvas_call(ctx, false, [plan_token](const CanvasServices& s, const std::string& token) {
                      return s.connector->confirm_assistant_plan(token, plan_token);
                  });
              });

    table.add("get_canvas_assistant_run_status", CommandKind::Async, {"runId"},
              [](const CommandContext& ctx, std::string run_id) -> Reply {
                  return run_canvas_call(ctx, false, [run_id](const CanvasServices& s, const std::string& token) {
                      return s.connector->assistant_run_status(token, run_id);
                  });
              });

    table.add("download_canvas_assistant_run_results", CommandKind::Async, {"taskId", "runId"},
              [](const CommandContext& ctx, std::string task_id, std::string run_id) -> Reply {
                  return run_canvas_call(ctx, false, [task_id, run_id](const CanvasServices& s, const std::string& token) {
                      return s.connector->download_assistant_run_results(token, task_id, run_id);
                  });
              });
}

}  // namespace nuvra
