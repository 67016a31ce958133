#pragma once

// The document router: its fixed system prompt, the messages of a turn, and `route`, which asks the model
// for one decision with at most one repair call.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_client.hpp"
#include "experts/document/records.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra::document_agent {

// Thirty-two lines joined by line feeds: it begins and ends with one.
extern const std::string_view kSystemPrompt;

// The messages of the first model call: the system prompt, the memory (when not blank), the history
// and the attachment candidates as data, then the trimmed prompt.
std::vector<nlohmann::json> route_messages(const DocumentRouteRequest& request, std::string_view trimmed_prompt);

// The user message of the repair call, naming the contract error.
std::string repair_instruction(const DocumentAgentError& refusal);

// Routes one request: one model call keyed "{task}:document:route", and one repair call keyed
// "{task}:document:route:repair" when the contract refuses the first answer. Blocks for the calls.
DocumentResult<DocumentRouteDecision> route(const CloudClient& cloud, const DocumentRouteRequest& request,
                                            std::string_view task_id);

// The definition of the document router's tool, "nuvra.document_route", with the JSON Schemas of its
// input (the route request) and its output (the route decision).
inline constexpr std::string_view kRouteToolId = "nuvra.document_route";
inline constexpr std::string_view kRouteToolVersion = "2.0.0";

// A new definition on every call; start-up registers it among the built-in tools.
ToolDefinition document_route_definition();

}  // namespace nuvra::document_agent
