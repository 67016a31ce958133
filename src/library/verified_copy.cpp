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
#include "files/file_tools.hpp"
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

std::expected<bool, std::string> files_have_equal_bytes(const fs::Descriptor& a, const fs::Descriptor& b) {
    return equal_bytes(a.get(), b.get());
}

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kOutsideRoot = "只允许把受管工作区中的抓取结果复制到桌面。";
constexpr std::string_view kNoFileName = "抓取结果缺少有效文件名。";
constexpr std::string_view kCopyDiffers = "桌面视频副本校验失败，未报告保存成功。";
constexpr std::string_view kFinalCopyDiffers = "桌面视频副本最终校验失败，已清理不完整文件。";

std::unexpected<std::string> copy_failed(std::string_view text) { return std::unexpected(std::string(text)); }
std::unexpected<std::string> copy_failed(const std::error_code& ec) { return std::unexpected(os_error_text(ec)); }

}  // namespace

std::expected<stdfs::path, std::string> copy_managed_file_to_directory_verified(const stdfs::path& source,
                                                                                const stdfs::path& root,
                                                                                const stdfs::path& destination_dir) {
    std::error_code ec;
    const auto resolved_source = fs::canonical(source);
    if (!resolved_source) return copy_failed(resolved_source.error().code);
    const stdfs::path canonical_root = stdfs::canonical(root, ec);
    if (ec) return copy_failed(ec);
    // Opened once and judged where its descriptor lies; only what was opened is copied.
    auto opened = fs::open_regular(*resolved_source);
    if (!opened || !fs::is_inside(opened->path, canonical_root)) return copy_failed(kOutsideRoot);

    stdfs::create_directories(destination_dir, ec);
    if (ec) return copy_failed(ec);

    const std::string name = text::lossy_utf8(opened->path.filename().native());
    if (name.empty()) return copy_failed(kNoFileName);
    auto place = Destination::below(destination_dir, name);
    if (!place) return copy_failed(place.error().code);
    // Hidden while it is written.
    auto made = place->new_file(".part", true);
    if (!made) return copy_failed(made.error().code);
    if (auto copied = fs::copy_into(opened->fd, made->file.fd()); !copied) return copy_failed(copied.error().code);
    auto equal = files_have_equal_bytes(opened->fd, made->file.fd());
    if (!equal) return std::unexpected(std::move(equal.error()));
    if (!*equal) return copy_failed(kCopyDiffers);
    if (made->file.fd().close() != 0) return copy_failed(std::error_code(errno, std::system_category()));

    // Never over a file that appeared after the name was chosen: such a name is given up for the next.
    auto target = place->put(*made, FreeNames{fs::NameStyle::Hyphen,
                                              static_cast<std::uint64_t>(std::max<std::int64_t>(clock::now_ms(), 0))});
    if (!target) return copy_failed(target.error().code);

    const std::string placed = target->filename().native();
    auto copy = fs::open_regular_at(made->folder.get(), placed);
    auto final_equal = copy ? files_have_equal_bytes(opened->fd, *copy)
                            : std::expected<bool, std::string>(std::unexpected(os_error_text(copy.error().code)));
    if (!final_equal) return std::unexpected(std::move(final_equal.error()));
    if (!*final_equal) {
        ::unlinkat(made->folder.get(), placed.c_str(), 0);
        return copy_failed(kFinalCopyDiffers);
    }
    return *target;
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
