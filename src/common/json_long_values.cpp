#include "common/json_long_values.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace nuvra::json_record {

namespace {

bool is_json_space(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && is_json_space(text[at])) ++at;
    return at;
}

// The length of the integer 0 to 255 written at `at` as JSON writes it (no sign, no leading zero, no digit
// after it); 0 when there is none there.
std::size_t byte_value_length(std::string_view text, std::size_t at) {
    unsigned value = 0;
    std::size_t end = at;
    for (; end < text.size() && end - at < 4 && text[end] >= '0' && text[end] <= '9'; ++end)
        value = value * 10 + static_cast<unsigned>(text[end] - '0');
    const std::size_t length = end - at;
    if (length == 0 || length > 3 || value > 255 || (length > 1 && text[at] == '0')) return 0;
    return length;
}

// Characters a string holds as they are: printable ASCII, DEL, and whole UTF-8 sequences (the lexer's
// rules); the escapes are checked apart.
bool is_plain(std::string_view raw) {
    for (std::size_t at = 0; at < raw.size();) {
        const auto c = static_cast<unsigned char>(raw[at]);
        if (c < 0x80) {
            if (c < 0x20) return false;
            ++at;
            continue;
        }
        const text::Utf8Char read = text::decode_at(raw, at);
        if (!read.valid) return false;
        at += read.length;
    }
    return true;
}

// Hands the pieces of a plain string's raw characters to `take` in order, "\/" as "/"; stops at the first
// piece it refuses.
template <class Take>
bool for_each_piece(std::string_view raw, Take take) {
    for (std::size_t from = 0;;) {
        const std::size_t escape = raw.find('\\', from);
        if (escape == std::string_view::npos) return take(raw.substr(from));
        if (!take(raw.substr(from, escape - from)) || !take(std::string_view("/"))) return false;
        from = escape + 2;
    }
}

}  // namespace

std::optional<Json> LongValues::take_value() {
    key_.reset();
    return std::exchange(value_, std::nullopt);
}

std::optional<std::string> LongValues::take_key() {
    value_.reset();
    return std::exchange(key_, std::nullopt);
}

std::optional<Json> LongValues::take_list() { return std::exchange(list_, std::nullopt); }

std::size_t LongValues::step(std::size_t at) {
    last_read_ = at;
    const char c = text_[at++];
    if (in_string_) {
        if (escaped_)
            escaped_ = false;
        else if (c == '\\')
            escaped_ = true;
        else if (c == '"')
            in_string_ = false;
        return at;
    }
    if (c == '[') return read_list(at).value_or(at);
    if (c != '"') return at;
    in_string_ = true;
    return read(at).value_or(at);
}

std::optional<std::size_t> LongValues::read_list(std::size_t begin) {
    // The list's extent and the number of its values first, so that its bytes are made at their size.
    std::size_t count = 0;
    std::size_t at = begin;
    for (;;) {
        at = skip_space(text_, at);
        const std::size_t length = byte_value_length(text_, at);
        if (length == 0) return std::nullopt;
        at = skip_space(text_, at + length);
        if (at == text_.size() || (text_[at] != ',' && text_[at] != ']')) return std::nullopt;
        if (++count > max_list_bytes_ && at - begin >= long_from_)
            throw TooLarge{fmt::format("{} (more than {})", kListTooLong, max_list_bytes_), begin - 1};
        if (text_[at] == ']') break;
        ++at;
    }
    if (at - begin < long_from_) return std::nullopt;

    std::vector<std::uint8_t> bytes;
    bytes.reserve(count);
    for (std::size_t from = begin; bytes.size() < count;) {
        from = skip_space(text_, from);
        unsigned value = 0;
        for (; text_[from] >= '0' && text_[from] <= '9'; ++from)
            value = value * 10 + static_cast<unsigned>(text_[from] - '0');
        bytes.push_back(static_cast<std::uint8_t>(value));
        from = skip_space(text_, from) + 1;  // over the comma
    }
    list_ = Json::binary(std::move(bytes), kByteList);
    return at;
}

std::optional<std::size_t> LongValues::read(std::size_t begin) {
    // The closing quote is the first one no backslash escapes; "\/" alone of the escapes leaves the
    // string's characters where they stand (as Base64 may have them).
    std::size_t end = text_.find('"', begin);
    std::size_t slashes = 0;
    bool other_escapes = false;
    for (std::size_t from = begin; end != std::string_view::npos;) {
        const std::size_t escape = text_.substr(from, end - from).find('\\');
        if (escape == std::string_view::npos) break;
        const std::size_t at = from + escape;
        from = at + 2;
        if (at + 1 == end) {
            other_escapes = true;
            end = text_.find('"', from);
        } else if (text_[at + 1] == '/') {
            ++slashes;
        } else {
            other_escapes = true;
        }
    }
    if (end == std::string_view::npos || end - begin < long_from_) return std::nullopt;
    const std::string_view raw = text_.substr(begin, end - begin);
    std::size_t next = end + 1;
    while (next < text_.size() && is_json_space(text_[next])) ++next;
    const bool key = next < text_.size() && text_[next] == ':';
    const std::size_t length = raw.size() - slashes;

    if (other_escapes) {
        std::optional<std::string> string = unquoted(text_.substr(begin - 1, raw.size() + 2), length);
        if (!string) return std::nullopt;
        if (key)
            key_ = std::move(*string);
        else
            value_ = Json(std::move(*string));
        return end;
    }
    if (!key) {
        crypto::Base64Decoder decoder;
        decoder.reserve_for(length);
        if (for_each_piece(raw, [&decoder](std::string_view piece) { return decoder.feed(piece); })) {
            if (auto bytes = std::move(decoder).finish()) {
                value_ = Json::binary(std::move(*bytes), kDecodedBase64);
                return end;
            }
        }
    }
    if (!is_plain(raw)) return std::nullopt;
    std::string string;
    string.reserve(length);
    for_each_piece(raw, [&string](std::string_view piece) {
        string += piece;
        return true;
    });
    if (key)
        key_ = std::move(string);
    else
        value_ = Json(std::move(string));
    return end;
}

}  // namespace nuvra::json_record
