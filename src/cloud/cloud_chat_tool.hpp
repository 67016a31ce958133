#pragma once

// The free-form model chat as the gated tool "cloud.chat": its definition, the tool input written from
// the chat request, the tool error of a failed chat, and the reply text kept in the expert's memory.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/cloud_client.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {

namespace cloud_chat_tool {
inline constexpr std::string_view kToolId = "cloud.chat";
inline constexpr std::string_view kToolVersion = "2.0.0";
}  // namespace cloud_chat_tool

ToolDefinition cloud_chat_definition();

// The stored form of a chat request: `model`, `prompt`, `messages` and `taskId` always (null when
// absent), `extraPayload` only when present.
nlohmann::json cloud_model_request_input(const CloudModelRequest& request);

// The audit row's error for a failed chat: the cloud error's text, with the code and retry flag of its kind.
ToolError cloud_chat_tool_error(const CloudClientError& error);

// The plain reply text of a model reply, trimmed: `output_text`, `text`, `content`, then the first
// choice's message content (a text, or the joined `text` parts). Nothing when none is a non-blank text.
std::optional<std::string> cloud_reply_text(const nlohmann::json& reply);

}  // namespace nuvra
