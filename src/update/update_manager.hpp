#pragma once

// The updater's records, path rules, versions, configuration, signed-release checks and the
// first-generation (unsigned manifest) check, staging and install plan.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"

namespace nuvra {

// ---------------------------------------------------------------- configuration

struct UpdateConfig {
    std::uint32_t schemaVersion = 1;
    bool enabled = false;
    std::optional<std::string> manifestUrl;
    std::string channel = "stable";
    std::optional<std::string> distributionId;
    bool autoInstall = false;
    std::map<std::string, std::string> trustedUpdateKeys;

    static constexpr std::string_view record_name = "UpdateConfig";
    static constexpr auto record_fields() {
        using json_record::field;
        return std::tuple{
            field("schemaVersion", &UpdateConfig::schemaVersion, json_record::defaulted([] { return std::uint32_t{1}; })),
            field("enabled", &UpdateConfig::enabled),
            field("manifestUrl", &UpdateConfig::manifestUrl),
            field("channel", &UpdateConfig::channel),
            field("distributionId", &UpdateConfig::distributionId, json_record::default_value),
            field("autoInstall", &UpdateConfig::autoInstall, json_record::default_value),
            field("trustedUpdateKeys", &UpdateConfig::trustedUpdateKeys, json_record::default_value)};
    }
};

// ---------------------------------------------------------------- first generation

struct UpdateManifest {
    std::uint32_t schemaVersion = 1;
    std::string product;
    std::string channel;
    std::string version;
    std::string packageUrl;
    std::string packageName;
    std::string sha256;
    std::optional<std::string> releaseNotes;
    std::optional<std::string> minimumVersion;
    std::vector<std::string> addedFeatures;
    std::vector<std::string> removedFeatures;
    std::optional<std::string> migrationVersion;
    std::optional<std::uint8_t> rolloutPercent;
    bool restartRequired = false;

    static constexpr std::string_view record_name = "UpdateManifest";
    static constexpr auto record_fields() {
        using json_record::field;
        using M = UpdateManifest;
        return std::tuple{field("schemaVersion", &M::schemaVersion),
                          field("product", &M::product),
                          field("channel", &M::channel),
                          field("version", &M::version),
                          field("packageUrl", &M::packageUrl),
                          field("packageName", &M::packageName),
                          field("sha256", &M::sha256),
                          field("releaseNotes", &M::releaseNotes, json_record::default_value),
                          field("minimumVersion", &M::minimumVersion, json_record::default_value),
                          field("addedFeatures", &M::addedFeatures, json_record::default_value),
                          field("removedFeatures", &M::removedFeatures, json_record::default_value),
                          field("migrationVersion", &M::migrationVersion, json_record::default_value),
                          field("rolloutPercent", &M::rolloutPercent, json_record::default_value),
                          field("restartRequired", &M::restartRequired, json_record::default_value)};
    }
};

struct UpdateCheckResult {
    std::string currentVersion;
    bool updateAvailable = false;
    std::optional<UpdateManifest> manifest;
    std::optional<std::string> stagedPath;

    static constexpr std::string_view record_name = "UpdateCheckResult";
    static constexpr auto record_fields() {
        using json_record::field;
        using R = UpdateCheckResult;
        return std::tuple{field("currentVersion", &R::currentVersion), field("updateAvailable", &R::updateAvailable),
                          field("manifest", &R::manifest), field("stagedPath", &R::stagedPath)};
    }
};

struct UpdateInstallPlan {
    std::optional<std::string> distributionId;
    std::string version;
    std::string packageName;
    std::string packagePath;
    std::string sha256;
    std::vector<std::string> addedFeatures;
    std::vector<std::string> removedFeatures;
    std::optional<std::string> migrationVersion;
    std::optional<std::uint8_t> rolloutPercent;
    bool restartRequired = false;
    bool requiresSignedInstaller = true;
    bool canInstall = false;

    static constexpr std::string_view record_name = "UpdateInstallPlan";
    static constexpr auto record_fields() {
        using json_record::field;
        using P = UpdateInstallPlan;
        return std::tuple{field("distributionId", &P::distributionId),
                          field("version", &P::version),
                          field("packageName", &P::packageName),
                          field("packagePath", &P::packagePath),
                          field("sha256", &P::sha256),
                          field("addedFeatures", &P::addedFeatures),
                          field("removedFeatures", &P::removedFeatures),
                          field("migrationVersion", &P::migrationVersion),
                          field("rolloutPercent", &P::rolloutPercent),
                          field("restartRequired", &P::restartRequired),
                          field("requiresSignedInstaller", &P::requiresSignedInstaller),
                          field("canInstall", &P::canInstall)};
    }
};

// ---------------------------------------------------------------- second generation

struct SourceFileChange {
    std::string path;
    std::string action;  // "add", "modify" or "delete"
    std::optional<std::string> baseSha256;
    std::optional<std::string> sha256;

    static constexpr std::string_view record_name = "SourceFileChange";
    static constexpr auto record_fields() {
        using json_record::field;
        using C = SourceFileChange;
        return std::tuple{field("path", &C::path), field("action", &C::action),
                          field("baseSha256", &C::baseSha256), field("sha256", &C::sha256)};
    }
};

struct SourcePatch {
    std::string baseVersion;
    std::vector<SourceFileChange> files;

    static constexpr std::string_view record_name = "SourcePatch";
    static constexpr auto record_fields() {
        using json_record::field;
        return std::tuple{field("baseVersion", &SourcePatch::baseVersion), field("files", &SourcePatch::files)};
    }
};

struct SignedUpdateItem {
    std::string payload;
    std::string keyId;
    std::string signature;

    static constexpr std::string_view record_name = "SignedUpdateItem";
    static constexpr auto record_fields() {
        using json_record::field;
        return std::tuple{field("payload", &SignedUpdateItem::payload), field("keyId", &SignedUpdateItem::keyId),
                          field("signature", &SignedUpdateItem::signature)};
    }
};

struct UpdateV2Query {
    std::string product;
    std::string packageType;
    std::string channel;
    std::string platform;
    std::string arch;
    std::string currentVersion;
    std::string distributionId;

    static constexpr std::string_view record_name = "UpdateV2Query";
    static constexpr auto record_fields() {
        using json_record::field;
        using Q = UpdateV2Query;
        return std::tuple{field("product", &Q::product),
                          field("packageType", &Q::packageType),
                          field("channel", &Q::channel),
                          field("platform", &Q::platform),
                          field("arch", &Q::arch),
                          field("currentVersion", &Q::currentVersion),
                          field("distributionId", &Q::distributionId)};
    }
};

struct UpdateV2Release {
    std::uint32_t schemaVersion = 2;
    std::string releaseId;
    std::string distributionId;
    std::string product;
    std::string packageType;
    std::string channel;
    std::string platform;
    std::string arch;
    std::string version;
    std::string minimumVersion;
    std::string packageName;
    std::uint64_t size = 0;
    std::string sha256;
    bool restartRequired = false;
    std::vector<std::string> migrationRequirements;
    std::vector<std::string> addedFeatures;
    std::vector<std::string> removedFeatures;
    std::optional<std::string> migrationVersion;
    std::optional<std::string> releaseNotes;
    std::optional<SourcePatch> source;

    static constexpr std::string_view record_name = "UpdateV2Release";
    static constexpr auto record_fields() {
        using json_record::field;
        using R = UpdateV2Release;
        return std::tuple{field("schemaVersion", &R::schemaVersion),
                          field("releaseId", &R::releaseId),
                          field("distributionId", &R::distributionId),
                          field("product", &R::product),
                          field("packageType", &R::packageType),
                          field("channel", &R::channel),
                          field("platform", &R::platform),
                          field("arch", &R::arch),
                          field("version", &R::version),
                          field("minimumVersion", &R::minimumVersion),
                          field("packageName", &R::packageName),
                          field("size", &R::size),
                          field("sha256", &R::sha256),
                          field("restartRequired", &R::restartRequired),
                          field("migrationRequirements", &R::migrationRequirements, json_record::default_value),
                          field("addedFeatures", &R::addedFeatures, json_record::default_value),
                          field("removedFeatures", &R::removedFeatures, json_record::default_value),
                          field("migrationVersion", &R::migrationVersion),
                          field("releaseNotes", &R::releaseNotes),
                          field("source", &R::source)};
    }
};

struct UpdateV2Available {
    std::uint32_t schemaVersion = 0;
    std::string distributionId;
    std::vector<SignedUpdateItem> items;

    static constexpr std::string_view record_name = "UpdateV2Available";
    static constexpr auto record_fields() {
        using json_record::field;
        return std::tuple{field("schemaVersion", &UpdateV2Available::schemaVersion),
                          field("distributionId", &UpdateV2Available::distributionId),
                          field("items", &UpdateV2Available::items)};
    }
};

// A download claim granted by the cloud for one release.
struct UpdateDownloadGrant {
    std::string releaseId;
    std::string downloadPath;
    std::optional<std::string> expiresAt;

    static constexpr std::string_view record_name = "UpdateDownloadGrant";
    static constexpr auto record_fields() {
        using json_record::field;
        return std::tuple{field("releaseId", &UpdateDownloadGrant::releaseId),
                          field("downloadPath", &UpdateDownloadGrant::downloadPath),
                          field("expiresAt", &UpdateDownloadGrant::expiresAt)};
    }
};

// A verified release: the record, the key that signed it and the payload bytes as signed.
struct VerifiedRelease {
    UpdateV2Release release;
    std::string keyId;
    std::string payload;
};

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    auto operator<=>(const Version&) const = default;
};

namespace update_manager {

template <class T>
using Result = std::expected<T, std::string>;

// The 16 bytes that every signed release message starts with.
inline constexpr std::string_view kSignatureDomain = "nuvra-update-v2:";
inline constexpr std::uint64_t kMaxPackageSize = 268'435'456;

// ---- paths and hashing
Result<void> safe_relative(std::string_view path);
// 64 lower-case hex digits.
Result<std::string> sha256_file(const std::filesystem::path& path);
// Exactly 64 characters 0-9, a-f, A-F.
bool is_sha256_hex(std::string_view text);

// ---- versions
Result<Version> version(std::string_view text);
bool is_newer(std::string_view current, std::string_view candidate);

// ---- configuration
Result<UpdateConfig> read_config(const std::filesystem::path& config_dir);

// ---- signed releases
// The reader's rules for standard padded Base64; "{label}不是合法 Base64。" on failure.
Result<std::string> decode_base64(std::string_view text, std::string_view label);
Result<VerifiedRelease> verify_v2_item(const SignedUpdateItem& item, const UpdateV2Query& query,
                                       std::string_view distribution_id,
                                       const std::map<std::string, std::string>& trust_roots);
Result<void> validate_v2_release(const UpdateV2Release& release, const UpdateV2Query& query,
                                 std::string_view distribution_id);

// ---- first generation
Result<void> validate_manifest(const UpdateManifest& manifest, std::string_view expected_channel);
// `ca_file`: PEM certificates trusted besides the system's (the cloud client's), empty for none.
Result<UpdateCheckResult> fetch_manifest(std::string_view endpoint, std::string_view channel,
                                         std::string_view current_version,
                                         const std::filesystem::path& ca_file = {});
Result<std::filesystem::path> stage_package(const UpdateManifest& manifest, const std::filesystem::path& updates_dir,
                                            const std::filesystem::path& ca_file = {});
Result<UpdateInstallPlan> build_install_plan(const UpdateManifest& manifest, std::string_view staged_path,
                                             const std::filesystem::path& updates_dir,
                                             const std::optional<std::string>& distribution_id);

// Unsigned bodies are capped: a package at the signed ceiling, a manifest at 4 MiB.
inline constexpr std::size_t kMaxManifestBody = 4 * 1024 * 1024;

}  // namespace update_manager
}  // namespace nuvra
