#include "office/office_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace nuvra::office_files {

namespace stdfs = std::filesystem;

namespace {

// How many taken names a claim passes before it gives up; free_name itself looks much further.
constexpr int kClaimAttempts = 64;

}  // namespace

std::string error_text(const fs::FsError& error) {
    if (error.kind == fs::FsError::Kind::Io) return os_error_text(error.code);
    return error.display();
}

std::string error_text(std::error_code ec) { return os_error_text(ec); }

std::expected<stdfs::path, std::string> claim_by_rename(const stdfs::path& staged, const stdfs::path& target) {
    stdfs::path candidate = target;
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        auto renamed = fs::rename_no_replace(staged, candidate);
        if (renamed) return candidate;
        if (renamed.error().code != std::errc::file_exists) return std::unexpected(error_text(renamed.error()));
        auto next = fs::free_name(target.parent_path(), target.filename().string(), fs::NameStyle::Hyphen);
        if (!next) return std::unexpected(error_text(next.error()));
        candidate = std::move(*next);
    }
    return std::unexpected(fs::FsError{fs::FsError::Kind::NoFreeName, {}}.display());
}

std::expected<ClaimedFile, std::string> create_exclusive(const stdfs::path& target) {
    stdfs::path candidate = target;
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        int fd;
        do {
            fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) return ClaimedFile{fs::Descriptor(fd), candidate};
        if (errno != EEXIST) return std::unexpected(os_error_text({errno, std::system_category()}));
        auto next = fs::free_name(target.parent_path(), target.filename().string(), fs::NameStyle::Hyphen);
        if (!next) return std::unexpected(error_text(next.error()));
        candidate = std::move(*next);
    }
    return std::unexpected(fs::FsError{fs::FsError::Kind::NoFreeName, {}}.display());
}

std::expected<void, std::string> write_all(const fs::Descriptor& descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text({errno, std::system_category()}));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}


}  // namespace nuvra::office_files
