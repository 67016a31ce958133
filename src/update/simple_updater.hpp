#pragma once

// The second-generation release check: asks the signed-in cloud site for a signed offer, verifies it and
// keeps the envelope for the later steps, which re-verify it through `cached`.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/http.hpp"
#include "update/update_manager.hpp"

namespace nuvra {

struct CheckResult {
    std::string currentVersion;
    bool configured = false;
    std::optional<UpdateV2Release> release;

    static constexpr std::string_view record_name = "CheckResult";
    static constexpr auto record_fields() {
        using json_record::field;
        return std::tuple{field("currentVersion", &CheckResult::currentVersion),
                          field("configured", &CheckResult::configured), field("release", &CheckResult::release)};
    }
};

// The content of envelope.json.
struct Cached {
    std::string origin;
    UpdateV2Query query;
    SignedUpdateItem item;

    static constexpr std::string_view record_name = "Cached";
    static constexpr auto record_fields() {
        using json_record::field;
        return std::tuple{field("origin", &Cached::origin), field("query", &Cached::query),
                          field("item", &Cached::item)};
    }
};

struct CachedRelease {
    UpdateV2Release release;
    std::filesystem::path staging_dir;
};

namespace simple_updater {

template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::size_t kMaxAvailableBody = 4 * 1024 * 1024;

// The updater's request settings: HTTPS only, no redirects, 15 s to connect, 300 s in all, no user agent,
// the cloud client's extra CA file trusted.
http::Request http(std::string url, const std::filesystem::path& ca_file);
Result<http::Url> origin(const UpdateConfig& config, std::string_view cloud_site);
Result<UpdateV2Query> query(const UpdateConfig& config, std::string_view channel, std::string_view package_type,
                            std::string_view current_version);
Result<std::filesystem::path> bucket(const std::filesystem::path& updates_dir, std::string_view release_id);
Result<void> status(const http::Response& response);
Result<CheckResult> check(const UpdateConfig& config, std::string_view cloud_site, std::string_view token,
                          std::string_view channel, std::string_view package_type, std::string_view current_version,
                          const std::filesystem::path& updates_dir, const std::filesystem::path& ca_file = {});
Result<CachedRelease> cached(const UpdateConfig& config, std::string_view cloud_site,
                             const std::filesystem::path& updates_dir, std::string_view release_id,
                             std::string_view current_version);
Result<std::string> source_version(const std::filesystem::path& source_root);

// The body of the check command: the current version from the application or the source tree, then check.
Result<CheckResult> check_command(const UpdateConfig& config, std::string_view cloud_site, std::string_view token,
                                  std::string_view channel, std::string_view package_type,
                                  std::string_view app_version, const std::optional<std::string>& source_root,
                                  const std::filesystem::path& updates_dir, const std::filesystem::path& ca_file);

}  // namespace simple_updater
}  // namespace nuvra
