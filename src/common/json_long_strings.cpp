#include "common/json_long_strings.hpp"

#include <utility>

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace nuvra::json_record {

namespace {

bool is_json_space(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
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

std::optional<Json> LongStrings::take_value() {
    key_.reset();
    return std::exchange(value_, std::nullopt);
}

std::optional<std::string> LongStrings::take_key() {
    value_.reset();
    return std::exchange(key_, std::nullopt);
}

std::size_t LongStrings::step(std::size_t at) {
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
    if (c != '"') return at;
    in_string_ = true;
    return read(at).value_or(at);
}

std::optional<std::size_t> LongStrings::read(std::size_t begin) {
    const std::size_t end = text_.find('"', begin);
    if (end == std::string_view::npos || end - begin < long_from_) return std::nullopt;
    const std::string_view raw = text_.substr(begin, end - begin);
    // "\/" is the one escape read here ("\"" would have ended the search for the closing quote early).
    std::size_t escapes = 0;
    for (std::size_t escape = raw.find('\\'); escape != std::string_view::npos;
         escape = raw.find('\\', escape + 2)) {
        if (escape + 1 == raw.size() || raw[escape + 1] != '/') return std::nullopt;
        ++escapes;
    }
    std::size_t next = end + 1;
    while (next < text_.size() && is_json_space(text_[next])) ++next;
    const bool key = next < text_.size() && text_[next] == ':';
    const std::size_t length = raw.size() - escapes;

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
