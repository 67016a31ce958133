#pragma once

// The second-generation release check: asks the signed-in cloud site for a signed offer, verifies it and
// keeps the envelope for the later steps, which re-verify it through `cached`.

#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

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

// The progress of one release's download or install, as the page polls it.
struct DownloadProgress {
    std::string phase;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    std::optional<std::string> error;

    static constexpr std::string_view record_name = "DownloadProgress";
    static constexpr auto record_fields() {
        using json_record::field;
        return std::tuple{field("phase", &DownloadProgress::phase), field("received", &DownloadProgress::received),
                          field("total", &DownloadProgress::total), field("error", &DownloadProgress::error)};
    }
    bool operator==(const DownloadProgress&) const = default;
};

// What the client update runner is handed, written as plan.json.
struct RunnerPlan {
    std::string installRoot;
    std::string payloadRoot;
    std::string backupRoot;
    std::string executable;
    std::string version;
    std::uint32_t parentPid = 0;
    std::string nonce;
    std::vector<SourceFileChange> files;

    static constexpr std::string_view record_name = "RunnerPlan";
    static constexpr auto record_fields() {
        using json_record::field;
        using P = RunnerPlan;
        return std::tuple{field("installRoot", &P::installRoot), field("payloadRoot", &P::payloadRoot),
                          field("backupRoot", &P::backupRoot),   field("executable", &P::executable),
                          field("version", &P::version),         field("parentPid", &P::parentPid),
                          field("nonce", &P::nonce),             field("files", &P::files)};
    }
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

// ---- download

inline constexpr std::size_t kMaxGrantBody = 4 * 1024 * 1024;
inline constexpr std::string_view kDownloadPrefix = "/api/cloud/updates/v2/downloads/";

// The latest progress of (staging directory, release sha256); "idle" with `total` = size without one.
DownloadProgress progress_of(const std::filesystem::path& staging_dir, const UpdateV2Release& release);
void progress_units(const std::filesystem::path& staging_dir, const UpdateV2Release& release, std::string_view phase,
                    std::uint64_t received, std::uint64_t total, std::optional<std::string> error = std::nullopt);
// Reloads the offer and writes `phase` with 0 / 0; nothing when the offer does not reload.
void install_status(const UpdateConfig& config, std::string_view cloud_site, const std::filesystem::path& updates_dir,
                    std::string_view release_id, std::string_view current_version, std::string_view phase,
                    std::optional<std::string> error = std::nullopt);
Result<void> check_package(const std::filesystem::path& file, const UpdateV2Release& release);
// The release's finished download, "package.zip" in its staging directory, checked; "请先下载此版本更新。"
// when there is none yet.
Result<std::filesystem::path> downloaded_package(const std::filesystem::path& staging_dir,
                                                 const UpdateV2Release& release);
Result<std::string> download_url(const http::Url& update_origin, std::string_view download_path);
// A new "attempt-{pid}-{nanoseconds}" directory in the staging directory.
Result<std::filesystem::path> attempt(const std::filesystem::path& staging_dir);

Result<std::string> download(const UpdateConfig& config, std::string_view cloud_site, std::string_view token,
                             const std::filesystem::path& updates_dir, std::string_view release_id,
                             std::string_view current_version, const std::filesystem::path& ca_file = {});
Result<DownloadProgress> download_status(const UpdateConfig& config, std::string_view cloud_site,
                                         const std::filesystem::path& updates_dir, std::string_view release_id,
                                         std::string_view current_version);
// The current version for a download or its status: the source tree's when one is given, else the app's.
Result<std::string> current_version_of(std::string_view app_version, const std::optional<std::string>& source_root);

// ---- client install

// Hands a prepared plan to the runner. Only Windows builds can run it.
class RunnerLauncher {
  public:
    virtual ~RunnerLauncher() = default;
    virtual Result<void> launch(const std::filesystem::path& plan, std::string_view plan_sha256) = 0;
};
// Refuses every launch with "仅支持 Windows 客户端更新。".
RunnerLauncher& platform_launcher();

// Prepares the attempt directory, payload, plan.json and runner.ps1; answers the plan's path.
Result<std::filesystem::path> prepare_client(const UpdateConfig& config, std::string_view cloud_site,
                                             const std::filesystem::path& updates_dir, std::string_view release_id,
                                             std::string_view current_version,
                                             const std::filesystem::path& executable);
using IdleCheck = std::function<Result<void>()>;
// The install procedure: lock, prepare, idle check, record the attempt, hand over to the runner.
Result<void> install(const UpdateConfig& config, std::string_view cloud_site, const std::filesystem::path& updates_dir,
                     std::string_view release_id, std::string_view current_version,
                     const Result<std::filesystem::path>& executable, const IdleCheck& idle,
                     RunnerLauncher& launcher);
std::string runner_result_message(const nlohmann::json& state);
// The sentence for the last client attempt, "" when there was none.
Result<std::string> last_result(const std::filesystem::path& updates_dir);
// The running executable, resolved.
Result<std::filesystem::path> running_executable();

// ---- start-up acknowledgement

// Writes health.json for the runner that started this process; nothing for a normal start.
Result<void> acknowledge(const std::filesystem::path& updates_dir, std::string_view version);

// ---- source trees

Result<std::string> apply_source_package(const UpdateConfig& config, std::string_view cloud_site,
                                         const std::filesystem::path& updates_dir, std::string_view release_id,
                                         std::string_view source_root);

}  // namespace simple_updater
}  // namespace nuvra
