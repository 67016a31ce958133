#include "cloud/knowledge_tools.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"

namespace nuvra {

namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 6> kCategories{"legal",      "platform_rules",      "finance",
                                                      "operations", "short_video_scripts", "live_scripts"};
constexpr std::array<std::string_view, 5> kPlatforms{"douyin", "wechat_channels", "kuaishou", "xiaohongshu",
                                                     "bilibili"};
constexpr std::size_t kMaxQueryChars = 4000;
constexpr std::uint64_t kMaxSearchHits = 12;
constexpr std::size_t kMaxCandidateSources = 10;
constexpr std::size_t kMaxUrlBytes = 4000;
constexpr std::size_t kMaxSummaryChars = 4000;
constexpr std::string_view kSecureScheme = "https://";

bool is_script_category(std::string_view category) {
    return category == "live_scripts" || category == "short_video_scripts";
}

bool query_fits(std::string_view query) {
    const std::size_t chars = text::count_chars(text::trim(query));
    return chars >= 1 && chars <= kMaxQueryChars;
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

template <std::size_t N>
Json enum_of(const std::array<std::string_view, N>& names) {
    Json values = Json::array();
    for (std::string_view name : names) values.push_back(name);
    return values;
}

ToolDefinition cloud_tool(std::string_view id, std::string_view name, std::string_view description,
                          std::uint32_t max_concurrency) {
    ToolDefinition definition =
        tool_registry::builtin_definition(id, name, "nuvra-cloud", description, {"cloud.nuvra"});
    definition.output_schema = Json{{"type", "object"}};
    definition.execution.timeout_ms = 30'000;
    definition.execution.retry = ToolRetryPolicy{1, 0, 0, 1.0, {}};
    definition.execution.max_concurrency = max_concurrency;
    return definition;
}

}  // namespace

Json KnowledgeSearchRequest::to_json() const {
    return Json{{"query", query}, {"category", category}, {"platform", optional_text(platform)}, {"topK", top_k}};
}

Json KnowledgeCandidateSource::to_json() const {
    return Json{{"title", title}, {"url", url}, {"summary", summary}, {"publisher", optional_text(publisher)}};
}

Json KnowledgeCandidatesRequest::to_json() const {
    Json written_sources = Json::array();
    for (const KnowledgeCandidateSource& source : sources) written_sources.push_back(source.to_json());
    return Json{{"query", query}, {"category", category}, {"sources", std::move(written_sources)}};
}

ToolDefinition knowledge_search_definition() {
    ToolDefinition definition =
        cloud_tool(knowledge_tools::kSearchToolId, "Nuvra知识库检索", "通过Nuvra本站认证代理检索内部知识库", 8);
    Json platforms = enum_of(kPlatforms);
    platforms.insert(platforms.begin(), nullptr);
    definition.input_schema = Json{
        {"type", "object"},
        {"additionalProperties", false},
        {"required", {"query", "category", "topK"}},
        {"properties",
         {{"query", {{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxQueryChars}}},
          {"category", {{"enum", enum_of(kCategories)}}},
          {"platform", {{"enum", std::move(platforms)}}},
          {"topK", {{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxSearchHits}}}}}};
    // A read of the service's data: no local side effect, safe to repeat.
    definition.execution.cancellable = true;
    definition.execution.idempotency = 3;
    definition.risk_level = 1;
    definition.side_effect_level = 0;
    return definition;
}

ToolDefinition knowledge_candidates_definition() {
    ToolDefinition definition = cloud_tool(knowledge_tools::kCandidatesToolId, "联网知识候选暂存",
                                           "将联网来源暂存到经验库审核队列，不进入正式知识库", 4);
    definition.input_schema = Json{
        {"type", "object"},
        {"additionalProperties", false},
        {"required", {"query", "category", "sources"}},
        {"properties",
         {{"query", {{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxQueryChars}}},
          {"category", {{"const", "legal"}}},
          {"sources",
           {{"type", "array"}, {"minItems", 1}, {"maxItems", kMaxCandidateSources}, {"items", {{"type", "object"}}}}}}}};
    // Writes to the service's review queue; nothing local, nothing published.
    definition.execution.cancellable = false;
    definition.execution.idempotency = 1;
    definition.risk_level = 1;
    definition.side_effect_level = 1;
    return definition;
}

// ---------------------------------------------------------------- the client operations

// The service's reply goes back unchanged: `results` [{`content`, `citation` {`title`, `publisher`,
// `version`, `source_url`}}] and `rerank_fallback`, as the page reads them.
CloudResult<Json> CloudClient::search_knowledge(const KnowledgeSearchRequest& request) const {
    const auto refuse = [] { return std::unexpected(CloudClientError::invalid_argument("invalid knowledge query")); };
    if (!query_fits(request.query)) return refuse();
    if (!text::one_of(request.category, kCategories)) return refuse();
    if (request.top_k < 1 || request.top_k > kMaxSearchHits) return refuse();
    const bool script = is_script_category(request.category);
    if (script ? !(request.platform && text::one_of(*request.platform, kPlatforms))
               : request.platform.has_value())
        return refuse();

    const Json body{{"query", std::string(text::trim(request.query))},
                    {"category", request.category},
                    {"platform", script ? Json(*request.platform) : Json(nullptr)},
                    {"top_k", request.top_k}};
    return post_authenticated(knowledge_tools::kSearchPath, body, cloud_bounds::kKnowledge);
}

CloudResult<Json> CloudClient::store_knowledge_candidates(const KnowledgeCandidatesRequest& request) const {
    if (!query_fits(request.query) || request.category != "legal")
        return std::unexpected(CloudClientError::invalid_argument("invalid legal knowledge candidate"));
    if (request.sources.empty() || request.sources.size() > kMaxCandidateSources)
        return std::unexpected(CloudClientError::invalid_argument("knowledge candidates require 1 to 10 sources"));
    for (const KnowledgeCandidateSource& source : request.sources) {
        const bool valid = !text::is_blank(source.title) && source.url.size() >= kSecureScheme.size() &&
                           source.url.size() <= kMaxUrlBytes && source.url.starts_with(kSecureScheme) &&
                           text::count_chars(source.summary) <= kMaxSummaryChars;
        if (!valid) return std::unexpected(CloudClientError::invalid_argument("knowledge candidate source is invalid"));
    }
    return post_authenticated(knowledge_tools::kCandidatesPath, request.to_json(), cloud_bounds::kKnowledge);
}

}  // namespace nuvra
