#include "common/text.hpp"

#include <algorithm>

#include <glib.h>

namespace nuvra::text {

namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;  // 0 for an invalid sequence
};

constexpr bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Decodes the character starting at s[pos]; `length == 0` means the bytes there are not valid UTF-8.
Decoded decode_at(std::string_view s, std::size_t pos) {
    auto const lead = static_cast<unsigned char>(s[pos]);
    if (lead < 0x80) return {lead, 1};

    std::size_t length = 0;
    char32_t code_point = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code_point = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code_point = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code_point = lead & 0x07, minimum = 0x10000;
    } else {
        return {0, 0};
    }
    if (s.size() - pos < length) return {0, 0};
    for (std::size_t i = 1; i < length; ++i) {
        auto const byte = static_cast<unsigned char>(s[pos + i]);
        if (!is_continuation(byte)) return {0, 0};
        code_point = (code_point << 6) | (byte & 0x3F);
    }
    if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        return {0, 0};
    }
    return {code_point, length};
}

// Length of the white-space character that ends exactly at `end`, or 0.
std::size_t white_space_ending_at(std::string_view s, std::size_t end) {
    std::size_t start = end;
    for (std::size_t steps = 0; steps < 4 && start > 0; ++steps) {
        --start;
        if (!is_continuation(static_cast<unsigned char>(s[start]))) {
            auto const decoded = decode_at(s, start);
            if (decoded.length == end - start && is_white_space(decoded.code_point)) return decoded.length;
            return 0;
        }
    }
    return 0;
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto const decoded = decode_at(s, pos);
        if (decoded.length == 0 || !is_white_space(decoded.code_point)) break;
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

std::size_t count_chars(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < s.size(); ++count)
        pos += std::max<std::size_t>(decode_at(s, pos).length, 1);
    return count;
}

std::string_view truncate_chars(std::string_view s, std::size_t max_chars) {
    std::size_t pos = 0;
    for (std::size_t count = 0; pos < s.size() && count < max_chars; ++count) {
        pos += std::max<std::size_t>(decode_at(s, pos).length, 1);
    }
    return s.substr(0, pos);
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        auto const length = decode_at(s, pos).length;
        if (length == 0) return false;
        pos += length;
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

}  // namespace nuvra::text
