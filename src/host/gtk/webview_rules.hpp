#pragma once

// The window host's decisions that need no window: the text of calls into the page, what a refused
// message of the page says of itself, the paths that "asset" URLs name, byte ranges of asset requests, and
// where a navigation of the web view may go.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::host::gtk {

// `function(arg, ...)` with each argument a JSON text, made safe to run as a script: invalid UTF-8
// becomes U+FFFD and the line separators U+2028/U+2029 are escaped.
std::string script_call(std::string_view function, std::initializer_list<std::string_view> json_args);

// The top-level members of a page's message that its answer needs: the call's id as JSON text (a number or
// a string) and the bridge's key.
struct MessageEnvelope {
    std::optional<std::string> id;
    std::optional<std::string> key;
};
// Read without building anything else, for a message refused before it was built (too deep, too large);
// nothing when the text is no JSON or its top level a list.
std::optional<MessageEnvelope> message_envelope(std::string_view text);

// The absolute path an "asset://localhost/<percent-encoded path>" URL names; nothing for another
// scheme or host, an undecodable escape or a NUL byte. A path without a leading "/" is read as absolute.
std::optional<std::filesystem::path> asset_path_from_uri(std::string_view uri);

// The embedded-asset key a request path of the page's own scheme names: percent escapes decoded; a
// path that does not decode is kept as it came.
std::string page_asset_path(std::string_view request_path);

// A single "bytes=" range of an asset request against a file of `size` bytes.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
    std::uint64_t length() const { return last - first + 1; }
};
enum class RangeVerdict { Whole, Part, Unsatisfiable };
struct RangeRequest {
    RangeVerdict verdict = RangeVerdict::Whole;
    ByteRange range;
};
// A missing, malformed or multi-part header serves the whole file.
RangeRequest parse_byte_range(std::string_view header, std::uint64_t size);

// What the web view does with a navigation it is asked to make.
enum class Navigation {
    Allow,           // the app's own page, and frames of local or generated content
    Ignore,          // stays where it is
    OpenExternally,  // stays where it is; the address goes to the system's handler
};
struct NavigationCause {
    bool link_or_form = false;  // a clicked link or a submitted form
    bool user_gesture = false;  // started while handling the user's input
};
Navigation navigation_verdict(std::string_view uri, NavigationCause cause);

}  // namespace nuvra::host::gtk
