#include "office/office_files.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/errors.hpp"

namespace nuvra::office_files {

std::string error_text(const fs::FsError& error) {
    if (error.kind == fs::FsError::Kind::Io) return os_error_text(error.code);
    return error.display();
}

std::string error_text(std::error_code ec) { return os_error_text(ec); }

std::expected<WrittenFile, std::string> put_written(const Destination& place, Destination::NewFile& made) {
    struct stat info {};
    if (::fstat(made.file.fd().get(), &info) != 0) return std::unexpected(error_text(fs::FsError::io_errno(errno)));
    auto path = place.put(made, FreeNames{fs::NameStyle::Hyphen});
    if (!path) return std::unexpected(error_text(path.error()));
    return WrittenFile{std::move(*path), static_cast<std::uint64_t>(info.st_size), std::move(made.file.fd())};
}

}  // namespace nuvra::office_files
