#pragma once

// The copywriter's decision contract: one model reply text in, one normalised and checked decision out,
// or one short message that tells the model what to repair.

#include <string>
#include <string_view>
#include <vector>

#include "experts/copywriter/decision.hpp"
#include "experts/copywriter/errors.hpp"
#include "experts/copywriter/route_request.hpp"

namespace nuvra::copywriter_agent {

// The model id every accepted decision names as its `routerModel`.
inline constexpr std::string_view kRouterModel = "gemini-3.8-flash";

// A short-video script plans at most this many images.
inline constexpr std::size_t kMaxScriptVisuals = 7;

// The size of a planned image, trimmed; the shapes the model may name instead ("square", "9:16",
// "landscape", ..., in any ASCII case) and an empty size become "1024x1024", "1536x1024" or "1024x1536".
// Any other text stays as trimmed.
std::string normalize_visual_size(std::string_view size);

// Router model, confidence clamped to 0..1, optional texts cleaned, visual sizes settled and prompts
// trimmed; nothing else changes.
void normalize(CopywriterRouteDecision& decision);

// Cuts the JSON object out of `text`, reads it as a decision, normalises it, checks the contract's 33
// rules in order against the request's file inventory flag and history candidates, and finally holds the
// written decision to the route tool's output schema, so that every refusal reaches the router while it
// can still repair. Every refusal is InvalidOutput.
CopywriterResult<CopywriterRouteDecision> decode_decision(std::string_view text, bool file_inventory_complete,
                                                          const std::vector<CopywriterHistoryContext>& history);

}  // namespace nuvra::copywriter_agent
