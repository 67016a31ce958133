#pragma once

// The texts a design batch sends the image service: one prompt for the whole request and one per shot,
// each shot bound to the product facts it may show; and the designer's five standard steps.

#include <string>
#include <vector>

#include "experts/designer/errors.hpp"
#include "experts/designer/records.hpp"

namespace nuvra::ecommerce_designer {

// The shot's prompt followed by the lines of the facts it names, in the order of its `factIds`, or by
// the note that it has none. A named fact that is missing is an InvalidArgument.
DesignerResult<std::string> shot_prompt_with_facts(const std::vector<DesignFactEvidence>& facts,
                                                   const DesignShot& shot);

// One text per shot of the input's plan, in plan order.
DesignerResult<std::vector<std::string>> build_shot_prompts(const NormalizedDesignInput& input);

// The request's prompt: the input's prompt alone without shots; with one shot and a count of 1 followed by
// that shot's text; otherwise followed by the variant plan of every shot.
DesignerResult<std::string> batch_image_prompt(const NormalizedDesignInput& input);

// The five standard steps, newly built on every call.
std::vector<DesignSopStep> sop_steps();

}  // namespace nuvra::ecommerce_designer
