#pragma once

// The store manager's one error type, shared by its router, decision contract, record checks and
// category resolver.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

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

}  // namespace nuvra
