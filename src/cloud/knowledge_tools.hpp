#pragma once

// The knowledge base of the cloud service as two gated tools: the search of one knowledge category
// ("nuvra.knowledge_search") and the hand-over of web sources to the review queue of the experience
// library ("nuvra.knowledge_candidates"). The client operations are CloudClient members defined here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_client.hpp"
#include "common/json_record.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {

namespace knowledge_tools {
inline constexpr std::string_view kSearchToolId = "nuvra.knowledge_search";
inline constexpr std::string_view kCandidatesToolId = "nuvra.knowledge_candidates";
inline constexpr std::string_view kToolVersion = tool_registry::kBuiltinToolVersion;
inline constexpr std::string_view kSearchPath = "/app/knowledge/search";
inline constexpr std::string_view kCandidatesPath = "/app/knowledge/candidates";
}  // namespace knowledge_tools

// One search within a knowledge category and, for the two script categories, a content platform.
struct KnowledgeSearchRequest {
    std::string query;
    std::string category;
    std::optional<std::string> platform;
    std::uint64_t top_k = 0;

    static constexpr std::string_view record_name = "KnowledgeSearchRequest";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("query", &KnowledgeSearchRequest::query),
                          json_record::field("category", &KnowledgeSearchRequest::category),
                          json_record::field("platform", &KnowledgeSearchRequest::platform),
                          json_record::field("topK", &KnowledgeSearchRequest::top_k)};
    }

    // {"category", "platform" (null when absent), "query", "topK"}, values unchanged: the tool input.
    nlohmann::json to_json() const;
};

struct KnowledgeCandidateSource {
    std::string title;
    std::string url;
    std::string summary;
    std::optional<std::string> publisher;

    static constexpr std::string_view record_name = "KnowledgeCandidateSource";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("title", &KnowledgeCandidateSource::title),
                          json_record::field("url", &KnowledgeCandidateSource::url),
                          json_record::field("summary", &KnowledgeCandidateSource::summary),
                          json_record::field("publisher", &KnowledgeCandidateSource::publisher)};
    }

    // {"publisher" (null when absent), "summary", "title", "url"}, values unchanged.
    nlohmann::json to_json() const;
};

// Web sources found for a legal question, for the service's review queue.
struct KnowledgeCandidatesRequest {
    std::string query;
    std::string category;
    std::vector<KnowledgeCandidateSource> sources;

    static constexpr std::string_view record_name = "KnowledgeCandidatesRequest";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("query", &KnowledgeCandidatesRequest::query),
                          json_record::field("category", &KnowledgeCandidatesRequest::category),
                          json_record::field("sources", &KnowledgeCandidatesRequest::sources)};
    }

    // {"category", "query", "sources"}, nothing trimmed: both the tool input and the request body.
    nlohmann::json to_json() const;
};

ToolDefinition knowledge_search_definition();
ToolDefinition knowledge_candidates_definition();

}  // namespace nuvra
