#pragma once

// Reading single entries of a ZIP archive (Office packages and the like) into memory, whole or piece by
// piece so that a reader needing only the start of an entry stops inflating there.
//
// Each entry is inflated in pieces and the bytes actually produced are counted, so an entry that claims
// to be small but inflates to gigabytes is stopped at the caller's bound instead of exhausting memory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace nuvra::zip {

// The default bound of one inflated entry: 256 MiB.
inline constexpr std::uint64_t kMaxEntryBytes = 268'435'456;

struct ZipError {
    enum class Kind {
        Open,        // the file could not be opened; `code` says why
        NotArchive,  // the file is no readable ZIP archive
        NotFound,    // the archive has no entry of that name
        Read,        // inflating the entry failed (corrupt data, checksum)
        TooLarge,    // the entry inflates to more bytes than the bound
    };
    Kind kind = Kind::Read;
    std::error_code code;  // set for Open
    std::string message;   // the reader's message (the operating system's for Open)

    std::string display() const { return message; }
};

template <typename T>
using Result = std::expected<T, ZipError>;

// One entry being inflated. It borrows the archive, which must outlive it.
class ZipEntry {
  public:
    ZipEntry(ZipEntry&&) noexcept;
    ZipEntry& operator=(ZipEntry&&) noexcept;
    ~ZipEntry();

    // Appends up to `at_most` further inflated bytes to `out`; 0 at the end of the entry. More than the
    // entry's bound in all is TooLarge.
    Result<std::size_t> read_some(std::string& out, std::size_t at_most);
    bool finished() const { return finished_; }

  private:
    friend class ZipReader;
    struct File;
    ZipEntry(std::unique_ptr<File> file, std::string name, std::uint64_t max_bytes);
    std::unique_ptr<File> file_;
    std::string name_;
    std::uint64_t max_bytes_ = 0;
    std::uint64_t produced_ = 0;
    bool finished_ = false;
};

class ZipReader {
  public:
    static Result<ZipReader> open(const std::filesystem::path& path);

    ZipReader(ZipReader&&) noexcept;
    ZipReader& operator=(ZipReader&&) noexcept;
    ~ZipReader();

    bool contains(std::string_view name) const;
    // The whole entry `name` (matched exactly). More than `max_bytes` inflated bytes is TooLarge.
    Result<std::string> read(std::string_view name, std::uint64_t max_bytes = kMaxEntryBytes) const;
    // The entry `name` opened for reading in pieces, bounded like read().
    Result<ZipEntry> open_entry(std::string_view name, std::uint64_t max_bytes = kMaxEntryBytes) const;

  private:
    struct Archive;
    explicit ZipReader(std::unique_ptr<Archive> archive);
    std::unique_ptr<Archive> archive_;
};

}  // namespace nuvra::zip
