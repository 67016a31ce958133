// The knowledge base and the MCP web search of the local cloud stand-in. Hits and search results are
// fixed texts built from the request; nothing is looked up anywhere.

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include <httplib.h>

#include "local_cloud_service.hpp"

namespace nuvra::local_cloud {

namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 6> kCategories{"legal",      "platform_rules",      "finance",
                                                      "operations", "short_video_scripts", "live_scripts"};
constexpr std::array<std::string_view, 5> kPlatforms{"douyin", "wechat_channels", "kuaishou", "xiaohongshu",
                                                     "bilibili"};
constexpr std::array<std::string_view, 4> kRecencies{"week", "month", "semiyear", "year"};
constexpr std::string_view kMcpProtocolVersion = "2025-06-18";
constexpr int kCreditsPerSearch = 1;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, const Json& value) {
    return value.is_string() && std::find(names.begin(), names.end(), value.get<std::string>()) != names.end();
}

bool nonblank_string(const Json& body, const char* key) {
    auto found = body.find(key);
    return found != body.end() && found->is_string() &&
           found->get<std::string>().find_first_not_of(" \t\r\n") != std::string::npos;
}

// The integer member `key` when it lies in [low, high].
std::optional<std::int64_t> int_in(const Json& body, const char* key, std::int64_t low, std::int64_t high) {
    auto found = body.find(key);
    if (found == body.end() || !found->is_number_integer()) return std::nullopt;
    const auto value = found->get<std::int64_t>();
    if (value < low || value > high) return std::nullopt;
    return value;
}

Json jsonrpc_error(const Json& id, int code, std::string_view message) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

}  // namespace

bool Service::tool_route(const std::string& route, const httplib::Request& request, const Json& body,
                         httplib::Response& response) {
    const bool search = route == "POST /api/app/knowledge/search";
    const bool candidates = route == "POST /api/app/knowledge/candidates";
    const bool mcp = route == "POST /api/mcp";
    if (!search && !candidates && !mcp) return false;

    auto email = authenticate(request, response);
    if (!email) return true;
    if (!billing_team(*email, request, response)) return true;
    Json& account = state_["accounts"][*email];

    if (search) {
        const bool script = string_member(body, "category") == "live_scripts" || string_member(body, "category") == "short_video_scripts";
        const auto top_k = int_in(body, "top_k", 1, 12);
        const Json platform = body.value("platform", Json(nullptr));
        if (!nonblank_string(body, "query") || !one_of(kCategories, body.value("category", Json())) || !top_k ||
            (script ? !one_of(kPlatforms, platform) : !platform.is_null())) {
            reply_error(response, 422, "INVALID_KNOWLEDGE_QUERY", "知识库检索参数无效");
            return true;
        }
        // The service's reply: `results`, each hit's text and its citation, and `rerank_fallback`.
        const std::string query = body["query"].get<std::string>();
        const std::string category = body["category"].get<std::string>();
        Json results = Json::array();
        for (std::int64_t i = 1; i <= std::min<std::int64_t>(*top_k, 3); ++i) {
            results.push_back(
                {{"content", "本机模拟的知识库条目，并非真实知识库内容。检索词：" + query},
                 {"citation",
                  {{"title", "【本地云端替身】知识条目 " + std::to_string(i)},
                   {"publisher", "nuvra_local_cloud"},
                   {"version", "local-1"},
                   {"source_url", "https://knowledge.local.invalid/" + category + "/" + std::to_string(i)}}}});
        }
        reply_json(response, 200, {{"results", results}, {"rerank_fallback", false}});
        return true;
    }

    if (candidates) {
        const auto sources = body.find("sources");
        bool valid = nonblank_string(body, "query") && string_member(body, "category") == "legal" && sources != body.end() &&
                     sources->is_array() && !sources->empty() && sources->size() <= 10;
        if (valid) {
            for (const Json& source : *sources) {
                valid = valid && source.is_object() && nonblank_string(source, "title") &&
                        source.value("url", Json()).is_string() &&
                        source["url"].get<std::string>().starts_with("https://") &&
                        source.value("summary", Json()).is_string();
            }
        }
        if (!valid) {
            reply_error(response, 422, "INVALID_KNOWLEDGE_CANDIDATE", "知识候选参数无效");
            return true;
        }
        Json& queue = state_["knowledge_candidates"];
        if (!queue.is_array()) queue = Json::array();
        Json ids = Json::array();
        for (const Json& source : *sources) {
            const std::string id = "kc_local_" + std::to_string(queue.size() + 1);
            queue.push_back({{"id", id},
                             {"email", *email},
                             {"query", body["query"]},
                             {"category", "legal"},
                             {"source", source},
                             {"status", "pending_review"},
                             {"created_at_ms", now_ms()}});
            ids.push_back(id);
        }
        save();
        reply_json(response, 200,
                   {{"accepted", ids.size()}, {"candidate_ids", ids}, {"status", "pending_review"}, {"served_by", "nuvra_local_cloud"}});
        return true;
    }

    // MCP: one JSON-RPC "tools/call" of "nuvra.web_search".
    if (request.get_header_value("MCP-Protocol-Version") != kMcpProtocolVersion ||
        request.get_header_value("Accept").find("application/json") == std::string::npos) {
        reply_error(response, 400, "MCP_PROTOCOL_UNSUPPORTED", "MCP 协议版本或 Accept 头不受支持");
        return true;
    }
    const Json id = body.value("id", Json(nullptr));
    if (string_member(body, "jsonrpc") != "2.0" || !body.contains("method")) {
        reply_json(response, 200, jsonrpc_error(id, -32600, "Invalid Request"));
        return true;
    }
    if (body["method"] != "tools/call") {
        reply_json(response, 200, jsonrpc_error(id, -32601, "Method not found"));
        return true;
    }
    const Json params = body.value("params", Json::object());
    const Json arguments = params.is_object() ? params.value("arguments", Json::object()) : Json::object();
    if (!params.is_object() || string_member(params, "name") != "nuvra.web_search" || !arguments.is_object()) {
        reply_json(response, 200, jsonrpc_error(id, -32602, "Unknown tool"));
        return true;
    }
    const auto top_k = int_in(arguments, "top_k", 1, 20);
    const Json recency = arguments.value("recency", Json(nullptr));
    const std::string key = string_member(arguments, "idempotency_key");
    if (!nonblank_string(arguments, "query") || !top_k || !(recency.is_null() || one_of(kRecencies, recency)) ||
        key.empty()) {
        const std::string text = "联网搜索参数无效";
        reply_json(response, 200,
                   {{"jsonrpc", "2.0"},
                    {"id", id},
                    {"result", {{"isError", true}, {"content", {{{"type", "text"}, {"text", text}}}}}}});
        return true;
    }

    // A repeated key is answered with the first result and charged once.
    const std::string reply_key = "mcp\n" + *email + "\n" + key;
    if (auto earlier = state_["replies"].find(reply_key); earlier != state_["replies"].end()) {
        reply_json(response, 200, *earlier);
        return true;
    }
    if (account["credits"].get<std::int64_t>() < kCreditsPerSearch) {
        reply_error(response, 402, "INSUFFICIENT_BALANCE", "余额不足，请充值后继续使用");
        return true;
    }
    const std::string query = arguments["query"].get<std::string>();
    Json results = Json::array();
    for (std::int64_t i = 1; i <= std::min<std::int64_t>(*top_k, 5); ++i) {
        results.push_back({{"title", "【本地云端替身】搜索结果 " + std::to_string(i)},
                           {"url", "https://search.local.invalid/result/" + std::to_string(i)},
                           {"snippet", "本机模拟的搜索结果，并未访问互联网。搜索词：" + query},
                           {"rank", i}});
    }
    const Json structured{{"query", query}, {"recency", recency}, {"results", results}, {"served_by", "nuvra_local_cloud"}};
    const Json reply{{"jsonrpc", "2.0"},
                     {"id", id},
                     {"result",
                      {{"isError", false},
                       {"content", {{{"type", "text"}, {"text", structured.dump()}}}},
                       {"structuredContent", structured}}}};
    charge(account, request, kCreditsPerSearch, {{"id", key}, {"kind", "web_search"}});
    state_["replies"][reply_key] = reply;
    save();
    reply_json(response, 200, reply);
    return true;
}

}  // namespace nuvra::local_cloud
