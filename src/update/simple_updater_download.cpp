// The claimed download of a cached release, the package check, the per-release progress table and the
// attempt directories.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <utility>

#include "common/errors.hpp"
#include "common/fs.hpp"
#include "common/lock.hpp"
#include "common/text.hpp"
#include "update/simple_updater.hpp"
#include "update/update_files.hpp"

namespace nuvra::simple_updater {

namespace stdfs = std::filesystem;

namespace {

using ProgressKey = std::pair<std::string, std::string>;  // staging directory, release sha256
using ProgressTable = std::map<ProgressKey, DownloadProgress>;

Guarded<ProgressTable>& downloads() {
    static Guarded<ProgressTable> table;
    return table;
}

// A holder that threw left the table usable: its entries are whole values, so the poison is cleared
// and the call goes through.
template <class Fn>
auto with_downloads(Fn&& fn) {
    for (;;) {
        auto result = downloads().with_lock(fn);
        if (result || result.error().by_this_call) return result;
        downloads().clear_poison();
    }
}

ProgressKey key_of(const stdfs::path& staging_dir, const UpdateV2Release& release) {
    return {staging_dir.string(), release.sha256};
}

bool is_regular(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_regular_file(path, ec);
}

constexpr std::string_view kInterrupted = "下载中断或超时，请检查网络后重试同一版本。";

// Claims, streams and verifies the package; the download lock is held by the caller.
Result<std::string> fetch(const UpdateConfig& config, std::string_view cloud_site, std::string_view token,
                          const CachedRelease& offer, const stdfs::path& ca_file) {
    const UpdateV2Release& release = offer.release;
    auto package = update_files::confined(offer.staging_dir, "package.zip");
    if (!package) return std::unexpected(package.error());
    if (is_regular(*package) && check_package(*package, release)) {
        progress_units(offer.staging_dir, release, "ready", release.size, release.size);
        return text::lossy_utf8(package->string());
    }

    auto update_origin = origin(config, cloud_site);
    if (!update_origin) return std::unexpected(update_origin.error());
    const std::string claim_url =
        update_origin->origin() + text::fill("/api/cloud/updates/v2/releases/{}/download", release.releaseId);
    if (auto parsed = http::parse_url(claim_url); !parsed) return std::unexpected(parsed.error().display());
    http::Request claim = http(claim_url, ca_file);
    claim.method = http::Method::Post;
    claim.header("Authorization", fmt::format("Bearer {}", token));
    claim.max_body_size = kMaxGrantBody;
    auto claimed = http::perform(claim);
    if (!claimed) {
        if (claimed.error().kind() == http::HttpError::Kind::TooLarge) return std::unexpected("更新响应过大。");
        return std::unexpected("领取更新包失败。");
    }
    if (auto ok = status(*claimed); !ok) return std::unexpected(ok.error());
    auto grant = json_record::from_text<UpdateDownloadGrant>(claimed->body);
    if (!grant) return std::unexpected("更新响应格式不匹配。");
    if (grant->releaseId != release.releaseId || grant->downloadPath.size() < kDownloadPrefix.size() ||
        !grant->downloadPath.starts_with(kDownloadPrefix))
        return std::unexpected("下载领取响应不匹配。");
    auto url = download_url(*update_origin, grant->downloadPath);
    if (!url) return std::unexpected(url.error());

    auto part = update_files::confined(offer.staging_dir, "download.part");
    if (!part) return std::unexpected(part.error());
    http::Request get = http(*url, ca_file);
    get.header("Authorization", fmt::format("Bearer {}", token));

    std::optional<std::string> failure;
    bool answered = false;
    fs::Descriptor out;
    std::uint64_t count = 0;
    const auto on_head = [&](const http::Response& head) {
        answered = true;
        if (auto ok = status(head); !ok) {
            failure = ok.error();
            return false;
        }
        progress_units(offer.staging_dir, release, "downloading", 0, release.size);
        // Every download starts at byte 0 in a fresh file.
        if (::unlink(part->c_str()) != 0 && errno != ENOENT) {
            failure = errno_text(errno);
            return false;
        }
        out = fs::Descriptor(::open(part->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (out.get() < 0) {
            failure = errno_text(errno);
            return false;
        }
        return true;
    };
    const auto on_chunk = [&](std::string_view chunk) {
        count += chunk.size();
        if (count > release.size) {
            failure = "下载大小超过签名清单。";
            return false;
        }
        if (!fs::write_all(out.get(), chunk)) {
            failure = errno_text(errno);
            return false;
        }
        progress_units(offer.staging_dir, release, "downloading", count, release.size);
        return true;
    };
    auto streamed = http::stream_chunks(get, on_chunk, on_head);
    const bool created = out.get() >= 0;

    auto finish = [&]() -> Result<void> {
        if (failure) return std::unexpected(*failure);
        if (!streamed) return std::unexpected(answered ? std::string(kInterrupted) : "下载失败，可重新领取同一版本。");
        if (auto ok = status(*streamed); !ok) return std::unexpected(ok.error());
        if (!created) return std::unexpected(std::string(kInterrupted));
        progress_units(offer.staging_dir, release, "verifying", count, release.size);
        if (::fsync(out.get()) != 0) return std::unexpected(errno_text(errno));
        if (out.close() != 0) return std::unexpected(errno_text(errno));
        if (auto checked = check_package(*part, release); !checked) return checked;
        if (::rename(part->c_str(), package->c_str()) != 0) return std::unexpected(errno_text(errno));
        return {};
    };
    if (auto done = finish(); !done) {
        out = fs::Descriptor();
        if (created) ::unlink(part->c_str());
        return std::unexpected(done.error());
    }
    progress_units(offer.staging_dir, release, "ready", release.size, release.size);
    return text::lossy_utf8(package->string());
}

}  // namespace

DownloadProgress progress_of(const stdfs::path& staging_dir, const UpdateV2Release& release) {
    auto found = with_downloads([&](ProgressTable& table) -> std::optional<DownloadProgress> {
        auto it = table.find(key_of(staging_dir, release));
        if (it == table.end()) return std::nullopt;
        return it->second;
    });
    if (found && *found) return **found;
    return DownloadProgress{"idle", 0, release.size, std::nullopt};
}

void progress_units(const stdfs::path& staging_dir, const UpdateV2Release& release, std::string_view phase,
                    std::uint64_t received, std::uint64_t total, std::optional<std::string> error) {
    DownloadProgress value{std::string(phase), received, total, std::move(error)};
    (void)with_downloads([&](ProgressTable& table) { table[key_of(staging_dir, release)] = std::move(value); });
}

void install_status(const UpdateConfig& config, std::string_view cloud_site, const stdfs::path& updates_dir,
                    std::string_view release_id, std::string_view current_version, std::string_view phase,
                    std::optional<std::string> error) {
    auto offer = cached(config, cloud_site, updates_dir, release_id, current_version);
    if (!offer) return;
    progress_units(offer->staging_dir, offer->release, phase, 0, 0, std::move(error));
}

Result<void> check_package(const stdfs::path& file, const UpdateV2Release& release) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::unexpected(errno_text(errno));
    static constexpr std::string_view kMismatch = "更新包大小或签名清单哈希不匹配。";
    if (static_cast<std::uint64_t>(info.st_size) != release.size) return std::unexpected(std::string(kMismatch));
    auto digest = update_manager::sha256_file(file);
    if (!digest) return std::unexpected(digest.error());
    if (digest->size() != release.sha256.size() || !text::ascii_iequals(*digest, release.sha256))
        return std::unexpected(std::string(kMismatch));
    return {};
}

Result<stdfs::path> downloaded_package(const stdfs::path& staging_dir, const UpdateV2Release& release) {
    auto package = update_files::confined(staging_dir, "package.zip");
    if (!package) return package;
    struct stat info {};
    if (::stat(package->c_str(), &info) != 0 && errno == ENOENT) return std::unexpected("请先下载此版本更新。");
    if (auto checked = check_package(*package, release); !checked) return std::unexpected(checked.error());
    return package;
}

Result<std::string> download_url(const http::Url& update_origin, std::string_view download_path) {
    const std::string_view token =
        download_path.size() >= kDownloadPrefix.size() ? download_path.substr(kDownloadPrefix.size()) : "";
    const bool valid = !token.empty() && token.size() <= 512 && std::ranges::all_of(token, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (!valid) return std::unexpected("下载令牌路径无效");
    std::string url = update_origin.origin() + std::string(download_path);
    if (auto parsed = http::parse_url(url); !parsed) return std::unexpected(parsed.error().display());
    return url;
}

Result<stdfs::path> attempt(const stdfs::path& staging_dir) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return std::unexpected("系统时间早于 1970 年。");
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    const std::string name = fmt::format("attempt-{}-{}", static_cast<std::uint32_t>(::getpid()), nanoseconds);
    auto dir = update_files::confined(staging_dir, name);
    if (!dir) return std::unexpected(dir.error());
    if (::mkdir(dir->c_str(), 0777) != 0) return std::unexpected(errno_text(errno));
    return dir;
}

Result<std::string> download(const UpdateConfig& config, std::string_view cloud_site, std::string_view token,
                             const stdfs::path& updates_dir, std::string_view release_id,
                             std::string_view current_version, const stdfs::path& ca_file) {
    auto offer = cached(config, cloud_site, updates_dir, release_id, current_version);
    if (!offer) return std::unexpected(offer.error());
    auto lock_path = update_files::confined(offer->staging_dir, "download.lock");
    if (!lock_path) return std::unexpected(lock_path.error());
    auto opened = update_files::open_lock_file(*lock_path);
    if (!opened) return std::unexpected(opened.error());
    const fs::Descriptor lock(*opened);
    if (const int error = update_files::try_lock(lock.get()); error != 0) {
        if (error == EWOULDBLOCK) return std::unexpected("同一版本正在下载，请查看进度，不必重复点击。");
        return std::unexpected(
            text::fill("无法锁定更新下载目录（系统错误 {}），请检查目录权限或文件系统支持；并非正在下载。", error));
    }
    progress_units(offer->staging_dir, offer->release, "claiming", 0, offer->release.size);
    auto fetched = fetch(config, cloud_site, token, *offer, ca_file);
    if (!fetched)
        progress_units(offer->staging_dir, offer->release, "failed", 0, offer->release.size, fetched.error());
    return fetched;
}

Result<DownloadProgress> download_status(const UpdateConfig& config, std::string_view cloud_site,
                                         const stdfs::path& updates_dir, std::string_view release_id,
                                         std::string_view current_version) {
    auto offer = cached(config, cloud_site, updates_dir, release_id, current_version);
    if (!offer) return std::unexpected(offer.error());
    return progress_of(offer->staging_dir, offer->release);
}

Result<std::string> current_version_of(std::string_view app_version, const std::optional<std::string>& source_root) {
    if (!source_root) return std::string(app_version);
    return source_version(*source_root);
}

}  // namespace nuvra::simple_updater
