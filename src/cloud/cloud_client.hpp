#pragma once

// The client of the product's cloud service: the API base, the request helpers with their bearer token
// and billing-scope headers, the mapping of every reply to a value or a CloudClientError, the session
// token in the credential store, the model chat with its resend loop and the account overview.
//
// Every call blocks; commands run them on the blocking pool. The session token is never kept in memory:
// each authenticated call reads it from the credential store.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "common/json_record.hpp"

namespace nuvra {

class CredentialStore;
struct KnowledgeSearchRequest;      // cloud/knowledge_tools.hpp
struct KnowledgeCandidatesRequest;  // cloud/knowledge_tools.hpp
struct WebSearchRequest;            // cloud/web_search_tool.hpp
struct ImageGenerationRequest;    // cloud/cloud_media.hpp
struct DocumentImageResult;       // cloud/cloud_media.hpp
struct ExperienceSettings;        // cloud/experience_endpoints.hpp
struct SanitizedExperienceMedia;  // experience/experience_media.hpp

// ---------------------------------------------------------------- errors

class CloudClientError {
  public:
    enum class Kind : std::uint8_t {
        InvalidArgument,
        NotLoggedIn,
        AuthExpired,
        SessionReplaced,
        InsufficientBalance,
        Offline,
        Api,
        ResponseInterrupted,
        Protocol,
        Credential,
    };

    static CloudClientError invalid_argument(std::string detail) { return {Kind::InvalidArgument, std::move(detail)}; }
    static CloudClientError not_logged_in() { return {Kind::NotLoggedIn, {}}; }
    static CloudClientError auth_expired() { return {Kind::AuthExpired, {}}; }
    static CloudClientError session_replaced() { return {Kind::SessionReplaced, {}}; }
    static CloudClientError insufficient_balance(std::string message) {
        return {Kind::InsufficientBalance, std::move(message)};
    }
    static CloudClientError offline(std::string detail) { return {Kind::Offline, std::move(detail)}; }
    static CloudClientError api(std::uint16_t status, std::string message) {
        CloudClientError error{Kind::Api, std::move(message)};
        error.status_ = status;
        return error;
    }
    static CloudClientError response_interrupted(std::string detail) {
        return {Kind::ResponseInterrupted, std::move(detail)};
    }
    static CloudClientError protocol(std::string detail) { return {Kind::Protocol, std::move(detail)}; }
    static CloudClientError credential(std::string detail) { return {Kind::Credential, std::move(detail)}; }

    Kind kind() const { return kind_; }
    // The payload text: the detail, the message of InsufficientBalance and Api; empty for the bare kinds.
    const std::string& detail() const { return detail_; }
    // The HTTP status of Api, 0 otherwise.
    std::uint16_t status() const { return status_; }

    // The text the commands answer and other components embed.
    std::string display() const;
    // The kind and its payload, for logs and test failures: Api { status: 404, message: "..." }.
    std::string debug() const;

    bool operator==(const CloudClientError&) const = default;

  private:
    CloudClientError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
    std::uint16_t status_ = 0;
};

template <class T>
using CloudResult = std::expected<T, CloudClientError>;

// ---------------------------------------------------------------- records

// Who pays for the authenticated calls: the user ("personal") or a team ("team").
struct CloudBillingScope {
    std::string type = "personal";
    std::optional<std::string> team_id;
    std::optional<std::string> team_name;

    static CloudBillingScope personal() { return {}; }
    // {"type", "team_id", "team_name"}, absent values as null.
    nlohmann::ordered_json as_json() const;
    bool operator==(const CloudBillingScope&) const = default;
};

// The billing scope slot shared by the client and the canvas connector.
class SharedBillingScope {
  public:
    CloudBillingScope get() const {
        std::shared_lock lock(mutex_);
        return scope_;
    }
    void set(CloudBillingScope scope) {
        std::unique_lock lock(mutex_);
        scope_ = std::move(scope);
    }

  private:
    mutable std::shared_mutex mutex_;
    CloudBillingScope scope_;
};

// One model call: the argument of the chat command and the content of the chat body.
struct CloudModelRequest {
    std::optional<std::string> model;
    std::string prompt;
    std::optional<std::vector<nlohmann::json>> messages;
    std::optional<std::string> task_id;
    std::optional<nlohmann::json> extra_payload;

    static constexpr std::string_view record_name = "CloudModelRequest";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("model", &CloudModelRequest::model),
                          json_record::field("prompt", &CloudModelRequest::prompt),
                          json_record::field("messages", &CloudModelRequest::messages),
                          json_record::field("taskId", &CloudModelRequest::task_id),
                          json_record::field("extraPayload", &CloudModelRequest::extra_payload)};
    }

    // The six-key body of "/cloud/model-call/chat", keys in ascending order.
    nlohmann::json chat_body() const;
};

// Everything the page shows about the signed-in account; the values are passed through unread.
struct CloudAccountOverview {
    nlohmann::json consumption;
    nlohmann::json user;
    nlohmann::json wallet;
    nlohmann::json membership;
    nlohmann::json usage;
    nlohmann::json team;
    CloudBillingScope active_scope;

    // consumption, user, wallet, membership, usage, team, activeScope, in this order.
    nlohmann::ordered_json to_json() const;
};

struct CloudSessionStatus {
    bool logged_in = false;
    std::optional<CloudAccountOverview> account;
    std::optional<std::string> reason;  // "not_logged_in", "expired" or "replaced"

    // loggedIn, account, reason; absent values as null.
    nlohmann::ordered_json to_json() const;
};

// The argument of the password sign-in and the registration.
struct CloudAuthRequest {
    std::string email;
    std::string password;
    std::optional<std::string> name;
    bool agreement_accepted = false;
    std::string agreement_version;

    static constexpr std::string_view record_name = "CloudAuthRequest";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("email", &CloudAuthRequest::email),
                          json_record::field("password", &CloudAuthRequest::password),
                          json_record::field("name", &CloudAuthRequest::name),
                          json_record::field("agreementAccepted", &CloudAuthRequest::agreement_accepted),
                          json_record::field("agreementVersion", &CloudAuthRequest::agreement_version)};
    }
};

// The user agreement version this client accepts and sends.
inline constexpr std::string_view kCloudAgreementVersion = "2026-08-v2";

// The local checks of a sign-in or registration request: e-mail, password, agreement, in this order.
CloudResult<void> validate_auth(const CloudAuthRequest& request, bool registration);

// A desktop-login ticket, as the page receives it.
struct CloudBrowserLogin {
    std::string ticket;
    std::string verifier;  // 64 lower-case hex digits; the client keeps no copy
    std::string login_url;
    std::uint64_t expires_in = 300;

    // ticket, verifier, loginUrl, expiresIn, in this order.
    nlohmann::ordered_json to_json() const;
};

// ---------------------------------------------------------------- bounds

// How long one exchange with the service may take, by kind of call. A call the service leaves unanswered
// ends with Offline and the HTTP client's time-out text once its bound has passed.
namespace cloud_bounds {
// Reaching the service: name, connection and TLS handshake.
inline constexpr std::chrono::milliseconds kConnect{15'000};
// Every other request whole: the account, the session, sign-in, teams, the data reads, asset deletion and
// the experience records. Development builds let NUVRA_DEV_CLOUD_CALL_TIMEOUT_MS set it, for tests.
inline constexpr std::chrono::milliseconds kCall{20'000};
// The knowledge search and candidates: their tools' declared time-out.
inline constexpr std::chrono::milliseconds kKnowledge{30'000};
// The web search: its tool's declared time-out.
inline constexpr std::chrono::milliseconds kWebSearch{45'000};
// The hot-topic searches: the hot-topic tool's declared time-out.
inline constexpr std::chrono::milliseconds kHotTopics{120'000};
// One model chat call, its resends included: a model answer can take minutes.
inline constexpr std::chrono::milliseconds kChat{1'200'000};
// One image generation request.
inline constexpr std::chrono::milliseconds kImageGeneration{1'200'000};
// Uploads and downloads of files: however long they take, they end once no byte has moved for this long.
inline constexpr std::chrono::milliseconds kTransferStall{30'000};
}  // namespace cloud_bounds

// ---------------------------------------------------------------- the client

// Where the client talks to. Leave both empty for the build's customer origin and CA file.
struct CloudEndpoint {
    std::string origin;
    std::filesystem::path extra_ca_file;
};

class CloudClient {
  public:
    static constexpr std::string_view kCredentialService = "com.orvane.ecommerce.assistant";
    static constexpr std::string_view kCredentialAccount = "cloud-session-token";
    static constexpr std::string_view kUserAgent = "NuvraAI-Local-Assistant/2.0.0";
    static constexpr std::string_view kChatPath = "/cloud/model-call/chat";

    // The client of the build's customer origin.
    static CloudResult<std::shared_ptr<CloudClient>> create(std::shared_ptr<CredentialStore> credentials);
    // The client of another origin (tests and the local stand-in).
    static CloudResult<std::shared_ptr<CloudClient>> create(std::shared_ptr<CredentialStore> credentials,
                                                            CloudEndpoint endpoint);

    // The customer origin followed by "/api".
    const std::string& api_base() const { return api_base_; }
    const std::filesystem::path& extra_ca_file() const { return extra_ca_file_; }

    // ---- session token and billing scope

    // The stored session token, exactly as stored; NotLoggedIn when there is none or it is blank.
    CloudResult<std::string> token() const;
    // Resets the billing scope to personal, then deletes the stored token. Sends nothing.
    CloudResult<void> logout() const;

    CloudBillingScope billing_scope() const { return scope_->get(); }
    void set_billing_scope(CloudBillingScope scope) const { scope_->set(std::move(scope)); }
    // The slot itself, for the canvas connector, which sends the same headers.
    std::shared_ptr<SharedBillingScope> shared_billing_scope() const { return scope_; }
    // Adds "X-Nuvra-Billing-Scope" and, with a team id, "X-Nuvra-Team-Id".
    void apply_billing_scope(http::Request& request) const;

    // ---- request helpers (the path follows the API base and starts with "/")

    CloudResult<nlohmann::json> get_with_token(std::string_view path, std::string_view token) const;
    // `bound` replaces the ordinary call's bound for this request.
    CloudResult<nlohmann::json> post_authenticated(std::string_view path, const nlohmann::json& body,
                                                   std::optional<std::chrono::milliseconds> bound = std::nullopt) const;
    CloudResult<nlohmann::json> put_authenticated(std::string_view path, const nlohmann::json& body) const;
    CloudResult<nlohmann::json> delete_authenticated(std::string_view path) const;
    CloudResult<nlohmann::json> post_public(std::string_view path, const nlohmann::json& body) const;

    // ---- model chat, account, session

    // The whole JSON reply of one model call, resending the same body under one idempotency key for up to
    // 1200 s (waits and time-outs come from common/clock).
    CloudResult<nlohmann::json> chat(const CloudModelRequest& request) const;

    // The six account reads; the team list decides the billing scope first.
    CloudResult<CloudAccountOverview> account_overview_with_token(std::string_view token) const;

    // The stored session checked against the service; an expired or replaced session is signed out.
    CloudResult<CloudSessionStatus> session_status() const;

    // Signs out only when the stored token is `token` (or none is stored), checking and erasing as one
    // step. False, with nothing changed, when another token has been stored since: a later sign-in must
    // not be undone by an older session.
    CloudResult<bool> logout_if_token(std::string_view token) const;

    // ---- sign-in: every way ends in finish_auth, which stores the token and loads the overview

    CloudResult<CloudAccountOverview> login(const CloudAuthRequest& request) const;
    CloudResult<CloudAccountOverview> register_account(const CloudAuthRequest& request) const;
    // One sign-in at a time stores its token and loads its overview. When the overview fails, only this
    // sign-in's own token is taken back, and only while it is still the stored one. When the token is no
    // longer the stored one at the end (a sign-out, or another program's write), this sign-in answers
    // NotLoggedIn or SessionReplaced instead of an account that is not signed in.
    CloudResult<CloudAccountOverview> finish_auth(const nlohmann::json& reply) const;

    CloudResult<CloudBrowserLogin> begin_browser_login() const;
    // Nothing while the ticket is pending; the overview once the user has signed in.
    CloudResult<std::optional<CloudAccountOverview>> poll_browser_login(std::string_view ticket,
                                                                        std::string_view verifier) const;
    CloudResult<CloudAccountOverview> redeem_handoff_code(std::string_view code) const;

    // The origin the API base was made from (the base without its final "/api").
    std::string service_origin() const;

    // ---- session watch

    // One connection to the session event stream with `token`. Succeeds only when `is_current` turned
    // false while the stream was read; every other end is an error. `on_ready` runs for each ready message.
    // Any `read_timeout` without a byte from the service (head or body) drops the stream. `is_current` is
    // also called from a watchdog thread, which ends a superseded stream without waiting for its next line.
    CloudResult<void> stream_session_events(std::string_view token, const std::function<bool()>& is_current,
                                            const std::function<void()>& on_ready,
                                            std::chrono::milliseconds read_timeout = std::chrono::seconds(30)) const;

    // ---- teams (each answers the service's reply)

    CloudResult<nlohmann::json> create_team(std::string_view name) const;
    CloudResult<nlohmann::json> create_team_child_account(std::string_view team_id, std::string_view email,
                                                          std::optional<std::string_view> name,
                                                          std::string_view password) const;
    CloudResult<nlohmann::json> update_team_member_status(std::string_view team_id, std::string_view member_user_id,
                                                          std::string_view status) const;

    // ---- data reads (the service's JSON, unchanged)

    CloudResult<nlohmann::json> list_tasks(std::uint64_t limit) const;
    CloudResult<nlohmann::json> list_usage(std::uint64_t limit) const;
    CloudResult<nlohmann::json> list_assets(std::uint64_t limit, std::optional<std::string_view> asset_type,
                                            std::optional<std::string_view> date,
                                            std::optional<std::int32_t> timezone_offset) const;
    CloudResult<nlohmann::json> latest_release() const;

    // ---- knowledge base and web search (checked here, then one authenticated POST each)

    CloudResult<nlohmann::json> search_knowledge(const KnowledgeSearchRequest& request) const;
    CloudResult<nlohmann::json> store_knowledge_candidates(const KnowledgeCandidatesRequest& request) const;
    // The `structuredContent` of the MCP tool result.
    CloudResult<nlohmann::json> search_web_mcp(const WebSearchRequest& request, std::string_view idempotency_key) const;

    // ---- images (cloud_media.cpp)

    // The image addresses of one generation, or of an edit when reference assets are named: every image of
    // the reply, in its order, however many were asked for.
    CloudResult<std::vector<DocumentImageResult>> generate_image(const ImageGenerationRequest& request) const;
    // The bytes of one generated image (1 to `max_bytes` of them) from a data URL, an absolute URL or a
    // path on the service's origin; an image whose header declares more than the decoding limit is refused.
    CloudResult<std::string> download_document_image(std::string_view address, std::uint64_t max_bytes) const;

    // ---- hot topics and assets (hot_topics.cpp)

    CloudResult<nlohmann::json> douyin_hot_topic_search(nlohmann::json body) const;
    CloudResult<nlohmann::json> douyin_hot_topic_videos(nlohmann::json body) const;
    CloudResult<nlohmann::json> delete_asset(std::string_view asset_id) const;

    // ---- experience collection (experience_endpoints.cpp)

    CloudResult<ExperienceSettings> experience_settings() const;
    CloudResult<ExperienceSettings> update_experience_settings(bool enabled, std::string_view agreement_version) const;
    CloudResult<nlohmann::json> submit_experience_cases(std::string_view window_id, nlohmann::json body) const;
    CloudResult<nlohmann::json> reject_experience_window(std::string_view window_id, std::string_view window_token,
                                                         std::string_view reason) const;
    CloudResult<nlohmann::json> update_experience_metrics(std::string_view case_id, nlohmann::json metrics) const;
    CloudResult<nlohmann::json> update_experience_feedback(std::string_view case_id, std::string_view decision,
                                                           std::optional<std::string_view> revision_summary) const;
    CloudResult<nlohmann::json> upload_sanitized_experience_media(std::string_view window_id,
                                                                  std::string_view window_token,
                                                                  std::string_view source_case_id,
                                                                  const SanitizedExperienceMedia& media) const;

    // A request on the request client: method, URL under the API base, user agent, time-outs (the
    // ordinary call's bound), the extra CA file and the redirect rule. For methods that build their own
    // requests.
    http::Request new_request(http::Method method, std::string_view path) const;
    // Sends and maps the reply; a failure to send is Offline.
    CloudResult<nlohmann::json> send(const http::Request& request, bool authenticated,
                                     bool upstream_text_errors = false) const;

  private:
    CloudClient(std::shared_ptr<CredentialStore> credentials, std::string api_base, std::filesystem::path ca_file);

    CloudResult<nlohmann::json> send_authenticated(http::Method method, std::string_view path,
                                                   const nlohmann::json* body,
                                                   std::optional<std::chrono::milliseconds> bound = std::nullopt) const;
    // Undoes the store of a sign-in whose overview failed (see finish_auth).
    void take_back_sign_in(std::string_view token, const std::optional<std::string>& overwritten,
                           bool replaced) const;

    std::shared_ptr<CredentialStore> credentials_;
    // Every write of the session token (store, erase, compare-and-erase, put back) holds this lock, so no
    // two of this client's writes interleave: a check of the stored token and the erase that follows it
    // are one step, even on the Secret Service, which has no compare-and-delete of its own. Reads take no
    // lock, and no request is sent while it is held.
    mutable std::mutex session_writes_;
    // Held by finish_auth from storing its token to its answer, across the overview's requests: a sign-in
    // that finishes while another one's overview loads would otherwise have its token overwritten by, or
    // overwrite, one that the service has already replaced.
    mutable std::mutex sign_in_;
    std::string api_base_;
    std::filesystem::path extra_ca_file_;
    std::chrono::milliseconds call_bound_;
    std::shared_ptr<SharedBillingScope> scope_ = std::make_shared<SharedBillingScope>();
};

// ---------------------------------------------------------------- reply mapping and trace

// What came back for one request: the head and the body, or the failure to read the body.
struct ReceivedReply {
    long status = 0;
    std::optional<std::string> content_type_header;  // nothing when the header is absent
    std::string body;
    std::optional<http::HttpError> read_error;
};

// Sends `request` and reads the whole reply. Fails only when no reply head arrived.
std::expected<ReceivedReply, http::HttpError> receive(const http::Request& request);

// The reply as a JSON value, or the error its status, envelope or body stands for.
CloudResult<nlohmann::json> parse_response_with_mode(ReceivedReply reply, bool authenticated,
                                                     bool upstream_text_errors);

// A failure to send: Offline with the HTTP client's text.
CloudClientError network_error(const http::HttpError& error);

// The idempotency key of a call that may be sent more than once: `key` itself, or, when it is blank, a
// fresh random one. A call without a task id still needs one key for all of its attempts, or a resend
// could be charged as a second call.
std::string idempotency_key_or_fresh(std::string_view key);

// Appends "<now_ms> event=<event> path=<path> task_id=<id>" to logs/cloud-request.log under the data root;
// never fails.
void trace_cloud_request(std::string_view event, std::string_view path, std::optional<std::string_view> task_id);

}  // namespace nuvra
