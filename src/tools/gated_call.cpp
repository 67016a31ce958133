#include "tools/gated_call.hpp"

namespace nuvra {

namespace gated_call {

std::expected<Gate, std::string> gate(const AppState& state) {
    auto registry = state.get<ToolRegistry>();
    if (!registry) return std::unexpected(registry.error());
    auto store = state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    return Gate{std::move(*registry), std::move(*store)};
}

ToolInvocation invocation(std::string_view prefix, std::uint64_t sequence, Caller caller,
                          std::string_view tool_id, std::string_view tool_version, nlohmann::json input) {
    ToolInvocation invocation;
    invocation.contract_version = std::string(tool_registry::kContractVersion);
    invocation.call_id = tool_call_id(prefix, sequence);
    invocation.task_id = std::move(caller.task_id);
    invocation.step_id = std::move(caller.step_id);
    invocation.user_id = std::move(caller.user_id);
    invocation.expert_id = std::move(caller.expert_id);
    invocation.tool_id = std::string(tool_id);
    invocation.tool_version = std::string(tool_version);
    invocation.requested_at = tool_registry::unix_ms_stamp();
    invocation.input = std::move(input);
    return invocation;
}

ToolError error(ToolErrorCode code, std::string text, bool retryable) {
    std::string user_message = text;
    return ToolError{code, std::move(text), std::move(user_message), retryable, std::nullopt};
}

namespace {

bool retried(Retry retry, const CloudClientError& error) {
    switch (retry) {
        case Retry::Never:
            return false;
        case Retry::Always:
            return true;
        case Retry::OnServerError:
            return error.status() >= 500 && error.status() <= 599;
    }
    return false;
}

}  // namespace

ToolError cloud_error(const CloudClientError& error, std::string text, const CloudCodes& codes) {
    for (const CloudCode& row : codes.kinds)
        if (row.kind == error.kind())
            return gated_call::error(row.code, std::move(text), retried(row.retry, error));
    return gated_call::error(codes.otherwise, std::move(text));
}

}  // namespace gated_call

AccessResult<GatedCall> GatedCall::prepare(const ToolRegistry& registry, const TaskStore& store,
                                           ToolInvocation invocation, bool confirmed) {
    if (auto prepared = ToolAccessController::prepare(registry, store, invocation, confirmed); !prepared)
        return std::unexpected(std::move(prepared.error()));
    return GatedCall(registry, store, std::move(invocation));
}

AccessResult<void> GatedCall::complete(nlohmann::json output) const {
    const ToolResult result = ToolResult::success(invocation_, std::move(output), 1, invocation_.requested_at,
                                                  tool_registry::unix_ms_stamp(), 0);
    return ToolAccessController::complete(*registry_, *store_, invocation_, result);
}

void GatedCall::fail(ToolError error) const {
    const ToolResult result = ToolResult::failure(invocation_, std::move(error), 1, invocation_.requested_at,
                                                  tool_registry::unix_ms_stamp(), 0);
    (void)ToolAccessController::complete(*registry_, *store_, invocation_, result);
}

}  // namespace nuvra
