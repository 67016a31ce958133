#include "jobs/canvas_connector.hpp"

#include <fmt/format.h>

#include "cloud/cloud_client.hpp"
#include "common/clock.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "store/canvas_job_rows.hpp"

namespace nuvra {

using json_record::Json;
namespace stdfs = std::filesystem;

// ---------------------------------------------------------------- errors

CanvasConnectorError CanvasConnectorError::capability_changed(const Json& envelope) {
    return {Kind::CapabilityChanged, json_record::dump(envelope)};
}

CanvasConnectorError CanvasConnectorError::not_ready(const Json& envelope) {
    return {Kind::NotReady, json_record::dump(envelope)};
}

CanvasConnectorError CanvasConnectorError::api(std::uint16_t status, std::string message) {
    CanvasConnectorError error{Kind::Api, std::move(message)};
    error.status_ = status;
    return error;
}

CanvasConnectorError CanvasConnectorError::checksum(std::string expected, std::string actual) {
    CanvasConnectorError error{Kind::Checksum, std::move(expected)};
    error.actual_ = std::move(actual);
    return error;
}

CanvasConnectorError CanvasConnectorError::from_cloud(const CloudClientError& error) {
    using C = CloudClientError::Kind;
    switch (error.kind()) {
        case C::InvalidArgument: return invalid_argument(error.detail());
        case C::NotLoggedIn:
        case C::AuthExpired:
        case C::SessionReplaced: return auth_required();
        case C::InsufficientBalance: return insufficient_balance(error.detail());
        case C::Offline:
        case C::ResponseInterrupted: return unavailable(error.detail());
        case C::Api: return api(error.status(), error.detail());
        case C::Protocol:
        case C::Credential: return protocol(error.detail());
    }
    return protocol(error.detail());
}

std::string CanvasConnectorError::display() const {
    switch (kind_) {
        case Kind::InvalidArgument: return fmt::format("invalid canvas request: {}", json_record::shown_plain(detail_));
        case Kind::AuthRequired: return "Nuvra云端登录状态已失效，请在电脑端重新登录后再发送。";
        case Kind::InsufficientBalance: return fmt::format("insufficient Nuvra credits: {}", detail_);
        case Kind::CapabilityChanged: return fmt::format("canvas capability changed: {}", detail_);
        case Kind::Conflict: return fmt::format("canvas request conflict: {}", detail_);
        case Kind::NotReady: return fmt::format("canvas job is not ready: {}", detail_);
        case Kind::Network: return fmt::format("canvas network error: {}", detail_);
        case Kind::Unavailable: return fmt::format("canvas dependency unavailable: {}", detail_);
        case Kind::Api: return fmt::format("canvas API returned HTTP {}: {}", status_, detail_);
        case Kind::Protocol: return fmt::format("invalid canvas response: {}", detail_);
        case Kind::Store: return detail_;
        case Kind::Io: return fmt::format("canvas file operation failed: {}", detail_);
        case Kind::Checksum:
            return fmt::format("canvas result checksum mismatch: expected {}, got {}", detail_, actual_);
    }
    return {};
}

// ---------------------------------------------------------------- records

std::expected<CanvasUploadResult, std::string> CanvasUploadResult::read(const Json& reply) {
    if (!reply.is_object()) return json_record::from_value<CanvasUploadResult>(reply);
    Json normalized = reply;
    for (const auto& [camel, snake] : {std::pair{"assetId", "asset_id"}, std::pair{"objectKey", "object_key"},
                                       std::pair{"mimeType", "mime_type"}, std::pair{"sizeBytes", "size_bytes"}}) {
        if (!normalized.contains(snake)) continue;
        if (normalized.contains(camel)) return std::unexpected(fmt::format("duplicate field `{}`", camel));
        normalized[camel] = std::move(normalized[snake]);
        normalized.erase(snake);
    }
    return json_record::from_value<CanvasUploadResult>(normalized);
}

// ---------------------------------------------------------------- reply mapping

namespace canvas_connector {

bool printable_header(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
}

namespace {

bool plain_code(std::string_view code) {
    if (code.empty() || code.size() > 100) return false;
    for (unsigned char c : code)
        if (!std::isalnum(c) && c != '_') return false;
    return true;
}

}  // namespace

CanvasResult<Json> parse_response(const http::Response& response) {
    const auto status = static_cast<std::uint16_t>(response.status);
    const bool success = response.status >= 200 && response.status < 300;
    auto parsed = json_record::parse(response.body);
    if (!parsed) {
        std::string excerpt(text::trim(text::lossy_utf8(response.body, 240)));
        if (excerpt.empty()) excerpt = "<empty>";
        return std::unexpected(CanvasConnectorError::api(
            success ? 0 : status, fmt::format("response body is not valid JSON: {}; body={}", parsed.error(), excerpt)));
    }
    if (success) return std::move(*parsed);

    const Json& reply = *parsed;
    const Json& envelope = reply.is_object() && reply.contains("detail") ? reply["detail"] : reply;
    std::string code;
    if (envelope.is_object() && envelope.contains("code") && envelope["code"].is_string())
        code = envelope["code"].get<std::string>();
    std::string message = "canvas request failed";
    if (envelope.is_object() && envelope.contains("message") && envelope["message"].is_string())
        message = envelope["message"].get<std::string>();
    else if (envelope.is_string())
        message = envelope.get<std::string>();

    if (status == 401) return std::unexpected(CanvasConnectorError::auth_required());
    if (status == 402) return std::unexpected(CanvasConnectorError::insufficient_balance(message));
    if (status == 403)
        return std::unexpected(
            CanvasConnectorError::api(403, plain_code(code) ? fmt::format("[{}] {}", code, message) : message));
    if (code == "INSUFFICIENT_BALANCE") return std::unexpected(CanvasConnectorError::insufficient_balance(message));
    if (status == 409 && code == "CAPABILITY_UNAVAILABLE")
        return std::unexpected(CanvasConnectorError::capability_changed(envelope));
    if (status == 409) return std::unexpected(CanvasConnectorError::not_ready(envelope));
    return std::unexpected(CanvasConnectorError::api(status, message));
}

std::string segment(std::string_view value) { return http::percent_encode(value); }

}  // namespace canvas_connector

// ---------------------------------------------------------------- connector

CanvasConnector::CanvasConnector(std::string base_url, stdfs::path temp_dir, stdfs::path workspaces_dir,
                                 std::shared_ptr<SharedBillingScope> billing_scope, stdfs::path extra_ca_file)
    : base_url_(std::move(base_url)),
      temp_dir_(std::move(temp_dir)),
      workspaces_dir_(std::move(workspaces_dir)),
      billing_scope_(std::move(billing_scope)),
      extra_ca_file_(std::move(extra_ca_file)) {}

CanvasResult<std::shared_ptr<CanvasConnector>> CanvasConnector::with_base_and_scope(
    std::string_view base_url, const stdfs::path& temp_dir, const stdfs::path& workspaces_dir,
    std::shared_ptr<SharedBillingScope> billing_scope, stdfs::path extra_ca_file) {
    std::error_code ec;
    stdfs::create_directories(temp_dir, ec);
    if (ec) return std::unexpected(CanvasConnectorError::io(ec));
    stdfs::create_directories(workspaces_dir, ec);
    if (ec) return std::unexpected(CanvasConnectorError::io(ec));
    std::string base(base_url);
    while (base.ends_with('/')) base.pop_back();
    return std::shared_ptr<CanvasConnector>(new CanvasConnector(std::move(base), temp_dir, workspaces_dir,
                                                                std::move(billing_scope), std::move(extra_ca_file)));
}

void CanvasConnector::scoped(http::Request& request) const {
    const CloudBillingScope scope = billing_scope_ ? billing_scope_->get() : CloudBillingScope::personal();
    request.header("X-Nuvra-Billing-Scope", scope.type);
    if (scope.team_id) request.header("X-Nuvra-Team-Id", *scope.team_id);
}

http::Request CanvasConnector::plain(http::Method method, std::string url) const {
    http::Request request(method, std::move(url));
    request.connect_timeout = std::chrono::seconds(15);
    request.timeout = std::chrono::seconds(300);
    request.user_agent = std::string(kUserAgent);
    request.extra_ca_file = extra_ca_file_;
    request.redirects = http::RedirectPolicy::Any;
    return request;
}

http::Request CanvasConnector::authenticated(http::Method method, std::string url, std::string_view token) const {
    http::Request request = plain(method, std::move(url));
    // A redirect never takes the session elsewhere.
    request.redirects = http::RedirectPolicy::SameOrigin;
    request.header("Authorization", fmt::format("Bearer {}", token));
    scoped(request);
    return request;
}

CanvasResult<Json> CanvasConnector::send(const http::Request& request) const {
    auto response = http::perform(request);
    if (!response) return std::unexpected(CanvasConnectorError::network(response.error()));
    return canvas_connector::parse_response(*response);
}

CanvasResult<Json> CanvasConnector::capabilities(const TaskStore& store, std::string_view token, bool force) const {
    auto cached = canvas_job_rows::canvas_capability_cache(store);
    if (!cached) return std::unexpected(CanvasConnectorError::store(cached.error()));
    if (!force && *cached) {
        const std::int64_t now = std::max<std::int64_t>(clock::now_ms(), 0);
        // A clock that went back counts as fresh.
        if (now - (*cached)->fetched_at_ms < kCapabilityFreshMs) return (*cached)->payload;
    }

    http::Request request = authenticated(http::Method::Get, base_url_ + "/capabilities", token);
    if (*cached && (*cached)->etag) request.header("if-none-match", *(*cached)->etag);
    auto response = http::perform(request);
    if (!response) return std::unexpected(CanvasConnectorError::network(response.error()));
    if (response->status == 304) {
        if (!*cached) return std::unexpected(CanvasConnectorError::protocol("server returned 304 without local cache"));
        if (auto saved = canvas_job_rows::save_canvas_capability_cache(store, (*cached)->etag, (*cached)->payload); !saved)
            return std::unexpected(CanvasConnectorError::store(saved.error()));
        return (*cached)->payload;
    }
    std::optional<std::string> etag;
    if (auto header = response->header("etag"); header && canvas_connector::printable_header(*header)) etag = std::string(*header);
    auto document = canvas_connector::parse_response(*response);
    if (!document) return std::unexpected(document.error());
    if (auto saved = canvas_job_rows::save_canvas_capability_cache(store, etag, *document); !saved)
        return std::unexpected(CanvasConnectorError::store(saved.error()));
    return document;
}

CanvasResult<Json> CanvasConnector::create_job(const TaskStore& store, std::string_view token,
                                               const CanvasJobRequest& request) const {
    const bool complete = !request.local_task_id.empty() && !request.client_task_id.empty() &&
                          !request.intent.empty() && !request.capability_version.empty() &&
                          !request.idempotency_key.empty() && request.schema_version == "1.0" &&
                          request.inputs.is_object() && request.options.is_object();
    if (!complete) return std::unexpected(CanvasConnectorError::invalid_argument("job request is incomplete"));

    const Json body = {{"client_task_id", request.client_task_id}, {"intent", request.intent},
                       {"schema_version", request.schema_version}, {"capability_version", request.capability_version},
                       {"inputs", request.inputs},                 {"options", request.options}};
    http::Request post = authenticated(http::Method::Post, base_url_ + "/jobs", token);
    post.header("Idempotency-Key", request.idempotency_key);
    post.set_json(body);
    auto reply = send(post);
    if (!reply) return reply;
    if (!reply->is_object() || !reply->contains("job_id") || !(*reply)["job_id"].is_string())
        return std::unexpected(CanvasConnectorError::protocol("job response has no job_id"));

    CanvasJobLink link;
    link.local_task_id = request.local_task_id;
    link.client_task_id = request.client_task_id;
    link.job_id = (*reply)["job_id"].get<std::string>();
    link.intent = request.intent;
    link.status = json_record::string_member(*reply, "status").value_or("queued");
    link.attempt = 1;
    if (const auto attempt = reply->find("attempt");
        attempt != reply->end() && attempt->is_number_integer() && !attempt->is_number_float()) {
        if (attempt->is_number_unsigned() && attempt->get<std::uint64_t>() <= UINT32_MAX)
            link.attempt = static_cast<std::uint32_t>(attempt->get<std::uint64_t>());
        else if (attempt->get<std::int64_t>() >= 0 && attempt->get<std::int64_t>() <= UINT32_MAX)
            link.attempt = static_cast<std::uint32_t>(attempt->get<std::int64_t>());
    }
    link.input = body;
    link.created_at_ms = link.updated_at_ms = clock::now_ms();
    if (auto saved = canvas_job_rows::save_canvas_job_link(store, std::move(link)); !saved)
        return std::unexpected(CanvasConnectorError::store(saved.error()));
    return reply;
}

CanvasResult<Json> CanvasConnector::job_action(const TaskStore& store, std::string_view token, std::string_view job_id,
                                               std::string_view action, std::string_view idempotency_key) const {
    if (idempotency_key.empty())
        return std::unexpected(CanvasConnectorError::invalid_argument("idempotency key is required"));
    http::Request post = authenticated(
        http::Method::Post,
        fmt::format("{}/jobs/{}/{}", base_url_, canvas_connector::segment(job_id), canvas_connector::segment(action)),
        token);
    post.header("Idempotency-Key", std::string(idempotency_key));
    post.set_json(Json::object());
    auto reply = send(post);
    if (!reply) return reply;
    if (auto updated = canvas_job_rows::update_canvas_job_link(store, job_id, *reply, std::nullopt); !updated)
        return std::unexpected(CanvasConnectorError::store(updated.error()));
    return reply;
}

CanvasResult<Json> CanvasConnector::get_job(const TaskStore& store, std::string_view token,
                                            std::string_view job_id) const {
    auto reply = send(authenticated(http::Method::Get,
                                    fmt::format("{}/jobs/{}", base_url_, canvas_connector::segment(job_id)), token));
    if (!reply) return reply;
    if (auto updated = canvas_job_rows::update_canvas_job_link(store, job_id, *reply, std::nullopt); !updated)
        return std::unexpected(CanvasConnectorError::store(updated.error()));
    return reply;
}

CanvasResult<Json> CanvasConnector::results(const TaskStore& store, std::string_view token,
                                            std::string_view job_id) const {
    auto reply = send(authenticated(
        http::Method::Get, fmt::format("{}/jobs/{}/results", base_url_, canvas_connector::segment(job_id)), token));
    if (!reply) return reply;
    if (auto updated = canvas_job_rows::update_canvas_job_link(store, job_id, Json{{"status", "succeeded"}}, *reply);
        !updated)
        return std::unexpected(CanvasConnectorError::store(updated.error()));
    return reply;
}

CanvasResult<Json> CanvasConnector::assistant_catalog(std::string_view token, std::string_view kind) const {
    if (kind != "templates" && kind != "workflows")
        return std::unexpected(CanvasConnectorError::invalid_argument("invalid canvas catalog kind"));
    return send(authenticated(http::Method::Get, fmt::format("{}/assistant/{}", base_url_, kind), token));
}

CanvasResult<Json> CanvasConnector::create_assistant_plan(std::string_view token, const Json& plan,
                                                          std::string_view idempotency_key) const {
    if (text::trim(idempotency_key).empty())
        return std::unexpected(CanvasConnectorError::invalid_argument("canvas plan idempotency key is required"));
    http::Request post = authenticated(http::Method::Post, base_url_ + "/assistant/plans", token);
    post.header("Idempotency-Key", std::string(idempotency_key));
    post.set_json(plan);
    return send(post);
}

CanvasResult<Json> CanvasConnector::confirm_assistant_plan(std::string_view token, std::string_view plan_token) const {
    if (text::trim(plan_token).empty())
        return std::unexpected(CanvasConnectorError::invalid_argument("canvas plan token is required"));
    return send(authenticated(
        http::Method::Post,
        fmt::format("{}/assistant/plans/{}/confirm", base_url_, canvas_connector::segment(plan_token)), token));
}

CanvasResult<Json> CanvasConnector::assistant_run_status(std::string_view token, std::string_view run_id) const {
    if (text::trim(run_id).empty())
        return std::unexpected(CanvasConnectorError::invalid_argument("canvas run id is required"));
    return send(authenticated(http::Method::Get,
                              fmt::format("{}/assistant/runs/{}", base_url_, canvas_connector::segment(run_id)), token));
}

}  // namespace nuvra
