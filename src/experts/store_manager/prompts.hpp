#pragma once

// The fixed system prompts of the store manager: the two routing stages and the category resolver.
// They carry the semantic policy in full; the decision contract enforces its hard parts afterwards.

#include <string_view>

namespace nuvra::store_manager_agent {

// Stage "route": the first routing of a user message.
extern const std::string_view kRoutePrompt;
// Stage "analysis_resources": the knowledge plan of a business analysis once local data is at hand.
extern const std::string_view kAnalysisResourcesPrompt;
// The live-category resolver: one paragraph, no line breaks.
extern const std::string_view kCategoryResolverPrompt;

}  // namespace nuvra::store_manager_agent
