#include "experts/copywriter/errors.hpp"

#include "common/text.hpp"

namespace nuvra {

std::string CopywriterAgentError::display() const {
    switch (kind_) {
        case Kind::InvalidRequest: return text::fill("invalid copywriter request: {}", reason_);
        case Kind::Cloud: return cloud_ ? cloud_->display() : std::string();
        case Kind::InvalidResponse: return text::fill("copywriter router returned invalid output: {}", reason_);
    }
    return {};
}

namespace copywriter_agent {

CopywriterAgentError invalid(std::string reason) { return CopywriterAgentError::invalid_response(std::move(reason)); }

}  // namespace copywriter_agent
}  // namespace nuvra
