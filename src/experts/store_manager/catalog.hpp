#pragma once

// The local store capability catalog that the page sends as the route stage's local data, and the check
// that holds a Dou Store automation decision to the capability it names.

#include <optional>
#include <string>
#include <string_view>

#include "experts/store_manager/decision.hpp"
#include "experts/store_manager/errors.hpp"

namespace nuvra {

struct StoreCapabilityMetadata {
    std::string risk_tier;
    std::optional<std::string> write_adapter;
    std::optional<std::string> read_adapter;

    bool operator==(const StoreCapabilityMetadata&) const = default;
};

namespace store_manager_agent {

// The first catalog entry (depth first; arrays in order, object members in ascending key order) whose
// `capabilityId` equals the id and that has a string `riskTier`. Nothing for a catalog that is not JSON.
std::optional<StoreCapabilityMetadata> store_capability_metadata(std::string_view catalog_text,
                                                                 std::string_view capability_id);

// A decision held back: InvalidOutput with the text.
StoreManagerResult<void> refuse(std::string_view message);

// Holds a ready Dou Store automation decision to its capability: the read-only snapshot, the catalog
// entry, the industry-market and product-selection reads, a read's risk tier, and a write's
// confirmation, adapter and business parameters. Every refusal is InvalidOutput.
StoreManagerResult<void> validate_store_capability_selection(const StoreManagerRouteDecision& decision,
                                                             std::string_view catalog_text);

}  // namespace store_manager_agent
}  // namespace nuvra
