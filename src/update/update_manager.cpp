#include "update/update_manager.hpp"

#include <charconv>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>

#include "common/crypto.hpp"
#include "common/http.hpp"
#include "common/errors.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"

namespace nuvra::update_manager {

namespace stdfs = std::filesystem;

namespace {

std::string os_text(const std::error_code& ec) { return os_error_text(ec); }

bool is_reserved_stem(std::string_view segment) {
    const std::string stem = text::ascii_lower(segment.substr(0, segment.find('.')));
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' &&
           stem[3] <= '9';
}

bool is_legal_segment(std::string_view segment) {
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (segment.back() == ' ' || segment.back() == '.') return false;
    for (std::size_t pos = 0; pos < segment.size();) {
        const text::Utf8Char c = text::decode_at(segment, pos);
        pos += c.length;
        if (!c.valid) continue;
        if (c.code_point < 0x20 || (c.code_point >= 0x7f && c.code_point <= 0x9f)) return false;
        if (std::u32string_view(U":*?\"<>|").find(c.code_point) != std::u32string_view::npos) return false;
    }
    return !is_reserved_stem(segment);
}

}  // namespace

// ---------------------------------------------------------------- paths and hashing

Result<void> safe_relative(std::string_view path) {
    if (path.empty() || path.size() > 220 || path.find('\\') != std::string_view::npos || path.front() == '/')
        return std::unexpected("更新路径无效。");
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!is_legal_segment(segment)) return std::unexpected("更新路径包含非法文件名。");
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return {};
}

Result<std::string> sha256_file(const stdfs::path& path) {
    auto digest = crypto::sha256_file_hex(path);
    if (!digest) return std::unexpected(os_text(digest.error().code));
    return std::move(*digest);
}

bool is_sha256_hex(std::string_view text) { return crypto::is_sha256_hex(text); }

// ---------------------------------------------------------------- versions

Result<Version> version(std::string_view text) {
    static constexpr std::string_view kShape = "版本必须是三段整数，例如 2.1.0。";
    std::array<std::uint64_t, 3> parts{};
    std::size_t index = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (index == 3 || part.empty()) return std::unexpected(std::string(kShape));
        for (char c : part) {
            if (c < '0' || c > '9') return std::unexpected(std::string(kShape));
        }
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[index]);
        if (ec == std::errc::result_out_of_range) return std::unexpected("版本过大");
        if (ec != std::errc{} || end != part.data() + part.size()) return std::unexpected(std::string(kShape));
        ++index;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (index != 3) return std::unexpected(std::string(kShape));
    return Version{parts[0], parts[1], parts[2]};
}

bool is_newer(std::string_view current, std::string_view candidate) {
    auto now = version(current);
    auto next = version(candidate);
    return now && next && *next > *now;
}

// ---------------------------------------------------------------- configuration

Result<UpdateConfig> read_config(const stdfs::path& config_dir) {
    const stdfs::path file = config_dir / "update.json";
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return UpdateConfig{};
    auto bytes = fs::read_file(file);
    if (!bytes) return std::unexpected(text::fill("读取更新配置失败：{}", os_text(bytes.error().code)));
    auto config = json_record::from_text<UpdateConfig>(*bytes);
    if (!config) return std::unexpected(text::fill("更新配置格式无效：{}", config.error()));
    if (config->autoInstall)
        return std::unexpected("当前版本尚未启用自动安装，请先配置签名安装器和回滚执行器。");
    return std::move(*config);
}

// ---------------------------------------------------------------- signed releases

Result<std::string> decode_base64(std::string_view text, std::string_view label) {
    auto bytes = crypto::base64_decode(text, crypto::Base64::Standard);
    if (!bytes) return std::unexpected(text::fill("{}不是合法 Base64。", label));
    return std::string(bytes->begin(), bytes->end());
}

Result<VerifiedRelease> verify_v2_item(const SignedUpdateItem& item, const UpdateV2Query& query,
                                       std::string_view distribution_id,
                                       const std::map<std::string, std::string>& trust_roots) {
    auto payload = decode_base64(item.payload, "更新清单 payload");
    if (!payload) return std::unexpected(payload.error());
    auto signature = decode_base64(item.signature, "更新清单签名");
    if (!signature) return std::unexpected(signature.error());
    const auto root = trust_roots.find(item.keyId);
    if (root == trust_roots.end()) return std::unexpected("更新签名 keyId 不在本地信任根中。");
    auto key = decode_base64(root->second, "本地更新公钥");
    if (!key) return std::unexpected(key.error());
    if (key->size() != 32) return std::unexpected("本地更新公钥长度无效。");
    if (signature->size() != 64) return std::unexpected("更新签名长度无效。");
    if (!crypto::check_ed25519_public_key(crypto::as_bytes(*key))) return std::unexpected("本地更新公钥无效。");

    std::string message(kSignatureDomain);
    message += *payload;
    if (!crypto::verify_ed25519(crypto::as_bytes(*key), crypto::as_bytes(message), crypto::as_bytes(*signature)))
        return std::unexpected("更新清单签名验证失败。");

    auto release = json_record::from_text<UpdateV2Release>(*payload);
    if (!release) return std::unexpected("签名清单 payload JSON 无效。");
    if (auto valid = validate_v2_release(*release, query, distribution_id); !valid)
        return std::unexpected(valid.error());
    return VerifiedRelease{std::move(*release), item.keyId, std::move(*payload)};
}

Result<void> validate_v2_release(const UpdateV2Release& release, const UpdateV2Query& query,
                                 std::string_view distribution_id) {
    if (release.schemaVersion != 2 || release.product != query.product || release.packageType != query.packageType ||
        release.channel != query.channel || release.platform != query.platform || release.arch != query.arch ||
        release.distributionId != distribution_id || release.distributionId != query.distributionId)
        return std::unexpected("v2 更新清单与请求范围不匹配。");
    if (text::is_blank(release.releaseId) || text::is_blank(release.version) ||
        text::is_blank(release.minimumVersion) || text::is_blank(release.packageName) || release.size == 0 ||
        !is_sha256_hex(release.sha256))
        return std::unexpected("v2 更新清单缺少合法版本、包大小或 SHA-256。");
    if (auto safe = safe_relative(release.releaseId); !safe) return safe;
    if (auto safe = safe_relative(release.packageName); !safe) return safe;
    if (release.releaseId.find('/') != std::string::npos || release.packageName.find('/') != std::string::npos ||
        release.size > kMaxPackageSize)
        return std::unexpected("更新编号、文件名或包大小无效。");
    auto current = version(query.currentVersion);
    if (!current) return std::unexpected(current.error());
    auto minimum = version(release.minimumVersion);
    if (!minimum) return std::unexpected(minimum.error());
    if (*current < *minimum) return std::unexpected("当前版本低于此更新所需的最低版本。");
    if (auto offered = version(release.version); !offered) return std::unexpected(offered.error());
    if (!release.migrationRequirements.empty()) return std::unexpected("此更新需要尚未支持的数据迁移，请联系发行方。");
    if (!is_newer(query.currentVersion, release.version))
        return std::unexpected("v2 更新版本不高于当前版本，禁止降级或重复安装。");
    const stdfs::path name(release.packageName);
    if (name.is_absolute() || std::distance(name.begin(), name.end()) != 1 || name == "." || name == "..")
        return std::unexpected("v2 更新包文件名必须是单层文件名。");
    return {};
}

// ---------------------------------------------------------------- first generation

namespace {

bool single_level_name(std::string_view name) {
    if (text::is_blank(name) || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
        return false;
    const stdfs::path path{std::string(name)};
    return !path.is_absolute() && std::distance(path.begin(), path.end()) == 1 && path != "." && path != "..";
}

// The unsigned exchanges trust the cloud client's CA file too, follow at most 10 redirects and only to
// https addresses: a plain-http hop would let anyone on the path swap the manifest and its digest.
http::Request unsigned_request(std::string_view url, std::chrono::seconds timeout, const stdfs::path& ca_file) {
    http::Request request(http::Method::Get, std::string(url));
    request.https_only = true;
    request.redirects = http::RedirectPolicy::Any;
    request.timeout = timeout;
    request.connect_timeout = timeout;
    request.extra_ca_file = ca_file;
    return request;
}

// The client's status text, naming the status.
std::string status_text(long status) { return fmt::format("HTTP status client error or server error ({})", status); }

}  // namespace

Result<void> validate_manifest(const UpdateManifest& manifest, std::string_view expected_channel) {
    if (manifest.schemaVersion != 1 || manifest.product != "nuvra-ai-assistant")
        return std::unexpected("更新清单版本或产品标识不匹配。");
    if (manifest.channel != expected_channel) return std::unexpected("更新清单通道不匹配。");
    if (text::is_blank(manifest.version) || text::is_blank(manifest.packageName) || !is_sha256_hex(manifest.sha256))
        return std::unexpected("更新清单缺少合法版本、文件名或 SHA-256。");
    if (manifest.rolloutPercent && *manifest.rolloutPercent > 100)
        return std::unexpected("更新清单灰度比例必须在 0 到 100 之间。");
    for (const auto* list : {&manifest.removedFeatures, &manifest.addedFeatures}) {
        for (const std::string& entry : *list) {
            if (text::is_blank(entry)) return std::unexpected("更新清单不能包含空的功能标识。");
        }
    }
    if (!single_level_name(manifest.packageName))
        return std::unexpected("更新包文件名必须是 staging 目录内的单层文件名。");
    if (!manifest.removedFeatures.empty() && (!manifest.migrationVersion || text::is_blank(*manifest.migrationVersion)))
        return std::unexpected("删除功能必须同时声明迁移版本，避免旧数据和配置被误处理。");
    auto url = http::is_absolute_url(manifest.packageUrl) ? http::parse_url(manifest.packageUrl)
                                                          : std::unexpected(http::HttpError(http::HttpError::Kind::InvalidUrl, ""));
    if (!url) return std::unexpected("更新包地址无效。");
    if (url->scheme != "https") return std::unexpected("更新包必须使用 HTTPS。");
    return {};
}

Result<UpdateCheckResult> fetch_manifest(std::string_view endpoint, std::string_view channel,
                                         std::string_view current_version, const stdfs::path& ca_file) {
    auto url = http::is_absolute_url(endpoint) ? http::parse_url(endpoint)
                                               : std::unexpected(http::HttpError(http::HttpError::Kind::InvalidUrl, ""));
    if (!url) return std::unexpected("更新地址无效。");
    if (url->scheme != "https") return std::unexpected("更新地址必须使用 HTTPS。");
    http::Request request = unsigned_request(endpoint, std::chrono::seconds(15), ca_file);
    request.max_body_size = kMaxManifestBody;
    auto response = http::perform(request);
    if (!response) return std::unexpected(text::fill("更新检查失败：{}", response.error().display()));
    if (response->status >= 400 && response->status <= 599)
        return std::unexpected(text::fill("更新服务返回错误：{}", status_text(response->status)));
    auto manifest = json_record::from_text<UpdateManifest>(response->body);
    if (!manifest) return std::unexpected(text::fill("更新清单格式无效：{}", manifest.error()));
    if (auto valid = validate_manifest(*manifest, channel); !valid) return std::unexpected(valid.error());
    const bool available = is_newer(current_version, manifest->version);
    return UpdateCheckResult{std::string(current_version), available, std::move(*manifest), std::nullopt};
}

Result<stdfs::path> stage_package(const UpdateManifest& manifest, const stdfs::path& updates_dir,
                                  const stdfs::path& ca_file) {
    if (auto valid = validate_manifest(manifest, manifest.channel); !valid) return std::unexpected(valid.error());
    const stdfs::path staging = updates_dir / "staging";
    if (auto ec = fs::create_directories({staging, updates_dir / "rollback"}))
        return std::unexpected(errno_text(ec.value()));
    const stdfs::path target = staging / manifest.packageName;
    // A fresh temporary file of its own for each staging: never the package itself, never shared.
    auto temp = fs::create_unique(staging, stdfs::path(manifest.packageName).stem().string(), ".part");
    if (!temp) return std::unexpected(errno_text(temp.error().code.value()));
    const stdfs::path temp_path = temp->path;
    auto fail = [&temp_path](std::string text) -> Result<stdfs::path> {
        ::unlink(temp_path.c_str());
        return std::unexpected(std::move(text));
    };

    crypto::Sha256 digest;
    int write_error = 0;
    http::Request request = unsigned_request(manifest.packageUrl, std::chrono::seconds(300), ca_file);
    request.max_body_size = kMaxPackageSize;
    auto response = http::stream_chunks(request, [&](std::string_view chunk) {
        digest.update(chunk);
        for (std::string_view rest = chunk; !rest.empty();) {
            const ssize_t wrote = ::write(temp->fd.get(), rest.data(), rest.size());
            if (wrote < 0) {
                if (errno == EINTR) continue;
                write_error = errno;
                return false;
            }
            rest.remove_prefix(static_cast<std::size_t>(wrote));
        }
        return true;
    });
    if (write_error != 0) return fail(errno_text(write_error));
    if (!response) return fail(text::fill("更新包下载失败：{}", response.error().display()));
    if (response->status >= 400 && response->status <= 599)
        return fail(text::fill("更新包服务返回错误：{}", status_text(response->status)));
    if (response->status < 200 || response->status > 299)
        return fail(text::fill("更新包下载失败：{}", status_text(response->status)));
    if (::fsync(temp->fd.get()) != 0 || temp->fd.close() != 0) return fail(errno_text(errno));
    if (!text::ascii_iequals(digest.finish_hex(), manifest.sha256))
        return fail("更新包 SHA-256 校验失败，未进入可安装状态。");
    if (::rename(temp_path.c_str(), target.c_str()) != 0) return fail(errno_text(errno));
    return target;
}

Result<UpdateInstallPlan> build_install_plan(const UpdateManifest& manifest, std::string_view staged_path,
                                             const stdfs::path& updates_dir,
                                             const std::optional<std::string>& distribution_id) {
    if (auto valid = validate_manifest(manifest, manifest.channel); !valid) return std::unexpected(valid.error());
    std::error_code ec;
    const stdfs::path staging = stdfs::canonical(updates_dir / "staging", ec);
    if (ec) return std::unexpected(text::fill("更新暂存目录不可用：{}", os_text(ec)));
    auto resolved = fs::canonical(stdfs::path(std::string(staged_path)));
    if (!resolved) return std::unexpected(text::fill("更新包不存在：{}", os_text(resolved.error().code)));
    const stdfs::path& package = *resolved;
    const std::string last = package.filename().string();
    if (!fs::is_inside(package, staging) || package == staging || !text::is_valid_utf8(last) ||
        last != manifest.packageName)
        return std::unexpected("更新包必须位于匹配清单的 staging 目录内。");
    if (!stdfs::is_regular_file(package, ec)) return std::unexpected("更新包尚未进入 staging，不能生成安装计划。");
    auto digest = sha256_file(package);
    if (!digest) return std::unexpected(digest.error());
    if (!text::ascii_iequals(*digest, manifest.sha256))
        return std::unexpected("更新包在生成安装计划前校验失败，不能继续。");
    return UpdateInstallPlan{.distributionId = distribution_id,
                             .version = manifest.version,
                             .packageName = manifest.packageName,
                             .packagePath = text::lossy_utf8(package.string()),
                             .sha256 = manifest.sha256,
                             .addedFeatures = manifest.addedFeatures,
                             .removedFeatures = manifest.removedFeatures,
                             .migrationVersion = manifest.migrationVersion,
                             .rolloutPercent = manifest.rolloutPercent,
                             .restartRequired = manifest.restartRequired,
                             .requiresSignedInstaller = true,
                             .canInstall = false};
}

}  // namespace nuvra::update_manager
