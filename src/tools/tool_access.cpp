#include "tools/tool_access.hpp"

#include <exception>

#include <fmt/format.h>

#include "common/json_record.hpp"
#include "ipc/claim_fence.hpp"
#include "store/tool_rows.hpp"

namespace nuvra {

ToolAccessError::Kind ToolAccessError::kind() const {
    if (std::holds_alternative<ToolRegistryError>(detail_)) return Kind::Registry;
    if (std::holds_alternative<TaskStoreError>(detail_)) return Kind::Store;
    if (std::holds_alternative<NotAuthorized>(detail_)) return Kind::NotAuthorized;
    return std::get<Text>(detail_).kind;
}

std::string ToolAccessError::display() const {
    if (const auto* e = std::get_if<ToolRegistryError>(&detail_)) return e->display();
    if (const auto* e = std::get_if<TaskStoreError>(&detail_)) return e->display();
    if (const auto* e = std::get_if<NotAuthorized>(&detail_))
        return fmt::format("tool {} is not authorized for expert {}", e->tool_id, json_record::shown_plain(e->expert_id));
    const auto& text = std::get<Text>(detail_);
    if (text.kind == Kind::InvalidStoredMode) return fmt::format("invalid stored execution mode: {}", text.text);
    return fmt::format("tool audit serialization failed: {}", text.text);
}

std::string ToolAccessError::debug() const {
    switch (kind()) {
        case Kind::Registry: return fmt::format("Registry({})", display());
        case Kind::Store: return fmt::format("Store({})", display());
        case Kind::NotAuthorized: {
            const auto& e = std::get<NotAuthorized>(detail_);
            return fmt::format("NotAuthorized {{ expert_id: {:?}, tool_id: {:?} }}", e.expert_id, e.tool_id);
        }
        case Kind::InvalidStoredMode: return fmt::format("InvalidStoredMode({:?})", std::get<Text>(detail_).text);
        case Kind::Serialization: return fmt::format("Serialization({:?})", std::get<Text>(detail_).text);
    }
    return {};
}

std::optional<ExecutionMode> execution_mode_from_text(std::string_view text) {
    if (text == "auto") return ExecutionMode::Auto;
    if (text == "confirm") return ExecutionMode::Confirm;
    if (text == "answer") return ExecutionMode::Answer;
    return std::nullopt;
}

namespace {

template <class T>
AccessResult<std::string> compact_json(const T& value) {
    try {
        return json_record::dump(value);
    } catch (const std::exception& e) {
        return std::unexpected(ToolAccessError::serialization(e.what()));
    }
}

AccessResult<void> record_decision(const TaskStore& store, const ToolInvocation& invocation, std::string_view mode,
                                   std::string_view status, std::optional<std::string_view> code) {
    auto input = compact_json(invocation.input);
    if (!input) return std::unexpected(input.error());
    ToolCallAudit audit{invocation.call_id,  invocation.task_id,    invocation.step_id,
                        invocation.user_id,  invocation.expert_id,  invocation.tool_id,
                        invocation.tool_version, invocation.contract_version, std::move(*input),
                        std::string(mode),   std::string(status),
                        code ? std::optional<std::string>(std::string(*code)) : std::nullopt};
    if (auto recorded = tool_rows::record_tool_call(store, std::move(audit)); !recorded)
        return std::unexpected(recorded.error());
    return {};
}

std::string_view code_name(ToolErrorCode code) { return json_record::enum_name(code); }

// The decision row of a refusal by the registry.
std::pair<std::string_view, ToolErrorCode> refusal_row(const ToolRegistryError& error) {
    switch (error.kind()) {
        case ToolRegistryError::Kind::ConfirmationRequired:
            return {tool_access::kWaitingConfirmation, ToolErrorCode::ConfirmationRequired};
        case ToolRegistryError::Kind::ToolsDisabled: return {tool_access::kBlocked, ToolErrorCode::PermissionDenied};
        default: return {tool_access::kRejected, ToolErrorCode::InvalidArgument};
    }
}

AccessResult<void> record_result(const TaskStore& store, std::string_view call_id, const ToolResult& result) {
    std::optional<std::string> output_json, error_json, error_code;
    if (result.output) {
        auto text = compact_json(*result.output);
        if (!text) return std::unexpected(text.error());
        output_json = std::move(*text);
    }
    if (result.error) {
        auto text = compact_json(json_record::to_ordered(*result.error));
        if (!text) return std::unexpected(text.error());
        error_json = std::move(*text);
        error_code = std::string(code_name(result.error->code));
    }
    // What the tool did is recorded whoever drives its task now: the audit keeps what happened, and a
    // page that lost the task meanwhile gets nothing more of it through (its next call is refused).
    const ipc::CallClaimsScope unfenced(nullptr);
    if (auto recorded =
            tool_rows::record_tool_result(store, call_id, result.ok, output_json, error_json, error_code);
        !recorded)
        return std::unexpected(recorded.error());
    return {};
}

}  // namespace

namespace ToolAccessController {

AccessResult<ToolDefinition> prepare(const ToolRegistry& registry, const TaskStore& store,
                                     const ToolInvocation& invocation, bool confirmed) {
    auto mode_text = tool_rows::execution_mode(store, invocation.expert_id);
    if (!mode_text) return std::unexpected(mode_text.error());
    const auto mode = execution_mode_from_text(*mode_text);
    if (!mode) return std::unexpected(ToolAccessError::invalid_stored_mode(*mode_text));

    auto granted = tool_rows::tool_is_granted(store, invocation.expert_id, invocation.tool_id);
    if (!granted) return std::unexpected(granted.error());
    if (!*granted) {
        if (auto recorded = record_decision(store, invocation, *mode_text, tool_access::kDenied,
                                            code_name(ToolErrorCode::PermissionDenied));
            !recorded)
            return std::unexpected(recorded.error());
        return std::unexpected(ToolAccessError::not_authorized(invocation.expert_id, invocation.tool_id));
    }

    auto definition = registry.validate_invocation(invocation, *mode, confirmed);
    if (!definition) {
        const auto [status, code] = refusal_row(definition.error());
        if (auto recorded = record_decision(store, invocation, *mode_text, status, code_name(code)); !recorded)
            return std::unexpected(recorded.error());
        return std::unexpected(definition.error());
    }
    if (auto recorded = record_decision(store, invocation, *mode_text, tool_access::kReady, std::nullopt); !recorded)
        return std::unexpected(recorded.error());
    return std::move(*definition);
}

AccessResult<void> complete(const ToolRegistry& registry, const TaskStore& store, const ToolInvocation& invocation,
                            const ToolResult& result) {
    if (auto valid = registry.validate_result(invocation, result); !valid) {
        // The tool ran, so its row must not stay "ready" (a restart would misreport it as a stale call).
        // Finish it as failed with the check's error; the check's error stays the answer either way.
        ToolError error{ToolErrorCode::InternalError, valid.error().display(), valid.error().display(), false,
                        std::nullopt};
        const auto failed = ToolResult::failure(invocation, std::move(error), 1, result.started_at,
                                                result.finished_at, result.duration_ms);
        (void)record_result(store, invocation.call_id, failed);
        return std::unexpected(valid.error());
    }
    return record_result(store, result.call_id, result);
}

}  // namespace ToolAccessController

std::expected<void, std::string> ensure_tool_granted(const TaskStore& store, std::string_view expert_id,
                                                     std::string_view tool_id, std::string_view label) {
    auto granted = tool_rows::tool_is_granted(store, expert_id, tool_id);
    if (!granted) return std::unexpected(granted.error().display());
    if (!*granted) return std::unexpected(fmt::format("{}工具已关闭，请在工具菜单中启用后重试。", label));
    return {};
}

}  // namespace nuvra
