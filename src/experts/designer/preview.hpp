#pragma once

// The design preview: a design request checked against the designer's contract, its sources resolved and
// snapshotted, priced from the canvas capability document and frozen for 30 minutes in the designer
// service until the user confirms it. The operation itself is EcommerceDesignerService::preview_for_expert.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.hpp"
#include "experts/designer/errors.hpp"
#include "experts/designer/records.hpp"

namespace nuvra::ecommerce_designer {

inline constexpr std::int64_t kPreviewLifetimeMs = 1'800'000;

inline constexpr std::string_view kPosterSkill = "nuvra.visual.poster";
inline constexpr std::string_view kProductImageSkill = "nuvra.visual.product_image";
inline constexpr std::string_view kDescriptionImagesSkill = "nuvra.visual.description_images";

// Numbers the previews of this process: each takes the current value and adds one.
inline std::atomic<std::uint64_t> DESIGN_SEQUENCE{1};

// The facts' ids and provenance, the shots' references to them, and that every fact required in the image
// is shown by some shot. Both lists already trimmed.
DesignerResult<void> validate_fact_contract(const std::vector<DesignFactEvidence>& facts,
                                            const std::vector<DesignShot>& shots);

// What a capability item of the design's intent offers.
struct CapabilityOffer {
    std::string version;             // trimmed
    double points_per_output = 0.0;  // finite, not negative
};

// The first available item of the intent decides; CapabilityUnavailable naming the intent when there is
// none, or when its version or price cannot be read.
DesignerResult<CapabilityOffer> capability_offer(const json_record::Json& document, DesignIntent intent);

// The checks the result must pass, as sentences for the user.
std::vector<std::string> acceptance_criteria(const NormalizedDesignInput& input);

}  // namespace nuvra::ecommerce_designer
