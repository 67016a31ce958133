// Image generation and the download of generated images.

#include "cloud/cloud_media.hpp"

#include <charconv>

#include "cloud/customer_distribution.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "common/vips.hpp"

namespace nuvra {

using Json = nlohmann::json;

namespace {

constexpr std::chrono::milliseconds kRetryWait{2'000};

constexpr std::string_view kDataUrlPrefix = "data:image/";
constexpr std::string_view kBase64Marker = ";base64";

bool worth_one_retry(const CloudClientError& error) {
    using Kind = CloudClientError::Kind;
    switch (error.kind()) {
        case Kind::Offline:
        case Kind::ResponseInterrupted:
            return true;
        case Kind::Api: {
            const auto status = error.status();
            return status == 429 || status == 502 || status == 503 || status == 504;
        }
        default:
            return false;
    }
}

CloudResult<std::string> decode_data_url(std::string_view address, std::uint64_t max_bytes) {
    const std::size_t comma = address.find(',', kDataUrlPrefix.size());
    if (comma == std::string_view::npos) return std::unexpected(CloudClientError::protocol("图片 data URL 格式无效。"));
    const std::string_view header = address.substr(kDataUrlPrefix.size(), comma - kDataUrlPrefix.size());
    if (header.size() < kBase64Marker.size() || !header.ends_with(kBase64Marker))
        return std::unexpected(CloudClientError::protocol("图片 data URL 必须使用 base64。"));
    auto decoded = crypto::base64_decode(address.substr(comma + 1));
    if (!decoded) return std::unexpected(CloudClientError::protocol("图片 data URL 解码失败。"));
    if (decoded->empty() || decoded->size() > max_bytes)
        return std::unexpected(CloudClientError::protocol("生成图片为空或超过大小限制。"));
    return std::string(decoded->begin(), decoded->end());
}

// A picture whose header declares more than the program decodes, or of a format it does not read, is
// refused before any caller stores or decodes it; bytes that are no picture at all are left to the
// callers' own checks.
CloudResult<std::string> within_decoding_limit(CloudResult<std::string> bytes) {
    if (!bytes) return bytes;
    auto size = vips::declared_size(std::string_view(*bytes));
    if (!size) return bytes;
    if (!vips::within_limits(size->width, size->height))
        return std::unexpected(CloudClientError::protocol(
            text::fill("生成图片尺寸 {}x{} 超过解码限制（每边最多 {} 像素，总计最多 {} 像素）。", size->width,
                       size->height, vips::kMaxSide, vips::kMaxPixels)));
    if (auto refused = vips::refusal(*size))
        return std::unexpected(CloudClientError::protocol(text::fill("生成图片无法使用：{}", *refused)));
    return bytes;
}

std::optional<std::uint64_t> declared_length(const http::Response& head) {
    auto value = head.header("content-length");
    if (!value) return std::nullopt;
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return length;
}

}  // namespace

Json ImageGenerationRequest::body() const {
    Json out = Json::object();
    out["model"] = model;
    out["prompt"] = prompt;
    out["size"] = size;
    out["n"] = std::max<std::uint8_t>(n, 1);
    out["response_format"] = "url";
    out["intent"] = intent ? Json(*intent) : Json(nullptr);
    out["purpose"] = "ecommerce_description";
    out["reference_asset_ids"] = reference_asset_ids;
    if (!shot_prompts.empty()) out["shot_prompts"] = shot_prompts;
    return out;
}

CloudResult<std::vector<DocumentImageResult>> CloudClient::generate_image(const ImageGenerationRequest& request) const {
    auto session = token();
    if (!session) return std::unexpected(session.error());
    if (text::is_blank(request.prompt))
        return std::unexpected(CloudClientError::invalid_argument("图片提示词不能为空"));

    const Json body = request.body();
    const std::string_view path =
        request.reference_asset_ids.empty() ? cloud_media::kGenerationsPath : cloud_media::kEditsPath;
    const std::string task_id(text::trim(request.task_id));
    // The one retry must reach the service under the same key, even without a task id.
    const std::string idempotency_key = idempotency_key_or_fresh(task_id);

    auto attempt = [&]() -> CloudResult<Json> {
        trace_cloud_request("send", path, task_id);
        http::Request post = new_request(http::Method::Post, path);
        post.url = service_origin() + std::string(path);
        post.header("Authorization", "Bearer " + *session);
        apply_billing_scope(post);
        post.header("X-Nuvra-Task-Id", task_id);
        post.header("Idempotency-Key", idempotency_key);
        post.timeout = cloud_bounds::kImageGeneration;
        post.set_json(body);
        auto reply = receive(post);
        trace_cloud_request("response", path, task_id);
        if (!reply) return std::unexpected(network_error(reply.error()));
        return parse_response_with_mode(std::move(*reply), true, true);
    };

    auto reply = attempt();
    if (!reply && worth_one_retry(reply.error())) {
        clock::sleep_for(kRetryWait);
        reply = attempt();
    }
    if (!reply) return std::unexpected(std::move(reply.error()));

    const auto data = reply->is_object() ? reply->find("data") : reply->end();
    if (!reply->is_object() || data == reply->end() || !data->is_array())
        return std::unexpected(CloudClientError::protocol("Image-2 返回缺少 data 数组。"));

    // Every image of the reply, also beyond the count asked for: the caller checks how many it got.
    std::vector<DocumentImageResult> images;
    for (const Json& item : *data) {
        const auto url = item.is_object() ? item.find("url") : item.end();
        if (!item.is_object() || url == item.end() || !url->is_string())
            return std::unexpected(CloudClientError::protocol("Image-2 返回结果缺少 url。"));
        images.push_back(DocumentImageResult{url->get<std::string>(), std::nullopt});
    }
    return images;
}

CloudResult<std::string> CloudClient::download_document_image(std::string_view address, std::uint64_t max_bytes) const {
    if (address.size() > 10 && address.starts_with(kDataUrlPrefix))
        return within_decoding_limit(decode_data_url(address, max_bytes));

    const std::string origin = service_origin();
    std::string url;
    bool with_credentials = false;
    if (address.starts_with("https://") || address.starts_with("http://")) {
        url = std::string(address);
        with_credentials = customer_distribution::authenticated_download(url, origin, false);
    } else if (address.starts_with('/') && !address.starts_with("//")) {
        // Joined by concatenation: "//host/..." would name another host, so it is refused above, and the
        // joined URL must still lie on the service's origin before the token is added.
        url = origin + std::string(address);
        auto same = http::same_origin(url, origin);
        if (!same || !*same) return std::unexpected(CloudClientError::protocol("图片下载地址格式无效。"));
        with_credentials = true;
    } else {
        return std::unexpected(CloudClientError::protocol("图片下载地址格式无效。"));
    }

    http::Request get = new_request(http::Method::Get, "");
    get.url = std::move(url);
    // A picture of up to `max_bytes` may take long on a slow line: only a transfer that stops moving ends.
    get.timeout = std::chrono::milliseconds(0);
    get.stall_timeout = cloud_bounds::kTransferStall;
    // Without credentials there is nothing to keep on the origin: follow redirects anywhere, as a plain
    // download would.
    if (!with_credentials) get.redirects = http::RedirectPolicy::Any;
    if (with_credentials) {
        auto session = token();
        if (!session) return std::unexpected(session.error());
        get.header("Authorization", "Bearer " + *session);
        apply_billing_scope(get);
    }

    long status = 0;
    bool head_seen = false;
    bool declared_invalid = false;
    std::string bytes;
    auto on_head = [&](const http::Response& head) {
        head_seen = true;
        status = head.status;
        if (!head.ok()) return false;
        if (auto length = declared_length(head); length && (*length == 0 || *length > max_bytes)) {
            declared_invalid = true;
            return false;
        }
        return true;
    };
    auto on_chunk = [&](std::string_view chunk) {
        const std::uint64_t room = max_bytes + 1 - bytes.size();
        bytes.append(chunk.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, chunk.size()))));
        return bytes.size() <= max_bytes;
    };
    auto done = http::stream_chunks(get, on_chunk, on_head);
    if (!done && !head_seen) return std::unexpected(network_error(done.error()));
    if (status < 200 || status > 299)
        return std::unexpected(CloudClientError::api(static_cast<std::uint16_t>(status), "下载生成图片失败。"));
    if (declared_invalid) return std::unexpected(CloudClientError::protocol("生成图片大小无效。"));
    if (!done) return std::unexpected(CloudClientError::offline(done.error().display()));
    if (bytes.empty() || bytes.size() > max_bytes)
        return std::unexpected(CloudClientError::protocol("生成图片为空或超过大小限制。"));
    return within_decoding_limit(std::move(bytes));
}

}  // namespace nuvra
