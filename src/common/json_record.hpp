#pragma once

// Strict JSON records.
//
// A record type describes its fields once, and both the reader and the writer come from that
// description:
//
//     struct ExpertRecord {
//         std::string id;
//         std::string lifecycle;
//         static constexpr std::string_view record_name = "ExpertRecord";
//         static constexpr auto record_fields() {
//             return std::tuple{json_record::field("id", &ExpertRecord::id),
//                               json_record::field("lifecycle", &ExpertRecord::lifecycle,
//                                                  json_record::defaulted([] { return std::string("active"); }))};
//         }
//     };
//
// Reading follows the usual strict-JSON-record semantics the page and the model rely on:
//  - a record is read from an object (by key, unknown keys ignored unless the record sets
//    `deny_unknown_fields`, a repeated field refused) or from an array of its values in
//    declaration order;
//  - `std::optional` members may be missing or null in an object; in an array every element up
//    to the last required field must be present (null for absent);
//  - `defaulted` members take their default when missing (object) or when the array stops early,
//    while an explicit null is a type error; `default_or_null` members take it for a null too;
//  - `required_key` optional members must be present in an object, although null reads as absent;
//  - `write_only` members are written but never read: in an object their key is unknown like any other
//    (and left out of the list of expected keys), in an array they take no element;
//  - integers refuse fractions and out-of-range values, texts take only strings, flags only booleans;
//  - enums are read from their names (and, when their traits allow it, the one-member object form);
//    an enum whose traits set `identifier_form` takes its name only, and refuses any other value as
//    "expected variant identifier".
// Error texts are the reader's exact messages ("missing field `x`", "invalid type: ..., expected ...",
// ...). Reading from JSON text adds " at line L column C" where the message carries a position, and
// refuses trailing data with "trailing characters"; reading from an already parsed value carries no
// positions and refuses a record array that is too long with "invalid length N, expected fewer
// elements in array".
//
// Writing keeps declaration order (`to_ordered`, `to_text`), or sorts keys (`to_value`). Floats are
// written in their shortest round-trip form with a whole number written as "10.0"; non-ASCII text
// stays unescaped.

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuvra::json_record {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// ----------------------------------------------------------------------------------------------
// Parsed tree

// How deep JSON may nest, each array or object one level: a value that reaches this depth is refused
// with "recursion limit exceeded" wherever JSON from outside is parsed or read, so that nothing that walks
// a value recursively (the readers, the writers, copies, the schema validator) can run out of stack.
inline constexpr int kRecursionLimit = 128;
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";

inline constexpr std::uint32_t kNoPosition = std::numeric_limits<std::uint32_t>::max();

struct Node;

struct MemberKey {
    std::string name;
    std::uint32_t end = kNoPosition;     // just after the closing quote
    std::uint32_t end_ws = kNoPosition;  // after the white space that follows the key
};

struct Node {
    enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t uint_value = 0;
    std::int64_t int_value = 0;
    double float_value = 0.0;
    // A string's text is text(): held in owned_text, or, in a node that reads a value parsed before
    // (borrowing_node), where that value holds it. A long string of Base64 that the body's reading keeps as
    // its bytes (json_long_values) is borrowed as those bytes, and its text made in owned_text only once it
    // is asked for: a refusal that shows it by its beginning (describe) makes no copy of it.
    mutable std::string owned_text;
    const std::string* borrowed_text = nullptr;
    const std::vector<std::uint8_t>* base64_bytes = nullptr;
    std::vector<Node> items;       // array elements, or object member values
    std::vector<MemberKey> keys;   // object member keys, parallel to `items`

    // Byte offsets into the source text (kNoPosition when read from a parsed value).
    std::uint32_t start = kNoPosition;  // first character of the value
    std::uint32_t end = kNoPosition;    // just after the value
    // Where the reader stands when an error without its own position surfaces in the enclosing
    // container: after the white space that follows the value, and after the container's closing
    // bracket when that comes next. kNoPosition at the top level.
    std::uint32_t settle = kNoPosition;

    bool is_null() const { return kind == Kind::Null; }
    std::string_view text() const;
};

// ----------------------------------------------------------------------------------------------
// Field descriptions

template <class T>
inline constexpr bool IsOptionalMember = false;
template <class T>
inline constexpr bool IsOptionalMember<std::optional<T>> = true;

template <class F>
struct Defaulted {
    F make;
};

// A member that takes a default when missing from an object or cut off an array.
template <class F>
constexpr Defaulted<F> defaulted(F make) {
    return Defaulted<F>{std::move(make)};
}

// A member whose default is its type's value-initialised state.
struct DefaultedValue {};
inline constexpr DefaultedValue default_value{};

// A member whose default is its type's value-initialised state, taken for a null as well as when missing.
struct DefaultedValueOrNull {};
inline constexpr DefaultedValueOrNull default_or_null{};

// An optional member whose key an object must carry; null still reads as absent.
struct RequiredKey {};
inline constexpr RequiredKey required_key{};

// A member that is written but never read; it reads as its value-initialised state.
struct WriteOnly {};
inline constexpr WriteOnly write_only{};

struct NoDefault {};

template <class Class, class Member, class Default = NoDefault>
struct Field {
    std::string_view key;
    Member Class::* member;
    Default fallback;
};

template <class Class, class Member>
constexpr Field<Class, Member> field(std::string_view key, Member Class::* member) {
    return {key, member, {}};
}

template <class Class, class Member, class F>
constexpr Field<Class, Member, Defaulted<F>> field(std::string_view key, Member Class::* member,
                                                   Defaulted<F> fallback) {
    return {key, member, std::move(fallback)};
}

template <class Class, class Member>
constexpr Field<Class, Member, DefaultedValue> field(std::string_view key, Member Class::* member,
                                                     DefaultedValue) {
    return {key, member, {}};
}

template <class Class, class Member>
constexpr Field<Class, Member, DefaultedValueOrNull> field(std::string_view key, Member Class::* member,
                                                           DefaultedValueOrNull) {
    return {key, member, {}};
}

template <class Class, class Member>
constexpr Field<Class, Member, WriteOnly> field(std::string_view key, Member Class::* member, WriteOnly) {
    return {key, member, {}};
}

template <class Class, class Member>
constexpr Field<Class, Member, RequiredKey> field(std::string_view key, Member Class::* member, RequiredKey) {
    static_assert(IsOptionalMember<Member>, "required_key is for optional members");
    return {key, member, {}};
}

// Enum traits: specialise for each enum read or written by name.
//     template <> struct json_record::EnumTraits<TaskStatus> {
//         static constexpr std::array<std::string_view, 2> names{"queued", "running"};
//         static constexpr bool object_form = false;  // also accept {"queued": null}
//     };
// With `static constexpr bool identifier_form = true;` only the name is read.
// The enum's underlying values must be 0..N-1 in the order of `names`.
template <class E>
struct EnumTraits;

template <class T>
concept Record = requires {
    { T::record_name } -> std::convertible_to<std::string_view>;
    T::record_fields();
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumTraits<E>::names; };

template <NamedEnum E>
constexpr std::string_view enum_name(E value) {
    const auto index = static_cast<std::size_t>(value);
    return index < EnumTraits<E>::names.size() ? EnumTraits<E>::names[index] : std::string_view{};
}

template <NamedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
    for (std::size_t i = 0; i < EnumTraits<E>::names.size(); ++i) {
        if (EnumTraits<E>::names[i] == name) return static_cast<E>(i);
    }
    return std::nullopt;
}

// ----------------------------------------------------------------------------------------------
// Reader

// Thrown inside the reader only; the public entry points turn it into an error text.
struct ReadFailure {
    std::string message;
};

class Reader {
public:
    Reader(std::string_view text, bool from_text) : text_(text), from_text_(from_text) {}

    bool from_text() const { return from_text_; }

    [[noreturn]] void fail(std::string message, std::uint32_t offset) const;
    // The message for a column taken one character past the offset (a peeked character).
    [[noreturn]] void fail_peeked(std::string message, std::uint32_t offset) const;

    [[noreturn]] void invalid_type(const Node& node, std::string_view expected) const;
    [[noreturn]] void invalid_value(const Node& node, std::string_view expected) const;
    [[noreturn]] void invalid_length(std::size_t length, std::string_view expected, std::uint32_t offset) const;
    // An array that holds more elements than its reader takes.
    [[noreturn]] void too_many_elements(const Node& array, std::size_t taken) const;

private:
    std::string_view text_;
    bool from_text_;
};

// How a message shows a text from outside: whole when it has at most kShownChars characters; else its
// first kShownChars, "…" and, after the closing mark, its length, so that no message grows with what it
// shows: "aaaa…" (67108864 characters).
inline constexpr std::size_t kShownChars = 40;
// In double quotes, escaped as a debug view shows a string.
std::string shown_quoted(std::string_view text);
// In backticks, as it is.
std::string shown_in_backticks(std::string_view text);
// The longest name a message shows whole without marks: the longest path the system takes, so that ids,
// paths and addresses of every size a user meets stay as they are.
inline constexpr std::size_t kShownNameChars = 4096;
// Without marks: whole when it has at most `whole_up_to` characters, else its first `kept`, "…" and its
// length: "aaaa… (67108864 characters)". For the ids, paths and addresses that refusals name.
std::string shown_plain(std::string_view text, std::size_t whole_up_to = kShownNameChars,
                        std::size_t kept = kShownChars);

// Describes what was found, e.g. string "x", integer `5`, floating point `1.5`, null, map.
std::string describe(const Node& node);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string_view>& names);
template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
    return one_of(std::vector<std::string_view>(names.begin(), names.end()));
}

// Floats in their shortest round-trip form: 10.0, 1.5, 1e20, 1.2345e-7.
std::string format_float(double value);

Json node_to_json(const Node& node);
// The same value with the keys in the order of the sorted source.
OrderedJson ordered(const Json& value);
OrderedJson node_to_ordered(const Node& node);
// Throws ReadFailure ("recursion limit exceeded") for a value that nests kRecursionLimit levels deep,
// before going any deeper, and (kTooManyValues) for lists read into bytes (parse_external_bulk) of more
// than kMaxBulkValues values in all, before building them.
Node json_to_node(const Json& value);
Node json_to_node(const OrderedJson& value);
// The same, except that its strings stay where `value` holds them: the node lives no longer than `value`,
// which does not change meanwhile. Reading a value this way costs no second copy of its texts.
Node borrowing_node(const Json& value);
Node borrowing_node(const OrderedJson& value);

// Parses JSON text with positions kept; a syntax error is the reader's message with position.
std::expected<Node, std::string> parse_node(std::string_view text);
// What the JSON string `quoted` (quotes included, nothing around them) stands for, its escapes read, with
// room made for `size` bytes at once; nothing when JSON refuses it.
std::optional<std::string> unquoted(std::string_view quoted, std::size_t size = 0);
// Parses the one JSON value at the start of `text` and ignores whatever follows it; the node's `end` is
// where that value stops.
std::expected<Node, std::string> parse_leading_node(std::string_view text);

template <class T, class Enable = void>
struct Codec;

template <class T>
T read(const Reader& reader, const Node& node) {
    return Codec<T>::read(reader, node);
}

template <class T>
OrderedJson write(const T& value) {
    return Codec<T>::write(value);
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// --- scalars

template <>
struct Codec<std::string> {
    static std::string read(const Reader& r, const Node& n) {
        if (n.kind != Node::Kind::String) r.invalid_type(n, "a string");
        return std::string(n.text());
    }
    static OrderedJson write(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
    static bool read(const Reader& r, const Node& n) {
        if (n.kind != Node::Kind::Bool) r.invalid_type(n, "a boolean");
        return n.boolean;
    }
    static OrderedJson write(bool v) { return v; }
};

template <class I>
constexpr std::string_view integer_name() {
    constexpr bool is_signed = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1: return is_signed ? "i8" : "u8";
        case 2: return is_signed ? "i16" : "u16";
        case 4: return is_signed ? "i32" : "u32";
        default: return is_signed ? "i64" : "u64";
    }
}

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
    static I read(const Reader& r, const Node& n) {
        constexpr auto name = integer_name<I>();
        if (n.kind == Node::Kind::UInt) {
            if (n.uint_value > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) r.invalid_value(n, name);
            return static_cast<I>(n.uint_value);
        }
        if (n.kind == Node::Kind::Int) {
            if constexpr (std::is_unsigned_v<I>) {
                r.invalid_value(n, name);
            } else {
                if (n.int_value < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
                    n.int_value > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
                    r.invalid_value(n, name);
                return static_cast<I>(n.int_value);
            }
        }
        r.invalid_type(n, name);
    }
    static OrderedJson write(I v) { return v; }
};

template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
    static F read(const Reader& r, const Node& n) {
        switch (n.kind) {
            case Node::Kind::UInt: return static_cast<F>(n.uint_value);
            case Node::Kind::Int: return static_cast<F>(n.int_value);
            case Node::Kind::Float: return static_cast<F>(n.float_value);
            default: r.invalid_type(n, sizeof(F) == 4 ? "f32" : "f64");
        }
    }
    static OrderedJson write(F v) { return static_cast<double>(v); }
};

template <>
struct Codec<Json> {
    static Json read(const Reader&, const Node& n) { return node_to_json(n); }
    static OrderedJson write(const Json& v) { return ordered(v); }
};

template <>
struct Codec<OrderedJson> {
    static OrderedJson read(const Reader&, const Node& n) { return node_to_ordered(n); }
    static OrderedJson write(const OrderedJson& v) { return v; }
};

// --- containers

template <class T>
struct Codec<std::optional<T>> {
    static std::optional<T> read(const Reader& r, const Node& n) {
        if (n.is_null()) return std::nullopt;
        return Codec<T>::read(r, n);
    }
    static OrderedJson write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : OrderedJson(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
    static std::vector<T> read(const Reader& r, const Node& n) {
        if (n.kind != Node::Kind::Array) r.invalid_type(n, "a sequence");
        std::vector<T> out;
        out.reserve(n.items.size());
        for (const Node& item : n.items) out.push_back(Codec<T>::read(r, item));
        return out;
    }
    static OrderedJson write(const std::vector<T>& v) {
        OrderedJson out = OrderedJson::array();
        for (const T& item : v) out.push_back(Codec<T>::write(item));
        return out;
    }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
    static std::array<T, N> read(const Reader& r, const Node& n) {
        const std::string expected = "an array of length " + std::to_string(N);
        if (n.kind != Node::Kind::Array) r.invalid_type(n, expected);
        if (n.items.size() < N) r.invalid_length(n.items.size(), expected, n.end);
        std::array<T, N> out{};
        for (std::size_t i = 0; i < N; ++i) out[i] = Codec<T>::read(r, n.items[i]);
        if (n.items.size() > N) r.too_many_elements(n, N);
        return out;
    }
    static OrderedJson write(const std::array<T, N>& v) {
        OrderedJson out = OrderedJson::array();
        for (const T& item : v) out.push_back(Codec<T>::write(item));
        return out;
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static std::map<std::string, T> read(const Reader& r, const Node& n) {
        if (n.kind != Node::Kind::Object) r.invalid_type(n, "a map");
        std::map<std::string, T> out;
        for (std::size_t i = 0; i < n.items.size(); ++i) out[n.keys[i].name] = Codec<T>::read(r, n.items[i]);
        return out;
    }
    static OrderedJson write(const std::map<std::string, T>& v) {
        OrderedJson out = OrderedJson::object();
        for (const auto& [key, item] : v) out[key] = Codec<T>::write(item);
        return out;
    }
};

// --- enums

template <class E>
constexpr bool enum_object_form() {
    if constexpr (requires { EnumTraits<E>::object_form; }) {
        return EnumTraits<E>::object_form;
    } else {
        return false;
    }
}

template <class E>
constexpr bool enum_identifier_form() {
    if constexpr (requires { EnumTraits<E>::identifier_form; }) {
        return EnumTraits<E>::identifier_form;
    } else {
        return false;
    }
}

template <NamedEnum E>
struct Codec<E> {
    static E read(const Reader& r, const Node& n) {
        if constexpr (enum_identifier_form<E>()) {
            // Read as a plain string: a wrong name is reported right after the string.
            if (n.kind != Node::Kind::String) r.invalid_type(n, "variant identifier");
            return from_name(r, n, n.text(), n.end);
        }
        if (n.kind == Node::Kind::String) return from_name(r, n, n.text(), n.settle);
        if (n.kind == Node::Kind::Object && enum_object_form<E>()) {
            if (n.items.size() != 1) r.invalid_value(n, "map with a single key");
            // The reader stops inside the object, after the key; the enclosing container reports it there.
            const E value =
                from_name(r, n, n.keys[0].name, n.settle == kNoPosition ? kNoPosition : n.keys[0].end_ws);
            if (!n.items[0].is_null()) r.invalid_type(n.items[0], "unit variant");
            return value;
        }
        if (n.kind == Node::Kind::Object) r.invalid_type(n, "a string");
        if (r.from_text()) r.fail_peeked("expected value", n.start);
        r.invalid_type(n, "string or map");
    }
    static OrderedJson write(E v) { return std::string(enum_name(v)); }

private:
    static E from_name(const Reader& r, const Node&, std::string_view name, std::uint32_t offset) {
        if (auto value = enum_from_name<E>(name)) return *value;
        r.fail("unknown variant " + shown_in_backticks(name) + ", expected " + one_of(EnumTraits<E>::names),
               offset);
    }
};

// --- records

template <class T>
constexpr bool record_denies_unknown_fields() {
    if constexpr (requires { T::deny_unknown_fields; }) {
        return T::deny_unknown_fields;
    } else {
        return false;
    }
}

template <class Class, class Member, class Default>
constexpr bool field_is_optional(const Field<Class, Member, Default>&) {
    return IsOptional<Member>::value;
}

template <class Class, class Member, class Default>
constexpr bool field_has_default(const Field<Class, Member, Default>&) {
    return !std::is_same_v<Default, NoDefault> && !std::is_same_v<Default, RequiredKey>;
}

template <class Class, class Member, class Default>
constexpr bool field_is_write_only(const Field<Class, Member, Default>&) {
    return std::is_same_v<Default, WriteOnly>;
}

// Whether an object must carry the member's key.
template <class Class, class Member, class Default>
constexpr bool field_key_required(const Field<Class, Member, Default>& f) {
    return std::is_same_v<Default, RequiredKey> || (!field_has_default(f) && !IsOptional<Member>::value);
}

template <class Class, class Member, class Default>
void apply_default(Class& object, const Field<Class, Member, Default>& f) {
    if constexpr (std::is_same_v<Default, DefaultedValue> || std::is_same_v<Default, DefaultedValueOrNull> ||
                  std::is_same_v<Default, WriteOnly>) {
        object.*(f.member) = Member{};
    } else if constexpr (!std::is_same_v<Default, NoDefault> && !std::is_same_v<Default, RequiredKey>) {
        object.*(f.member) = f.fallback.make();
    } else {
        object.*(f.member) = Member{};  // optional members: absent
    }
}

template <Record T>
struct Codec<T> {
    static constexpr auto fields = T::record_fields();
    static constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;

    static T read(const Reader& r, const Node& n) {
        if (n.kind == Node::Kind::Object) return read_object(r, n);
        if (n.kind == Node::Kind::Array) return read_array(r, n);
        r.invalid_type(n, std::string("struct ") + std::string(T::record_name));
    }

    static OrderedJson write(const T& value) {
        OrderedJson out = OrderedJson::object();
        std::apply([&](const auto&... f) { ((out[std::string(f.key)] = json_record::write(value.*(f.member))), ...); },
                   fields);
        return out;
    }

private:
    static const std::array<std::string_view, count>& keys() {
        static const std::array<std::string_view, count> all =
            std::apply([](const auto&... f) { return std::array<std::string_view, count>{f.key...}; }, fields);
        return all;
    }

    static const std::array<bool, count>& write_only_fields() {
        static const std::array<bool, count> all =
            std::apply([](const auto&... f) { return std::array<bool, count>{field_is_write_only(f)...}; }, fields);
        return all;
    }

    // The keys an object may carry, in declaration order.
    static const std::vector<std::string_view>& readable_keys() {
        static const std::vector<std::string_view> all = [] {
            std::vector<std::string_view> readable;
            for (std::size_t i = 0; i < count; ++i)
                if (!write_only_fields()[i]) readable.push_back(keys()[i]);
            return readable;
        }();
        return all;
    }

    template <std::size_t I = 0>
    static void read_field_at(std::size_t index, const Reader& r, const Node& value, T& out) {
        if constexpr (I < count) {
            if (index == I) {
                const auto& f = std::get<I>(fields);
                using Member = std::remove_cvref_t<decltype(out.*(f.member))>;
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.fallback)>, DefaultedValueOrNull>) {
                    if (value.is_null()) {
                        out.*(f.member) = Member{};
                        return;
                    }
                }
                out.*(f.member) = Codec<Member>::read(r, value);
                return;
            }
            read_field_at<I + 1>(index, r, value, out);
        }
    }

    static T read_object(const Reader& r, const Node& n) {
        T out{};
        std::array<bool, count> seen{};
        const auto& names = keys();
        for (std::size_t m = 0; m < n.items.size(); ++m) {
            const MemberKey& key = n.keys[m];
            std::size_t index = count;
            for (std::size_t i = 0; i < count; ++i) {
                if (!write_only_fields()[i] && names[i] == key.name) {
                    index = i;
                    break;
                }
            }
            if (index == count) {
                if constexpr (record_denies_unknown_fields<T>()) {
                    r.fail("unknown field " + shown_in_backticks(key.name) + ", " +
                               (readable_keys().empty() ? std::string("there are no fields")
                                                        : "expected " + one_of(readable_keys())),
                           key.end_ws);
                }
                continue;
            }
            if (seen[index]) r.fail("duplicate field `" + key.name + "`", key.end_ws);
            seen[index] = true;
            read_field_at(index, r, n.items[m], out);
        }
        std::size_t i = 0;
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        if (!seen[i]) {
                            if (field_key_required(f)) r.fail("missing field `" + std::string(f.key) + "`", n.end);
                            apply_default(out, f);
                        }
                        ++i;
                    }(),
                    ...);
            },
            fields);
        return out;
    }

    static T read_array(const Reader& r, const Node& n) {
        T out{};
        const std::size_t readable = readable_keys().size();
        const std::string expected =
            "struct " + std::string(T::record_name) + " with " + std::to_string(readable) + " elements";
        std::size_t i = 0;        // the field
        std::size_t element = 0;  // the array element it takes
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        if (field_is_write_only(f)) {
                            apply_default(out, f);
                        } else if (element < n.items.size()) {
                            read_field_at(i, r, n.items[element++], out);
                        } else if (field_has_default(f)) {
                            apply_default(out, f);
                            ++element;
                        } else {
                            r.invalid_length(element, expected, n.end);
                        }
                        ++i;
                    }(),
                    ...);
            },
            fields);
        if (n.items.size() > readable) r.too_many_elements(n, readable);
        return out;
    }
};

// ----------------------------------------------------------------------------------------------
// Entry points

template <class T>
std::expected<T, std::string> from_text(std::string_view text) {
    auto node = parse_node(text);
    if (!node) return std::unexpected(std::move(node.error()));
    try {
        return Codec<T>::read(Reader(text, true), *node);
    } catch (ReadFailure& failure) {
        return std::unexpected(std::move(failure.message));
    }
}

// As from_text, for a record that only an object holds: any other value, the array form included, is
// refused as "invalid type: ..., expected struct {record name}".
template <Record T>
std::expected<T, std::string> object_from_text(std::string_view text) {
    auto node = parse_node(text);
    if (!node) return std::unexpected(std::move(node.error()));
    const Reader reader(text, true);
    try {
        if (node->kind != Node::Kind::Object) reader.invalid_type(*node, "struct " + std::string(T::record_name));
        return Codec<T>::read(reader, *node);
    } catch (ReadFailure& failure) {
        return std::unexpected(std::move(failure.message));
    }
}

template <class T>
std::expected<T, std::string> from_node(const Node& node) {
    try {
        return Codec<T>::read(Reader({}, false), node);
    } catch (ReadFailure& failure) {
        return std::unexpected(std::move(failure.message));
    }
}

// Reads an already parsed value; one that nests kRecursionLimit levels deep is refused with
// "recursion limit exceeded".
template <class T, class J>
    requires std::same_as<J, Json> || std::same_as<J, OrderedJson>
std::expected<T, std::string> from_value(const J& value) {
    try {
        return Codec<T>::read(Reader({}, false), borrowing_node(value));
    } catch (ReadFailure& failure) {
        return std::unexpected(std::move(failure.message));
    }
}

// Parses free-form JSON text; a repeated key keeps its last value.
std::expected<Json, std::string> parse(std::string_view text);
std::expected<OrderedJson, std::string> parse_ordered(std::string_view text);

// The longest number a text from outside may hold: a longer one is refused with "<this> (more than N
// characters) at line L column C" before any of the text is read (the library's reader would take time and
// memory out of proportion to its length, and no value anybody sends is one).
inline constexpr std::size_t kLongestNumber = 1024;
inline constexpr std::string_view kNumberTooLong = "too long a number";
// A number beyond what a double holds (1e400): "<this> at line L column C", at its first character for a
// text from outside, before any of the text is read.
inline constexpr std::string_view kNumberOutOfRange = "number out of range";

// Parses JSON text from outside the program (a request body, a page message, a peer's or a child's reply,
// a stored value read back) with nlohmann's grammar and error texts ("[json.exception.parse_error.101]
// ..."); a value that nests kRecursionLimit levels deep is refused with "recursion limit exceeded at line
// L column C", a number longer than kLongestNumber characters with kNumberTooLong and one beyond a double with
// kNumberOutOfRange, before any of it is built.
std::expected<Json, std::string> parse_external(std::string_view text);

// Strings, and lists of byte values, of at least this many characters are read whole by
// parse_external_bulk.
inline constexpr std::size_t kLongStringFrom = 64 * 1024;
// The subtypes of the binary values that parse_external_bulk makes of a long string of Base64 text and of a
// long list of byte values. Read as a record (json_to_node, from_value, ipc::ArgReader), such a value is
// its Base64 text, or its list of numbers, again.
inline constexpr std::uint64_t kDecodedBase64 = 0xB64;
inline constexpr std::uint64_t kByteList = 0xB17E;

// How many values parse_external_bulk builds of one text at most, unless told otherwise. A list read into
// its bytes counts as one value there; read as a record rather than as bytes, it is built value by value,
// and one of more values than this is refused there with kTooManyValues.
inline constexpr std::size_t kMaxBulkValues = 131'072;
// The refusals of a text for what it would build: "<this> (more than N) at line L column C".
inline constexpr std::string_view kTooManyValues = "too many values";
inline constexpr std::string_view kListTooLong = "too long a list of byte values";

// What parse_external_bulk reads whole, and how much it builds at most.
struct BulkLimits {
    // Strings and lists of byte values of at least this many characters (at least 1) are read whole.
    std::size_t long_from = kLongStringFrom;
    // A text that would build more values is refused (kTooManyValues) before it builds the next one.
    std::size_t max_values = kMaxBulkValues;
    // A list read into bytes that holds more values refuses the text (kListTooLong) before any is kept.
    std::size_t max_list_bytes = std::numeric_limits<std::size_t>::max();
};

// parse_external for a text that may carry a file's worth of bytes as one string of Base64 or as one list
// of byte values (a call's arguments), at a cost bounded by the text's size and `limits`. A string of at
// least `long_from` characters of printable ASCII or UTF-8 and JSON's escapes is read whole rather than a
// character at a time; such a value that is Base64 text (crypto::base64_decode's rules, no escape but "\/")
// is decoded as it is read and kept as its bytes, any other is built in one piece. A list whose text holds at
// least `long_from` characters and nothing but integers 0 to 255 (written without sign, fraction, exponent or
// leading zero) is read into its bytes. Those bytes are bulk_bytes; every other value is given as
// parse_external gives it. Refuses the texts parse_external refuses, with its messages, except that a
// fault found after a long string or list is placed as if it were empty (a smaller column, the value left
// out of "last read"); refuses too a text that would build more than the limits allow.
std::expected<Json, std::string> parse_external_bulk(std::string_view text, BulkLimits limits = {});

// The bytes of a value that parse_external_bulk read whole from Base64 text or a list of byte values; null
// for any other value.
const std::vector<std::uint8_t>* bulk_bytes(const Json& value);

// "recursion limit exceeded" for an already built value that nests kRecursionLimit levels deep; looks no
// deeper than that.
std::expected<void, std::string> check_depth(const Json& value);
std::expected<void, std::string> check_depth(const OrderedJson& value);

// The string member `key` of an object; nothing when the value is no object, or the member is missing or
// not a string.
std::optional<std::string> string_member(const Json& value, std::string_view key);

// Compact text: no spaces, shortest round-trip floats, non-ASCII unescaped.
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);
// Two-space indentation, "key": value.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

// Sorts the keys of every object, at every depth.
Json sorted(const OrderedJson& value);

template <class T>
OrderedJson to_ordered(const T& value) {
    return Codec<T>::write(value);
}

template <class T>
Json to_value(const T& value) {
    return sorted(Codec<T>::write(value));
}

template <class T>
std::string to_text(const T& value) {
    return dump(Codec<T>::write(value));
}

}  // namespace nuvra::json_record
