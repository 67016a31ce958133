// The tool contracts of the canvas jobs: "nuvra.canvas_job" and "nuvra.video_reverse".

#include "jobs/canvas_connector.hpp"

namespace nuvra::canvas_connector {

using json_record::Json;

namespace {

Json text_schema(std::optional<std::uint32_t> max_length) {
    Json schema = {{"type", "string"}, {"minLength", 1}};
    if (max_length) schema["maxLength"] = *max_length;
    return schema;
}

}  // namespace

Json job_input_schema(Json intent_schema, std::optional<std::uint32_t> id_limit,
                      std::optional<std::uint32_t> version_limit) {
    return {
        {"type", "object"},
        {"additionalProperties", false},
        {"required",
         {"localTaskId", "clientTaskId", "intent", "schemaVersion", "capabilityVersion", "inputs", "options",
          "idempotencyKey"}},
        {"properties",
         {{"localTaskId", text_schema(id_limit)},
          {"clientTaskId", text_schema(id_limit)},
          {"intent", std::move(intent_schema)},
          {"schemaVersion", {{"const", "1.0"}}},
          {"capabilityVersion", text_schema(version_limit)},
          {"inputs", {{"type", "object"}}},
          {"options", {{"type", "object"}}},
          {"idempotencyKey", text_schema(id_limit)}}},
    };
}

Json job_output_schema() {
    return {
        {"type", "object"},
        {"required", {"job_id", "status"}},
        {"properties",
         {{"job_id", {{"type", "string"}}},
          {"client_task_id", {{"type", "string"}}},
          {"intent", {{"type", "string"}}},
          {"status",
           {{"enum", {"queued", "pending", "running", "retrying", "cancelling", "cancelled", "succeeded", "failed"}}}},
          {"progress", {{"type", "integer"}, {"minimum", 0}, {"maximum", 100}}},
          {"attempt", {{"type", "integer"}, {"minimum", 1}}},
          {"billing_status", {{"enum", {"estimated", "reserved", "settled", "released"}}}}}},
    };
}

ToolDefinition canvas_tool_definition() {
    ToolDefinition definition =
        tool_registry::builtin_definition(kCanvasToolId, "Nuvra云端画布", "nuvra-canvas-connector",
                                          "通过稳定业务意图创建和管理Nuvra云端画布任务",
                                          {"cloud.nuvra", "filesystem.read", "filesystem.write"});
    definition.execution.timeout_ms = 900'000;
    definition.execution.retry = ToolRetryPolicy{
        3, 2'000, 10'000, 2.0,
        {ToolErrorCode::NetworkError, ToolErrorCode::DependencyUnavailable, ToolErrorCode::Timeout}};
    definition.execution.max_concurrency = 4;
    definition.execution.cancellable = true;
    definition.execution.idempotency = 2;
    definition.input_schema =
        job_input_schema({{"enum", {"main_image", "detail_images", "image_edit", "video_reverse", "xiaohongshu_copy"}}},
                         128, 32);
    definition.output_schema = job_output_schema();
    definition.destructive = false;
    definition.risk_level = 1;
    definition.side_effect_level = 4;
    return definition;
}

ToolDefinition video_reverse_tool_definition() {
    ToolDefinition definition = canvas_tool_definition();
    definition.id = std::string(kVideoReverseToolId);
    definition.name = "视频反推分析";
    definition.description = "上传一个已绑定视频并调用Nuvra画布返回结构化反推结果";
    definition.permissions = {"cloud.nuvra", "filesystem.read"};
    definition.input_schema = job_input_schema({{"const", "video_reverse"}}, 128, 32);
    return definition;
}

ToolErrorCode tool_error_code(const CanvasConnectorError& error) {
    using K = CanvasConnectorError::Kind;
    switch (error.kind()) {
        case K::InvalidArgument:
        case K::CapabilityChanged: return ToolErrorCode::InvalidArgument;
        case K::AuthRequired: return ToolErrorCode::AuthRequired;
        case K::InsufficientBalance: return ToolErrorCode::PermissionDenied;
        case K::Conflict:
        case K::NotReady: return ToolErrorCode::Conflict;
        case K::Network: return ToolErrorCode::NetworkError;
        case K::Unavailable: return ToolErrorCode::DependencyUnavailable;
        case K::Api:
            if (error.status() == 403) return ToolErrorCode::PermissionDenied;
            if (error.status() == 429) return ToolErrorCode::RateLimited;
            if (error.status() == 408) return ToolErrorCode::Timeout;
            if (error.status() >= 500 && error.status() <= 599) return ToolErrorCode::DependencyUnavailable;
            return ToolErrorCode::InternalError;
        case K::Protocol:
        case K::Store:
        case K::Io:
        case K::Checksum: return ToolErrorCode::InternalError;
    }
    return ToolErrorCode::InternalError;
}

}  // namespace nuvra::canvas_connector
