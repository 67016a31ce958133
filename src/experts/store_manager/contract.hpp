#pragma once

// The store-manager decision contract: one model reply text in, one checked and normalised decision out,
// or one short English message that tells the model what to repair.

#include <string_view>

#include "experts/store_manager/decision.hpp"
#include "experts/store_manager/errors.hpp"

namespace nuvra::store_manager_agent {

// The model id every returned decision names as its `routerModel`.
inline constexpr std::string_view kRouterModel = "gemini-3.8-flash";

// Cuts the JSON object out of `reply_text`, reads it as a decision, normalises it (router model,
// confidence clamped to 0..1, optional texts trimmed and blank ones dropped), checks the contract for
// the stage and finally holds the written decision to the route tool's output schema, so that every
// refusal reaches the router while it can still repair. `local_data_context` is the request's trimmed
// local data (empty when absent). Every refusal is InvalidOutput.
StoreManagerResult<StoreManagerRouteDecision> decode_route_decision(std::string_view reply_text,
                                                                    bool analysis_resources_stage,
                                                                    std::string_view local_data_context,
                                                                    bool file_inventory_complete);

}  // namespace nuvra::store_manager_agent
