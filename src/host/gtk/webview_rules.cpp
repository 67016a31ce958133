#include "host/gtk/webview_rules.hpp"

#include <glib.h>

#include <charconv>

#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "common/json_record.hpp"
#include "host/opener.hpp"

namespace nuvra::host::gtk {

namespace {

// The JSON writers copy string bytes as they are; a script must be valid UTF-8 to run at all.
std::string valid_utf8(std::string_view text) {
    if (g_utf8_validate_len(text.data(), text.size(), nullptr)) return std::string(text);
    gchar* repaired = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(repaired);
    g_free(repaired);
    return out;
}

void append_script_safe(std::string& out, std::string_view json) {
    const std::string text = valid_utf8(json);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
        if (text[i] == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        out.push_back(text[i]);
    }
}

// A decoded path with a NUL byte in it names no file.
std::optional<std::string> percent_decode(std::string_view text) {
    auto out = http::percent_decode(text);
    if (!out || out->find('\0') != std::string::npos) return std::nullopt;
    return out;
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    return g_ascii_strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string scheme_of(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos) return {};
    std::string scheme(uri.substr(0, colon));
    for (char& c : scheme) c = g_ascii_tolower(c);
    return scheme;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Walks a message's JSON text keeping the top-level "id" and "key" alone. A top level that is no object
// stops the walk.
class EnvelopeReader {
  public:
    using Json = nlohmann::json;

    MessageEnvelope envelope;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t value) { return id(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return id(value); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return id(value); }
    bool string(Json::string_t& value) {
        if (depth_ == 1 && member_ == "key") envelope.key = value;
        return id(value);
    }
    bool binary(Json::binary_t&) { return true; }
    bool start_object(std::size_t) { return ++depth_ > 0; }
    bool key(Json::string_t& name) {
        if (depth_ == 1) member_ = std::move(name);
        return true;
    }
    bool end_object() { return --depth_ >= 0; }
    bool start_array(std::size_t) { return depth_++ > 0; }
    bool end_array() { return --depth_ >= 0; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  private:
    template <class T>
    bool id(const T& value) {
        if (depth_ == 1 && member_ == "id") envelope.id = json_record::dump(Json(value));
        return true;
    }

    int depth_ = 0;
    std::string member_;
};

}  // namespace

std::optional<MessageEnvelope> message_envelope(std::string_view text) {
    EnvelopeReader reader;
    if (!nlohmann::json::sax_parse(text, &reader)) return std::nullopt;
    return std::move(reader.envelope);
}

std::string script_call(std::string_view function, std::initializer_list<std::string_view> json_args) {
    std::string out(function);
    out.push_back('(');
    bool first = true;
    for (std::string_view arg : json_args) {
        if (!first) out.push_back(',');
        first = false;
        append_script_safe(out, arg);
    }
    out.push_back(')');
    return out;
}

std::optional<std::filesystem::path> asset_path_from_uri(std::string_view uri) {
    constexpr std::string_view kPrefix = "asset://localhost/";
    if (!starts_with_ascii_nocase(uri, kPrefix)) return std::nullopt;
    std::string_view rest = uri.substr(kPrefix.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto decoded = percent_decode(rest);
    if (!decoded || decoded->empty()) return std::nullopt;
    if (decoded->front() != '/') decoded->insert(decoded->begin(), '/');
    return std::filesystem::path(*decoded);
}

std::string page_asset_path(std::string_view request_path) {
    auto decoded = percent_decode(request_path);
    return decoded ? std::move(*decoded) : std::string(request_path);
}

RangeRequest parse_byte_range(std::string_view header, std::uint64_t size) {
    constexpr std::string_view kUnit = "bytes=";
    if (!starts_with_ascii_nocase(header, kUnit)) return {};
    std::string_view spec = header.substr(kUnit.size());
    while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
    while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
    if (spec.find(',') != std::string_view::npos) return {};
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return {};
    const std::string_view first_text = spec.substr(0, dash);
    const std::string_view last_text = spec.substr(dash + 1);

    if (first_text.empty()) {
        // "bytes=-N": the last N bytes.
        auto suffix = parse_number(last_text);
        if (!suffix) return {};
        if (*suffix == 0 || size == 0) return {RangeVerdict::Unsatisfiable, {}};
        const std::uint64_t length = std::min(*suffix, size);
        return {RangeVerdict::Part, {size - length, size - 1}};
    }
    auto first = parse_number(first_text);
    if (!first) return {};
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        auto parsed = parse_number(last_text);
        if (!parsed || *parsed < *first) return {};
        last = std::min(*parsed, last);
    }
    if (*first >= size) return {RangeVerdict::Unsatisfiable, {}};
    return {RangeVerdict::Part, {*first, last}};
}

Navigation navigation_verdict(std::string_view uri, NavigationCause cause) {
    const std::string scheme = scheme_of(uri);
    if (scheme == "nuvra") return Navigation::Allow;
    if (opener::url_in_scope(uri)) {
        return cause.link_or_form || cause.user_gesture ? Navigation::OpenExternally : Navigation::Ignore;
    }
    // Frames of generated or local content; never where the user clicked, which would replace the app.
    if (scheme == "about" || scheme == "blob" || scheme == "data" || scheme == "asset") {
        return cause.link_or_form ? Navigation::Ignore : Navigation::Allow;
    }
    return Navigation::Ignore;
}

}  // namespace nuvra::host::gtk
