#include "cloud/customer_distribution.hpp"

#include <cstdlib>
#include <memory>
#include <optional>

#include <curl/curl.h>

#include "common/c_handle.hpp"
#include "common/text.hpp"

#ifndef NUVRA_CLOUD_ORIGIN
#define NUVRA_CLOUD_ORIGIN "https://cloud.nuvra.example"
#endif

namespace nuvra::customer_distribution {

namespace {

using UrlHandle = CHandle<CURLU, curl_url_cleanup>;

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
    CHandle<char, curl_free> owned(raw);
    return std::string(raw);
}

// Parses an absolute URL of any scheme; nothing when it does not parse.
UrlHandle parse(std::string_view text) {
    UrlHandle url(curl_url());
    if (!url) return nullptr;
    const std::string owned(text);
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
    return url;
}

struct Origin {
    std::string scheme;
    std::string host;
    std::string port;  // the scheme's default filled in
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(CURLU* url) {
    auto scheme = part(url, CURLUPART_SCHEME);
    auto host = part(url, CURLUPART_HOST);
    auto port = part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host) return std::nullopt;
    return Origin{text::ascii_lower(*scheme), text::ascii_lower(*host), port.value_or("")};
}

}  // namespace

std::string customer_origin() {
#ifdef NUVRA_DEV_BUILD
    if (const char* override_origin = std::getenv("NUVRA_DEV_CLOUD_ORIGIN"); override_origin && *override_origin)
        return override_origin;
#endif
    return NUVRA_CLOUD_ORIGIN;
}

std::vector<std::string> trusted_source_origins() {
    std::vector<std::string> origins{customer_origin()};
#ifdef NUVRA_DEV_BUILD
    if (const char* source = std::getenv("NUVRA_DEV_SOURCE_ORIGIN"); source && *source) origins.emplace_back(source);
#endif
    return origins;
}

std::filesystem::path customer_extra_ca_file() {
#if defined(NUVRA_DEV_BUILD) && defined(NUVRA_DEV_CLOUD_CA_FILE)
    return NUVRA_DEV_CLOUD_CA_FILE;
#else
    return {};
#endif
}

std::expected<std::string, std::string> endpoint_for(std::string_view origin, std::string_view path) {
    UrlHandle url = parse(origin);
    if (!url) return std::unexpected(std::string("Customer websiteOrigin must be configured"));
    auto host = part(url.get(), CURLUPART_HOST);
    if (!host || host->empty()) return std::unexpected(std::string("Customer origin needs a host"));

    const auto scheme = part(url.get(), CURLUPART_SCHEME);
    const auto url_path = part(url.get(), CURLUPART_PATH);
    const bool bare_https = scheme && text::ascii_lower(*scheme) == "https" && !part(url.get(), CURLUPART_USER) &&
                            !part(url.get(), CURLUPART_PASSWORD) && url_path.value_or("/") == "/" &&
                            !part(url.get(), CURLUPART_QUERY) && !part(url.get(), CURLUPART_FRAGMENT);
    if (!bare_https) return std::unexpected(std::string("Use an HTTPS origin without credentials, path, query or fragment"));

    std::string serialised = "https://" + text::ascii_lower(*host);
    if (auto port = part(url.get(), CURLUPART_PORT); port && *port != "443") serialised += ":" + *port;
    serialised += path;
    return serialised;
}

std::expected<std::string, std::string> endpoint(std::string_view path) {
    return endpoint_for(customer_origin(), path);
}

bool authenticated_download(std::string_view url_text, std::string_view base_text, bool require_api_path) {
    UrlHandle url = parse(url_text);
    UrlHandle base = parse(base_text);
    if (!url || !base) return false;
    const auto origin = origin_of(url.get());
    if (!origin || (origin->scheme != "http" && origin->scheme != "https")) return false;
    if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD)) return false;
    if (origin != origin_of(base.get())) return false;
    if (require_api_path && !part(url.get(), CURLUPART_PATH).value_or("").starts_with("/api/")) return false;
    return true;
}

}  // namespace nuvra::customer_distribution
