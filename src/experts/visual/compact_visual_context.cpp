#include "experts/visual/compact_visual_context.hpp"

namespace nuvra::visual_agent::compact_visual_context {

using json_record::Json;

Json compact_task(const Json& task) {
    Json compact = task;
    if (!compact.is_object()) return compact;
    compact.erase("completedTasks");
    const auto shot_plan = compact.find("shotPlan");
    if (shot_plan != compact.end() && shot_plan->is_array()) {
        for (Json& shot : *shot_plan) {
            if (!shot.is_object()) continue;
            shot.erase("prompt");
            shot.erase("acceptanceCriteria");
        }
    }
    return compact;
}

}  // namespace nuvra::visual_agent::compact_visual_context
