#include "library/verified_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "store/attachment_rows.hpp"

namespace nuvra {

namespace {

std::unexpected<std::string> os_failure(int error_number) {
    return std::unexpected(os_error_text({error_number, std::system_category()}));
}

// Reads up to `buffer.size()` bytes at `offset`, stopping early only at the end of the file.
std::expected<std::size_t, std::string> read_at(int fd, std::span<char> buffer, off_t offset) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = ::pread(fd, buffer.data() + filled, buffer.size() - filled,
                                    offset + static_cast<off_t>(filled));
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

std::expected<bool, std::string> equal_bytes(int a, int b) {
    struct stat info_a {}, info_b {};
    if (::fstat(a, &info_a) != 0) return os_failure(errno);
    if (::fstat(b, &info_b) != 0) return os_failure(errno);
    if (info_a.st_size != info_b.st_size) return false;

    constexpr std::size_t kChunk = 64 * 1024;
    std::vector<char> chunk_a(kChunk), chunk_b(kChunk);
    for (off_t offset = 0;;) {
        auto got_a = read_at(a, chunk_a, offset);
        if (!got_a) return std::unexpected(std::move(got_a.error()));
        auto got_b = read_at(b, chunk_b, offset);
        if (!got_b) return std::unexpected(std::move(got_b.error()));
        if (*got_a != *got_b || std::memcmp(chunk_a.data(), chunk_b.data(), *got_a) != 0) return false;
        if (*got_a < kChunk) return true;
        offset += static_cast<off_t>(*got_a);
    }
}

std::expected<fs::Descriptor, std::string> open_for_reading(const std::filesystem::path& path) {
    fs::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return os_failure(errno);
    return fd;
}

}  // namespace

std::expected<bool, std::string> files_have_equal_bytes(const std::filesystem::path& a,
                                                        const std::filesystem::path& b) {
    auto opened_a = open_for_reading(a);
    if (!opened_a) return std::unexpected(std::move(opened_a.error()));
    return files_have_equal_bytes(*opened_a, b);
}

std::expected<bool, std::string> files_have_equal_bytes(const fs::Descriptor& a, const std::filesystem::path& b) {
    auto opened_b = open_for_reading(b);
    if (!opened_b) return std::unexpected(std::move(opened_b.error()));
    return equal_bytes(a.get(), opened_b->get());
}

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kOutsideRoot = "只允许把受管工作区中的抓取结果复制到桌面。";
constexpr std::string_view kNoFileName = "抓取结果缺少有效文件名。";
constexpr std::string_view kCopyDiffers = "桌面视频副本校验失败，未报告保存成功。";
constexpr std::string_view kFinalCopyDiffers = "桌面视频副本最终校验失败，已清理不完整文件。";
// Names taken between the choice and the move into place before the copy gives up.
constexpr int kPlacementAttempts = 16;

std::unexpected<std::string> copy_failed(std::string_view text) { return std::unexpected(std::string(text)); }
std::unexpected<std::string> copy_failed(const std::error_code& ec) { return std::unexpected(os_error_text(ec)); }

// Anything at `path`, a dangling link included.
bool taken(const stdfs::path& path) {
    std::error_code ec;
    const stdfs::file_status status = stdfs::symlink_status(path, ec);
    return !ec && status.type() != stdfs::file_type::not_found;
}

stdfs::path free_copy_name(const stdfs::path& dir, const std::string& name) {
    stdfs::path candidate = dir / name;
    for (std::int64_t number = std::max<std::int64_t>(clock::now_ms(), 0); taken(candidate); ++number)
        candidate = dir / fs::numbered_name(name, static_cast<std::uint64_t>(number), fs::NameStyle::Hyphen);
    return candidate;
}

void remove_quietly(const stdfs::path& path) {
    std::error_code ignored;
    stdfs::remove(path, ignored);
}

}  // namespace

std::expected<stdfs::path, std::string> copy_managed_file_to_directory_verified(const stdfs::path& source,
                                                                                const stdfs::path& root,
                                                                                const stdfs::path& destination_dir) {
    std::error_code ec;
    const auto resolved_source = fs::canonical(source);
    if (!resolved_source) return copy_failed(resolved_source.error().code);
    const stdfs::path& canonical_source = *resolved_source;
    const stdfs::path canonical_root = stdfs::canonical(root, ec);
    if (ec) return copy_failed(ec);
    if (!stdfs::is_regular_file(canonical_source, ec) || !fs::is_inside(canonical_source, canonical_root))
        return copy_failed(kOutsideRoot);

    stdfs::create_directories(destination_dir, ec);
    if (ec) return copy_failed(ec);

    const std::string name = text::lossy_utf8(canonical_source.filename().native());
    if (name.empty()) return copy_failed(kNoFileName);

    auto opened = open_for_reading(canonical_source);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // Hidden while it is written.
    auto temporary = fs::TemporaryFile::create(destination_dir, "." + name, ".part");
    if (!temporary) return copy_failed(temporary.error().code);
    if (auto copied = fs::copy_into(*opened, temporary->fd()); !copied) return copy_failed(copied.error().code);
    if (temporary->fd().close() != 0) return copy_failed(std::error_code(errno, std::system_category()));

    auto equal = files_have_equal_bytes(canonical_source, temporary->path());
    if (!equal) return std::unexpected(std::move(equal.error()));
    if (!*equal) return copy_failed(kCopyDiffers);

    // Never over a file that appeared after the name was chosen: such a name is given up for the next.
    stdfs::path target;
    for (int attempt = 0;; ++attempt) {
        target = free_copy_name(destination_dir, name);
        auto placed = temporary->move_into(AT_FDCWD, target.string(), false);
        if (placed) break;
        if (placed.error().code != std::errc::file_exists || attempt + 1 == kPlacementAttempts)
            return copy_failed(placed.error().code);
    }

    auto final_equal = files_have_equal_bytes(canonical_source, target);
    if (!final_equal) return std::unexpected(std::move(final_equal.error()));
    if (!*final_equal) {
        remove_quietly(target);
        return copy_failed(kFinalCopyDiffers);
    }
    return target;
}

std::expected<std::optional<stdfs::path>, std::string> linked_desktop_copy(const stdfs::path& path, Shell& shell) {
    std::error_code ec;
    if (!stdfs::is_regular_file(path, ec)) return std::nullopt;
    auto desktop = shell.desktop_dir();
    if (!desktop) return std::unexpected(std::move(desktop.error()));
    const stdfs::path candidate = *desktop / path.filename();
    if (!stdfs::is_regular_file(candidate, ec)) return std::nullopt;
    auto equal = files_have_equal_bytes(path, candidate);
    if (!equal) return std::unexpected(std::move(equal.error()));
    if (!*equal) return std::nullopt;
    return candidate;
}

std::string local_file_identity(const stdfs::path& path) {
    std::error_code ec;
    const stdfs::path canonical = stdfs::canonical(path, ec);
    return path_identity(ec ? path : canonical);
}

std::string path_identity(const stdfs::path& path) {
    std::string identity = fs::path_text(path);
    if constexpr (attachment_rows::kPathsFoldCase) identity = text::ascii_lower(identity);
    return identity;
}

}  // namespace nuvra
