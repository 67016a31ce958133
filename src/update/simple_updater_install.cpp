// Client install preparation and hand-over, the last attempt's result, the start-up acknowledgement and
// the source-package body.

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "update/runner_script.hpp"
#include "update/simple_updater.hpp"
#include "update/update_files.hpp"

namespace nuvra::simple_updater {

namespace stdfs = std::filesystem;

namespace {

std::string code_text(const std::error_code& ec) { return os_error_text(ec); }

Result<stdfs::path> resolved(const stdfs::path& path) {
    std::error_code ec;
    stdfs::path real = stdfs::canonical(path, ec);
    if (ec) return std::unexpected(code_text(ec));
    return real;
}

bool exists_at(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::exists(path, ec) || stdfs::is_symlink(path, ec);
}

class RefusingLauncher final : public RunnerLauncher {
  public:
    Result<void> launch(const stdfs::path&, std::string_view) override {
        return std::unexpected("仅支持 Windows 客户端更新。");
    }
};

std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key) {
    return json_record::string_member(value, key);
}

}  // namespace

RunnerLauncher& platform_launcher() {
    static RefusingLauncher launcher;
    return launcher;
}

Result<stdfs::path> running_executable() { return resolved("/proc/self/exe"); }

Result<stdfs::path> prepare_client(const UpdateConfig& config, std::string_view cloud_site,
                                   const stdfs::path& updates_dir, std::string_view release_id,
                                   std::string_view current_version, const stdfs::path& executable) {
    auto offer = cached(config, cloud_site, updates_dir, release_id, current_version);
    if (!offer) return std::unexpected(offer.error());
    const UpdateV2Release& release = offer->release;
    const stdfs::path& staging = offer->staging_dir;
    if (release.packageType != "client") return std::unexpected("不是客户端更新包。");
    auto package = downloaded_package(staging, release);
    if (!package) return std::unexpected(package.error());

    auto exe = resolved(executable);
    if (!exe) return std::unexpected(exe.error());
    if (!exe->has_parent_path() || exe->parent_path() == *exe) return std::unexpected("程序目录无效");
    const stdfs::path install_root = exe->parent_path();
    if (exists_at(install_root / ".nuvra-update-pending.json")) return std::unexpected("上次安装中断，请先恢复备份。");

    const stdfs::path installed_path = install_root / update_files::kInventoryName;
    auto installed_bytes = fs::read_file(installed_path);
    if (!installed_bytes)
        return std::unexpected("此旧版未包含程序文件清单，请先使用发行方提供的完整安装包。");
    auto installed = json_record::from_text<Inventory>(*installed_bytes);
    if (!installed) return std::unexpected(installed.error());
    auto packaged = update_files::read_inventory(*package);
    if (!packaged) return std::unexpected(packaged.error());
    const Inventory& next = packaged->inventory;
    if (installed->version != current_version || next.version != release.version)
        return std::unexpected("程序文件清单版本不匹配。");
    if (auto valid = update_files::validate_client_inventories(*installed, next); !valid)
        return std::unexpected(valid.error());
    const std::string exe_name = exe->filename().string();
    if (!text::is_valid_utf8(exe_name)) return std::unexpected("主程序名称无效");
    if (std::ranges::none_of(next.files, [&](const OwnedFile& file) { return file.path == exe_name; }))
        return std::unexpected("升级包缺少主程序。");

    auto attempt_dir = attempt(staging);
    if (!attempt_dir) return std::unexpected(attempt_dir.error());
    const stdfs::path payload = *attempt_dir / "payload";
    if (::mkdir(payload.c_str(), 0777) != 0) return std::unexpected(os_error_text({errno, std::system_category()}));

    // Every file of the package lands in the payload, unchanged ones too, so extraction can refuse any
    // entry outside the package's own inventory.
    const std::string inventory_digest = crypto::sha256_hex(packaged->raw);
    std::vector<OwnedFile> expected = next.files;
    expected.push_back({std::string(update_files::kInventoryName), inventory_digest});

    std::map<std::string, std::string, std::less<>> next_digests;
    for (const OwnedFile& file : next.files) next_digests.emplace(file.path, file.sha256);
    std::map<std::string, std::string, std::less<>> installed_digests;
    for (const OwnedFile& file : installed->files) installed_digests.emplace(file.path, file.sha256);

    std::vector<const OwnedFile*> inspect;
    for (const OwnedFile& file : installed->files) {
        auto found = next_digests.find(file.path);
        if (found == next_digests.end() || !text::ascii_iequals(found->second, file.sha256)) inspect.push_back(&file);
    }
    std::vector<SourceFileChange> changes;
    progress_units(staging, release, "inspecting", 0, inspect.size());
    for (std::size_t index = 0; index < inspect.size(); ++index) {
        const OwnedFile& file = *inspect[index];
        auto target = update_files::confined(install_root, file.path);
        if (!target) return std::unexpected(target.error());
        auto digest = update_manager::sha256_file(*target);
        if (!digest || !text::ascii_iequals(*digest, file.sha256))
            return std::unexpected(text::fill("程序文件已被修改，停止更新：{}", file.path));
        auto found = next_digests.find(file.path);
        if (found != next_digests.end()) {
            changes.push_back({file.path, "modify", file.sha256, found->second});
        } else {
            changes.push_back({file.path, "delete", file.sha256, std::nullopt});
        }
        progress_units(staging, release, "inspecting", index + 1, inspect.size());
    }
    for (const OwnedFile& file : next.files) {
        if (installed_digests.contains(file.path)) continue;
        auto target = update_files::confined(install_root, file.path);
        if (!target) return std::unexpected(target.error());
        if (exists_at(*target)) return std::unexpected(text::fill("新增程序文件与现有文件冲突：{}", file.path));
        changes.push_back({file.path, "add", std::nullopt, file.sha256});
    }
    auto installed_file_digest = update_manager::sha256_file(installed_path);
    if (!installed_file_digest) return std::unexpected(installed_file_digest.error());
    changes.push_back({std::string(update_files::kInventoryName), "modify", *installed_file_digest, inventory_digest});

    std::vector<std::string> paths;
    for (const SourceFileChange& change : changes) paths.push_back(change.path);
    if (auto unique = update_files::validate_unique(paths); !unique) return std::unexpected(unique.error());

    progress_units(staging, release, "unpacking", 0, expected.size());
    auto extracted = update_files::extract_with_progress(
        *package, payload, expected,
        [&](std::uint64_t done, std::uint64_t total) { progress_units(staging, release, "unpacking", done, total); });
    if (!extracted) return std::unexpected(extracted.error());

    const RunnerPlan plan{.installRoot = text::lossy_utf8(install_root.string()),
                          .payloadRoot = text::lossy_utf8(payload.string()),
                          .backupRoot = text::lossy_utf8((*attempt_dir / "backup").string()),
                          .executable = text::lossy_utf8(exe->string()),
                          .version = release.version,
                          .parentPid = static_cast<std::uint32_t>(::getpid()),
                          .nonce = text::lossy_utf8(attempt_dir->filename().string()),
                          .files = std::move(changes)};
    const stdfs::path plan_path = *attempt_dir / "plan.json";
    if (auto written = fs::write_file(plan_path, json_record::to_text(plan)); !written)
        return std::unexpected(written.error().display());
    if (auto written = fs::write_file(*attempt_dir / "runner.ps1", runner_script()); !written)
        return std::unexpected(written.error().display());
    return plan_path;
}

Result<void> install(const UpdateConfig& config, std::string_view cloud_site, const stdfs::path& updates_dir,
                     std::string_view release_id, std::string_view current_version,
                     const Result<stdfs::path>& executable, const IdleCheck& idle, RunnerLauncher& launcher) {
    auto lock_path = update_files::confined(updates_dir, "client-install.lock");
    if (!lock_path) return std::unexpected(lock_path.error());
    auto opened = update_files::open_lock_file(*lock_path);
    if (!opened) return std::unexpected(opened.error());
    const fs::Descriptor lock(*opened);
    if (update_files::try_lock(lock.get()) != 0)
        return std::unexpected("已有安装预检或无法锁定更新目录，请勿重复启动。");

    const auto status_of = [&](std::string_view phase, std::optional<std::string> error = std::nullopt) {
        install_status(config, cloud_site, updates_dir, release_id, current_version, phase, std::move(error));
    };
    status_of("install-check");
    auto run = [&]() -> Result<void> {
        if (!executable) return std::unexpected(executable.error());
        auto plan = prepare_client(config, cloud_site, updates_dir, release_id, current_version, *executable);
        if (!plan) return std::unexpected(plan.error());
        if (auto ready = idle(); !ready) return ready;
        std::string record;
        try {
            record = nlohmann::json(plan->parent_path().string()).dump();
        } catch (const nlohmann::json::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
        // Renamed into place, so a crash never leaves a torn record of the last attempt.
        if (auto written = fs::write_atomic(updates_dir / "last-client-attempt.json", record); !written)
            return std::unexpected(written.error().display());
        status_of("installer-start");
        auto digest = update_manager::sha256_file(*plan);
        if (!digest) return std::unexpected(digest.error());
        if (auto launched = launcher.launch(*plan, *digest); !launched) return launched;
        status_of("restarting");
        return {};
    };
    auto done = run();
    if (!done) status_of("install-failed", done.error());
    return done;
}

std::string runner_result_message(const nlohmann::json& state) {
    static const std::map<std::string, std::string, std::less<>> kReasons{
        {"preflight", "安装前文件、权限或磁盘检查未通过"}, {"parent-exit", "旧版软件未能正常退出"},
        {"backup", "无法完成原程序备份"},                 {"install", "程序文件替换失败"},
        {"restart", "新版软件无法启动"},                   {"health", "新版软件启动验证未通过"}};
    const std::string failure_stage = text_member(state, "failureStage").value_or("");
    const auto reason_it = kReasons.find(failure_stage);
    const std::string reason = reason_it != kReasons.end() ? reason_it->second : "请保留安装记录并联系发行方";
    const std::string outcome = text_member(state, "state").value_or("");
    const auto headline = [&](std::string_view head) { return text::fill("{}。原因：{}。", head, reason); };
    if (outcome == "succeeded") return "上次更新成功。";
    if (outcome == "rolled-back") return headline("上次更新失败，已恢复旧版本");
    if (outcome == "failed") {
        if (text_member(state, "stage").value_or("") == "recovery-incomplete")
            return headline("上次更新恢复未完成，请保留备份并联系发行方");
        if (failure_stage == "backup" || failure_stage == "parent-exit" || failure_stage == "preflight")
            return headline("上次更新未安装，原版本未更改");
        return headline("上次更新未完成，请保留备份并联系发行方");
    }
    return "更新尚未确认完成，请检查安装记录。";
}

Result<std::string> last_result(const stdfs::path& updates_dir) {
    const stdfs::path record = updates_dir / "last-client-attempt.json";
    if (!exists_at(record)) return std::string();
    auto bytes = fs::read_file(record);
    if (!bytes) return std::unexpected(bytes.error().display());
    auto recorded = json_record::from_text<std::string>(*bytes);
    if (!recorded) return std::unexpected(recorded.error());
    auto attempt_dir = resolved(*recorded);
    if (!attempt_dir) return std::unexpected(attempt_dir.error());
    auto staging = resolved(updates_dir / "staging");
    if (!staging) return std::unexpected(staging.error());
    if (!fs::is_inside(*attempt_dir, *staging) || *attempt_dir == *staging) return std::unexpected("安装记录位置无效");
    auto state = fs::read_file(*attempt_dir / "state.json");
    if (!state) return std::unexpected(state.error().display());
    std::string_view body = *state;
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    auto value = json_record::parse(body);
    if (!value) return std::unexpected(value.error());
    return runner_result_message(*value);
}

Result<void> acknowledge(const stdfs::path& updates_dir, std::string_view version) {
    const char* health_env = std::getenv("NUVRA_UPDATE_HEALTH_PATH");
    if (!health_env) return {};
    static constexpr std::string_view kBadPath = "无效健康路径";
    static constexpr std::string_view kMismatch = "启动版本不匹配";
    auto staging = resolved(updates_dir / "staging");
    if (!staging) return std::unexpected(staging.error());
    const stdfs::path health_path(health_env);
    if (!health_path.has_parent_path() || health_path.parent_path() == health_path)
        return std::unexpected(std::string(kBadPath));
    auto dir = resolved(health_path.parent_path());
    if (!dir) return std::unexpected(dir.error());
    if (!fs::is_inside(*dir, *staging) || *dir == *staging || health_path.filename() != "health.json")
        return std::unexpected(std::string(kBadPath));

    auto plan_bytes = fs::read_file(*dir / "plan.json");
    if (!plan_bytes) return std::unexpected(plan_bytes.error().display());
    auto plan = json_record::from_text<RunnerPlan>(*plan_bytes);
    if (!plan) return std::unexpected(plan.error());
    const char* nonce = std::getenv("NUVRA_UPDATE_NONCE");
    if (plan->version != version || !nonce || !text::is_valid_utf8(nonce) || plan->nonce != nonce)
        return std::unexpected(std::string(kMismatch));
    auto planned_exe = resolved(plan->executable);
    if (!planned_exe) return std::unexpected(planned_exe.error());
    auto own_exe = running_executable();
    if (!own_exe) return std::unexpected(own_exe.error());
    if (*planned_exe != *own_exe) return std::unexpected(std::string(kMismatch));

    nlohmann::ordered_json record;
    record["nonce"] = plan->nonce;
    record["pid"] = static_cast<std::uint32_t>(::getpid());
    record["ready"] = true;
    record["version"] = std::string(version);
    auto health = update_files::confined(*dir, "health.json");
    if (!health) return std::unexpected(health.error());
    if (auto existing = fs::read_file(*health)) {
        auto parsed = json_record::parse(*existing);
        if (!parsed) return std::unexpected(parsed.error());
        if (*parsed == json_record::sorted(record)) return {};
        return std::unexpected("已有启动确认与本次尝试不匹配。");
    }
    // Through a temporary file of its own ("health.json.XXXXXX.tmp"): a fixed name could be a link planted
    // to send the record elsewhere, or a leftover in the way.
    if (auto written = fs::write_atomic(*health, json_record::dump(record)); !written)
        return std::unexpected(written.error().display());
    return {};
}

Result<std::string> apply_source_package(const UpdateConfig& config, std::string_view cloud_site,
                                         const stdfs::path& updates_dir, std::string_view release_id,
                                         std::string_view source_root) {
    const stdfs::path given(source_root);
    if (!given.is_absolute()) return std::unexpected("源码目录必须为绝对路径。");
    // Refuses a root reached through a link before canonicalisation would resolve it.
    if (auto confined = update_files::confined(given, "nuvra-source-version.json"); !confined)
        return std::unexpected(confined.error());
    auto root = resolved(given);
    if (!root) return std::unexpected(root.error());
    auto current = source_version(*root);
    if (!current) return std::unexpected(current.error());
    auto offer = cached(config, cloud_site, updates_dir, release_id, *current);
    if (!offer) return std::unexpected(offer.error());
    const UpdateV2Release& release = offer->release;
    if (release.packageType != "website-source" && release.packageType != "assistant-source")
        return std::unexpected("所选版本不是源码包。");
    if (!release.source) return std::unexpected("签名清单缺少源码变更表。");
    const SourcePatch& patch = *release.source;
    if (auto checked = update_files::preflight_source(*root, patch, *current); !checked)
        return std::unexpected(checked.error());
    auto package = downloaded_package(offer->staging_dir, release);
    if (!package) return std::unexpected(package.error());
    auto attempt_dir = attempt(offer->staging_dir);
    if (!attempt_dir) return std::unexpected(attempt_dir.error());
    const stdfs::path payload = *attempt_dir / "payload";
    if (::mkdir(payload.c_str(), 0777) != 0) return std::unexpected(os_error_text({errno, std::system_category()}));
    std::vector<OwnedFile> expected;
    for (const SourceFileChange& change : patch.files) {
        if (change.action != "delete") expected.push_back({change.path, change.sha256.value_or("")});
    }
    if (auto extracted = update_files::extract(*package, payload, expected); !extracted)
        return std::unexpected(extracted.error());
    auto staged_version = source_version(payload);
    if (!staged_version) return std::unexpected(staged_version.error());
    if (*staged_version != release.version) return std::unexpected("源码包版本标记与签名版本不一致。");
    if (std::ranges::none_of(patch.files, [](const SourceFileChange& change) {
            return change.path == "nuvra-source-version.json" && change.action == "modify";
        }))
        return std::unexpected("源码更新必须包含发行版本标记的修改。");
    const stdfs::path backup = *attempt_dir / "backup";
    if (auto applied = update_files::apply_source(*root, payload, patch, *current, backup); !applied)
        return std::unexpected(applied.error());
    return text::fill("源码已更新至 {}。仅处理清单内文件，原文件备份保留在 {}", release.version,
                      text::lossy_utf8(backup.string()));
}

}  // namespace nuvra::simple_updater
