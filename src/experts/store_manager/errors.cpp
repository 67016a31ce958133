#include "experts/store_manager/errors.hpp"

#include "common/text.hpp"

namespace nuvra {

std::string StoreManagerAgentError::display() const {
    switch (kind_) {
        case Kind::InvalidRequest: return text::fill("invalid store manager request: {}", message_);
        case Kind::Cloud: return cloud_ ? cloud_->display() : std::string();
        case Kind::InvalidOutput: return text::fill("store manager router returned invalid output: {}", message_);
    }
    return {};
}

}  // namespace nuvra
