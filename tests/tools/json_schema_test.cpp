#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/json_schema.hpp"

namespace nuvra::json_schema {
namespace {

const std::filesystem::path kSuite = "/usr/share/json-schema-test-suite/tests/draft7";

// Keywords whose draft-7 meaning is that of draft 2020-12 for the forms we accept.
const char* const kFiles[] = {
    "type",     "enum",      "const",     "oneOf",     "properties", "required",  "additionalProperties",
    "items",    "minItems",  "maxItems",  "uniqueItems", "minLength", "maxLength", "pattern",
    "minimum",  "maximum",   "exclusiveMinimum", "exclusiveMaximum", "boolean_schema", "default",
};

// Groups whose schema leans on a keyword outside our set are skipped, and only for that reason.
const std::set<std::string> kOutsideOurSet = {
    "patternProperties", "additionalItems", "definitions", "$ref", "allOf", "anyOf", "not", "if",
    "dependencies", "propertyNames", "contains", "multipleOf", "minProperties", "maxProperties", "$id"};

bool skipped_for_outside_keyword(const std::string& error) {
    if (error.find("array form is not draft 2020-12") != std::string::npos) return true;  // tuple items
    const std::string prefix = "unsupported keyword ";
    if (!error.starts_with(prefix)) return false;
    const std::string keyword = error.substr(prefix.size(), error.find(' ', prefix.size()) - prefix.size());
    return kOutsideOurSet.contains(keyword);
}

TEST(JsonSchemaSuite, PassesTheDraft7CasesOfOurKeywords) {
    if (!std::filesystem::exists(kSuite)) GTEST_SKIP() << "json-schema-test-suite is not installed";
    int cases = 0;
    for (const char* name : kFiles) {
        std::ifstream in(kSuite / (std::string(name) + ".json"));
        ASSERT_TRUE(in) << name;
        const auto groups = nlohmann::json::parse(in);
        for (const auto& group : groups) {
            const std::string label = std::string(name) + ": " + group["description"].get<std::string>();
            auto schema = Schema::compile(group["schema"]);
            if (!schema) {
                EXPECT_TRUE(skipped_for_outside_keyword(schema.error())) << label << ": " << schema.error();
                continue;
            }
            for (const auto& test : group["tests"]) {
                const bool expected = test["valid"].get<bool>();
                EXPECT_EQ(schema->is_valid(test["data"]), expected) << label << " / " << test["description"];
                EXPECT_EQ(schema->validate(test["data"]).empty(), expected) << label << " / " << test["description"];
                ++cases;
            }
        }
    }
    EXPECT_GE(cases, 190);  // 199 with the Debian 12 suite; guards against skipping everything
}

TEST(JsonSchema, ReportsInstanceAndKeywordPointers) {
    const auto schema = Schema::compile(nlohmann::json::parse(R"({
        "type": "object", "additionalProperties": false, "required": ["query", "a/b"],
        "properties": {
            "query": {"type": "string", "maxLength": 3},
            "a/b": {"type": "array", "items": {"type": "integer", "minimum": 1}},
            "k~": {"enum": [1]}
        }})"));
    ASSERT_TRUE(schema) << schema.error();
    const auto errors = schema->validate(nlohmann::json::parse(R"({"query": "呀呀呀呀", "a/b": [1, 0], "k~": 2, "x": 1})"));
    std::set<std::pair<std::string, std::string>> places;
    for (const auto& e : errors) places.insert({e.instance_pointer, e.schema_pointer});
    const std::set<std::pair<std::string, std::string>> expected = {
        {"/query", "/properties/query/maxLength"},
        {"/a~1b/1", "/properties/a~1b/items/minimum"},
        {"/k~0", "/properties/k~0/enum"},
        {"", "/additionalProperties"},
    };
    EXPECT_EQ(places, expected);
    EXPECT_EQ(errors.size(), 4u);

    // Length counts Unicode scalar values, not bytes.
    EXPECT_TRUE(Schema::compile(nlohmann::json{{"maxLength", 3}})->is_valid("呀呀呀"));

    const auto missing = schema->validate(nlohmann::json::object());
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_EQ(missing[0].instance_pointer, "");
    EXPECT_EQ(missing[0].schema_pointer, "/required");
}

TEST(JsonSchema, RefusesSchemasItCannotHonour) {
    const char* const refused[] = {
        R"({"anyOf": [{}]})",                  // keyword outside the set
        R"({"properties": {"a": {"$ref": "#"}}})",
        R"({"items": [{}, {}]})",              // tuple form
        R"({"type": "text"})",
        R"({"type": []})",
        R"({"minLength": -1})",
        R"({"maxItems": 1.5})",
        R"({"pattern": "("})",
        R"({"required": ["a", "a"]})",
        R"({"oneOf": []})",
        R"({"minimum": "1"})",
        R"({"uniqueItems": 1})",
        R"({"properties": {"a": 1}})",
        R"({"$schema": "http://json-schema.org/draft-07/schema#"})",
    };
    for (const char* text : refused) EXPECT_FALSE(Schema::compile(nlohmann::json::parse(text))) << text;

    const char* const accepted[] = {
        R"({"description": "d", "title": "t", "$comment": "c", "default": 1, "examples": [1], "format": "uri"})",
        R"({"$schema": "https://json-schema.org/draft/2020-12/schema", "type": ["string", "null"]})",
        R"({"properties": {"a": true, "b": false}, "additionalProperties": {"type": "string"}})",
    };
    for (const char* text : accepted) EXPECT_TRUE(Schema::compile(nlohmann::json::parse(text))) << text;
}

TEST(JsonSchema, NestingPastTheLimitIsRefusedWhole) {
    // nlohmann builds these without recursing; comparing or describing them would.
    const auto nested = [](int depth) {
        return nlohmann::json::parse(std::string(static_cast<std::size_t>(depth), '[') +
                                     std::string(static_cast<std::size_t>(depth), ']'));
    };
    const auto schema = Schema::compile(nlohmann::json{{"const", 1}});
    ASSERT_TRUE(schema);
    const std::vector<ValidationError> refused = {{"", "", "recursion limit exceeded"}};
    EXPECT_EQ(schema->validate(nested(10'000)), refused);
    EXPECT_FALSE(schema->is_valid(nested(10'000)));
    const auto at_limit = schema->validate(nested(127));
    ASSERT_EQ(at_limit.size(), 1u);
    EXPECT_EQ(at_limit[0].schema_pointer, "/const");

    std::string deep_schema;
    for (int i = 0; i < 10'000; ++i) deep_schema += R"({"items":)";
    deep_schema += "true" + std::string(10'000, '}');
    EXPECT_EQ(Schema::compile(nlohmann::json::parse(deep_schema)).error(), "recursion limit exceeded");
}

TEST(JsonSchema, UniqueItemsOnLongArrays) {
    const auto schema = Schema::compile(nlohmann::json{{"uniqueItems", true}});
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < 100; ++i) items.push_back({{"n", i}});
    EXPECT_TRUE(schema->is_valid(items));
    items.push_back({{"n", 50.0}});  // equal to {"n": 50}
    EXPECT_FALSE(schema->is_valid(items));
}

}  // namespace
}  // namespace nuvra::json_schema
