#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace nuvra::fs {

struct FsError {
    enum class Kind {
        Io,           // the operating system refused; `code` says why
        OutsideRoot,  // the canonical path does not lie inside the root
        NoFreeName,   // every candidate name is taken
        NotRegular,   // a folder, pipe, device or socket where a regular file was to be read (code EINVAL)
        KernelFile,   // a file of the kernel's own file systems (proc, sysfs, …) (code EACCES)
        Swapped,      // the name of a file being put in place held another item by then (code ESTALE)
    };
    Kind kind = Kind::Io;
    std::error_code code;

    static FsError io(std::error_code ec) { return {Kind::Io, ec}; }
    static FsError io_errno(int error_number) { return io({error_number, std::system_category()}); }

    // The operating system's message for I/O failures ("No such file or directory").
    std::string display() const;
};

template <typename T>
using Result = std::expected<T, FsError>;

// Writes every byte to `fd`, retrying short and interrupted writes; false with errno set on failure.
bool write_all(int fd, std::string_view bytes);

// Writes `bytes` to a fresh temporary file beside `target` ("<name>.XXXXXX<temp_suffix>", see
// TemporaryFile), flushes it to disk and renames it onto `target`. On failure the temporary file is removed
// and the target is untouched.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                          std::string_view temp_suffix = ".tmp");

// write_atomic without the flushes to disk: readers see the old file or the whole new one, never part of
// it, but a crash soon after may leave either.
Result<void> write_replacing(const std::filesystem::path& target, std::string_view bytes,
                             std::string_view temp_suffix = ".part");

// Writes `bytes` to a fresh temporary file beside `target` (a new name, created exclusively with mode
// 0600), flushes it and renames it onto `target`. Whatever stood at `target`, a link included, is
// replaced, never followed, and the file is readable by its owner only. On failure the temporary file is
// removed and the target is untouched.
Result<void> write_atomic_private(const std::filesystem::path& target, std::string_view bytes);

// Renames `from` to `to` only when nothing stands at `to` (a dangling link counts as something): the
// error is EEXIST when the name is taken, and `from` then stays where it was.
Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The same for `from` in the open folder `from_dir` and `to` in the open folder `to_dir` (AT_FDCWD for
// paths). A file system that takes no flags for a rename (FUSE ones) gets a look first, then a plain rename.
Result<void> rename_no_replace_at(int from_dir, const std::string& from, int to_dir, const std::string& to);

Result<std::string> read_file(const std::filesystem::path& path);

// Creates `path` or empties it, and writes `bytes` to it in place: no temporary name, no flush to disk.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// Flushes the file or folder at `path` to disk: a file's data, or a folder's entries (the names created,
// renamed or removed in it), so that they survive a crash.
Result<void> sync_to_disk(const std::filesystem::path& path);

// An open file descriptor, closed when the object goes.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();

    int get() const { return fd_; }
    // Closes now, reporting the error close() gives (NFS and quota errors surface here).
    int close();

  private:
    int fd_;
};

// Waits until `fd` is ready for the poll(2) `events`, or has hung up or failed; false when `deadline`
// passes first.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline);

// The longest name of one path component the file systems take, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

// What a name made from outside text (a title, a prompt, a name) leaves free below kMaxNameBytes for what
// may be added to it later: the number or time that makes it a free name ("-2", " (3)", "-1700000000000")
// and the suffix of a temporary file named after it (".Ab3dE9.part").
inline constexpr std::size_t kNameReserveBytes = 40;

// `part`, text from outside that goes into a file or folder name, without its NUL bytes and cut at a
// character boundary so that the name, with `other_bytes` more for the rest of it (extension, label,
// number), keeps kNameReserveBytes free.
std::string fit_name_part(std::string_view part, std::size_t other_bytes = 0);

// A whole file name from outside fitted the same way: its stem is cut, its last extension kept (unless the
// extension alone leaves no room).
std::string fit_file_name(std::string_view file_name);

// A new file that nothing else names yet: `dir`/`stem`.XXXXXX`suffix` with a random middle part, created
// exclusively (never through a link) with `mode` before the umask. `stem` is cut at a character boundary
// where the name would pass kMaxNameBytes.
struct UniqueFile {
    Descriptor fd;
    std::filesystem::path path;
    Descriptor folder;  // the open folder it was made in (create_unique_at), or none: named by `path`
};
Result<UniqueFile> create_unique(const std::filesystem::path& dir, std::string_view stem,
                                 std::string_view suffix, unsigned mode = 0600);

// The same in the open folder `dir_fd` (shown as `dir`): the file is made below that folder and named
// there ever after, never by a path.
Result<UniqueFile> create_unique_at(int dir_fd, const std::filesystem::path& dir, std::string_view stem,
                                    std::string_view suffix, unsigned mode = 0600);

// Puts the file open as `fd` (any descriptor of it, a path handle too) in the open folder `to_dir` under
// `to`, as that very file, never as whatever a name holds by then: it is linked in through its descriptor
// (linkat of /proc/self/fd/N). Without `replace` only while nothing stands at `to` (EEXIST). With it, what
// stands there is replaced by one rename from a name that holds the file: `from` in `from_dir` when the file
// has one (a file made without a name gets a fresh one beside `to` first). Where the file system takes no
// links (vfat, many FUSE ones), `from` is renamed onto `to` only while it holds the file, and looked at again
// there. Whenever a name turns out to hold another item, the call fails (Swapped) and what it moved is moved
// back where it came from. `from` itself is left as it is.
Result<void> place_file(int fd, int from_dir, const std::string& from, int to_dir, const std::string& to,
                        bool replace);

// The temporary file a result is written to before it is put in place: a new file that neither a leftover
// of an earlier run nor a write running at the same time ever stands in its way, with mode `mode` before
// the umask (0666, as the result will have). It goes when the object goes, unless it was moved into place or
// keep() was called.
//
// create and beside make a named file (create_unique) for callers that go on by its name (path()). create_at
// makes it without a name where the file system allows (O_TMPFILE): nothing in the folder names it until
// move_into links it in, so no name of it can be swapped for a link while it is written; elsewhere it is a
// named file like the others. Its path() is then reopen_path().
class TemporaryFile {
  public:
    // `dir`/`stem`.XXXXXX`suffix`.
    static Result<TemporaryFile> create(const std::filesystem::path& dir, std::string_view stem,
                                        std::string_view suffix = ".part", unsigned mode = 0666);
    // Beside `target` and named after it: "<target's name>.XXXXXX<suffix>".
    static Result<TemporaryFile> beside(const std::filesystem::path& target,
                                        std::string_view suffix = ".part", unsigned mode = 0666);
    // In the open folder `dir_fd` (shown as `dir`): without a name, or `stem`.XXXXXX`suffix` where the file
    // system makes no file without one; made, linked or renamed, and removed below that folder.
    static Result<TemporaryFile> create_at(int dir_fd, const std::filesystem::path& dir,
                                           std::string_view stem, std::string_view suffix = ".part",
                                           unsigned mode = 0666);

    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    // Its name, or reopen_path() for a file without one.
    const std::filesystem::path& path() const { return file_.path; }
    // "/proc/<pid>/fd/N" of a descriptor the object keeps to its end: a library or a child process that
    // writes or reads only by a path opens this very file through it, whatever its name holds meanwhile.
    // (A writer that puts its own file in place by a rename, as libzip does, cannot use it.)
    std::string reopen_path() const;
    // Whether the file has a name (create, beside, or create_at where no file without one could be made).
    bool named() const { return named_; }
    Descriptor& fd() { return file_.fd; }
    const Descriptor& fd() const { return file_.fd; }
    // The file is to stay under its name (renamed into place by the caller): nothing is removed.
    void keep() { remove_ = false; }
    // Puts the file written through fd() (or reopen_path()) onto `name` in the open folder `dir_fd` (AT_FDCWD
    // and a path for a file named by path) as that very file (place_file): replacing what stands there when
    // `replace`, else only while nothing does (EEXIST). When its name held another item by then, nothing is
    // put in place (Swapped). Once in place, its temporary name (if any) goes while it still holds the file.
    Result<void> move_into(int dir_fd, const std::string& name, bool replace);

  private:
    TemporaryFile(UniqueFile file, Descriptor anchor, bool named);
    // The temporary name, relative to the folder it was made in (or a path), and that folder (AT_FDCWD).
    int name_dir() const;
    std::string name_at() const;
    // Closes fd() and removes the temporary name (forget_name).
    void remove_now();
    // Removes the temporary name while it still holds the file, once.
    void forget_name();

    UniqueFile file_;
    Descriptor anchor_;  // a descriptor of the file that callers cannot close or take
    bool named_ = true;
    bool remove_ = true;
};

// How open_regular treats links in the path it is given.
enum class Links {
    Resolved,      // the path is resolved first (links, "." and ".."); the file they lead to is opened
    Refused,       // the path itself holds no link anywhere, its folders included
    FinalRefused,  // only the last component may not be a link; links among the folders are followed
};

// A regular file opened for reading by open_regular, with what was checked on its descriptor.
struct OpenedFile {
    Descriptor fd;               // open for reading; every read goes through it (pread, from offset 0)
    std::filesystem::path path;  // where the opened file lies, as the kernel names its descriptor
    std::uint64_t size = 0;      // its size when it was opened

    // "/proc/self/fd/N": for a library that takes only a path, opening this opens the same file again,
    // whatever its name names by then.
    std::string reopen_path() const;
};

// The one way a file from outside is opened for reading. The path (resolved first with Links::Resolved)
// is opened without following any link (openat2 with RESOLVE_NO_SYMLINKS, or a walk of its components
// where that is missing), so a folder or the file replaced by a link since it was resolved is refused
// (ELOOP) and never read. Only a path handle is opened at first: its descriptor must be a regular file
// (else NotRegular; a pipe or device is never opened, so nothing waits on it) and must not lie on a
// kernel file system (KernelFile: proc, sysfs, … as mounts::kernel_file_system_type tells). Only then is
// the same file opened for reading. `path` of the result is where the descriptor lies, for the caller's
// own check against its roots.
Result<OpenedFile> open_regular(const std::filesystem::path& path, Links links = Links::Resolved);

// An existing item of any kind opened once as a path handle (O_PATH), with no link followed anywhere in
// `path` (as open_regular with Links::Refused: a folder or the item replaced by a link is refused with
// ELOOP): later steps list, walk, read or rename it through the handle, never by its path again.
struct OpenedItem {
    Descriptor handle;           // O_PATH; a folder's entries are reached below it (openat, renameat)
    std::filesystem::path path;  // where it lies, as the kernel names its descriptor
    struct stat info {};         // the item itself
};
Result<OpenedItem> open_item(const std::filesystem::path& path);

// The folder behind `item`, opened for reading its entries through the handle (ENOTDIR for anything else).
Result<Descriptor> open_folder(const OpenedItem& item);

// The regular file behind `item`, opened for reading through the handle with the checks of open_regular;
// `path` of the result is the item's.
Result<OpenedFile> open_regular(const OpenedItem& item);

// open_regular(path, Links::FinalRefused), its descriptor alone.
Result<Descriptor> open_regular_no_follow(const std::filesystem::path& path);

// The regular file `name` directly in the open folder `dir_fd`, opened for reading with the checks of
// open_regular: not a link, a regular file (else NotRegular), not on a kernel file system (KernelFile). No
// path is built, so it works in folders whose path is longer than the system takes.
Result<Descriptor> open_regular_at(int dir_fd, std::string_view name);

// Up to `max_bytes` bytes of the open file from offset 0 (its own offset untouched), fewer only at its end.
Result<std::string> read_prefix(const Descriptor& fd, std::size_t max_bytes);

// Copies all bytes of the open file `source` (read from offset 0, its own offset untouched) into a new
// file `target`, which must not exist yet.
Result<void> copy_to_new_file(const Descriptor& source, const std::filesystem::path& target);

// Copies all bytes of the open file `source` (read from offset 0, its own offset untouched) to the open
// file `target` at its current offset.
Result<void> copy_into(const Descriptor& source, const Descriptor& target);

enum class NameStyle {
    Hyphen,       // "name-2.ext"
    Parentheses,  // "name (2).ext"
};

// The file name with a number added before its extension ("report.pdf", 3 -> "report-3.pdf"); the stem is
// cut at a character boundary where the name would pass kMaxNameBytes.
std::string numbered_name(std::string_view file_name, std::uint64_t number, NameStyle style);

// `dir / file_name` when nothing exists there (a dangling link counts as existing), else the first free
// numbered name counting up from `first_number`, trying at most `max_numbers` numbered names (NoFreeName
// after them). `file_name` must be a single path component.
Result<std::filesystem::path> free_name(const std::filesystem::path& dir, std::string_view file_name,
                                        NameStyle style, std::uint64_t first_number = 2,
                                        unsigned max_numbers = 100'000);

// Whether a regular file is at `path` (a link is followed); a failure to look reads as no.
bool is_file(const std::filesystem::path& path);

// Creates each directory with its parents, in order; the first failure stops it and is returned.
std::error_code create_directories(std::initializer_list<std::filesystem::path> dirs);

// Whether `text` holds a NUL byte. The system reads a path only up to its first NUL, so a path or file
// name from outside that holds one ("evil\0.txt") would quietly name another file ("evil"): callers
// refuse it before it reaches the disk.
bool holds_nul(std::string_view text);

// A path as text that names it again: what a listing hands out and every door that takes a path back reads
// with path_from_text. A file name need not be UTF-8 (a ZIP made on a Chinese Windows gives GBK names), so
// each byte of a sequence that is not UTF-8 is written as U+FFFD followed by its two upper-case hex digits
// ("inv\xff.txt" -> "inv\uFFFDFF.txt"), and a U+FFFD the name really holds is written twice. Every other
// character stands for itself, so a UTF-8 path reads the same as before.
std::string path_text(const std::filesystem::path& path);

// The path that a text of path_text names. A U+FFFD followed by neither a second one nor two upper-case
// hex digits stands for itself. An escape is taken only for a byte that is not part of a UTF-8 sequence
// once the path is decoded: escapes that would make a character, a '/', a '.' or a NUL are refused with
// EINVAL, so no escape names anything that the plain text of a path could not name.
Result<std::filesystem::path> path_from_text(std::string_view text);

// A file name as a reader sees it in a listing: its text when it is UTF-8; else its GBK reading when the
// whole name is GBK (the names of ZIPs made on a Chinese Windows); else its path_text. Only for showing:
// a path is named again by its path_text.
std::string display_name(std::string_view name);

// A new folder of this process's own, `dir`/`prefix`XXXXXX with a random end (mode 0700, `dir` made when
// missing): where a helper program that writes by name (officecli, ffmpeg) does its work, away from every
// folder of the user's.
Result<std::filesystem::path> create_unique_folder(const std::filesystem::path& dir, std::string_view prefix);

// Removes `path` with everything below it, however deep: folders are opened one at a time below each
// other, never through a link, and never named by a path longer than `path`. Nothing there is fine.
Result<void> remove_tree(const std::filesystem::path& path);

// ---- Below an open folder
// What a tool writes below a folder it must stay in (an authorized root) is reached from that folder's
// descriptor one name at a time, never by a path: a folder on the way that has become a link (swapped once
// or over and over) is refused with ELOOP, so no write, replacement or removal lands outside the folder.

// Whether `name` is one plain component of a path: not empty, ".", "..", and without '/' or NUL.
bool plain_name(std::string_view name);

// The folder that `names` (plain names, the first in `at`) lead to below the open folder `at`, opened as a
// path handle (O_PATH: items are made, opened, renamed and removed below it) with no link followed and
// never leaving `at` (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or one name at a time where that
// is missing). A link on the way is ELOOP, anything else but a folder ENOTDIR, a name that is not plain
// EINVAL. No names opens `at` itself again.
Result<Descriptor> open_beneath(int at, std::span<const std::string> names);

// An item that a job made below an open folder, kept so that a clean-up removes what the job made alone.
struct MadeItem {
    Descriptor parent;  // the open folder holding it
    std::string name;   // its name there
    Descriptor folder;  // a folder's own descriptor, which its content is removed through; none for a file
    dev_t device = 0;
    ino_t inode = 0;
    // What the job made below a made folder, by inode number on `device` (note). Anything else that has
    // come into the folder meanwhile (another call's file) is no item of the job's and stays.
    std::unordered_set<ino_t> inside;
    // Everything below the folder is the job's own (a private folder that nothing else writes in).
    bool all_inside = false;

    // Notes the item open as `fd`, or `name` in the open folder `dir` (a link not followed), as made by the
    // job below this item; false when it cannot be looked at.
    bool note(int fd);
    bool note(int dir, const char* name);
};

// The folder that `names` lead to below `at`, as open_beneath opens it, each missing folder made on the
// way (mode 0777 before the umask) below the one above it and opened there without following a link. When
// `made` is given, it records every folder this call makes: the first as the made item itself while it
// holds nothing yet, every other one as made inside it.
Result<Descriptor> make_folders_beneath(int at, std::span<const std::string> names,
                                        std::optional<MadeItem>* made = nullptr);

// Removes what `made` describes, only while its name still holds that very item: of a folder's content the
// items noted as made inside it (everything with all_inside), through the folder's own descriptor (never
// through a link, nothing mounted in it), each folder only once it holds nothing else; then the item itself,
// a folder only while it is empty. A name that holds another item by then (ESTALE) or nothing is left as
// it is; a folder that still holds what the job did not make stays, with it.
Result<void> remove_made(const MadeItem& made);

// The MadeItem of the item `name` just made in the open folder `parent` and opened as `opened` (-1: looked
// at by its name): a folder keeps a descriptor of its own. The caller keeps its descriptors.
Result<MadeItem> made_item(int parent, std::string name, int opened);

// A new folder that nothing else names yet: `stem`.XXXXXX`suffix` (as create_unique names a file) in the
// open folder `dir_fd`, made with `mode` before the umask and opened there without following a link; the
// MadeItem that a clean-up removes it by. A name that holds a link or a file by the time it is opened is
// given up for another (Swapped once every try met one).
Result<MadeItem> make_unique_folder_at(int dir_fd, std::string_view stem, std::string_view suffix,
                                       unsigned mode = 0700);

// write_replacing for `name` in the open folder `dir_fd` (shown as `dir`): the temporary file and the
// rename both go below that folder.
Result<void> write_replacing_at(int dir_fd, const std::filesystem::path& dir, const std::string& name,
                                std::string_view bytes, std::string_view temp_suffix = ".part");

// write_atomic for `name` in the open folder `dir_fd` (shown as `dir`): the data and then the folder's
// entries are flushed to disk as well.
Result<void> write_atomic_at(int dir_fd, const std::filesystem::path& dir, const std::string& name,
                             std::string_view bytes, std::string_view temp_suffix = ".tmp");

// free_name in the open folder `dir_fd`: the free name itself.
Result<std::string> free_name_at(int dir_fd, std::string_view file_name, NameStyle style,
                                 std::uint64_t first_number = 2, unsigned max_numbers = 100'000);

// Renames the folder or file `made` to `to` in the open folder `to_dir` only while nothing stands there
// (EEXIST) and only while its name still holds that very item (ESTALE): a name swapped for another item
// just before the rename is put back where it was and refused, so what is published is what was made.
Result<void> rename_made(const MadeItem& made, int to_dir, const std::string& to);

// std::filesystem::canonical (links, "." and ".." resolved; the path must exist), except that a path
// holding a NUL byte is refused with EINVAL instead of resolving the part before the NUL.
Result<std::filesystem::path> canonical(const std::filesystem::path& path);

// Component-wise containment of two normalised absolute paths: "/a/b/c" is inside "/a/b", "/a/bc" is not.
// A path is inside itself.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// Canonical form of an existing path (links resolved), refused with OutsideRoot unless it lies inside
// the canonical form of `root`.
Result<std::filesystem::path> canonical_inside(const std::filesystem::path& path,
                                               const std::filesystem::path& root);

// As canonical_inside for a path that may not exist yet: its parent must exist and is canonicalised, the
// final name is kept (a name holding a NUL byte is refused with EINVAL). An existing target (or link) is
// resolved in full, so a link pointing out is refused.
Result<std::filesystem::path> canonical_target_inside(const std::filesystem::path& path,
                                                      const std::filesystem::path& root);

// The one spelling that every spelling of an absolute path comes to: trailing separators dropped, its
// folder resolved as far as it exists (links, "." and ".."; the part that does not exist made lexically
// normal), its final name kept as written, so that a link there stays the entry itself. A final "." or
// ".." is resolved with the folder. A relative path, or one holding a NUL byte, comes back as it is.
std::filesystem::path resolved_folder_path(const std::filesystem::path& path);

// The existing absolute `path` (links resolved) with each name spelt as its folder lists it. Where the
// file system ignores case (vfat, a case-folding folder), "KEEP.txt" finds the entry "keep.txt", so two
// spellings of one item come to one path; a name that its folder lists as written, or that no listed
// name matches once both are lower-cased (or more than one does), stays as written.
std::filesystem::path stored_spelling(const std::filesystem::path& path);

// Whether nothing is at `path`: the system finds no entry there (a link is followed, so a dangling link is
// nothing), or the path holds a NUL byte, which the system would read as another path. Any other failure
// to look (a folder that may not be read) counts as something being there. Takes the text as it is, so
// that a clean-up looking at thousands of paths builds no path object for each.
bool names_nothing(const std::string& path);

}  // namespace nuvra::fs
