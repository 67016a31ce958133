#pragma once

// The store manager's one error type, and the small helpers that its router, decision contract, record
// checks and category resolver share: the reply-text rule, the JSON cut, the optional-text cleaner and
// the history filter.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/cloud_client.hpp"

namespace nuvra {

class StoreManagerAgentError {
public:
    enum class Kind : std::uint8_t { InvalidRequest, Cloud, InvalidOutput };

    static StoreManagerAgentError invalid_request(std::string message) {
        return StoreManagerAgentError(Kind::InvalidRequest, std::move(message));
    }
    static StoreManagerAgentError cloud(CloudClientError error) { return StoreManagerAgentError(std::move(error)); }
    static StoreManagerAgentError invalid_output(std::string message) {
        return StoreManagerAgentError(Kind::InvalidOutput, std::move(message));
    }

    Kind kind() const { return kind_; }
    // The message of InvalidRequest and InvalidOutput; empty for Cloud.
    const std::string& message() const { return message_; }
    // The cloud client's error of Cloud; absent for the other kinds.
    const std::optional<CloudClientError>& cloud_error() const { return cloud_; }

    // "invalid store manager request: {}", the cloud error's own text, or
    // "store manager router returned invalid output: {}".
    std::string display() const;

    bool operator==(const StoreManagerAgentError&) const = default;

private:
    StoreManagerAgentError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    explicit StoreManagerAgentError(CloudClientError error) : kind_(Kind::Cloud), cloud_(std::move(error)) {}

    Kind kind_;
    std::string message_;
    std::optional<CloudClientError> cloud_;
};

template <class T>
using StoreManagerResult = std::expected<T, StoreManagerAgentError>;

namespace store_manager_agent {

// The reply's text, trimmed: the first of `output_text`, `text`, `content` and
// `/response/choices/0/message/content` that is a string with a non-blank character.
std::optional<std::string> response_text(const nlohmann::json& reply);

// The text from its first "{" through its last "}". InvalidOutput "JSON object start is missing",
// "JSON object end is missing" or "JSON object delimiters are reversed", tested in that order.
StoreManagerResult<std::string_view> extract_json(std::string_view text);

// None for none or a blank text; the trimmed text otherwise.
std::optional<std::string> clean(const std::optional<std::string>& text);

// Chat messages of the history block keep at most this many characters of their trimmed content.
inline constexpr std::size_t kHistoryContentChars = 12000;

// One history entry as a chat message {"content", "role"}: only objects whose `role` is "user" or
// "assistant" and whose `content` is a non-blank string survive, the content trimmed and cut to its
// first 12000 characters; every other key is dropped.
std::optional<nlohmann::json> normalize_history(const nlohmann::json& entry);

}  // namespace store_manager_agent
}  // namespace nuvra
