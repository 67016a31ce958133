#include "experts/store_manager/decision.hpp"

namespace nuvra::store_manager_agent {

std::expected<StoreManagerRouteDecision, std::string> read_decision(std::string_view json_text) {
    // A decision is an object; the array form the reader takes for other records is refused.
    return json_record::object_from_text<StoreManagerRouteDecision>(json_text);
}

std::string decision_text(const StoreManagerRouteDecision& decision) { return json_record::to_text(decision); }

nlohmann::json decision_value(const StoreManagerRouteDecision& decision) { return json_record::to_value(decision); }

}  // namespace nuvra::store_manager_agent
