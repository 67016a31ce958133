#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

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

Result<void> write_and_sync(const stdfs::path& temp_path, std::string_view bytes) {
    Descriptor fd(retry_eintr(
        [&] { return ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }));
    if (fd.get() < 0) return std::unexpected(FsError::io_errno(errno));
    if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
        int const error = errno;
        ::unlink(temp_path.c_str());
        return std::unexpected(FsError::io_errno(error));
    }
    if (fd.close() != 0) {
        int const error = errno;
        ::unlink(temp_path.c_str());
        return std::unexpected(FsError::io_errno(error));
    }
    return {};
}

}  // namespace

Result<void> write_atomic_via(const stdfs::path& target, const stdfs::path& temp_path,
                              std::string_view bytes) {
    if (auto written = write_and_sync(temp_path, bytes); !written) return written;
    if (::rename(temp_path.c_str(), target.c_str()) != 0) {
        int const error = errno;
        ::unlink(temp_path.c_str());
        return std::unexpected(FsError::io_errno(error));
    }
    sync_directory(target.parent_path());
    return {};
}

Result<void> write_atomic(const stdfs::path& target, std::string_view bytes, std::string_view temp_suffix) {
    stdfs::path temp_path = target;
    temp_path += temp_suffix;
    return write_atomic_via(target, temp_path, bytes);
}

Result<void> write_atomic_private(const stdfs::path& target, std::string_view bytes) {
    std::string temp_path = target.string() + ".XXXXXX";
    Descriptor fd(::mkostemp(temp_path.data(), O_CLOEXEC));  // O_EXCL, mode 0600
    if (fd.get() < 0) return std::unexpected(FsError::io_errno(errno));
    auto fail = [&temp_path](int error) {
        ::unlink(temp_path.c_str());
        return std::unexpected(FsError::io_errno(error));
    };
    if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) return fail(errno);
    if (fd.close() != 0) return fail(errno);
    if (::rename(temp_path.c_str(), target.c_str()) != 0) return fail(errno);
    sync_directory(target.parent_path());
    return {};
}

Result<UniqueFile> create_unique(const stdfs::path& dir, std::string_view stem, std::string_view suffix) {
    std::string name = (dir / std::string(stem)).string();
    name += ".XXXXXX";
    name += suffix;
    Descriptor fd(::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC));  // O_EXCL, 0600
    if (fd.get() < 0) return std::unexpected(FsError::io_errno(errno));
    return UniqueFile{std::move(fd), stdfs::path(name)};
}

Result<void> rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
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

Result<Descriptor> open_regular_no_follow(const stdfs::path& path) {
    // Non-blocking, so that a pipe in the file's place cannot hold the open up.
    Descriptor fd(retry_eintr(
        [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (fd.get() < 0) return std::unexpected(FsError::io_errno(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(FsError::io_errno(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(FsError::io_errno(EINVAL));
    return fd;
}

Result<void> copy_to_new_file(const Descriptor& source, const stdfs::path& target) {
    Descriptor out(retry_eintr(
        [&] { return ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); }));
    if (out.get() < 0) return std::unexpected(FsError::io_errno(errno));
    char buffer[64 * 1024];
    for (off_t offset = 0;;) {
        ssize_t const got = ::pread(source.get(), buffer, sizeof buffer, offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(FsError::io_errno(errno));
        }
        if (got == 0) break;
        if (!write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(got))))
            return std::unexpected(FsError::io_errno(errno));
        offset += got;
    }
    if (out.close() != 0) return std::unexpected(FsError::io_errno(errno));
    return {};
}

std::string numbered_name(std::string_view file_name, unsigned number, NameStyle style) {
    stdfs::path const name{std::string(file_name)};
    std::string const stem = name.stem().string();
    std::string const extension = name.extension().string();
    return style == NameStyle::Hyphen ? fmt::format("{}-{}{}", stem, number, extension)
                                      : fmt::format("{} ({}){}", stem, number, extension);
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

Result<stdfs::path> free_name(const stdfs::path& dir, std::string_view file_name, NameStyle style,
                              unsigned first_number, unsigned max_numbers) {
    if (file_name.empty() || file_name == "." || file_name == ".." ||
        file_name.find('/') != std::string_view::npos) {
        return std::unexpected(FsError::io_errno(EINVAL));
    }
    stdfs::path candidate = dir / std::string(file_name);
    for (unsigned attempt = 0;; ++attempt) {
        auto const taken = name_taken(candidate);
        if (!taken) return std::unexpected(taken.error());
        if (!*taken) return candidate;
        if (attempt == max_numbers) return std::unexpected(FsError{FsError::Kind::NoFreeName, {}});
        candidate = dir / numbered_name(file_name, first_number + attempt, style);
    }
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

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

}  // namespace nuvra::fs
