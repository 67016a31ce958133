#pragma once

// How a completed visual task is shown to the router model: without the tasks nested in it and without
// the long per-image texts of its shot plan.

#include "common/json_record.hpp"

namespace nuvra::visual_agent::compact_visual_context {

// A copy of `task`; for an object, without `completedTasks` and, when `shotPlan` is an array, without the
// `prompt` and `acceptanceCriteria` of each object in it. Any other value comes back unchanged.
json_record::Json compact_task(const json_record::Json& task);

}  // namespace nuvra::visual_agent::compact_visual_context
