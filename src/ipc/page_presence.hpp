#pragma once

// Which pages are there: a host tells when a page's event stream opens and when it ends. A page whose
// stream is open is alive, whatever its own timers do (a browser runs those of a background tab about
// once a minute, and not at all while the page is paused or frozen); the stream ends with the page.

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace nuvra::ipc {

class PagePresence {
  public:
    // The longest page id a host passes on; a longer one, or one with other characters than ASCII
    // letters, digits, "-" and "_", names no page.
    static constexpr std::size_t kMaxPageId = 128;

    static bool valid_page_id(std::string_view page_id) {
        const auto plain = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        };
        return !page_id.empty() && page_id.size() <= kMaxPageId && std::ranges::all_of(page_id, plain);
    }

    virtual ~PagePresence() = default;
    // Each opened() is matched by one closed(); a page may have several streams open at once.
    virtual void opened(std::string_view page_id) = 0;
    virtual void closed(std::string_view page_id) = 0;
};

}  // namespace nuvra::ipc
