#pragma once

// The web search of the cloud service's MCP endpoint as the gated tool "nuvra.web_search": one
// JSON-RPC "tools/call" per search, authenticated, billed and carrying an idempotency key derived from
// the task, the step and the query. The client operation is a CloudClient member defined here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "cloud/cloud_client.hpp"
#include "common/json_record.hpp"
#include "tools/tool_access.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {

namespace web_search_tool {
inline constexpr std::string_view kToolId = "nuvra.web_search";
inline constexpr std::string_view kToolVersion = tool_registry::kBuiltinToolVersion;
inline constexpr std::string_view kMcpPath = "/mcp";
inline constexpr std::string_view kProtocolVersion = "2025-06-18";
}  // namespace web_search_tool

struct WebSearchRequest {
    std::string query;
    std::uint64_t top_k = 0;
    std::optional<std::string> recency;  // "week", "month", "semiyear" or "year"

    static constexpr std::string_view record_name = "WebSearchRequest";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("query", &WebSearchRequest::query),
                          json_record::field("topK", &WebSearchRequest::top_k),
                          json_record::field("recency", &WebSearchRequest::recency)};
    }

    // {"query", "recency" (null when absent), "topK"}, values unchanged: the tool input.
    nlohmann::json to_json() const;
};

// "mcp-web-" and the lower-case hex SHA-256 of the task id, a zero byte, the step id, a zero byte and
// the trimmed query: the same search in the same step is the same request; another query is a new one.
std::string mcp_search_idempotency_key(std::string_view task_id, std::string_view step_id, std::string_view query);

// The JSON-RPC body of one search (keys in ascending order at every level).
nlohmann::json mcp_search_body(const WebSearchRequest& request, std::string_view idempotency_key);

ToolDefinition web_search_definition();

// The page's text for a refusal of the gate: a missing grant means the user switched the search off.
std::string web_search_access_error_message(ToolAccessError error);

}  // namespace nuvra
