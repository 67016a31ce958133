#pragma once

// A model reply made into a checked visual decision: the one JSON object cut from the reply, its product
// facts complete, the decision read, an image edit's task rebuilt by the core from its edit plan, the
// contract, and the route tool's output schema.

#include <string_view>

#include "experts/visual/decision.hpp"
#include "experts/visual/errors.hpp"
#include "experts/visual/request.hpp"

namespace nuvra::visual_agent {

// The decision in `reply`, with `routerModel` set to `router_model`; or an InvalidOutput whose message
// says what is wrong, for the correction call to show the model.
VisualResult<VisualRouteDecision> decode_decision(std::string_view reply, const VisualAgentRequest& request,
                                                  std::string_view router_model);

}  // namespace nuvra::visual_agent
