#pragma once

// The visual expert's conversation with the cloud model: the request checks of a turn, the conversation
// (fixed system prompt, the turn's state as JSON data, the cleaned history, the user's message), one model
// call at temperature 0 whose reply is decoded, and one correction call when that reply is refused.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_client.hpp"
#include "common/json_record.hpp"
#include "experts/visual/decision.hpp"
#include "experts/visual/errors.hpp"
#include "experts/visual/request.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra::visual_agent {

inline constexpr std::string_view kRouterModel = "gemini-3.8-flash";

// Checks the request (the first failed check is an InvalidRequest, before any model call), keeps the
// history entries `normalize_history_item` accepts in reverse order, trims the memory context away when
// blank, and routes it with `route_with_model`. `key` is the turn's task id.
VisualResult<VisualRouteDecision> route(const CloudClient& cloud, VisualAgentRequest request, std::string_view key);

// Asks the model for one decision; a refused reply gets one correction call with the keys
// "{key}:gemini-3.8-flash" and "{key}:gemini-3.8-flash:repair". Blocks for the length of the calls.
VisualResult<VisualRouteDecision> route_with_model(const CloudClient& cloud, VisualAgentRequest request,
                                                   std::string_view key);

// The conversation of the first call: system prompt, state message, history as it stands, the prompt.
std::vector<json_record::Json> route_messages(const VisualAgentRequest& request);

// The turn's state as the model sees it, keys sorted; written compactly after the state message's prefix.
json_record::Json state_object(const VisualAgentRequest& request);

// The cloud capabilities and the installed visual skills of `capabilities`, in the shape the model reads:
// {"capabilities": [{available, capabilityVersion, intent}], "visualSkills": [...]}.
json_record::Json capability_summary(const json_record::Json& capabilities);

// The model's reply text: the first non-blank `output_text`, `text` or `content`, trimmed; otherwise the
// first of three message-content pointers that exists decides alone (a text trimmed, a list of parts by
// their texts joined with line feeds, empty giving none).
std::optional<std::string> response_text(const json_record::Json& response);

// The reason named in a turn refused twice, found in the second refusal's text.
std::string_view double_refusal_reason(std::string_view refusal_text);

// The definition of the visual expert's route tool, "nuvra.visual_route", with the JSON Schemas of its
// input (the route request) and its output (the route decision).
inline constexpr std::string_view kRouteToolId = "nuvra.visual_route";
inline constexpr std::string_view kRouteToolVersion = "2.0.0";

// A new definition on every call; start-up registers it among the built-in tools.
ToolDefinition visual_route_definition();

}  // namespace nuvra::visual_agent
