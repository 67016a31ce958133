#pragma once

// The contract of the visual router. It refuses every decision the core could not execute, or that would
// mix up sources, versions or pending work, and never picks a route, a source or a version itself. On the
// way it normalises the decision in place: texts trimmed, the confidence clamped, defaults filled, and a
// decision that cannot run yet (a missing cloud capability, a low confidence, an edit without a source,
// every chat) made not ready with a clarifying question.

#include "experts/visual/decision.hpp"
#include "experts/visual/errors.hpp"
#include "experts/visual/request.hpp"

namespace nuvra::visual_agent {

// The rules run in a fixed order; the first that fails gives the InvalidOutput message, and the caller
// then discards the decision.
VisualResult<void> validate_decision(VisualRouteDecision& decision, const VisualAgentRequest& request);

}  // namespace nuvra::visual_agent
