#include "library/verified_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "common/errors.hpp"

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

}  // namespace nuvra
