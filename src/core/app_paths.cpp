#include "core/app_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "common/fs.hpp"
#include "common/json_record.hpp"
#include "core/packaged_skills.hpp"

namespace nuvra {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kDirectories[] = {
    "data/migrations", "config",    "cache/objects",     "cache/thumbnails", "cache/previews", "cache/downloads",
    "workspaces",      "browser-profiles", "memory",     "logs/app",         "logs/tasks",     "logs/tools",
    "temp",            "modules/executors", "modules/skills", "updates/staging", "updates/rollback",
};

bool is_dir(const stdfs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const stdfs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

std::string storage_layout_bytes() {
    json_record::OrderedJson layout = json_record::OrderedJson::object();
    layout["version"] = 1;
    layout["product"] = "OrvaneEcommerceAssistant";
    return json_record::dump_pretty(layout);
}

// The marker is written once, when nothing of its name exists yet.
std::expected<void, IoError> write_storage_layout(const stdfs::path& config_dir) {
    const stdfs::path target = config_dir / "storage-layout.json";
    if (path_exists(target)) return {};
    if (auto written = fs::write_replacing(target, storage_layout_bytes(), ".tmp"); !written) {
        // Another process created it meanwhile.
        if (path_exists(target)) return {};
        return std::unexpected(IoError::os(written.error().code));
    }
    return {};
}

}  // namespace

std::expected<void, IoError> create_dir_all(const stdfs::path& path) {
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    const int first = errno;
    if (first != ENOENT) {
        if (is_dir(path)) return {};
        return std::unexpected(IoError::os_errno(first));
    }
    const stdfs::path parent = path.parent_path();
    if (parent.empty() || parent == path)
        return std::unexpected(IoError::custom(std::errc::io_error, "failed to create whole tree"));
    if (auto made = create_dir_all(parent); !made) return made;
    if (::mkdir(path.c_str(), 0777) == 0 || is_dir(path)) return {};
    return std::unexpected(IoError::os_errno(errno));
}

std::expected<AppPaths, IoError> AppPaths::resolve() {
    const char* home = std::getenv("HOME");
    if (!home) return std::unexpected(IoError::custom(std::errc::no_such_file_or_directory, "HOME is not available"));
    return from_root(stdfs::path(home) / "Library/Application Support" / "OrvaneEcommerceAssistant");
}

AppPaths AppPaths::from_root(stdfs::path root) {
    AppPaths paths;
    paths.database_path = root / "data/nuvra.db";
    paths.config_dir = root / "config";
    paths.cache_dir = root / "cache";
    paths.workspaces_dir = root / "workspaces";
    paths.browser_profiles_dir = root / "browser-profiles";
    paths.memory_dir = root / "memory";
    paths.logs_dir = root / "logs";
    paths.temp_dir = root / "temp";
    paths.modules_dir = root / "modules";
    paths.updates_dir = root / "updates";
    paths.root = std::move(root);
    return paths;
}

std::expected<void, IoError> AppPaths::ensure() const {
    if (auto made = create_dir_all(root); !made) return made;
    for (const std::string_view dir : kDirectories)
        if (auto made = create_dir_all(root / dir); !made) return made;
    if (auto installed = packaged_skills::install_bundled_skills(modules_dir); !installed) return installed;
    return write_storage_layout(config_dir);
}

}  // namespace nuvra
