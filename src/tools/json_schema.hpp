#pragma once

// A compact JSON Schema validator with draft 2020-12 semantics for the keywords our tool schemas use:
//   type (a name or an array of names), enum, const, oneOf, properties, required, additionalProperties,
//   items (one schema for every element), minItems, maxItems, uniqueItems, minLength, maxLength
//   (counted in Unicode scalar values), pattern (ECMAScript, unanchored), minimum, maximum,
//   exclusiveMinimum, exclusiveMaximum.
// The annotation keywords description, title, $comment, default, examples and format are accepted and
// do not take part in validation; $schema is accepted only when it names draft 2020-12.
//
// Compilation stands in for the meta-schema check: a keyword outside the list above, or a known keyword
// in a form the draft does not allow (items as an array, a negative length, a pattern that does not
// compile, ...), refuses the whole schema. Subschemas may be booleans; the caller decides whether the
// root may be one.
//
// A schema or an instance that nests json_record::kRecursionLimit levels deep is refused as a whole with
// "recursion limit exceeded" (for an instance: one error at the root).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuvra::json_schema {

using Json = nlohmann::json;

// One failed keyword: where in the instance, which keyword in the schema (both RFC 6901 pointers, empty
// for the root) and what was wrong.
struct ValidationError {
    std::string instance_pointer;
    std::string schema_pointer;
    std::string message;

    bool operator==(const ValidationError&) const = default;
};

struct Node;

class Schema {
public:
    // The compiled form, or a description of the first problem found in the schema.
    static std::expected<Schema, std::string> compile(const Json& schema);

    // Every failed keyword, in schema order, depth first; empty when the instance is valid.
    std::vector<ValidationError> validate(const Json& instance) const;
    bool is_valid(const Json& instance) const;

private:
    explicit Schema(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
    std::shared_ptr<const Node> root_;
};

// "~" and "/" escaped as RFC 6901 asks, for one reference token.
std::string escape_pointer_token(std::string_view token);

}  // namespace nuvra::json_schema
