// The client side of the experience collection endpoints.

#include "cloud/experience_endpoints.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace nuvra {

using Json = nlohmann::json;

namespace {

constexpr std::size_t kMaxAgreementVersionBytes = 32;
constexpr std::size_t kMaxWindowIdBytes = 80;
constexpr std::string_view kFallbackFileName = "sanitized-media.bin";

constexpr std::array<std::string_view, 4> kRejectionReasons{"disabled", "client_busy", "no_eligible_data",
                                                            "agreement_expired"};
constexpr std::array<std::string_view, 3> kDecisions{"accepted", "revised", "rejected"};

bool is_case_id(std::string_view id) {
    return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Ids go into request paths percent-encoded, so a "/", "?" or ".." in one cannot reach another endpoint.
std::string window_path(std::string_view window_id, std::string_view leaf) {
    return fmt::format("/app/experience/windows/{}/{}", http::percent_encode(window_id), leaf);
}

std::string case_path(std::string_view case_id, std::string_view leaf) {
    return fmt::format("/app/experience/cases/{}/{}", http::percent_encode(case_id), leaf);
}

CloudResult<ExperienceSettings> settings_from(const CloudResult<Json>& reply) {
    if (!reply) return std::unexpected(reply.error());
    auto settings = json_record::from_value<ExperienceSettings>(*reply);
    if (!settings) return std::unexpected(CloudClientError::protocol(settings.error()));
    return std::move(*settings);
}

bool is_token_char(char c) {
    static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSymbols.find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

// "type/subtype", optionally followed by parameters that hold no line break.
bool is_mime_type(std::string_view mime) {
    const std::string_view essence = mime.substr(0, mime.find(';'));
    const std::size_t slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    if (!is_token(essence.substr(0, slash)) || !is_token(text::trim(essence.substr(slash + 1)))) return false;
    return std::none_of(mime.begin(), mime.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string upload_file_name(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || !text::is_valid_utf8(name)) return std::string(kFallbackFileName);
    return name;
}

}  // namespace

CloudResult<ExperienceSettings> CloudClient::experience_settings() const {
    auto session = token();
    if (!session) return std::unexpected(session.error());
    return settings_from(get_with_token(experience_endpoints::kSettingsPath, *session));
}

CloudResult<ExperienceSettings> experience_endpoints::experience_settings_within(const CloudClient& cloud,
                                                                                 std::chrono::milliseconds limit) {
    auto session = cloud.token();
    if (!session) return std::unexpected(session.error());
    // get_with_token's request, with the whole exchange bounded by `limit`.
    http::Request request = cloud.new_request(http::Method::Get, kSettingsPath);
    request.timeout = limit;
    request.header("Authorization", "Bearer " + *session);
    cloud.apply_billing_scope(request);
    return settings_from(cloud.send(request, true));
}

CloudResult<ExperienceSettings> CloudClient::update_experience_settings(bool enabled,
                                                                        std::string_view agreement_version) const {
    if (agreement_version.empty() || agreement_version.size() > kMaxAgreementVersionBytes)
        return std::unexpected(CloudClientError::invalid_argument("invalid agreement version"));
    const Json body{{"agreement_version", agreement_version}, {"enabled", enabled}};
    return settings_from(put_authenticated(experience_endpoints::kSettingsPath, body));
}

CloudResult<Json> CloudClient::submit_experience_cases(std::string_view window_id, Json body) const {
    if (window_id.empty() || window_id.size() > kMaxWindowIdBytes)
        return std::unexpected(CloudClientError::invalid_argument("invalid experience window id"));
    return post_authenticated(window_path(window_id, "cases"), body);
}

CloudResult<Json> CloudClient::reject_experience_window(std::string_view window_id, std::string_view window_token,
                                                        std::string_view reason) const {
    if (!text::one_of(reason, kRejectionReasons))
        return std::unexpected(CloudClientError::invalid_argument("invalid experience rejection reason"));
    const Json body{{"reason", reason}, {"window_token", window_token}};
    return post_authenticated(window_path(window_id, "reject"), body);
}

CloudResult<Json> CloudClient::update_experience_metrics(std::string_view case_id, Json metrics) const {
    Json body = Json::object();
    body["metrics"] = std::move(metrics);
    return put_authenticated(case_path(case_id, "metrics"), body);
}

CloudResult<Json> CloudClient::update_experience_feedback(std::string_view case_id, std::string_view decision,
                                                          std::optional<std::string_view> revision_summary) const {
    if (!is_case_id(case_id) || !text::one_of(decision, kDecisions))
        return std::unexpected(CloudClientError::invalid_argument("invalid experience feedback"));
    const Json body{{"decision", decision},
                    {"revision_summary", revision_summary ? Json(*revision_summary) : Json(nullptr)}};
    return put_authenticated(case_path(case_id, "feedback"), body);
}

CloudResult<Json> CloudClient::upload_sanitized_experience_media(std::string_view window_id,
                                                                 std::string_view window_token,
                                                                 std::string_view source_case_id,
                                                                 const SanitizedExperienceMedia& media) const {
    auto bytes = fs::read_file(media.path);
    if (!bytes) return std::unexpected(CloudClientError::invalid_argument(bytes.error().display()));
    if (bytes->empty() || bytes->size() != media.size)
        return std::unexpected(CloudClientError::invalid_argument("sanitized media changed before upload"));
    if (!is_mime_type(media.mime))
        return std::unexpected(CloudClientError::invalid_argument(fmt::format("invalid MIME type: {}", media.mime)));

    std::vector<http::Part> parts;
    parts.push_back(http::Part::field("window_token", std::string(window_token)));
    parts.push_back(http::Part::field("source_case_id", std::string(source_case_id)));
    parts.push_back(http::Part::field("kind", media.kind));
    parts.push_back(http::Part::field("sha256", media.sha256));
    parts.push_back(http::Part::field("sanitization_version", media.method));
    parts.push_back(http::Part::file("file", upload_file_name(media.path), media.mime, std::move(*bytes)));

    http::Request request = new_request(http::Method::Post, window_path(window_id, "assets"));
    // A video may take long to send on a slow line: only a transfer that stops moving ends.
    request.timeout = std::chrono::milliseconds(0);
    request.stall_timeout = cloud_bounds::kTransferStall;
    auto session = token();
    if (!session) return std::unexpected(session.error());
    request.header("Authorization", "Bearer " + *session);
    apply_billing_scope(request);
    request.set_multipart(std::move(parts));
    return send(request, true, false);
}

}  // namespace nuvra
