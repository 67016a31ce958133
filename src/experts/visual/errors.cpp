#include "experts/visual/errors.hpp"

#include "common/text.hpp"

namespace nuvra {

std::string VisualAgentError::display() const {
    switch (kind_) {
        case Kind::InvalidRequest: return text::fill("invalid visual request: {}", detail_);
        case Kind::Cloud: return cloud_ ? cloud_->display() : std::string();
        case Kind::InvalidDecision: return text::fill("美工语义路由返回结果不符合执行协议：{}", detail_);
    }
    return {};
}

}  // namespace nuvra
