#include "common/zip_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <zip.h>

#include "common/errors.hpp"

namespace nuvra::zip {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::string libzip_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

struct FileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

struct ZipReader::Archive {
    zip_t* handle = nullptr;
    ~Archive() {
        if (handle) zip_discard(handle);
    }
};

ZipReader::ZipReader(std::unique_ptr<Archive> archive) : archive_(std::move(archive)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const std::error_code code(errno, std::system_category());
        return std::unexpected(ZipError{ZipError::Kind::Open, code, os_error_text(code)});
    }
    int code = 0;
    zip_t* handle = zip_fdopen(fd, ZIP_RDONLY, &code);
    if (!handle) {
        ::close(fd);  // zip_fdopen keeps the descriptor only when it succeeds
        return std::unexpected(ZipError{ZipError::Kind::NotArchive, {}, libzip_text(code)});
    }
    auto archive = std::make_unique<Archive>();
    archive->handle = handle;
    return ZipReader(std::move(archive));
}

bool ZipReader::contains(std::string_view name) const {
    return zip_name_locate(archive_->handle, std::string(name).c_str(), ZIP_FL_ENC_RAW) >= 0;
}

Result<std::string> ZipReader::read(std::string_view name, std::uint64_t max_bytes) const {
    const std::string key(name);
    const zip_int64_t index = zip_name_locate(archive_->handle, key.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0)
        return std::unexpected(
            ZipError{ZipError::Kind::NotFound, {}, fmt::format("file not found in archive: {}", name)});
    std::unique_ptr<zip_file_t, FileCloser> file(
        zip_fopen_index(archive_->handle, static_cast<zip_uint64_t>(index), 0));
    if (!file)
        return std::unexpected(ZipError{ZipError::Kind::Read, {}, zip_strerror(archive_->handle)});

    std::string out;
    std::vector<char> buffer(kChunk);
    for (;;) {
        const zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
        if (got < 0) return std::unexpected(ZipError{ZipError::Kind::Read, {}, zip_file_strerror(file.get())});
        if (got == 0) break;
        const auto length = static_cast<std::uint64_t>(got);
        if (length > max_bytes - out.size())
            return std::unexpected(
                ZipError{ZipError::Kind::TooLarge, {}, fmt::format("entry exceeds {} bytes: {}", max_bytes, name)});
        out.append(buffer.data(), static_cast<std::size_t>(length));
    }
    return out;
}

}  // namespace nuvra::zip
