#include "update/simple_updater.hpp"

#include "common/fs.hpp"
#include "common/text.hpp"
#include "core/app_paths.hpp"
#include "update/update_files.hpp"

namespace nuvra::simple_updater {

namespace stdfs = std::filesystem;

http::Request http(std::string url, const stdfs::path& ca_file) {
    http::Request request(http::Method::Get, std::move(url));
    request.https_only = true;
    request.redirects = http::RedirectPolicy::None;
    request.connect_timeout = std::chrono::seconds(15);
    request.timeout = std::chrono::seconds(300);
    request.extra_ca_file = ca_file;
    return request;
}

Result<http::Url> origin(const UpdateConfig& config, std::string_view cloud_site) {
    auto site = http::parse_url(cloud_site);
    if (!site) return std::unexpected(site.error().display());
    if (!config.manifestUrl) return std::unexpected("尚未配置更新源。");
    auto url = http::parse_url(*config.manifestUrl);
    if (!url) return std::unexpected(url.error().display());
    if (url->scheme != "https" || !url->user.empty() || !url->password.empty() || !url->query.empty() ||
        !url->fragment.empty() || !http::same_origin(*url, *site) || url->path != "/api/cloud/updates/v2/available")
        return std::unexpected("更新源必须是当前登录网站的 HTTPS v2 接口。");
    return std::move(*url);
}

Result<UpdateV2Query> query(const UpdateConfig& config, std::string_view channel, std::string_view package_type,
                            std::string_view current_version) {
    static constexpr std::string_view kChannels[] = {"stable", "preview"};
    static constexpr std::string_view kTypes[] = {"assistant-source", "website-source", "client"};
    if (!text::one_of(channel, kChannels) || !text::one_of(package_type, kTypes))
        return std::unexpected("更新类型或通道无效。");
    if (!config.enabled || config.schemaVersion != 2 || config.trustedUpdateKeys.empty())
        return std::unexpected("请先配置 v2 更新源及发行公钥。");
    if (!config.distributionId || config.distributionId->empty()) return std::unexpected("缺少发行方标识。");
    return UpdateV2Query{.product = package_type == "website-source" ? "nuvra-cloud" : "nuvra-ai-assistant",
                         .packageType = std::string(package_type),
                         .channel = std::string(channel),
                         .platform = "windows",
                         .arch = "x64",
                         .currentVersion = std::string(current_version),
                         .distributionId = *config.distributionId};
}

Result<stdfs::path> bucket(const stdfs::path& updates_dir, std::string_view release_id) {
    if (auto safe = update_manager::safe_relative(release_id); !safe) return std::unexpected(safe.error());
    if (release_id.find('/') != std::string_view::npos) return std::unexpected("更新编号无效。");
    auto staging = update_files::confined(updates_dir, "staging");
    if (!staging) return staging;
    if (auto made = create_dir_all(*staging); !made) return std::unexpected(made.error().display());
    auto release = update_files::confined(*staging, release_id);
    if (!release) return release;
    if (auto made = create_dir_all(*release); !made) return std::unexpected(made.error().display());
    return release;
}

Result<void> status(const http::Response& response) {
    if (response.status >= 200 && response.status <= 299) return {};
    return std::unexpected(text::fill("更新服务返回 HTTP {}；未切换版本或重复提交。", response.status));
}

Result<CheckResult> check(const UpdateConfig& config, std::string_view cloud_site, std::string_view token,
                          std::string_view channel, std::string_view package_type, std::string_view current_version,
                          const stdfs::path& updates_dir, const stdfs::path& ca_file) {
    if (!config.enabled) return CheckResult{std::string(current_version), false, std::nullopt};
    auto url = origin(config, cloud_site);
    if (!url) return std::unexpected(url.error());
    auto asked = query(config, channel, package_type, current_version);
    if (!asked) return std::unexpected(asked.error());

    const std::string query_string = http::form_encode({{"product", asked->product},
                                                        {"packageType", asked->packageType},
                                                        {"channel", asked->channel},
                                                        {"platform", asked->platform},
                                                        {"arch", asked->arch},
                                                        {"currentVersion", asked->currentVersion},
                                                        {"distributionId", asked->distributionId}});
    http::Request request =
        http(fmt::format("{}{}?{}", url->origin(), url->path, query_string), ca_file);
    request.header("Authorization", fmt::format("Bearer {}", token));
    request.max_body_size = kMaxAvailableBody;
    auto response = http::perform(request);
    if (!response) {
        if (response.error().kind() == http::HttpError::Kind::TooLarge) return std::unexpected("更新响应过大。");
        return std::unexpected("无法连接更新服务。");
    }
    if (auto ok = status(*response); !ok) return std::unexpected(ok.error());

    auto available = json_record::from_text<UpdateV2Available>(response->body);
    if (!available) return std::unexpected("更新响应格式不匹配。");
    if (available->schemaVersion != 2 || available->distributionId != asked->distributionId)
        return std::unexpected("发行源或协议版本不匹配，未降级为旧协议。");
    if (available->items.size() > 1) return std::unexpected("更新服务返回多个候选，请联系发行方。");
    if (available->items.empty()) return CheckResult{std::string(current_version), true, std::nullopt};

    const SignedUpdateItem& item = available->items.front();
    auto verified =
        update_manager::verify_v2_item(item, *asked, asked->distributionId, config.trustedUpdateKeys);
    if (!verified) return std::unexpected(verified.error());
    auto staging = bucket(updates_dir, verified->release.releaseId);
    if (!staging) return std::unexpected(staging.error());
    const Cached record{url->serialized_origin(), *asked, item};
    auto envelope = update_files::confined(*staging, "envelope.json");
    if (!envelope) return std::unexpected(envelope.error());
    // A whole new file under a fresh name, renamed into place: a crash or a second check never tears it.
    if (auto written = fs::write_atomic_private(*envelope, json_record::to_text(record)); !written)
        return std::unexpected(os_error_text(written.error().code));
    return CheckResult{std::string(current_version), true, std::move(verified->release)};
}

Result<CachedRelease> cached(const UpdateConfig& config, std::string_view cloud_site, const stdfs::path& updates_dir,
                             std::string_view release_id, std::string_view current_version) {
    auto url = origin(config, cloud_site);
    if (!url) return std::unexpected(url.error());
    auto staging = bucket(updates_dir, release_id);
    if (!staging) return std::unexpected(staging.error());
    auto envelope = update_files::confined(*staging, "envelope.json");
    if (!envelope) return std::unexpected(envelope.error());
    auto bytes = fs::read_file(*envelope);
    if (!bytes) return std::unexpected("请先检查此版本更新。");
    auto record = json_record::from_text<Cached>(*bytes);
    if (!record) return std::unexpected(record.error());
    if (record->origin != url->serialized_origin() || !config.distributionId ||
        *config.distributionId != record->query.distributionId)
        return std::unexpected("发行源已变化，请重新检查更新。");
    auto fresh = query(config, record->query.channel, record->query.packageType, current_version);
    if (!fresh) return std::unexpected(fresh.error());
    auto verified = update_manager::verify_v2_item(record->item, *fresh, fresh->distributionId, config.trustedUpdateKeys);
    if (!verified) return std::unexpected(verified.error());
    if (verified->release.releaseId != release_id) return std::unexpected("更新编号不匹配。");
    return CachedRelease{std::move(verified->release), std::move(*staging)};
}

Result<std::string> source_version(const stdfs::path& source_root) {
    static constexpr std::string_view kMissing = "源码目录缺少 nuvra-source-version.json 发行版本标记。";
    auto marker = update_files::confined(source_root, "nuvra-source-version.json");
    if (!marker) return std::unexpected(std::string(kMissing));
    auto bytes = fs::read_file(*marker);
    if (!bytes) return std::unexpected(std::string(kMissing));
    auto value = json_record::parse(*bytes);
    if (!value) return std::unexpected(value.error());
    if (auto found = json_record::string_member(*value, "version")) return *found;
    return std::unexpected("源码版本标记无效。");
}

Result<CheckResult> check_command(const UpdateConfig& config, std::string_view cloud_site, std::string_view token,
                                  std::string_view channel, std::string_view package_type,
                                  std::string_view app_version, const std::optional<std::string>& source_root,
                                  const stdfs::path& updates_dir, const stdfs::path& ca_file) {
    std::string current(app_version);
    if (package_type != "client") {
        if (!source_root) return std::unexpected("请选择源码目录");
        auto read = source_version(*source_root);
        if (!read) return std::unexpected(read.error());
        current = std::move(*read);
    }
    return check(config, cloud_site, token, channel, package_type, current, updates_dir, ca_file);
}

}  // namespace nuvra::simple_updater
