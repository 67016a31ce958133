#pragma once

// The one error type of a routed expert, shared by its request checks, its router and its decision
// contract: the request refused, the cloud call failed, or the model's output refused. The expert names
// its error with the display texts of its two refusals:
//
//   using FinanceAgentError =
//       routing::RouteError<"invalid finance request: {}", "finance router returned invalid output: {}">;

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/cloud_client.hpp"
#include "common/text.hpp"

namespace nuvra::routing {

// A text given as a template argument: a string literal.
template <std::size_t N>
struct FixedText {
    constexpr FixedText(const char (&text)[N]) { std::copy_n(text, N, chars); }
    constexpr std::string_view view() const { return {chars, N - 1}; }

    char chars[N];
};

// An expert's error, whose two refusals display as their texts, each with one "{}" for the message.
template <FixedText InvalidRequestText, FixedText InvalidOutputText>
class RouteError {
  public:
    enum class Kind : std::uint8_t { InvalidRequest, Cloud, InvalidOutput };

    static RouteError invalid_request(std::string message) {
        return RouteError(Kind::InvalidRequest, std::move(message));
    }
    static RouteError cloud(CloudClientError error) { return RouteError(std::move(error)); }
    static RouteError invalid_output(std::string message) {
        return RouteError(Kind::InvalidOutput, std::move(message));
    }

    Kind kind() const { return kind_; }
    // The message of InvalidRequest and InvalidOutput; empty for Cloud.
    const std::string& message() const { return message_; }
    // The cloud client's error of Cloud; absent for the other kinds.
    const std::optional<CloudClientError>& cloud_error() const { return cloud_; }

    // The refusal's text with its message, or the cloud error's own text.
    std::string display() const {
        switch (kind_) {
            case Kind::InvalidRequest: return text::fill(InvalidRequestText.view(), message_);
            case Kind::Cloud: return cloud_ ? cloud_->display() : std::string();
            case Kind::InvalidOutput: return text::fill(InvalidOutputText.view(), message_);
        }
        return {};
    }

    bool operator==(const RouteError&) const = default;

  private:
    RouteError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    explicit RouteError(CloudClientError error) : kind_(Kind::Cloud), cloud_(std::move(error)) {}

    Kind kind_;
    std::string message_;
    std::optional<CloudClientError> cloud_;
};

}  // namespace nuvra::routing
