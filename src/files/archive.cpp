#include "files/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <limits>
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

// Streams one entry into `target`. An entry that yields more than it declares is stopped before the
// surplus is written: the size limit counts declared sizes.
DataToolResult<void> unpack_entry(zip_t* archive, zip_uint64_t index, const zip_stat_t& stat,
                                  const stdfs::path& target, std::vector<char>& buffer) {
    std::error_code ec;
    stdfs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(DataToolError::io(ec));
    fs::Descriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) return io_errno(errno);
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
        if (auto written = write_all(out.get(), buffer.data(), static_cast<std::size_t>(got)); !written)
            return written;
    }
    if (out.close() != 0) return io_errno(errno);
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

DataToolResult<zip_int64_t> unpack(const fs::OpenedFile& source, const stdfs::path& destination) {
    auto archive = open_reader(source);
    if (!archive) return std::unexpected(archive.error());
    auto count = checked_entries(archive->get());
    if (!count) return count;
    std::vector<char> buffer(kCopyBuffer);
    for (zip_int64_t i = 0; i < *count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        auto stat = entry_stat(archive->get(), index);
        if (!stat) return std::unexpected(stat.error());
        const std::string_view name = stat->name;
        if (!safe_entry_name(name)) return archive_error(kUnsafePath);
        const stdfs::path target = destination / stdfs::path(std::string(name));
        if (folder_entry(name)) {
            std::error_code ec;
            stdfs::create_directories(target, ec);
            if (ec) return std::unexpected(DataToolError::io(ec));
            continue;
        }
        if (auto written = unpack_entry(archive->get(), index, *stat, target, buffer); !written)
            return std::unexpected(written.error());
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

    // Packs `source` and, for a folder, everything below it, named relative to the source's parent.
    DataToolResult<void> pack(const stdfs::path& source) {
        const stdfs::path base = source.parent_path();
        if (auto added = add(source, base); !added) return added;
        std::error_code ec;
        if (!stdfs::is_directory(stdfs::symlink_status(source, ec))) return {};
        stdfs::recursive_directory_iterator walk(source, ec);
        for (; !ec && walk != stdfs::recursive_directory_iterator(); walk.increment(ec))
            if (auto added = add(walk->path(), base); !added) return added;
        if (ec) return std::unexpected(DataToolError::io_text(ec.message()));
        return {};
    }

  private:
    DataToolResult<void> add(const stdfs::path& item, const stdfs::path& base) {
        struct stat info{};
        if (::lstat(item.c_str(), &info) != 0) return io_errno(errno);
        if ((info.st_dev == output_->device && info.st_ino == output_->inode) || item == output_->destination)
            return {};
        if (S_ISLNK(info.st_mode)) return archive_error(kNoLinks);
        // Entry names are UTF-8: a name that is not is stored as the listings show it, so GBK names keep
        // their Chinese text and no two names become one.
        std::string name;
        for (const stdfs::path& part : item.lexically_relative(base)) {
            if (!name.empty()) name.push_back('/');
            name += fs::display_name(part.native());
        }
        std::ranges::replace(name, '\\', '/');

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

    zip_t* archive_;
    PackContext* context_;
    const PackOutput* output_;
    std::uint64_t files_ = 0;
};

DataToolResult<std::uint64_t> pack(const std::vector<stdfs::path>& sources, const fs::Descriptor& fd,
                                   const stdfs::path& destination) {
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
    for (const auto& source : sources)
        if (auto packed = packer.pack(source); !packed) return std::unexpected(packed.error());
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
    const auto exists = [] { return DataToolError::invalid_argument(std::string(data_tools::kDestinationExists)); };
    std::error_code ec;
    if (stdfs::symlink_status(*destination, ec).type() != stdfs::file_type::not_found) return std::unexpected(exists());
    stdfs::create_directories(destination->parent_path(), ec);
    if (ec) return std::unexpected(DataToolError::io(ec));
    // Made here and by this call alone, so the clean-up below never deletes a folder it did not make.
    if (::mkdir(destination->c_str(), 0777) != 0) {
        if (errno == EEXIST) return std::unexpected(exists());
        return io_errno(errno);
    }
    auto count = unpack(*source, *destination);
    if (!count) {
        std::ignore = fs::remove_tree(*destination);
        return std::unexpected(count.error());
    }
    return data_tools::result("archive_extract", source->path, *destination, static_cast<std::uint64_t>(*count),
                              Json::object());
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
    if (auto prepared = data_tools::prepare_new_file(*destination); !prepared) return std::unexpected(prepared.error());
    auto temporary = data_tools::open_temporary(*destination, "zip.part");
    if (!temporary) return std::unexpected(temporary.error());
    auto files_packed = pack(sources, temporary->fd(), *destination);
    if (!files_packed) return std::unexpected(files_packed.error());
    if (temporary->fd().close() != 0) return io_errno(errno);
    if (auto committed = data_tools::commit_temporary(*temporary, *destination); !committed)
        return std::unexpected(committed.error());
    return data_tools::result("archive_create", std::nullopt, *destination, *files_packed, Json::object());
}

}  // namespace nuvra::archive
