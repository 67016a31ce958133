#include "tools/json_schema.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <regex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/json_record.hpp"
#include "common/text.hpp"

namespace nuvra::json_schema {

namespace {

enum TypeBit : unsigned {
    kNull = 1u << 0,
    kBoolean = 1u << 1,
    kObject = 1u << 2,
    kArray = 1u << 3,
    kNumber = 1u << 4,
    kString = 1u << 5,
    kInteger = 1u << 6,
};

constexpr std::pair<std::string_view, unsigned> kTypeNames[] = {
    {"null", kNull},     {"boolean", kBoolean}, {"object", kObject}, {"array", kArray},
    {"number", kNumber}, {"string", kString},   {"integer", kInteger},
};

constexpr std::string_view kDraft202012 = "https://json-schema.org/draft/2020-12/schema";

bool is_whole(const Json& value) {
    if (value.is_number_integer()) return true;
    if (!value.is_number_float()) return false;
    const double d = value.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
}

unsigned instance_type(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return kNull;
        case Json::value_t::boolean: return kBoolean;
        case Json::value_t::object: return kObject;
        case Json::value_t::array: return kArray;
        case Json::value_t::string: return kString;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return kNumber | kInteger;
        case Json::value_t::number_float: return is_whole(value) ? (kNumber | kInteger) : kNumber;
        default: return 0;
    }
}

// -1, 0 or 1 for a numeric instance against a numeric limit; exact for two integers.
int compare_numbers(const Json& a, const Json& b) {
    if (a.is_number_integer() && b.is_number_integer()) {
        const bool a_neg = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
        const bool b_neg = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
        if (a_neg != b_neg) return a_neg ? -1 : 1;
        if (a_neg) {
            const auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        const auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    const double x = a.get<double>(), y = b.get<double>();
    return x < y ? -1 : (x > y ? 1 : 0);
}

std::string brief(const Json& value) {
    std::string text = value.dump();
    if (text::count_chars(text) > 64) text = std::string(text::truncate_chars(text, 61)) + "...";
    return text;
}

}  // namespace

struct Node {
    bool is_boolean = false;
    bool boolean_value = true;
    std::string pointer;  // of this schema within the root

    std::optional<unsigned> types;
    std::optional<std::vector<Json>> enum_values;
    std::optional<Json> const_value;
    std::vector<Node> one_of;
    bool has_one_of = false;
    std::vector<std::pair<std::string, Node>> properties;
    std::vector<std::string> required;
    std::unique_ptr<Node> additional_properties;
    std::unique_ptr<Node> items;
    std::optional<std::uint64_t> min_items, max_items, min_length, max_length;
    bool unique_items = false;
    std::optional<std::regex> pattern;
    std::string pattern_source;
    std::optional<Json> minimum, maximum, exclusive_minimum, exclusive_maximum;

    const Node* property(std::string_view name) const {
        for (const auto& [key, node] : properties)
            if (key == name) return &node;
        return nullptr;
    }
};

std::string escape_pointer_token(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    for (const char c : token) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

using CompileResult = std::expected<void, std::string>;

std::string at(const std::string& pointer, std::string_view keyword) {
    return pointer + "/" + escape_pointer_token(keyword);
}

std::string where(const std::string& pointer) { return pointer.empty() ? std::string("the root") : pointer; }

std::expected<Node, std::string> compile_node(const Json& schema, std::string pointer);

std::expected<std::uint64_t, std::string> non_negative_integer(const Json& value, const std::string& pointer) {
    if (is_whole(value) && compare_numbers(value, Json(0)) >= 0) {
        if (value.is_number_float()) {
            const double d = value.get<double>();
            if (d >= 18446744073709551616.0) return std::unexpected(fmt::format("{} is too large", pointer));
            return static_cast<std::uint64_t>(d);
        }
        return value.get<std::uint64_t>();
    }
    return std::unexpected(fmt::format("{} must be a non-negative integer", pointer));
}

std::expected<unsigned, std::string> compile_type(const Json& value, const std::string& pointer) {
    auto one = [&](const Json& name) -> std::expected<unsigned, std::string> {
        if (name.is_string()) {
            for (const auto& [known, bit] : kTypeNames)
                if (name.get_ref<const std::string&>() == known) return bit;
        }
        return std::unexpected(fmt::format("{} names an unknown type: {}", pointer, brief(name)));
    };
    if (value.is_string()) return one(value);
    if (!value.is_array() || value.empty())
        return std::unexpected(fmt::format("{} must be a type name or a non-empty array of type names", pointer));
    unsigned bits = 0;
    for (const auto& name : value) {
        auto bit = one(name);
        if (!bit) return bit;
        if (bits & *bit) return std::unexpected(fmt::format("{} repeats a type name", pointer));
        bits |= *bit;
    }
    return bits;
}

CompileResult compile_keyword(Node& node, const std::string& keyword, const Json& value) {
    const std::string pointer = at(node.pointer, keyword);
    if (keyword == "description" || keyword == "title" || keyword == "$comment" || keyword == "format") {
        if (!value.is_string()) return std::unexpected(fmt::format("{} must be a string", pointer));
        return {};
    }
    if (keyword == "default") return {};
    if (keyword == "examples") {
        if (!value.is_array()) return std::unexpected(fmt::format("{} must be an array", pointer));
        return {};
    }
    if (keyword == "$schema") {
        if (!node.pointer.empty() || value != kDraft202012)
            return std::unexpected(fmt::format("{} must name draft 2020-12 at the root", pointer));
        return {};
    }
    if (keyword == "type") {
        auto bits = compile_type(value, pointer);
        if (!bits) return std::unexpected(bits.error());
        node.types = *bits;
        return {};
    }
    if (keyword == "enum") {
        if (!value.is_array()) return std::unexpected(fmt::format("{} must be an array", pointer));
        node.enum_values = value.get<std::vector<Json>>();
        return {};
    }
    if (keyword == "const") {
        node.const_value = value;
        return {};
    }
    if (keyword == "oneOf") {
        if (!value.is_array() || value.empty())
            return std::unexpected(fmt::format("{} must be a non-empty array of schemas", pointer));
        node.has_one_of = true;
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto sub = compile_node(value[i], pointer + "/" + std::to_string(i));
            if (!sub) return std::unexpected(sub.error());
            node.one_of.push_back(std::move(*sub));
        }
        return {};
    }
    if (keyword == "properties") {
        if (!value.is_object()) return std::unexpected(fmt::format("{} must be an object of schemas", pointer));
        for (const auto& [name, sub_schema] : value.items()) {
            auto sub = compile_node(sub_schema, at(pointer, name));
            if (!sub) return std::unexpected(sub.error());
            node.properties.emplace_back(name, std::move(*sub));
        }
        return {};
    }
    if (keyword == "required") {
        if (!value.is_array()) return std::unexpected(fmt::format("{} must be an array of strings", pointer));
        for (const auto& name : value) {
            if (!name.is_string()) return std::unexpected(fmt::format("{} must be an array of strings", pointer));
            const auto& text = name.get_ref<const std::string&>();
            if (std::find(node.required.begin(), node.required.end(), text) != node.required.end())
                return std::unexpected(fmt::format("{} repeats {}", pointer, text));
            node.required.push_back(text);
        }
        return {};
    }
    if (keyword == "additionalProperties" || keyword == "items") {
        if (keyword == "items" && value.is_array())
            return std::unexpected(fmt::format("{} must be a single schema (array form is not draft 2020-12)", pointer));
        auto sub = compile_node(value, pointer);
        if (!sub) return std::unexpected(sub.error());
        (keyword == "items" ? node.items : node.additional_properties) = std::make_unique<Node>(std::move(*sub));
        return {};
    }
    if (keyword == "minItems" || keyword == "maxItems" || keyword == "minLength" || keyword == "maxLength") {
        auto limit = non_negative_integer(value, pointer);
        if (!limit) return std::unexpected(limit.error());
        auto& slot = keyword == "minItems"    ? node.min_items
                     : keyword == "maxItems"  ? node.max_items
                     : keyword == "minLength" ? node.min_length
                                              : node.max_length;
        slot = *limit;
        return {};
    }
    if (keyword == "uniqueItems") {
        if (!value.is_boolean()) return std::unexpected(fmt::format("{} must be a boolean", pointer));
        node.unique_items = value.get<bool>();
        return {};
    }
    if (keyword == "pattern") {
        if (!value.is_string()) return std::unexpected(fmt::format("{} must be a string", pointer));
        node.pattern_source = value.get<std::string>();
        try {
            node.pattern.emplace(node.pattern_source, std::regex::ECMAScript);
        } catch (const std::regex_error& e) {
            return std::unexpected(fmt::format("{} is not a valid regular expression: {}", pointer, e.what()));
        }
        return {};
    }
    if (keyword == "minimum" || keyword == "maximum" || keyword == "exclusiveMinimum" ||
        keyword == "exclusiveMaximum") {
        if (!value.is_number()) return std::unexpected(fmt::format("{} must be a number", pointer));
        auto& slot = keyword == "minimum"            ? node.minimum
                     : keyword == "maximum"          ? node.maximum
                     : keyword == "exclusiveMinimum" ? node.exclusive_minimum
                                                     : node.exclusive_maximum;
        slot = value;
        return {};
    }
    return std::unexpected(fmt::format("unsupported keyword {} at {}", keyword, where(node.pointer)));
}

std::expected<Node, std::string> compile_node(const Json& schema, std::string pointer) {
    Node node;
    node.pointer = std::move(pointer);
    if (schema.is_boolean()) {
        node.is_boolean = true;
        node.boolean_value = schema.get<bool>();
        return node;
    }
    if (!schema.is_object())
        return std::unexpected(fmt::format("schema at {} must be an object or a boolean", where(node.pointer)));
    for (const auto& [keyword, value] : schema.items()) {
        if (auto compiled = compile_keyword(node, keyword, value); !compiled) return std::unexpected(compiled.error());
    }
    return node;
}

// --- validation

// The instance location as a stack of tokens; only turned into a pointer when a keyword fails.
struct Path {
    struct Token {
        std::string_view key;
        std::size_t index = 0;
        bool is_index = false;
    };
    std::vector<Token> tokens;

    std::string pointer() const {
        std::string out;
        for (const auto& token : tokens) {
            out += '/';
            // A key from outside is shown by an excerpt when it is long.
            out += token.is_index ? std::to_string(token.index)
                                  : json_record::shown_plain(escape_pointer_token(token.key));
        }
        return out;
    }
};

// Collects errors, or only notes that there is one when `errors` is null.
struct Sink {
    std::vector<ValidationError>* errors = nullptr;
    bool failed = false;

    template <class MakeMessage>
    void fail(const Path& path, const Node& node, std::string_view keyword, MakeMessage&& make) {
        failed = true;
        if (errors) errors->push_back({path.pointer(), at(node.pointer, keyword), make()});
    }
    bool collecting() const { return errors != nullptr; }
};

void validate_node(const Node& node, const Json& instance, Path& path, Sink& sink);

bool matches(const Node& node, const Json& instance, Path& path) {
    Sink quiet;
    validate_node(node, instance, path, quiet);
    return !quiet.failed;
}

bool all_unique(const Json& array) {
    const std::size_t n = array.size();
    if (n < 32) {
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j)
                if (array[i] == array[j]) return false;
        return true;
    }
    std::vector<const Json*> sorted;
    sorted.reserve(n);
    for (const auto& element : array) sorted.push_back(&element);
    std::sort(sorted.begin(), sorted.end(), [](const Json* a, const Json* b) { return *a < *b; });
    for (std::size_t i = 1; i < n; ++i)
        if (*sorted[i - 1] == *sorted[i]) return false;
    return true;
}

void validate_numeric(const Node& node, const Json& instance, const Path& path, Sink& sink) {
    if (node.minimum && compare_numbers(instance, *node.minimum) < 0)
        sink.fail(path, node, "minimum",
                  [&] { return fmt::format("{} is less than the minimum of {}", brief(instance), node.minimum->dump()); });
    if (node.maximum && compare_numbers(instance, *node.maximum) > 0)
        sink.fail(path, node, "maximum", [&] {
            return fmt::format("{} is greater than the maximum of {}", brief(instance), node.maximum->dump());
        });
    if (node.exclusive_minimum && compare_numbers(instance, *node.exclusive_minimum) <= 0)
        sink.fail(path, node, "exclusiveMinimum", [&] {
            return fmt::format("{} is not greater than {}", brief(instance), node.exclusive_minimum->dump());
        });
    if (node.exclusive_maximum && compare_numbers(instance, *node.exclusive_maximum) >= 0)
        sink.fail(path, node, "exclusiveMaximum", [&] {
            return fmt::format("{} is not less than {}", brief(instance), node.exclusive_maximum->dump());
        });
}

void validate_string(const Node& node, const std::string& text, const Path& path, Sink& sink) {
    if (node.min_length || node.max_length) {
        const std::size_t length = text::count_chars(text);
        if (node.min_length && length < *node.min_length)
            sink.fail(path, node, "minLength",
                      [&] { return fmt::format("string is shorter than {} characters", *node.min_length); });
        if (node.max_length && length > *node.max_length)
            sink.fail(path, node, "maxLength",
                      [&] { return fmt::format("string is longer than {} characters", *node.max_length); });
    }
    if (node.pattern && !std::regex_search(text, *node.pattern))
        sink.fail(path, node, "pattern",
                  [&] { return fmt::format("string does not match the pattern {}", node.pattern_source); });
}

void validate_array(const Node& node, const Json& array, Path& path, Sink& sink) {
    if (node.min_items && array.size() < *node.min_items)
        sink.fail(path, node, "minItems", [&] { return fmt::format("array has fewer than {} items", *node.min_items); });
    if (node.max_items && array.size() > *node.max_items)
        sink.fail(path, node, "maxItems", [&] { return fmt::format("array has more than {} items", *node.max_items); });
    if (node.unique_items && !all_unique(array))
        sink.fail(path, node, "uniqueItems", [] { return std::string("array has repeated items"); });
    if (node.items) {
        for (std::size_t i = 0; i < array.size(); ++i) {
            path.tokens.push_back({{}, i, true});
            validate_node(*node.items, array[i], path, sink);
            path.tokens.pop_back();
            if (sink.failed && !sink.collecting()) return;
        }
    }
}

void validate_object(const Node& node, const Json& object, Path& path, Sink& sink) {
    for (const auto& name : node.required) {
        if (!object.contains(name))
            sink.fail(path, node, "required", [&] { return fmt::format("required property {} is missing", name); });
    }
    std::vector<std::string_view> unexpected;
    for (const auto& [name, value] : object.items()) {
        const Node* declared = node.property(name);
        const Node* schema = declared ? declared : node.additional_properties.get();
        if (!schema) continue;
        if (!declared && schema->is_boolean && !schema->boolean_value) {
            unexpected.push_back(name);
            continue;
        }
        path.tokens.push_back({name, 0, false});
        validate_node(*schema, value, path, sink);
        path.tokens.pop_back();
        if (sink.failed && !sink.collecting()) return;
    }
    if (!unexpected.empty()) {
        sink.failed = true;
        if (!sink.collecting()) return;
        std::string names;
        for (const auto name : unexpected)
            names += fmt::format("{}{}", names.empty() ? "" : ", ", json_record::shown_plain(name));
        // The failing keyword is additionalProperties itself: the pointer of its false subschema.
        sink.errors->push_back({path.pointer(), node.additional_properties->pointer,
                                fmt::format("additional properties are not allowed ({} unexpected)", names)});
    }
}

void validate_node(const Node& node, const Json& instance, Path& path, Sink& sink) {
    if (node.is_boolean) {
        if (!node.boolean_value) {
            sink.failed = true;
            if (sink.errors) sink.errors->push_back({path.pointer(), node.pointer, "no value is allowed here"});
        }
        return;
    }
    const unsigned kind = instance_type(instance);
    if (node.types && (*node.types & kind) == 0) {
        sink.fail(path, node, "type", [&] {
            std::string expected;
            for (const auto& [name, bit] : kTypeNames)
                if (*node.types & bit) expected += fmt::format("{}{}", expected.empty() ? "" : " or ", name);
            return fmt::format("{} is not of type {}", brief(instance), expected);
        });
        if (!sink.collecting()) return;
    }
    if (node.enum_values &&
        std::find(node.enum_values->begin(), node.enum_values->end(), instance) == node.enum_values->end())
        sink.fail(path, node, "enum", [&] { return fmt::format("{} is not one of the allowed values", brief(instance)); });
    if (node.const_value && instance != *node.const_value)
        sink.fail(path, node, "const",
                  [&] { return fmt::format("{} is not the constant {}", brief(instance), brief(*node.const_value)); });
    if (node.has_one_of) {
        std::size_t valid = 0;
        for (const auto& option : node.one_of) valid += matches(option, instance, path) ? 1 : 0;
        if (valid != 1)
            sink.fail(path, node, "oneOf", [&] {
                return valid == 0 ? std::string("value matches none of the oneOf schemas")
                                  : fmt::format("value matches {} of the oneOf schemas, not exactly one", valid);
            });
    }
    if (kind & kNumber) validate_numeric(node, instance, path, sink);
    if (kind & kString) validate_string(node, instance.get_ref<const std::string&>(), path, sink);
    if (kind & kArray) validate_array(node, instance, path, sink);
    if (kind & kObject) validate_object(node, instance, path, sink);
}

}  // namespace

std::expected<Schema, std::string> Schema::compile(const Json& schema) {
    if (auto depth = json_record::check_depth(schema); !depth) return std::unexpected(std::move(depth.error()));
    auto root = compile_node(schema, "");
    if (!root) return std::unexpected(root.error());
    return Schema(std::make_shared<const Node>(std::move(*root)));
}

std::vector<ValidationError> Schema::validate(const Json& instance) const {
    // Comparing and describing an instance walk all of it.
    if (auto depth = json_record::check_depth(instance); !depth) return {{"", "", std::move(depth.error())}};
    std::vector<ValidationError> errors;
    Path path;
    Sink sink{&errors};
    validate_node(*root_, instance, path, sink);
    return errors;
}

bool Schema::is_valid(const Json& instance) const {
    if (!json_record::check_depth(instance)) return false;
    Path path;
    return matches(*root_, instance, path);
}

}  // namespace nuvra::json_schema
