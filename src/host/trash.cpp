#include "host/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <gio/gio.h>

#include "common/fs.hpp"

namespace nuvra::host {

std::expected<void, std::string> Trash::move_to_trash_at(int folder, const std::string& name,
                                                         const std::filesystem::path& path) {
    (void)folder;
    (void)name;
    return move_to_trash(path);
}

namespace {

// How many "name.N" a trashed item may take where its own name is in the Trash already.
constexpr int kTrashNames = 10'000;

std::string system_text(int error_number) {
    return std::strerror(error_number);
}

// The folder `name` below the open folder `at`, made with mode 0700 when it is missing; never a link.
std::optional<fs::Descriptor> private_folder(int at, const char* name) {
    if (::mkdirat(at, name, 0700) != 0 && errno != EEXIST) return std::nullopt;
    fs::Descriptor fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    return fd;
}

// A Trash folder with its "files" and "info" folders open, and where the paths it records start from
// (empty for the home Trash, which records absolute paths).
struct TrashFolder {
    fs::Descriptor files;
    fs::Descriptor info;
    std::filesystem::path top;
};

std::optional<TrashFolder> open_trash(int trash) {
    auto files = private_folder(trash, "files");
    auto info = private_folder(trash, "info");
    if (!files || !info) return std::nullopt;
    return TrashFolder{std::move(*files), std::move(*info), {}};
}

// The home Trash ($XDG_DATA_HOME/Trash), for items on the volume of the home folder.
std::optional<TrashFolder> home_trash() {
    const std::filesystem::path dir = std::filesystem::path(g_get_user_data_dir()) / "Trash";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    fs::Descriptor trash(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (trash.get() < 0) return std::nullopt;
    return open_trash(trash.get());
}

// The Trash of the volume holding the open folder `folder` (at `where`): "$top/.Trash/$uid" where the
// volume's top holds a sticky ".Trash" folder, else "$top/.Trash-$uid". The top is found by climbing
// from the folder through its parents while they lie on the same device, never by path.
std::optional<TrashFolder> volume_trash(int folder, std::filesystem::path where) {
    struct stat below {};
    fs::Descriptor at(::dup(folder));
    if (at.get() < 0 || ::fstat(at.get(), &below) != 0) return std::nullopt;
    while (true) {
        fs::Descriptor above(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat info {};
        if (above.get() < 0 || ::fstat(above.get(), &info) != 0) return std::nullopt;
        if (info.st_dev != below.st_dev || info.st_ino == below.st_ino) break;
        at = std::move(above);
        below = info;
        where = where.parent_path();
    }
    const std::string uid = std::to_string(::geteuid());
    std::optional<TrashFolder> found;
    fs::Descriptor shared(::openat(at.get(), ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat shared_info {};
    if (shared.get() >= 0 && ::fstat(shared.get(), &shared_info) == 0 && (shared_info.st_mode & S_ISVTX) != 0)
        if (auto own = private_folder(shared.get(), uid.c_str())) found = open_trash(own->get());
    if (!found) {
        auto own = private_folder(at.get(), (".Trash-" + uid).c_str());
        struct stat own_info {};
        if (own && ::fstat(own->get(), &own_info) == 0 && own_info.st_uid == ::geteuid())
            found = open_trash(own->get());
    }
    if (found) found->top = std::move(where);
    return found;
}

std::string trash_info(const std::filesystem::path& recorded) {
    char* escaped = g_uri_escape_string(recorded.c_str(), "/", FALSE);
    GDateTime* now = g_date_time_new_now_local();
    char* date = g_date_time_format(now, "%Y-%m-%dT%H:%M:%S");
    std::string text = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", escaped, date);
    g_free(date);
    g_date_time_unref(now);
    g_free(escaped);
    return text;
}

class GioTrash final : public Trash {
  public:
    std::expected<void, std::string> move_to_trash(const std::filesystem::path& path) override {
        GFile* file = g_file_new_for_path(path.c_str());
        GError* error = nullptr;
        const gboolean trashed = g_file_trash(file, nullptr, &error);
        g_object_unref(file);
        if (trashed) return {};
        std::string text = error != nullptr && error->message != nullptr ? error->message : "trash failed";
        if (error != nullptr) g_error_free(error);
        return std::unexpected(std::move(text));
    }

    // The freedesktop.org Trash as g_file_trash keeps it (the home Trash for the home volume, the volume's
    // own Trash folder for others, a ".trashinfo" record naming where the item was), with every step
    // taken below open folders: the item is renamed out of `folder` itself.
    std::expected<void, std::string> move_to_trash_at(int folder, const std::string& name,
                                                      const std::filesystem::path& path) override {
        const auto failed = [&](int error_number) {
            return std::unexpected(
                fmt::format("Unable to trash file “{}”: {}", fs::path_text(path), system_text(error_number)));
        };
        struct stat item {};
        struct stat home {};
        if (::fstatat(folder, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
        const bool at_home = ::stat(g_get_home_dir(), &home) == 0 && home.st_dev == item.st_dev;
        auto trash = at_home ? home_trash() : volume_trash(folder, path.parent_path());
        if (!trash)
            return std::unexpected(
                fmt::format("Unable to find or create trash directory for “{}”", fs::path_text(path)));
        const std::filesystem::path recorded = !trash->top.empty() && fs::is_inside(path, trash->top)
                                                   ? path.lexically_relative(trash->top)
                                                   : path;
        const std::string record = trash_info(recorded);
        for (int n = 1; n <= kTrashNames; ++n) {
            const std::string kept = n == 1 ? name : fmt::format("{}.{}", name, n);
            const std::string info_name = kept + ".trashinfo";
            fs::Descriptor info(::openat(trash->info.get(), info_name.c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (info.get() < 0) {
                if (errno == EEXIST) continue;
                return failed(errno);
            }
            if (!fs::write_all(info.get(), record) || info.close() != 0) {
                const int error_number = errno;
                ::unlinkat(trash->info.get(), info_name.c_str(), 0);
                return failed(error_number);
            }
            auto renamed = fs::rename_no_replace_at(folder, name, trash->files.get(), kept);
            if (renamed) return {};
            const int error_number = renamed.error().code.value();
            ::unlinkat(trash->info.get(), info_name.c_str(), 0);
            if (error_number != EEXIST) return failed(error_number);
        }
        return failed(EEXIST);
    }
};

}  // namespace

std::shared_ptr<Trash> system_trash() { return std::make_shared<GioTrash>(); }

}  // namespace nuvra::host
