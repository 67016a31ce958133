// Reads of the account's cloud tasks, usage and assets, and of the latest desktop release.

#include <algorithm>

#include <fmt/format.h>

#include "cloud/cloud_client.hpp"

namespace nuvra {

using Json = nlohmann::json;

namespace {

constexpr std::uint64_t kMaxLimit = 200;
constexpr std::int32_t kMaxTimezoneOffset = 840;

std::uint64_t clamped_limit(std::uint64_t limit) { return std::clamp<std::uint64_t>(limit, 1, kMaxLimit); }

bool is_day(std::string_view date) {
    if (date.size() != 10) return false;
    for (std::size_t i = 0; i < date.size(); ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
    }
    return true;
}

}  // namespace

CloudResult<Json> CloudClient::list_tasks(std::uint64_t limit) const {
    const std::string path = fmt::format("/cloud/tasks?limit={}", clamped_limit(limit));
    auto session = token();
    if (!session) return std::unexpected(session.error());
    return get_with_token(path, *session);
}

CloudResult<Json> CloudClient::list_usage(std::uint64_t limit) const {
    const std::string path = fmt::format("/cloud/usage?limit={}", clamped_limit(limit));
    auto session = token();
    if (!session) return std::unexpected(session.error());
    return get_with_token(path, *session);
}

CloudResult<Json> CloudClient::list_assets(std::uint64_t limit, std::optional<std::string_view> asset_type,
                                           std::optional<std::string_view> date,
                                           std::optional<std::int32_t> timezone_offset) const {
    std::string path = fmt::format("/cloud/assets?limit={}", clamped_limit(limit));
    if (asset_type && (*asset_type == "image" || *asset_type == "video")) path += fmt::format("&asset_type={}", *asset_type);
    if (date && is_day(*date)) {
        const std::int32_t offset = std::clamp(timezone_offset.value_or(0), -kMaxTimezoneOffset, kMaxTimezoneOffset);
        path += fmt::format("&date={}&timezone_offset={}", *date, offset);
    }
    auto session = token();
    if (!session) return std::unexpected(session.error());
    return get_with_token(path, *session);
}

CloudResult<Json> CloudClient::latest_release() const {
    return send(new_request(http::Method::Get, "/cloud/downloads/assistant/latest"), false);
}

}  // namespace nuvra
