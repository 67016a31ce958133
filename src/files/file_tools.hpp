#pragma once

// The gate for every path on the user's disk that a tool or command touches: the authorized roots
// (the workspaces directory first, then the user's roots, kept in authorized-file-roots.json) and the
// single files the user picked in this run.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/fs.hpp"
#include "common/json_record.hpp"
#include "common/lock.hpp"
#include "host/trash.hpp"

namespace nuvra {

class FileToolError {
  public:
    enum class Kind : std::uint8_t {
        InvalidArgument,
        AccessDenied,
        NotFound,
        Conflict,
        TooLarge,
        Io,
        Trash,
        Config,
        LockPoisoned,
    };

    static constexpr std::uint64_t kTextReadLimit = 10'485'760;

    static FileToolError invalid_argument(std::string message) { return {Kind::InvalidArgument, std::move(message)}; }
    // A path is shown as the listings write it (fs::path_text).
    static FileToolError access_denied(const std::filesystem::path& path) {
        return {Kind::AccessDenied, fs::path_text(path)};
    }
    static FileToolError not_found(const std::filesystem::path& path) {
        return {Kind::NotFound, fs::path_text(path)};
    }
    // A path text from outside that names nothing, shown as it was given.
    static FileToolError not_found_as_given(std::string text) { return {Kind::NotFound, std::move(text)}; }
    static FileToolError conflict(const std::filesystem::path& path) {
        return {Kind::Conflict, fs::path_text(path)};
    }
    static FileToolError too_large(std::uint64_t size) { return {Kind::TooLarge, std::to_string(size)}; }
    static FileToolError io(std::error_code code) { return {Kind::Io, code.message()}; }
    static FileToolError io_text(std::string message) { return {Kind::Io, std::move(message)}; }
    static FileToolError trash(std::string message) { return {Kind::Trash, std::move(message)}; }
    static FileToolError config(std::string message) { return {Kind::Config, std::move(message)}; }
    static FileToolError lock_poisoned() { return {Kind::LockPoisoned, {}}; }

    Kind kind() const { return kind_; }
    // The message, path, size or system text the variant carries; empty for LockPoisoned.
    const std::string& detail() const { return detail_; }
    std::string display() const;

    bool operator==(const FileToolError&) const = default;

  private:
    FileToolError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

template <class T>
using FileToolResult = std::expected<T, FileToolError>;

// What a file operation does with a destination that already exists.
enum class ConflictStrategy : std::uint8_t { Error, Skip, Overwrite, Rename };

template <>
struct json_record::EnumTraits<ConflictStrategy> {
    static constexpr std::array<std::string_view, 4> names{"error", "skip", "overwrite", "rename"};
};

// One request of the two file tools.
struct FileToolRequest {
    std::string operation;
    std::optional<std::string> source;
    std::optional<std::string> destination;
    std::optional<std::string> content;
    std::optional<std::string> query;
    std::optional<bool> recursive;
    std::optional<ConflictStrategy> conflict;

    static constexpr std::string_view record_name = "FileToolRequest";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("operation", &FileToolRequest::operation),
                          json_record::field("source", &FileToolRequest::source),
                          json_record::field("destination", &FileToolRequest::destination),
                          json_record::field("content", &FileToolRequest::content),
                          json_record::field("query", &FileToolRequest::query),
                          json_record::field("recursive", &FileToolRequest::recursive),
                          json_record::field("conflict", &FileToolRequest::conflict)};
    }
};

// One listed or found item; size and kind with links followed.
struct FileEntry {
    std::string path;
    std::string name;
    bool is_directory = false;
    std::uint64_t size_bytes = 0;

    static constexpr std::string_view record_name = "FileEntry";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("path", &FileEntry::path), json_record::field("name", &FileEntry::name),
                          json_record::field("isDirectory", &FileEntry::is_directory),
                          json_record::field("sizeBytes", &FileEntry::size_bytes)};
    }
};

struct FileToolOutput {
    std::string operation;
    std::vector<std::string> paths;
    std::uint64_t count = 0;
    std::optional<std::string> content;
    std::vector<FileEntry> entries;
    bool skipped = false;

    static constexpr std::string_view record_name = "FileToolOutput";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("operation", &FileToolOutput::operation),
                          json_record::field("paths", &FileToolOutput::paths),
                          json_record::field("count", &FileToolOutput::count),
                          json_record::field("content", &FileToolOutput::content),
                          json_record::field("entries", &FileToolOutput::entries),
                          json_record::field("skipped", &FileToolOutput::skipped)};
    }
};

// The free name a new file takes when its own is taken: the first free numbered form of it
// (fs::free_name_at with `style`, counting from `first_number`, at most `max_numbers` of them).
struct FreeNames {
    fs::NameStyle style = fs::NameStyle::Hyphen;
    std::uint64_t first_number = 2;
    unsigned max_numbers = 100'000;
};

// Where every door that writes into a folder of the user's puts what it writes: the file and data tools,
// the browser, the material packages, the Office, PDF and presentation files, the designer's, the videos'
// and every copy to the desktop. A destination of a file or data tool is resolved as
// FileToolService::resolve_new resolves it, then reached only from the folder of the root it lies in; one
// of the program's own outputs (`below`) only from the desktop or the workspaces. That folder is opened
// once with no link anywhere in its path. Every folder on the way is opened, or made, below the one above
// it without following a link, and every write, rename and removal goes below the folder that holds the
// item: a folder on the way swapped for a link meanwhile (once or over and over) is refused, never
// followed out of it, and a path answered names where the file really is.
struct Destination {
    fs::Descriptor base;               // the root's folder; for a root itself or a picked file, its parent
    std::vector<std::string> folders;  // plain names from `base` down to the folder that holds the item
    std::string name;                  // the item's own name
    std::filesystem::path path;        // the resolved path, shown in answers
    // False for a root itself or a picked file: only its own name is authorized in the folder holding it.
    bool below_root = true;

    // The folder that holds the item, opened below `base` (ENOENT while a folder on the way is missing).
    fs::Result<fs::Descriptor> open_folder() const;
    // The same, each missing folder made on the way; the first one made goes to `made`
    // (fs::make_folders_beneath).
    fs::Result<fs::Descriptor> make_folder(std::optional<fs::MadeItem>* made = nullptr) const;
    // The item itself as a folder, made where missing together with the folders on the way.
    fs::Result<fs::Descriptor> make_as_folder() const;
    // Whether anything is there, a link followed; a missing folder on the way means nothing is.
    fs::Result<bool> exists() const;
    // The same folder with `other` as the item's name.
    fs::Result<Destination> renamed(const std::string& other) const;

    // A place below `folder`, a folder the program itself writes into, an authorized root or not (the
    // desktop, the workspaces, a folder of theirs): `folder` is resolved as it stands now (a link there is
    // the user's own setting) and opened once with no link anywhere in that resolved path; `relative`,
    // plain names only (else EINVAL), leads from it to the item. `path` is `folder` as given joined with
    // `relative`, the path the callers' answers name. `folder` itself is made by its path when missing.
    static fs::Result<Destination> below(const std::filesystem::path& folder, const std::filesystem::path& relative);
    // `below`, with the folders that hold the item made where missing.
    static fs::Result<Destination> made_below(const std::filesystem::path& folder,
                                              const std::filesystem::path& relative);
    // The item `other` inside this one, a folder.
    fs::Result<Destination> inside(const std::string& other) const;
    // Whether anything stands at the item's name, a dangling link included; a missing folder on the way
    // means nothing does.
    fs::Result<bool> taken() const;
    // This destination while nothing stands at its name, else the same folder with `other` as the name.
    fs::Result<Destination> if_taken(const std::string& other) const;

    // A new file on its way here: the folder that holds the item, made where missing, and a fresh
    // temporary file in it ("<name>.XXXXXX<suffix>", with a "." before it when `hidden`), made there
    // exclusively, never through a link, and removed with the object unless it is put in place.
    struct NewFile {
        fs::Descriptor folder;
        fs::TemporaryFile file;
    };
    fs::Result<NewFile> new_file(std::string_view suffix = ".part", bool hidden = false) const;
    // Puts the written `made` in place without replacing anything: onto the item's name, or, with `free`,
    // onto the first free numbered form of it while that is taken, chosen again as often as a name is
    // taken before the file gets it (EEXIST without `free`). Gives the path the file now has.
    fs::Result<std::filesystem::path> put(NewFile& made, std::optional<FreeNames> free = std::nullopt) const;
    // Gives an item a name in `folder`, the open folder that holds the item: `take(name)` puts it there
    // only while nothing stands at that name (EEXIST otherwise). As put: onto the item's name, or, with
    // `free`, onto the first free numbered form of it while that is taken, chosen again as often as a
    // name is taken before the item gets it. Gives the path the item now has.
    using Take = std::function<fs::Result<void>(const std::string& name)>;
    fs::Result<std::filesystem::path> put_by(int folder, const Take& take,
                                             std::optional<FreeNames> free = std::nullopt) const;
    // A new file holding the bytes of the open file `source` (from offset 0), or `bytes`, put in place.
    fs::Result<std::filesystem::path> put_copy(const fs::Descriptor& source,
                                               std::optional<FreeNames> free = std::nullopt) const;
    fs::Result<std::filesystem::path> put_bytes(std::string_view bytes,
                                                std::optional<FreeNames> free = std::nullopt) const;
    // Writes `bytes` as the item, replacing what stands there (a link is replaced, never followed):
    // fs::write_replacing_at, or fs::write_atomic_at when `durable`.
    fs::Result<void> replace_with(std::string_view bytes, bool durable = false) const;
    // Removes the item, a file or a link, below the folder that holds it; nothing there is fine.
    fs::Result<void> remove_file() const;
    // Moves in the finished file `private_file`, which lies in one of the program's private folders (the
    // data root's temp), without replacing anything (EEXIST); the rename goes below the folder that holds
    // the item, made where missing. Gives the path the file now has.
    fs::Result<std::filesystem::path> move_in(const std::filesystem::path& private_file) const;
};

namespace file_tools {

inline constexpr std::size_t kListLimit = 1000;
inline constexpr std::size_t kSearchLimit = 1000;
inline constexpr unsigned kRenameCandidates = 10'000;

inline constexpr std::string_view kRootsFileName = "authorized-file-roots.json";
inline constexpr std::string_view kTooBroad = "authorized root is too broad";
inline constexpr std::string_view kPrivateData = "authorized root holds the application's private data";

inline constexpr std::string_view kNotRegular = "source is not a regular file";
inline constexpr std::string_view kRootItem =
    "an authorized folder, or a folder holding one, is never replaced, moved or put in the Trash";

// The folder at the canonical `path`, opened for the *at calls (a path handle) with no link anywhere in
// its path; ELOOP where the kernel names what it opened otherwise.
fs::Result<fs::Descriptor> open_folder_as_is(const std::filesystem::path& path);

// How a refusal of fs::open_regular on `path` reads as a file tool error: no regular file is
// InvalidArgument (kNotRegular), a kernel file or a path turned into a link AccessDenied.
FileToolError open_refusal(const fs::FsError& error, const std::filesystem::path& path);

// Equal component by component: repeated separators, a trailing separator and "." components make no
// difference; no case folding.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace file_tools

class FileToolService {
  public:
    // Creates both directories, canonicalises the workspaces directory and loads the stored roots (those
    // that are gone, no directories, or refused as roots are left out for this run).
    // `trash` takes the items that "trash", "overwrite" and moves across volumes put aside.
    static FileToolResult<std::shared_ptr<FileToolService>> create(
        const std::filesystem::path& config_dir, const std::filesystem::path& workspaces_dir,
        std::shared_ptr<host::Trash> trash = host::system_trash());

    const std::filesystem::path& workspace_root() const { return workspace_root_; }
    const std::filesystem::path& config_path() const { return config_path_; }
    // The Trash that takes what the file tools put aside (the file library's desktop deletions too).
    host::Trash& trash() const { return *trash_; }

    // Every root as text, the workspaces directory first.
    FileToolResult<std::vector<std::string>> authorized_roots() const;
    // Succeeds when the canonical path lies inside a root or is a picked file.
    FileToolResult<void> ensure_authorized(const std::filesystem::path& canonical) const;
    // Paths from outside are texts as fs::path_text writes them (a name that is not UTF-8 is escaped) and
    // are read with fs::path_from_text, here and in authorize_root and revoke_root; a refused escape, like
    // a path holding a NUL byte (the system would cut it short), names nothing: resolve_existing and
    // authorize_root answer NotFound, resolve_new InvalidArgument. authorize_selected_files takes paths
    // that the program found on disk, as they are.
    FileToolResult<std::filesystem::path> resolve_existing(const std::filesystem::path& path) const;
    // The regular file an existing path names, resolved as resolve_existing does, then opened once for
    // reading (fs::open_regular, no link followed) and checked again on its descriptor: inside a root or a
    // picked file, not on a kernel file system. Read it only through the descriptor. Anything but a regular
    // file is InvalidArgument ("source is not a regular file"), never opened; a kernel file, or a path that
    // turned into a link after it was resolved, is AccessDenied.
    FileToolResult<fs::OpenedFile> open_existing(const std::filesystem::path& path) const;
    // An existing item of any kind, resolved as resolve_existing does, then opened once as a handle
    // (fs::open_item: no link followed anywhere in its path) and checked again on its descriptor: where it
    // lies is inside a root or a picked file, not on a kernel file system, and a folder holds none. A
    // folder is listed, walked and renamed only through the handle; a path turned into a link after it
    // was resolved is AccessDenied.
    FileToolResult<fs::OpenedItem> open_existing_item(const std::filesystem::path& path) const;
    // An absolute path that may not exist yet: its existing part canonical and authorized, the rest as
    // written. A component of the rest that is a (dangling) link is refused.
    FileToolResult<std::filesystem::path> resolve_new(const std::filesystem::path& path) const;
    // Refuses (InvalidArgument, kRootItem) the canonical `item` when it is an authorized root or a folder
    // holding one: a root is never the item a tool replaces, moves away or puts in the Trash.
    FileToolResult<void> ensure_not_root(const std::filesystem::path& item) const;
    // The path resolve_new resolves, as a Destination below the folder of the first root it lies below
    // (a root itself, or a picked file, below the folder holding it), opened with no link in its path.
    FileToolResult<Destination> open_destination(const std::filesystem::path& path) const;
    FileToolResult<std::vector<std::string>> authorize_selected_files(const std::vector<std::filesystem::path>& paths);

    // The bodies of authorize_file_root and revoke_file_root: the roots after the change.
    FileToolResult<std::vector<std::string>> authorize_root(const std::filesystem::path& path);
    FileToolResult<std::vector<std::string>> revoke_root(const std::filesystem::path& path);

    // Runs one request of "filesystem.read" or "filesystem.write": every source through
    // open_existing_item or open_existing, every destination through open_destination, then the request's
    // conflict strategy, then the disk, below those descriptors.
    FileToolResult<FileToolOutput> execute(const FileToolRequest& request) const;

    // For tests: poisons both locks, as a holder that threw would.
    void poison_for_test();

  private:
    FileToolService(std::filesystem::path config_path, std::filesystem::path workspace_root,
                    std::filesystem::path data_root, std::vector<std::filesystem::path> roots,
                    std::shared_ptr<host::Trash> trash);

    // The canonical path an existing path names, inside a root or a picked file; where its file lies is
    // not looked at (resolve_existing, open_existing_item do).
    FileToolResult<std::filesystem::path> authorized_canonical(const std::filesystem::path& path) const;
    FileToolResult<void> persist_roots(const std::vector<std::filesystem::path>& roots) const;
    // Why a canonical directory may not become a root, or nothing when it may.
    std::optional<std::string> root_refusal(const std::filesystem::path& canonical) const;

    std::filesystem::path config_path_;
    std::filesystem::path workspace_root_;
    std::filesystem::path data_root_;
    std::shared_ptr<host::Trash> trash_;
    SharedGuarded<std::vector<std::filesystem::path>> roots_;
    SharedGuarded<std::vector<std::filesystem::path>> selected_files_;
};

}  // namespace nuvra
