#pragma once

// Where this build talks to the cloud service: the customer origin fixed when the program is built, and
// the rule for which downloads may carry the session.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::customer_distribution {

// The origin compiled into this build. Development builds let NUVRA_DEV_CLOUD_ORIGIN replace it for one
// run; release builds have no override.
std::string customer_origin();

// The origins whose attachment sources are fetched without the public-address rule: the customer
// origin, and in development builds also the one NUVRA_DEV_SOURCE_ORIGIN names (a loopback source that
// tests script).
std::vector<std::string> trusted_source_origins();

// PEM certificates trusted in addition to the system's for the customer origin: the local stand-in's
// certificate in development builds, nothing in release builds.
std::filesystem::path customer_extra_ca_file();

// `origin` (a bare "https://host[:port]" origin) followed by `path`, or the text saying what is wrong.
std::expected<std::string, std::string> endpoint_for(std::string_view origin, std::string_view path);

// endpoint_for(customer_origin(), path).
std::expected<std::string, std::string> endpoint(std::string_view path);

// Whether a download of `url` may carry the session token and the billing-scope headers: same origin as
// `base`, http(s), no credentials in the URL, and under "/api/" when `require_api_path` is set.
bool authenticated_download(std::string_view url, std::string_view base, bool require_api_path);

}  // namespace nuvra::customer_distribution
