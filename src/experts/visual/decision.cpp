#include "experts/visual/decision.hpp"

namespace nuvra::visual_agent {

std::expected<VisualRouteDecision, std::string> read_decision(const json_record::Json& value) {
    return json_record::from_value<VisualRouteDecision>(value);
}

std::string decision_text(const VisualRouteDecision& decision) { return json_record::to_text(decision); }

json_record::Json decision_value(const VisualRouteDecision& decision) { return json_record::to_value(decision); }

}  // namespace nuvra::visual_agent
