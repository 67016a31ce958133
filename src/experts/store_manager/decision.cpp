#include "experts/store_manager/decision.hpp"

namespace nuvra::json_record {

DecisionExperienceDraft Codec<DecisionExperienceDraft>::read(const Reader& reader, const Node& node) {
    if (node.kind != Node::Kind::Object) return std::nullopt;
    try {
        return Codec<ExperienceDraft>::read(reader, node);
    } catch (const ReadFailure&) {
        return std::nullopt;
    }
}

OrderedJson Codec<DecisionExperienceDraft>::write(const DecisionExperienceDraft& draft) {
    return draft ? json_record::write(*draft) : OrderedJson(nullptr);
}

}  // namespace nuvra::json_record

namespace nuvra::store_manager_agent {

std::expected<StoreManagerRouteDecision, std::string> read_decision(std::string_view json_text) {
    auto node = json_record::parse_node(json_text);
    if (!node) return std::unexpected(std::move(node.error()));
    // A decision is an object; the array form the reader takes for other records is refused.
    const json_record::Reader reader(json_text, true);
    try {
        if (node->kind != json_record::Node::Kind::Object)
            reader.invalid_type(*node, "struct StoreManagerRouteDecision");
        return json_record::Codec<StoreManagerRouteDecision>::read(reader, *node);
    } catch (json_record::ReadFailure& failure) {
        return std::unexpected(std::move(failure.message));
    }
}

std::string decision_text(const StoreManagerRouteDecision& decision) { return json_record::to_text(decision); }

nlohmann::json decision_value(const StoreManagerRouteDecision& decision) { return json_record::to_value(decision); }

}  // namespace nuvra::store_manager_agent
