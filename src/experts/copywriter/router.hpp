#pragma once

// The copywriter's router: one user message in, one decision checked against the contract out. The
// model makes every semantic choice; the router checks the prompt and frames the context as data, and
// the routing skeleton makes the model call and the one repair call with the copywriter's keys, decode
// step and repair instruction, keeping both raw replies under the data root's logs/.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_client.hpp"
#include "experts/copywriter/decision.hpp"
#include "experts/copywriter/errors.hpp"
#include "experts/copywriter/route_request.hpp"
#include "experts/routing/router.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra::copywriter_agent {

inline constexpr std::size_t kMaxPromptChars = 4000;

// The raw replies of the last first call and the last repair call of any copywriter route.
inline constexpr std::string_view kRawReplyFile = "nuvra-copywriter-route-last.json";
inline constexpr std::string_view kRawRepairReplyFile = "nuvra-copywriter-route-repair-last.json";

// The model's text of a cloud chat reply: `output_text`, `text`, `content`, then the first choice's
// message content, the first non-blank string trimmed.
std::optional<std::string> response_text(const nlohmann::json& reply);

// "{task id}:copywriter:route", with ":repair" for the repair call.
routing::CallKeys route_keys(std::string_view task_id);

// The prompt trimmed, refused with InvalidRequest unless it holds 1 to 4000 characters.
CopywriterResult<std::string> checked_prompt(const CopywriterRouteRequest& request);

// The messages of the first call: the system prompt, memory (only when not blank), the history and file
// candidates, then the trimmed prompt as the user's message.
std::vector<nlohmann::json> route_messages(const CopywriterRouteRequest& request, std::string_view prompt);

// The repair instruction that follows the model's refused answer.
std::string repair_instruction(const CopywriterAgentError& refusal);

// The two raw-reply files in the data root's logs/; none when the data root cannot be resolved.
std::optional<routing::RawReplyFiles> raw_reply_files();

// Routes one request: one model call, and one repair call when the first answer fails the contract.
CopywriterResult<CopywriterRouteDecision> route(const CloudClient& cloud, CopywriterRouteRequest request,
                                                std::string_view task_id);

// The definition of the copywriter's route tool, "nuvra.copywriter_route", with the JSON Schemas of its
// input (the route request) and its output (the route decision).
inline constexpr std::string_view kRouteToolId = "nuvra.copywriter_route";
inline constexpr std::string_view kRouteToolVersion = "2.0.0";

// A new definition on every call; start-up registers it among the built-in tools.
ToolDefinition copywriter_route_definition();

}  // namespace nuvra::copywriter_agent
