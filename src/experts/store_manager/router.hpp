#pragma once

// The store-manager router: one user message in, one decision checked against the contract out. The
// model makes every semantic choice; the router checks the request and frames the context as data, and
// the routing skeleton makes the model call and the one repair call with the store manager's keys,
// decode step and repair instruction.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_client.hpp"
#include "experts/store_manager/decision.hpp"
#include "experts/store_manager/errors.hpp"
#include "experts/store_manager/route_request.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra::store_manager_agent {

inline constexpr std::size_t kMaxPromptChars = 4000;
inline constexpr std::size_t kMaxMemoryChars = 12000;

// Chat messages of the history block keep at most this many characters of their trimmed content.
inline constexpr std::size_t kHistoryContentChars = 12000;

// One history entry as a chat message {"content", "role"}: only objects whose `role` is "user" or
// "assistant" and whose `content` is a non-blank string survive, the content trimmed and cut to its
// first 12000 characters; every other key is dropped.
std::optional<nlohmann::json> normalize_history(const nlohmann::json& entry);

// "<tag>\n{data}\n</tag>". The data goes in as it is, except that the exact closing tag inside it gets a
// zero-width space after its "<", so outside data can never end the frame early.
std::string frame_data(std::string_view tag, std::string_view data);

// "route" or "analysis-resources".
std::string_view stage_label(StoreManagerRouteStage stage);
// "{task id}:store-manager:{stage label}", with ":repair" for the repair call.
std::string route_idempotency_key(std::string_view task_id, StoreManagerRouteStage stage, bool repair);

// The request after its checks: trimmed texts, no memory when blank.
struct CheckedRouteRequest {
    std::string prompt;
    std::string local_data;             // empty when there is none
    std::optional<std::string> memory;  // trimmed, non-blank
};

// The request checks that come before any model call; each refusal is InvalidRequest.
StoreManagerResult<CheckedRouteRequest> check_route_request(const StoreManagerRouteRequest& request);

// The messages of the first call: stage prompt, history, memory, files, evidence, then the user prompt.
std::vector<nlohmann::json> route_messages(const StoreManagerRouteRequest& request,
                                           const CheckedRouteRequest& checked);

// The repair instruction that follows the model's refused answer.
std::string repair_instruction(const StoreManagerAgentError& error);

// Routes one request: one model call, and one repair call when the first answer fails the contract.
StoreManagerResult<StoreManagerRouteDecision> route(const CloudClient& cloud,
                                                    StoreManagerRouteRequest request,
                                                    std::string_view task_id);

// The definition of the store manager's route tool, "nuvra.store_manager_route", with the JSON Schemas of
// its input (the route request) and its output (the route decision).
inline constexpr std::string_view kRouteToolId = "nuvra.store_manager_route";
inline constexpr std::string_view kRouteToolVersion = "2.0.0";

// A new definition on every call; start-up registers it among the built-in tools.
ToolDefinition store_manager_route_definition();

}  // namespace nuvra::store_manager_agent
