#include "common/json_record.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/json_long_values.hpp"
#include "common/text.hpp"

namespace nuvra::json_record {

namespace {

struct Position {
    std::size_t line;
    std::size_t column;
};

Position position_of(std::string_view text, std::size_t index) {
    index = std::min(index, text.size());
    const std::size_t newline = text.substr(0, index).rfind('\n');
    const std::size_t start_of_line = newline == std::string_view::npos ? 0 : newline + 1;
    std::size_t line = 1;
    for (std::size_t i = 0; i < start_of_line; ++i) line += text[i] == '\n';
    return {line, index - start_of_line};
}

std::string with_position(std::string message, std::string_view text, std::size_t index) {
    const Position p = position_of(text, index);
    return fmt::format("{} at line {} column {}", message, p.line, p.column);
}

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    Node parse_document() {
        Node root = parse_value(0);
        skip_ws();
        if (i_ < s_.size()) peek_error("trailing characters");
        return root;
    }

    Node parse_leading() { return parse_value(0); }

    // The string that is the whole text, with room made for `size` bytes.
    std::string parse_whole_string(std::size_t size) {
        if (s_.empty() || s_[0] != '"') peek_error("expected a string");
        std::string out = parse_string(size);
        if (i_ < s_.size()) peek_error("trailing characters");
        return out;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;

    [[noreturn]] void error_at(std::string_view message, std::size_t index) {
        throw ReadFailure{with_position(std::string(message), s_, index)};
    }
    // At the character about to be read (reported one past it, at its own column).
    [[noreturn]] void peek_error(std::string_view message) { error_at(message, std::min(s_.size(), i_ + 1)); }
    // After the character just read.
    [[noreturn]] void error(std::string_view message) { error_at(message, i_); }

    void skip_ws() {
        while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
    }

    Node parse_value(int depth) {
        skip_ws();
        if (i_ >= s_.size()) peek_error("EOF while parsing a value");
        Node node;
        node.start = static_cast<std::uint32_t>(i_);
        switch (s_[i_]) {
            case 'n': parse_ident("null"); break;
            case 't':
                parse_ident("true");
                node.kind = Node::Kind::Bool;
                node.boolean = true;
                break;
            case 'f':
                parse_ident("false");
                node.kind = Node::Kind::Bool;
                break;
            case '"':
                node.kind = Node::Kind::String;
                node.owned_text = parse_string();
                break;
            case '[':
                if (depth + 1 >= kRecursionLimit) peek_error(kRecursionLimitExceeded);
                parse_array(node, depth + 1);
                break;
            case '{':
                if (depth + 1 >= kRecursionLimit) peek_error(kRecursionLimitExceeded);
                parse_object(node, depth + 1);
                break;
            default:
                if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) {
                    parse_number(node);
                } else {
                    peek_error("expected value");
                }
        }
        node.end = static_cast<std::uint32_t>(i_);
        return node;
    }

    void parse_ident(std::string_view word) {
        ++i_;  // first letter already matched
        for (std::size_t k = 1; k < word.size(); ++k) {
            if (i_ >= s_.size()) error("EOF while parsing a value");
            const char c = s_[i_++];
            if (c != word[k]) error("expected ident");
        }
    }

    std::uint16_t hex_escape() {
        if (i_ + 4 > s_.size()) {
            i_ = s_.size();
            error("EOF while parsing a string");
        }
        std::uint16_t n = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            int v;
            if (c >= '0' && c <= '9') v = c - '0';
            else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
            else error("invalid escape");
            n = static_cast<std::uint16_t>((n << 4) | v);
        }
        return n;
    }

    std::string parse_string(std::size_t size = 0) {
        ++i_;  // opening quote
        std::string out;
        out.reserve(size);
        while (true) {
            if (i_ >= s_.size()) error("EOF while parsing a string");
            const char c = s_[i_];
            if (c == '"') {
                ++i_;
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                ++i_;
                error("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c == '\\') {
                ++i_;
                if (i_ >= s_.size()) error("EOF while parsing a string");
                const char e = s_[i_++];
                switch (e) {
                    case '"': out.push_back('"'); break;
                    case '\\': out.push_back('\\'); break;
                    case '/': out.push_back('/'); break;
                    case 'b': out.push_back('\b'); break;
                    case 'f': out.push_back('\f'); break;
                    case 'n': out.push_back('\n'); break;
                    case 'r': out.push_back('\r'); break;
                    case 't': out.push_back('\t'); break;
                    case 'u': {
                        std::uint32_t cp = hex_escape();
                        if (cp >= 0xDC00 && cp <= 0xDFFF) error("lone leading surrogate in hex escape");
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            for (const char expected : {'\\', 'u'}) {
                                if (i_ >= s_.size()) error("EOF while parsing a string");
                                if (s_[i_++] != expected) error("unexpected end of hex escape");
                            }
                            const std::uint32_t low = hex_escape();
                            if (low < 0xDC00 || low > 0xDFFF) error("lone leading surrogate in hex escape");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        }
                        text::append_utf8(out, cp);
                        break;
                    }
                    default: error("invalid escape");
                }
                continue;
            }
            const text::Utf8Char read = text::decode_at(s_, i_);
            if (!read.valid) {
                ++i_;
                error("invalid unicode code point");
            }
            out.append(s_.substr(i_, read.length));
            i_ += read.length;
        }
    }

    void parse_number(Node& node) {
        const std::size_t begin = i_;
        const bool negative = s_[i_] == '-';
        if (negative) ++i_;
        if (i_ >= s_.size()) error("EOF while parsing a value");
        const char first = s_[i_++];
        if (first == '0') {
            if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') peek_error("invalid number");
        } else if (first < '1' || first > '9') {
            error("invalid number");
        }
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        bool is_float = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            is_float = true;
            ++i_;
            if (i_ >= s_.size()) peek_error("EOF while parsing a value");
            if (s_[i_] < '0' || s_[i_] > '9') peek_error("invalid number");
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= s_.size()) error("EOF while parsing a value");
            const char d = s_[i_++];
            if (d < '0' || d > '9') error("invalid number");
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        // As a text from outside is read: no value anybody sends is that long.
        if (i_ - begin > kLongestNumber)
            error_at(fmt::format("{} (more than {} characters)", kNumberTooLong, kLongestNumber), begin + 1);
        const char* b = s_.data() + begin;
        const char* e = s_.data() + i_;
        if (!is_float) {
            if (negative) {
                std::int64_t v = 0;
                auto [p, ec] = std::from_chars(b, e, v);
                if (ec == std::errc() && p == e && v != 0) {
                    node.kind = Node::Kind::Int;
                    node.int_value = v;
                    return;
                }
            } else {
                std::uint64_t v = 0;
                auto [p, ec] = std::from_chars(b, e, v);
                if (ec == std::errc() && p == e) {
                    node.kind = Node::Kind::UInt;
                    node.uint_value = v;
                    return;
                }
            }
        }
        // Fractions, exponents, integers beyond 64 bits and negative zero are floats.
        double d = 0;
        auto [p, ec] = std::from_chars(b, e, d);
        if (ec == std::errc::result_out_of_range) {
            // Underflow reads as zero; overflow is refused.
            const std::string_view digits(b, static_cast<std::size_t>(e - b));
            const auto epos = digits.find_first_of("eE");
            if (epos != std::string_view::npos && digits.find('-', epos) != std::string_view::npos) {
                d = negative ? -0.0 : 0.0;
            } else {
                error(kNumberOutOfRange);
            }
        } else if (ec != std::errc() || p != e || !std::isfinite(d)) {
            error(kNumberOutOfRange);
        }
        node.kind = Node::Kind::Float;
        node.float_value = d;
    }

    // After a member value: skip white space and note where the reader would settle if an error
    // without a position of its own surfaced here.
    std::uint32_t settle_after_member(char closing) {
        skip_ws();
        if (i_ < s_.size() && s_[i_] == closing) return static_cast<std::uint32_t>(i_ + 1);
        return static_cast<std::uint32_t>(i_);
    }

    // Moves to the next element of an array or member of an object, over the comma before it; false at
    // the closing bracket, which it steps over.
    bool next_item(char closing, bool first) {
        const bool list = closing == ']';
        skip_ws();
        if (i_ >= s_.size()) peek_error(list ? "EOF while parsing a list" : "EOF while parsing an object");
        if (s_[i_] == closing) {
            ++i_;
            return false;
        }
        if (!first) {
            if (s_[i_] != ',') peek_error(list ? "expected `,` or `]`" : "expected `,` or `}`");
            ++i_;
            skip_ws();
            if (i_ >= s_.size()) peek_error("EOF while parsing a value");
            if (s_[i_] == closing) peek_error("trailing comma");
        }
        return true;
    }

    void parse_array(Node& node, int depth) {
        node.kind = Node::Kind::Array;
        ++i_;
        for (bool first = true; next_item(']', first); first = false) {
            Node item = parse_value(depth);
            item.settle = settle_after_member(']');
            node.items.push_back(std::move(item));
        }
    }

    void parse_object(Node& node, int depth) {
        node.kind = Node::Kind::Object;
        ++i_;
        for (bool first = true; next_item('}', first); first = false) {
            if (s_[i_] != '"') peek_error("key must be a string");
            MemberKey key;
            key.name = parse_string();
            key.end = static_cast<std::uint32_t>(i_);
            skip_ws();
            key.end_ws = static_cast<std::uint32_t>(i_);
            if (i_ >= s_.size()) peek_error("EOF while parsing an object");
            if (s_[i_] != ':') peek_error("expected `:`");
            ++i_;
            Node value = parse_value(depth);
            value.settle = settle_after_member('}');
            node.keys.push_back(std::move(key));
            node.items.push_back(std::move(value));
        }
    }
};

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

template <class J>
void dump_value(std::string& out, const J& j, int indent, int level) {
    auto newline = [&](int lvl) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent * lvl), ' ');
    };
    switch (j.type()) {
        case nlohmann::detail::value_t::null:
        case nlohmann::detail::value_t::discarded: out += "null"; break;
        case nlohmann::detail::value_t::boolean: out += j.template get<bool>() ? "true" : "false"; break;
        case nlohmann::detail::value_t::number_integer: out += std::to_string(j.template get<std::int64_t>()); break;
        case nlohmann::detail::value_t::number_unsigned: out += std::to_string(j.template get<std::uint64_t>()); break;
        case nlohmann::detail::value_t::number_float: {
            const double d = j.template get<double>();
            out += std::isfinite(d) ? format_float(d) : "null";
            break;
        }
        case nlohmann::detail::value_t::string: append_json_string(out, j.template get_ref<const std::string&>()); break;
        case nlohmann::detail::value_t::binary: out += "null"; break;
        case nlohmann::detail::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : j) {
                if (!first) out.push_back(',');
                if (indent > 0) newline(level + 1);
                first = false;
                dump_value(out, item, indent, level + 1);
            }
            if (indent > 0 && !j.empty()) newline(level);
            out.push_back(']');
            break;
        }
        case nlohmann::detail::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = j.begin(); it != j.end(); ++it) {
                if (!first) out.push_back(',');
                if (indent > 0) newline(level + 1);
                first = false;
                append_json_string(out, it.key());
                out += indent > 0 ? ": " : ":";
                dump_value(out, it.value(), indent, level + 1);
            }
            if (indent > 0 && !j.empty()) newline(level);
            out.push_back('}');
            break;
        }
    }
}

template <class J>
J convert_node(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return J(nullptr);
        case Node::Kind::Bool: return J(n.boolean);
        case Node::Kind::UInt: return J(n.uint_value);
        case Node::Kind::Int: return J(n.int_value);
        case Node::Kind::Float: return J(n.float_value);
        case Node::Kind::String: return J(std::string(n.text()));
        case Node::Kind::Array: {
            J out = J::array();
            for (const Node& item : n.items) out.push_back(convert_node<J>(item));
            return out;
        }
        case Node::Kind::Object: {
            J out = J::object();
            for (std::size_t i = 0; i < n.items.size(); ++i) out[n.keys[i].name] = convert_node<J>(n.items[i]);
            return out;
        }
    }
    return J(nullptr);
}

// `depth`: the arrays and objects around `j`; `list_values`: the values of lists read into bytes built so
// far, which one conversion keeps within kMaxBulkValues; `borrow`: strings stay where `j` holds them.
template <class J>
Node convert_json(const J& j, int depth, std::size_t& list_values, bool borrow) {
    if (j.is_structured() && depth + 1 >= kRecursionLimit) throw ReadFailure{std::string(kRecursionLimitExceeded)};
    Node n;
    switch (j.type()) {
        case nlohmann::detail::value_t::boolean:
            n.kind = Node::Kind::Bool;
            n.boolean = j.template get<bool>();
            break;
        case nlohmann::detail::value_t::number_unsigned:
            n.kind = Node::Kind::UInt;
            n.uint_value = j.template get<std::uint64_t>();
            break;
        case nlohmann::detail::value_t::number_integer: {
            const auto v = j.template get<std::int64_t>();
            if (v >= 0) {
                n.kind = Node::Kind::UInt;
                n.uint_value = static_cast<std::uint64_t>(v);
            } else {
                n.kind = Node::Kind::Int;
                n.int_value = v;
            }
            break;
        }
        case nlohmann::detail::value_t::number_float:
            n.kind = Node::Kind::Float;
            n.float_value = j.template get<double>();
            break;
        case nlohmann::detail::value_t::string:
            n.kind = Node::Kind::String;
            if (borrow)
                n.borrowed_text = j.template get_ptr<const typename J::string_t*>();
            else
                n.owned_text = j.template get<std::string>();
            break;
        case nlohmann::detail::value_t::binary: {
            const auto& bytes = j.get_binary();
            if (!bytes.has_subtype()) break;
            if (bytes.subtype() == kDecodedBase64) {
                n.kind = Node::Kind::String;
                if (borrow)
                    n.base64_bytes = &bytes;
                else
                    n.owned_text = crypto::base64_encode(bytes);
            } else if (bytes.subtype() == kByteList) {
                list_values += bytes.size();
                if (list_values > kMaxBulkValues)
                    throw ReadFailure{fmt::format("{} (more than {})", kTooManyValues, kMaxBulkValues)};
                n.kind = Node::Kind::Array;
                n.items.resize(bytes.size());
                for (std::size_t i = 0; i < bytes.size(); ++i) {
                    n.items[i].kind = Node::Kind::UInt;
                    n.items[i].uint_value = bytes[i];
                }
            }
            break;
        }
        case nlohmann::detail::value_t::array:
            n.kind = Node::Kind::Array;
            n.items.reserve(j.size());
            for (const auto& item : j) n.items.push_back(convert_json(item, depth + 1, list_values, borrow));
            break;
        case nlohmann::detail::value_t::object:
            n.kind = Node::Kind::Object;
            n.items.reserve(j.size());
            n.keys.reserve(j.size());
            for (auto it = j.begin(); it != j.end(); ++it) {
                n.keys.push_back(MemberKey{it.key(), kNoPosition, kNoPosition});
                n.items.push_back(convert_json(it.value(), depth + 1, list_values, borrow));
            }
            break;
        default: break;
    }
    return n;
}

template <class J>
bool nests_too_deep(const J& j, int depth) {
    if (!j.is_structured()) return false;
    if (depth + 1 >= kRecursionLimit) return true;
    for (const auto& item : j)
        if (nests_too_deep(item, depth + 1)) return true;
    return false;
}

// What stops a text from outside before it is read: the bracket at which its nesting first reaches the
// limit, or a number longer than kLongestNumber or beyond a double (its offset, and why); strings left
// out. Exact for text that is valid JSON up to that point.
struct Refusal {
    std::size_t at = std::string_view::npos;
    std::string message;
};

// Whether a number, as JSON writes it, is too large for a double (the library's reader refuses it with a
// message that quotes it whole and no position). Only a number with an exponent or of more digits than the
// largest double has can be; one too small reads as zero.
bool beyond_a_double(std::string_view number) {
    constexpr std::size_t kDigitsOfTheLargestDouble = 309;
    if (number.find_first_of("eE") == std::string_view::npos && number.size() < kDigitsOfTheLargestDouble) return false;
    const std::string whole(number);
    char* end = nullptr;
    const double value = std::strtod(whole.c_str(), &end);
    return end == whole.c_str() + whole.size() && std::isinf(value);
}

Refusal refused_before_reading(std::string_view text) {
    const auto in_number = [](char c) {
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            // Over the string to its closing quote at once: a long one (a file's worth of Base64) is most
            // of a call's text. A backslash takes the character after it along.
            std::size_t quote = text.find('"', i + 1);
            for (std::size_t from = i + 1; quote != std::string_view::npos;) {
                const std::size_t slash = text.substr(from, quote - from).find('\\');
                if (slash == std::string_view::npos) break;
                from += slash + 2;
                if (from > quote) quote = text.find('"', from);
            }
            if (quote == std::string_view::npos) break;
            i = quote;
        } else if (c == '[' || c == '{') {
            if (++depth >= kRecursionLimit) return {i, std::string(kRecursionLimitExceeded)};
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = i + 1;
            while (end < text.size() && in_number(text[end])) ++end;
            if (end - i > kLongestNumber)
                return {i, fmt::format("{} (more than {} characters)", kNumberTooLong, kLongestNumber)};
            if (beyond_a_double(text.substr(i, end - i))) return {i, std::string(kNumberOutOfRange)};
            i = end - 1;
        }
    }
    return {};
}

}  // namespace

// ----------------------------------------------------------------------------------------------

void Reader::fail(std::string message, std::uint32_t offset) const {
    if (from_text_ && offset != kNoPosition) throw ReadFailure{with_position(std::move(message), text_, offset)};
    throw ReadFailure{std::move(message)};
}

void Reader::fail_peeked(std::string message, std::uint32_t offset) const {
    fail(std::move(message), offset == kNoPosition ? kNoPosition : static_cast<std::uint32_t>(offset + 1));
}

void Reader::invalid_type(const Node& node, std::string_view expected) const {
    // A scalar is read before it is described; a container is described from its first character.
    const bool container = node.kind == Node::Kind::Array || node.kind == Node::Kind::Object;
    fail(fmt::format("invalid type: {}, expected {}", describe(node), expected), container ? node.start : node.end);
}

void Reader::invalid_value(const Node& node, std::string_view expected) const {
    fail(fmt::format("invalid value: {}, expected {}", describe(node), expected), node.end);
}

void Reader::invalid_length(std::size_t length, std::string_view expected, std::uint32_t offset) const {
    fail(fmt::format("invalid length {}, expected {}", length, expected), offset);
}

void Reader::too_many_elements(const Node& array, std::size_t taken) const {
    if (from_text_) fail_peeked("trailing characters", array.items[taken].start);
    fail(fmt::format("invalid length {}, expected fewer elements in array", array.items.size()), kNoPosition);
}

std::string_view Node::text() const {
    if (borrowed_text) return *borrowed_text;
    if (base64_bytes && owned_text.empty()) owned_text = crypto::base64_encode(*base64_bytes);
    return owned_text;
}

namespace {

enum class Marks { Quotes, Backticks, None };

// `head` in its marks, and when it is the beginning of a longer text of `cut_from` characters, "…" and that
// length after the closing mark.
std::string marked(std::string_view head, Marks marks, std::optional<std::size_t> cut_from) {
    const std::string_view ellipsis = cut_from ? "…" : "";
    std::string out;
    switch (marks) {
        case Marks::Quotes:
            text::append_debug_quoted(out, head);
            out.insert(out.size() - 1, ellipsis);
            break;
        case Marks::Backticks: out = fmt::format("`{}{}`", head, ellipsis); break;
        case Marks::None: out = fmt::format("{}{}", head, ellipsis); break;
    }
    if (cut_from) out += fmt::format(" ({} characters)", *cut_from);
    return out;
}

std::string shown(std::string_view text, Marks marks, std::size_t whole_up_to = kShownChars,
                  std::size_t kept = kShownChars) {
    const bool cut = text.size() > whole_up_to && text::truncate_chars(text, whole_up_to).size() < text.size();
    if (!cut) return marks == Marks::None ? std::string(text) : marked(text, marks, std::nullopt);
    return marked(text::truncate_chars(text, kept), marks, text::count_chars(text));
}

// A string the body carried as Base64 and the reading holds as its bytes, shown as shown_quoted shows its
// text, made from its beginning alone: its text (ASCII, four characters for every three bytes begun) is
// never made whole for a message.
std::string shown_quoted_base64(std::span<const std::uint8_t> bytes) {
    const std::size_t chars = (bytes.size() + 2) / 3 * 4;
    if (chars <= kShownChars) return shown_quoted(crypto::base64_encode(bytes));
    static_assert(kShownChars % 4 == 0);
    return marked(crypto::base64_encode(bytes.first(kShownChars / 4 * 3)), Marks::Quotes, chars);
}

}  // namespace

std::string shown_quoted(std::string_view text) { return shown(text, Marks::Quotes); }

std::string shown_in_backticks(std::string_view text) { return shown(text, Marks::Backticks); }

std::string shown_plain(std::string_view text, std::size_t whole_up_to, std::size_t kept) {
    return shown(text, Marks::None, whole_up_to, kept);
}

std::string describe(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Bool: return node.boolean ? "boolean `true`" : "boolean `false`";
        case Node::Kind::UInt: return fmt::format("integer `{}`", node.uint_value);
        case Node::Kind::Int: return fmt::format("integer `{}`", node.int_value);
        case Node::Kind::Float: return fmt::format("floating point `{}`", format_float(node.float_value));
        case Node::Kind::String:
            if (node.base64_bytes && node.owned_text.empty()) return "string " + shown_quoted_base64(*node.base64_bytes);
            return "string " + shown_quoted(node.text());
        case Node::Kind::Array: return "sequence";
        case Node::Kind::Object: return "map";
    }
    return "null";
}

std::string one_of(const std::vector<std::string_view>& names) {
    if (names.empty()) return "nothing";
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string out;
    if (std::signbit(value)) {
        out.push_back('-');
        value = -value;
    }
    if (value == 0.0) return out + "0.0";

    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // d[.ddd]e±XX
    const std::size_t epos = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

    const int length = static_cast<int>(digits.size());
    const int kk = exponent + 1;  // digits before the decimal point
    const int k = kk - length;    // exponent of the last digit
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += fmt::format("e{}", kk - 1);
    } else {
        out.push_back(digits[0]);
        out.push_back('.');
        out += digits.substr(1);
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

Json node_to_json(const Node& node) { return convert_node<Json>(node); }
OrderedJson node_to_ordered(const Node& node) { return convert_node<OrderedJson>(node); }
namespace {

template <class J>
Node node_of(const J& value, bool borrow) {
    std::size_t list_values = 0;
    return convert_json(value, 0, list_values, borrow);
}

}  // namespace

Node json_to_node(const Json& value) { return node_of(value, false); }
Node json_to_node(const OrderedJson& value) { return node_of(value, false); }
Node borrowing_node(const Json& value) { return node_of(value, true); }
Node borrowing_node(const OrderedJson& value) { return node_of(value, true); }

namespace {

// `value` as the other JSON type: the same values, an object's members inserted in `value`'s order.
template <class To, class From>
To converted(const From& value) {
    if (value.is_object()) {
        To out = To::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = converted<To>(it.value());
        return out;
    }
    if (value.is_array()) {
        To out = To::array();
        for (const auto& item : value) out.push_back(converted<To>(item));
        return out;
    }
    switch (value.type()) {
        case nlohmann::detail::value_t::boolean: return value.template get<bool>();
        case nlohmann::detail::value_t::number_integer: return value.template get<std::int64_t>();
        case nlohmann::detail::value_t::number_unsigned: return value.template get<std::uint64_t>();
        case nlohmann::detail::value_t::number_float: return value.template get<double>();
        case nlohmann::detail::value_t::string: return value.template get<std::string>();
        default: return nullptr;
    }
}

}  // namespace

OrderedJson ordered(const Json& value) { return converted<OrderedJson>(value); }
Json sorted(const OrderedJson& value) { return converted<Json>(value); }

std::optional<std::string> unquoted(std::string_view quoted, std::size_t size) {
    try {
        return Parser(quoted).parse_whole_string(size);
    } catch (ReadFailure&) {
        return std::nullopt;
    }
}

std::expected<Node, std::string> parse_node(std::string_view text) {
    try {
        return Parser(text).parse_document();
    } catch (ReadFailure& failure) {
        return std::unexpected(std::move(failure.message));
    }
}

std::expected<Node, std::string> parse_leading_node(std::string_view text) {
    try {
        return Parser(text).parse_leading();
    } catch (ReadFailure& failure) {
        return std::unexpected(std::move(failure.message));
    }
}

std::expected<Json, std::string> parse(std::string_view text) {
    auto node = parse_node(text);
    if (!node) return std::unexpected(std::move(node.error()));
    return node_to_json(*node);
}

std::expected<OrderedJson, std::string> parse_ordered(std::string_view text) {
    auto node = parse_node(text);
    if (!node) return std::unexpected(std::move(node.error()));
    return node_to_ordered(*node);
}

namespace {

// Builds the document as the library's own builder does, but moves each string out of the parser where
// that builder copies it: a long text is then held once, not twice. With `long_values`, a string or a
// list that the lexer saw empty because the walk read it whole takes the value read there, and no more
// than `max_values` values are built (TooLarge).
class MovingBuilder {
public:
    explicit MovingBuilder(Json& root, LongValues* long_values = nullptr,
                           std::size_t max_values = std::numeric_limits<std::size_t>::max())
        : root_(root), long_values_(long_values), max_values_(max_values) {}

    bool null() { return place(nullptr) != nullptr; }
    bool boolean(bool value) { return place(value) != nullptr; }
    bool number_integer(Json::number_integer_t value) { return place(value) != nullptr; }
    bool number_unsigned(Json::number_unsigned_t value) { return place(value) != nullptr; }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return place(value) != nullptr; }
    bool string(Json::string_t& value) {
        if (long_values_)
            if (auto read = long_values_->take_value()) return place(std::move(*read)) != nullptr;
        return place(std::move(value)) != nullptr;
    }
    bool binary(Json::binary_t& value) { return place(Json::binary(std::move(value))) != nullptr; }
    bool start_object(std::size_t) {
        open_.push_back(place(Json::object()));
        return true;
    }
    bool key(Json::string_t& name) {
        if (long_values_)
            if (auto read = long_values_->take_key()) name = std::move(*read);
        member_ = &(*open_.back())[std::move(name)];
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    // A list read whole is its bytes; the lexer's closing bracket that follows at once ends it.
    bool start_array(std::size_t) {
        std::optional<Json> list = long_values_ ? long_values_->take_list() : std::nullopt;
        open_.push_back(place(list ? std::move(*list) : Json::array()));
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    template <class Failure>
    bool parse_error(std::size_t, const std::string&, const Failure& failure) {
        throw failure;
    }

private:
    Json* place(Json value) {
        if (++values_ > max_values_)
            throw TooLarge{fmt::format("{} (more than {})", kTooManyValues, max_values_),
                           long_values_ ? long_values_->last_read() : 0};
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    Json& root_;
    LongValues* long_values_;
    std::size_t max_values_;
    std::size_t values_ = 0;
    std::vector<Json*> open_;
    Json* member_ = nullptr;
};

// parse_external, and parse_external_bulk with `limits`.
std::expected<Json, std::string> parse_external_from(std::string_view text, const BulkLimits* limits) {
    if (Refusal refused = refused_before_reading(text); refused.at != std::string_view::npos)
        return std::unexpected(with_position(std::move(refused.message), text, refused.at + 1));
    try {
        Json root;
        if (!limits) {
            MovingBuilder builder(root);
            Json::sax_parse(text, &builder);
        } else {
            LongValues long_values(text, std::max<std::size_t>(limits->long_from, 1), limits->max_list_bytes);
            MovingBuilder builder(root, &long_values, limits->max_values);
            Json::sax_parse(long_values.begin(), long_values.end(), &builder);
        }
        return root;
    } catch (const Json::exception& error) {
        return std::unexpected(error.what());
    } catch (TooLarge& refused) {
        return std::unexpected(with_position(std::move(refused.message), text, refused.at + 1));
    }
}

}  // namespace

std::expected<Json, std::string> parse_external(std::string_view text) {
    return parse_external_from(text, nullptr);
}

std::expected<Json, std::string> parse_external_bulk(std::string_view text, BulkLimits limits) {
    return parse_external_from(text, &limits);
}

const std::vector<std::uint8_t>* bulk_bytes(const Json& value) {
    if (!value.is_binary()) return nullptr;
    const Json::binary_t& bytes = value.get_binary();
    if (!bytes.has_subtype()) return nullptr;
    return bytes.subtype() == kDecodedBase64 || bytes.subtype() == kByteList ? &bytes : nullptr;
}

std::expected<void, std::string> check_depth(const Json& value) {
    if (nests_too_deep(value, 0)) return std::unexpected(std::string(kRecursionLimitExceeded));
    return {};
}

std::expected<void, std::string> check_depth(const OrderedJson& value) {
    if (nests_too_deep(value, 0)) return std::unexpected(std::string(kRecursionLimitExceeded));
    return {};
}

std::optional<std::string> string_member(const Json& value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::string dump(const Json& value) {
    std::string out;
    dump_value(out, value, 0, 0);
    return out;
}

std::string dump(const OrderedJson& value) {
    std::string out;
    dump_value(out, value, 0, 0);
    return out;
}

std::string dump_pretty(const Json& value) {
    std::string out;
    dump_value(out, value, 2, 0);
    return out;
}

std::string dump_pretty(const OrderedJson& value) {
    std::string out;
    dump_value(out, value, 2, 0);
    return out;
}

}  // namespace nuvra::json_record
