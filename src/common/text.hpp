#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace nuvra::text {

// Fills the "{}" placeholders of a product text template. A malformed template (a programming error)
// comes back unfilled instead of throwing.
template <typename... Args>
std::string fill(std::string_view template_text, Args&&... args) {
    try {
        return fmt::format(fmt::runtime(template_text), std::forward<Args>(args)...);
    } catch (const fmt::format_error&) {
        return std::string(template_text);
    }
}

// Whether `value` is one of `names` (an array or any other range of texts), byte for byte.
template <class Names>
bool one_of(std::string_view value, const Names& names) {
    return std::ranges::find(names, value) != std::ranges::end(names);
}

// Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Zero-width space and the byte-order mark are not white space.
bool is_white_space(char32_t code_point);

// Trimming returns a view into the argument. Bytes that are not valid UTF-8 are never trimmed.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_blank(std::string_view s);

// Number of Unicode scalar values; each byte of an invalid sequence counts as one.
std::size_t count_chars(std::string_view s);

// The longest prefix of at most `max_chars` scalar values, never splitting a character.
std::string_view truncate_chars(std::string_view s, std::size_t max_chars);

// The longest prefix of at most `max_bytes` bytes, never splitting a character.
std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// One character read from UTF-8 text.
struct Utf8Char {
    char32_t code_point;  // U+FFFD where the bytes are not valid UTF-8
    std::size_t length;   // bytes read, at least 1
    bool valid;
};

// The character starting at s[pos], which must be inside `s`, read as strictly as is_valid_utf8 does. A
// malformed sequence spans its longest start that could still have become a valid character (a lead byte
// and the continuation bytes it allows), or one byte: the part Unicode replaces by one U+FFFD.
Utf8Char decode_at(std::string_view s, std::size_t pos);

// A path as text for records and answers: its bytes when they are UTF-8, else each invalid sequence
// replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A duration as a reader sees it: "{n} s" for whole seconds, else "{n} ms".
std::string duration_text(std::chrono::milliseconds duration);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// The first `max_chars` characters of `s` as valid UTF-8: each malformed sequence (as decode_at spans
// it) becomes one U+FFFD.
std::string lossy_utf8(std::string_view s, std::size_t max_chars = std::string_view::npos);

// The text of `bytes` read as GBK (code page 936, the Chinese Windows encoding), or nothing when they are
// not GBK throughout.
std::optional<std::string> from_gbk(std::string_view bytes);

// Whether `s` holds an ASCII control character (C0 or DEL).
bool has_ascii_control(std::string_view s);

// Replaces each occurrence of `from` (not empty) in `text` by `to`, left to right; what a replacement
// wrote is not looked at again.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// `s` with each control character (C0, DEL and C1) and each of "*/:<>?\| replaced by '_', the characters
// a file name may not hold on any desktop system. Bytes that are not valid UTF-8 are kept as they are.
std::string replace_file_name_unsafe(std::string_view s);

// Appends `s` in double quotes as a debug view shows a string: \" \\ \n \r \t \0, and \u{hex} for the
// other control characters (C0, DEL and C1). Bytes that are not valid UTF-8 are copied as they are.
void append_debug_quoted(std::string& out, std::string_view s);

// Full Unicode lower-casing (special cases included, e.g. "İ" -> "i̇"). Invalid UTF-8 is lower-cased
// byte by byte in the ASCII range only.
std::string to_lower(std::string_view s);

std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace nuvra::text
