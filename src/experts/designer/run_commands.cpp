#include "experts/designer/run_commands.hpp"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "cloud/cloud_client.hpp"
#include "experts/designer/recovery.hpp"
#include "experts/designer/report.hpp"
#include "experts/designer/run.hpp"
#include "files/file_tools.hpp"
#include "jobs/canvas_connector.hpp"
#include "store/commands.hpp"
#include "store/task_engine.hpp"
#include "tools/gated_call.hpp"

namespace nuvra {

namespace {

using ecommerce_designer::DesignServices;
using namespace ipc::command_names;
using json_record::Json;

constexpr std::string_view kReportNotObject = "design report must serialize to an object";

// The services of the blocking part, with the signed-in session and the desktop directory.
struct BlockingServices {
    std::shared_ptr<FileToolService> files;
    std::shared_ptr<CloudClient> cloud;
    std::shared_ptr<CanvasConnector> canvas;
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<EcommerceDesignerService> designer;
};

std::expected<BlockingServices, std::string> blocking_services(const CommandContext& ctx) {
    BlockingServices services;
    auto designer = ctx.state.get<EcommerceDesignerService>();
    if (!designer) return std::unexpected(designer.error());
    auto store = ctx.state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    auto cloud = ctx.state.get<CloudClient>();
    if (!cloud) return std::unexpected(cloud.error());
    auto files = ctx.state.get<FileToolService>();
    if (!files) return std::unexpected(files.error());
    auto canvas = ctx.state.get<CanvasConnector>();
    if (!canvas) return std::unexpected(canvas.error());
    return BlockingServices{*files, *cloud, *canvas, *store, *designer};
}

std::optional<std::filesystem::path> desktop_of(const CommandContext& ctx) {
    auto desktop = ctx.shell.desktop_dir();
    if (!desktop) return std::nullopt;
    return std::move(*desktop);
}

// The services of a run or a recovery of the command `ctx`, which waits for it: what the design delivers
// into its conversation is told to the pages as any stored message is.
DesignServices design_services(const CommandContext& ctx, const BlockingServices& s, std::string token) {
    return DesignServices{*s.files,       *s.cloud,        *s.canvas,
                          *s.store,       std::move(token), desktop_of(ctx),
                          [&ctx](const MessageRecord& delivered) { message_stored(ctx, delivered); }};
}

Reply run_ecommerce_design(const CommandContext& ctx, const std::string& user_id, const std::string& conversation_id,
                           const std::string& preview_id, std::optional<bool> confirmed) {
    auto services = blocking_services(ctx);
    if (!services) return std::unexpected(services.error());
    auto registry = ctx.state.get<ToolRegistry>();
    if (!registry) return std::unexpected(registry.error());

    auto preview = services->designer->stored_preview(preview_id);
    if (!preview) return std::unexpected(preview.error().display());

    const std::uint64_t sequence = next_tool_call_sequence();
    gated_call::Caller caller{user_id, preview->expert_id, preview->task_id, fmt::format("{}-authorize", preview->task_id)};
    auto gated = GatedCall::prepare(
        **registry, *services->store,
        gated_call::invocation("ecommerce-design", sequence, std::move(caller), ecommerce_designer::kDesignToolId,
                               ecommerce_designer::kDesignToolVersion, Json{{"operation", "run"}, {"previewId", preview_id}}),
        confirmed.value_or(false));
    if (!gated) return std::unexpected(gated.error().display());

    auto ran = gated->run(ctx.runtime, [&]() -> DesignerResult<ecommerce_designer::EcommerceDesignReport> {
        auto token = services->cloud->token();
        if (!token) return std::unexpected(EcommerceDesignerError::canvas(CanvasConnectorError::from_cloud(token.error())));
        return ecommerce_designer::run_design(*services->designer, preview_id, conversation_id,
                                              design_services(ctx, *services, std::move(*token)));
    });
    if (!ran) return std::unexpected(std::move(ran.error()));
    if (!*ran) {
        const EcommerceDesignerError& error = ran->error();
        gated->fail(gated_call::error(ecommerce_designer::tool_error_code(error), error.display(),
                                      ecommerce_designer::is_retryable(error)));
        return std::unexpected(error.display());
    }

    const Json output = json_record::to_value(**ran);
    if (!output.is_object()) return std::unexpected(std::string(kReportNotObject));
    if (auto completed = gated->complete(output); !completed) {
        // The design is complete and paid for: a refused report fails the answer, but an audit row that
        // could not be written must not make the page run (and pay for) the design again.
        if (completed.error().kind() == ToolAccessError::Kind::Registry)
            return std::unexpected(completed.error().display());
        std::fputs(fmt::format("[designer] audit of call {} was not recorded: {}\n", gated->invocation().call_id,
                               completed.error().display())
                       .c_str(),
                   stderr);
    }
    return json_record::write(**ran);
}

Reply recover_ecommerce_design_task(const CommandContext& ctx, const std::string& task_id) {
    auto services = blocking_services(ctx);
    if (!services) return std::unexpected(services.error());
    auto recovered = gated_call::run_joined(ctx.runtime, [&]() -> Reply {
        auto token = services->cloud->token();
        if (!token) return std::unexpected(token.error().display());
        auto report = ecommerce_designer::recover_task(*services->designer, task_id,
                                                       design_services(ctx, *services, std::move(*token)));
        if (!report) return std::unexpected(report.error().display());
        return json_record::write(*report);
    });
    if (!recovered) return std::unexpected(std::move(recovered.error()));
    return std::move(*recovered);
}

Reply get_ecommerce_design_task(const CommandContext& ctx, const std::string& task_id) {
    auto store = ctx.state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    auto task = task_engine::task(**store, task_id);
    if (!task) return std::unexpected(task.error().display());
    return json_record::write(ecommerce_designer::task_status(*task));
}

Reply get_ecommerce_design_tasks(const CommandContext& ctx, const std::vector<std::string>& task_ids) {
    auto store = ctx.state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    auto tasks = task_engine::tasks_by_ids(**store, task_ids);
    if (!tasks) return std::unexpected(tasks.error().display());
    std::vector<ecommerce_designer::DesignTaskStatus> statuses;
    for (const auto& task : *tasks) statuses.push_back(ecommerce_designer::task_status(task));
    return json_record::write(statuses);
}

Reply cancel_ecommerce_design_task(const CommandContext& ctx, const std::string& task_id) {
    auto store = ctx.state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    if (auto cancelled = ecommerce_designer::cancel_design_task(**store, task_id); !cancelled)
        return std::unexpected(cancelled.error().display());
    return ipc::OrderedJson(nullptr);
}

Reply get_completed_ecommerce_design_history(const CommandContext& ctx, const std::string& task_id) {
    auto store = ctx.state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    auto files = ctx.state.get<FileToolService>();
    if (!files) return std::unexpected(files.error());
    auto canvas = ctx.state.get<CanvasConnector>();
    if (!canvas) return std::unexpected(canvas.error());
    auto history = ecommerce_designer::completed_design_history(task_id, **store, **files, (*canvas)->workspaces_dir());
    if (!history) return std::unexpected(history.error().display());
    return json_record::write(*history);
}

}  // namespace

void register_designer_run_commands(ipc::CommandTable& table) {
    table.add("run_ecommerce_design", CommandKind::Async, {"userId", "conversationId", "previewId", "confirmed"},
              [](const CommandContext& ctx, std::string user_id, std::string conversation_id, std::string preview_id,
                 std::optional<bool> confirmed) -> Reply {
                  return run_ecommerce_design(ctx, user_id, conversation_id, preview_id, confirmed);
              });
    table.add("recover_ecommerce_design_task", CommandKind::Async, {"localTaskId"},
              [](const CommandContext& ctx, std::string task_id) -> Reply {
                  return recover_ecommerce_design_task(ctx, task_id);
              });
    table.add("get_ecommerce_design_task", CommandKind::Sync, {"taskId"},
              [](const CommandContext& ctx, std::string task_id) -> Reply { return get_ecommerce_design_task(ctx, task_id); });
    table.add("get_ecommerce_design_tasks", CommandKind::Sync, {"taskIds"},
              [](const CommandContext& ctx, std::vector<std::string> task_ids) -> Reply {
                  return get_ecommerce_design_tasks(ctx, task_ids);
              });
    table.add("cancel_ecommerce_design_task", CommandKind::Sync, {"taskId"},
              [](const CommandContext& ctx, std::string task_id) -> Reply {
                  return cancel_ecommerce_design_task(ctx, task_id);
              });
    table.add("get_completed_ecommerce_design_history", CommandKind::Sync, {"taskId"},
              [](const CommandContext& ctx, std::string task_id) -> Reply {
                  return get_completed_ecommerce_design_history(ctx, task_id);
              });
}

}  // namespace nuvra
