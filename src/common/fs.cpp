#include "common/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "common/mounts.hpp"
#include "common/text.hpp"

namespace nuvra::fs {

namespace stdfs = std::filesystem;

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t const written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::string FsError::display() const {
    switch (kind) {
        case Kind::Io:
            return code.message();
        case Kind::OutsideRoot:
            return "path is outside the allowed directory";
        case Kind::NoFreeName:
            return "no free file name";
        case Kind::NotRegular:
            return "not a regular file";
        case Kind::KernelFile:
            return "a file of the kernel's own file system";
        case Kind::Swapped:
            return "another item took the name of the file being written; it was not put in place";
    }
    return code.message();
}

namespace {

int retry_eintr(auto&& call) {
    int result;
    do result = call();
    while (result < 0 && errno == EINTR);
    return result;
}

// Best effort: makes the rename itself durable.
void sync_directory(const stdfs::path& dir) { (void)sync_to_disk(dir.empty() ? stdfs::path(".") : dir); }

// Writes `bytes` to the temporary file and renames it onto `name` in `dir_fd` (AT_FDCWD for a path), with
// `durable` flushing the data before; the temporary file goes with `temp` when any step fails.
Result<void> write_through(TemporaryFile temp, int dir_fd, const std::string& name, std::string_view bytes,
                           bool durable) {
    if (!write_all(temp.fd().get(), bytes) || (durable && ::fsync(temp.fd().get()) != 0))
        return std::unexpected(FsError::io_errno(errno));
    if (temp.fd().close() != 0) return std::unexpected(FsError::io_errno(errno));
    return temp.move_into(dir_fd, name, true);
}

Result<void> write_through(TemporaryFile temp, const stdfs::path& target, std::string_view bytes,
                           bool durable) {
    if (auto written = write_through(std::move(temp), AT_FDCWD, target.native(), bytes, durable); !written)
        return written;
    if (durable) sync_directory(target.parent_path());
    return {};
}

}  // namespace

Result<void> write_atomic(const stdfs::path& target, std::string_view bytes, std::string_view temp_suffix) {
    auto temp = TemporaryFile::beside(target, temp_suffix);
    if (!temp) return std::unexpected(temp.error());
    return write_through(std::move(*temp), target, bytes, true);
}

Result<void> write_replacing(const stdfs::path& target, std::string_view bytes, std::string_view temp_suffix) {
    auto temp = TemporaryFile::beside(target, temp_suffix);
    if (!temp) return std::unexpected(temp.error());
    return write_through(std::move(*temp), target, bytes, false);
}

Result<void> write_atomic_private(const stdfs::path& target, std::string_view bytes) {
    auto temp = TemporaryFile::beside(target, "", 0600);
    if (!temp) return std::unexpected(temp.error());
    return write_through(std::move(*temp), target, bytes, true);
}

std::string fit_name_part(std::string_view part, std::size_t other_bytes) {
    // The system reads a name only up to a NUL, so one would end the name there: it is left out.
    std::string kept;
    kept.reserve(part.size());
    for (char const c : part)
        if (c != '\0') kept.push_back(c);
    std::size_t const room = kMaxNameBytes - kNameReserveBytes;
    return std::string(text::truncate_bytes(kept, other_bytes >= room ? 0 : room - other_bytes));
}

std::string fit_file_name(std::string_view file_name) {
    std::size_t const dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return fit_name_part(file_name);
    std::string_view const extension = file_name.substr(dot);
    if (extension.size() >= kMaxNameBytes - kNameReserveBytes) return fit_name_part(file_name);
    return fit_name_part(file_name.substr(0, dot), extension.size()) + std::string(extension);
}

Result<UniqueFile> create_unique(const stdfs::path& dir, std::string_view stem, std::string_view suffix,
                                 unsigned mode) {
    return create_unique_at(AT_FDCWD, dir, stem, suffix, mode);
}

namespace {

// "/proc/self/fd/N": the file or folder open as `fd` itself, whatever names it by now.
std::string descriptor_link(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

constexpr int kNameAttempts = 100;

// `kept`.XXXXXX`suffix` with a fresh random middle part, or the getrandom failure.
Result<std::string> random_name(const std::string& kept, std::string_view suffix) {
    static constexpr std::string_view kLetters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[6];
    ssize_t got;
    do got = ::getrandom(random, sizeof random, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(FsError::io_errno(errno));
    if (got != static_cast<ssize_t>(sizeof random)) return std::unexpected(FsError::io_errno(EIO));
    std::string name = kept;
    name += '.';
    for (unsigned char const byte : random) name += kLetters[byte % kLetters.size()];
    name += suffix;
    return name;
}

// `stem` cut at a character boundary so that a random name made of it and `suffix` keeps to kMaxNameBytes.
std::string random_name_stem(std::string_view stem, std::string_view suffix) {
    std::size_t const added = 1 + 6 + suffix.size();
    return std::string(text::truncate_bytes(stem, added >= kMaxNameBytes ? 0 : kMaxNameBytes - added));
}

struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
};

Result<FileId> identity(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(FsError::io_errno(errno));
    return FileId{info.st_dev, info.st_ino};
}

// Whether `name` in `dir` (a link not followed) is the file `id`.
bool holds(int dir, const std::string& name, FileId id) {
    struct stat info {};
    return ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_dev == id.device &&
           info.st_ino == id.inode;
}

FsError swapped() { return FsError{FsError::Kind::Swapped, {ESTALE, std::system_category()}}; }

// Links the file open as `fd` in as `name` in `dir`: 0, or the system's error number.
int link_descriptor(int fd, int dir, const std::string& name) {
    return ::linkat(AT_FDCWD, descriptor_link(fd).c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// The errors of a file system that takes no (more) links of a file.
bool links_refused(int error_number) {
    return error_number == EPERM || error_number == EOPNOTSUPP || error_number == ENOSYS ||
           error_number == EMLINK;
}

// Renames `from` onto `to` only while `from` holds the file `id`, and looks again once it is there: an item
// that took the name meanwhile is moved back to `from` and the call fails (Swapped). The program's own
// writers take turns here, so one of them putting a newer file under the same name between another's
// rename and its look is never mistaken for a swap (which would take the newer file away again).
Result<void> rename_checked(FileId id, int from_dir, const std::string& from, int to_dir, const std::string& to,
                            bool replace) {
    static std::mutex turns;
    const std::lock_guard turn(turns);
    if (!holds(from_dir, from, id)) return std::unexpected(swapped());
    if (replace) {
        if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0)
            return std::unexpected(FsError::io_errno(errno));
    } else if (auto renamed = rename_no_replace_at(from_dir, from, to_dir, to); !renamed) {
        return renamed;
    }
    if (holds(to_dir, to, id)) return {};
    std::ignore = rename_no_replace_at(to_dir, to, from_dir, from);
    return std::unexpected(swapped());
}

// A name beside `to` in `dir` that holds the file open as `fd`, made by linking it in under a fresh name.
Result<std::string> link_fresh(int fd, int dir, const std::string& to) {
    const std::string kept = random_name_stem(to, ".part");
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        auto name = random_name(kept, ".part");
        if (!name) return name;
        const int linked = link_descriptor(fd, dir, *name);
        if (linked == 0) return name;
        if (linked != EEXIST) return std::unexpected(FsError::io_errno(linked));
    }
    return std::unexpected(FsError::io_errno(EEXIST));
}

}  // namespace

Result<void> place_file(int fd, int from_dir, const std::string& from, int to_dir, const std::string& to,
                        bool replace) {
    auto id = identity(fd);
    if (!id) return std::unexpected(id.error());
    const int linked = link_descriptor(fd, to_dir, to);
    if (linked == 0) return {};
    if (linked == EEXIST && !replace) return std::unexpected(FsError::io_errno(EEXIST));
    if (linked != EEXIST && !links_refused(linked)) {
        // A named file whose name was taken from it (and so no longer linked anywhere) cannot be linked in.
        if (!from.empty() && !holds(from_dir, from, *id)) return std::unexpected(swapped());
        return std::unexpected(FsError::io_errno(linked));
    }
    if (!from.empty()) return rename_checked(*id, from_dir, from, to_dir, to, replace);
    if (linked != EEXIST) return std::unexpected(FsError::io_errno(linked));
    // A file without a name, onto a name that is taken: it is given one beside it to be renamed from.
    auto fresh = link_fresh(fd, to_dir, to);
    if (!fresh) return std::unexpected(fresh.error());
    auto renamed = rename_checked(*id, to_dir, *fresh, to_dir, to, true);
    if (!renamed && holds(to_dir, *fresh, *id)) ::unlinkat(to_dir, fresh->c_str(), 0);
    return renamed;
}

Result<UniqueFile> create_unique_at(int dir_fd, const stdfs::path& dir, std::string_view stem,
                                    std::string_view suffix, unsigned mode) {
    Descriptor folder;
    if (dir_fd != AT_FDCWD) {
        folder = Descriptor(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
        if (folder.get() < 0) return std::unexpected(FsError::io_errno(errno));
    }
    const std::string kept = random_name_stem(stem, suffix);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        auto name = random_name(kept, suffix);
        if (!name) return std::unexpected(name.error());
        stdfs::path path = dir / *name;
        const char* at = dir_fd == AT_FDCWD ? path.c_str() : name->c_str();
        Descriptor fd(retry_eintr([&] {
            return ::openat(dir_fd, at, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(mode));
        }));
        if (fd.get() >= 0) return UniqueFile{std::move(fd), std::move(path), std::move(folder)};
        if (errno != EEXIST) return std::unexpected(FsError::io_errno(errno));
    }
    return std::unexpected(FsError::io_errno(EEXIST));
}

namespace {

// A second descriptor of the file `file` opened, which the caller of TemporaryFile cannot close or take.
Result<Descriptor> anchor_of(const UniqueFile& file) {
    Descriptor anchor(::fcntl(file.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (anchor.get() < 0) return std::unexpected(FsError::io_errno(errno));
    return anchor;
}

}  // namespace

TemporaryFile::TemporaryFile(UniqueFile file, Descriptor anchor, bool named)
    : file_(std::move(file)), anchor_(std::move(anchor)), named_(named), remove_(named) {
    if (!named_) file_.path = reopen_path();
}

Result<TemporaryFile> TemporaryFile::create(const stdfs::path& dir, std::string_view stem,
                                            std::string_view suffix, unsigned mode) {
    auto file = create_unique(dir, stem, suffix, mode);
    if (!file) return std::unexpected(file.error());
    auto anchor = anchor_of(*file);
    if (!anchor) {
        ::unlink(file->path.c_str());
        return std::unexpected(anchor.error());
    }
    return TemporaryFile(std::move(*file), std::move(*anchor), true);
}

Result<TemporaryFile> TemporaryFile::beside(const stdfs::path& target, std::string_view suffix,
                                            unsigned mode) {
    return create(target.parent_path(), target.filename().native(), suffix, mode);
}

Result<TemporaryFile> TemporaryFile::create_at(int dir_fd, const stdfs::path& dir, std::string_view stem,
                                               std::string_view suffix, unsigned mode) {
    Descriptor unnamed(retry_eintr(
        [&] { return ::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode)); }));
    if (unnamed.get() >= 0) {
        UniqueFile file{std::move(unnamed), dir, Descriptor()};
        auto anchor = anchor_of(file);
        if (!anchor) return std::unexpected(anchor.error());
        return TemporaryFile(std::move(file), std::move(*anchor), false);
    }
    // The file systems that make no file without a name.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS)
        return std::unexpected(FsError::io_errno(errno));
    auto file = create_unique_at(dir_fd, dir, stem, suffix, mode);
    if (!file) return std::unexpected(file.error());
    auto anchor = anchor_of(*file);
    if (!anchor) {
        ::unlinkat(file->folder.get(), file->path.filename().c_str(), 0);
        return std::unexpected(anchor.error());
    }
    return TemporaryFile(std::move(*file), std::move(*anchor), true);
}

std::string TemporaryFile::reopen_path() const { return fmt::format("/proc/{}/fd/{}", ::getpid(), anchor_.get()); }

int TemporaryFile::name_dir() const { return file_.folder.get() >= 0 ? file_.folder.get() : AT_FDCWD; }

std::string TemporaryFile::name_at() const {
    return file_.folder.get() >= 0 ? file_.path.filename().native() : file_.path.native();
}

Result<void> TemporaryFile::move_into(int dir_fd, const std::string& name, bool replace) {
    const std::string from = named_ ? name_at() : std::string();
    if (auto placed = place_file(anchor_.get(), name_dir(), from, dir_fd, name, replace); !placed) return placed;
    // Linked in, the file still has its temporary name too; renamed, it has none left.
    forget_name();
    return {};
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : file_(std::move(other.file_)),
      anchor_(std::move(other.anchor_)),
      named_(other.named_),
      remove_(std::exchange(other.remove_, false)) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        remove_now();
        file_ = std::move(other.file_);
        anchor_ = std::move(other.anchor_);
        named_ = other.named_;
        remove_ = std::exchange(other.remove_, false);
    }
    return *this;
}

TemporaryFile::~TemporaryFile() {
    remove_now();
}

void TemporaryFile::remove_now() {
    if (file_.fd.get() >= 0) file_.fd.close();
    forget_name();
}

void TemporaryFile::forget_name() {
    // Only while the name still holds this file: whatever has taken it is no file of this object's.
    if (remove_ && anchor_.get() >= 0) {
        auto id = identity(anchor_.get());
        const std::string name = name_at();
        if (id && holds(name_dir(), name, *id)) ::unlinkat(name_dir(), name.c_str(), 0);
    }
    remove_ = false;
}

Result<void> rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
    return rename_no_replace_at(AT_FDCWD, from.native(), AT_FDCWD, to.native());
}

Result<void> rename_no_replace_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL) return std::unexpected(FsError::io_errno(errno));
    struct stat taken {};
    if (::fstatat(to_dir, to.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0)
        return std::unexpected(FsError::io_errno(EEXIST));
    if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0)
        return std::unexpected(FsError::io_errno(errno));
    return {};
}

Result<std::string> read_file(const stdfs::path& path) {
    Descriptor fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (fd.get() < 0) return std::unexpected(FsError::io_errno(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(FsError::io_errno(errno));
    if (S_ISDIR(info.st_mode)) return std::unexpected(FsError::io_errno(EISDIR));

    std::string content;
    if (S_ISREG(info.st_mode)) content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[64 * 1024];
    for (;;) {
        ssize_t const got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(FsError::io_errno(errno));
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

Result<void> write_file(const stdfs::path& path, std::string_view bytes) {
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return std::unexpected(FsError::io_errno(errno));
    if (!write_all(fd.get(), bytes)) return std::unexpected(FsError::io_errno(errno));
    if (fd.close() != 0) return std::unexpected(FsError::io_errno(errno));
    return {};
}

Result<void> sync_to_disk(const stdfs::path& path) {
    // Non-blocking, so that a pipe in the path's place cannot hold the open up.
    Descriptor fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
    if (fd.get() < 0) return std::unexpected(FsError::io_errno(errno));
    if (::fsync(fd.get()) != 0) return std::unexpected(FsError::io_errno(errno));
    if (fd.close() != 0) return std::unexpected(FsError::io_errno(errno));
    return {};
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

int Descriptor::close() { return ::close(std::exchange(fd_, -1)); }

bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0) return (entry.revents & (events | POLLHUP | POLLERR)) != 0;
        if (ready == 0 || errno != EINTR) return false;
    }
}

namespace {

// Where the open descriptor `fd` lies, as the kernel names it.
Result<stdfs::path> descriptor_path(int fd) {
    std::string where(PATH_MAX, '\0');
    const ssize_t length = ::readlink(descriptor_link(fd).c_str(), where.data(), where.size());
    if (length < 0) return std::unexpected(FsError::io_errno(errno));
    if (static_cast<std::size_t>(length) >= where.size())
        return std::unexpected(FsError::io_errno(ENAMETOOLONG));
    where.resize(static_cast<std::size_t>(length));
    return stdfs::path(std::move(where));
}

// A path handle on `path` with no link followed anywhere in it, walked one component at a time from the
// root (or the working directory): for kernels or sandboxes without openat2.
Result<Descriptor> walk_without_links(const stdfs::path& path) {
    Descriptor at(retry_eintr([&] { return ::open(path.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (at.get() < 0) return std::unexpected(FsError::io_errno(errno));
    for (const auto& part : path.relative_path()) {
        if (part.empty()) continue;
        Descriptor next(retry_eintr([&] { return ::openat(at.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
        if (next.get() < 0) return std::unexpected(FsError::io_errno(errno));
        at = std::move(next);
        // A link is opened as itself here; it is refused below, wherever it stands.
        struct stat info {};
        if (::fstat(at.get(), &info) != 0) return std::unexpected(FsError::io_errno(errno));
        if (S_ISLNK(info.st_mode)) return std::unexpected(FsError::io_errno(ELOOP));
    }
    return at;
}

// The path handle of `path` as `links` asks; never an open of what the path names.
Result<Descriptor> path_handle(const stdfs::path& path, Links links) {
    if (holds_nul(path.native())) return std::unexpected(FsError::io_errno(EINVAL));
    if (links == Links::FinalRefused) {
        Descriptor handle(retry_eintr([&] { return ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
        if (handle.get() < 0) return std::unexpected(FsError::io_errno(errno));
        return handle;
    }
    stdfs::path target = path;
    if (links == Links::Resolved) {
        auto resolved = fs::canonical(path);
        if (!resolved) return std::unexpected(resolved.error());
        target = std::move(*resolved);
    }
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long handle = retry_eintr([&] {
        return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, target.c_str(), &how, sizeof how));
    });
    if (handle >= 0) return Descriptor(static_cast<int>(handle));
    if (errno != ENOSYS && errno != EPERM) return std::unexpected(FsError::io_errno(errno));
    return walk_without_links(target);
}

}  // namespace

std::string OpenedFile::reopen_path() const { return descriptor_link(fd.get()); }

namespace {

// The regular file behind the path handle `handle`, opened for reading through it (no name is looked up
// again); with `locate`, where it lies as the kernel names it.
Result<OpenedFile> open_through_handle(const Descriptor& handle, bool locate) {
    struct stat info {};
    if (::fstat(handle.get(), &info) != 0) return std::unexpected(FsError::io_errno(errno));
    if (S_ISLNK(info.st_mode)) return std::unexpected(FsError::io_errno(ELOOP));
    if (!S_ISREG(info.st_mode)) return std::unexpected(FsError{FsError::Kind::NotRegular, {EINVAL, std::system_category()}});
    if (mounts::kernel_file_system_type(handle.get()))
        return std::unexpected(FsError{FsError::Kind::KernelFile, {EACCES, std::system_category()}});

    const std::string link = descriptor_link(handle.get());
    stdfs::path where;
    if (locate) {
        auto located = descriptor_path(handle.get());
        if (!located) return std::unexpected(located.error());
        where = std::move(*located);
    }

    Descriptor fd(retry_eintr([&] { return ::open(link.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC); }));
    if (fd.get() < 0) return std::unexpected(FsError::io_errno(errno));
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return std::unexpected(FsError::io_errno(errno));
    if (opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) return std::unexpected(FsError::io_errno(ESTALE));
    return OpenedFile{std::move(fd), std::move(where), static_cast<std::uint64_t>(opened.st_size)};
}

}  // namespace

Result<OpenedFile> open_regular(const stdfs::path& path, Links links) {
    auto handle = path_handle(path, links);
    if (!handle) return std::unexpected(handle.error());
    return open_through_handle(*handle, true);
}

Result<OpenedItem> open_item(const stdfs::path& path) {
    auto handle = path_handle(path, Links::Refused);
    if (!handle) return std::unexpected(handle.error());
    OpenedItem item{std::move(*handle), {}, {}};
    if (::fstat(item.handle.get(), &item.info) != 0) return std::unexpected(FsError::io_errno(errno));
    if (S_ISLNK(item.info.st_mode)) return std::unexpected(FsError::io_errno(ELOOP));
    auto where = descriptor_path(item.handle.get());
    if (!where) return std::unexpected(where.error());
    item.path = std::move(*where);
    return item;
}

Result<Descriptor> open_folder(const OpenedItem& item) {
    if (!S_ISDIR(item.info.st_mode)) return std::unexpected(FsError::io_errno(ENOTDIR));
    Descriptor fd(retry_eintr(
        [&] { return ::openat(item.handle.get(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (fd.get() < 0) return std::unexpected(FsError::io_errno(errno));
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return std::unexpected(FsError::io_errno(errno));
    if (opened.st_dev != item.info.st_dev || opened.st_ino != item.info.st_ino)
        return std::unexpected(FsError::io_errno(ESTALE));
    return fd;
}

Result<OpenedFile> open_regular(const OpenedItem& item) {
    auto opened = open_through_handle(item.handle, false);
    if (!opened) return std::unexpected(opened.error());
    opened->path = item.path;
    return opened;
}

Result<Descriptor> open_regular_at(int dir_fd, std::string_view name) {
    const std::string own(name);
    if (holds_nul(own) || own.find('/') != std::string::npos)
        return std::unexpected(FsError::io_errno(EINVAL));
    Descriptor handle(
        retry_eintr([&] { return ::openat(dir_fd, own.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    if (handle.get() < 0) return std::unexpected(FsError::io_errno(errno));
    auto opened = open_through_handle(handle, false);
    if (!opened) return std::unexpected(opened.error());
    return std::move(opened->fd);
}

Result<Descriptor> open_regular_no_follow(const stdfs::path& path) {
    auto opened = open_regular(path, Links::FinalRefused);
    if (!opened) return std::unexpected(opened.error());
    return std::move(opened->fd);
}

Result<std::string> read_prefix(const Descriptor& fd, std::size_t max_bytes) {
    std::string bytes;
    constexpr std::size_t kPiece = 1 << 20;
    while (bytes.size() < max_bytes) {
        const std::size_t at = bytes.size();
        const std::size_t want = std::min(kPiece, max_bytes - at);
        bytes.resize(at + want);
        const ssize_t got = ::pread(fd.get(), bytes.data() + at, want, static_cast<off_t>(at));
        if (got < 0) {
            bytes.resize(at);
            if (errno == EINTR) continue;
            return std::unexpected(FsError::io_errno(errno));
        }
        bytes.resize(at + static_cast<std::size_t>(got));
        if (got == 0) break;
    }
    return bytes;
}

Result<void> copy_to_new_file(const Descriptor& source, const stdfs::path& target) {
    Descriptor out(retry_eintr(
        [&] { return ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); }));
    if (out.get() < 0) return std::unexpected(FsError::io_errno(errno));
    if (auto copied = copy_into(source, out); !copied) return copied;
    if (out.close() != 0) return std::unexpected(FsError::io_errno(errno));
    return {};
}

Result<void> copy_into(const Descriptor& source, const Descriptor& target) {
    char buffer[64 * 1024];
    for (off_t offset = 0;;) {
        ssize_t const got = ::pread(source.get(), buffer, sizeof buffer, offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(FsError::io_errno(errno));
        }
        if (got == 0) return {};
        if (!write_all(target.get(), std::string_view(buffer, static_cast<std::size_t>(got))))
            return std::unexpected(FsError::io_errno(errno));
        offset += got;
    }
}

std::string numbered_name(std::string_view file_name, std::uint64_t number, NameStyle style) {
    stdfs::path const name{std::string(file_name)};
    std::string const extension = name.extension().string();
    std::string const added = style == NameStyle::Hyphen ? fmt::format("-{}{}", number, extension)
                                                         : fmt::format(" ({}){}", number, extension);
    std::string const stem = name.stem().string();
    std::string_view const kept =
        text::truncate_bytes(stem, added.size() >= kMaxNameBytes ? 0 : kMaxNameBytes - added.size());
    return std::string(kept) + added;
}

namespace {

Result<bool> name_taken(const stdfs::path& path) {
    std::error_code ec;
    auto const status = stdfs::symlink_status(path, ec);
    if (status.type() == stdfs::file_type::not_found) return false;
    if (ec) return std::unexpected(FsError::io(ec));
    return true;
}

}  // namespace

namespace {

// The first of `file_name` and its numbered names (counting from `first_number`, at most `max_numbers` of
// them) that `taken` finds free.
template <class Taken>
Result<std::string> first_free_name(std::string_view file_name, NameStyle style, std::uint64_t first_number,
                                    unsigned max_numbers, Taken&& taken) {
    if (file_name.empty() || file_name == "." || file_name == ".." ||
        file_name.find('/') != std::string_view::npos) {
        return std::unexpected(FsError::io_errno(EINVAL));
    }
    std::string candidate(file_name);
    for (unsigned attempt = 0;; ++attempt) {
        auto const is_taken = taken(candidate);
        if (!is_taken) return std::unexpected(is_taken.error());
        if (!*is_taken) return candidate;
        if (attempt == max_numbers) return std::unexpected(FsError{FsError::Kind::NoFreeName, {}});
        candidate = numbered_name(file_name, first_number + attempt, style);
    }
}

}  // namespace

Result<stdfs::path> free_name(const stdfs::path& dir, std::string_view file_name, NameStyle style,
                              std::uint64_t first_number, unsigned max_numbers) {
    auto name = first_free_name(file_name, style, first_number, max_numbers,
                                [&](const std::string& candidate) { return name_taken(dir / candidate); });
    if (!name) return std::unexpected(name.error());
    return dir / *name;
}

Result<std::string> free_name_at(int dir_fd, std::string_view file_name, NameStyle style,
                                 std::uint64_t first_number, unsigned max_numbers) {
    return first_free_name(file_name, style, first_number, max_numbers,
                           [&](const std::string& candidate) -> Result<bool> {
                               struct stat info {};
                               if (::fstatat(dir_fd, candidate.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
                                   return true;
                               if (errno == ENOENT) return false;
                               return std::unexpected(FsError::io_errno(errno));
                           });
}

bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::error_code create_directories(std::initializer_list<std::filesystem::path> dirs) {
    std::error_code ec;
    for (const std::filesystem::path& dir : dirs) {
        std::filesystem::create_directories(dir, ec);
        if (ec) break;
    }
    return ec;
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

namespace {

constexpr std::string_view kEscape = "\uFFFD";
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

int hex_value(char digit) {
    const std::size_t at = kHexDigits.find(digit);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
    const std::string_view bytes = path.native();
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const text::Utf8Char c = text::decode_at(bytes, at);
        if (!c.valid) {
            for (std::size_t i = 0; i < c.length; ++i) {
                const auto byte = static_cast<unsigned char>(bytes[at + i]);
                out.append(kEscape);
                out.push_back(kHexDigits[byte >> 4]);
                out.push_back(kHexDigits[byte & 0x0F]);
            }
        } else {
            if (c.code_point == U'\uFFFD') out.append(kEscape);
            out.append(bytes.substr(at, c.length));
        }
        at += c.length;
    }
    return out;
}

Result<std::filesystem::path> path_from_text(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    std::vector<bool> escaped;
    escaped.reserve(text.size());
    const auto put = [&](char byte, bool from_escape) {
        bytes.push_back(byte);
        escaped.push_back(from_escape);
    };
    for (std::size_t at = 0; at < text.size();) {
        if (!text.substr(at).starts_with(kEscape)) {
            put(text[at++], false);
            continue;
        }
        const std::string_view rest = text.substr(at + kEscape.size());
        if (rest.starts_with(kEscape)) {
            for (char byte : kEscape) put(byte, false);
            at += 2 * kEscape.size();
        } else if (rest.size() >= 2 && hex_value(rest[0]) >= 0 && hex_value(rest[1]) >= 0) {
            put(static_cast<char>(hex_value(rest[0]) * 16 + hex_value(rest[1])), true);
            at += kEscape.size() + 2;
        } else {
            for (char byte : kEscape) put(byte, false);
            at += kEscape.size();
        }
    }
    // An escaped byte must be one that path_text escapes: part of no UTF-8 character.
    for (std::size_t at = 0; at < bytes.size();) {
        const text::Utf8Char c = text::decode_at(bytes, at);
        if (c.valid)
            for (std::size_t i = at; i < at + c.length; ++i)
                if (escaped[i]) return std::unexpected(FsError::io_errno(EINVAL));
        at += c.length;
    }
    return std::filesystem::path(std::move(bytes));
}

std::string display_name(std::string_view name) {
    if (text::is_valid_utf8(name)) return std::string(name);
    if (auto gbk = text::from_gbk(name)) return std::move(*gbk);
    return path_text(std::filesystem::path(std::string(name)));
}

Result<stdfs::path> canonical(const stdfs::path& path) {
    if (holds_nul(path.native())) return std::unexpected(FsError::io_errno(EINVAL));
    std::error_code ec;
    auto resolved = stdfs::canonical(path, ec);
    if (ec) return std::unexpected(FsError::io(ec));
    return resolved;
}

bool is_inside(const stdfs::path& path, const stdfs::path& root) {
    auto path_it = path.begin();
    for (auto root_it = root.begin(); root_it != root.end(); ++root_it, ++path_it) {
        // A trailing separator shows up as one empty last component.
        if (root_it->empty() && std::next(root_it) == root.end()) return true;
        if (path_it == path.end() || *path_it != *root_it) return false;
    }
    return true;
}

namespace {

Result<stdfs::path> checked_inside(Result<stdfs::path> resolved, const stdfs::path& root) {
    if (!resolved) return resolved;
    auto const canonical_root = fs::canonical(root);
    if (!canonical_root) return std::unexpected(canonical_root.error());
    if (!is_inside(*resolved, *canonical_root))
        return std::unexpected(FsError{FsError::Kind::OutsideRoot, {}});
    return resolved;
}

}  // namespace

Result<stdfs::path> canonical_inside(const stdfs::path& path, const stdfs::path& root) {
    return checked_inside(fs::canonical(path), root);
}

Result<stdfs::path> canonical_target_inside(const stdfs::path& path, const stdfs::path& root) {
    if (holds_nul(path.native())) return std::unexpected(FsError::io_errno(EINVAL));
    auto const exists = name_taken(path);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return checked_inside(fs::canonical(path), root);

    auto const name = path.filename();
    if (name.empty() || name == "." || name == "..") return std::unexpected(FsError::io_errno(EINVAL));
    auto parent = fs::canonical(path.parent_path().empty() ? stdfs::path(".") : path.parent_path());
    if (!parent) return parent;
    return checked_inside(*parent / name, root);
}

namespace {

// Removes everything below the open folder `top` (on the device `device`), or with `only` the items whose
// inode numbers it holds, each folder among them once it holds nothing else (one that still does stays, no
// failure): folders are opened one at a time below each other, never through a link, and the walk climbs
// back through "..", checked to be the folder it came from, so depth costs neither descriptors nor path
// length. Something mounted in the tree was not made by whoever removes it: it stays (EXDEV). The first
// failure is returned, after the rest.
Result<void> remove_content(Descriptor fd, dev_t device, const std::unordered_set<ino_t>* only = nullptr) {
    struct Level {
        std::string name;  // in the folder above
        dev_t device;
        ino_t inode;
        std::vector<std::string> folders;  // below it, still to be removed
    };
    int first_error = 0;
    const auto failed = [&](int error_number) {
        if (first_error == 0) first_error = error_number;
    };
    const auto same = [](const struct stat& info, const Level& level) {
        return info.st_dev == level.device && info.st_ino == level.inode;
    };
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(FsError::io_errno(errno));
    std::vector<Level> levels{{{}, info.st_dev, info.st_ino, {}}};
    bool entered = true;
    while (true) {
        Level& level = levels.back();
        if (entered) {
            entered = false;
            DIR* listing = ::fdopendir(::dup(fd.get()));
            if (listing == nullptr) {
                failed(errno);
            } else {
                while (const dirent* entry = ::readdir(listing)) {
                    const std::string_view name = entry->d_name;
                    if (name == "." || name == "..") continue;
                    struct stat item {};
                    if (::fstatat(fd.get(), entry->d_name, &item, AT_SYMLINK_NOFOLLOW) != 0) {
                        if (errno != ENOENT) failed(errno);
                    } else if (only != nullptr && (item.st_dev != device || !only->contains(item.st_ino))) {
                        continue;
                    } else if (S_ISDIR(item.st_mode)) {
                        if (item.st_dev == device)
                            level.folders.emplace_back(name);
                        else
                            failed(EXDEV);
                    } else if (::unlinkat(fd.get(), entry->d_name, 0) != 0 && errno != ENOENT) {
                        failed(errno);
                    }
                }
                ::closedir(listing);
            }
        }
        if (!level.folders.empty()) {
            const std::string name = std::move(level.folders.back());
            level.folders.pop_back();
            Descriptor below(retry_eintr([&] {
                return ::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }));
            if (below.get() < 0 || ::fstat(below.get(), &info) != 0) {
                if (errno != ENOENT) failed(errno);
                continue;
            }
            levels.push_back({name, info.st_dev, info.st_ino, {}});
            fd = std::move(below);
            entered = true;
            continue;
        }
        if (levels.size() == 1) break;
        Descriptor above(
            retry_eintr([&] { return ::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
        // A folder moved away meanwhile: its ".." is no longer the folder the walk came from.
        if (above.get() < 0 || ::fstat(above.get(), &info) != 0 || !same(info, levels[levels.size() - 2]))
            return std::unexpected(FsError::io_errno(above.get() < 0 ? errno : ESTALE));
        if (::unlinkat(above.get(), level.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
            !(only != nullptr && errno == ENOTEMPTY))
            failed(errno);
        levels.pop_back();
        fd = std::move(above);
    }
    if (first_error != 0) return std::unexpected(FsError::io_errno(first_error));
    return {};
}

}  // namespace

Result<stdfs::path> create_unique_folder(const stdfs::path& dir, std::string_view prefix) {
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec) return std::unexpected(FsError::io(ec));
    std::string pattern = (dir / (std::string(prefix) + "XXXXXX")).native();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(FsError::io_errno(errno));
    return stdfs::path(std::move(pattern));
}

Result<void> remove_tree(const stdfs::path& path) {
    struct stat top {};
    if (::lstat(path.c_str(), &top) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(FsError::io_errno(errno));
    }
    if (!S_ISDIR(top.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(FsError::io_errno(errno));
        return {};
    }
    Descriptor fd(
        retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (fd.get() < 0) return std::unexpected(FsError::io_errno(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || info.st_dev != top.st_dev || info.st_ino != top.st_ino)
        return std::unexpected(FsError::io_errno(ESTALE));
    auto emptied = remove_content(std::move(fd), top.st_dev);
    if (!emptied && emptied.error().code.value() == ESTALE) return emptied;
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT && emptied)
        return std::unexpected(FsError::io_errno(errno));
    return emptied;
}

bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           !holds_nul(name);
}

namespace {

// The path handle `fd` just opened with no link followed, as a folder: a link there (opened as itself) is
// ELOOP, anything else ENOTDIR.
Result<Descriptor> as_folder(Descriptor fd) {
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) return std::unexpected(FsError::io_errno(errno));
    if (S_ISLNK(info.st_mode)) return std::unexpected(FsError::io_errno(ELOOP));
    if (!S_ISDIR(info.st_mode)) return std::unexpected(FsError::io_errno(ENOTDIR));
    return fd;
}

Result<Descriptor> open_folder_at(int at, const char* name) {
    return as_folder(
        Descriptor(retry_eintr([&] { return ::openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); })));
}

}  // namespace

Result<Descriptor> open_beneath(int at, std::span<const std::string> names) {
    std::string relative;
    for (const std::string& name : names) {
        if (!plain_name(name)) return std::unexpected(FsError::io_errno(EINVAL));
        if (!relative.empty()) relative.push_back('/');
        relative += name;
    }
    if (relative.empty()) return open_folder_at(at, ".");
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long opened = retry_eintr(
        [&] { return static_cast<int>(::syscall(SYS_openat2, at, relative.c_str(), &how, sizeof how)); });
    if (opened >= 0) return as_folder(Descriptor(static_cast<int>(opened)));
    if (errno != ENOSYS && errno != EPERM && errno != EAGAIN)
        return std::unexpected(FsError::io_errno(errno));
    auto current = open_folder_at(at, ".");
    for (const std::string& name : names) {
        if (!current) return current;
        current = open_folder_at(current->get(), name.c_str());
    }
    return current;
}

bool MadeItem::note(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_dev != device) return false;
    inside.insert(info.st_ino);
    return true;
}

bool MadeItem::note(int dir, const char* name) {
    struct stat info {};
    if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_dev != device) return false;
    inside.insert(info.st_ino);
    return true;
}

Result<MadeItem> made_item(int parent, std::string name, int opened) {
    MadeItem made;
    made.parent = Descriptor(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
    made.name = std::move(name);
    if (made.parent.get() < 0) return std::unexpected(FsError::io_errno(errno));
    struct stat info {};
    if ((opened >= 0 ? ::fstat(opened, &info)
                     : ::fstatat(parent, made.name.c_str(), &info, AT_SYMLINK_NOFOLLOW)) != 0)
        return std::unexpected(FsError::io_errno(errno));
    if (opened >= 0 && S_ISDIR(info.st_mode)) {
        made.folder = Descriptor(::fcntl(opened, F_DUPFD_CLOEXEC, 0));
        if (made.folder.get() < 0) return std::unexpected(FsError::io_errno(errno));
    }
    made.device = info.st_dev;
    made.inode = info.st_ino;
    return made;
}

Result<MadeItem> make_unique_folder_at(int dir_fd, std::string_view stem, std::string_view suffix, unsigned mode) {
    const std::string kept = random_name_stem(stem, suffix);
    bool swapped_away = false;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        auto name = random_name(kept, suffix);
        if (!name) return std::unexpected(name.error());
        if (::mkdirat(dir_fd, name->c_str(), static_cast<mode_t>(mode)) != 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(FsError::io_errno(errno));
        }
        Descriptor opened(retry_eintr(
            [&] { return ::openat(dir_fd, name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
        // Its name taken by a link or a file between the two steps: another name is tried.
        if (opened.get() < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            swapped_away = true;
            continue;
        }
        auto made = opened.get() >= 0 ? made_item(dir_fd, *name, opened.get())
                                      : std::unexpected(FsError::io_errno(errno));
        if (!made) ::unlinkat(dir_fd, name->c_str(), AT_REMOVEDIR);
        return made;
    }
    return std::unexpected(swapped_away ? swapped() : FsError::io_errno(EEXIST));
}

Result<Descriptor> make_folders_beneath(int at, std::span<const std::string> names,
                                        std::optional<MadeItem>* made) {
    // Where every folder exists already, one look opens the last.
    auto whole = open_beneath(at, names);
    if (whole || whole.error().code.value() != ENOENT) return whole;
    auto current = open_folder_at(at, ".");
    for (const std::string& name : names) {
        if (!current) return current;
        auto next = open_folder_at(current->get(), name.c_str());
        if (!next && next.error().code.value() == ENOENT) {
            const bool mine = ::mkdirat(current->get(), name.c_str(), 0777) == 0;
            if (!mine && errno != EEXIST) return std::unexpected(FsError::io_errno(errno));
            next = open_folder_at(current->get(), name.c_str());
            if (next && mine && made != nullptr) {
                if (*made) {
                    (*made)->note(next->get());
                } else {
                    auto item = made_item(current->get(), name, next->get());
                    if (!item) return std::unexpected(item.error());
                    *made = std::move(*item);
                }
            }
        }
        current = std::move(next);
    }
    return current;
}

Result<void> remove_made(const MadeItem& made) {
    const auto still_made = [&]() -> Result<bool> {
        struct stat info {};
        if (::fstatat(made.parent.get(), made.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return false;
            return std::unexpected(FsError::io_errno(errno));
        }
        if (info.st_dev != made.device || info.st_ino != made.inode)
            return std::unexpected(FsError::io_errno(ESTALE));
        return true;
    };
    Result<void> emptied;
    if (made.folder.get() >= 0) {
        Descriptor own(retry_eintr([&] {
            return ::openat(made.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }));
        if (own.get() < 0) return std::unexpected(FsError::io_errno(errno));
        emptied = remove_content(std::move(own), made.device, made.all_inside ? nullptr : &made.inside);
    }
    auto there = still_made();
    if (!there) return std::unexpected(there.error());
    // A folder that still holds what the job did not make stays, and that is no failure.
    if (*there &&
        ::unlinkat(made.parent.get(), made.name.c_str(), made.folder.get() >= 0 ? AT_REMOVEDIR : 0) != 0 &&
        errno != ENOENT && errno != ENOTEMPTY && emptied)
        return std::unexpected(FsError::io_errno(errno));
    return emptied;
}

Result<void> rename_made(const MadeItem& made, int to_dir, const std::string& to) {
    const auto holds_made = [&](int dir, const std::string& name) -> Result<bool> {
        struct stat info {};
        if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return false;
            return std::unexpected(FsError::io_errno(errno));
        }
        return info.st_dev == made.device && info.st_ino == made.inode;
    };
    auto before = holds_made(made.parent.get(), made.name);
    if (!before) return std::unexpected(before.error());
    if (!*before) return std::unexpected(FsError::io_errno(ESTALE));
    if (auto renamed = rename_no_replace_at(made.parent.get(), made.name, to_dir, to); !renamed) return renamed;
    auto after = holds_made(to_dir, to);
    if (after && *after) return {};
    // Swapped between the look and the rename: what the name held by then goes back where it was.
    (void)rename_no_replace_at(to_dir, to, made.parent.get(), made.name);
    if (!after) return std::unexpected(after.error());
    return std::unexpected(FsError::io_errno(ESTALE));
}

Result<void> write_replacing_at(int dir_fd, const stdfs::path& dir, const std::string& name,
                                std::string_view bytes, std::string_view temp_suffix) {
    auto temp = TemporaryFile::create_at(dir_fd, dir, name, temp_suffix);
    if (!temp) return std::unexpected(temp.error());
    return write_through(std::move(*temp), dir_fd, name, bytes, false);
}

Result<void> write_atomic_at(int dir_fd, const stdfs::path& dir, const std::string& name, std::string_view bytes,
                             std::string_view temp_suffix) {
    auto temp = TemporaryFile::create_at(dir_fd, dir, name, temp_suffix);
    if (!temp) return std::unexpected(temp.error());
    if (auto written = write_through(std::move(*temp), dir_fd, name, bytes, true); !written) return written;
    // Best effort, as for a path: makes the rename itself durable (a path handle takes no fsync).
    const Descriptor entries(retry_eintr([&] { return ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (entries.get() >= 0) (void)::fsync(entries.get());
    return {};
}

stdfs::path resolved_folder_path(const stdfs::path& path) {
    std::string text = path.native();
    if (!path.is_absolute() || holds_nul(text)) return path;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const stdfs::path trimmed(std::move(text));
    const stdfs::path name = trimmed.filename();
    std::error_code ec;
    if (name.empty() || name == "." || name == "..") {
        stdfs::path whole = stdfs::weakly_canonical(trimmed, ec);
        return ec ? trimmed.lexically_normal() : whole;
    }
    stdfs::path folder = stdfs::weakly_canonical(trimmed.parent_path(), ec);
    if (ec) folder = trimmed.parent_path().lexically_normal();
    return folder / name;
}

stdfs::path stored_spelling(const stdfs::path& path) {
    stdfs::path spelt = path.root_path();
    for (const stdfs::path& part : path.relative_path()) {
        const std::string name = part.native();
        std::optional<std::string> stored;
        if (DIR* listing = ::opendir(spelt.c_str())) {
            const std::string lowered = text::to_lower(name);
            int matches = 0;
            while (const dirent* entry = ::readdir(listing)) {
                const std::string_view listed = entry->d_name;
                if (listed == name) {
                    matches = 0;
                    break;
                }
                if (listed != "." && listed != ".." && text::to_lower(listed) == lowered) {
                    ++matches;
                    stored = std::string(listed);
                }
            }
            ::closedir(listing);
            if (matches != 1) stored.reset();
        }
        spelt /= stored.value_or(name);
    }
    return spelt;
}

bool names_nothing(const std::string& path) {
    if (holds_nul(path)) return true;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return false;
    return errno == ENOENT || errno == ENOTDIR;
}

}  // namespace nuvra::fs
