#pragma once

// The page's gated cloud tools: run_cloud_chat, search_knowledge, store_knowledge_candidates and
// search_web_mcp. Each passes the access gate, runs its one cloud call on the blocking pool and finishes
// its audit row.

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/cloud_client.hpp"
#include "core/app_state.hpp"
#include "ipc/command.hpp"
#include "tools/tool_access.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {

void register_cloud_tool_commands(ipc::CommandTable& table);

// The completion of a gated tool whose work is one cloud call: the outcome is recorded on the
// invocation's audit row ("completed" or "failed") and becomes the command's answer. A reply that is not
// an object fails the call and its row with "cloud output must be an object".
std::expected<nlohmann::json, std::string> complete_cloud_value(const AppState& state,
                                                                const ToolInvocation& invocation,
                                                                CloudResult<nlohmann::json> outcome);

// A gated tool whose work is one cloud call: the gate (a refusal answered with `refusal`'s text), the
// call on the blocking pool, then complete_cloud_value's completion.
ipc::Reply run_cloud_value_tool(const ipc::CommandContext& ctx, ToolInvocation invocation, bool confirmed,
                                std::string (*refusal)(ToolAccessError),
                                const std::function<CloudResult<nlohmann::json>(const CloudClient&)>& work);

// The gate's refusal as its own text.
std::string access_error_text(ToolAccessError error);

// The audit row's error for a failed cloud call of complete_cloud_value: the cloud error's text, never
// retryable.
ToolError cloud_value_tool_error(const CloudClientError& error);

}  // namespace nuvra
