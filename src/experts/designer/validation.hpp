#pragma once

// Acceptance of a design batch's stored images as a set: count, real PNG content, dimensions, hashes, no
// duplicate and no copy of a reference, and the canvas proportion of description images.

#include <filesystem>
#include <vector>

#include "experts/designer/errors.hpp"
#include "experts/designer/records.hpp"

namespace nuvra::ecommerce_designer {

// The outputs in the order of `paths`, or the first defect; nothing is written or removed.
DesignerResult<std::vector<ValidatedDesignOutput>> validate_outputs(const NormalizedDesignInput& input,
                                                                    const std::vector<std::filesystem::path>& paths);

}  // namespace nuvra::ecommerce_designer
