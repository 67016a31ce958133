#include "files/definitions.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "files/data_tools.hpp"

namespace nuvra {

namespace {

using Json = json_record::Json;

const Json kNullableString{{"type", {"string", "null"}}};

Json operation_enum(std::span<const std::string_view> operations) {
    Json names = Json::array();
    for (std::string_view op : operations) names.push_back(std::string(op));
    return Json{{"enum", std::move(names)}};
}

// The input of a file or data tool: an object that must name its operation, one of `operations`, and may
// carry a "source" and the other `properties`, nothing else.
Json operation_input_schema(std::span<const std::string_view> operations, Json properties) {
    properties["operation"] = operation_enum(operations);
    properties["source"] = kNullableString;
    return Json{{"type", "object"},
                {"additionalProperties", false},
                {"required", {"operation"}},
                {"properties", std::move(properties)}};
}

ToolDefinition base(std::string_view id, std::string_view name, std::string_view module,
                    std::string_view description, std::vector<std::string> permissions) {
    ToolDefinition definition =
        tool_registry::builtin_definition(id, name, module, description, std::move(permissions));
    definition.execution.retry = ToolRetryPolicy{1, 0, 0, 1.0, {}};
    definition.execution.max_concurrency = 2;
    definition.execution.cancellable = true;
    return definition;
}

}  // namespace

namespace file_tools {

namespace {

// The shared builder of the two file tools: the permission is the tool id itself.
ToolDefinition file_definition(std::string_view id, std::string_view name, std::uint8_t side_effect_level,
                               std::uint8_t risk_level, std::span<const std::string_view> operations) {
    ToolDefinition definition =
        base(id, name, "nuvra-files", "在用户授权目录和任务工作区内执行受控文件操作", {std::string(id)});
    definition.execution.timeout_ms = 120'000;
    definition.execution.idempotency = side_effect_level == 1 ? 3 : 1;
    definition.side_effect_level = side_effect_level;
    definition.risk_level = risk_level;
    definition.destructive = side_effect_level == 5;
    definition.input_schema = operation_input_schema(
        operations, {{"destination", kNullableString},
                     {"content", kNullableString},
                     {"query", kNullableString},
                     {"recursive", {{"type", {"boolean", "null"}}}},
                     {"conflict", {{"enum", {"error", "skip", "overwrite", "rename", nullptr}}}}});
    definition.output_schema = Json{
        {"type", "object"},
        {"additionalProperties", false},
        {"required", {"operation", "paths", "count", "content", "entries", "skipped"}},
        {"properties",
         {{"operation", {{"type", "string"}}},
          {"paths", {{"type", "array"}, {"items", {{"type", "string"}}}}},
          {"count", {{"type", "integer"}, {"minimum", 0}}},
          {"content", kNullableString},
          {"entries", {{"type", "array"}}},
          {"skipped", {{"type", "boolean"}}}}}};
    return definition;
}

}  // namespace

ToolDefinition file_read_definition() {
    static constexpr std::array<std::string_view, 3> kOperations{"list", "read_text", "search"};
    return file_definition(kReadToolId, "读取与搜索文件", 1, 0, kOperations);
}

ToolDefinition file_write_definition() {
    static constexpr std::array<std::string_view, 6> kOperations{"create_directory", "create_file", "copy",
                                                                 "move",             "rename",      "trash"};
    return file_definition(kWriteToolId, "管理文件", 5, 2, kOperations);
}

ToolDefinition library_delete_definition() {
    ToolDefinition definition =
        base(kLibraryDeleteToolId, "删除文件", "nuvra-files",
             "同步删除员工可管理的本地文件、文件库索引和云端存储对象", {"filesystem.write", "cloud.nuvra"});
    definition.execution = {
        .timeout_ms = 120'000, .max_concurrency = 1, .cancellable = false, .idempotency = 1};
    definition.side_effect_level = 5;
    definition.risk_level = 2;
    definition.destructive = false;
    definition.input_schema = Json{
        {"type", "object"},
        {"additionalProperties", false},
        {"required", {"itemIds"}},
        {"properties",
         {{"itemIds",
           {{"type", "array"},
            {"minItems", 1},
            {"maxItems", 100},
            {"uniqueItems", true},
            {"items", {{"type", "string"}, {"minLength", 1}}}}}}}};
    const Json strings{{"type", "array"}, {"items", {{"type", "string"}}}};
    definition.output_schema = Json{{"type", "object"},
                                    {"additionalProperties", false},
                                    {"required", {"deletedIds", "errors"}},
                                    {"properties", {{"deletedIds", strings}, {"errors", strings}}}};
    return definition;
}

}  // namespace file_tools

namespace data_tools {

namespace {

// The shared builder of the two data tools; a side-effect level of 1 makes the reading tool.
ToolDefinition definition(std::string_view id, std::string_view name, std::uint8_t side_effect_level,
                          std::uint8_t risk_level, std::span<const std::string_view> operations) {
    const bool reading = side_effect_level == 1;
    ToolDefinition definition =
        base(id, name, "nuvra-data", "在授权目录内处理压缩包、文档、表格、图片、视频和音频",
             reading ? std::vector<std::string>{"filesystem.read", "process.media"}
                     : std::vector<std::string>{"filesystem.read", "filesystem.write", "process.media"});
    definition.execution.timeout_ms = 900'000;
    definition.execution.idempotency = reading ? 3 : 1;
    definition.side_effect_level = side_effect_level;
    definition.risk_level = risk_level;
    definition.destructive = false;
    const Json strings{{"type", "string"}};
    definition.input_schema = operation_input_schema(
        operations,
        {{"sources", {{"type", {"array", "null"}}, {"items", strings}}},
         {"destination", kNullableString},
         {"rows", {{"type", {"array", "null"}}, {"items", {{"type", "array"}, {"items", strings}}}}},
         {"width", {{"type", {"integer", "null"}}, {"minimum", 1}}},
         {"height", {{"type", {"integer", "null"}}, {"minimum", 1}}},
         {"format", kNullableString}});
    definition.output_schema = Json{{"type", "object"},
                                    {"additionalProperties", false},
                                    {"required", {"operation", "source", "destination", "count", "details"}},
                                    {"properties",
                                     {{"operation", {{"type", "string"}}},
                                      {"source", kNullableString},
                                      {"destination", kNullableString},
                                      {"count", {{"type", "integer"}, {"minimum", 0}}},
                                      {"details", Json::object()}}}};
    return definition;
}

}  // namespace

ToolDefinition data_read_definition() { return definition(kReadToolId, "读取文档和媒体", 1, 0, kReadOperations); }

ToolDefinition data_write_definition() { return definition(kWriteToolId, "处理文档和媒体", 2, 1, kWriteOperations); }

}  // namespace data_tools

}  // namespace nuvra
