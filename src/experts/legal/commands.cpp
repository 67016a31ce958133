#include "experts/legal/commands.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "experts/legal/legal_agent.hpp"
#include "experts/legal/legal_document_task.hpp"
#include "experts/legal/ownership.hpp"
#include "experts/routing/route_command.hpp"
#include "library/chat_attachment_paths.hpp"
#include "library/file_cache.hpp"
#include "store/attachment_cache_rows.hpp"
#include "store/commands.hpp"
#include "store/task_engine.hpp"
#include "tools/memory_plugin.hpp"

namespace nuvra {

namespace {

using namespace ipc::command_names;
const routing::RouteTool kLegalRouteTool =
    routing::expert_route_tool("legal", legal_agent::kRouteToolId, legal_agent::kRouteToolVersion,
                               {.codes = &routing::kUnretriedRouteCodes,
                                .remember_after_completion = true,
                                .remembered_prompt = legal_agent::user_words});

constexpr std::uint64_t kLegalMemoryResults = 8;

Reply route_legal_agent(const CommandContext& ctx, const routing::Services& services,
                        routing::RouteCall<LegalAgentRequest> call) {
    // A conversation of another expert is refused before anything is audited or asked.
    if (auto owned = validate_legal_resource_ownership(*services.store, call.caller.expert_id,
                                                       call.request.conversation_id, {}, std::nullopt);
        !owned)
        return std::unexpected(std::move(owned.error()));

    const std::shared_ptr<MemoryPluginService> memory = ctx.state.find<MemoryPluginService>();
    const TaskStore& store = *services.store;
    return routing::run_route_command(
        ctx, services, kLegalRouteTool, call,
        [&](const CloudClient& cloud, const LegalAgentRequest& received,
            std::string_view task_id) -> LegalResult<LegalRouteDecision> {
            // The router sees recalled memory only, never what the page put in the request.
            LegalAgentRequest request = received;
            request.memory_context.reset();
            if (call.memory_enabled && memory) {
                auto found = memory->search(call.caller.user_id, call.caller.expert_id, std::nullopt,
                                            received.prompt, kLegalMemoryResults);
                if (found) request.memory_context = memory_plugin::recalled_memory_context(*found);
            }
            const std::string conversation_id = request.conversation_id;
            auto decision = legal_agent::route(cloud, std::move(request), task_id);
            if (!decision) return decision;
            if (auto owned = validate_legal_resource_ownership(store, call.caller.expert_id, conversation_id,
                                                               decision->source_resource_keys,
                                                               decision->source_message_id);
                !owned)
                return std::unexpected(LegalAgentError::invalid_request(std::move(owned.error())));
            return decision;
        });
}

// ---------------------------------------------------------------- legal document preview

// The text of one source document of the conversation, through the document cache's legal reading. Both
// ownership checks run before anything is read; the reading runs on the blocking pool.
Reply get_legal_document_preview(const CommandContext& ctx, const std::string& expert_id,
                                 const std::string& conversation_id, const std::string& attachment_id) {
    auto store = ctx.state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    if (auto owned = validate_legal_resource_ownership(**store, expert_id, conversation_id, {attachment_id}, std::nullopt);
        !owned)
        return std::unexpected(std::move(owned.error()));
    auto attachment = attachment_cache_rows::attachment_for_expert(**store, attachment_id, expert_id);
    if (!attachment) return std::unexpected(attachment.error().display());
    auto places = AttachmentFilePlaces::from(ctx.state, ctx.shell);
    if (!places) return std::unexpected(std::move(places.error()));
    auto gated = gated_attachment(std::move(*attachment), *places);
    if (!gated) return std::unexpected(std::move(gated.error()));
    auto cache = ctx.state.get<FileCacheService>();
    if (!cache) return std::unexpected(cache.error());
    try {
        return ctx.runtime.run_blocking([service = *cache, record = std::move(*gated)]() -> Reply {
            auto preview = service->read_legal_document(record);
            if (!preview) return std::unexpected(preview.error().display());
            return json_record::to_ordered(*preview);
        });
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("legal document preview task failed: {}", e.what()));
    }
}

// ---------------------------------------------------------------- legal document tasks

namespace task = legal_document_task;

constexpr std::uint8_t kCreatedProgress = 5;
constexpr std::uint8_t kClassifiedProgress = 10;
constexpr std::size_t kPhaseSpan = 85;

Reply answer(const TaskStore& store, std::string_view task_id) {
    auto view = task::snapshot(store, task_id);
    if (!view) return std::unexpected(view.error().display());
    return json_record::write(*view);
}

// Runs the store operations in order and stops at the first failure.
template <class... Ops>
StoreResult<void> in_order(Ops&&... ops) {
    StoreResult<void> outcome;
    ((outcome ? (void)(outcome = ops()) : (void)0), ...);
    return outcome;
}

Reply create_legal_task(const CommandContext& ctx, const std::string& task_id, const std::string& conversation_id,
                        const std::string& expert_id, const std::string& title, const std::string& action_name,
                        const std::optional<std::string>& profile_arg) {
    auto store = ctx.state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    const TaskStore& s = **store;
    auto action = task::parse_action(action_name);
    if (!action) return std::unexpected(action.error().display());
    const std::string_view profile = profile_arg == "finance" ? "finance" : "legal";
    const std::string name(task::action_name(*action));

    const std::string start_payload = json_record::dump(
        json_record::OrderedJson{{"action", name}, {"profile", profile}});
    const json_record::Json checkpoint = json_record::Json::object({{"action", name}, {"kind", profile}});
    const std::string classify = task::step_id(task_id, "classify");
    auto created = in_order(
        [&] { return task_engine::create_task(s, task::create_for_profile(task_id, conversation_id, expert_id, title,
                                                                          *action, profile)); },
        [&] { return task_engine::start_interactive_task(s, task_id, start_payload); },
        [&] { return task_engine::update_task_progress(s, task_id, kCreatedProgress, checkpoint); },
        [&] { return task_engine::transition_step(s, task_id, classify, TaskStatus::Running, "{}"); },
        [&] { return task_engine::transition_step(s, task_id, classify, TaskStatus::Completed, "{}"); },
        [&] { return task_engine::update_task_progress(s, task_id, kClassifiedProgress, std::nullopt); });
    if (!created) return std::unexpected(created.error().display());
    // Its card shows in every page that has the conversation open.
    tell_conversation_changed(ctx.shell, conversation_id);
    return answer(s, task_id);
}

Reply advance_legal_task(const CommandContext& ctx, const std::string& task_id, const std::string& phase,
                         const std::string& outcome, const std::optional<std::string>& detail) {
    auto store = ctx.state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    const TaskStore& s = **store;
    const auto refuse = [](std::string message) -> Reply {
        return std::unexpected(TaskStoreError::invalid_task(std::move(message)).display());
    };

    auto action = task::checkpoint_action(s, task_id);
    if (!action) return std::unexpected(action.error().display());
    const auto phases = task::plan(*action);
    const auto found = std::find_if(phases.begin(), phases.end(), [&](const LegalPhase& p) { return p.phase == phase; });
    if (found == phases.end())
        return refuse(fmt::format("phase {} does not belong to legal action {}", json_record::shown_plain(phase),
                                  task::action_name(*action)));
    if (phase == "classify") return refuse("classification is completed atomically when the task is created");

    const auto position = static_cast<std::size_t>(found - phases.begin());
    const std::string step = task::step_id(task_id, phase);
    const std::string payload = json_record::dump(json_record::OrderedJson{
        {"detail", detail ? json_record::OrderedJson(*detail) : json_record::OrderedJson(nullptr)}, {"phase", phase}});
    const auto base = static_cast<std::uint8_t>(std::min(kPhaseSpan * (position + 1) / phases.size(), kPhaseSpan));

    const auto prior = [&] { return task::ensure_prior_steps_completed(s, task_id, *action, position); };
    const auto move = [&](TaskStatus to) { return [&, to] { return task_engine::transition_step(s, task_id, step, to, payload); }; };
    const auto progress = [&](int add) {
        return [&, add] {
            return task_engine::update_task_progress(s, task_id, static_cast<std::uint8_t>(base + add), std::nullopt);
        };
    };

    StoreResult<void> done;
    if (outcome == "start") {
        done = in_order(prior, move(TaskStatus::Running), progress(5));
    } else if (outcome == "complete") {
        done = in_order(move(TaskStatus::Completed), progress(10));
    } else if (outcome == "skip") {
        done = in_order(prior, move(TaskStatus::Running), move(TaskStatus::Completed), progress(10));
    } else if (outcome == "fail") {
        auto status = task::stored_step_status(s, task_id, phase);
        if (!status) return std::unexpected(status.error().display());
        if (*status == TaskStatus::Queued) done = in_order(prior, move(TaskStatus::Running));
        if (done)
            done = in_order(move(TaskStatus::Failed),
                            [&] { return task_engine::transition_task(s, task_id, TaskStatus::Failed, payload); });
    } else {
        return refuse(fmt::format("unsupported legal task outcome: {}", json_record::shown_plain(outcome)));
    }
    if (!done) return std::unexpected(done.error().display());
    return answer(s, task_id);
}

Reply complete_legal_task(const CommandContext& ctx, const std::string& task_id) {
    auto store = ctx.state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    const TaskStore& s = **store;
    auto action = task::checkpoint_action(s, task_id);
    if (!action) return std::unexpected(action.error().display());
    for (const LegalPhase& entry : task::plan(*action).subspan(1)) {
        auto status = task::stored_step_status(s, task_id, entry.phase);
        if (!status) return std::unexpected(status.error().display());
        if (*status != TaskStatus::Completed)
            return std::unexpected(
                TaskStoreError::invalid_task(fmt::format("legal task cannot complete before phase {}", entry.phase))
                    .display());
    }
    if (auto completed = task_engine::transition_task(s, task_id, TaskStatus::Completed, "{}"); !completed)
        return std::unexpected(completed.error().display());
    return answer(s, task_id);
}

Reply get_legal_task(const CommandContext& ctx, const std::string& task_id) {
    auto store = ctx.state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    return answer(**store, task_id);
}

}  // namespace

ToolError legal_route_tool_error(const LegalAgentError& error) {
    return routing::route_tool_error(error, routing::kUnretriedRouteCodes);
}

void register_legal_commands(ipc::CommandTable& table) {
    routing::add_route_command(table, "route_legal_agent", route_legal_agent);
    table.add("get_legal_document_preview", CommandKind::Async, {"expertId", "conversationId", "attachmentId"},
              [](const CommandContext& ctx, std::string expert_id, std::string conversation_id,
                 std::string attachment_id) -> Reply {
                  return get_legal_document_preview(ctx, expert_id, conversation_id, attachment_id);
              });
    table.add("create_legal_task", CommandKind::Sync,
              {"taskId", "conversationId", "expertId", "title", "action", "profile"},
              [](const CommandContext& ctx, std::string task_id, std::string conversation_id, std::string expert_id,
                 std::string title, std::string action, std::optional<std::string> profile) -> Reply {
                  return create_legal_task(ctx, task_id, conversation_id, expert_id, title, action, profile);
              });
    table.add("advance_legal_task", CommandKind::Sync, {"taskId", "phase", "outcome", "detail"},
              [](const CommandContext& ctx, std::string task_id, std::string phase, std::string outcome,
                 std::optional<std::string> detail) -> Reply {
                  return advance_legal_task(ctx, task_id, phase, outcome, detail);
              });
    table.add("complete_legal_task", CommandKind::Sync, {"taskId"},
              [](const CommandContext& ctx, std::string task_id) -> Reply { return complete_legal_task(ctx, task_id); });
    table.add("get_legal_task", CommandKind::Sync, {"taskId"},
              [](const CommandContext& ctx, std::string task_id) -> Reply { return get_legal_task(ctx, task_id); });
}

}  // namespace nuvra
