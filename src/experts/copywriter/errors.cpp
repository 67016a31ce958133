#include "experts/copywriter/errors.hpp"

namespace nuvra::copywriter_agent {

CopywriterAgentError invalid(std::string reason) { return CopywriterAgentError::invalid_output(std::move(reason)); }

}  // namespace nuvra::copywriter_agent
