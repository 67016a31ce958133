#pragma once

// The copywriter's one error type, shared by its router and its decision contract, with the two small
// helpers the contract builds on.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cloud/cloud_client.hpp"
#include "experts/routing/router.hpp"

namespace nuvra {

class CopywriterAgentError {
public:
    enum class Kind : std::uint8_t { InvalidRequest, Cloud, InvalidResponse };

    static CopywriterAgentError invalid_request(std::string reason) {
        return CopywriterAgentError(Kind::InvalidRequest, std::move(reason));
    }
    static CopywriterAgentError cloud(CloudClientError error) { return CopywriterAgentError(std::move(error)); }
    static CopywriterAgentError invalid_response(std::string reason) {
        return CopywriterAgentError(Kind::InvalidResponse, std::move(reason));
    }

    Kind kind() const { return kind_; }
    // The reason of InvalidRequest and InvalidResponse; empty for Cloud.
    const std::string& reason() const { return reason_; }
    // The cloud client's error of Cloud; absent for the other kinds.
    const std::optional<CloudClientError>& cloud_error() const { return cloud_; }

    // "invalid copywriter request: {}", the cloud error's own text, or
    // "copywriter router returned invalid output: {}".
    std::string display() const;

    bool operator==(const CopywriterAgentError&) const = default;

private:
    CopywriterAgentError(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
    explicit CopywriterAgentError(CloudClientError error) : kind_(Kind::Cloud), cloud_(std::move(error)) {}

    Kind kind_;
    std::string reason_;
    std::optional<CloudClientError> cloud_;
};

template <class T>
using CopywriterResult = std::expected<T, CopywriterAgentError>;

namespace copywriter_agent {

// None for none or a text of white space only (U+3000 included); the trimmed text otherwise.
using routing::clean;

// The InvalidResponse error that carries `reason`: every refusal of the decision contract.
CopywriterAgentError invalid(std::string reason);

}  // namespace copywriter_agent
}  // namespace nuvra
