#include "jobs/video_connector.hpp"

#include "jobs/canvas_connector.hpp"

namespace nuvra::video_connector {

ToolDefinition tool_definition() {
    ToolDefinition definition = canvas_connector::canvas_tool_definition();
    definition.id = "nuvra.video_generate";
    definition.name = "直接视频生成";
    definition.description = "直接调用Nuvra视频模型生成单镜头视频，不经过画布工作流";
    definition.input_schema = canvas_connector::job_input_schema({{"const", "video_generate"}}, std::nullopt, std::nullopt);
    return definition;
}

}  // namespace nuvra::video_connector
