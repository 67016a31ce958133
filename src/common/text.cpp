#include "common/text.hpp"

#include <algorithm>

#include <glib.h>

namespace nuvra::text {

namespace {

constexpr bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Length of the white-space character that ends exactly at `end`, or 0.
std::size_t white_space_ending_at(std::string_view s, std::size_t end) {
    std::size_t start = end;
    for (std::size_t steps = 0; steps < 4 && start > 0; ++steps) {
        --start;
        if (!is_continuation(static_cast<unsigned char>(s[start]))) {
            auto const decoded = decode_at(s, start);
            if (decoded.valid && decoded.length == end - start && is_white_space(decoded.code_point))
                return decoded.length;
            return 0;
        }
    }
    return 0;
}

}  // namespace

Utf8Char decode_at(std::string_view s, std::size_t pos) {
    constexpr Utf8Char kMalformed{U'\uFFFD', 1, false};
    auto const lead = static_cast<unsigned char>(s[pos]);
    if (lead < 0x80) return {lead, 1, true};

    // The second byte's range excludes overlong forms, surrogates and values above U+10FFFF.
    std::size_t length = 0;
    char32_t code_point = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code_point = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code_point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return kMalformed;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= s.size()) return {kMalformed.code_point, i, false};
        auto const byte = static_cast<unsigned char>(s[pos + i]);
        if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) return {kMalformed.code_point, i, false};
        code_point = (code_point << 6) | (byte & 0x3F);
    }
    return {code_point, length, true};
}

void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

bool has_ascii_control(std::string_view s) {
    return std::ranges::any_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string replace_file_name_unsafe(std::string_view s) {
    std::string replaced;
    replaced.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Char c = decode_at(s, i);
        const char32_t cp = c.code_point;
        const bool unsafe = c.valid && (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) ||
                                        std::u32string_view(U"\"*/:<>?\\|").find(cp) != std::u32string_view::npos);
        if (unsafe)
            replaced.push_back('_');
        else
            replaced.append(s.substr(i, c.length));
        i += c.length;
    }
    return replaced;
}

std::optional<std::string> from_gbk(std::string_view bytes) {
    gsize written = 0;
    GError* error = nullptr;
    gchar* converted =
        g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", "GBK", nullptr, &written, &error);
    if (converted == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::string out(converted, written);
    g_free(converted);
    return out;
}

std::string lossy_utf8(std::string_view s, std::size_t max_chars) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < s.size() && chars < max_chars; ++chars) {
        auto const read = decode_at(s, pos);
        append_utf8(out, read.code_point);
        pos += read.length;
    }
    return out;
}

void append_debug_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    for (std::size_t pos = 0; pos < s.size();) {
        auto const read = decode_at(s, pos);
        std::string_view const bytes = s.substr(pos, read.length);
        pos += read.length;
        char32_t const c = read.code_point;  // U+FFFD, never escaped, for malformed bytes
        switch (c) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
            out += bytes;
        }
    }
    out.push_back('"');
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto const decoded = decode_at(s, pos);
        if (!decoded.valid || !is_white_space(decoded.code_point)) break;
        pos += decoded.length;
    }
    return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (auto const length = white_space_ending_at(s, end)) end -= length;
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
    return trim_end(trim_start(s));
}

bool is_blank(std::string_view s) {
    return trim_start(s).empty();
}

namespace {
// Counting steps over a malformed sequence byte by byte, so each of its bytes is one character.
std::size_t counted_length(std::string_view s, std::size_t pos) {
    auto const decoded = decode_at(s, pos);
    return decoded.valid ? decoded.length : 1;
}
}  // namespace

std::size_t count_chars(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < s.size(); ++count) pos += counted_length(s, pos);
    return count;
}

std::string_view truncate_chars(std::string_view s, std::size_t max_chars) {
    std::size_t pos = 0;
    for (std::size_t count = 0; pos < s.size() && count < max_chars; ++count) pos += counted_length(s, pos);
    return s.substr(0, pos);
}

std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t const next = pos + counted_length(s, pos);
        if (next > max_bytes) break;
        pos = next;
    }
    return s.substr(0, pos);
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        auto const decoded = decode_at(s, pos);
        if (!decoded.valid) return false;
        pos += decoded.length;
    }
    return true;
}

std::string to_lower(std::string_view s) {
    if (!is_valid_utf8(s)) return ascii_lower(s);
    // GLib stops at NUL, so lower-case the segments between embedded NULs one by one.
    std::string result;
    result.reserve(s.size());
    std::size_t start = 0;
    while (start <= s.size()) {
        auto const nul = std::min(s.find('\0', start), s.size());
        if (nul > start) {
            gchar* lowered = g_utf8_strdown(s.data() + start, static_cast<gssize>(nul - start));
            result += lowered;
            g_free(lowered);
        }
        if (nul == s.size()) break;
        result += '\0';
        start = nul + 1;
    }
    return result;
}

namespace {
constexpr char ascii_lower_char(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

std::string ascii_lower(std::string_view s) {
    std::string result(s);
    std::ranges::transform(result, result.begin(), ascii_lower_char);
    return result;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b,
                              [](char x, char y) { return ascii_lower_char(x) == ascii_lower_char(y); });
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string duration_text(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
    return fmt::format("{} ms", duration.count());
}

}  // namespace nuvra::text
