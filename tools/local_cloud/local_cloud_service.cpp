#include "local_cloud_service.hpp"

#include <algorithm>
#include <cctype>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "common/json_record.hpp"

namespace nuvra::local_cloud {

namespace {

using Json = nlohmann::json;

constexpr int kStartingCredits = 1000;
// Storage and traffic quotas that the stand-in reports (nothing is ever stored against them).
constexpr std::int64_t kQuotaBytes = std::int64_t{5} * 1024 * 1024 * 1024;
constexpr int kCreditsPerChat = 1;

std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return out;
}

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    if (RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1) std::abort();
    return hex(buffer.data(), bytes);
}

std::string password_hash(std::string_view password, std::string_view salt) {
    std::array<unsigned char, 32> derived{};
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 20'000,
                      EVP_sha256(), static_cast<int>(derived.size()), derived.data());
    return hex(derived.data(), derived.size());
}

std::string lower_trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// What the last user turn asked: the prompt, or the content of the last message.
std::string asked_text(const Json& body) {
    std::string prompt = string_member(body, "prompt");
    if (prompt.find_first_not_of(" \t\r\n") != std::string::npos) return prompt;
    if (auto messages = body.find("messages"); messages != body.end() && messages->is_array()) {
        for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
            if (it->is_object() && it->contains("content") && (*it)["content"].is_string())
                return (*it)["content"].get<std::string>();
        }
    }
    return prompt;
}

// Decodes the %XX escapes of one path segment; nothing for a broken escape.
std::optional<std::string> decode_segment(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return std::nullopt;
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

bool is_login_word(std::string_view text) {
    if (text.size() < 20 || text.size() > 128) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

std::size_t limit_param(const httplib::Request& request, std::size_t fallback) {
    if (!request.has_param("limit")) return fallback;
    return std::clamp<std::size_t>(std::strtoul(request.get_param_value("limit").c_str(), nullptr, 10), 1, 200);
}

}  // namespace

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string sha256_hex(std::string_view text) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return hex(digest.data(), digest.size());
}

std::string head_of(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "…";
}

Json parse_json(std::string_view text) {
    auto parsed = json_record::parse_external(text);
    return parsed ? std::move(*parsed) : Json(Json::value_t::discarded);
}

std::string string_member(const Json& body, const char* key) {
    auto found = body.find(key);
    return (found != body.end() && found->is_string()) ? found->get<std::string>() : std::string();
}

void reply_json(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

void reply_error(httplib::Response& response, int status, std::string_view code, std::string_view message) {
    reply_json(response, status, Json{{"detail", {{"code", code}, {"message", message}}}});
}

std::optional<std::vector<std::string>> raw_segments(const httplib::Request& request) {
    std::string_view raw = request.target;
    raw = raw.substr(0, raw.find('?'));
    std::vector<std::string> segments;
    std::size_t start = 1;
    while (start <= raw.size()) {
        const std::size_t end = std::min(raw.find('/', start), raw.size());
        auto segment = decode_segment(raw.substr(start, end - start));
        if (!segment) return std::nullopt;
        segments.push_back(std::move(*segment));
        start = end + 1;
    }
    return segments;
}

std::expected<std::unique_ptr<Service>, std::string> Service::open(std::filesystem::path state_dir) {
    std::error_code ec;
    std::filesystem::create_directories(state_dir, ec);
    if (ec) return std::unexpected("cannot create " + state_dir.string() + ": " + ec.message());
    std::unique_ptr<Service> service(new Service(std::move(state_dir)));
    const auto file = service->state_dir_ / "state.json";
    service->state_ = Json{{"accounts", Json::object()}, {"sessions", Json::object()}, {"teams", Json::object()},
                           {"replies", Json::object()},  {"tickets", Json::object()},  {"handoff_codes", Json::object()}};
    if (std::filesystem::exists(file, ec)) {
        std::ifstream in(file);
        const Json loaded = parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
        if (loaded.is_discarded() || !loaded.is_object()) return std::unexpected(file.string() + " is not valid JSON");
        service->state_.update(loaded);
    }
    if (!service->save()) return std::unexpected("cannot write " + file.string());
    return service;
}

bool Service::save() {
    const auto file = state_dir_ / "state.json";
    const auto temp = state_dir_ / "state.json.tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << state_.dump(2);
        if (!out.flush()) return false;
    }
    std::error_code ec;
    std::filesystem::rename(temp, file, ec);
    return !ec;
}

void Service::install(httplib::Server& server) {
    httplib::Server::Handler handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
}

// ---------------------------------------------------------------- dispatch and scripted replies

void Service::handle(const httplib::Request& request, httplib::Response& response) {
    if (request.path.starts_with("/__control/")) {
        handle_control(request, response);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        Json headers = Json::array();
        for (const auto& [name, value] : request.headers) headers.push_back({name, value});
        // The parts of a multipart body, which the server takes out of `body`, by their digests.
        Json files = Json::array();
        for (const auto& [name, part] : request.files)
            files.push_back({{"name", name},
                             {"filename", part.filename},
                             {"contentType", part.content_type},
                             {"size", part.content.size()},
                             {"sha256", sha256_hex(part.content)}});
        const auto mark = request.target.find('?');
        received_.push_back({{"method", request.method},
                             {"path", request.path},
                             {"target", request.target},
                             {"query", mark == std::string::npos ? "" : request.target.substr(mark + 1)},
                             {"headers", headers},
                             {"body", request.body},
                             {"files", files}});
    }
    if (auto scripted = take_scripted(request)) {
        if (!scripted->hold.empty()) wait_for_release(scripted->hold);
        std::string body;
        std::string content_type = scripted->content_type;
        if (scripted->pass_through) {
            // The endpoint answers as usual (its effects included); only the delivery is shaped.
            handle_api(request, response);
            body = std::move(response.body);
            content_type = response.get_header_value("Content-Type");
            response.body.clear();
            response.headers.erase("Content-Type");
        } else {
            response.status = scripted->status;
            body = std::move(scripted->body);
        }
        if (scripted->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(scripted->delay_ms));
        for (const auto& [name, value] : scripted->headers) response.set_header(name, value);
        if (!scripted->truncate_after) {
            response.set_content(body, content_type);
            return;
        }
        // Announce the whole body, send the first bytes, then drop the connection.
        auto shared = std::make_shared<std::string>(std::move(body));
        const std::size_t cut = std::min(*scripted->truncate_after, shared->size());
        response.set_content_provider(shared->size(), content_type,
                                      [shared, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          if (offset < cut) sink.write(shared->data() + offset, cut - offset);
                                          return false;
                                      });
        return;
    }
    handle_api(request, response);
}

void Service::shutdown() {
    stopping_ = true;
    std::lock_guard lock(hold_mutex_);
    hold_released_.notify_all();
}

void Service::wait_for_release(const std::string& hold) {
    // A test that never releases its hold still gets its answer, and the stand-in still stops.
    constexpr auto kLongestHold = std::chrono::seconds(120);
    std::unique_lock lock(hold_mutex_);
    hold_released_.wait_for(lock, kLongestHold, [&] { return stopping_ || released_holds_.contains(hold); });
}

std::optional<ScriptedReply> Service::take_scripted(const httplib::Request& request) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    if (auto key = request.get_header_value("Idempotency-Key"); !key.empty()) keys.push_back("key:" + key);
    keys.push_back(request.method + " " + request.path);
    for (const std::string& key : keys) {
        auto queue = scripted_.find(key);
        if (queue == scripted_.end() || queue->second.empty()) continue;
        ScriptedReply reply = std::move(queue->second.front());
        queue->second.pop_front();
        return reply;
    }
    return std::nullopt;
}

void Service::handle_control(const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    const Json body = request.body.empty() ? Json::object() : parse_json(request.body);
    if (body.is_discarded() || !body.is_object()) {
        reply_error(response, 400, "BAD_JSON", "control requests take a JSON object");
        return;
    }

    if (request.path == "/__control/replies" && request.method == "POST") {
        ScriptedReply reply;
        reply.status = body.value("status", 200);
        if (auto found = body.find("body"); found != body.end()) {
            if (found->is_string() && body.contains("contentType")) {
                reply.body = found->get<std::string>();
            } else {
                reply.body = found->dump();
            }
        }
        if (auto encoded = body.find("bodyBase64"); encoded != body.end()) {
            auto bytes = encoded->is_string() ? base64_decode(encoded->get<std::string>()) : std::nullopt;
            if (!bytes) {
                reply_error(response, 400, "BAD_JSON", "bodyBase64 is not Base64");
                return;
            }
            reply.body = std::move(*bytes);
        }
        reply.content_type = body.value(
            "contentType", std::string(body.contains("bodyBase64") ? "application/octet-stream" : "application/json"));
        if (auto headers = body.find("headers"); headers != body.end() && headers->is_object())
            for (const auto& [name, value] : headers->items())
                reply.headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
        if (body.contains("truncateAfter")) reply.truncate_after = body["truncateAfter"].get<std::size_t>();
        reply.delay_ms = body.value("delayMs", std::int64_t{0});
        reply.pass_through = body.value("passThrough", false);
        reply.hold = string_member(body, "hold");
        const std::string key = body.contains("idempotencyKey")
                                    ? "key:" + body["idempotencyKey"].get<std::string>()
                                    : body.value("method", std::string("POST")) + " " + body.value("path", std::string());
        const int times = std::max(1, body.value("times", 1));
        for (int i = 0; i < times; ++i) scripted_[key].push_back(reply);
        reply_json(response, 200, {{"queued", times}});
    } else if (request.path == "/__control/release" && request.method == "POST") {
        const std::string hold = string_member(body, "hold");
        if (hold.empty()) {
            reply_error(response, 422, "BAD_HOLD", "release names a hold");
            return;
        }
        std::lock_guard hold_lock(hold_mutex_);
        released_holds_.insert(hold);
        hold_released_.notify_all();
        reply_json(response, 200, Json::object());
    } else if (request.path == "/__control/requests" && request.method == "GET") {
        reply_json(response, 200, {{"requests", received_}});
    } else if (request.path == "/__control/reset" && request.method == "POST") {
        scripted_.clear();
        received_.clear();
        stream_scripts_.clear();
        update_offers_.clear();
        update_grants_.clear();
        {
            std::lock_guard hold_lock(hold_mutex_);
            released_holds_.clear();
        }
        reply_json(response, 200, Json::object());
    } else if (request.path == "/__control/expire-sessions" && request.method == "POST") {
        const std::string email = lower_trimmed(string_member(body, "email"));
        for (auto& [hash, session] : state_["sessions"].items())
            if (session["email"] == email && session["state"] == "active") session["state"] = "expired";
        save();
        reply_json(response, 200, Json::object());
    } else if (request.path == "/__control/teams" && request.method == "POST") {
        const std::string email = lower_trimmed(string_member(body, "email"));
        if (!state_["accounts"].contains(email)) {
            reply_error(response, 404, "ACCOUNT_NOT_FOUND", "no such account");
            return;
        }
        const std::string id = "team_" + random_hex(6);
        state_["teams"][id] = {{"id", id},
                               {"name", string_member(body, "name")},
                               {"owner", email},
                               {"members", Json::array({email})},
                               {"consumed_credits", 0},
                               {"created_at_ms", now_ms()}};
        state_["accounts"][email]["active_team_id"] = id;
        save();
        reply_json(response, 200, {{"id", id}});
    } else if (request.path == "/__control/authorize-ticket" && request.method == "POST") {
        const std::string email = lower_trimmed(string_member(body, "email"));
        auto ticket = state_["tickets"].find(string_member(body, "ticket"));
        if (!state_["accounts"].contains(email) || ticket == state_["tickets"].end()) {
            reply_error(response, 404, "NOT_FOUND", "no such account or ticket");
            return;
        }
        (*ticket)["status"] = "authorized";
        (*ticket)["token"] = issue_token(email);
        save();
        reply_json(response, 200, Json::object());
    } else if (request.path == "/__control/handoff-codes" && request.method == "POST") {
        const std::string email = lower_trimmed(string_member(body, "email"));
        if (!state_["accounts"].contains(email)) {
            reply_error(response, 404, "ACCOUNT_NOT_FOUND", "no such account");
            return;
        }
        const std::string code = "hoc_" + random_hex(16);
        state_["handoff_codes"][code] = {{"email", email}, {"created_at_ms", now_ms()}};
        save();
        reply_json(response, 200, {{"code", code}});
    } else if (request.path == "/__control/session-stream" && request.method == "POST") {
        StreamScript script;
        script.ready_after_ms = body.value("readyAfterMs", std::int64_t{0});
        script.keep_alive_ms = body.value("keepAliveMs", script.keep_alive_ms);
        if (body.contains("closeAfterMs")) script.close_after_ms = body["closeAfterMs"].get<std::int64_t>();
        if (auto lines = body.find("lines"); lines != body.end() && lines->is_array())
            for (const auto& line : *lines) script.extra_lines.push_back(line.get<std::string>());
        const int times = std::max(1, body.value("times", 1));
        for (int i = 0; i < times; ++i) stream_scripts_.push_back(script);
        reply_json(response, 200, {{"queued", times}});
    } else if (media_control(request.path, body, response)) {
        return;
    } else if (update_control(request.path, body, response)) {
        return;
    } else {
        reply_error(response, 404, "NOT_FOUND", "unknown control request");
    }
}

// ---------------------------------------------------------------- the cloud endpoints

void Service::handle_api(const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    if (canvas_route(request, response)) return;
    if (video_route(request, response)) return;
    if (media_route(request, response)) return;
    // The update endpoints take no body (the download claim is an empty POST).
    if (update_route(request, response)) return;
    if (login_page_route(request, response)) return;
    const std::string route = request.method + " " + request.path;
    Json body = Json::object();
    if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        body = parse_json(request.body);
        if (body.is_discarded() || !body.is_object()) {
            reply_error(response, 400, "BAD_JSON", "请求体必须是 JSON 对象");
            return;
        }
    }

    if (route == "POST /api/cloud/auth/register") return register_account(body, response);
    if (route == "POST /api/cloud/auth/login") return login(body, response);
    if (route == "POST /api/cloud/desktop-login/tickets") return create_ticket(body, response);
    if (route == "POST /api/cloud/desktop-login/handoff/redeem") return redeem_handoff(body, response);
    if (route == "GET /api/cloud/downloads/assistant/latest") {
        reply_json(response, 200,
                   {{"version", "2.0.0"},
                    {"channel", "stable"},
                    {"notes", "本地云端替身的固定版本信息"},
                    {"download_url", nullptr},
                    {"served_by", "nuvra_local_cloud"}});
        return;
    }
    if (request.method == "GET" && request.path.starts_with("/api/cloud/desktop-login/tickets/")) {
        auto segments = raw_segments(request);
        if (segments && segments->size() == 5) return poll_ticket(segments->back(), request, response);
    }
    if (route == "GET /api/cloud/auth/desktop-session/events") return session_events(request, response);
    if (tool_route(route, request, body, response)) return;

    static const std::array<std::string_view, 10> kKnown{
        "GET /api/cloud/teams",  "GET /api/cloud/teams/current", "GET /api/cloud/me",
        "GET /api/cloud/wallet", "GET /api/cloud/billing/membership", "GET /api/cloud/usage",
        "POST /api/cloud/model-call/chat", "GET /api/cloud/tasks", "GET /api/cloud/assets", "POST /api/cloud/teams"};
    const bool team_member_route =
        request.path.starts_with("/api/cloud/teams/") && (request.method == "POST" || request.method == "PATCH");
    if (!team_member_route && std::find(kKnown.begin(), kKnown.end(), route) == kKnown.end()) {
        reply_error(response, 404, "NOT_FOUND", "本地云端替身没有这个接口");
        return;
    }

    auto email = authenticate(request, response);
    if (!email) return;
    Json& account = state_["accounts"][*email];

    if (route == "GET /api/cloud/teams") {
        reply_json(response, 200, team_list(*email));
        return;
    }
    // Every request after the team list names its billing scope.
    auto team = billing_team(*email, request, response);
    if (!team) return;

    if (route == "GET /api/cloud/teams/current") {
        const std::string active = account.value("active_team_id", std::string());
        if (active.empty() || !state_["teams"].contains(active)) {
            reply_json(response, 200, {{"team", nullptr}});
        } else {
            const Json& row = state_["teams"][active];
            reply_json(response, 200,
                       {{"team",
                         {{"id", row["id"]},
                          {"name", row["name"]},
                          {"role", row["owner"] == *email ? "owner" : "member"},
                          {"member_count", row["members"].size()}}}});
        }
    } else if (route == "GET /api/cloud/me") {
        reply_json(response, 200, {{"user", public_user(*email)}});
    } else if (route == "GET /api/cloud/wallet") {
        reply_json(response, 200, {{"balance_credits", account["credits"]}, {"currency", "credits"}});
    } else if (route == "GET /api/cloud/billing/membership") {
        reply_json(response, 200,
                   {{"membership",
                     {{"plan_name", account.value("plan", "free")},
                      {"included_credits", kStartingCredits},
                      {"expires_at", nullptr},
                      {"features", {{"monthly_credits", kStartingCredits}}}}},
                    {"status", "active"}});
    } else if (route == "GET /api/cloud/usage" || route == "GET /api/cloud/tasks") {
        const std::size_t limit = limit_param(request, 20);
        const Json& usage = account["usage"];
        Json items = Json::array();
        for (auto it = usage.rbegin(); it != usage.rend() && items.size() < limit; ++it) items.push_back(*it);
        Json reply{{"items", items}, {"total", usage.size()}, {"limit", limit}};
        if (route == "GET /api/cloud/usage") {
            // The account's charges by kind, and storage and traffic that the stand-in never uses.
            std::map<std::string, std::int64_t> charged;
            std::int64_t total = 0;
            for (const Json& item : usage) {
                const std::int64_t credits = item.value("credits", std::int64_t{0});
                charged[item.value("kind", std::string("other"))] += credits;
                total += credits;
            }
            Json breakdown = Json::array();
            for (const auto& [kind, amount] : charged)
                breakdown.push_back({{"label", kind},
                                     {"group", kind},
                                     {"charged_amount", amount},
                                     {"percentage", total > 0 ? amount * 100.0 / static_cast<double>(total) : 0.0}});
            const Json quota{{"bytes_used", 0}, {"bytes_limit", kQuotaBytes}};
            reply["total_charged"] = total;
            reply["breakdown"] = breakdown;
            reply["storage"] = quota;
            reply["traffic"] = quota;
        }
        reply_json(response, 200, reply);
    } else if (route == "GET /api/cloud/assets") {
        Json filters = Json::object();
        for (const char* key : {"asset_type", "date", "timezone_offset"})
            if (request.has_param(key)) filters[key] = request.get_param_value(key);
        reply_json(response, 200,
                   {{"items", Json::array()}, {"total", 0}, {"limit", limit_param(request, 50)}, {"filters", filters}});
    } else if (team_route(*email, request, body, response)) {
        return;
    } else {
        chat(*email, request, body, response);
    }
}

std::optional<std::string> Service::authenticate(const httplib::Request& request, httplib::Response& response) {
    const std::string header = request.get_header_value("Authorization");
    if (!header.starts_with("Bearer ") || header.size() == 7) {
        reply_error(response, 401, "AUTH_REQUIRED", "请先登录");
        return std::nullopt;
    }
    const std::string hash = sha256_hex(std::string_view(header).substr(7));
    auto found = state_["sessions"].find(hash);
    if (found == state_["sessions"].end() || (*found)["state"] == "expired") {
        reply_error(response, 401, "AUTH_EXPIRED", "登录已过期，请重新登录");
        return std::nullopt;
    }
    if ((*found)["state"] == "replaced") {
        reply_error(response, 401, "SESSION_REPLACED", "账号已在其他设备登录");
        return std::nullopt;
    }
    return (*found)["email"].get<std::string>();
}

std::optional<std::string> Service::billing_team(const std::string& email, const httplib::Request& request,
                                                 httplib::Response& response) {
    const std::string scope = request.get_header_value("X-Nuvra-Billing-Scope");
    if (scope.empty() || scope == "personal") return std::string();
    if (scope != "team") {
        reply_error(response, 400, "INVALID_BILLING_SCOPE", "计费范围无效");
        return std::nullopt;
    }
    const std::string team_id = request.get_header_value("X-Nuvra-Team-Id");
    auto team = state_["teams"].find(team_id);
    if (team_id.empty() || team == state_["teams"].end() ||
        std::find((*team)["members"].begin(), (*team)["members"].end(), email) == (*team)["members"].end()) {
        reply_error(response, 403, "TEAM_SCOPE_FORBIDDEN", "当前账号不属于该团队");
        return std::nullopt;
    }
    return team_id;
}

std::string Service::issue_token(const std::string& email) {
    // One device at a time: a new sign-in replaces the sessions the account already has.
    for (auto& [hash, session] : state_["sessions"].items())
        if (session["email"] == email && session["state"] == "active") session["state"] = "replaced";
    const std::string token = "nlc_" + random_hex(24);
    state_["sessions"][sha256_hex(token)] = {{"email", email}, {"state", "active"}, {"created_at_ms", now_ms()}};
    return token;
}

Json Service::public_user(const std::string& email) const {
    const Json& account = state_["accounts"][email];
    return {{"id", account["id"]}, {"email", email}, {"name", account["name"]}, {"created_at_ms", account["created_at_ms"]}};
}

Json Service::team_list(const std::string& email) const {
    const Json& account = state_["accounts"][email];
    const std::string active = account.value("active_team_id", std::string());
    Json items = Json::array();
    std::int64_t consumed = 0;
    for (const auto& [id, team] : state_["teams"].items()) {
        const auto& members = team["members"];
        if (std::find(members.begin(), members.end(), email) == members.end()) continue;
        items.push_back({{"id", id}, {"name", team["name"]}, {"role", team["owner"] == email ? "owner" : "member"}});
        if (id == active) consumed = team["consumed_credits"].get<std::int64_t>();
    }
    Json scope = active.empty() ? Json{{"type", "personal"}, {"team_id", nullptr}} : Json{{"type", "team"}, {"team_id", active}};
    return {{"active_scope", scope}, {"items", items}, {"consumption", {{"team_credits_used", consumed}, {"period", "all"}}}};
}

void Service::register_account(const Json& body, httplib::Response& response) {
    const std::string email = lower_trimmed(string_member(body, "email"));
    const std::string password = string_member(body, "password");
    if (email.find('@') == std::string::npos) return reply_error(response, 422, "INVALID_EMAIL", "邮箱格式不正确");
    if (password.size() < 8) return reply_error(response, 422, "WEAK_PASSWORD", "密码至少需要 8 个字符");
    if (body.value("agreement_accepted", false) != true || string_member(body, "agreement_version") != kAgreementVersion)
        return reply_error(response, 422, "AGREEMENT_REQUIRED", "请先同意当前版本的用户协议");
    if (state_["accounts"].contains(email)) return reply_error(response, 409, "EMAIL_TAKEN", "该邮箱已注册");

    const std::string salt = random_hex(16);
    const auto name = body.find("name");
    state_["accounts"][email] = {{"id", "user_" + random_hex(6)},
                                 {"name", (name != body.end() && name->is_string()) ? *name : Json(email.substr(0, email.find('@')))},
                                 {"salt", salt},
                                 {"password_hash", password_hash(password, salt)},
                                 {"credits", kStartingCredits},
                                 {"plan", "free"},
                                 {"usage", Json::array()},
                                 {"created_at_ms", now_ms()}};
    const std::string token = issue_token(email);
    save();
    reply_json(response, 200, {{"token", token}, {"user", public_user(email)}});
}

std::optional<std::string> Service::checked_account(const std::string& given_email, const std::string& password) {
    const std::string email = lower_trimmed(given_email);
    auto account = state_["accounts"].find(email);
    if (account == state_["accounts"].end() ||
        password_hash(password, (*account)["salt"].get<std::string>()) != (*account)["password_hash"])
        return std::nullopt;
    return email;
}

void Service::login(const Json& body, httplib::Response& response) {
    const auto checked = checked_account(string_member(body, "email"), string_member(body, "password"));
    if (!checked) return reply_error(response, 401, "INVALID_CREDENTIALS", "邮箱或密码错误");
    const std::string& email = *checked;
    const std::string token = issue_token(email);
    save();
    reply_json(response, 200, {{"token", token}, {"user", public_user(email)}});
}

void Service::chat(const std::string& email, const httplib::Request& request, const Json& body,
                   httplib::Response& response) {
    const std::string key = request.get_header_value("Idempotency-Key");
    const std::string reply_key = email + "\n" + key;
    if (!key.empty()) {
        if (auto earlier = state_["replies"].find(reply_key); earlier != state_["replies"].end()) {
            reply_json(response, 200, *earlier);
            return;
        }
    }
    Json& account = state_["accounts"][email];
    if (account["credits"].get<std::int64_t>() < kCreditsPerChat)
        return reply_error(response, 402, "INSUFFICIENT_BALANCE", "余额不足，请充值后继续使用");

    const std::string asked = asked_text(body);
    // A routed expert's call gets that expert's decision; any other chat the plain fixed answer.
    const std::string text = routed_answer(body, asked)
                                 .value_or("【本地云端替身】这是本机模拟云端给出的固定回答，并未调用真实模型。你的请求：" +
                                           head_of(asked, 300));
    const Json model = body.contains("model") && body["model"].is_string() ? body["model"] : Json("nuvra-local-echo");
    const std::string id = "chat_" + sha256_hex(body.dump() + key).substr(0, 16);
    Json reply = {{"id", id},
                  {"model", model},
                  {"task_id", body.value("task_id", Json(nullptr))},
                  {"output_text", text},
                  {"choices", Json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", "stop"}}})},
                  {"usage", {{"credits", kCreditsPerChat}, {"prompt_chars", asked.size()}, {"completion_chars", text.size()}}},
                  {"served_by", "nuvra_local_cloud"}};

    charge(account, request, kCreditsPerChat,
           {{"id", id}, {"kind", "model_call"}, {"model", model}, {"task_id", body.value("task_id", Json(nullptr))}});
    if (!key.empty()) state_["replies"][reply_key] = reply;
    save();
    reply_json(response, 200, reply);
}

void Service::charge(Json& account, const httplib::Request& request, std::int64_t credits, Json usage) {
    const std::string scope = request.get_header_value("X-Nuvra-Billing-Scope");
    account["credits"] = account["credits"].get<std::int64_t>() - credits;
    const std::string team = request.get_header_value("X-Nuvra-Team-Id");
    if (scope == "team" && state_["teams"].contains(team))
        state_["teams"][team]["consumed_credits"] = state_["teams"][team]["consumed_credits"].get<std::int64_t>() + credits;
    usage["credits"] = credits;
    usage["billing_scope"] = scope;
    usage["created_at_ms"] = now_ms();
    account["usage"].push_back(std::move(usage));
}

// ---------------------------------------------------------------- desktop login

void Service::create_ticket(const Json& body, httplib::Response& response) {
    const std::string verifier = string_member(body, "verifier");
    if (verifier.size() != 64) return reply_error(response, 422, "INVALID_VERIFIER", "登录校验码无效");
    const std::string ticket = "dlt_" + random_hex(20);
    state_["tickets"][ticket] = {{"verifier_hash", sha256_hex(verifier)}, {"status", "pending"}, {"created_at_ms", now_ms()}};
    save();
    reply_json(response, 200, {{"ticket", ticket}, {"expires_in", 300}});
}

void Service::poll_ticket(const std::string& ticket, const httplib::Request& request, httplib::Response& response) {
    auto found = state_["tickets"].find(ticket);
    if (found == state_["tickets"].end()) return reply_error(response, 404, "TICKET_NOT_FOUND", "登录票据不存在或已使用");
    if ((*found)["verifier_hash"] != sha256_hex(request.get_header_value("X-Desktop-Verifier")))
        return reply_error(response, 403, "TICKET_VERIFIER_MISMATCH", "登录校验码不匹配");
    if ((*found)["status"] != "authorized") return reply_json(response, 200, {{"status", "pending"}});
    const Json reply = {{"status", "authorized"}, {"token", (*found)["token"]}};
    state_["tickets"].erase(ticket);  // a ticket hands out its token once
    save();
    reply_json(response, 200, reply);
}

namespace {

std::string html_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// The login page: the form for a pending ticket, or a line that says how it went.
std::string login_page(const std::string& ticket, std::string_view note, bool form) {
    std::string page =
        "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>登录Orvane AI 账号</title></head><body>"
        "<h1>登录Orvane AI 账号</h1><p>【本地云端替身】本机模拟的网页登录页，登录后回到电脑端继续。</p>";
    if (!note.empty()) page += fmt::format("<p role=\"alert\">{}</p>", html_escaped(note));
    if (form)
        page += fmt::format(
            "<form method=\"post\" action=\"/desktop-login\"><input type=\"hidden\" name=\"ticket\" value=\"{}\">"
            "<p><label>邮箱 <input name=\"email\" type=\"email\" required></label></p>"
            "<p><label>密码 <input name=\"password\" type=\"password\" required></label></p>"
            "<p><button type=\"submit\">登录</button></p></form>",
            html_escaped(ticket));
    return page + "</body></html>";
}

}  // namespace

bool Service::login_page_route(const httplib::Request& request, httplib::Response& response) {
    if (request.path != "/desktop-login" || (request.method != "GET" && request.method != "POST")) return false;
    response.set_header("Cache-Control", "no-store");
    response.set_header("Content-Security-Policy", "default-src 'none'; form-action 'self'");
    const auto html = [&response](int status, std::string body) {
        response.status = status;
        response.set_content(std::move(body), "text/html; charset=utf-8");
    };
    const std::string ticket = request.get_param_value("ticket");
    auto found = state_["tickets"].find(ticket);
    if (!is_login_word(ticket) || found == state_["tickets"].end() || (*found)["status"] != "pending") {
        html(404, login_page("", "登录票据不存在、已使用或已过期，请回到电脑端重新点击登录。", false));
        return true;
    }
    if (request.method == "GET") {
        html(200, login_page(ticket, "", true));
        return true;
    }
    const auto email = checked_account(request.get_param_value("email"), request.get_param_value("password"));
    if (!email) {
        html(401, login_page(ticket, "邮箱或密码错误", true));
        return true;
    }
    (*found)["status"] = "authorized";
    (*found)["token"] = issue_token(*email);
    save();
    html(200, login_page("", "登录成功，请回到电脑端继续。", false));
    return true;
}

void Service::redeem_handoff(const Json& body, httplib::Response& response) {
    const std::string code = string_member(body, "code");
    auto found = state_["handoff_codes"].find(code);
    if (!is_login_word(code) || found == state_["handoff_codes"].end())
        return reply_error(response, 400, "INVALID_HANDOFF_CODE", "登录码无效或已使用");
    const std::string email = (*found)["email"].get<std::string>();
    state_["handoff_codes"].erase(code);
    const std::string token = issue_token(email);
    save();
    reply_json(response, 200, {{"token", token}, {"user", public_user(email)}});
}

// ---------------------------------------------------------------- teams

bool Service::team_route(const std::string& email, const httplib::Request& request, const Json& body,
                         httplib::Response& response) {
    if (request.method == "POST" && request.path == "/api/cloud/teams") {
        const std::string name = string_member(body, "name");
        if (name.empty()) {
            reply_error(response, 422, "INVALID_TEAM_NAME", "团队名称不能为空");
            return true;
        }
        const std::string id = "team_" + random_hex(6);
        state_["teams"][id] = {{"id", id},         {"name", name},
                               {"owner", email},   {"members", Json::array({email})},
                               {"consumed_credits", 0}, {"member_status", Json::object()},
                               {"created_at_ms", now_ms()}};
        state_["accounts"][email]["active_team_id"] = id;
        save();
        reply_json(response, 200, {{"team", {{"id", id}, {"name", name}}}});
        return true;
    }

    auto segments = raw_segments(request);
    // api / cloud / teams / {team} / members [/ {member}]
    if (!segments || segments->size() < 5 || (*segments)[4] != "members") return false;
    const bool add = request.method == "POST" && segments->size() == 5;
    const bool update = request.method == "PATCH" && segments->size() == 6;
    if (!add && !update) return false;

    auto team = state_["teams"].find((*segments)[3]);
    if (team == state_["teams"].end()) {
        reply_error(response, 404, "TEAM_NOT_FOUND", "团队不存在");
        return true;
    }
    if ((*team)["owner"] != email) {
        reply_error(response, 403, "TEAM_FORBIDDEN", "只有团队所有者可以管理成员");
        return true;
    }
    if (add) {
        const std::string username = lower_trimmed(string_member(body, "username"));
        const std::string password = string_member(body, "password");
        if (username.find('@') == std::string::npos) {
            reply_error(response, 422, "INVALID_EMAIL", "邮箱格式不正确");
            return true;
        }
        if (password.size() < 8) {
            reply_error(response, 422, "WEAK_PASSWORD", "密码至少需要 8 个字符");
            return true;
        }
        if (state_["accounts"].contains(username)) {
            reply_error(response, 409, "EMAIL_TAKEN", "该邮箱已注册");
            return true;
        }
        const std::string salt = random_hex(16);
        const std::string user_id = "user_" + random_hex(6);
        const auto name = body.find("name");
        state_["accounts"][username] = {{"id", user_id},
                                        {"name", (name != body.end() && name->is_string()) ? *name : Json(nullptr)},
                                        {"salt", salt},
                                        {"password_hash", password_hash(password, salt)},
                                        {"credits", 0},
                                        {"plan", "free"},
                                        {"usage", Json::array()},
                                        {"parent", email},
                                        {"active_team_id", (*team)["id"]},
                                        {"created_at_ms", now_ms()}};
        (*team)["members"].push_back(username);
        (*team)["member_status"][user_id] = "active";
        save();
        reply_json(response, 200, {{"member", {{"user_id", user_id}, {"username", username}, {"status", "active"}}}});
        return true;
    }

    const std::string user_id = (*segments)[5];
    const std::string status = string_member(body, "status");
    if (status != "active" && status != "suspended" && status != "removed") {
        reply_error(response, 422, "INVALID_STATUS", "成员状态无效");
        return true;
    }
    Json& members = (*team)["members"];
    auto member = std::find_if(members.begin(), members.end(), [&](const Json& member_email) {
        auto account = state_["accounts"].find(member_email.get<std::string>());
        return account != state_["accounts"].end() && (*account)["id"] == user_id;
    });
    if (member == members.end()) {
        reply_error(response, 404, "MEMBER_NOT_FOUND", "团队成员不存在");
        return true;
    }
    if (status == "removed") members.erase(member);
    (*team)["member_status"][user_id] = status;
    save();
    reply_json(response, 200, {{"member", {{"user_id", user_id}, {"status", status}}}});
    return true;
}

// ---------------------------------------------------------------- session event stream

std::string Service::session_state(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto found = state_["sessions"].find(sha256_hex(token));
    if (found == state_["sessions"].end()) return "unknown";
    return (*found)["state"].get<std::string>();
}

void Service::session_events(const httplib::Request& request, httplib::Response& response) {
    if (!authenticate(request, response)) return;
    const std::string token = request.get_header_value("Authorization").substr(7);
    StreamScript script;
    if (!stream_scripts_.empty()) {
        script = std::move(stream_scripts_.front());
        stream_scripts_.pop_front();
    }
    response.status = 200;
    response.set_chunked_content_provider(
        "text/event-stream", [this, token, script](std::size_t, httplib::DataSink& sink) {
            using Clock = std::chrono::steady_clock;
            const auto start = Clock::now();
            auto last_write = start;
            std::optional<Clock::time_point> ready_at;
            auto write = [&](const std::string& text) {
                last_write = Clock::now();
                return sink.write(text.data(), text.size());
            };
            auto since = [](Clock::time_point from) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
            };
            while (!stopping_) {
                const std::string state = session_state(token);
                if (state == "replaced") {
                    write("data: {\"code\":\"SESSION_REPLACED\",\"message\":\"账号已在其他设备登录\"}\n\n");
                    break;
                }
                if (state != "active") break;  // expired: the next connection is refused with 401
                if (!ready_at && since(start) >= script.ready_after_ms) {
                    if (!write("event: ready\ndata: {\"event\":\"ready\"}\n\n")) return false;
                    for (const std::string& line : script.extra_lines)
                        if (!write(line + "\n")) return false;
                    ready_at = Clock::now();
                }
                if (ready_at && script.close_after_ms && since(*ready_at) >= *script.close_after_ms) break;
                if (script.keep_alive_ms > 0 && since(last_write) >= script.keep_alive_ms && !write(": keep-alive\n\n"))
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            sink.done();
            return true;
        });
}

}  // namespace nuvra::local_cloud
