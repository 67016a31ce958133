#include "update/update_bootstrap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/http.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "core/app_paths.hpp"
#include "update/update_manager.hpp"

#ifndef NUVRA_BUILTIN_UPDATE_CONFIG
#define NUVRA_BUILTIN_UPDATE_CONFIG "null"
#endif

namespace nuvra::update_bootstrap {

namespace stdfs = std::filesystem;

namespace {

IoError invalid(std::string text) { return IoError::custom(std::errc::invalid_argument, std::move(text)); }

constexpr std::string_view kFields[] = {"schemaVersion", "enabled",        "manifestUrl",      "channel",
                                        "distributionId", "autoInstall", "trustedUpdateKeys"};

// Parsed free-form, so the checks see the object's own keys.
std::expected<std::optional<UpdateConfig>, IoError> parse_builtin(std::string_view builtin_text) {
    auto value = json_record::parse(builtin_text);
    if (!value) return std::unexpected(invalid(value.error()));
    if (value->is_null()) return std::optional<UpdateConfig>{};
    if (!value->is_object()) return std::unexpected(invalid("Invalid bundled update configuration"));
    for (const auto& [key, member] : value->items()) {
        if (!text::one_of(key, kFields))
            return std::unexpected(invalid("Bundled configuration must contain public update fields only"));
    }
    auto config = json_record::from_text<UpdateConfig>(builtin_text);
    if (!config) return std::unexpected(invalid(config.error()));
    return std::optional<UpdateConfig>(std::move(*config));
}

std::expected<void, IoError> check_contract(const UpdateConfig& config) {
    if (config.schemaVersion != 2 || !config.enabled || config.autoInstall ||
        (config.channel != "stable" && config.channel != "preview") || !config.distributionId ||
        text::is_blank(*config.distributionId))
        return std::unexpected(invalid("Invalid bundled update contract"));
    auto url = http::parse_url(config.manifestUrl.value_or(""));
    if (!url) return std::unexpected(invalid("Invalid bundled manifest URL"));
    if (url->scheme != "https" || url->host.empty() || !url->user.empty() || !url->password.empty() ||
        !url->query.empty() || !url->fragment.empty() || url->path != "/api/cloud/updates/v2/available")
        return std::unexpected(invalid("Invalid bundled HTTPS update source"));
    if (config.trustedUpdateKeys.empty()) return std::unexpected(invalid("Missing pinned update public key"));
    for (const auto& [key_id, encoded] : config.trustedUpdateKeys) {
        auto key = crypto::base64_decode(encoded, crypto::Base64::Standard);
        if (!key) return std::unexpected(invalid(key.error().display()));
        if (key->size() != 32) return std::unexpected(invalid("Invalid public key length"));
        if (text::is_blank(key_id)) return std::unexpected(invalid("Missing key ID"));
        if (auto point = crypto::check_ed25519_public_key(*key); !point)
            return std::unexpected(invalid(point.error().display()));
    }
    return {};
}

}  // namespace

std::string_view builtin_config() { return NUVRA_BUILTIN_UPDATE_CONFIG; }

std::expected<void, IoError> validate(std::string_view builtin_text) {
    auto config = parse_builtin(builtin_text);
    if (!config) return std::unexpected(config.error());
    if (!*config) return {};
    return check_contract(**config);
}

std::expected<bool, IoError> initialize(const stdfs::path& config_dir) {
    return initialize(config_dir, builtin_config());
}

std::expected<bool, IoError> initialize(const stdfs::path& config_dir, std::string_view builtin_text) {
    const stdfs::path target = config_dir / "update.json";
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0) return false;

    auto config = parse_builtin(builtin_text);
    if (!config) return std::unexpected(config.error());
    if (!*config) return false;
    if (auto valid = check_contract(**config); !valid) return std::unexpected(valid.error());

    if (auto made = create_dir_all(config_dir); !made) return std::unexpected(made.error());
    fs::Descriptor fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        if (errno == EEXIST) return false;
        return std::unexpected(IoError::os_errno(errno));
    }
    std::string_view rest = builtin_text;
    int failure = 0;
    while (!rest.empty()) {
        const ssize_t wrote = ::write(fd.get(), rest.data(), rest.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    if (failure == 0 && ::fsync(fd.get()) != 0) failure = errno;
    if (failure == 0 && fd.close() != 0) failure = errno;
    if (failure != 0) {
        fd.close();
        ::unlink(target.c_str());
        return std::unexpected(IoError::os_errno(failure));
    }
    return true;
}

}  // namespace nuvra::update_bootstrap
