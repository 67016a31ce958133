// The five definitions of the file and data tools: what their schemas let through, and that the
// registry takes them.

#include <gtest/gtest.h>

#include "files/definitions.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;

bool valid(const Json& schema, const Json& instance) { return tool_registry::validate_json(schema, instance).has_value(); }

TEST(ToolDefinitions, TheRegistryTakesAllFiveWithTheirPolicies) {
    ToolRegistry registry;
    for (auto build : {&file_tools::file_read_definition, &file_tools::file_write_definition,
                       &file_tools::library_delete_definition, &data_tools::data_read_definition,
                       &data_tools::data_write_definition}) {
        const ToolDefinition d = build();
        EXPECT_TRUE(registry.register_tool(d)) << d.id;
    }
    const auto write = file_tools::file_write_definition();
    EXPECT_EQ(write.permissions, std::vector<std::string>{"filesystem.write"});
    EXPECT_TRUE(write.destructive);
    EXPECT_EQ(write.execution.idempotency, 1);
    EXPECT_EQ(file_tools::file_read_definition().execution.idempotency, 3);
    EXPECT_FALSE(file_tools::library_delete_definition().execution.cancellable);
    EXPECT_EQ(data_tools::data_read_definition().permissions,
              (std::vector<std::string>{"filesystem.read", "process.media"}));
    EXPECT_EQ(data_tools::data_write_definition().permissions,
              (std::vector<std::string>{"filesystem.read", "filesystem.write", "process.media"}));
    EXPECT_EQ(data_tools::data_write_definition().execution.timeout_ms, 900'000u);
}

TEST(ToolDefinitions, FileSchemasAcceptTheirOperationsAndNothingElse) {
    const Json read = file_tools::file_read_definition().input_schema;
    const Json write = file_tools::file_write_definition().input_schema;
    EXPECT_FALSE(valid(read, {{"operation", "trash"}}));
    EXPECT_TRUE(valid(write, {{"operation", "trash"}, {"query", "shared"}}));
    EXPECT_TRUE(valid(read, {{"operation", "list"}, {"destination", "/x"}, {"conflict", nullptr}}));
    EXPECT_FALSE(valid(write, {{"operation", "copy"}, {"conflict", "replace"}}));
    EXPECT_FALSE(valid(read, {{"operation", "list"}, {"path", "/x"}}));
    EXPECT_FALSE(valid(read, Json::object()));

    const Json output = file_tools::file_read_definition().output_schema;
    const Json ok{{"operation", "list"}, {"paths", {"/a"}}, {"count", 0}, {"content", nullptr},
                  {"entries", Json::array()}, {"skipped", false}};
    EXPECT_TRUE(valid(output, ok));
    Json missing = ok;
    missing.erase("skipped");
    EXPECT_FALSE(valid(output, missing));

    const Json ids = file_tools::library_delete_definition().input_schema;
    Json many = Json::array();
    for (int i = 0; i < 101; ++i) many.push_back("id" + std::to_string(i));
    EXPECT_TRUE(valid(ids, {{"itemIds", {"a", "b"}}}));
    for (const Json& bad : {many, Json::array(), Json{"a", "a"}, Json{""}})
        EXPECT_FALSE(valid(ids, {{"itemIds", bad}})) << bad.dump();
}

TEST(ToolDefinitions, DataSchemasSplitTheOperationsAndCheckTheirFields) {
    const Json read = data_tools::data_read_definition().input_schema;
    const Json write = data_tools::data_write_definition().input_schema;
    EXPECT_FALSE(valid(read, {{"operation", "csv_write"}}));
    EXPECT_FALSE(valid(write, {{"operation", "archive_list"}}));
    EXPECT_TRUE(valid(write, {{"operation", "image_resize"}, {"width", 1}, {"height", nullptr}}));
    EXPECT_FALSE(valid(write, {{"operation", "image_resize"}, {"width", 0}}));
    EXPECT_FALSE(valid(write, {{"operation", "csv_write"}, {"rows", {{"a", 1}}}}));
    EXPECT_FALSE(valid(read, {{"operation", "archive_list"}, {"path", "/x"}}));

    const Json output = data_tools::data_write_definition().output_schema;
    EXPECT_TRUE(valid(output, {{"operation", "archive_create"}, {"source", nullptr}, {"destination", "/a.zip"},
                               {"count", 2}, {"details", Json::object()}}));
    EXPECT_FALSE(valid(output, {{"operation", "archive_create"}, {"source", nullptr}, {"destination", nullptr},
                                {"count", -1}, {"details", 1}}));
}

}  // namespace
}  // namespace nuvra
