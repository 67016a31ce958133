// The input and output contracts of the canvas job, video reverse and video generation tools.

#include <gtest/gtest.h>

#include <algorithm>

#include "jobs/canvas_connector.hpp"
#include "jobs/video_connector.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {
namespace {

using json_record::Json;

Json job_input(std::string intent) {
    return {{"localTaskId", "task-1"},  {"clientTaskId", "client-1"}, {"intent", std::move(intent)},
            {"schemaVersion", "1.0"},    {"capabilityVersion", "v1"},  {"inputs", Json::object()},
            {"options", Json::object()}, {"idempotencyKey", "key-1"}};
}

TEST(CanvasDefinitions, InputsFollowEachToolsContract) {
    const ToolDefinition canvas = canvas_connector::canvas_tool_definition();
    const ToolDefinition reverse = canvas_connector::video_reverse_tool_definition();
    const ToolDefinition generate = video_connector::tool_definition();
    auto with = [](Json input, const std::string& key, Json value) {
        if (value.is_null()) {
            input.erase(key);
        } else {
            input[key] = std::move(value);
        }
        return input;
    };
    const struct {
        std::string label;
        const ToolDefinition& tool;
        Json input;
        bool accepted;
    } cases[] = {
        {"canvas: complete", canvas, job_input("main_image"), true},
        {"canvas: a ninth key", canvas, with(job_input("main_image"), "extra", 1), false},
        {"canvas: no options", canvas, with(job_input("main_image"), "options", nullptr), false},
        {"canvas: unknown intent", canvas, job_input("video_generate"), false},
        {"canvas: schema 1.1", canvas, with(job_input("main_image"), "schemaVersion", "1.1"), false},
        {"canvas: empty key", canvas, with(job_input("main_image"), "idempotencyKey", ""), false},
        {"canvas: 129-character task id", canvas, with(job_input("main_image"), "localTaskId", std::string(129, 't')),
         false},
        {"canvas: 33-character version", canvas,
         with(job_input("main_image"), "capabilityVersion", std::string(33, 'v')), false},
        {"reverse: main_image", reverse, job_input("main_image"), false},
        {"reverse: video_reverse", reverse, job_input("video_reverse"), true},
        {"reverse: 129-character task id", reverse,
         with(job_input("video_reverse"), "localTaskId", std::string(129, 't')), false},
        {"reverse: empty key", reverse, with(job_input("video_reverse"), "idempotencyKey", ""), false},
        {"generate: 129-character task id", generate,
         with(job_input("video_generate"), "localTaskId", std::string(129, 't')), true},
        {"generate: 33-character version", generate,
         with(job_input("video_generate"), "capabilityVersion", std::string(33, 'v')), true},
        {"generate: empty key", generate, with(job_input("video_generate"), "idempotencyKey", ""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(tool_registry::validate_json(c.tool.input_schema, c.input).has_value(), c.accepted);
    }
}

TEST(CanvasDefinitions, RunOutputsAndPermissions) {
    const ToolDefinition canvas = canvas_connector::canvas_tool_definition();
    const Json queued{{"job_id", "j"}, {"status", "queued"}, {"extra", true}};
    EXPECT_TRUE(tool_registry::validate_json(canvas.output_schema, queued));
    for (const Json& bad : {Json{{"job_id", "j"}, {"status", "done"}},
                            Json{{"job_id", "j"}, {"status", "running"}, {"progress", 101}},
                            Json{{"job_id", "j"}, {"status", "running"}, {"attempt", 0}}})
        EXPECT_FALSE(tool_registry::validate_json(canvas.output_schema, bad)) << bad.dump();

    auto writes = [](const ToolDefinition& tool) {
        return std::ranges::find(tool.permissions, "filesystem.write") != tool.permissions.end();
    };
    EXPECT_TRUE(writes(canvas));
    EXPECT_FALSE(writes(canvas_connector::video_reverse_tool_definition()));
    EXPECT_TRUE(writes(video_connector::tool_definition()));
}

}  // namespace
}  // namespace nuvra
