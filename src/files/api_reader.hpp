#pragma once

// The API reader: one GET of a public HTTPS JSON, text or XML interface that the user named. Every
// address the host resolves to must be public, the connection is pinned to the first of them and must
// reach exactly that peer, no proxy or redirect is followed, and at most 2 MiB of body is kept.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/http.hpp"
#include "common/json_record.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {

struct ApiReadRequest {
    std::string url;

    static constexpr std::string_view record_name = "ApiReadRequest";
    static constexpr auto record_fields() { return std::tuple{json_record::field("url", &ApiReadRequest::url)}; }
};

struct ApiReadOutput {
    std::string url;
    std::uint16_t status = 0;
    std::string content_type;
    json_record::Json body;
    bool truncated = false;

    static constexpr std::string_view record_name = "ApiReadOutput";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("url", &ApiReadOutput::url),
                          json_record::field("status", &ApiReadOutput::status),
                          json_record::field("contentType", &ApiReadOutput::content_type),
                          json_record::field("body", &ApiReadOutput::body),
                          json_record::field("truncated", &ApiReadOutput::truncated)};
    }
};

class ApiReadError {
  public:
    enum class Kind : std::uint8_t { InvalidRequest, RequestFailed, InvalidResponse };

    ApiReadError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    std::string display() const;

  private:
    Kind kind_;
    std::string message_;
};

template <class T>
using ApiReadResult = std::expected<T, ApiReadError>;

namespace api_reader {

inline constexpr std::string_view kToolId = "api.read";
inline constexpr std::size_t kMaxBodyBytes = 2'097'152;
inline constexpr std::string_view kUserAgent = "NuvraAI-Finance-API-Reader/1.0";
inline constexpr std::string_view kPrivateAddress =
    "private, local, link-local, or non-routable API addresses are not allowed";

// The URL the reader fetches, as the rules accept it.
struct Target {
    std::string url;   // serialised: scheme and host in lower case, IPv6 compressed, "/" for an empty path
    std::string host;  // lower case; an IPv6 literal without its brackets
    std::uint16_t port = 443;
    std::optional<http::IpAddress> literal;  // the host, when it is an IP address
};

// Steps up to the port: the URL trimmed, parsed, https without credentials, with a host.
ApiReadResult<Target> target(std::string_view url);

// The address rule is common/http's: public addresses only, the connection pinned to the first.
struct Options {
    http::Resolver resolve = http::system_resolve;
    std::function<bool(const http::IpAddress&)> allowed = http::is_public;
    std::filesystem::path extra_ca_file;  // certificates trusted besides the system's
};

// The whole read with its resolver, address rule and trust taken from `options`.
ApiReadResult<ApiReadOutput> read_with(const ApiReadRequest& request, const Options& options);
// The whole read with the system resolver, the address rule and the system's trust. Blocks.
ApiReadResult<ApiReadOutput> read(const ApiReadRequest& request);

// The "api.read" tool definition.
ToolDefinition definition();

}  // namespace api_reader

}  // namespace nuvra
