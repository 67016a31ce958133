#include "experts/store_manager/catalog.hpp"

#include "common/json_record.hpp"
#include "common/text.hpp"
#include "experts/store_manager/shop_records.hpp"

namespace nuvra::store_manager_agent {
namespace {

constexpr std::string_view kFullSnapshot = "dou_store:full_snapshot";
constexpr std::string_view kProductSelectionCapability = "dou_store:/ffa/distribution-selected/";
constexpr std::string_view kIndustryMarketAdapter = "industry_market";
constexpr std::string_view kProductSelectionAdapter = "product_selection";
constexpr std::size_t kCategoryConceptChars = 120;

bool known_read_tier(std::string_view tier) {
    return tier == "automatic_read" || tier == "strong_confirmation" || tier == "confirmation_required";
}

// Depth first; nlohmann::json keeps object members in ascending byte order of their keys.
std::optional<StoreCapabilityMetadata> find_capability(const nlohmann::json& value, std::string_view id) {
    if (value.is_array()) {
        for (const auto& element : value) {
            if (auto found = find_capability(element, id)) return found;
        }
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    if (const auto own_id = json_record::string_member(value, "capabilityId"); own_id && *own_id == id) {
        auto tier = json_record::string_member(value, "riskTier");
        if (!tier) return std::nullopt;
        return StoreCapabilityMetadata{std::move(*tier), json_record::string_member(value, "writeAdapter"),
                                       json_record::string_member(value, "readAdapter")};
    }
    for (const auto& [key, member] : value.items()) {
        if (auto found = find_capability(member, id)) return found;
    }
    return std::nullopt;
}

}  // namespace

StoreManagerResult<void> refuse(std::string_view message) {
    return std::unexpected(StoreManagerAgentError::invalid_output(std::string(message)));
}

std::optional<StoreCapabilityMetadata> store_capability_metadata(std::string_view catalog_text,
                                                                 std::string_view capability_id) {
    auto catalog = json_record::parse(catalog_text);
    if (!catalog) return std::nullopt;
    return find_capability(*catalog, capability_id);
}

StoreManagerResult<void> validate_store_capability_selection(const StoreManagerRouteDecision& decision,
                                                             std::string_view catalog_text) {
    if (!decision.store_capability_id) return refuse("Dou Store automation requires storeCapabilityId");
    const std::string& id = *decision.store_capability_id;

    if (id == kFullSnapshot) {
        if (decision.requires_confirmation || decision.store_action || decision.selection_spec)
            return refuse("the released Dou Store snapshot is read-only and cannot require confirmation");
        return {};
    }

    const auto entry = store_capability_metadata(catalog_text, id);
    if (!entry) return refuse("storeCapabilityId was not found in the current local capability catalog");

    if (entry->read_adapter == kIndustryMarketAdapter) {
        const bool concept_ok =
            decision.category_concept && text_within(*decision.category_concept, kCategoryConceptChars);
        if (!concept_ok || decision.selection_spec || decision.store_action || decision.requires_confirmation)
            return refuse("industry-market capability requires only categoryConcept and remains read-only");
        return {};
    }
    if (decision.category_concept) return refuse("categoryConcept is accepted only by the industry-market capability");

    if (decision.selection_spec) {
        if (id != kProductSelectionCapability || entry->read_adapter != kProductSelectionAdapter ||
            decision.store_action || decision.requires_confirmation)
            return refuse("selectionSpec requires the released read-only Dou Store product-selection adapter");
        return validate_selection_spec(*decision.selection_spec);
    }
    if (entry->read_adapter == kProductSelectionAdapter)
        return refuse("the Dou Store product-selection capability requires selectionSpec");

    if (!decision.store_action) {
        if (decision.requires_confirmation) return refuse("requiresConfirmation requires a released storeAction");
        if (!known_read_tier(entry->risk_tier)) return refuse("capability catalog contains an unsupported risk tier");
        return {};
    }

    if (!decision.requires_confirmation) return refuse("released Dou Store writes require confirmation");
    if (entry->write_adapter != decision.store_action->type())
        return refuse("storeAction does not match the capability write adapter");
    return validate_store_action(*decision.store_action);
}

}  // namespace nuvra::store_manager_agent
