#pragma once

// The re-checks that guard a frozen preview before points are spent: the stored fingerprint against its
// frozen input (used by the run), and the re-admission of a preview that the page kept across a restart
// (EcommerceDesignerService::restore_preview).

#include <string_view>

#include "experts/designer/errors.hpp"

namespace nuvra::ecommerce_designer {

// The entry's fingerprint recomputed from its preview's input, capability version and per-output points
// must equal the stored one.
DesignerResult<void> verify_preview(const PreviewEntry& entry);

// Whether a task id has the form the preview mints, "design-{digits}-{digits}".
bool is_minted_task_id(std::string_view task_id);

}  // namespace nuvra::ecommerce_designer
