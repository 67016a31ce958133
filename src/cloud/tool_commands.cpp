#include "cloud/tool_commands.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "cloud/cloud_chat_tool.hpp"
#include "cloud/knowledge_tools.hpp"
#include "cloud/web_search_tool.hpp"
#include "common/text.hpp"
#include "store/task_engine.hpp"
#include "tools/gated_call.hpp"
#include "tools/memory_plugin.hpp"

namespace nuvra {

namespace {

using namespace ipc::command_names;
using ipc::OrderedJson;
using Json = nlohmann::json;
using Kind = CloudClientError::Kind;
using gated_call::Caller;

constexpr std::string_view kAccountCheckFailed = "登录账户复核异常，本次未调用模型，请重试。";
constexpr std::string_view kAccountChanged = "登录账户已变化，本次任务已停止，未调用模型。";
constexpr std::string_view kChatOutputNotObject = "cloud model output must be an object";
constexpr std::string_view kCloudOutputNotObject = "cloud output must be an object";

using gated_call::Retry;

constexpr std::array<gated_call::CloudCode, 4> kValueCloudCodes{{
    {Kind::InvalidArgument, ToolErrorCode::InvalidArgument, Retry::Never},
    {Kind::NotLoggedIn, ToolErrorCode::AuthRequired, Retry::Never},
    {Kind::AuthExpired, ToolErrorCode::AuthRequired, Retry::Never},
    {Kind::Offline, ToolErrorCode::NetworkError, Retry::Never},
}};

// The services every gated cloud tool needs.
struct Services {
    std::shared_ptr<CloudClient> cloud;
    gated_call::Gate gate;
};

std::expected<Services, std::string> services(const AppState& state) {
    auto cloud = state.get<CloudClient>();
    if (!cloud) return std::unexpected(cloud.error());
    auto gate = gated_call::gate(state);
    if (!gate) return std::unexpected(gate.error());
    return Services{std::move(*cloud), std::move(*gate)};
}

// The end of a gated tool whose work is one cloud call: its outcome on the row and as the answer.
std::expected<Json, std::string> finish_cloud_value(const GatedCall& call, CloudResult<Json> outcome) {
    if (!outcome) {
        call.fail(cloud_value_tool_error(outcome.error()));
        return std::unexpected(outcome.error().display());
    }
    if (!outcome->is_object()) {
        const std::string text(kCloudOutputNotObject);
        call.fail(ToolErrorCode::DependencyUnavailable, text);
        return std::unexpected(text);
    }
    if (auto completed = call.complete(*outcome); !completed)
        return std::unexpected(completed.error().display());
    return std::move(*outcome);
}

// ---------------------------------------------------------------- run_cloud_chat

// Nothing when the signed-in account is the one the page names; otherwise the refusal.
std::optional<std::string> recheck_account(ipc::Runtime& runtime, const Services& s, std::string_view user_id) {
    auto overview = gated_call::run_joined(runtime, [cloud = s.cloud]() -> CloudResult<CloudAccountOverview> {
        auto session = cloud->token();
        if (!session) return std::unexpected(session.error());
        return cloud->account_overview_with_token(*session);
    });
    if (!overview) return std::string(kAccountCheckFailed);
    if (!*overview) return overview->error().display();

    const Json& user = (*overview)->user;
    std::string signed_in;
    if (user.is_object())
        if (auto id = user.find("id"); id != user.end() && id->is_string()) signed_in = id->get<std::string>();
    const std::string_view account = text::trim(signed_in);
    if (account.empty() || account != text::trim(user_id)) return std::string(kAccountChanged);
    return std::nullopt;
}

Reply run_cloud_chat(const CommandContext& ctx, const Caller& caller, const CloudModelRequest& request, bool confirmed,
                     bool memory_enabled) {
    auto found = services(ctx.state);
    if (!found) return std::unexpected(found.error());
    const Services& s = *found;

    if (auto refused = recheck_account(ctx.runtime, s, caller.user_id)) return std::unexpected(std::move(*refused));

    const std::uint64_t sequence = next_tool_call_sequence();
    Json input = cloud_model_request_input(request);
    if (!input.is_object()) return std::unexpected(std::string("cloud model request must serialize to an object"));
    auto call =
        GatedCall::prepare(s.gate,
                           gated_call::invocation("cloud-chat", sequence, caller, cloud_chat_tool::kToolId,
                                                  cloud_chat_tool::kToolVersion, std::move(input)),
                           confirmed);
    if (!call) return std::unexpected(call.error().display());

    auto chatted = call->run(ctx.runtime, [cloud = s.cloud, &request] { return cloud->chat(request); });
    if (!chatted) return std::unexpected(chatted.error());
    CloudResult<Json>& outcome = *chatted;
    if (!outcome) {
        call->fail(cloud_chat_tool_error(outcome.error()));
        return std::unexpected(outcome.error().display());
    }
    // The exchange is remembered in the background; the answer never waits for memory.
    if (memory_enabled)
        if (auto text = cloud_reply_text(*outcome, cloud_chat_tool::kMemoryReplyPlaces))
            memory_plugin::remember_in_background(ctx.runtime.blocking_pool,
                                                  ctx.state.find<MemoryPluginService>(), caller.user_id,
                                                  caller.expert_id, request.prompt, std::move(*text));
    if (!outcome->is_object()) {
        call->fail(ToolErrorCode::InternalError, std::string(kChatOutputNotObject));
        return std::unexpected(std::string(kChatOutputNotObject));
    }

    if (auto completed = call->complete(*outcome); !completed) {
        // A reply the contract refuses fails the call. The model has answered and been paid for, though:
        // failing to write the audit must not make the page send (and pay for) the chat again.
        if (completed.error().kind() == ToolAccessError::Kind::Registry)
            return std::unexpected(completed.error().display());
        std::fputs(fmt::format("[cloud-chat] audit of call {} was not recorded: {}\n",
                               call->invocation().call_id, completed.error().display())
                       .c_str(),
                   stderr);
    }
    return OrderedJson(std::move(*outcome));
}

// ---------------------------------------------------------------- the one-call cloud tools

// A knowledge tool's command: the request is the call's input, the call needs no confirmation, and the
// gate's refusal is answered with its own text.
template <class Request>
void add_knowledge_command(ipc::CommandTable& table, std::string name, std::string_view call_prefix,
                           std::string_view tool_id,
                           CloudResult<Json> (CloudClient::*cloud_call)(const Request&) const) {
    table.add(
        std::move(name), CommandKind::Async, {"userId", "expertId", "taskId", "stepId", "request"},
        [call_prefix, tool_id, cloud_call](const CommandContext& ctx, std::string user_id,
                                           std::string expert_id, std::string task_id, std::string step_id,
                                           Request request) -> Reply {
            const std::uint64_t sequence = next_tool_call_sequence();
            const Caller caller{std::move(user_id), std::move(expert_id), std::move(task_id),
                                std::move(step_id)};
            ToolInvocation invocation = gated_call::invocation(
                call_prefix, sequence, caller, tool_id, knowledge_tools::kToolVersion, request.to_json());
            return run_cloud_value_tool(
                ctx, std::move(invocation), true, access_error_text,
                [&request, cloud_call](const CloudClient& cloud) { return (cloud.*cloud_call)(request); });
        });
}

}  // namespace

std::string access_error_text(ToolAccessError error) { return error.display(); }

ipc::Reply run_cloud_value_tool(const ipc::CommandContext& ctx, ToolInvocation invocation, bool confirmed,
                                std::string (*refusal)(ToolAccessError),
                                const std::function<CloudResult<Json>(const CloudClient&)>& work) {
    auto found = services(ctx.state);
    if (!found) return std::unexpected(found.error());
    const Services& s = *found;
    auto call = GatedCall::prepare(s.gate, std::move(invocation), confirmed);
    if (!call) return std::unexpected(refusal(std::move(call.error())));

    auto outcome = call->run(ctx.runtime, [cloud = s.cloud, &work] { return work(*cloud); });
    if (!outcome) return std::unexpected(outcome.error());
    auto answer = finish_cloud_value(*call, std::move(*outcome));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return OrderedJson(std::move(*answer));
}

ToolError cloud_value_tool_error(const CloudClientError& error) {
    return gated_call::cloud_error(error, error.display(),
                                   {kValueCloudCodes, ToolErrorCode::DependencyUnavailable});
}

std::expected<Json, std::string> complete_cloud_value(const AppState& state, const ToolInvocation& invocation,
                                                      CloudResult<Json> outcome) {
    auto gate = gated_call::gate(state);
    if (!gate) return std::unexpected(gate.error());
    return finish_cloud_value(GatedCall::prepared(*gate->registry, *gate->store, invocation),
                              std::move(outcome));
}

void register_cloud_tool_commands(ipc::CommandTable& table) {
    table.add("run_cloud_chat", CommandKind::Async,
              {"userId", "expertId", "taskId", "stepId", "request", "confirmed", "memoryEnabled"},
              [](const CommandContext& ctx, std::string user_id, std::string expert_id, std::string task_id,
                 std::string step_id, CloudModelRequest request, std::optional<bool> confirmed,
                 std::optional<bool> memory_enabled) -> Reply {
                  const Caller caller{std::move(user_id), std::move(expert_id), std::move(task_id), std::move(step_id)};
                  return run_cloud_chat(ctx, caller, request, confirmed.value_or(false), memory_enabled.value_or(true));
              });

    add_knowledge_command(table, "search_knowledge", "knowledge-search", knowledge_tools::kSearchToolId,
                          &CloudClient::search_knowledge);
    add_knowledge_command(table, "store_knowledge_candidates", "knowledge-candidates",
                          knowledge_tools::kCandidatesToolId, &CloudClient::store_knowledge_candidates);

    table.add("search_web_mcp", CommandKind::Async, {"userId", "expertId", "taskId", "stepId", "request"},
              [](const CommandContext& ctx, std::string user_id, std::string expert_id, std::string task_id,
                 std::string step_id, WebSearchRequest request) -> Reply {
                  const std::uint64_t sequence = next_tool_call_sequence();
                  Json input = request.to_json();
                  const std::string key = mcp_search_idempotency_key(task_id, step_id, request.query);
                  const Caller caller{std::move(user_id), std::move(expert_id), std::move(task_id), std::move(step_id)};
                  ToolInvocation invocation =
                      gated_call::invocation("mcp-web-search", sequence, caller, web_search_tool::kToolId,
                                             web_search_tool::kToolVersion, std::move(input));
                  return run_cloud_value_tool(ctx, std::move(invocation), false,
                                              web_search_access_error_message,
                                              [&request, &key](const CloudClient& cloud) {
                                                  return cloud.search_web_mcp(request, key);
                                              });
              });
}

}  // namespace nuvra
