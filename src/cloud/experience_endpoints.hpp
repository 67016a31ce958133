#pragma once

// The experience collection endpoints of the cloud service under "/app/experience"; the operations are
// CloudClient methods (experience_endpoints.cpp).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_client.hpp"
#include "experience/experience_media.hpp"

namespace nuvra {

// The user's consent to experience collection, as the service keeps it.
struct ExperienceSettings {
    bool enabled = false;
    std::optional<std::string> agreement_version;
    std::optional<std::string> enabled_at;

    static constexpr std::string_view record_name = "ExperienceSettings";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("enabled", &ExperienceSettings::enabled),
                          json_record::field("agreementVersion", &ExperienceSettings::agreement_version),
                          json_record::field("enabledAt", &ExperienceSettings::enabled_at)};
    }

    bool operator==(const ExperienceSettings&) const = default;
};

namespace experience_endpoints {

inline constexpr std::string_view kSettingsPath = "/app/experience/settings";
inline constexpr std::string_view kCurrentWindowPath = "/app/experience/windows/current";
inline constexpr std::string_view kDataPath = "/app/experience/data";

// CloudClient::experience_settings with the whole exchange bounded by `limit` (a stall past it is the
// client's Offline error) instead of the client's long request time-out.
CloudResult<ExperienceSettings> experience_settings_within(const CloudClient& cloud, std::chrono::milliseconds limit);

}  // namespace experience_endpoints

}  // namespace nuvra
