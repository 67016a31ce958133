#include "files/api_reader.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "common/http.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"

namespace nuvra {

std::string ApiReadError::display() const {
    switch (kind_) {
        case Kind::InvalidRequest: return fmt::format("invalid API read request: {}", message_);
        case Kind::RequestFailed: return fmt::format("API request failed: {}", message_);
        case Kind::InvalidResponse: return fmt::format("API response is invalid: {}", message_);
    }
    return message_;
}

namespace api_reader {

namespace {

using Json = json_record::Json;
using Kind = ApiReadError::Kind;

ApiReadError invalid_request(std::string_view message) { return {Kind::InvalidRequest, std::string(message)}; }
ApiReadError invalid_response(std::string_view message) { return {Kind::InvalidResponse, std::string(message)}; }

constexpr std::string_view kInvalidUrl = "a valid HTTPS URL is required";
constexpr std::string_view kCredentials = "only credential-free HTTPS URLs are allowed";
constexpr std::string_view kHostRequired = "URL host is required";

std::array<std::uint8_t, 4> v4_at(const IpAddress& address, std::size_t offset) {
    return {address.bytes[offset], address.bytes[offset + 1], address.bytes[offset + 2], address.bytes[offset + 3]};
}

bool is_public_v4(std::array<std::uint8_t, 4> a) {
    if (a[0] == 0 || a[0] == 10 || a[0] == 127) return false;
    if (a[0] == 169 && a[1] == 254) return false;
    if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;
    if (a[0] == 192 && a[1] == 168) return false;
    if ((a[0] & 0xF0) == 224) return false;
    if (a == std::array<std::uint8_t, 4>{255, 255, 255, 255}) return false;
    return true;
}

bool zero(const IpAddress& address, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        if (address.bytes[i] != 0) return false;
    return true;
}

// "host:port:address" for libcurl's resolve list; an IPv6 address in brackets.
std::string pin(const Target& target, const IpAddress& address) {
    return address.v6 ? fmt::format("{}:{}:[{}]", target.host, target.port, address.text())
                      : fmt::format("{}:{}:{}", target.host, target.port, address.text());
}

// The content type as received when it is visible ASCII and tabs only, else "application/octet-stream".
std::string content_type_of(const http::Response& head) {
    auto value = head.header("content-type");
    if (!value) return "application/octet-stream";
    for (char c : *value) {
        const auto u = static_cast<unsigned char>(c);
        if (c != '\t' && (u < 0x20 || u > 0x7E)) return "application/octet-stream";
    }
    return std::string(*value);
}

bool accepted_content_type(std::string_view type) {
    return type.find("json") != std::string_view::npos || type.starts_with("text/") ||
           type.find("xml") != std::string_view::npos;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    const std::string owned(text);
    IpAddress address;
    if (::inet_pton(AF_INET, owned.c_str(), address.bytes.data()) == 1) return address;
    address.v6 = true;
    if (::inet_pton(AF_INET6, owned.c_str(), address.bytes.data()) == 1) return address;
    return std::nullopt;
}

std::string IpAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

bool is_public(const IpAddress& address) {
    if (!address.v6) return is_public_v4(v4_at(address, 0));
    const auto& b = address.bytes;
    if (zero(address, 0, 16)) return false;                                  // ::
    if (zero(address, 0, 15) && b[15] == 1) return false;                    // ::1
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;                 // fe80::/10
    if ((b[0] & 0xFE) == 0xFC) return false;                                 // fc00::/7
    if (b[0] == 0xFF) return false;                                          // ff00::/8
    // Addresses that carry an IPv4 address are judged by it too.
    const bool mapped = zero(address, 0, 10) && b[10] == 0xFF && b[11] == 0xFF;  // ::ffff:0:0/96
    const bool compatible = zero(address, 0, 12);                                // ::/96
    const bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B;
    const bool nat64_well_known = nat64 && zero(address, 4, 12);                 // 64:ff9b::/96
    const bool nat64_local = nat64 && b[4] == 0x00 && b[5] == 0x01;              // 64:ff9b:1::/48
    if ((mapped || compatible || nat64_well_known || nat64_local) && !is_public_v4(v4_at(address, 12))) return false;
    // A /48 local-use NAT64 prefix puts the IPv4 address around the reserved octet 8.
    if (nat64_local && !is_public_v4({b[6], b[7], b[9], b[10]})) return false;
    if (b[0] == 0x20 && b[1] == 0x02 && !is_public_v4(v4_at(address, 2))) return false;  // 2002::/16
    return true;
}

ApiReadResult<Target> target(std::string_view given) {
    const std::string_view trimmed = text::trim(given);
    auto parsed = http::parse_url(trimmed);
    if (!parsed) {
        // "https://", "https:///path", "https://?q": the authority is empty.
        const std::string head = text::ascii_lower(trimmed.substr(0, 8));
        if (head == "https://" && (trimmed.size() == 8 || std::string_view("/?#").find(trimmed[8]) != std::string_view::npos))
            return std::unexpected(invalid_request(kHostRequired));
        return std::unexpected(invalid_request(kInvalidUrl));
    }
    if (parsed->scheme != "https" || !parsed->user.empty() || !parsed->password.empty())
        return std::unexpected(invalid_request(kCredentials));
    if (parsed->host.empty() || parsed->host == "[]") return std::unexpected(invalid_request(kHostRequired));

    Target result;
    result.port = parsed->port == 0 ? 443 : parsed->port;
    std::string host_in_url;
    if (parsed->host.front() == '[') {
        const std::string inner = parsed->host.substr(1, parsed->host.size() - 2);
        auto address = IpAddress::parse(inner);
        if (!address || !address->v6) return std::unexpected(invalid_request(kInvalidUrl));
        result.literal = address;
        result.host = address->text();
        host_in_url = "[" + result.host + "]";
    } else {
        result.host = parsed->host;  // lower case, numeric IPv4 forms already dotted
        if (auto address = IpAddress::parse(result.host); address && !address->v6) result.literal = address;
        host_in_url = result.host;
    }
    result.url = fmt::format("https://{}{}{}{}{}", host_in_url,
                             parsed->default_port ? std::string() : fmt::format(":{}", result.port), parsed->path,
                             parsed->query.empty() ? "" : "?" + parsed->query,
                             parsed->fragment.empty() ? "" : "#" + parsed->fragment);
    return result;
}

std::expected<std::vector<IpAddress>, std::string> system_resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        return std::unexpected(fmt::format("cannot resolve {}: {}", host, ::gai_strerror(rc)));
    std::vector<IpAddress> addresses;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        IpAddress address;
        if (entry->ai_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            std::memcpy(address.bytes.data(), &v4->sin_addr, 4);
        } else if (entry->ai_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            address.v6 = true;
            std::memcpy(address.bytes.data(), &v6->sin6_addr, 16);
        } else {
            continue;
        }
        addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return addresses;
}

ApiReadResult<ApiReadOutput> read_with(const ApiReadRequest& request, const Options& options) {
    auto checked = target(request.url);
    if (!checked) return std::unexpected(checked.error());

    std::vector<IpAddress> addresses;
    if (checked->literal) {
        addresses.push_back(*checked->literal);
    } else {
        auto resolved = options.resolve(checked->host, checked->port);
        if (!resolved) return std::unexpected(ApiReadError(Kind::RequestFailed, resolved.error()));
        addresses = std::move(*resolved);
    }
    if (addresses.empty()) return std::unexpected(invalid_request(kPrivateAddress));
    for (const IpAddress& address : addresses)
        if (!options.allowed(address)) return std::unexpected(invalid_request(kPrivateAddress));
    const IpAddress& peer = addresses.front();

    http::Request call(http::Method::Get, checked->url);
    call.connect_timeout = std::chrono::seconds(10);
    call.timeout = std::chrono::seconds(30);
    call.redirects = http::RedirectPolicy::None;
    call.https_only = true;
    call.user_agent = std::string(kUserAgent);
    call.extra_ca_file = options.extra_ca_file;
    call.no_proxy = true;
    if (!checked->literal) call.resolve.push_back(pin(*checked, peer));

    std::optional<ApiReadError> refused;
    bool head_seen = false;
    std::string content_type;
    std::string body;
    bool truncated = false;
    auto on_head = [&](const http::Response& head) {
        head_seen = true;
        // The connection must have reached the address that was checked, whatever came between.
        if (IpAddress::parse(head.peer_address) != peer) {
            refused = ApiReadError(Kind::RequestFailed,
                                   fmt::format("the connection reached {} instead of the checked address {}",
                                               head.peer_address.empty() ? "an unknown peer" : head.peer_address,
                                               peer.text()));
            return false;
        }
        if (head.status >= 300 && head.status <= 399) {
            refused = invalid_response("redirects are not followed; provide the final HTTPS API URL");
            return false;
        }
        if (!head.ok()) {
            refused = invalid_response(fmt::format("HTTP {}", head.status));
            return false;
        }
        if (auto length = head.header("content-length")) {
            std::uint64_t declared = 0;
            const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
            if (ec == std::errc::result_out_of_range || (ec == std::errc() && declared > kMaxBodyBytes)) {
                refused = invalid_response("response exceeds the 2 MiB read-only limit");
                return false;
            }
        }
        content_type = content_type_of(head);
        if (!accepted_content_type(content_type)) {
            refused = invalid_response("only JSON, text, and XML responses are supported");
            return false;
        }
        return true;
    };
    auto on_chunk = [&](std::string_view chunk) {
        const std::size_t room = kMaxBodyBytes + 1 - body.size();
        body.append(chunk.substr(0, room));
        if (body.size() > kMaxBodyBytes) {
            body.resize(kMaxBodyBytes);
            truncated = true;
            return false;
        }
        return true;
    };
    auto response = http::stream_chunks(call, on_chunk, on_head);
    if (refused) return std::unexpected(*refused);
    if (!response) {
        return std::unexpected(ApiReadError(head_seen ? Kind::InvalidResponse : Kind::RequestFailed,
                                            response.error().display()));
    }

    Json parsed_body;
    if (content_type.find("json") != std::string::npos) {
        auto parsed = json_record::parse_external(body);
        if (!parsed) return std::unexpected(invalid_response(parsed.error()));
        parsed_body = std::move(*parsed);
    } else {
        parsed_body = text::lossy_utf8(body);
    }
    return ApiReadOutput{checked->url, static_cast<std::uint16_t>(response->status), std::move(content_type),
                         std::move(parsed_body), truncated};
}

ApiReadResult<ApiReadOutput> read(const ApiReadRequest& request) { return read_with(request, Options{}); }

ToolDefinition definition() {
    ToolDefinition definition;
    definition.id = std::string(kToolId);
    definition.name = "公开 API 读取";
    definition.module = "nuvra-api-reader";
    definition.version = "2.0.0";
    definition.contract_version = std::string(tool_registry::kContractVersion);
    definition.minimum_core_version = "2.0.0";
    definition.description = "读取用户明确提供的公开 HTTPS JSON/文本接口";
    definition.permissions = {"network.request"};
    definition.execution.timeout_ms = 30'000;
    definition.execution.retry = ToolRetryPolicy{1, 0, 0, 1.0, {}};
    definition.execution.max_concurrency = 2;
    definition.execution.cancellable = true;
    definition.execution.idempotency = 3;
    definition.side_effect_level = 3;
    definition.risk_level = 1;
    definition.destructive = false;
    definition.input_schema =
        Json{{"type", "object"},
             {"additionalProperties", false},
             {"required", {"url"}},
             {"properties", {{"url", {{"type", "string"}, {"format", "uri"}, {"pattern", "^https://"}}}}}};
    definition.output_schema = Json{{"type", "object"},
                                    {"additionalProperties", false},
                                    {"required", {"url", "status", "contentType", "body", "truncated"}},
                                    {"properties",
                                     {{"url", {{"type", "string"}}},
                                      {"status", {{"type", "integer"}}},
                                      {"contentType", {{"type", "string"}}},
                                      {"body", Json::object()},
                                      {"truncated", {{"type", "boolean"}}}}}};
    return definition;
}

}  // namespace api_reader

}  // namespace nuvra
