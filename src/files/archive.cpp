#include "files/archive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "common/c_handle.hpp"
#include "common/fs.hpp"

namespace nuvra::archive {

namespace stdfs = std::filesystem;

namespace {

// zlib's default level, the one zip(1) uses; libzip's own default is the slowest, level 9.
constexpr zip_uint32_t kDeflateLevel = 6;

using Json = json_record::Json;

constexpr std::string_view kTooManyEntries = "archive has too many entries";
constexpr std::string_view kTooLarge = "extracted content exceeds 20GB";
constexpr std::string_view kOverflow = "archive size overflow";
constexpr std::string_view kUnsafePath = "archive contains an unsafe path";
constexpr std::string_view kExceedsDeclared = "archive entry exceeds its declared size";
constexpr std::string_view kTooManyFiles = "too many input files";
constexpr std::string_view kNoLinks = "symbolic links are not archived";
constexpr std::string_view kOnlyFiles = "only files and folders are archived";
constexpr std::string_view kTooLargeForZip = "file is too large for a ZIP entry without Zip64";
constexpr std::size_t kCopyBuffer = 256 * 1024;
constexpr std::size_t kWriteBuffer = 1024 * 1024;
// 1 January 1980 00:00:00 in MS-DOS form.
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;

std::unexpected<DataToolError> archive_error(std::string_view message) {
    return std::unexpected(DataToolError::archive(std::string(message)));
}
std::unexpected<DataToolError> io_errno(int error_number) {
    return std::unexpected(DataToolError::io({error_number, std::system_category()}));
}

std::string zip_message(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return message;
}

using ZipHandle = CHandle<zip_t, zip_discard>;

// The archive read through the opened file itself (its descriptor's own path, a reading of its own).
DataToolResult<ZipHandle> open_reader(const fs::OpenedFile& file) {
    const int fd = ::open(file.reopen_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return io_errno(errno);
    int code = ZIP_ER_OK;
    zip_t* archive = zip_fdopen(fd, ZIP_RDONLY, &code);
    if (archive == nullptr) {
        ::close(fd);  // only a successful open takes the descriptor over
        return archive_error(zip_message(code));
    }
    return ZipHandle(archive);
}

// The entry's stored facts; an entry that cannot be read (encrypted, an unknown method) is refused as
// opening it would be.
DataToolResult<zip_stat_t> entry_stat(zip_t* archive, zip_uint64_t index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0) return archive_error(zip_strerror(archive));
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE)
        return archive_error(zip_message(ZIP_ER_NOPASSWD));
    if ((stat.valid & ZIP_STAT_COMP_METHOD) != 0 && zip_compression_method_supported(stat.comp_method, 0) == 0)
        return archive_error(zip_message(ZIP_ER_COMPNOTSUPP));
    if ((stat.valid & ZIP_STAT_NAME) == 0 || (stat.valid & ZIP_STAT_SIZE) == 0)
        return archive_error(zip_message(ZIP_ER_INCONS));
    return stat;
}

bool folder_entry(std::string_view name) { return name.ends_with('/') || name.ends_with('\\'); }

// ------------------------------------------------------------------ unpacking

DataToolResult<void> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return io_errno(errno);
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

// The folders of an extraction, below the folder it made: each reached from there one name at a time,
// made where missing, never through a link, so that a folder swapped for a link meanwhile sends no entry
// out of the extraction's folder. The folder the last entry went to stays open for the next one. What the
// extraction makes is noted in `made`, the extraction's folder, whose clean-up removes that alone.
class UnpackFolders {
  public:
    UnpackFolders(const fs::Descriptor& top, std::optional<fs::MadeItem>& made) : top_(top), made_(made) {}

    fs::MadeItem& made() { return *made_; }

    // The folder that `names` lead to below the extraction's folder, made where missing.
    DataToolResult<int> folder(const std::vector<std::string>& names) {
        if (open_.get() >= 0 && names == names_) return open_.get();
        auto opened = fs::make_folders_beneath(top_.get(), names, &made_);
        if (!opened) return std::unexpected(DataToolError::io(opened.error().code));
        open_ = std::move(*opened);
        names_ = names;
        return open_.get();
    }

  private:
    const fs::Descriptor& top_;
    std::optional<fs::MadeItem>& made_;
    fs::Descriptor open_;
    std::vector<std::string> names_;
};

// Where an entry goes below the extraction's folder: the folders its name leads through and, for a file,
// its own name.
struct EntryPlace {
    std::vector<std::string> folders;
    std::string name;
};

// The place of the safe entry name `entry`, as joining it to the destination names it: empty parts and "."
// are dropped, and ".." goes back up (the safe-name rule keeps it inside), the folder it leaves made on the
// way ("a/../b.txt" makes the empty folder a). A file's own name is its last part, which must be a name.
DataToolResult<EntryPlace> entry_place(std::string_view entry, bool folder, UnpackFolders& folders) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= entry.size();) {
        const std::size_t slash = std::min(entry.find('/', at), entry.size());
        parts.emplace_back(entry.substr(at, slash - at));
        at = slash + 1;
    }
    EntryPlace place;
    if (!folder) {
        if (!fs::plain_name(parts.back())) return io_errno(EINVAL);
        place.name = std::move(parts.back());
        parts.pop_back();
    }
    for (std::string& part : parts) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (auto left = folders.folder(place.folders); !left) return std::unexpected(left.error());
            place.folders.pop_back();
            continue;
        }
        place.folders.push_back(std::move(part));
    }
    return place;
}

// The files an extraction wrote so far: by the path each entry's name leads to below the extraction's
// folder ("a/../b.txt" is "b.txt"), the name its content went to in that folder.
using WrittenFiles = std::map<std::string, std::string>;

// The file an entry is written to. The same name again is the later copy of that entry, as a ZIP appends
// updates: it replaces what the earlier one wrote. A name that something else took already (another
// entry's name under another spelling, on a file system that ignores case: "Data.txt" and "data.txt" on
// vfat) is never written over: the entry takes the first free name, "data (1).txt".
DataToolResult<fs::Descriptor> create_entry_file(int folder, const EntryPlace& place, WrittenFiles& written) {
    std::string key;
    for (const std::string& name : place.folders) key += name + "/";
    key += place.name;
    if (const auto earlier = written.find(key); earlier != written.end()) {
        fs::Descriptor out(
            ::openat(folder, earlier->second.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
        if (out.get() < 0) return io_errno(errno);
        return out;
    }
    constexpr int kAttempts = 100;  // names taken between the look and the create
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto name = fs::free_name_at(folder, place.name, fs::NameStyle::Parentheses, 1,
                                     file_tools::kRenameCandidates);
        if (!name) {
            if (name.error().kind == fs::FsError::Kind::NoFreeName) return io_errno(EEXIST);
            return std::unexpected(DataToolError::io(name.error().code));
        }
        fs::Descriptor out(
            ::openat(folder, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (out.get() >= 0) {
            written.emplace(std::move(key), std::move(*name));
            return out;
        }
        if (errno != EEXIST) return io_errno(errno);
    }
    return io_errno(EEXIST);
}

// Streams one entry into a new file at its place. An entry that yields more than it declares is stopped
// before the surplus is written: the size limit counts declared sizes.
DataToolResult<void> unpack_entry(zip_t* archive, zip_uint64_t index, const zip_stat_t& stat,
                                  const EntryPlace& place, UnpackFolders& folders, WrittenFiles& written,
                                  std::vector<char>& buffer) {
    auto folder = folders.folder(place.folders);
    if (!folder) return std::unexpected(folder.error());
    auto out = create_entry_file(*folder, place, written);
    if (!out) return std::unexpected(out.error());
    folders.made().note(out->get());
    zip_file_t* entry = zip_fopen_index(archive, index, 0);
    if (entry == nullptr) return archive_error(zip_strerror(archive));
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> closer(entry, &zip_fclose);
    std::uint64_t remaining = stat.size;
    while (true) {
        const zip_int64_t got = zip_fread(entry, buffer.data(), buffer.size());
        if (got < 0) return std::unexpected(DataToolError::io_text(zip_file_strerror(entry)));
        if (got == 0) break;
        if (static_cast<std::uint64_t>(got) > remaining) return archive_error(kExceedsDeclared);
        remaining -= static_cast<std::uint64_t>(got);
        if (auto put = write_all(out->get(), buffer.data(), static_cast<std::size_t>(got)); !put) return put;
    }
    if (out->close() != 0) return io_errno(errno);
    return {};
}

DataToolResult<zip_int64_t> checked_entries(zip_t* archive) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) return archive_error(zip_strerror(archive));
    if (static_cast<std::uint64_t>(count) > kMaxEntries) return archive_error(kTooManyEntries);
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        auto stat = entry_stat(archive, static_cast<zip_uint64_t>(i));
        if (!stat) return std::unexpected(stat.error());
        if (stat->size > std::numeric_limits<std::uint64_t>::max() - total) return archive_error(kOverflow);
        total += stat->size;
    }
    if (total > kMaxUnpackedBytes) return archive_error(kTooLarge);
    return count;
}

// Unpacks the archive into the open folder `destination` (made as `made`), every entry below it.
DataToolResult<zip_int64_t> unpack(const fs::OpenedFile& source, const fs::Descriptor& destination,
                                   std::optional<fs::MadeItem>& made) {
    auto archive = open_reader(source);
    if (!archive) return std::unexpected(archive.error());
    auto count = checked_entries(archive->get());
    if (!count) return count;
    std::vector<char> buffer(kCopyBuffer);
    UnpackFolders folders(destination, made);
    WrittenFiles written;
    for (zip_int64_t i = 0; i < *count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        auto stat = entry_stat(archive->get(), index);
        if (!stat) return std::unexpected(stat.error());
        const std::string_view name = stat->name;
        if (!safe_entry_name(name)) return archive_error(kUnsafePath);
        auto place = entry_place(name, folder_entry(name), folders);
        if (!place) return std::unexpected(place.error());
        if (folder_entry(name)) {
            if (auto entered = folders.folder(place->folders); !entered) return std::unexpected(entered.error());
            continue;
        }
        if (auto unpacked = unpack_entry(archive->get(), index, *stat, *place, folders, written, buffer);
            !unpacked)
            return std::unexpected(unpacked.error());
    }
    return count;
}

// ------------------------------------------------------------------ packing

// What the sources of one packing share: the first I/O failure met while libzip reads or writes.
struct PackContext {
    std::optional<std::error_code> io_failure;

    zip_int64_t fail(zip_error_t* error, int zip_code, int error_number) {
        if (!io_failure) io_failure = std::error_code(error_number, std::system_category());
        zip_error_set(error, zip_code, error_number);
        return -1;
    }
};

// The archive being written: libzip writes through here into the temporary file, buffered.
struct Sink {
    int fd;
    PackContext* context;
    std::vector<char> pending;
    zip_error_t error{};

    bool flush() {
        std::size_t done = 0;
        while (done < pending.size()) {
            const ssize_t written = ::write(fd, pending.data() + done, pending.size() - done);
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) return false;
            done += static_cast<std::size_t>(written);
        }
        pending.clear();
        return true;
    }
};

zip_int64_t sink_callback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* sink = static_cast<Sink*>(userdata);
    switch (command) {
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
                ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE,
                ZIP_SOURCE_REMOVE, -1);
        case ZIP_SOURCE_BEGIN_WRITE:
            sink->pending.clear();
            if (::ftruncate(sink->fd, 0) != 0 || ::lseek(sink->fd, 0, SEEK_SET) < 0)
                return sink->context->fail(&sink->error, ZIP_ER_WRITE, errno);
            return 0;
        case ZIP_SOURCE_WRITE: {
            const auto* bytes = static_cast<const char*>(data);
            sink->pending.insert(sink->pending.end(), bytes, bytes + length);
            if (sink->pending.size() >= kWriteBuffer && !sink->flush())
                return sink->context->fail(&sink->error, ZIP_ER_WRITE, errno);
            return static_cast<zip_int64_t>(length);
        }
        case ZIP_SOURCE_SEEK_WRITE: {
            auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &sink->error);
            if (args == nullptr) return -1;
            if (!sink->flush() || ::lseek(sink->fd, args->offset, args->whence) < 0)
                return sink->context->fail(&sink->error, ZIP_ER_SEEK, errno);
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE: {
            const off_t at = ::lseek(sink->fd, 0, SEEK_CUR);
            if (at < 0) return sink->context->fail(&sink->error, ZIP_ER_TELL, errno);
            return static_cast<zip_int64_t>(at) + static_cast<zip_int64_t>(sink->pending.size());
        }
        case ZIP_SOURCE_COMMIT_WRITE:
            if (!sink->flush()) return sink->context->fail(&sink->error, ZIP_ER_WRITE, errno);
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &sink->error);
            if (stat == nullptr) return -1;
            zip_stat_init(stat);
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&sink->error, data, length);
        case ZIP_SOURCE_ROLLBACK_WRITE:
        case ZIP_SOURCE_REMOVE:
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_READ:
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_SEEK:
        case ZIP_SOURCE_TELL:
        case ZIP_SOURCE_FREE: return 0;
        default: zip_error_set(&sink->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

// One packed file, opened only while libzip copies it (never through a link anywhere in its path), so a
// packing of many files holds one descriptor at a time.
struct FileSource {
    stdfs::path path;
    std::uint64_t size;
    PackContext* context;
    fs::Descriptor fd;
    zip_error_t error{};

    ~FileSource() { zip_error_fini(&error); }
};

zip_int64_t file_callback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* file = static_cast<FileSource*>(userdata);
    switch (command) {
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
        case ZIP_SOURCE_OPEN: {
            // The walk's path lies below a checked canonical source: with no link anywhere in it, it
            // still leads there, or the open is refused.
            auto opened = fs::open_regular(file->path, fs::Links::Refused);
            if (!opened) return file->context->fail(&file->error, ZIP_ER_OPEN, opened.error().code.value());
            file->fd = std::move(opened->fd);
            return 0;
        }
        case ZIP_SOURCE_READ: {
            while (true) {
                const ssize_t got = ::read(file->fd.get(), data, length);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) return file->context->fail(&file->error, ZIP_ER_READ, errno);
                return got;
            }
        }
        case ZIP_SOURCE_CLOSE: file->fd = fs::Descriptor(); return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &file->error);
            if (stat == nullptr) return -1;
            zip_stat_init(stat);
            stat->size = file->size;
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&file->error, data, length);
        case ZIP_SOURCE_FREE: delete file; return 0;
        default: zip_error_set(&file->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

// What a packing walk must leave out: the archive being written (by file identity, whatever its name)
// and the destination it will be renamed to. Packing the folder that receives the archive would
// otherwise read the archive into itself while it grows.
struct PackOutput {
    dev_t device = 0;
    ino_t inode = 0;
    stdfs::path destination;
};

class Packer {
  public:
    Packer(zip_t* archive, PackContext& context, const PackOutput& output)
        : archive_(archive), context_(&context), output_(&output) {}

    std::uint64_t files() const { return files_; }

    // Packs `source` and, for a folder, everything below it, named relative to the source's parent: the
    // folder is walked from the descriptor it was opened with, each folder below it opened by name without
    // following a link, a folder met before its content and its whole content before the next item beside
    // it. What the source's path names meanwhile is never listed.
    DataToolResult<void> pack(const fs::OpenedItem& source) {
        const stdfs::path base = source.path.parent_path();
        if (auto added = add(source.path, base, source.info); !added) return added;
        if (!S_ISDIR(source.info.st_mode)) return {};
        auto top = fs::open_folder(source);
        if (!top) return std::unexpected(DataToolError::io(top.error().code));
        struct Level {
            std::unique_ptr<DIR, int (*)(DIR*)> listing;
            stdfs::path path;
        };
        std::vector<Level> levels;
        const auto enter = [&](const fs::Descriptor& folder, stdfs::path path) -> DataToolResult<void> {
            const int own = ::dup(folder.get());
            DIR* listing = own < 0 ? nullptr : ::fdopendir(own);
            if (listing == nullptr) {
                const int error_number = errno;
                if (own >= 0) ::close(own);
                return io_errno(error_number);
            }
            levels.push_back({{listing, &::closedir}, std::move(path)});
            return {};
        };
        if (auto entered = enter(*top, source.path); !entered) return entered;
        while (!levels.empty()) {
            DIR* listing = levels.back().listing.get();
            errno = 0;
            const dirent* entry = ::readdir(listing);
            if (entry == nullptr) {
                if (errno != 0) return io_errno(errno);
                levels.pop_back();
                continue;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat info {};
            if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                return io_errno(errno);
            stdfs::path item = levels.back().path / std::string(name);
            if (auto added = add(item, base, info); !added) return added;
            if (!S_ISDIR(info.st_mode)) continue;
            const fs::Descriptor below(
                ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (below.get() < 0) return io_errno(errno);
            if (auto entered = enter(below, std::move(item)); !entered) return entered;
        }
        return {};
    }

  private:
    // `info` describes the item itself (a link is not followed).
    DataToolResult<void> add(const stdfs::path& item, const stdfs::path& base, const struct stat& info) {
        if ((info.st_dev == output_->device && info.st_ino == output_->inode) || item == output_->destination)
            return {};
        if (S_ISLNK(info.st_mode)) return archive_error(kNoLinks);
        const std::string name =
            entry_name(item, item.lexically_relative(base).native(), S_ISDIR(info.st_mode));

        zip_int64_t index = -1;
        if (S_ISDIR(info.st_mode)) {
            index = zip_dir_add(archive_, name.c_str(), ZIP_FL_ENC_UTF_8);
            if (index < 0) return archive_error(zip_strerror(archive_));
        } else if (S_ISREG(info.st_mode)) {
            const auto size = static_cast<std::uint64_t>(info.st_size);
            // Without the Zip64 extension an entry holds at most 4 GiB - 1.
            if (size > std::numeric_limits<std::uint32_t>::max())
                return archive_error(kTooLargeForZip);
            auto* file = new FileSource{item, size, context_, fs::Descriptor(), {}};
            zip_error_init(&file->error);
            zip_error_t error;
            zip_error_init(&error);
            zip_source_t* source = zip_source_function_create(&file_callback, file, &error);
            if (source == nullptr) {
                delete file;
                std::string message = zip_error_strerror(&error);
                zip_error_fini(&error);
                return archive_error(message);
            }
            zip_error_fini(&error);
            index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
            if (index < 0) {
                zip_source_free(source);
                return archive_error(zip_strerror(archive_));
            }
            if (zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                         kDeflateLevel) != 0)
                return archive_error(zip_strerror(archive_));
            if (++files_ > kMaxPackedFiles) return archive_error(kTooManyFiles);
        } else {
            // A pipe would block the reader for good; devices and sockets hold no file content.
            return archive_error(kOnlyFiles);
        }
        if (zip_file_set_dostime(archive_, static_cast<zip_uint64_t>(index), kDosTime, kDosDate, 0) != 0)
            return archive_error(zip_strerror(archive_));
        return {};
    }

    // The entry name of `item`, at `relative` (its bytes) below the base. Entry names are UTF-8: a name
    // that is not is stored as the listings show it, so GBK names keep their Chinese text. Two names on
    // disk may show alike ("inv\xff.txt" and "inv\uFFFDFF.txt", GBK bytes and their UTF-8 twin): the one
    // that is not UTF-8 yields to a neighbour truly named so, and whichever comes second takes the first
    // free "name (n).ext", so both go in. The same path twice (two sources of one name) keeps its name,
    // and the archive refuses it.
    std::string entry_name(const stdfs::path& item, const std::string& relative, bool folder) {
        const stdfs::path relative_path(relative);
        const std::string parent = relative_path.parent_path().native();
        const auto above = folder_names_.find(parent);
        const std::string prefix = parent.empty()                 ? std::string()
                                   : above != folder_names_.end() ? above->second + "/"
                                                                  : fs::path_text(parent) + "/";
        const std::string stored = item.filename().native();
        std::string own = fs::display_name(stored);
        const bool yields = own != stored && !fs::names_nothing((item.parent_path() / own).native());
        std::ranges::replace(own, '\\', '/');
        const auto taken = [&](const std::string& name) {
            const auto used = used_names_.find(name);
            return used != used_names_.end() && used->second != relative;
        };
        std::string name = prefix + own;
        if (yields || taken(name)) {
            for (unsigned n = 1; n <= file_tools::kRenameCandidates; ++n) {
                const std::string numbered = fs::numbered_name(own, n, fs::NameStyle::Parentheses);
                name = prefix + numbered;
                if (!used_names_.contains(name) &&
                    fs::names_nothing((item.parent_path() / numbered).native()))
                    break;
            }
        }
        used_names_.emplace(name, relative);
        if (folder) folder_names_[relative] = name;
        return name;
    }

    zip_t* archive_;
    PackContext* context_;
    const PackOutput* output_;
    std::uint64_t files_ = 0;
    // Each entry name given, without a folder's final "/", with the relative path it was given to; and
    // the name each packed folder got, by its relative path, for the names below it.
    std::map<std::string, std::string> used_names_;
    std::map<std::string, std::string> folder_names_;
};

DataToolResult<std::uint64_t> pack(const FileToolService& files, const std::vector<stdfs::path>& sources,
                                   const fs::Descriptor& fd, const stdfs::path& destination) {
    struct stat written{};
    if (::fstat(fd.get(), &written) != 0) return io_errno(errno);
    const PackOutput output{written.st_dev, written.st_ino, destination};

    PackContext context;
    Sink sink{fd.get(), &context, {}, {}};
    zip_error_init(&sink.error);
    struct ErrorFini {
        zip_error_t* error;
        ~ErrorFini() { zip_error_fini(error); }
    } fini{&sink.error};
    sink.pending.reserve(kWriteBuffer);

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* out = zip_source_function_create(&sink_callback, &sink, &error);
    zip_t* opened = out == nullptr ? nullptr : zip_open_from_source(out, ZIP_TRUNCATE, &error);
    if (opened == nullptr) {
        if (out != nullptr) zip_source_free(out);
        std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        return archive_error(message);
    }
    zip_error_fini(&error);
    ZipHandle archive(opened);

    Packer packer(archive.get(), context, output);
    // Each source opened once as it comes, so that a long list holds one descriptor at a time.
    for (const auto& source : sources) {
        auto item = files.open_existing_item(source);
        if (!item) return std::unexpected(DataToolError::file(item.error()));
        if (auto packed = packer.pack(*item); !packed) return std::unexpected(packed.error());
    }
    if (zip_close(archive.get()) != 0) {
        if (context.io_failure) return std::unexpected(DataToolError::io(*context.io_failure));
        return archive_error(zip_strerror(archive.get()));
    }
    archive.release();  // closed
    return packer.files();
}

}  // namespace

bool safe_entry_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return false;
    std::size_t depth = 0;
    while (!name.empty()) {
        const std::size_t slash = name.find('/');
        const std::string_view part = name.substr(0, slash);
        name = slash == std::string_view::npos ? std::string_view{} : name.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (depth == 0) return false;
            --depth;
        } else {
            ++depth;
        }
    }
    return true;
}

DataToolResult<DataToolOutput> list(const FileToolService& files, const DataToolRequest& request) {
    auto source = data_tools::opened_source(files, request);
    if (!source) return std::unexpected(source.error());
    auto archive = open_reader(*source);
    if (!archive) return std::unexpected(archive.error());
    const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
    if (count < 0) return archive_error(zip_strerror(archive->get()));
    const auto total = static_cast<std::uint64_t>(count);
    Json entries = Json::array();
    for (std::uint64_t i = 0; i < std::min(total, kMaxEntries); ++i) {
        auto stat = entry_stat(archive->get(), i);
        if (!stat) return std::unexpected(stat.error());
        entries.push_back(Json{{"name", stat->name}, {"sizeBytes", stat->size}, {"isDirectory", folder_entry(stat->name)}});
    }
    const std::uint64_t listed = entries.size();
    return data_tools::result("archive_list", source->path, std::nullopt, listed,
                              Json{{"entries", std::move(entries)}, {"truncated", total > kMaxEntries}});
}

DataToolResult<DataToolOutput> extract(const FileToolService& files, const DataToolRequest& request) {
    auto source = data_tools::opened_source(files, request);
    if (!source) return std::unexpected(source.error());
    auto destination = data_tools::resolved_destination(files, request);
    if (!destination) return std::unexpected(destination.error());
    // The folders made above the destination on the way go again with it when the extraction fails.
    std::optional<fs::MadeItem> above;
    const auto undo_above = [&] {
        if (above) std::ignore = fs::remove_made(*above);
    };
    auto parent = data_tools::destination_folder(*destination, &above);
    if (!parent) return std::unexpected(parent.error());
    // Made here and by this call alone (anything at all standing there, a dangling link too, is refused),
    // and kept open: the entries go below it, and a failure removes through that descriptor, never by its
    // path, what the extraction made there, and the folder once nothing else is left in it.
    if (::mkdirat(parent->get(), destination->name.c_str(), 0777) != 0) {
        const int error_number = errno;
        undo_above();
        if (error_number == EEXIST)
            return std::unexpected(
                DataToolError::invalid_argument(std::string(data_tools::kDestinationExists)));
        return io_errno(error_number);
    }
    fs::Descriptor top(
        ::openat(parent->get(), destination->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto top_item = top.get() < 0 ? std::unexpected(fs::FsError::io_errno(errno))
                                  : fs::made_item(parent->get(), destination->name, top.get());
    if (!top_item) {
        undo_above();
        return std::unexpected(DataToolError::io(top_item.error().code));
    }
    std::optional<fs::MadeItem> made = std::move(*top_item);
    auto count = unpack(*source, top, made);
    if (!count) {
        std::ignore = fs::remove_made(*made);
        undo_above();
        return std::unexpected(count.error());
    }
    return data_tools::result("archive_extract", source->path, destination->path,
                              static_cast<std::uint64_t>(*count), Json::object());
}

DataToolResult<DataToolOutput> create(const FileToolService& files, const DataToolRequest& request) {
    if (!request.sources || request.sources->empty())
        return std::unexpected(DataToolError::invalid_argument("sources are required"));
    std::vector<stdfs::path> sources;
    for (const auto& text : *request.sources) {
        auto resolved = files.resolve_existing(text);
        if (!resolved) return std::unexpected(DataToolError::file(resolved.error()));
        sources.push_back(std::move(*resolved));
    }
    auto destination = data_tools::resolved_destination(files, request);
    if (!destination) return std::unexpected(destination.error());
    auto folder = data_tools::prepare_new_file(*destination);
    if (!folder) return std::unexpected(folder.error());
    auto temporary = data_tools::open_temporary(*folder, *destination, "zip.part");
    if (!temporary) return std::unexpected(temporary.error());
    auto files_packed = pack(files, sources, temporary->fd(), destination->path);
    if (!files_packed) return std::unexpected(files_packed.error());
    if (temporary->fd().close() != 0) return io_errno(errno);
    if (auto committed = data_tools::commit_temporary(*temporary, *folder, *destination); !committed)
        return std::unexpected(committed.error());
    return data_tools::result("archive_create", std::nullopt, destination->path, *files_packed,
                              Json::object());
}

}  // namespace nuvra::archive
