#pragma once

// The key matcher that a planned shot shares between the visual expert's shot-plan item and the image
// designer's shot: one JSON shape, the keys `role`, `title`, `prompt`, `acceptanceCriteria` (texts) and
// `factIds` (a list of texts, empty when missing), matched exactly, others ignored. A shot type names its
// members `role`, `title`, `prompt`, `acceptance_criteria` and `fact_ids` and returns
// `shot_plan_item_fields<Self>()` from its `record_fields`.

#include <tuple>

#include "common/json_record.hpp"

namespace nuvra::experts {

template <class Shot>
constexpr auto shot_plan_item_fields() {
    using json_record::field;
    return std::tuple{field("role", &Shot::role), field("title", &Shot::title), field("prompt", &Shot::prompt),
                      field("acceptanceCriteria", &Shot::acceptance_criteria),
                      field("factIds", &Shot::fact_ids, json_record::default_value)};
}

}  // namespace nuvra::experts
