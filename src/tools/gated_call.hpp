#pragma once

// The frame of every gated tool command: the invocation built from its caller, the gate's prepare, the
// work on the blocking pool, and the audit row finished as "completed" or "failed" with its code. Work
// that ends by throwing fails the row, so no call the gate let through is left "ready" by it.

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/cloud_client.hpp"
#include "ipc/command.hpp"
#include "store/task_engine.hpp"
#include "tools/tool_access.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {

namespace gated_call {

// Who runs the tool: the invocation's user, expert, task and step.
struct Caller {
    std::string user_id;
    std::string expert_id;
    std::string task_id;
    std::string step_id;
};

// What the gate decides with: the tool registry and the task store.
struct Gate {
    std::shared_ptr<ToolRegistry> registry;
    std::shared_ptr<TaskStore> store;
};

// The gate's services from the application state, looked up in that order; the first one missing gives
// its error text.
std::expected<Gate, std::string> gate(const AppState& state);

// The invocation of one call: the call id "{prefix}-{unix ms}-{process id}-{sequence}" is made first and
// the time stamp "unix-ms:{}" after it, each reading the clock.
ToolInvocation invocation(std::string_view prefix, std::uint64_t sequence, Caller caller,
                          std::string_view tool_id, std::string_view tool_version, nlohmann::json input);

// An audit error whose message and user message are both `text`, without details.
ToolError error(ToolErrorCode code, std::string text, bool retryable = false);

// The retry flag of a failed cloud call.
enum class Retry : std::uint8_t { Never, Always, OnServerError /* an API answer of 500 to 599 */ };

struct CloudCode {
    CloudClientError::Kind kind;
    ToolErrorCode code;
    Retry retry;
};

// The audit codes of a tool's failed cloud calls by their kind; a kind that `kinds` does not list gets
// `otherwise`, not retryable. Each tool keeps its own table.
struct CloudCodes {
    std::span<const CloudCode> kinds;
    ToolErrorCode otherwise;
};

// The audit error of a failed cloud call: `text` as message and user message, the code and retry flag
// from `codes`.
ToolError cloud_error(const CloudClientError& error, std::string text, const CloudCodes& codes);

// Runs `work` and returns its result; work that ends by throwing gives "blocking task failed: {}" with
// the failure's text ("blocking task failed" when it has none).
template <class Work>
auto run_caught(Work& work) -> std::expected<std::invoke_result_t<Work&>, std::string> {
    using Result = std::expected<std::invoke_result_t<Work&>, std::string>;
    try {
        return Result(std::in_place, work());
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("blocking task failed: {}", e.what()));
    } catch (...) {
        return std::unexpected(std::string("blocking task failed"));
    }
}

// Runs `work` on the blocking pool and waits for it, with run_caught's answer for an abnormal end.
template <class Work>
auto run_joined(ipc::Runtime& runtime, Work work) -> std::expected<std::invoke_result_t<Work&>, std::string> {
    auto on_pool = [&runtime, &work] { return runtime.run_blocking(std::move(work)); };
    return run_caught(on_pool);
}

}  // namespace gated_call

// One call the gate let through, until its row is finished. The registry and the store must outlive it.
class GatedCall {
  public:
    // Passes `invocation` through the gate. A refusal has written its own row and is returned; nothing runs.
    static AccessResult<GatedCall> prepare(const ToolRegistry& registry, const TaskStore& store,
                                           ToolInvocation invocation, bool confirmed);
    static AccessResult<GatedCall> prepare(const gated_call::Gate& gate, ToolInvocation invocation,
                                           bool confirmed) {
        return prepare(*gate.registry, *gate.store, std::move(invocation), confirmed);
    }
    // A call whose invocation the gate has already let through, to be finished here.
    static GatedCall prepared(const ToolRegistry& registry, const TaskStore& store,
                              ToolInvocation invocation) {
        return GatedCall(registry, store, std::move(invocation));
    }

    const ToolInvocation& invocation() const { return invocation_; }

    // Runs the call's work on the blocking pool and waits for it. Work that ends by throwing fails the
    // row with INTERNAL_ERROR and the text that is returned ("blocking task failed: {}").
    template <class Work>
    auto run(ipc::Runtime& runtime, Work work) -> std::expected<std::invoke_result_t<Work&>, std::string> {
        auto done = gated_call::run_joined(runtime, std::move(work));
        if (!done) fail(ToolErrorCode::InternalError, done.error());
        return done;
    }
    // The same on the calling thread, for work that does not block.
    template <class Work>
    auto run_here(Work work) -> std::expected<std::invoke_result_t<Work&>, std::string> {
        auto done = gated_call::run_caught(work);
        if (!done) fail(ToolErrorCode::InternalError, done.error());
        return done;
    }

    // Finishes the row as "completed" with `output`. A result the gate's checks refuse finishes it as
    // "failed" with that check's error, which is returned.
    AccessResult<void> complete(nlohmann::json output) const;
    // Finishes the row as "failed" with `error`. An error of this write is dropped: the answer is
    // already a failure.
    void fail(ToolError error) const;
    void fail(ToolErrorCode code, std::string text) const { fail(gated_call::error(code, std::move(text))); }

  private:
    GatedCall(const ToolRegistry& registry, const TaskStore& store, ToolInvocation invocation)
        : registry_(&registry), store_(&store), invocation_(std::move(invocation)) {}

    const ToolRegistry* registry_;
    const TaskStore* store_;
    ToolInvocation invocation_;
};

}  // namespace nuvra
