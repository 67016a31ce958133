#pragma once

// The route command every routed expert shares: its arguments and services, its turn as one audited call
// of the expert's route tool through the gated-call frame, the router on the blocking pool, the exchange
// remembered in the background, the row completed with the decision or failed with the code of the
// router's error, and the decision as the answer. The expert supplies its tool (`RouteTool`), its router
// and the checks that come before the call, and adds the command with `add_route_command`.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/cloud_client.hpp"
#include "common/json_record.hpp"
#include "ipc/command.hpp"
#include "store/task_engine.hpp"
#include "tools/gated_call.hpp"
#include "tools/memory_plugin.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra::routing {

// The audit code of a failed route by what failed: the request, the model's output, or the cloud call
// by its kind.
struct CodeTable {
    ToolErrorCode invalid_request;
    ToolErrorCode invalid_output;
    gated_call::CloudCodes cloud;
};

// INVALID_ARGUMENT for the request, INTERNAL_ERROR for the output; AUTH_REQUIRED when signed out or
// expired, NETWORK_ERROR (retryable) when offline, INTERNAL_ERROR for an API answer, retryable for
// 500 to 599, and INTERNAL_ERROR, not retryable, for any other cloud failure.
extern const CodeTable kRouteCodes;

// The same codes with nothing retried: for the routes whose failures the page never repeats.
extern const CodeTable kUnretriedRouteCodes;

// The audit error of a failed route: the error's text as message and user message, the code and retry
// flag from `table`. `Error` has a `cloud_error()` (the cloud client's error, if that is what failed) and
// a `Kind::InvalidRequest`; every other failure is the model's output.
template <class Error>
ToolError route_tool_error(const Error& error, const CodeTable& table = kRouteCodes) {
    if (const auto& cloud = error.cloud_error())
        return gated_call::cloud_error(*cloud, error.display(), table.cloud);
    const bool request = error.kind() == Error::Kind::InvalidRequest;
    return gated_call::error(request ? table.invalid_request : table.invalid_output, error.display());
}

// What an expert's route tool sets beyond its names.
struct RouteToolOptions {
    const CodeTable* codes = &kRouteCodes;
    // The exchange is remembered only once the audit row took the decision, so a decision the row
    // refuses is never stored; otherwise it is remembered as soon as the router answered.
    bool remember_after_completion = false;
    // What of the request's prompt is remembered as the user's words; the whole prompt when unset.
    std::string (*remembered_prompt)(std::string_view prompt) = nullptr;
};

// What stays the same in every route command of one expert.
struct RouteTool {
    std::string call_prefix;  // of the call id
    std::string_view tool_id;
    std::string_view tool_version;
    std::string request_not_object;   // the answer when the written request is not an object
    std::string decision_not_object;  // the answer when the written decision is not an object
    RouteToolOptions options;
};

// The route tool of the expert named `expert` ("store manager"): its calls are numbered after
// "store-manager-route", and a request or decision that is not an object answers "store manager request
// must be an object" or "store manager route must be an object".
RouteTool expert_route_tool(std::string_view expert, std::string_view tool_id, std::string_view tool_version,
                            RouteToolOptions options = {});

// The services a route command needs, looked up in this order.
struct Services {
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<ToolRegistry> registry;
    std::shared_ptr<CloudClient> cloud;
};
std::expected<Services, std::string> route_services(const AppState& state);

// One route command call: who asks, what to route, and how.
template <class Request>
struct RouteCall {
    gated_call::Caller caller;
    Request request;
    bool confirmed = true;
    bool memory_enabled = true;
};

// The audited turn. `route(cloud, request, task_id)` blocks and returns the decision (which has an
// optional `reply`) or the router's error; the exchange is remembered only when the decision carries a
// reply. The request, written with its keys sorted, is the call's audit input.
template <class Request, class Route>
ipc::Reply run_route_command(const ipc::CommandContext& ctx, const Services& services, const RouteTool& tool,
                             const RouteCall<Request>& call, Route route) {
    const std::uint64_t sequence = next_tool_call_sequence();
    json_record::Json input = json_record::sorted(json_record::write(call.request));
    if (!input.is_object()) return std::unexpected(tool.request_not_object);

    auto gated = GatedCall::prepare(*services.registry, *services.store,
                                    gated_call::invocation(tool.call_prefix, sequence, call.caller,
                                                           tool.tool_id, tool.tool_version, std::move(input)),
                                    call.confirmed);
    if (!gated) return std::unexpected(gated.error().display());

    auto routed = gated->run(ctx.runtime, [&cloud = *services.cloud, &call, &route] {
        return route(cloud, call.request, call.caller.task_id);
    });
    if (!routed) return std::unexpected(std::move(routed.error()));

    // The exchange is remembered beside the answer, never before it: memory is a bonus the turn does not
    // wait for.
    const auto remember = [&] {
        if (*routed && call.memory_enabled && (*routed)->reply)
            memory_plugin::remember_in_background(
                ctx.runtime.blocking_pool, ctx.state.find<MemoryPluginService>(), call.caller.user_id,
                call.caller.expert_id,
                tool.options.remembered_prompt ? tool.options.remembered_prompt(call.request.prompt)
                                               : call.request.prompt,
                *(*routed)->reply);
    };
    if (!tool.options.remember_after_completion) remember();

    if (!*routed) {
        gated->fail(route_tool_error(routed->error(), *tool.options.codes));
        return std::unexpected(routed->error().display());
    }

    const json_record::Json output = json_record::to_value(**routed);
    if (!output.is_object()) return std::unexpected(tool.decision_not_object);
    if (auto completed = gated->complete(output); !completed)
        return std::unexpected(completed.error().display());
    if (tool.options.remember_after_completion) remember();
    return json_record::write(**routed);
}

// Whether a route turn is confirmed: always, or as the page says in the argument "confirmed" (not when
// it is absent).
enum class Confirmation : std::uint8_t { Always, FromPage };

// An expert's route command once its services are there: its own checks, then `run_route_command`.
template <class Request>
using RouteBody = ipc::Reply (*)(const ipc::CommandContext& ctx, const Services& services,
                                 RouteCall<Request> call);

// Adds the asynchronous route command `name`, which reads "userId", "expertId", "taskId", "stepId",
// "request", "confirmed" (Confirmation::FromPage only) and "memoryEnabled" (on when absent), looks up the
// services (a missing one answers the call) and answers with `body`.
template <class Request, class Body>
void add_route_body(ipc::CommandTable& table, std::string name, Body body, Confirmation confirmation) {
    const auto run = [body](const ipc::CommandContext& ctx, gated_call::Caller caller, Request request,
                            bool confirmed, std::optional<bool> memory_enabled) -> ipc::Reply {
        auto services = route_services(ctx.state);
        if (!services) return std::unexpected(services.error());
        return body(ctx, *services,
                    {.caller = std::move(caller),
                     .request = std::move(request),
                     .confirmed = confirmed,
                     .memory_enabled = memory_enabled.value_or(true)});
    };
    if (confirmation == Confirmation::FromPage) {
        table.add(std::move(name), ipc::CommandKind::Async,
                  {"userId", "expertId", "taskId", "stepId", "request", "confirmed", "memoryEnabled"},
                  [run](const ipc::CommandContext& ctx, std::string user_id, std::string expert_id,
                        std::string task_id, std::string step_id, Request request,
                        std::optional<bool> confirmed, std::optional<bool> memory_enabled) {
                      return run(
                          ctx,
                          {std::move(user_id), std::move(expert_id), std::move(task_id), std::move(step_id)},
                          std::move(request), confirmed.value_or(false), memory_enabled);
                  });
        return;
    }
    table.add(
        std::move(name), ipc::CommandKind::Async,
        {"userId", "expertId", "taskId", "stepId", "request", "memoryEnabled"},
        [run](const ipc::CommandContext& ctx, std::string user_id, std::string expert_id, std::string task_id,
              std::string step_id, Request request, std::optional<bool> memory_enabled) {
            return run(ctx,
                       {std::move(user_id), std::move(expert_id), std::move(task_id), std::move(step_id)},
                       std::move(request), true, memory_enabled);
        });
}

template <class Request>
void add_route_command(ipc::CommandTable& table, std::string name, RouteBody<Request> body,
                       Confirmation confirmation = Confirmation::Always) {
    add_route_body<Request>(table, std::move(name), body, confirmation);
}

// Whether the expert's model sees the memory context the page recalled; hidden, the audit shows it as
// null too.
enum class PageMemory : std::uint8_t { Shown, Hidden };

// Adds the route command `name` of an expert that checks nothing before its router: the turn is
// `route(cloud, request, task_id)` under `tool`, confirmed always.
template <class Request, class Route>
void add_route_command(ipc::CommandTable& table, std::string name, RouteTool tool, Route route,
                       PageMemory memory = PageMemory::Shown) {
    add_route_body<Request>(
        table, std::move(name),
        [tool = std::move(tool), route, memory](const ipc::CommandContext& ctx, const Services& services,
                                                RouteCall<Request> call) {
            if (memory == PageMemory::Hidden) call.request.memory_context.reset();
            return run_route_command(ctx, services, tool, call, route);
        },
        Confirmation::Always);
}

}  // namespace nuvra::routing
