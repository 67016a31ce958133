#pragma once

// The free-form model chat as the gated tool "cloud.chat": its definition, the tool input written from
// the chat request, the tool error of a failed chat, and the reading of a model reply's text, both the
// one a chat keeps in the expert's memory and the one the routed experts decode.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/cloud_client.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {

namespace cloud_chat_tool {
inline constexpr std::string_view kToolId = "cloud.chat";
inline constexpr std::string_view kToolVersion = tool_registry::kBuiltinToolVersion;
}  // namespace cloud_chat_tool

ToolDefinition cloud_chat_definition();

// The stored form of a chat request: `model`, `prompt`, `messages` and `taskId` always (null when
// absent), `extraPayload` only when present.
nlohmann::json cloud_model_request_input(const CloudModelRequest& request);

// The audit row's error for a failed chat: the cloud error's text, with the code and retry flag of its kind.
ToolError cloud_chat_tool_error(const CloudClientError& error);

// Where a model reply keeps its text: the top-level `keys` in order, then the first of `pointers` that
// exists, which decides alone. A hit is a string with a non-blank character, returned trimmed; where
// `joins_parts`, a list at the pointer is read as the `text` strings of its parts joined by
// `part_separator`.
struct ReplyPlaces {
    std::span<const std::string_view> keys;
    std::span<const std::string_view> pointers;
    bool joins_parts = false;
    // With `joins_parts`: the part types whose text is taken; empty takes every part with a text.
    std::span<const std::string_view> part_types = {};
    std::string_view part_separator = "\n";
};

namespace cloud_chat_tool {
inline constexpr std::array<std::string_view, 3> kReplyKeys{"output_text", "text", "content"};
inline constexpr std::array<std::string_view, 1> kReplyPointers{"/response/choices/0/message/content"};
// `output_text`, `text`, `content`, then the first choice's message content as a text.
inline constexpr ReplyPlaces kReplyPlaces{kReplyKeys, kReplyPointers};
// The same, where the first choice's message content may also be a list of parts: the reply text a chat
// keeps in the expert's memory.
inline constexpr ReplyPlaces kMemoryReplyPlaces{kReplyKeys, kReplyPointers, true};
}  // namespace cloud_chat_tool

// The reply text of a model reply from its `places`. Nothing when none holds a non-blank text.
std::optional<std::string> cloud_reply_text(const nlohmann::json& reply, const ReplyPlaces& places);

// None unless `value` is a string with a non-blank character; that string trimmed otherwise.
std::optional<std::string> non_blank_text(const nlohmann::json& value);

}  // namespace nuvra
