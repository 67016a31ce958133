#pragma once

// The records of the cloud image endpoints; the operations are CloudClient::generate_image and
// CloudClient::download_document_image.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_client.hpp"

namespace nuvra {

// One generation request, as the designer and the document images build it.
struct ImageGenerationRequest {
    std::string model;
    std::string prompt;  // must not be blank; sent untrimmed
    std::string size;
    std::string task_id;  // sent trimmed as "X-Nuvra-Task-Id" and "Idempotency-Key"
    std::vector<std::string> reference_asset_ids;  // not empty: an edit of these assets
    std::vector<std::string> shot_prompts;         // sent only when not empty
    std::optional<std::string> intent;
    std::uint8_t n = 1;  // 0 counts as 1

    // The JSON body of "/v1/images/generations" and "/v1/images/edits", keys in ascending order.
    nlohmann::json body() const;
};

// One generated image.
struct DocumentImageResult {
    std::string url;  // as the service wrote it: an http(s) URL, a "/" path or a "data:image/" URL
    std::optional<std::string> local_path;  // where a caller saved the downloaded bytes; never set here
};

namespace cloud_media {

inline constexpr std::string_view kGenerationsPath = "/v1/images/generations";
inline constexpr std::string_view kEditsPath = "/v1/images/edits";
// The size limit both callers pass to download_document_image: 40 MiB.
inline constexpr std::uint64_t kDocumentImageMaxBytes = 41'943'040;

}  // namespace cloud_media

}  // namespace nuvra
