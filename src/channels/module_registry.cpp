#include "channels/module_registry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

namespace nuvra {

namespace {

namespace stdfs = std::filesystem;

constexpr std::array<std::string_view, 9> kPermissions = {
    "browser.use",     "cloud.nuvra",      "clipboard.read",  "clipboard.write",    "filesystem.read",
    "filesystem.write", "network.request", "notifications.send", "process.media",
};

constexpr std::array<std::string_view, 3> kRestartPolicies = {"never", "always", "on_failure"};

bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

bool is_module_id(std::string_view id) { return std::ranges::all_of(id, is_id_char); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A numeric part of a version: digits without a leading zero.
bool is_numeric_identifier(std::string_view part) {
    if (part.empty() || !std::ranges::all_of(part, is_digit)) return false;
    return part.size() == 1 || part.front() != '0';
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones of a pre-release without a leading
// zero.
bool is_identifier_list(std::string_view text, bool pre_release) {
    if (text.empty()) return false;
    for (;;) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        if (part.empty()) return false;
        for (char c : part)
            if (!is_id_char(c) || c == '.' || c == '_') return false;
        if (pre_release && std::ranges::all_of(part, is_digit) && !is_numeric_identifier(part)) return false;
        if (dot == std::string_view::npos) return true;
        text.remove_prefix(dot + 1);
    }
}

// MAJOR.MINOR.PATCH with an optional "-pre.release" and "+build".
bool is_version(std::string_view text) {
    std::string_view core = text;
    const std::size_t plus = core.find('+');
    if (plus != std::string_view::npos) {
        if (!is_identifier_list(core.substr(plus + 1), false)) return false;
        core = core.substr(0, plus);
    }
    const std::size_t dash = core.find('-');
    if (dash != std::string_view::npos) {
        if (!is_identifier_list(core.substr(dash + 1), true)) return false;
        core = core.substr(0, dash);
    }
    for (int part = 0; part < 3; ++part) {
        const std::size_t dot = core.find('.');
        if ((part < 2) == (dot == std::string_view::npos)) return false;
        if (!is_numeric_identifier(core.substr(0, dot))) return false;
        core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
    }
    return true;
}

// The entrypoint is taken relative to the manifest's own folder (modules/<kind folder>), component by
// component, and may not climb above the modules directory.
bool entrypoint_stays_inside(std::string_view entrypoint) {
    const stdfs::path path(entrypoint);
    if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) return false;
    int depth = 1;  // the kind folder lies one level below the modules directory
    for (const stdfs::path& part : path) {
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (part != "." && !part.empty()) {
            ++depth;
        }
    }
    return true;
}

IoError invalid(std::string text) { return IoError::custom(std::errc::invalid_argument, std::move(text)); }

std::expected<std::string, IoError> read_text(const stdfs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::os_errno(errno));
    std::string text;
    std::array<char, 8192> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return std::unexpected(IoError::os_errno(error));
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The regular *.json files directly in `dir`, sorted by name; a missing folder holds none.
std::expected<std::vector<stdfs::path>, IoError> manifest_files(const stdfs::path& dir) {
    std::vector<stdfs::path> files;
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return files;
        return std::unexpected(IoError::os(ec));
    }
    for (const stdfs::directory_entry& entry : it) {
        std::error_code type_ec;
        if (!entry.is_regular_file(type_ec) || entry.path().extension() != ".json") continue;
        files.push_back(entry.path());
    }
    std::ranges::sort(files);
    return files;
}

}  // namespace

namespace module_registry {

std::expected<void, std::string> check_manifest(const ModuleManifest& manifest, std::string_view expected_kind) {
    if (!is_module_id(manifest.id)) return std::unexpected("invalid module id");
    if (manifest.kind != expected_kind) return std::unexpected("module kind does not match its directory");
    if (!is_version(manifest.version) || !is_version(manifest.minimum_core_version))
        return std::unexpected("invalid module version");
    if (manifest.contract_version.empty() || manifest.checksum.size() < 32)
        return std::unexpected("missing contract version or checksum");
    if (std::ranges::find(kRestartPolicies, manifest.restart_policy) == kRestartPolicies.end())
        return std::unexpected("invalid restart policy");
    for (const std::string& permission : manifest.permissions)
        if (std::ranges::find(kPermissions, permission) == kPermissions.end())
            return std::unexpected(fmt::format("unknown module permission: {}", permission));
    for (const std::string& dependency : manifest.dependencies)
        if (dependency.empty() || !is_module_id(dependency) || dependency == manifest.id)
            return std::unexpected(fmt::format("invalid module dependency: {}", dependency));
    if (!entrypoint_stays_inside(manifest.entrypoint))
        return std::unexpected("module entrypoint escapes the modules directory");
    return {};
}

}  // namespace module_registry

std::expected<ModuleRegistry, IoError> ModuleRegistry::load(stdfs::path modules_dir) {
    ModuleRegistry registry;
    registry.modules_dir_ = std::move(modules_dir);
    constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kFolders = {
        std::pair{"executors", "executor"}, std::pair{"skills", "skill"}};
    for (const auto& [folder, kind] : kFolders) {
        auto files = manifest_files(registry.modules_dir_ / folder);
        if (!files) return std::unexpected(files.error());
        for (const stdfs::path& file : *files) {
            auto text = read_text(file);
            if (!text) return std::unexpected(text.error());
            auto manifest = json_record::from_text<ModuleManifest>(*text);
            if (!manifest)
                return std::unexpected(invalid(fmt::format("invalid module manifest {}: {}", file.string(), manifest.error())));
            if (auto checked = module_registry::check_manifest(*manifest, kind); !checked)
                return std::unexpected(invalid(checked.error()));
            if (registry.find(manifest->id)) return std::unexpected(invalid("duplicate module id"));
            registry.modules_.push_back(std::move(*manifest));
        }
    }
    for (const ModuleManifest& module : registry.modules_)
        for (const std::string& dependency : module.dependencies)
            if (!registry.find(dependency))
                return std::unexpected(
                    invalid(fmt::format("module {} requires missing dependency {}", module.id, dependency)));
    return registry;
}

const ModuleManifest* ModuleRegistry::find(std::string_view id) const {
    for (const ModuleManifest& module : modules_)
        if (module.id == id) return &module;
    return nullptr;
}

}  // namespace nuvra
