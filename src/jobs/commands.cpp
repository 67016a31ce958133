#include "jobs/commands.hpp"

#include <fmt/format.h>

#include "cloud/cloud_client.hpp"
#include "files/file_tools.hpp"
#include "ipc/claim_fence.hpp"
#include "jobs/canvas_connector.hpp"
#include "jobs/video_connector.hpp"
#include "store/canvas_job_rows.hpp"
#include "store/task_engine.hpp"
#include "tools/gated_call.hpp"

namespace nuvra {

namespace {

using namespace ipc::command_names;
using ipc::OrderedJson;
using json_record::Json;

template <class Connector>
struct JobServices {
    std::shared_ptr<CloudClient> cloud;
    std::shared_ptr<Connector> connector;
    std::shared_ptr<TaskStore> store;
};
using CanvasServices = JobServices<CanvasConnector>;
using VideoServices = JobServices<VideoConnector>;

template <class Connector>
std::expected<JobServices<Connector>, std::string> services(const AppState& state, bool with_store) {
    auto cloud = state.get<CloudClient>();
    if (!cloud) return std::unexpected(cloud.error());
    auto connector = state.get<Connector>();
    if (!connector) return std::unexpected(connector.error());
    JobServices<Connector> found{*cloud, *connector, nullptr};
    if (with_store) {
        auto store = state.get<TaskStore>();
        if (!store) return std::unexpected(store.error());
        found.store = *store;
    }
    return found;
}

OrderedJson to_answer(Json value) { return OrderedJson(std::move(value)); }
OrderedJson to_answer(std::vector<std::string> paths) { return OrderedJson(std::move(paths)); }
OrderedJson to_answer(const CanvasUploadResult& upload) { return json_record::write(upload); }

template <class T>
Reply answer(CanvasResult<T> result) {
    if (!result) return std::unexpected(result.error().display());
    return to_answer(std::move(*result));
}

// The body of the ungated commands: on the blocking pool, the session token (its failure answered with
// the cloud client's own text), then one connector call.
template <class Connector, class Call>
Reply run_connector_call(const CommandContext& ctx, bool with_store, Call call) {
    auto found = services<Connector>(ctx.state, with_store);
    if (!found) return std::unexpected(found.error());
    return ctx.runtime.run_blocking([found = std::move(*found), call = std::move(call)]() -> Reply {
        auto token = found.cloud->token();
        if (!token) return std::unexpected(token.error().display());
        return answer(call(found, *token));
    });
}

template <class Call>
Reply run_canvas_call(const CommandContext& ctx, bool with_store, Call call) {
    return run_connector_call<CanvasConnector>(ctx, with_store, std::move(call));
}

// get_canvas_job, cancel_canvas_job, retry_canvas_job and get_canvas_job_results: one connector
// operation on a job, which also follows the job on its link.
template <class Call>
Reply canvas_job_call(const CommandContext& ctx, Call call) {
    return run_canvas_call(ctx, true, std::move(call));
}

// ---------------------------------------------------------------- gated job runs

// The request as the gate audits and checks it.
Json request_input(const CanvasJobRequest& request) {
    return Json{{"localTaskId", request.local_task_id},       {"clientTaskId", request.client_task_id},
                {"intent", request.intent},                    {"schemaVersion", request.schema_version},
                {"capabilityVersion", request.capability_version}, {"inputs", request.inputs},
                {"options", request.options},                  {"idempotencyKey", request.idempotency_key}};
}

// Passes one job run through the gate, runs `work` on the blocking pool and finishes the audit row
// with the job or the canvas error. Work that ends abnormally fails the row too.
template <class Work>
Reply run_gated_job(const CommandContext& ctx, std::string_view prefix, std::string_view tool_id,
                    gated_call::Caller caller, const CanvasJobRequest& request, bool confirmed, Work work) {
    const std::uint64_t sequence = next_tool_call_sequence();
    Json input = request_input(request);
    auto gate = gated_call::gate(ctx.state);
    if (!gate) return std::unexpected(gate.error());
    ToolInvocation invocation = gated_call::invocation(prefix, sequence, std::move(caller), tool_id,
                                                       canvas_connector::kToolVersion, std::move(input));
    auto call = GatedCall::prepare(*gate, std::move(invocation), confirmed);
    if (!call) return std::unexpected(call.error().display());

    // A creation once begun is the program's: the job it makes in the cloud is linked to its task whichever
    // page drives the task by then, and the page that drives it follows that job.
    auto done = call->run(ctx.runtime, [work = std::move(work)]() mutable {
        const ipc::ProgramRunScope program_run;
        return work();
    });
    if (!done) return std::unexpected(done.error());
    CanvasResult<Json>& outcome = *done;
    if (!outcome) {
        call->fail(gated_call::error(canvas_connector::tool_error_code(outcome.error()), outcome.error().display()));
        return std::unexpected(outcome.error().display());
    }
    if (auto completed = call->complete(*outcome); !completed) return std::unexpected(completed.error().display());
    return OrderedJson(std::move(*outcome));
}

Reply run_canvas_job(const CommandContext& ctx, gated_call::Caller caller, CanvasJobRequest request,
                     bool confirmed) {
    auto found = services<CanvasConnector>(ctx.state, true);
    if (!found) return std::unexpected(found.error());
    // Only the exact intent counts as a video reverse analysis.
    const std::string_view tool_id = request.intent == "video_reverse" ? canvas_connector::kVideoReverseToolId
                                                                  : canvas_connector::kCanvasToolId;
    return run_gated_job(ctx, "canvas", tool_id, std::move(caller), request, confirmed,
                         [found = std::move(*found), request]() -> CanvasResult<Json> {
                             auto token = found.cloud->token();
                             if (!token) return std::unexpected(CanvasConnectorError::from_cloud(token.error()));
                             return found.connector->create_job(*found.store, *token, request);
                         });
}

constexpr std::size_t kMaxVideoReferences = 9;

Reply run_video_job(const CommandContext& ctx, gated_call::Caller caller, CanvasJobRequest request,
                    std::vector<std::string> source_paths, bool confirmed) {
    auto found = services<VideoConnector>(ctx.state, true);
    if (!found) return std::unexpected(found.error());
    auto files = ctx.state.get<FileToolService>();
    if (!files) return std::unexpected(files.error());
    return run_gated_job(
        ctx, "video", video_connector::kToolId, std::move(caller), request, confirmed,
        [found = std::move(*found), files = *files, request, source_paths = std::move(source_paths)]() mutable
        -> CanvasResult<Json> {
            auto token = found.cloud->token();
            if (!token) return std::unexpected(CanvasConnectorError::from_cloud(token.error()));
            if (source_paths.size() > kMaxVideoReferences)
                return std::unexpected(CanvasConnectorError::invalid_argument("最多允许 9 张视频参考图"));
            Json media = Json::array();
            for (const std::string& path : source_paths) {
                auto resolved = files->resolve_existing(path);
                if (!resolved) return std::unexpected(CanvasConnectorError::invalid_argument(resolved.error().display()));
                auto asset = found.connector->upload_reference(*token, *resolved, request.local_task_id);
                if (!asset)
                    return std::unexpected(CanvasConnectorError::protocol(
                        fmt::format("video reference upload failed: {}", asset.error().display())));
                media.push_back({{"type", "reference_image"}, {"asset_id", std::move(*asset)}});
            }
            if (!media.empty()) request.inputs["input"] = Json{{"media", std::move(media)}};
            auto created = found.connector->create_job(*found.store, *token, request);
            if (!created)
                return std::unexpected(CanvasConnectorError::protocol(
                    fmt::format("video job creation failed: {}", created.error().display())));
            return created;
        });
}

Reply store_answer(const CommandContext& ctx, auto read) {
    auto store = ctx.state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    auto value = read(**store);
    if (!value) return std::unexpected(value.error().display());
    return std::move(*value);
}

}  // namespace

void refresh_canvas_capabilities_in_background(AppState& state, ThreadPool& blocking_pool, bool force) {
    auto found = services<CanvasConnector>(state, true);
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

void register_canvas_job_commands(ipc::CommandTable& table) {
    table.add("upload_canvas_asset", CommandKind::Async, {"path", "assetType"},
              [](const CommandContext& ctx, std::string path, std::string asset_type) -> Reply {
                  auto found = services<CanvasConnector>(ctx.state, false);
                  if (!found) return std::unexpected(found.error());
                  auto files = ctx.state.get<FileToolService>();
                  if (!files) return std::unexpected(files.error());
                  return ctx.runtime.run_blocking(
                      [found = std::move(*found), files = *files, path, asset_type]() -> Reply {
                          auto resolved = files->resolve_existing(path);
                          if (!resolved) return std::unexpected(resolved.error().display());
                          auto token = found.cloud->token();
                          if (!token) return std::unexpected(token.error().display());
                          return answer(found.connector->upload(*token, *resolved, asset_type));
                      });
              });

    table.add("run_canvas_job", CommandKind::Async,
              {"userId", "expertId", "taskId", "stepId", "request", "confirmed"},
              [](const CommandContext& ctx, std::string user_id, std::string expert_id, std::string task_id,
                 std::string step_id, CanvasJobRequest request, std::optional<bool> confirmed) -> Reply {
                  return run_canvas_job(ctx, {std::move(user_id), std::move(expert_id), std::move(task_id),
                                              std::move(step_id)},
                                        std::move(request), confirmed.value_or(false));
              });

    table.add("get_canvas_job", CommandKind::Async, {"jobId"},
              [](const CommandContext& ctx, std::string job_id) -> Reply {
                  return canvas_job_call(ctx, [job_id](const CanvasServices& s, const std::string& token) {
                      return s.connector->get_job(*s.store, token, job_id);
                  });
              });

    for (const char* action : {"cancel", "retry"})
        table.add(fmt::format("{}_canvas_job", action), CommandKind::Async, {"jobId", "idempotencyKey"},
                  [action = std::string(action)](const CommandContext& ctx, std::string job_id, std::string key) -> Reply {
                      return canvas_job_call(ctx, [job_id, action, key](const CanvasServices& s, const std::string& token) {
                          return s.connector->job_action(*s.store, token, job_id, action, key);
                      });
                  });

    table.add("get_canvas_job_results", CommandKind::Async, {"jobId"},
              [](const CommandContext& ctx, std::string job_id) -> Reply {
                  return canvas_job_call(ctx, [job_id](const CanvasServices& s, const std::string& token) {
                      return s.connector->results(*s.store, token, job_id);
                  });
              });

    table.add("download_canvas_job_results", CommandKind::Async, {"localTaskId", "jobId"},
              [](const CommandContext& ctx, std::string local_task_id, std::string job_id) -> Reply {
                  return run_canvas_call(ctx, true, [local_task_id, job_id](const CanvasServices& s,
                                                                            const std::string& token) {
                      return s.connector->download_results(*s.store, token, local_task_id, job_id);
                  });
              });

    table.add("get_canvas_job_link", CommandKind::Sync, {"localTaskId"},
              [](const CommandContext& ctx, std::string local_task_id) -> Reply {
                  return store_answer(ctx, [&](const TaskStore& store) -> StoreResult<OrderedJson> {
                      auto link = canvas_job_rows::canvas_job_link(store, local_task_id);
                      if (!link) return std::unexpected(link.error());
                      return *link ? json_record::write(**link) : OrderedJson(nullptr);
                  });
              });

    table.add("get_recoverable_canvas_jobs", CommandKind::Sync, {},
              [](const CommandContext& ctx) -> Reply {
                  return store_answer(ctx, [](const TaskStore& store) -> StoreResult<OrderedJson> {
                      auto links = canvas_job_rows::recoverable_canvas_job_links(store);
                      if (!links) return std::unexpected(links.error());
                      OrderedJson list = OrderedJson::array();
                      for (const CanvasJobLink& link : *links) list.push_back(json_record::write(link));
                      return list;
                  });
              });
}

void register_video_job_commands(ipc::CommandTable& table) {
    table.add("run_video_job", CommandKind::Async,
              {"userId", "expertId", "taskId", "stepId", "request", "sourcePaths", "confirmed"},
              [](const CommandContext& ctx, std::string user_id, std::string expert_id, std::string task_id,
                 std::string step_id, CanvasJobRequest request, std::vector<std::string> source_paths,
                 std::optional<bool> confirmed) -> Reply {
                  return run_video_job(ctx, {std::move(user_id), std::move(expert_id), std::move(task_id),
                                             std::move(step_id)},
                                       std::move(request), std::move(source_paths), confirmed.value_or(false));
              });

    table.add("get_video_job", CommandKind::Async, {"jobId"},
              [](const CommandContext& ctx, std::string job_id) -> Reply {
                  return run_connector_call<VideoConnector>(
                      ctx, true, [job_id](const VideoServices& s, const std::string& token) {
                          return s.connector->get_job(*s.store, token, job_id);
                      });
              });

    table.add("download_video_result", CommandKind::Async, {"localTaskId", "jobId"},
              [](const CommandContext& ctx, std::string local_task_id, std::string job_id) -> Reply {
                  return run_connector_call<VideoConnector>(
                      ctx, true, [local_task_id, job_id](const VideoServices& s, const std::string& token) {
                          return s.connector->download_result(*s.store, token, local_task_id, job_id);
                      });
              });
}

}  // namespace nuvra
