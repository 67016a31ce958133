#include "files/file_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <tuple>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/json_record.hpp"
#include "common/mounts.hpp"
#include "common/text.hpp"

namespace nuvra {

namespace stdfs = std::filesystem;

std::string FileToolError::display() const {
    switch (kind_) {
        case Kind::InvalidArgument: return fmt::format("invalid file operation: {}", json_record::shown_plain(detail_));
        case Kind::AccessDenied: return fmt::format("path is outside authorized directories: {}", json_record::shown_plain(detail_));
        case Kind::NotFound: return fmt::format("path does not exist: {}", json_record::shown_plain(detail_));
        case Kind::Conflict: return fmt::format("destination already exists: {}", json_record::shown_plain(detail_));
        case Kind::TooLarge: return fmt::format("file exceeds the {} byte text-read limit: {}", kTextReadLimit,
                                                 json_record::shown_plain(detail_));
        case Kind::Io: return fmt::format("file operation failed: {}", detail_);
        case Kind::Trash: return fmt::format("recycle bin operation failed: {}", detail_);
        case Kind::Config: return fmt::format("authorized directory configuration failed: {}", detail_);
        case Kind::LockPoisoned: return "authorized directory state is unavailable";
    }
    return {};
}

namespace {

// The record of authorized-file-roots.json.
struct AuthorizedRootConfig {
    std::uint32_t version = 1;
    std::vector<std::string> roots;

    static constexpr std::string_view record_name = "AuthorizedRootConfig";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("version", &AuthorizedRootConfig::version),
                          json_record::field("roots", &AuthorizedRootConfig::roots)};
    }
};

std::vector<std::string> components(const stdfs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        const std::string text = part.string();
        if (text.empty() || text == ".") continue;
        parts.push_back(text);
    }
    return parts;
}

std::vector<std::string> as_texts(const std::vector<stdfs::path>& roots) {
    std::vector<std::string> texts;
    texts.reserve(roots.size());
    for (const auto& root : roots) texts.push_back(fs::path_text(root));
    return texts;
}

bool contains(const std::vector<stdfs::path>& list, const stdfs::path& path) {
    for (const auto& entry : list)
        if (file_tools::same_path(entry, path)) return true;
    return false;
}

constexpr std::string_view kRelativeRoot = "authorized root must be an absolute path";
// Filled with the file system's type, and then with where it is mounted.
constexpr std::string_view kOnKernelFileSystem = "authorized root lies on the kernel's {} file system";
constexpr std::string_view kHoldsKernelFileSystem = "authorized root holds the kernel's {} file system at {}";

// The kernel's own file systems (proc, sysfs, devtmpfs and the like), under a canonical directory or
// mounted below it, are no folders of the user's: they would hand out the program's environment, its
// memory and the machine's devices.
std::optional<std::string> kernel_refusal(const stdfs::path& canonical) {
    auto kernel = mounts::kernel_file_system(canonical);
    if (!kernel) return std::nullopt;
    if (kernel->mounted_below)
        return text::fill(kHoldsKernelFileSystem, kernel->type, fs::path_text(kernel->mount_point));
    return text::fill(kOnKernelFileSystem, kernel->type);
}

// Refuses, as outside the roots, the item `handle` (at the canonical `canonical`) when its file lies on the
// kernel's own file system, and with `contents` a folder holding one below it: one may have been mounted
// inside a root after the root was authorized, and walking, listing or packing that folder would reach
// into it.
FileToolResult<void> ensure_user_files(int handle, const stdfs::path& canonical, bool contents) {
    if (mounts::kernel_file_system_type(handle))
        return std::unexpected(FileToolError::access_denied(canonical));
    struct stat info {};
    if (contents && ::fstat(handle, &info) == 0 && S_ISDIR(info.st_mode) &&
        mounts::kernel_file_system_below(canonical))
        return std::unexpected(FileToolError::access_denied(canonical));
    return {};
}

// The same for a canonical path, looked at on a descriptor of its own.
FileToolResult<void> ensure_user_files(const stdfs::path& canonical, bool contents) {
    const fs::Descriptor opened(::open(canonical.c_str(), O_PATH | O_CLOEXEC));
    if (opened.get() < 0) {
        if (errno == ENOENT) return std::unexpected(FileToolError::not_found(canonical));
        return std::unexpected(FileToolError::io(std::error_code(errno, std::system_category())));
    }
    return ensure_user_files(opened.get(), canonical, contents);
}

}  // namespace

FileToolError file_tools::open_refusal(const fs::FsError& error, const stdfs::path& path) {
    switch (error.kind) {
        case fs::FsError::Kind::NotRegular: return FileToolError::invalid_argument(std::string(kNotRegular));
        case fs::FsError::Kind::KernelFile: return FileToolError::access_denied(path);
        case fs::FsError::Kind::Swapped: return FileToolError::io_text(error.display());
        default: break;
    }
    // A link where the resolved path had none: the path was changed while it was opened.
    if (error.code == std::errc::too_many_symbolic_link_levels) return FileToolError::access_denied(path);
    if (error.code == std::errc::no_such_file_or_directory) return FileToolError::not_found(path);
    return FileToolError::io(error.code);
}

fs::Result<fs::Descriptor> file_tools::open_folder_as_is(const stdfs::path& path) {
    auto item = fs::open_item(path);
    if (!item) return std::unexpected(item.error());
    if (item->path != path) return std::unexpected(fs::FsError::io_errno(ELOOP));
    return fs::open_folder(*item);
}

bool file_tools::same_path(const stdfs::path& a, const stdfs::path& b) {
    return a.is_absolute() == b.is_absolute() && components(a) == components(b);
}

FileToolService::FileToolService(stdfs::path config_path, stdfs::path workspace_root, stdfs::path data_root,
                                 std::vector<stdfs::path> roots, std::shared_ptr<host::Trash> trash)
    : config_path_(std::move(config_path)),
      workspace_root_(std::move(workspace_root)),
      data_root_(std::move(data_root)),
      trash_(std::move(trash)),
      roots_(std::move(roots)) {}

std::optional<std::string> FileToolService::root_refusal(const stdfs::path& canonical) const {
    // "/" or an ancestor of the data root would open the database and this very file to the file tools;
    // so would any folder of the data root but the workspaces, which are the user's already.
    if (canonical == canonical.root_path() || fs::is_inside(data_root_, canonical))
        return std::string(file_tools::kTooBroad);
    if (fs::is_inside(canonical, data_root_) && !fs::is_inside(canonical, workspace_root_))
        return std::string(file_tools::kPrivateData);
    return kernel_refusal(canonical);
}

FileToolResult<std::shared_ptr<FileToolService>> FileToolService::create(const stdfs::path& config_dir,
                                                                         const stdfs::path& workspaces_dir,
                                                                         std::shared_ptr<host::Trash> trash) {
    std::error_code ec;
    stdfs::create_directories(config_dir, ec);
    if (ec) return std::unexpected(FileToolError::io(ec));
    stdfs::create_directories(workspaces_dir, ec);
    if (ec) return std::unexpected(FileToolError::io(ec));
    const stdfs::path config_path = config_dir / file_tools::kRootsFileName;
    const stdfs::path workspace_root = stdfs::canonical(workspaces_dir, ec);
    if (ec) return std::unexpected(FileToolError::io(ec));
    // The data root holds the configuration directory.
    const stdfs::path data_root = stdfs::canonical(config_dir, ec).parent_path();
    if (ec) return std::unexpected(FileToolError::io(ec));

    std::shared_ptr<FileToolService> service(
        new FileToolService(config_path, workspace_root, data_root, {workspace_root}, std::move(trash)));
    std::vector<stdfs::path> roots{workspace_root};
    if (stdfs::is_regular_file(config_path, ec)) {
        auto bytes = fs::read_file(config_path);
        if (!bytes) return std::unexpected(FileToolError::io(bytes.error().code));
        auto config = json_record::from_text<AuthorizedRootConfig>(*bytes);
        if (!config) return std::unexpected(FileToolError::config(config.error()));
        for (const std::string& text : config->roots) {
            auto named = fs::path_from_text(text);
            if (!named || !named->is_absolute()) continue;
            auto canonical = fs::canonical(*named);
            std::error_code root_ec;
            if (!canonical || !stdfs::is_directory(*canonical, root_ec)) continue;
            if (service->root_refusal(*canonical) || contains(roots, *canonical)) continue;
            roots.push_back(std::move(*canonical));
        }
    }
    std::ignore = service->roots_.with_write([&](auto& list) { list = std::move(roots); });
    return service;
}

FileToolResult<std::vector<std::string>> FileToolService::authorized_roots() const {
    auto texts = roots_.with_read([](const auto& roots) { return as_texts(roots); });
    if (!texts) return std::unexpected(FileToolError::lock_poisoned());
    return std::move(*texts);
}

FileToolResult<void> FileToolService::ensure_authorized(const stdfs::path& canonical) const {
    auto in_root = roots_.with_read([&](const auto& roots) {
        for (const auto& root : roots)
            if (fs::is_inside(canonical, root)) return true;
        return false;
    });
    if (!in_root) return std::unexpected(FileToolError::lock_poisoned());
    if (*in_root) return {};
    auto picked = selected_files_.with_read([&](const auto& files) { return contains(files, canonical); });
    if (!picked) return std::unexpected(FileToolError::lock_poisoned());
    if (*picked) return {};
    return std::unexpected(FileToolError::access_denied(canonical));
}

FileToolResult<void> FileToolService::ensure_not_root(const stdfs::path& item) const {
    auto holds_root = roots_.with_read([&](const auto& roots) {
        for (const auto& root : roots)
            if (fs::is_inside(root, item)) return true;
        return false;
    });
    if (!holds_root) return std::unexpected(FileToolError::lock_poisoned());
    if (*holds_root) return std::unexpected(FileToolError::invalid_argument(std::string(file_tools::kRootItem)));
    return {};
}

FileToolResult<stdfs::path> FileToolService::authorized_canonical(const stdfs::path& path) const {
    // A text longer than any path the system takes (each of its bytes written as at most five) names
    // nothing: refused as the system would, before it is worked on.
    if (path.native().size() > 5 * PATH_MAX) return std::unexpected(FileToolError::not_found_as_given(path.string()));
    auto named = fs::path_from_text(path.native());
    auto canonical = named ? fs::canonical(*named) : std::unexpected(named.error());
    if (!canonical) return std::unexpected(FileToolError::not_found_as_given(path.string()));
    if (auto allowed = ensure_authorized(*canonical); !allowed) return std::unexpected(allowed.error());
    return std::move(*canonical);
}

FileToolResult<stdfs::path> FileToolService::resolve_existing(const stdfs::path& path) const {
    auto canonical = authorized_canonical(path);
    if (!canonical) return canonical;
    if (auto allowed = ensure_user_files(*canonical, true); !allowed) return std::unexpected(allowed.error());
    return canonical;
}

FileToolResult<fs::OpenedFile> FileToolService::open_existing(const stdfs::path& path) const {
    auto item = open_existing_item(path);
    if (!item) return std::unexpected(item.error());
    auto opened = fs::open_regular(*item);
    if (!opened) return std::unexpected(file_tools::open_refusal(opened.error(), item->path));
    return std::move(*opened);
}

FileToolResult<fs::OpenedItem> FileToolService::open_existing_item(const stdfs::path& path) const {
    auto canonical = authorized_canonical(path);
    if (!canonical) return std::unexpected(canonical.error());
    auto item = fs::open_item(*canonical);
    if (!item) return std::unexpected(file_tools::open_refusal(item.error(), *canonical));
    // Where it lies is looked at on the handle the tool goes on with, once.
    if (auto allowed = ensure_authorized(item->path); !allowed) return std::unexpected(allowed.error());
    if (auto allowed = ensure_user_files(item->handle.get(), item->path, true); !allowed)
        return std::unexpected(allowed.error());
    return std::move(*item);
}

FileToolResult<stdfs::path> FileToolService::resolve_new(const stdfs::path& given) const {
    const FileToolError not_normalized = FileToolError::invalid_argument("an absolute normalized path is required");
    auto named = fs::path_from_text(given.native());
    if (!named) return std::unexpected(not_normalized);
    const stdfs::path& path = *named;
    if (!path.is_absolute() || fs::holds_nul(path.native())) return std::unexpected(not_normalized);
    std::vector<std::string> parts;
    for (const auto& part : path) {
        const std::string text = part.string();
        if (text == "..") return std::unexpected(not_normalized);
        if (part == path.root_path() || text.empty() || text == ".") continue;
        parts.push_back(text);
    }

    // The nearest ancestor whose metadata can be read, links followed.
    std::size_t existing = parts.size();
    auto prefix = [&](std::size_t count) {
        stdfs::path built = path.root_path();
        for (std::size_t i = 0; i < count; ++i) built /= parts[i];
        return built;
    };
    std::error_code ec;
    while (true) {
        if (stdfs::exists(stdfs::status(prefix(existing), ec))) break;
        if (existing == 0) return std::unexpected(FileToolError::access_denied(path));
        --existing;
    }
    stdfs::path resolved = stdfs::canonical(prefix(existing), ec);
    if (ec) return std::unexpected(FileToolError::io(ec));
    if (auto allowed = ensure_authorized(resolved); !allowed) return std::unexpected(allowed.error());
    if (auto allowed = ensure_user_files(resolved, false); !allowed) return std::unexpected(allowed.error());

    for (std::size_t i = existing; i < parts.size(); ++i) {
        resolved /= parts[i];
        // A dangling link here would let a writer create its target anywhere.
        if (stdfs::is_symlink(stdfs::symlink_status(resolved, ec)))
            return std::unexpected(FileToolError::access_denied(resolved));
    }
    return resolved;
}

FileToolResult<Destination> FileToolService::open_destination(const stdfs::path& given) const {
    auto resolved = resolve_new(given);
    if (!resolved) return std::unexpected(resolved.error());
    auto holding_root = roots_.with_read([&](const auto& roots) -> std::optional<stdfs::path> {
        for (const auto& root : roots)
            if (fs::is_inside(*resolved, root) && !file_tools::same_path(*resolved, root)) return root;
        return std::nullopt;
    });
    if (!holding_root) return std::unexpected(FileToolError::lock_poisoned());
    const bool below_root = holding_root->has_value();
    const stdfs::path base = below_root ? **holding_root : resolved->parent_path();
    auto folder = file_tools::open_folder_as_is(base);
    if (!folder) return std::unexpected(file_tools::open_refusal(folder.error(), base));
    Destination destination{std::move(*folder), {}, {}, *resolved, below_root};
    for (const auto& part : resolved->lexically_relative(base)) destination.folders.push_back(part.native());
    if (destination.folders.empty()) return std::unexpected(FileToolError::access_denied(*resolved));
    destination.name = std::move(destination.folders.back());
    destination.folders.pop_back();
    return destination;
}

fs::Result<fs::Descriptor> Destination::open_folder() const {
    return fs::open_beneath(base.get(), folders);
}

fs::Result<fs::Descriptor> Destination::make_folder(std::optional<fs::MadeItem>* made) const {
    return fs::make_folders_beneath(base.get(), folders, made);
}

namespace {

// A look at the item below its folder (fstatat with `flags`): 0 when something is there, else the error
// number, ENOENT where a folder on the way is missing.
fs::Result<int> look_at(const Destination& destination, int flags) {
    auto folder = destination.open_folder();
    if (!folder) {
        const int error_number = folder.error().code.value();
        if (error_number == ENOENT || error_number == ENOTDIR) return ENOENT;
        return std::unexpected(folder.error());
    }
    struct stat info {};
    return ::fstatat(folder->get(), destination.name.c_str(), &info, flags) == 0 ? 0 : errno;
}

}  // namespace

fs::Result<bool> Destination::exists() const {
    auto looked = look_at(*this, 0);
    if (!looked) return std::unexpected(looked.error());
    return *looked == 0;
}

fs::Result<bool> Destination::taken() const {
    auto looked = look_at(*this, AT_SYMLINK_NOFOLLOW);
    if (!looked) return std::unexpected(looked.error());
    if (*looked != 0 && *looked != ENOENT) return std::unexpected(fs::FsError::io_errno(*looked));
    return *looked == 0;
}

fs::Result<Destination> Destination::renamed(const std::string& other) const {
    fs::Descriptor again(::fcntl(base.get(), F_DUPFD_CLOEXEC, 0));
    if (again.get() < 0) return std::unexpected(fs::FsError::io_errno(errno));
    return Destination{std::move(again), folders, other, path.parent_path() / other, below_root};
}

FileToolResult<std::vector<std::string>> FileToolService::authorize_selected_files(
    const std::vector<stdfs::path>& paths) {
    std::optional<FileToolError> failure;
    auto added = selected_files_.with_write([&](auto& files) {
        std::vector<std::string> texts;
        for (const auto& path : paths) {
            auto canonical = fs::canonical(path);
            if (!canonical) {
                failure = FileToolError::not_found(path);
                break;
            }
            std::error_code ec;
            if (!stdfs::is_regular_file(*canonical, ec)) {
                failure = FileToolError::invalid_argument("selected path must be a file");
                break;
            }
            if (!contains(files, *canonical)) files.push_back(*canonical);
            texts.push_back(fs::path_text(*canonical));
        }
        return texts;
    });
    if (!added) return std::unexpected(FileToolError::lock_poisoned());
    if (failure) return std::unexpected(*failure);
    return std::move(*added);
}

FileToolResult<void> FileToolService::persist_roots(const std::vector<stdfs::path>& roots) const {
    AuthorizedRootConfig config;
    for (const auto& root : roots)
        if (!file_tools::same_path(root, workspace_root_)) config.roots.push_back(fs::path_text(root));
    const std::string bytes = json_record::dump_pretty(json_record::to_ordered(config));
    if (auto written = fs::write_atomic(config_path_, bytes, ".part"); !written)
        return std::unexpected(FileToolError::io(written.error().code));
    return {};
}

FileToolResult<std::vector<std::string>> FileToolService::authorize_root(const stdfs::path& given) {
    auto named = fs::path_from_text(given.native());
    if (!named) return std::unexpected(FileToolError::not_found_as_given(given.string()));
    const stdfs::path& path = *named;
    // A relative path would name whatever folder the program happens to run in.
    if (!fs::holds_nul(path.native()) && !path.is_absolute())
        return std::unexpected(FileToolError::invalid_argument(std::string(kRelativeRoot)));
    auto resolved = fs::canonical(path);
    if (!resolved) return std::unexpected(FileToolError::not_found_as_given(given.string()));
    const stdfs::path& canonical = *resolved;
    std::error_code ec;
    if (!stdfs::is_directory(canonical, ec))
        return std::unexpected(FileToolError::invalid_argument("authorized root must be a directory"));
    if (auto refused = root_refusal(canonical)) return std::unexpected(FileToolError::invalid_argument(std::move(*refused)));
    auto changed = roots_.with_write([&](auto& roots) -> FileToolResult<std::vector<std::string>> {
        if (!contains(roots, canonical)) roots.push_back(canonical);
        if (auto persisted = persist_roots(roots); !persisted) return std::unexpected(persisted.error());
        return as_texts(roots);
    });
    if (!changed) return std::unexpected(FileToolError::lock_poisoned());
    return std::move(*changed);
}

FileToolResult<std::vector<std::string>> FileToolService::revoke_root(const stdfs::path& given) {
    const stdfs::path path = fs::path_from_text(given.native()).value_or(given);
    auto canonical = fs::canonical(path);
    const stdfs::path target = canonical ? *canonical : path;
    auto changed = roots_.with_write([&](auto& roots) -> FileToolResult<std::vector<std::string>> {
        std::erase_if(roots, [&](const stdfs::path& root) {
            return file_tools::same_path(root, target) && !file_tools::same_path(root, workspace_root_);
        });
        if (auto persisted = persist_roots(roots); !persisted) return std::unexpected(persisted.error());
        return as_texts(roots);
    });
    if (!changed) return std::unexpected(FileToolError::lock_poisoned());
    return std::move(*changed);
}

void FileToolService::poison_for_test() {
    std::ignore = roots_.with_write([](auto&) { throw std::runtime_error("poisoned for a test"); });
    std::ignore = selected_files_.with_write([](auto&) { throw std::runtime_error("poisoned for a test"); });
}

}  // namespace nuvra
