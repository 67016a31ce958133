#pragma once

// The checks a decision that revises images of an earlier set must pass: its sources, count, roles and
// version must match exactly one frozen record of the conversation, so that a revision can neither pick
// a wrong version nor quietly become a full redo or a single image. They never change the decision.

#include "experts/visual/decision.hpp"
#include "experts/visual/errors.hpp"
#include "experts/visual/request.hpp"

namespace nuvra::visual_agent::revision_scope {

// One image of an earlier set: count 1, one source that is a result image of some context, and, once
// ready, one shot item with that result's role.
VisualResult<void> check_single_image(const VisualRouteDecision& decision, const RevisionContexts& contexts);

// Several chosen images of one completed task, edited whole: each source paired with its shot item's role
// in the target task's results, at that task's revision. The refusal appends the real correspondence as a
// compact JSON object.
VisualResult<void> check_selected_images(const VisualRouteDecision& decision, const RevisionContexts& contexts);

// A whole earlier set made again: exactly one context holds every source, with the same count and roles.
VisualResult<void> check_full_set(const VisualRouteDecision& decision, const RevisionContexts& contexts);

// The check of the decision's revision scope; nothing to check without one.
VisualResult<void> check(const VisualRouteDecision& decision, const RevisionContexts& contexts);

}  // namespace nuvra::visual_agent::revision_scope
