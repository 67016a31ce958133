// The stand-in's signed update offers: the availability endpoint, and the control request that queues
// an offer, verbatim or signed here with a test's Ed25519 seed.

#include <memory>

#include <fmt/format.h>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "local_cloud_service.hpp"

namespace nuvra::local_cloud {

namespace {

using Json = nlohmann::json;

// The publisher's domain tag, signed ahead of the payload bytes.
constexpr std::string_view kUpdateSignatureDomain = "nuvra-update-v2:";
constexpr std::string_view kQueryMembers[] = {"product",        "packageType", "channel",       "platform",
                                              "arch",           "currentVersion", "distributionId"};

bool fits(const Json& match, const httplib::Request& request) {
    if (!match.is_object()) return true;
    for (const auto& [key, value] : match.items()) {
        if (!value.is_string() || !request.has_param(key) || request.get_param_value(key) != value.get<std::string>())
            return false;
    }
    return true;
}

std::optional<std::string> ed25519_sign(std::string_view seed, std::string_view message, std::string& public_key) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                     seed.size()),
        EVP_PKEY_free);
    if (!key) return std::nullopt;
    public_key.assign(32, '\0');
    std::size_t public_length = public_key.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(public_key.data()),
                                    &public_length) != 1)
        return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        return std::nullopt;
    return signature;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

bool Service::update_route(const httplib::Request& request, httplib::Response& response) {
    constexpr std::string_view kReleases = "/api/cloud/updates/v2/releases/";
    constexpr std::string_view kDownloads = "/api/cloud/updates/v2/downloads/";
    if (request.method == "POST" && request.path.starts_with(kReleases) && request.path.ends_with("/download")) {
        if (!authenticate(request, response)) return true;
        auto segments = raw_segments(request);
        const auto package = segments && segments->size() == 7 ? update_packages_.find((*segments)[5])
                                                                : update_packages_.end();
        if (package == update_packages_.end()) {
            reply_error(response, 404, "RELEASE_NOT_FOUND", "没有此版本的更新包");
            return true;
        }
        unsigned char bytes[24];
        if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
        std::string token;
        for (unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
        update_grants_[token] = package->first;
        reply_json(response, 200,
                   {{"releaseId", package->first},
                    {"downloadPath", std::string(kDownloads) + token},
                    {"expiresAt", nullptr}});
        return true;
    }
    if (request.method == "GET" && request.path.starts_with(kDownloads)) {
        if (!authenticate(request, response)) return true;
        // A grant is used once.
        const auto grant = update_grants_.find(request.path.substr(kDownloads.size()));
        const auto package =
            grant == update_grants_.end() ? update_packages_.end() : update_packages_.find(grant->second);
        if (grant != update_grants_.end()) update_grants_.erase(grant);
        if (package == update_packages_.end()) {
            reply_error(response, 404, "DOWNLOAD_NOT_FOUND", "下载链接无效或已使用");
            return true;
        }
        response.status = 200;
        response.set_content(package->second, "application/octet-stream");
        return true;
    }
    if (request.path != "/api/cloud/updates/v2/available" || request.method != "GET") return false;
    if (!authenticate(request, response)) return true;
    for (std::string_view member : kQueryMembers) {
        if (!request.has_param(std::string(member))) {
            reply_error(response, 422, "INVALID_UPDATE_QUERY", "更新查询缺少参数");
            return true;
        }
    }
    Json items = Json::array();
    for (auto offer = update_offers_.rbegin(); offer != update_offers_.rend(); ++offer) {
        if (!fits(offer->match, request)) continue;
        items = offer->items;
        break;
    }
    reply_json(response, 200,
               {{"schemaVersion", 2}, {"distributionId", request.get_param_value("distributionId")}, {"items", items}});
    return true;
}

bool Service::update_control(const std::string& path, const Json& body, httplib::Response& response) {
    if (path != "/__control/update-offers") return false;

    if (auto packages = body.find("packages"); packages != body.end()) {
        if (!packages->is_object()) {
            reply_error(response, 400, "BAD_OFFER", "packages must map release ids to Base64");
            return true;
        }
        for (const auto& [release_id, encoded] : packages->items()) {
            auto bytes = encoded.is_string() ? base64_decode(encoded.get<std::string>()) : std::nullopt;
            if (!bytes) {
                reply_error(response, 400, "BAD_OFFER", "a package is not Base64");
                return true;
            }
            update_packages_[release_id] = std::move(*bytes);
        }
    }

    UpdateOffer offer;
    offer.match = body.value("match", Json(nullptr));
    if (auto items = body.find("items"); items != body.end()) {
        if (!items->is_array()) {
            reply_error(response, 400, "BAD_OFFER", "items must be an array");
            return true;
        }
        offer.items = *items;
        update_offers_.push_back(std::move(offer));
        reply_json(response, 200, {{"items", update_offers_.back().items}});
        return true;
    }

    const auto release = body.find("release");
    const auto seed = base64_decode(string_member(body, "seed"));
    if (release == body.end() || !release->is_object() || !seed || seed->size() != 32 ||
        !body.contains("keyId") || !body["keyId"].is_string()) {
        reply_error(response, 400, "BAD_OFFER", "an offer takes items, or a release, a keyId and a 32-byte seed");
        return true;
    }
    Json signed_release = *release;
    const std::string release_id = signed_release.value("releaseId", std::string());
    if (auto package = update_packages_.find(release_id); package != update_packages_.end()) {
        if (!signed_release.contains("size")) signed_release["size"] = package->second.size();
        if (!signed_release.contains("sha256")) signed_release["sha256"] = sha256_hex(package->second);
    }
    const std::string payload = signed_release.dump();
    std::string message(kUpdateSignatureDomain);
    message += payload;
    std::string public_key;
    const auto signature = ed25519_sign(*seed, message, public_key);
    if (!signature) {
        reply_error(response, 500, "SIGNING_FAILED", "cannot sign the release");
        return true;
    }
    offer.items = Json::array({Json{{"payload", base64_encode(payload)},
                                    {"keyId", body["keyId"]},
                                    {"signature", base64_encode(*signature)}}});
    update_offers_.push_back(std::move(offer));
    reply_json(response, 200, {{"items", update_offers_.back().items}, {"publicKey", base64_encode(public_key)}});
    return true;
}

}  // namespace nuvra::local_cloud
