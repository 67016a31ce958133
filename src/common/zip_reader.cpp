#include "common/zip_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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

struct ZipEntry::File {
    zip_file_t* handle = nullptr;
    ~File() {
        if (handle) zip_fclose(handle);
    }
};

ZipEntry::ZipEntry(std::unique_ptr<File> file, std::string name, std::uint64_t max_bytes)
    : file_(std::move(file)), name_(std::move(name)), max_bytes_(max_bytes) {}
ZipEntry::ZipEntry(ZipEntry&&) noexcept = default;
ZipEntry& ZipEntry::operator=(ZipEntry&&) noexcept = default;
ZipEntry::~ZipEntry() = default;

Result<std::size_t> ZipEntry::read_some(std::string& out, std::size_t at_most) {
    if (finished_ || at_most == 0) return 0;
    const std::size_t old_size = out.size();
    out.resize(old_size + at_most);
    const zip_int64_t got = zip_fread(file_->handle, out.data() + old_size, at_most);
    if (got < 0) {
        out.resize(old_size);
        return std::unexpected(ZipError{ZipError::Kind::Read, {}, zip_file_strerror(file_->handle)});
    }
    const auto length = static_cast<std::uint64_t>(got);
    out.resize(old_size + static_cast<std::size_t>(length));
    if (length == 0) {
        finished_ = true;
        return 0;
    }
    if (length > max_bytes_ - produced_) {
        out.resize(old_size);
        return std::unexpected(
            ZipError{ZipError::Kind::TooLarge, {}, fmt::format("entry exceeds {} bytes: {}", max_bytes_, name_)});
    }
    produced_ += length;
    return static_cast<std::size_t>(length);
}

Result<ZipEntry> ZipReader::open_entry(std::string_view name, std::uint64_t max_bytes) const {
    const std::string key(name);
    const zip_int64_t index = zip_name_locate(archive_->handle, key.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0)
        return std::unexpected(
            ZipError{ZipError::Kind::NotFound, {}, fmt::format("file not found in archive: {}", name)});
    auto file = std::make_unique<ZipEntry::File>();
    file->handle = zip_fopen_index(archive_->handle, static_cast<zip_uint64_t>(index), 0);
    if (!file->handle) return std::unexpected(ZipError{ZipError::Kind::Read, {}, zip_strerror(archive_->handle)});
    return ZipEntry(std::move(file), key, max_bytes);
}

Result<std::string> ZipReader::read(std::string_view name, std::uint64_t max_bytes) const {
    auto entry = open_entry(name, max_bytes);
    if (!entry) return std::unexpected(std::move(entry.error()));
    std::string out;
    for (;;) {
        auto got = entry->read_some(out, kChunk);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) return out;
    }
}

}  // namespace nuvra::zip
