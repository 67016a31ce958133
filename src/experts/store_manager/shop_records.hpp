#pragma once

// The store manager's view of the Dou Store records it shares with the browser tool, and the business
// checks its decision contract applies to them.

#include "browser/dou_store_records.hpp"
#include "experts/store_manager/errors.hpp"

namespace nuvra {

using StoreManagerDouStoreAction = DouStoreWriteAction;
using StoreManagerSelectionSpec = DouStoreSelectionSpec;
using StoreManagerSelectionWeights = DouStoreSelectionWeights;

namespace store_manager_agent {

// The business parameters of a write: bounded texts, positive finite amounts, a coupon threshold above
// its reduction, an issue quantity of 1 to 10,000,000, a product id of 1 to 64 ASCII digits, at most
// four auxiliary images. InvalidOutput "storeAction contains invalid or incomplete business parameters".
StoreManagerResult<void> validate_store_action(const StoreManagerDouStoreAction& action);

// Filters within their bounds, a result limit of 1 to 50 and five weights in 0..1 that sum to 1 within
// 1e-6. InvalidOutput "selectionSpec contains invalid filters or score weights".
StoreManagerResult<void> validate_selection_spec(const StoreManagerSelectionSpec& spec);

// A text that is not blank and holds at most `max_chars` characters once trimmed.
bool text_within(std::string_view text, std::size_t max_chars);

}  // namespace store_manager_agent
}  // namespace nuvra
