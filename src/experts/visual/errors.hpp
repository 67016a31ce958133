#pragma once

// The visual expert's one error type, shared by its request checks, decision records and contract.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cloud/cloud_client.hpp"

namespace nuvra {

class VisualAgentError {
public:
    enum class Kind : std::uint8_t { InvalidRequest, Cloud, InvalidDecision };

    static VisualAgentError invalid_request(std::string detail) {
        return VisualAgentError(Kind::InvalidRequest, std::move(detail));
    }
    static VisualAgentError cloud(CloudClientError error) { return VisualAgentError(std::move(error)); }
    static VisualAgentError invalid_decision(std::string detail) {
        return VisualAgentError(Kind::InvalidDecision, std::move(detail));
    }

    Kind kind() const { return kind_; }
    // The detail of InvalidRequest and InvalidDecision; empty for Cloud.
    const std::string& detail() const { return detail_; }
    // The cloud client's error of Cloud; absent for the other kinds.
    const std::optional<CloudClientError>& cloud_error() const { return cloud_; }

    // "invalid visual request: {}", the cloud error's own text, or
    // "美工语义路由返回结果不符合执行协议：{}".
    std::string display() const;

    bool operator==(const VisualAgentError&) const = default;

private:
    VisualAgentError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    explicit VisualAgentError(CloudClientError error) : kind_(Kind::Cloud), cloud_(std::move(error)) {}

    Kind kind_;
    std::string detail_;
    std::optional<CloudClientError> cloud_;
};

template <class T>
using VisualResult = std::expected<T, VisualAgentError>;

}  // namespace nuvra
