#pragma once

// The gate of every gated tool run: `prepare` decides from the expert's execution mode, its grant and
// the registry's checks whether the run may start, and `complete` checks the result and finishes the
// call's audit row. Every decision `prepare` reaches leaves a `tool_calls` row.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "store/task_engine.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {

namespace tool_access {
// Audit statuses of `tool_calls`.
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kWaitingConfirmation = "waiting_confirmation";
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kRejected = "rejected";
}  // namespace tool_access

class ToolAccessError {
public:
    enum class Kind : std::uint8_t { Registry, Store, NotAuthorized, InvalidStoredMode, Serialization };

    ToolAccessError(ToolRegistryError error) : detail_(std::move(error)) {}
    ToolAccessError(TaskStoreError error) : detail_(std::move(error)) {}
    static ToolAccessError not_authorized(std::string expert_id, std::string tool_id) {
        return ToolAccessError(NotAuthorized{std::move(expert_id), std::move(tool_id)});
    }
    static ToolAccessError invalid_stored_mode(std::string text) {
        return ToolAccessError(Text{Kind::InvalidStoredMode, std::move(text)});
    }
    static ToolAccessError serialization(std::string message) {
        return ToolAccessError(Text{Kind::Serialization, std::move(message)});
    }

    Kind kind() const;
    const ToolRegistryError* registry_error() const { return std::get_if<ToolRegistryError>(&detail_); }
    const TaskStoreError* store_error() const { return std::get_if<TaskStoreError>(&detail_); }
    std::string display() const;
    // The variant's name, with expert_id and tool_id for NotAuthorized.
    std::string debug() const;

private:
    struct NotAuthorized {
        std::string expert_id;
        std::string tool_id;
    };
    struct Text {
        Kind kind;
        std::string text;
    };
    explicit ToolAccessError(NotAuthorized n) : detail_(std::move(n)) {}
    explicit ToolAccessError(Text t) : detail_(std::move(t)) {}

    std::variant<ToolRegistryError, TaskStoreError, NotAuthorized, Text> detail_;
};

template <class T>
using AccessResult = std::expected<T, ToolAccessError>;

// The stored mode text as a mode: exactly "auto", "confirm" or "answer".
std::optional<ExecutionMode> execution_mode_from_text(std::string_view text);

namespace ToolAccessController {

// Mode, grant, registry checks, then the audit row; on success the row is "ready" and the registered
// definition is returned. A refusal leaves its row ("denied", "blocked", "waiting_confirmation",
// "rejected") and runs nothing.
AccessResult<ToolDefinition> prepare(const ToolRegistry& registry, const TaskStore& store,
                                     const ToolInvocation& invocation, bool confirmed);

// Checks the result against the invocation and the output schema, then finishes the row as "completed"
// or "failed". A result that fails the check finishes the invocation's row as "failed" with that check's
// error, and the same error is returned.
AccessResult<void> complete(const ToolRegistry& registry, const TaskStore& store, const ToolInvocation& invocation,
                            const ToolResult& result);

}  // namespace ToolAccessController

// A grant check without an audit row: "{label}工具已关闭，请在工具菜单中启用后重试。" when not granted.
std::expected<void, std::string> ensure_tool_granted(const TaskStore& store, std::string_view expert_id,
                                                     std::string_view tool_id, std::string_view label);

}  // namespace nuvra
