#include "cloud/cloud_chat_tool.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"
#include "tools/gated_call.hpp"

namespace nuvra {

namespace {

using Json = nlohmann::json;
using Kind = CloudClientError::Kind;

using gated_call::Retry;

constexpr std::array<gated_call::CloudCode, 5> kChatCloudCodes{{
    {Kind::InvalidArgument, ToolErrorCode::InvalidArgument, Retry::Never},
    {Kind::NotLoggedIn, ToolErrorCode::AuthRequired, Retry::Never},
    {Kind::AuthExpired, ToolErrorCode::AuthRequired, Retry::Never},
    {Kind::InsufficientBalance, ToolErrorCode::PermissionDenied, Retry::Never},
    {Kind::Offline, ToolErrorCode::NetworkError, Retry::Always},
}};

// The `text` strings of the object parts, joined by `separator`.
bool typed_as(const Json& part, std::span<const std::string_view> types) {
    if (types.empty()) return true;
    const auto type = part.find("type");
    if (type == part.end() || !type->is_string()) return false;
    const auto& name = type->get_ref<const std::string&>();
    return std::find(types.begin(), types.end(), name) != types.end();
}

std::string joined_parts(const Json& parts, std::span<const std::string_view> types, std::string_view separator) {
    std::string joined;
    bool first = true;
    for (const Json& part : parts) {
        if (!part.is_object() || !typed_as(part, types)) continue;
        const auto text = part.find("text");
        if (text == part.end() || !text->is_string()) continue;
        if (!first) joined += separator;
        joined += text->get_ref<const std::string&>();
        first = false;
    }
    return joined;
}

}  // namespace

ToolDefinition cloud_chat_definition() {
    ToolDefinition definition =
        tool_registry::builtin_definition(cloud_chat_tool::kToolId, "Nuvra云端对话模型", "nuvra-cloud",
                                          "通过Nuvra网站计费接口调用云端文本模型", {"cloud.nuvra"});
    definition.input_schema = Json{{"type", "object"},
                                   {"additionalProperties", false},
                                   {"required", {"prompt"}},
                                   {"properties",
                                    {{"model", {{"type", {"string", "null"}}}},
                                     {"prompt", {{"type", "string"}}},
                                     {"messages", {{"type", {"array", "null"}}, {"items", {{"type", "object"}}}}},
                                     {"taskId", {{"type", {"string", "null"}}}},
                                     {"extraPayload", {{"type", {"object", "null"}}}}}}};
    definition.output_schema = Json{{"type", "object"}};
    // A paid model call, replayed by the chat's own idempotency key.
    definition.execution = {.timeout_ms = 1'200'000,
                            .retry = ToolRetryPolicy{2, 1'000, 3'000, 2.0, {}},
                            .max_concurrency = 4,
                            .cancellable = true,
                            .idempotency = 2};
    definition.risk_level = 1;
    definition.side_effect_level = 0;
    return definition;
}

Json cloud_model_request_input(const CloudModelRequest& request) {
    Json input{{"model", request.model ? Json(*request.model) : Json(nullptr)},
               {"prompt", request.prompt},
               {"messages", request.messages ? Json(*request.messages) : Json(nullptr)},
               {"taskId", request.task_id ? Json(*request.task_id) : Json(nullptr)}};
    if (request.extra_payload) input["extraPayload"] = *request.extra_payload;
    return input;
}

ToolError cloud_chat_tool_error(const CloudClientError& error) {
    return gated_call::cloud_error(error, error.display(), {kChatCloudCodes, ToolErrorCode::InternalError});
}

std::optional<std::string> cloud_reply_text(const Json& reply, const ReplyPlaces& places) {
    if (reply.is_object()) {
        for (std::string_view key : places.keys) {
            const auto found = reply.find(key);
            if (found == reply.end()) continue;
            if (auto text = non_blank_text(*found)) return text;
        }
    }
    for (std::string_view place : places.pointers) {
        const Json::json_pointer pointer{std::string(place)};
        if (!reply.contains(pointer)) continue;
        const Json& content = reply.at(pointer);
        if (places.joins_parts && content.is_array())
            return non_blank_text(Json(joined_parts(content, places.part_types, places.part_separator)));
        return non_blank_text(content);
    }
    return std::nullopt;
}

std::optional<std::string> non_blank_text(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string_view trimmed = text::trim(value.get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace nuvra
