#include "experts/copywriter/decision.hpp"

namespace nuvra::copywriter_agent {

std::expected<CopywriterRouteDecision, std::string> read_decision(std::string_view json_text) {
    return json_record::object_from_text<CopywriterRouteDecision>(json_text);
}

std::string decision_text(const CopywriterRouteDecision& decision) { return json_record::to_text(decision); }

nlohmann::json decision_value(const CopywriterRouteDecision& decision) { return json_record::to_value(decision); }

}  // namespace nuvra::copywriter_agent
