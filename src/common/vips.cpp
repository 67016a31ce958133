#include "common/vips.hpp"

#include <vips/vips.h>

#include <mutex>

#include "common/text.hpp"

namespace nuvra::vips {

void ensure_started() {
    static std::once_flag once;
    std::call_once(once, [] {
        VIPS_INIT("nuvra");
        vips_block_untrusted_set(TRUE);
    });
}

std::string take_error() {
    std::string message(text::trim(vips_error_buffer()));
    vips_error_clear();
    return message.empty() ? std::string("image codec error") : message;
}

}  // namespace nuvra::vips
