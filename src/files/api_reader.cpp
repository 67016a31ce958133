#include "files/api_reader.hpp"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "common/http.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"

namespace nuvra {

std::string ApiReadError::display() const {
    switch (kind_) {
        case Kind::InvalidRequest: return fmt::format("invalid API read request: {}", json_record::shown_plain(message_));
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
        auto address = http::IpAddress::parse(inner);
        if (!address || !address->v6) return std::unexpected(invalid_request(kInvalidUrl));
        result.literal = address;
        result.host = address->text();
        host_in_url = "[" + result.host + "]";
    } else {
        result.host = parsed->host;  // lower case, numeric IPv4 forms already dotted
        if (auto address = http::IpAddress::parse(result.host); address && !address->v6) result.literal = address;
        host_in_url = result.host;
    }
    result.url = fmt::format("https://{}{}{}{}{}", host_in_url,
                             parsed->default_port ? std::string() : fmt::format(":{}", result.port), parsed->path,
                             parsed->query.empty() ? "" : "?" + parsed->query,
                             parsed->fragment.empty() ? "" : "#" + parsed->fragment);
    return result;
}

ApiReadResult<ApiReadOutput> read_with(const ApiReadRequest& request, const Options& options) {
    auto checked = target(request.url);
    if (!checked) return std::unexpected(checked.error());

    http::Request call(http::Method::Get, checked->url);
    call.connect_timeout = std::chrono::seconds(10);
    call.timeout = std::chrono::seconds(30);
    call.redirects = http::RedirectPolicy::None;
    call.https_only = true;
    call.user_agent = std::string(kUserAgent);
    call.extra_ca_file = options.extra_ca_file;
    call.no_proxy = true;
    call.addresses = http::AddressRule{options.resolve, options.allowed, {}};

    std::optional<ApiReadError> refused;
    bool head_seen = false;
    std::string content_type;
    std::string body;
    bool truncated = false;
    auto on_head = [&](const http::Response& head) {
        head_seen = true;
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
    if (!response && response.error().kind() == http::HttpError::Kind::Refused)
        return std::unexpected(invalid_request(kPrivateAddress));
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
    ToolDefinition definition =
        tool_registry::builtin_definition(kToolId, "公开 API 读取", "nuvra-api-reader",
                                          "读取用户明确提供的公开 HTTPS JSON/文本接口", {"network.request"});
    // One attempt.
    definition.execution = {
        .timeout_ms = 30'000, .max_concurrency = 2, .cancellable = true, .idempotency = 3};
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
