#include "cloud/web_search_tool.hpp"

#include <algorithm>
#include <array>

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace nuvra {

namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 4> kRecencies{"week", "month", "semiyear", "year"};
constexpr std::size_t kMaxSearchQueryChars = 2000;
constexpr std::uint64_t kMaxResults = 20;
constexpr std::size_t kMaxKeyBytes = 128;

bool valid_request(const WebSearchRequest& request, std::string_view idempotency_key) {
    const std::size_t chars = text::count_chars(text::trim(request.query));
    if (chars < 1 || chars > kMaxSearchQueryChars) return false;
    if (request.top_k < 1 || request.top_k > kMaxResults) return false;
    if (idempotency_key.empty() || idempotency_key.size() > kMaxKeyBytes) return false;
    return !request.recency || std::find(kRecencies.begin(), kRecencies.end(), *request.recency) != kRecencies.end();
}

}  // namespace

Json WebSearchRequest::to_json() const {
    return Json{{"query", query}, {"topK", top_k}, {"recency", recency ? Json(*recency) : Json(nullptr)}};
}

std::string mcp_search_idempotency_key(std::string_view task_id, std::string_view step_id, std::string_view query) {
    crypto::Sha256 digest;
    digest.update(task_id);
    digest.update(std::string_view("\0", 1));
    digest.update(step_id);
    digest.update(std::string_view("\0", 1));
    digest.update(text::trim(query));
    return "mcp-web-" + digest.finish_hex();
}

Json mcp_search_body(const WebSearchRequest& request, std::string_view idempotency_key) {
    const Json arguments{{"query", std::string(text::trim(request.query))},
                         {"top_k", request.top_k},
                         {"recency", request.recency ? Json(*request.recency) : Json(nullptr)},
                         {"idempotency_key", idempotency_key}};
    return Json{{"jsonrpc", "2.0"},
                {"id", idempotency_key},
                {"method", "tools/call"},
                {"params", {{"name", web_search_tool::kToolId}, {"arguments", arguments}}}};
}

ToolDefinition web_search_definition() {
    ToolDefinition definition = tool_registry::builtin_definition(
        web_search_tool::kToolId, "Nuvra联网搜索", "nuvra-mcp",
        "通过Nuvra MCP 执行已认证、可计费、可幂等重放的网页搜索", {"cloud.nuvra"});
    Json recency = Json::array();
    for (std::string_view name : kRecencies) recency.push_back(name);
    recency.push_back(nullptr);
    definition.input_schema =
        Json{{"type", "object"},
             {"additionalProperties", false},
             {"required", {"query", "topK", "recency"}},
             {"properties",
              {{"query", {{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxSearchQueryChars}}},
               {"topK", {{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxResults}}},
               {"recency", {{"type", {"string", "null"}}, {"enum", std::move(recency)}}}}}};
    definition.output_schema = Json{{"type", "object"}};
    // Billed, but replayed by its key: a repeat answers the first result. One attempt.
    definition.execution = {
        .timeout_ms = 45'000, .max_concurrency = 4, .cancellable = true, .idempotency = 2};
    definition.risk_level = 1;
    definition.side_effect_level = 0;
    return definition;
}

std::string web_search_access_error_message(ToolAccessError error) {
    if (error.kind() == ToolAccessError::Kind::NotAuthorized) return "Nuvra网络搜索已关闭，请在技能菜单中启用后重试。";
    return error.display();
}

// ---------------------------------------------------------------- the client operation

CloudResult<Json> CloudClient::search_web_mcp(const WebSearchRequest& request, std::string_view idempotency_key) const {
    if (!valid_request(request, idempotency_key))
        return std::unexpected(CloudClientError::invalid_argument("invalid MCP web search request"));
    auto session = token();
    if (!session) return std::unexpected(session.error());

    http::Request call = new_request(http::Method::Post, web_search_tool::kMcpPath);
    call.timeout = cloud_bounds::kWebSearch;
    call.header("Authorization", "Bearer " + *session);
    apply_billing_scope(call);
    call.header("Accept", "application/json, text/event-stream");
    call.header("MCP-Protocol-Version", std::string(web_search_tool::kProtocolVersion));
    call.set_json(mcp_search_body(request, idempotency_key));

    auto reply = send(call, true, false);
    if (!reply) return std::unexpected(reply.error());
    if (!reply->is_object() || !reply->contains("result"))
        return std::unexpected(CloudClientError::protocol("MCP response has no result"));
    const Json& result = (*reply)["result"];
    if (!result.is_object()) return std::unexpected(CloudClientError::protocol("MCP search response has no structured content"));
    if (auto flag = result.find("isError"); flag != result.end() && flag->is_boolean() && flag->get<bool>()) {
        const Json::json_pointer first_text("/content/0/text");
        std::string message = "联网搜索执行失败";
        if (result.contains(first_text) && result[first_text].is_string()) message = result[first_text].get<std::string>();
        return std::unexpected(CloudClientError::api(422, std::move(message)));
    }
    if (auto content = result.find("structuredContent"); content != result.end()) return *content;
    return std::unexpected(CloudClientError::protocol("MCP search response has no structured content"));
}

}  // namespace nuvra
