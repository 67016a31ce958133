// The stand-in's image generation, generated-image files, Douyin hot topics, asset deletion and the
// experience collection endpoints.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/sha.h>

#include "local_cloud_service.hpp"

namespace nuvra::local_cloud {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kImageFilesPrefix = "/v1/images/files/";
constexpr int kImageSide = 16;
constexpr std::size_t kMaxImagesPerCall = 10;
constexpr std::int64_t kCreditsPerImage = 1;

// ---------------------------------------------------------------- PNG

std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void put_chunk(std::string& out, std::string_view type, std::string_view data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    std::string typed(type);
    typed.append(data);
    out += typed;
    put_u32(out, crc32(typed));
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::string zlib_stored(std::string_view raw) {
    std::string out("\x78\x01", 2);
    std::size_t offset = 0;
    do {
        const std::size_t length = std::min<std::size_t>(raw.size() - offset, 0xFFFF);
        const bool last = offset + length == raw.size();
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<char>(length & 0xFF));
        out.push_back(static_cast<char>(length >> 8));
        out.push_back(static_cast<char>(~length & 0xFF));
        out.push_back(static_cast<char>((~length >> 8) & 0xFF));
        out.append(raw.substr(offset, length));
        offset += length;
    } while (offset < raw.size());
    std::uint32_t a = 1, b = 0;
    for (unsigned char byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    put_u32(out, (b << 16) | a);
    return out;
}

// A small RGB picture of `width` x `height`: a diagonal two-colour pattern whose colours come from `seed`.
std::string small_png(std::string_view seed, int width = kImageSide, int height = kImageSide) {
    const std::string digest = sha256_hex(seed);
    auto channel = [&](std::size_t at) { return static_cast<char>(std::stoi(digest.substr(at * 2, 2), nullptr, 16)); };
    std::string raw;
    for (int y = 0; y < height; ++y) {
        raw.push_back('\0');  // filter: none
        for (int x = 0; x < width; ++x) {
            const std::size_t base = ((x + y) / 4) % 2 == 0 ? 0 : 3;
            for (std::size_t c = 0; c < 3; ++c) raw.push_back(channel(base + c));
        }
    }
    std::string header;
    put_u32(header, static_cast<std::uint32_t>(width));
    put_u32(header, static_cast<std::uint32_t>(height));
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace

    std::string png("\x89PNG\r\n\x1a\n", 8);
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", zlib_stored(raw));
    put_chunk(png, "IEND", "");
    return png;
}

// The picture's sides for a requested "WxH" size: that ratio exactly, reduced, with the longer side
// scaled to between 32 and 64 pixels where the reduced ratio allows; a square for any other text.
std::pair<int, int> picture_sides(std::string_view size) {
    const auto mark = size.find('x');
    if (mark == std::string_view::npos) return {kImageSide, kImageSide};
    auto number = [](std::string_view digits) -> std::uint64_t {
        if (digits.empty() || digits.size() > 6) return 0;
        std::uint64_t value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return 0;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return value;
    };
    std::uint64_t w = number(size.substr(0, mark));
    std::uint64_t h = number(size.substr(mark + 1));
    if (w == 0 || h == 0) return {kImageSide, kImageSide};
    const std::uint64_t g = std::gcd(w, h);
    w /= g;
    h /= g;
    if (std::max(w, h) > 512) return {kImageSide, kImageSide};
    const std::uint64_t scale = std::max<std::uint64_t>(1, 64 / std::max(w, h));
    return {static_cast<int>(w * scale), static_cast<int>(h * scale)};
}

std::optional<Json> json_object(const httplib::Request& request, httplib::Response& response) {
    Json body = parse_json(request.body);
    if (body.is_discarded() || !body.is_object()) {
        reply_error(response, 400, "BAD_JSON", "请求体必须是 JSON 对象");
        return std::nullopt;
    }
    return body;
}

Json default_settings() { return {{"enabled", false}, {"agreementVersion", nullptr}, {"enabledAt", nullptr}}; }

std::string iso_time(std::int64_t ms) {
    const std::time_t seconds = ms / 1000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                       parts.tm_hour, parts.tm_min, parts.tm_sec);
}

}  // namespace

std::string picture_png(std::string_view seed) { return small_png(seed); }

bool Service::media_route(const httplib::Request& request, httplib::Response& response) {
    const std::string& path = request.path;
    const bool images = path == "/v1/images/generations" || path == "/v1/images/edits" ||
                        (request.method == "GET" && path.starts_with(kImageFilesPrefix));
    const bool hot_topics = path == "/api/cloud/hot-topics/douyin/search" || path == "/api/cloud/hot-topics/douyin/videos";
    const bool asset = request.method == "DELETE" && path.starts_with("/api/cloud/assets/");
    const bool experience = path.starts_with("/api/app/experience/");
    if (!images && !hot_topics && !asset && !experience) return false;

    auto email = authenticate(request, response);
    if (!email) return true;
    auto team = billing_team(*email, request, response);
    if (!team) return true;

    if (images) {
        if (request.method == "GET") {
            image_file(*email, path.substr(kImageFilesPrefix.size()), response);
        } else if (request.method == "POST") {
            if (auto body = json_object(request, response)) generate_images(*email, request, *body, response);
        } else {
            reply_error(response, 405, "METHOD_NOT_ALLOWED", "不支持的请求方法");
        }
    } else if (hot_topics) {
        if (request.method != "POST") {
            reply_error(response, 405, "METHOD_NOT_ALLOWED", "不支持的请求方法");
        } else if (auto body = json_object(request, response)) {
            hot_topic_reply(path.ends_with("/videos"), *body, response);
        }
    } else if (asset) {
        // api / cloud / assets / {id}
        const auto segments = raw_segments(request).value_or(std::vector<std::string>{});
        auto found = segments.size() == 4 ? generated_images_.find(segments[3]) : generated_images_.end();
        if (found == generated_images_.end() || found->second.owner != *email) {
            reply_error(response, 404, "ASSET_NOT_FOUND", "资产不存在");
        } else {
            generated_images_.erase(found);
            reply_json(response, 200, {{"deleted", true}, {"asset_id", segments[3]}});
        }
    } else {
        experience_route(*email, request, response);
    }
    return true;
}

// One charge per account and Idempotency-Key: a repeated key, on either path, is answered with the
// stored reply. The whole endpoint runs under the service's lock, so a repeat that arrives while the
// first answer is still being delivered (a delayed scripted reply) finds the stored reply too.
void Service::generate_images(const std::string& email, const httplib::Request& request, const Json& body,
                              httplib::Response& response) {
    const std::string key = request.get_header_value("Idempotency-Key");
    const std::string reply_key = email + "\n" + key;
    if (!key.empty()) {
        if (auto earlier = image_replies_.find(reply_key); earlier != image_replies_.end())
            return reply_json(response, 200, earlier->second);
    }
    const std::string prompt = string_member(body, "prompt");
    if (prompt.find_first_not_of(" \t\r\n") == std::string::npos)
        return reply_error(response, 422, "INVALID_PROMPT", "图片提示词不能为空");
    const bool edit = request.path.ends_with("/edits");
    const auto references = body.find("reference_asset_ids");
    if (edit && (references == body.end() || !references->is_array() || references->empty()))
        return reply_error(response, 422, "REFERENCE_REQUIRED", "图片编辑需要参考图片");
    const auto n = body.find("n");
    const std::size_t count = (n != body.end() && n->is_number_unsigned())
                                  ? std::clamp<std::size_t>(n->get<std::size_t>(), 1, kMaxImagesPerCall)
                                  : 1;
    Json& account = state_["accounts"][email];
    const std::int64_t credits = kCreditsPerImage * static_cast<std::int64_t>(count);
    if (account["credits"].get<std::int64_t>() < credits)
        return reply_error(response, 402, "INSUFFICIENT_BALANCE", "余额不足，请充值后继续使用");

    const auto [width, height] = picture_sides(string_member(body, "size"));
    Json data = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string id = fmt::format("img_{}", ++image_sequence_);
        generated_images_[id] =
            GeneratedImage{email, small_png(fmt::format("{}\n{}\n{}", prompt, i, id), width, height)};
        data.push_back({{"url", std::string(kImageFilesPrefix) + id + ".png"}, {"asset_id", id}});
    }
    Json reply{{"created", now_ms() / 1000}, {"data", data}, {"served_by", "nuvra_local_cloud"}};
    charge(account, request, credits,
           {{"id", fmt::format("images_{}", image_sequence_)},
            {"kind", "image_generation"},
            {"model", body.value("model", Json(nullptr))},
            {"images", count},
            {"task_id", key.empty() ? Json(nullptr) : Json(key)}});
    if (!key.empty()) image_replies_[reply_key] = reply;
    save();
    reply_json(response, 200, reply);
}

void Service::image_file(const std::string& email, std::string_view name, httplib::Response& response) {
    const std::string id(name.substr(0, name.ends_with(".png") ? name.size() - 4 : name.size()));
    auto found = generated_images_.find(id);
    if (found == generated_images_.end() || found->second.owner != email)
        return reply_error(response, 404, "IMAGE_NOT_FOUND", "图片不存在");
    response.status = 200;
    response.set_content(found->second.png, "image/png");
}

void Service::hot_topic_reply(bool videos, const Json& body, httplib::Response& response) {
    std::string keyword = string_member(body, "keyword");
    if (keyword.empty()) keyword = string_member(body, "query");
    if (keyword.empty()) keyword = string_member(body, "direction");
    if (keyword.empty()) keyword = "热点";
    Json items = Json::array();
    for (int rank = 1; rank <= 3; ++rank) {
        if (videos) {
            items.push_back({{"video_id", fmt::format("v{}", rank)},
                             {"title", fmt::format("【本地云端替身】{}相关视频 {}", keyword, rank)},
                             {"play_count", 10'000 * (4 - rank)}});
        } else {
            items.push_back({{"rank", rank},
                             {"title", fmt::format("【本地云端替身】{}话题 {}", keyword, rank)},
                             {"hot_value", 100'000 * (4 - rank)}});
        }
    }
    reply_json(response, 200, {{"items", items}, {"request", body}, {"served_by", "nuvra_local_cloud"}});
}

// ---------------------------------------------------------------- experience collection

std::filesystem::path Service::experience_file(const std::string& asset_id) const {
    return state_dir_ / "experience-media" / asset_id;
}

bool Service::keep_experience_file(const std::string& asset_id, const std::string& bytes) const {
    std::error_code ec;
    std::filesystem::create_directories(experience_file(asset_id).parent_path(), ec);
    if (ec) return false;
    std::ofstream out(experience_file(asset_id), std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out.flush());
}

void Service::forget_experience_file(const std::string& asset_id) const {
    std::error_code ignored;
    std::filesystem::remove(experience_file(asset_id), ignored);
}

void Service::experience_route(const std::string& email, const httplib::Request& request,
                               httplib::Response& response) {
    Json& data = state_["experience"][email];
    if (!data.is_object()) data = Json::object();
    if (!data.contains("settings")) data["settings"] = default_settings();
    const std::string route = request.method + " " + request.path;

    if (route == "GET /api/app/experience/settings") return reply_json(response, 200, data["settings"]);
    if (route == "PUT /api/app/experience/settings") {
        auto body = json_object(request, response);
        if (!body) return;
        const auto enabled = body->find("enabled");
        const std::string version = string_member(*body, "agreement_version");
        if (enabled == body->end() || !enabled->is_boolean() || version.empty() || version.size() > 32)
            return reply_error(response, 422, "INVALID_SETTINGS", "设置参数无效");
        if (enabled->get<bool>() && version != kAgreementVersion)
            return reply_error(response, 422, "AGREEMENT_REQUIRED", "请先同意当前版本的经验共享协议");
        const bool was_enabled = data["settings"].value("enabled", false);
        data["settings"]["enabled"] = enabled->get<bool>();
        data["settings"]["agreementVersion"] = version;
        if (!enabled->get<bool>()) {
            data["settings"]["enabledAt"] = nullptr;
        } else if (!was_enabled) {
            data["settings"]["enabledAt"] = iso_time(now_ms());
        }
        save();
        return reply_json(response, 200, data["settings"]);
    }
    if (route == "GET /api/app/experience/windows/current") {
        const Json& window = data.contains("window") ? data["window"] : Json(nullptr);
        const bool open = window.is_object() && window.value("status", "") == "open";
        return reply_json(response, 200, {{"window", open ? Json{{"id", window["id"]}, {"token", window["token"]}} : Json(nullptr)}});
    }
    if (route == "DELETE /api/app/experience/data") {
        if (data.contains("assets"))
            for (const auto& [asset_id, asset] : data["assets"].items()) forget_experience_file(asset_id);
        data = Json{{"settings", data["settings"]}};
        save();
        return reply_json(response, 200, {{"deleted", true}});
    }

    // api / app / experience / {windows|cases} / {id} / {leaf}
    const auto segments = raw_segments(request).value_or(std::vector<std::string>{});
    if (segments.size() != 6) return reply_error(response, 404, "NOT_FOUND", "本地云端替身没有这个接口");
    const std::string& id = segments[4];
    const std::string& leaf = segments[5];

    if (segments[3] == "cases" && request.method == "PUT" && (leaf == "metrics" || leaf == "feedback")) {
        auto body = json_object(request, response);
        if (!body) return;
        if (leaf == "metrics" && !(body->contains("metrics") && (*body)["metrics"].is_array()))
            return reply_error(response, 422, "INVALID_METRICS", "metrics 必须是数组");
        if (leaf == "feedback") {
            const std::string decision = string_member(*body, "decision");
            if (decision != "accepted" && decision != "revised" && decision != "rejected")
                return reply_error(response, 422, "INVALID_FEEDBACK", "反馈结论无效");
        }
        data[leaf][id] = *body;
        save();
        return reply_json(response, 200, {{"updated", true}, {"case_id", id}});
    }
    if (segments[3] != "windows" || request.method != "POST" || (leaf != "cases" && leaf != "reject" && leaf != "assets"))
        return reply_error(response, 404, "NOT_FOUND", "本地云端替身没有这个接口");

    Json& window = data["window"];
    if (!window.is_object() || window["id"] != id) return reply_error(response, 404, "WINDOW_NOT_FOUND", "采集窗口不存在");
    if (window.value("status", "") != "open") return reply_error(response, 409, "WINDOW_CLOSED", "采集窗口已关闭");

    if (leaf == "assets") {
        // multipart: window_token, source_case_id, kind, sha256, sanitization_version, file
        auto field = [&](const char* name) {
            return request.has_file(name) ? request.get_file_value(name).content : std::string();
        };
        if (field("window_token") != window["token"]) return reply_error(response, 403, "WINDOW_TOKEN_MISMATCH", "窗口令牌不匹配");
        if (!request.has_file("file")) return reply_error(response, 422, "FILE_REQUIRED", "缺少文件");
        const auto file = request.get_file_value("file");
        const std::string kind = field("kind");
        const bool known = (kind == "image" && file.content_type == "image/png") ||
                           (kind == "video" && file.content_type == "video/mp4");
        if (!known || field("source_case_id").empty() || field("sanitization_version").empty())
            return reply_error(response, 422, "INVALID_MEDIA", "媒体描述无效");
        if (file.content.empty() || sha256_hex(file.content) != field("sha256"))
            return reply_error(response, 422, "SHA256_MISMATCH", "文件摘要不匹配");
        const std::string asset_id = fmt::format("exa_{}", ++image_sequence_);
        // What left the client, kept for the tests to look at.
        if (!keep_experience_file(asset_id, file.content))
            return reply_error(response, 500, "STORAGE_FAILED", "无法保存上传的文件");
        data["assets"][asset_id] = {{"source_case_id", field("source_case_id")},
                                    {"kind", kind},
                                    {"sha256", field("sha256")},
                                    {"size", file.content.size()},
                                    {"file_name", file.filename},
                                    {"sanitization_version", field("sanitization_version")}};
        save();
        return reply_json(response, 200, {{"asset_id", asset_id}, {"sha256", field("sha256")}, {"size", file.content.size()}});
    }

    auto body = json_object(request, response);
    if (!body) return;
    if (string_member(*body, "window_token") != window["token"])
        return reply_error(response, 403, "WINDOW_TOKEN_MISMATCH", "窗口令牌不匹配");
    if (leaf == "reject") {
        const std::string reason = string_member(*body, "reason");
        static constexpr std::array<std::string_view, 4> kReasons{"disabled", "client_busy", "no_eligible_data",
                                                                  "agreement_expired"};
        if (std::find(kReasons.begin(), kReasons.end(), reason) == kReasons.end())
            return reply_error(response, 422, "INVALID_REASON", "拒绝原因无效");
        window["status"] = "rejected";
        window["reason"] = reason;
        save();
        return reply_json(response, 200, {{"window_id", id}, {"status", "rejected"}});
    }
    const auto cases = body->find("cases");
    if (cases == body->end() || !cases->is_array() || string_member(*body, "submission_key").empty())
        return reply_error(response, 422, "INVALID_SUBMISSION", "提交内容无效");
    window["status"] = "submitted";
    window["submission_key"] = (*body)["submission_key"];
    for (const Json& item : *cases) data["cases"].push_back(item);
    save();
    return reply_json(response, 200, {{"window_id", id}, {"accepted", cases->size()}});
}

bool Service::media_control(const std::string& path, const Json& body, httplib::Response& response) {
    if (path != "/__control/experience-window") return false;
    const std::string email = string_member(body, "email");
    if (!state_["accounts"].contains(email)) {
        reply_error(response, 404, "ACCOUNT_NOT_FOUND", "no such account");
        return true;
    }
    const Json window{{"id", fmt::format("win_{}", ++image_sequence_)},
                      {"token", sha256_hex(fmt::format("{}\n{}\n{}", email, now_ms(), image_sequence_))},
                      {"status", "open"}};
    state_["experience"][email]["window"] = window;
    save();
    reply_json(response, 200, {{"id", window["id"]}, {"token", window["token"]}});
    return true;
}

}  // namespace nuvra::local_cloud
