#include "experience/collection_window.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "cloud/cloud_client.hpp"
#include "cloud/experience_endpoints.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "store/experience_rows.hpp"

namespace nuvra::collection_window {
namespace {

using Json = nlohmann::json;

// Owned by this program; changing it changes every submission key.
constexpr std::string_view kSubmissionDomain = "nuvra-experience-submission-v1";
constexpr std::string_view kNoEligibleData = "no_eligible_data";

struct Window {
    std::string id;
    std::string token;
};

// The window of a "current window" reply: nothing when it has none, an error when it is malformed.
std::expected<std::optional<Window>, std::string> window_of(const Json& reply) {
    if (!reply.is_object()) return std::nullopt;
    const auto found = reply.find("window");
    if (found == reply.end() || found->is_null()) return std::nullopt;
    if (!found->is_object() || !found->contains("id") || !(*found)["id"].is_string() || !found->contains("token") ||
        !(*found)["token"].is_string())
        return std::unexpected(CloudClientError::protocol("experience window needs a text id and token").display());
    return Window{(*found)["id"].get<std::string>(), (*found)["token"].get<std::string>()};
}

std::string_view rejection_reason(experience_media::SourceProblem problem) {
    return problem == experience_media::SourceProblem::Unavailable ? "source_unavailable" : "source_outside_workspace";
}

Json asset_of(const SanitizedExperienceMedia& media) {
    return Json{{"kind", media.kind},
                {"mime", media.mime},
                {"sanitization_version", media.method},
                {"sha256", media.sha256},
                {"size", media.size}};
}

// Sanitises and uploads one pending media file and marks it; the uploaded file joins its case's assets
// when that case is among those to be submitted.
StoreResult<void> process_media(const TaskStore& store, const CloudClient& cloud, const Window& window,
                                const PendingLocalMedia& item, const MediaPlaces& places, std::vector<Json>& cases) {
    const auto mark = [&](std::string_view status, std::optional<std::string> reason) -> StoreResult<void> {
        auto marked = experience_rows::mark_experience_media_processed(store, item.source_case_id, item.source_path,
                                                                       status, reason);
        if (!marked) return std::unexpected(std::move(marked.error()));
        return {};
    };
    auto source = experience_media::resolve_source(item.source_path, places.drafts_dir);
    if (!source) return mark("rejected", std::string(rejection_reason(source.error())));
    auto sanitized = experience_media::sanitize(*source, item.kind, places.sanitize);
    if (!sanitized) return mark("rejected", "sanitization_failed");
    auto uploaded =
        cloud.upload_sanitized_experience_media(window.id, window.token, item.source_case_id, sanitized->media());
    if (!uploaded) return mark("rejected", "sanitized_upload_failed");
    const auto owner = std::ranges::find_if(
        cases, [&](const Json& object) { return object.value("source_case_id", "") == item.source_case_id; });
    if (owner != cases.end()) (*owner)["assets"].push_back(asset_of(sanitized->media()));
    return mark("uploaded", std::nullopt);
}

}  // namespace

std::string submission_key(std::string_view window_id, const std::vector<std::string>& case_ids) {
    std::string material(kSubmissionDomain);
    material.push_back('\0');
    material.append(window_id);
    for (const std::string& id : case_ids) {
        material.push_back('\0');
        material.append(id);
    }
    return crypto::sha256_hex(material);
}

StoreResult<void> push_feedback(const TaskStore& store, const CloudClient& cloud, std::string_view case_id,
                                std::string_view feedback, const std::optional<std::string>& revision_summary) {
    const std::optional<std::string_view> summary =
        revision_summary ? std::optional<std::string_view>(*revision_summary) : std::nullopt;
    const bool failed = !cloud.update_experience_feedback(case_id, feedback, summary);
    return experience_rows::mark_experience_feedback_sync(store, case_id, failed);
}

StoreResult<void> push_metrics(const TaskStore& store, const CloudClient& cloud, std::string_view case_id,
                               const std::vector<json_record::Json>& metrics) {
    const bool failed = !cloud.update_experience_metrics(case_id, Json(metrics));
    return experience_rows::mark_experience_metric_sync(store, case_id, metrics, failed);
}

StoreResult<void> sync_pending_experience_updates(const TaskStore& store, const CloudClient& cloud) {
    auto feedback = experience_rows::pending_experience_feedback_sync(store);
    if (!feedback) return std::unexpected(std::move(feedback.error()));
    for (const PendingFeedbackSync& entry : *feedback) {
        if (auto pushed = push_feedback(store, cloud, entry.source_case_id, entry.feedback, entry.revision_summary);
            !pushed)
            return pushed;
    }
    auto metrics = experience_rows::pending_experience_metric_sync(store);
    if (!metrics) return std::unexpected(std::move(metrics.error()));
    for (const PendingMetricSync& entry : *metrics) {
        if (auto pushed = push_metrics(store, cloud, entry.source_case_id, entry.metrics); !pushed) return pushed;
    }
    return {};
}

std::expected<Json, std::string> claim(ExperienceCollectionWindow& window_state, const TaskStore& store,
                                       const CloudClient& cloud, const MediaPlaces& places) {
    const auto claimed = window_state.try_claim();
    if (!claimed) return std::unexpected(std::string(kBusyText));
    const auto store_error = [](const TaskStoreError& error) { return std::unexpected(error.display()); };
    const auto cloud_error = [](const CloudClientError& error) { return std::unexpected(error.display()); };

    if (auto purged = experience_rows::purge_expired_experience(store, kRetentionDays); !purged)
        return store_error(purged.error());

    auto session = cloud.token();
    if (!session) return cloud_error(session.error());
    auto current = cloud.get_with_token(experience_endpoints::kCurrentWindowPath, *session);
    if (!current) return cloud_error(current.error());
    auto window = window_of(*current);
    if (!window) return std::unexpected(std::move(window.error()));
    if (!*window) return std::move(*current);

    if (auto synced = sync_pending_experience_updates(store, cloud); !synced) return store_error(synced.error());

    // Feedback and metrics changed from here on are not in the case objects: the next sync sends them.
    const std::int64_t listed_at_ms = clock::now_ms();
    auto cases = experience_rows::pending_experience_cases(store, kMaxCases);
    if (!cases) return store_error(cases.error());
    if (cases->empty()) {
        auto rejected = cloud.reject_experience_window((*window)->id, (*window)->token, kNoEligibleData);
        if (!rejected) return cloud_error(rejected.error());
        return std::move(*rejected);
    }

    auto media = experience_rows::pending_experience_local_media(store);
    if (!media) return store_error(media.error());
    for (const PendingLocalMedia& item : *media) {
        if (auto processed = process_media(store, cloud, **window, item, places, *cases); !processed)
            return store_error(processed.error());
    }

    std::vector<std::string> case_ids;
    case_ids.reserve(cases->size());
    for (const Json& object : *cases) case_ids.push_back(object.value("source_case_id", ""));
    Json body = Json::object();
    body["window_token"] = (*window)->token;
    body["submission_key"] = submission_key((*window)->id, case_ids);
    body["cases"] = Json(std::move(*cases));
    auto submitted = cloud.submit_experience_cases((*window)->id, std::move(body));
    if (!submitted) return cloud_error(submitted.error());
    if (auto marked = experience_rows::mark_experience_cases_uploaded(store, std::move(case_ids), listed_at_ms); !marked)
        return store_error(marked.error());
    return std::move(*submitted);
}

}  // namespace nuvra::collection_window
