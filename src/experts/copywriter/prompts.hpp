#pragma once

// The fixed texts the copywriter's router sends the model: the routing system prompt and the repair
// instruction. They carry the semantic policy in full; the decision contract enforces its hard parts.

#include <string_view>

namespace nuvra::copywriter_agent {

// Twenty lines: the role, the decision template, the experience-draft rule, sixteen route rules and the
// closing rule.
extern const std::string_view kRoutePrompt;

// The user message of the repair call, "{}" taking the refusal's display text.
extern const std::string_view kRepairTemplate;

}  // namespace nuvra::copywriter_agent
