#pragma once

// What every routed expert's router does the same way: one model call, the reply's text from its places,
// the decision decoded by the expert, and at most one repair call with the expert's complaint. The expert
// supplies what differs: its model, its error type, its reply places, its decode step and its repair
// instruction (an `Expert`), and for each turn its messages, idempotency keys and, where the expert keeps
// them, the files of its raw replies (a `Turn`). The helpers below serve the experts' decode steps: the
// JSON cut, the optional-text cleaner and the output-schema check.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_chat_tool.hpp"
#include "cloud/cloud_client.hpp"

namespace nuvra::routing {

// The text from its first "{" through its last "}"; otherwise the reason "JSON object start is missing",
// "JSON object end is missing" or `reversed` (the last "}" before the first "{"), tested in that order.
std::expected<std::string_view, std::string> cut_outer_object(
    std::string_view text, std::string_view reversed = "JSON object delimiters are reversed");

// None for none or a blank text; the trimmed text otherwise.
std::optional<std::string> clean(const std::optional<std::string>& text);

// Holds a written decision to its route tool's output schema, so that a refusal still reaches the
// repair call; the reason is the registry's invalid-output text.
std::expected<void, std::string> check_output_schema(const nlohmann::json& schema,
                                                     const nlohmann::json& decision);

// A chat message {"content", "role"}.
nlohmann::json chat_message(std::string_view role, std::string_view content);

// A routing model call: `model`, `prompt`, `messages`, the idempotency key as `taskId`, temperature 0.
CloudModelRequest model_request(std::string_view model, std::string prompt,
                                std::vector<nlohmann::json> messages, std::string key);

// What stays the same in every turn of one routed expert.
template <class DecisionT, class ErrorT>
struct Expert {
    using Decision = DecisionT;
    using Error = ErrorT;

    std::string_view model;  // both calls
    ReplyPlaces reply_places = cloud_chat_tool::kReplyPlaces;
    Error (*cloud_error)(CloudClientError error);
    Error (*invalid_output)(std::string reason);
    // The user message that follows the refused answer in the repair call.
    std::string (*repair_instruction)(const Error& refusal);
    // When set, a system message with this text comes between the refused answer and the instruction.
    std::string (*repair_note)(const Error& refusal) = nullptr;
    // When set, the error of a turn whose repaired answer is refused too; otherwise the second refusal.
    Error (*both_refused)(const Error& first, const Error& repair) = nullptr;
    // When set, takes a reply's text in place of `reply_places`.
    std::optional<std::string> (*reply_text)(const nlohmann::json& reply) = nullptr;
    // The output error's reason when the repair reply has no text.
    std::string_view repair_without_text = "repair response has no text content";
};

// The two idempotency keys of a turn.
struct CallKeys {
    std::string first;
    std::string repair;
};

// Where a turn keeps the text of its first and of its repair reply, for inspection only: each file holds
// the latest such reply of any turn that names it.
struct RawReplyFiles {
    std::filesystem::path first;
    std::filesystem::path repair;
};

// Replaces `file` with `text`: its directory is made when missing, and the file, readable by its owner
// only, is renamed into place, so a link standing there is replaced and never followed. A failure
// changes nothing else and is ignored.
void keep_raw_reply(const std::filesystem::path& file, std::string_view text);

// One turn: the messages of the first call and what the expert decodes a reply text with.
template <class Decision, class Error>
struct Turn {
    std::string prompt;  // the model request's `prompt`
    std::vector<nlohmann::json> messages;
    CallKeys keys;
    std::function<std::expected<Decision, Error>(std::string_view reply_text)> decode;
    std::optional<RawReplyFiles> raw_replies;  // none: the replies are not kept
};

template <class Decision, class Error>
std::optional<std::string> expert_reply_text(const Expert<Decision, Error>& expert, const nlohmann::json& reply) {
    return expert.reply_text ? expert.reply_text(reply) : cloud_reply_text(reply, expert.reply_places);
}

// Routes one turn: one model call, and one repair call when the first answer is refused. The repair call
// sees the model's whole first answer and the refusal; a cloud error of either call ends the turn.
// Blocks for the length of the calls.
template <class Decision, class Error>
std::expected<Decision, Error> route(const CloudClient& cloud, const Expert<Decision, Error>& expert,
                                     Turn<Decision, Error> turn) {
    auto first = cloud.chat(model_request(expert.model, turn.prompt, turn.messages, turn.keys.first));
    if (!first) return std::unexpected(expert.cloud_error(std::move(first.error())));
    const auto first_text = expert_reply_text(expert, *first);
    if (!first_text) return std::unexpected(expert.invalid_output("response has no text content"));
    if (turn.raw_replies) keep_raw_reply(turn.raw_replies->first, *first_text);

    auto decided = turn.decode(*first_text);
    if (decided) return decided;

    turn.messages.push_back(chat_message("assistant", *first_text));
    if (expert.repair_note) turn.messages.push_back(chat_message("system", expert.repair_note(decided.error())));
    turn.messages.push_back(chat_message("user", expert.repair_instruction(decided.error())));
    auto repaired = cloud.chat(model_request(expert.model, std::move(turn.prompt), std::move(turn.messages),
                                             std::move(turn.keys.repair)));
    if (!repaired) return std::unexpected(expert.cloud_error(std::move(repaired.error())));
    const auto repaired_text = expert_reply_text(expert, *repaired);
    if (!repaired_text) return std::unexpected(expert.invalid_output(std::string(expert.repair_without_text)));
    if (turn.raw_replies) keep_raw_reply(turn.raw_replies->repair, *repaired_text);
    auto repaired_decision = turn.decode(*repaired_text);
    if (!repaired_decision && expert.both_refused)
        return std::unexpected(expert.both_refused(decided.error(), repaired_decision.error()));
    return repaired_decision;
}

}  // namespace nuvra::routing
