#include "cloud/cloud_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>

#include <fmt/format.h>

#include "cloud/customer_distribution.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json_record.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "core/app_paths.hpp"
#include "host/credential_store.hpp"

namespace nuvra {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// ---------------------------------------------------------------- errors

std::string CloudClientError::display() const {
    switch (kind_) {
        case Kind::InvalidArgument:
            return fmt::format("invalid cloud request: {}", json_record::shown_plain(detail_));
        case Kind::NotLoggedIn:
            return "not logged in to Nuvra Cloud";
        case Kind::AuthExpired:
            return "Nuvra Cloud login has expired";
        case Kind::SessionReplaced:
            return "Nuvra Cloud session was replaced by another device";
        case Kind::InsufficientBalance:
            return fmt::format("insufficient Nuvra credits: {}", detail_);
        case Kind::Offline:
            return fmt::format("Nuvra Cloud is unreachable: {}", detail_);
        case Kind::Api:
            return fmt::format("Nuvra Cloud API returned HTTP {}: {}", status_, detail_);
        case Kind::ResponseInterrupted:
            return "云端回答已生成，但传输中断；正在使用原请求恢复结果，请勿重复发送。";
        case Kind::Protocol:
            return fmt::format("invalid Nuvra Cloud response: {}", detail_);
        case Kind::Credential:
            return fmt::format("Windows credential storage failed: {}", detail_);
    }
    return {};
}

std::string CloudClientError::debug() const {
    static constexpr std::array<std::string_view, 10> kNames{
        "InvalidArgument", "NotLoggedIn", "AuthExpired", "SessionReplaced",     "InsufficientBalance",
        "Offline",         "Api",         "ResponseInterrupted", "Protocol", "Credential"};
    const std::string_view name = kNames[static_cast<std::size_t>(kind_)];
    switch (kind_) {
        case Kind::NotLoggedIn:
        case Kind::AuthExpired:
        case Kind::SessionReplaced:
            return std::string(name);
        case Kind::Api:
            return fmt::format("Api {{ status: {}, message: {} }}", status_, Json(detail_).dump());
        default:
            return fmt::format("{}({})", name, Json(detail_).dump());
    }
}

// ---------------------------------------------------------------- records

OrderedJson CloudBillingScope::as_json() const {
    OrderedJson out = OrderedJson::object();
    out["type"] = type;
    out["team_id"] = team_id ? OrderedJson(*team_id) : OrderedJson(nullptr);
    out["team_name"] = team_name ? OrderedJson(*team_name) : OrderedJson(nullptr);
    return out;
}

Json CloudModelRequest::chat_body() const {
    Json body = Json::object();
    body["model"] = model ? Json(*model) : Json(nullptr);
    body["prompt"] = prompt;
    body["messages"] = messages ? Json(*messages) : Json(nullptr);
    body["task_id"] = task_id ? Json(*task_id) : Json(nullptr);
    body["source"] = "assistant";
    body["extra_payload"] = extra_payload ? *extra_payload : Json(nullptr);
    return body;
}

OrderedJson CloudAccountOverview::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["consumption"] = json_record::ordered(consumption);
    out["user"] = json_record::ordered(user);
    out["wallet"] = json_record::ordered(wallet);
    out["membership"] = json_record::ordered(membership);
    out["usage"] = json_record::ordered(usage);
    out["team"] = json_record::ordered(team);
    out["activeScope"] = active_scope.as_json();
    return out;
}

OrderedJson CloudSessionStatus::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["loggedIn"] = logged_in;
    out["account"] = account ? account->to_json() : OrderedJson(nullptr);
    out["reason"] = reason ? OrderedJson(*reason) : OrderedJson(nullptr);
    return out;
}

// ---------------------------------------------------------------- reply mapping

namespace {


bool is_visible_or_tab(unsigned char c) {
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
}

std::string content_type_of(const ReceivedReply& reply) {
    if (!reply.content_type_header) return "unknown";
    const std::string& value = *reply.content_type_header;
    if (!std::all_of(value.begin(), value.end(), [](char c) { return is_visible_or_tab(static_cast<unsigned char>(c)); }))
        return "unknown";
    return value;
}

// The first 200 characters of the body; each malformed sequence becomes one U+FFFD.
std::string plain_snippet(std::string_view body) { return text::lossy_utf8(body, 200); }

// The same, quoted, with quotes, backslashes and control characters escaped.
std::string quoted_snippet(std::string_view body) {
    std::string out;
    text::append_debug_quoted(out, plain_snippet(body));
    return out;
}

// Object members only: the error envelopes never index arrays.
const Json* pointer(const Json& root, std::initializer_list<std::string_view> keys) {
    const Json* at = &root;
    for (std::string_view key : keys) {
        if (!at->is_object()) return nullptr;
        auto found = at->find(key);
        if (found == at->end()) return nullptr;
        at = &*found;
    }
    return at;
}

std::string fallback_message(long status) {
    switch (status) {
        case 429:
            return "上游模型当前并发繁忙，请稍后重试。";
        case 502:
            return "Nuvra后台连接上游模型失败。";
        case 503:
            return "Nuvra后台或上游模型暂时不可用。";
        case 504:
            return "上游模型响应超时。";
        default:
            return fmt::format("Nuvra后台请求失败（HTTP {}）。", status);
    }
}

std::string envelope_message(const Json& body, long status) {
    using Path = std::initializer_list<std::string_view>;
    static const std::array<Path, 6> kPaths{Path{"detail", "error", "message"}, Path{"detail", "message"},
                                            Path{"error", "message"},           Path{"message"},
                                            Path{"detail"},                     Path{"error"}};
    for (const Path& path : kPaths) {
        if (const Json* found = pointer(body, path); found && found->is_string()) {
            const auto& message = found->get_ref<const std::string&>();
            if (text::is_blank(message)) break;
            return message;
        }
    }
    return fallback_message(status);
}

std::optional<std::string> envelope_code(const Json& body) {
    using Path = std::initializer_list<std::string_view>;
    for (const Path& path : {Path{"code"}, Path{"detail", "code"}, Path{"error", "code"}}) {
        if (const Json* found = pointer(body, path)) {
            if (found->is_string()) return found->get<std::string>();
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool is_code_word(std::string_view code) {
    if (code.empty() || code.size() > 100) return false;
    return std::all_of(code.begin(), code.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

CloudClientError map_envelope(const Json& body, long status, bool authenticated) {
    const std::string message = envelope_message(body, status);
    const std::optional<std::string> code = envelope_code(body);
    const bool replaced = authenticated && code == "SESSION_REPLACED";
    const auto http_status = static_cast<std::uint16_t>(status);

    if (status == 401 && authenticated) {
        return replaced ? CloudClientError::session_replaced() : CloudClientError::auth_expired();
    }
    if (status == 402) return CloudClientError::insufficient_balance(message);
    if (status == 403) {
        if (replaced) return CloudClientError::session_replaced();
        if (code && is_code_word(*code)) return CloudClientError::api(403, fmt::format("[{}] {}", *code, message));
        return CloudClientError::api(403, message);
    }
    if ((status == 502 || status == 504) && code == "model_call_failed") {
        const Json* retryable = pointer(body, {"detail", "retryable"});
        if (retryable && retryable->is_boolean() && !retryable->get<bool>())
            return CloudClientError::api(http_status, fmt::format("[model_call_failed] {}", message));
    }
    if (message.find("余额不足") != std::string::npos) return CloudClientError::insufficient_balance(message);
    return CloudClientError::api(http_status, message);
}

}  // namespace

std::expected<ReceivedReply, http::HttpError> receive(const http::Request& request) {
    ReceivedReply reply;
    bool head_seen = false;
    auto on_head = [&](const http::Response& head) {
        head_seen = true;
        reply.status = head.status;
        if (auto type = head.header("content-type")) reply.content_type_header = std::string(*type);
        return true;
    };
    auto on_chunk = [&](std::string_view chunk) {
        reply.body.append(chunk);
        return true;
    };
    auto done = http::stream_chunks(request, on_chunk, on_head);
    if (!done) {
        if (!head_seen) return std::unexpected(done.error());
        reply.read_error = done.error();
        return reply;
    }
    // A reply that is not 2xx is collected by the HTTP client rather than streamed.
    if (!done->ok()) reply.body = std::move(done->body);
    return reply;
}

CloudResult<Json> parse_response_with_mode(ReceivedReply reply, bool authenticated, bool upstream_text_errors) {
    const long status = reply.status;
    const std::string content_type = content_type_of(reply);
    if (reply.read_error) {
        return std::unexpected(CloudClientError::response_interrupted(
            fmt::format("HTTP {} ({}): {}", status, content_type, reply.read_error->display())));
    }

    auto parsed = json_record::parse_external(reply.body);
    const bool success = status >= 200 && status <= 299;
    if (parsed) {
        if (success) return std::move(*parsed);
        return std::unexpected(map_envelope(*parsed, status, authenticated));
    }
    const std::string& parse_error = parsed.error();

    const bool server_error = status >= 500 && status <= 599;
    auto interrupted = [&] {
        return CloudClientError::response_interrupted(
            fmt::format("HTTP {} ({}): {}; body={}", status, content_type, parse_error, quoted_snippet(reply.body)));
    };
    if (success) return std::unexpected(interrupted());
    if ((status == 404 || server_error) && upstream_text_errors) {
        return std::unexpected(CloudClientError::api(
            static_cast<std::uint16_t>(status),
            fmt::format("上游返回非 JSON 错误（{}）：{}", content_type, plain_snippet(reply.body))));
    }
    if (status == 404) return std::unexpected(CloudClientError::api(404, "HTTP 404：" + plain_snippet(reply.body)));
    if (server_error) return std::unexpected(interrupted());
    return std::unexpected(CloudClientError::protocol(
        fmt::format("HTTP {} ({}) returned invalid JSON: {}", status, content_type, parse_error)));
}

CloudClientError network_error(const http::HttpError& error) {
    return CloudClientError::offline(error.display());
}

void trace_cloud_request(std::string_view event, std::string_view path, std::optional<std::string_view> task_id) {
    auto paths = AppPaths::resolve();
    if (!paths) return;
    (void)create_dir_all(paths->logs_dir);
    const std::filesystem::path file = paths->logs_dir / "cloud-request.log";
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const std::string line =
        fmt::format("{} event={} path={} task_id={}\n", clock::now_ms(), event, path, task_id.value_or(""));
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

// ---------------------------------------------------------------- the client

namespace {

// cloud_bounds::kCall, or in development builds the positive number of milliseconds that
// NUVRA_DEV_CLOUD_CALL_TIMEOUT_MS holds.
std::chrono::milliseconds ordinary_call_bound() {
    return process::development_milliseconds("NUVRA_DEV_CLOUD_CALL_TIMEOUT_MS", std::chrono::milliseconds(1),
                                             std::chrono::milliseconds::max())
        .value_or(cloud_bounds::kCall);
}

}  // namespace

CloudClient::CloudClient(std::shared_ptr<CredentialStore> credentials, std::string api_base,
                         std::filesystem::path ca_file)
    : credentials_(std::move(credentials)),
      api_base_(std::move(api_base)),
      extra_ca_file_(std::move(ca_file)),
      call_bound_(ordinary_call_bound()) {}

CloudResult<std::shared_ptr<CloudClient>> CloudClient::create(std::shared_ptr<CredentialStore> credentials) {
    return create(std::move(credentials), CloudEndpoint{customer_distribution::customer_origin(),
                                                        customer_distribution::customer_extra_ca_file()});
}

CloudResult<std::shared_ptr<CloudClient>> CloudClient::create(std::shared_ptr<CredentialStore> credentials,
                                                              CloudEndpoint endpoint) {
    auto base = customer_distribution::endpoint_for(endpoint.origin, "/api");
    if (!base) return std::unexpected(CloudClientError::invalid_argument(base.error()));
    if (!base->starts_with("https://"))
        return std::unexpected(CloudClientError::invalid_argument("production cloud API must use HTTPS"));
    while (base->ends_with('/')) base->pop_back();
    if (!credentials) return std::unexpected(CloudClientError::credential("no credential store"));
    return std::shared_ptr<CloudClient>(
        new CloudClient(std::move(credentials), std::move(*base), std::move(endpoint.extra_ca_file)));
}

CloudResult<std::string> CloudClient::token() const {
    auto stored = credentials_->get(kCredentialService, kCredentialAccount);
    if (!stored) return std::unexpected(CloudClientError::credential(stored.error().display()));
    if (!*stored || text::is_blank(**stored)) return std::unexpected(CloudClientError::not_logged_in());
    return std::move(**stored);
}

CloudResult<void> CloudClient::logout() const {
    set_billing_scope(CloudBillingScope::personal());
    std::lock_guard writes(session_writes_);
    auto removed = credentials_->remove(kCredentialService, kCredentialAccount);
    if (!removed) return std::unexpected(CloudClientError::credential(removed.error().display()));
    return {};
}

void CloudClient::apply_billing_scope(http::Request& request) const {
    const CloudBillingScope scope = billing_scope();
    request.header("X-Nuvra-Billing-Scope", scope.type);
    if (scope.team_id) request.header("X-Nuvra-Team-Id", *scope.team_id);
}

http::Request CloudClient::new_request(http::Method method, std::string_view path) const {
    http::Request request(method, api_base_ + std::string(path));
    request.user_agent = std::string(kUserAgent);
    request.connect_timeout = cloud_bounds::kConnect;
    request.timeout = call_bound_;
    // The bearer token, the scope headers and request bodies stay with the service's origin: a redirect
    // elsewhere fails the request instead of being followed.
    request.redirects = http::RedirectPolicy::SameOrigin;
    request.extra_ca_file = extra_ca_file_;
    return request;
}

CloudResult<Json> CloudClient::send(const http::Request& request, bool authenticated, bool upstream_text_errors) const {
    auto reply = receive(request);
    if (!reply) return std::unexpected(network_error(reply.error()));
    return parse_response_with_mode(std::move(*reply), authenticated, upstream_text_errors);
}

CloudResult<Json> CloudClient::get_with_token(std::string_view path, std::string_view token) const {
    http::Request request = new_request(http::Method::Get, path);
    request.header("Authorization", "Bearer " + std::string(token));
    apply_billing_scope(request);
    return send(request, true);
}

CloudResult<Json> CloudClient::send_authenticated(http::Method method, std::string_view path, const Json* body,
                                                  std::optional<std::chrono::milliseconds> bound) const {
    auto session = token();
    if (!session) return std::unexpected(session.error());
    http::Request request = new_request(method, path);
    if (bound) request.timeout = *bound;
    request.header("Authorization", "Bearer " + *session);
    apply_billing_scope(request);
    if (body) request.set_json(*body);
    return send(request, true);
}

CloudResult<Json> CloudClient::post_authenticated(std::string_view path, const Json& body,
                                                  std::optional<std::chrono::milliseconds> bound) const {
    return send_authenticated(http::Method::Post, path, &body, bound);
}

CloudResult<Json> CloudClient::put_authenticated(std::string_view path, const Json& body) const {
    return send_authenticated(http::Method::Put, path, &body);
}

CloudResult<Json> CloudClient::delete_authenticated(std::string_view path) const {
    return send_authenticated(http::Method::Delete, path, nullptr);
}

CloudResult<Json> CloudClient::post_public(std::string_view path, const Json& body) const {
    http::Request request = new_request(http::Method::Post, path);
    request.set_json(body);
    return send(request, false);
}

// ---------------------------------------------------------------- model chat

namespace {

constexpr std::int64_t kChatBudgetMs = cloud_bounds::kChat.count();
constexpr int kCountedFailureLimit = 6;
constexpr std::int64_t kInterruptedWaitMs = 2'500;

constexpr std::array<std::string_view, 5> kFinalUpstreamCodes{
    "model_call_failed", "UPSTREAM_STREAM_FAILED", "UPSTREAM_EMPTY_RESPONSE", "UPSTREAM_INVALID_RESULT",
    "UPSTREAM_INCOMPLETE_RESPONSE"};

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool names_final_upstream_code(std::string_view message) {
    std::size_t i = 0;
    while (i < message.size()) {
        if (!is_word_char(message[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < message.size() && is_word_char(message[end])) ++end;
        const std::string_view word = message.substr(i, end - i);
        if (std::find(kFinalUpstreamCodes.begin(), kFinalUpstreamCodes.end(), word) != kFinalUpstreamCodes.end())
            return true;
        i = end;
    }
    return false;
}

enum class Verdict { Final, Counted, Uncounted };

Verdict classify(const CloudClientError& error) {
    using Kind = CloudClientError::Kind;
    switch (error.kind()) {
        case Kind::Offline:
            return Verdict::Counted;
        case Kind::ResponseInterrupted:
            return Verdict::Uncounted;
        case Kind::Api: {
            const auto status = error.status();
            if ((status == 502 || status == 504) && names_final_upstream_code(error.detail())) return Verdict::Final;
            return (status >= 502 && status <= 504) ? Verdict::Counted : Verdict::Final;
        }
        default:
            return Verdict::Final;
    }
}

}  // namespace

std::string idempotency_key_or_fresh(std::string_view key) {
    if (!text::is_blank(key)) return std::string(key);
    if (auto random = crypto::random_hex(16)) return "nuvra-" + *random;
    static std::atomic<std::uint64_t> sequence{0};
    return fmt::format("nuvra-{}-{}-{}", ::getpid(), clock::now_ms(), sequence.fetch_add(1));
}

CloudResult<Json> CloudClient::chat(const CloudModelRequest& request) const {
    const bool has_messages = request.messages && !request.messages->empty();
    if (text::is_blank(request.prompt) && !has_messages)
        return std::unexpected(CloudClientError::invalid_argument("prompt or messages are required"));

    const Json body = request.chat_body();
    const std::string_view trace_task_id = request.task_id ? std::string_view(*request.task_id) : std::string_view();
    const std::string idempotency_key = idempotency_key_or_fresh(request.task_id.value_or(""));

    auto session = token();
    if (!session) return std::unexpected(session.error());

    const std::int64_t deadline = clock::monotonic_ms() + kChatBudgetMs;
    int counted = 0;
    while (true) {
        const std::int64_t left = std::max<std::int64_t>(0, deadline - clock::monotonic_ms());
        if (left == 0) {
            return std::unexpected(
                CloudClientError::api(504, "请求恢复等待已超时；未创建新任务，请稍后核对原任务结果。"));
        }

        trace_cloud_request("send", kChatPath, trace_task_id);
        http::Request attempt = new_request(http::Method::Post, kChatPath);
        attempt.header("Authorization", "Bearer " + *session);
        apply_billing_scope(attempt);
        attempt.header("Idempotency-Key", idempotency_key);
        attempt.timeout = std::chrono::milliseconds(left);
        attempt.set_json(body);

        CloudClientError failure = CloudClientError::not_logged_in();
        auto reply = receive(attempt);
        if (!reply) {
            failure = network_error(reply.error());
        } else {
            trace_cloud_request("response", kChatPath, trace_task_id);
            auto mapped = parse_response_with_mode(std::move(*reply), true, false);
            if (mapped) return mapped;
            failure = std::move(mapped.error());
        }

        const Verdict verdict = classify(failure);
        if (verdict == Verdict::Final) return std::unexpected(std::move(failure));
        if (verdict == Verdict::Counted && ++counted >= kCountedFailureLimit) return std::unexpected(std::move(failure));

        const std::int64_t remaining = deadline - clock::monotonic_ms();
        if (remaining <= 0) return std::unexpected(std::move(failure));

        std::int64_t wait_ms;
        if (verdict == Verdict::Counted) {
            const std::int64_t backoff_s = std::int64_t{1} << std::min(counted, 4);
            wait_ms = (remaining / 1000 < backoff_s) ? remaining : backoff_s * 1000;
        } else {
            wait_ms = std::min(kInterruptedWaitMs, remaining);
        }
        clock::sleep_for(std::chrono::milliseconds(wait_ms));
    }
}

// ---------------------------------------------------------------- account overview and session

namespace {

CloudBillingScope scope_from_team_list(const Json& teams) {
    const Json* team_id = pointer(teams, {"active_scope", "team_id"});
    if (!team_id || !team_id->is_string() || text::is_blank(team_id->get_ref<const std::string&>()))
        return CloudBillingScope::personal();

    CloudBillingScope scope;
    scope.type = "team";
    scope.team_id = team_id->get<std::string>();
    if (const Json* items = pointer(teams, {"items"}); items && items->is_array()) {
        for (const Json& item : *items) {
            const Json* id = pointer(item, {"id"});
            if (!id || !id->is_string() || id->get_ref<const std::string&>() != *scope.team_id) continue;
            if (const Json* name = pointer(item, {"name"}); name && name->is_string()) scope.team_name = name->get<std::string>();
            break;
        }
    }
    return scope;
}

Json member_or_null(const Json& value, std::string_view key) {
    const Json* found = pointer(value, {key});
    return found ? *found : Json(nullptr);
}

}  // namespace

CloudResult<CloudAccountOverview> CloudClient::account_overview_with_token(std::string_view token) const {
    http::Request first = new_request(http::Method::Get, "/cloud/teams");
    first.header("Authorization", "Bearer " + std::string(token));
    auto teams = send(first, true);
    if (!teams) return std::unexpected(teams.error());
    set_billing_scope(scope_from_team_list(*teams));

    CloudAccountOverview overview;
    auto team = get_with_token("/cloud/teams/current", token);
    if (!team) return std::unexpected(team.error());
    overview.team = std::move(*team);
    overview.consumption = member_or_null(*teams, "consumption");

    auto me = get_with_token("/cloud/me", token);
    if (!me) return std::unexpected(me.error());
    overview.user = member_or_null(*me, "user");

    auto wallet = get_with_token("/cloud/wallet", token);
    if (!wallet) return std::unexpected(wallet.error());
    overview.wallet = std::move(*wallet);

    auto membership = get_with_token("/cloud/billing/membership", token);
    if (!membership) return std::unexpected(membership.error());
    overview.membership = std::move(*membership);

    auto usage = get_with_token("/cloud/usage?limit=20", token);
    if (!usage) return std::unexpected(usage.error());
    overview.usage = std::move(*usage);

    overview.active_scope = billing_scope();
    return overview;
}

CloudResult<CloudSessionStatus> CloudClient::session_status() const {
    auto session = token();
    if (!session) {
        if (session.error().kind() == CloudClientError::Kind::NotLoggedIn)
            return CloudSessionStatus{false, std::nullopt, "not_logged_in"};
        return std::unexpected(session.error());
    }
    auto overview = account_overview_with_token(*session);
    if (overview) return CloudSessionStatus{true, std::move(*overview), std::nullopt};
    switch (overview.error().kind()) {
        case CloudClientError::Kind::AuthExpired:
            (void)logout_if_token(*session);
            return CloudSessionStatus{false, std::nullopt, "expired"};
        case CloudClientError::Kind::SessionReplaced:
            (void)logout_if_token(*session);
            return CloudSessionStatus{false, std::nullopt, "replaced"};
        default:
            return std::unexpected(overview.error());
    }
}

}  // namespace nuvra
