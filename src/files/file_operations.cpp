// The operations of "filesystem.read" and "filesystem.write" on FileToolService.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <tuple>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/tree_walk.hpp"
#include "files/file_tools.hpp"

namespace nuvra {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kNoLinks = "directory copy does not follow symbolic links";
constexpr std::string_view kSpecialItem = "directory copy supports only files and folders";
constexpr std::string_view kIntoItself = "a folder cannot be copied or moved into itself";
constexpr std::string_view kOntoItself = "an item cannot be copied or moved onto itself or a folder holding it";
constexpr std::string_view kTooDeep = "the folder holds more nested folders than a copy can keep open";
// Filled with the folder's path.
constexpr std::string_view kMetTwice = "directory copy meets one folder twice (mounted in two places): {}";

std::unexpected<FileToolError> io(std::error_code ec) { return std::unexpected(FileToolError::io(ec)); }
std::unexpected<FileToolError> invalid(std::string_view message) {
    return std::unexpected(FileToolError::invalid_argument(std::string(message)));
}

FileToolResult<std::string> require(const std::optional<std::string>& value, std::string_view message) {
    if (!value) return invalid(message);
    return *value;
}

FileToolOutput output(std::string_view operation, const std::vector<stdfs::path>& paths) {
    FileToolOutput out;
    out.operation = std::string(operation);
    for (const auto& path : paths) out.paths.push_back(fs::path_text(path));
    return out;
}

std::unexpected<FileToolError> last_error() {
    return io({errno, std::system_category()});
}

// The item a walk met in its open folder, as the walk saw it; a link is followed below that folder, never
// by a path that could lead elsewhere meanwhile.
FileToolResult<FileEntry> file_entry(const fs::WalkEntry& met) {
    struct stat followed {};
    const struct stat* info = &met.info;
    if (S_ISLNK(met.info.st_mode)) {
        if (::fstatat(met.folder.fd.get(), std::string(met.name).c_str(), &followed, 0) != 0)
            return last_error();
        info = &followed;
    }
    return FileEntry{fs::path_text(met.path()), fs::display_name(met.name), S_ISDIR(info->st_mode),
                     S_ISREG(info->st_mode) ? static_cast<std::uint64_t>(info->st_size) : 0};
}

// The folder behind a source's handle, opened for reading, to be walked from its descriptor.
FileToolResult<fs::Descriptor> source_folder(const fs::OpenedItem& source) {
    auto folder = fs::open_folder(source);
    if (!folder) return io(folder.error().code);
    return std::move(*folder);
}

// Whether the existing `destination` is the canonical `source` or a folder holding it, a link to them
// included; on a file system that ignores case, under any spelling.
FileToolResult<bool> holds_source(const stdfs::path& destination, const stdfs::path& source) {
    auto existing = fs::canonical(destination);
    if (!existing) return io(existing.error().code);
    return fs::is_inside(source, *existing) ||
           fs::is_inside(fs::stored_spelling(source), fs::stored_spelling(*existing));
}

// A refusal of a step below a destination's root: a folder on the way that became a link is outside.
FileToolError destination_refusal(const fs::FsError& error, const Destination& destination) {
    return file_tools::open_refusal(error, destination.path);
}

// Whether the destination `destination` lies inside the folder `source` or is it: as written, or as the
// volume spells the part of it that exists, so that on a file system that ignores case "f3/inner" lies
// inside "F3". Another spelling of the source itself is not inside it: a move respells it, and a copy
// meets it as an existing destination.
bool inside_folder(const stdfs::path& destination, const stdfs::path& source) {
    if (fs::is_inside(destination, source)) return true;
    stdfs::path existing = destination;
    std::vector<stdfs::path> missing;
    std::error_code ec;
    while (existing.has_relative_path() &&
           stdfs::symlink_status(existing, ec).type() == stdfs::file_type::not_found) {
        missing.push_back(existing.filename());
        existing = existing.parent_path();
    }
    stdfs::path spelt = fs::stored_spelling(existing);
    for (auto name = missing.rbegin(); name != missing.rend(); ++name) spelt /= *name;
    const stdfs::path spelt_source = fs::stored_spelling(source);
    return spelt != spelt_source && fs::is_inside(spelt, spelt_source);
}

// The destination to write, or nothing when "skip" leaves an existing one alone. `source` is the
// canonical item a copy or move reads: "overwrite" would put it in the Trash with the destination when
// the destination is that item or a folder holding it, so that is refused first; so is a destination that
// is an authorized root or holds one. What "overwrite" puts in the Trash, and the free name "rename" looks
// for, are taken in the folder holding the destination, reached below its root.
FileToolResult<std::optional<Destination>> resolve_conflict(const FileToolService& files, host::Trash& trash,
                                                            Destination destination,
                                                            std::optional<ConflictStrategy> strategy,
                                                            const std::optional<stdfs::path>& source = {}) {
    auto exists = destination.exists();
    if (!exists) return std::unexpected(destination_refusal(exists.error(), destination));
    if (!*exists) return destination;
    switch (strategy.value_or(ConflictStrategy::Error)) {
        case ConflictStrategy::Error:
            return std::unexpected(FileToolError::conflict(destination.path));
        case ConflictStrategy::Skip: return std::nullopt;
        case ConflictStrategy::Overwrite: {
            if (source) {
                auto held = holds_source(destination.path, *source);
                if (!held) return std::unexpected(held.error());
                if (*held) return invalid(kOntoItself);
            }
            if (auto replaceable = files.ensure_not_root(destination.path); !replaceable)
                return std::unexpected(replaceable.error());
            auto folder = destination.open_folder();
            if (!folder) return std::unexpected(destination_refusal(folder.error(), destination));
            if (auto moved = trash.move_to_trash_at(folder->get(), destination.name, destination.path);
                !moved)
                return std::unexpected(FileToolError::trash(moved.error()));
            return destination;
        }
        case ConflictStrategy::Rename: {
            // Beside a root itself or a picked file, no other name is authorized.
            if (!destination.below_root)
                return std::unexpected(FileToolError::access_denied(destination.path.parent_path()));
            auto folder = destination.open_folder();
            if (!folder) return std::unexpected(destination_refusal(folder.error(), destination));
            auto free = fs::free_name_at(folder->get(), destination.name, fs::NameStyle::Parentheses, 1,
                                         file_tools::kRenameCandidates);
            if (!free) {
                if (free.error().kind == fs::FsError::Kind::NoFreeName)
                    return std::unexpected(FileToolError::conflict(destination.path));
                return io(free.error().code);
            }
            auto renamed = destination.renamed(*free);
            if (!renamed) return io(renamed.error().code);
            return std::move(*renamed);
        }
    }
    return destination;
}

// Where an item lands, and by which conflict rule. The check before (resolve_conflict) found the name
// free, or a free form of it for "rename"; as the item lands it takes a name only where nothing stands by
// then (a rename or link that never replaces), unless the rule is "overwrite". A name that another call
// took after the check fails the call ("error"), leaves it undone ("skip") or sends the item to the next
// free name ("rename").
struct Landing {
    Destination asked;  // the destination as the request named it
    ConflictStrategy rule = ConflictStrategy::Error;

    bool replaces() const { return rule == ConflictStrategy::Overwrite; }
    // The names tried after the asked one: the free ones of "rename".
    std::optional<FreeNames> free_names() const {
        if (rule != ConflictStrategy::Rename) return std::nullopt;
        return FreeNames{fs::NameStyle::Parentheses, 1, file_tools::kRenameCandidates};
    }
    // Whether a placement failed on a name taken by then (or no free name left for "rename").
    bool taken(const fs::FsError& error) const {
        return !replaces() &&
               (error.code == std::errc::file_exists || error.kind == fs::FsError::Kind::NoFreeName);
    }
    // What the rule makes of a placement: the path the item took; nothing where "skip" found its name
    // taken; Conflict where "error" or "rename" did; any other failure as a refusal below the destination.
    FileToolResult<std::optional<stdfs::path>> outcome(fs::Result<stdfs::path> placed) const {
        if (placed) return std::optional<stdfs::path>(std::move(*placed));
        if (!taken(placed.error())) return std::unexpected(destination_refusal(placed.error(), asked));
        if (rule == ConflictStrategy::Skip) return std::optional<stdfs::path>();
        return std::unexpected(FileToolError::conflict(asked.path));
    }
};

// Fills `out` with the bytes of the open regular file `source` and gives it the source's permissions, as
// copy_file would, then closes it.
FileToolResult<void> fill_copy(const fs::Descriptor& source, fs::Descriptor& out) {
    struct stat info {};
    if (::fstat(source.get(), &info) != 0) return last_error();
    // A file system that keeps no such permissions (vfat, many FUSE ones) refuses them or lacks the call:
    // the copy goes on with those it gives new files.
    if (::fchmod(out.get(), info.st_mode & 07777) != 0 && errno != EPERM && errno != ENOSYS &&
        errno != EOPNOTSUPP)
        return last_error();
    if (auto copied = fs::copy_into(source, out); !copied) return io(copied.error().code);
    if (out.close() != 0) return last_error();
    return {};
}

// A whole copy of the open regular file `source`, written as a new file of the open folder `dir_fd` that no
// name holds while it is written (made without a name, or under a fresh temporary one where the file system
// makes none without one), to be put in place once complete: a copy cut short, by a failure or by the
// program's end, never stands under a name. `inode` is the file's, to be noted as made once in place.
struct CopiedFile {
    fs::TemporaryFile file;
    ino_t inode = 0;
};
FileToolResult<CopiedFile> copied_file(const fs::Descriptor& source, int dir_fd, const std::string& name) {
    auto file = fs::TemporaryFile::create_at(dir_fd, {}, name, ".part", 0600);
    if (!file) return io(file.error().code);
    struct stat info {};
    if (::fstat(file->fd().get(), &info) != 0) return last_error();
    if (auto filled = fill_copy(source, file->fd()); !filled) return std::unexpected(filled.error());
    return CopiedFile{std::move(*file), info.st_ino};
}

// A folder of the copy that receives the content of a folder of the source: opened (below the folder
// above it, never through a link) when its first item comes.
struct CopyFolder {
    std::shared_ptr<CopyFolder> above;
    std::string name;
    fs::Descriptor fd;

    int open() {
        if (fd.get() < 0 && above) {
            fd = fs::Descriptor(
                ::openat(above->open(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            above.reset();
        }
        return fd.get();
    }
};

// Copies the content of the folder `source` into the new, empty, open folder `target`, walking both
// through open folders so that no depth is too deep. Each item is opened below its folder with no link
// followed, so an item turned into a link, a pipe or a kernel file since the walk met it is refused, never
// read, and each item of the copy is made below its own folder of the copy and noted in `made`.
FileToolResult<void> copy_tree(const fs::OpenedItem& source, fs::Descriptor target, fs::MadeItem& made) {
    auto top = std::make_shared<CopyFolder>();
    top->fd = std::move(target);
    auto folder = source_folder(source);
    if (!folder) return std::unexpected(folder.error());
    std::optional<FileToolError> failure;
    using Choice = fs::WalkChoice<std::shared_ptr<CopyFolder>>;
    const fs::WalkReport walked = fs::walk_tree<std::shared_ptr<CopyFolder>>(
        std::move(*folder), source.path.native(), top, {},
        [&](const fs::WalkEntry& entry, const std::shared_ptr<CopyFolder>& into) -> Choice {
            const std::string name(entry.name);
            const int into_fd = into->open();
            if (into_fd < 0) {
                failure = FileToolError::io({errno, std::system_category()});
                return {fs::WalkStep::Stop};
            }
            const mode_t type = entry.info.st_mode & S_IFMT;
            if (type == S_IFLNK) {
                failure = FileToolError::invalid_argument(std::string(kNoLinks));
            } else if (type == S_IFDIR) {
                if (::mkdirat(into_fd, name.c_str(), 0777) == 0) {
                    made.note(into_fd, name.c_str());
                    return {fs::WalkStep::Enter,
                            std::make_shared<CopyFolder>(CopyFolder{into, name, fs::Descriptor()})};
                }
                failure = FileToolError::io({errno, std::system_category()});
            } else if (type == S_IFREG) {
                auto opened = fs::open_regular_at(entry.folder.fd.get(), name);
                auto copied = opened ? copied_file(*opened, into_fd, name)
                                     : std::unexpected(file_tools::open_refusal(opened.error(), entry.path()));
                if (copied) {
                    // The copy's folder is new: a name taken in it is no conflict of the request's.
                    if (auto placed = copied->file.move_into(into_fd, name, false); placed) {
                        made.inside.insert(copied->inode);
                        return {fs::WalkStep::Next};
                    } else {
                        failure = file_tools::open_refusal(placed.error(), entry.path());
                    }
                } else {
                    failure = copied.error();
                }
            } else {
                failure = FileToolError::invalid_argument(std::string(kSpecialItem));
            }
            return {fs::WalkStep::Stop};
        });
    if (failure) return std::unexpected(*failure);
    // Whatever the walk left out would be missing from the copy.
    if (!walked.first_skip) return {};
    switch (*walked.first_skip) {
        case fs::WalkSkip::KernelFiles:
            return std::unexpected(FileToolError::access_denied(walked.first_skipped));
        case fs::WalkSkip::Unreadable:
            return io(walked.unreadable.value_or(std::make_error_code(std::errc::io_error)));
        case fs::WalkSkip::MetBefore:
            return invalid(text::fill(kMetTwice, fs::path_text(walked.first_skipped)));
        case fs::WalkSkip::TooDeep:
            break;
    }
    return invalid(kTooDeep);
}

// A regular file is copied whole and then put in place; a folder is made in place and copied item by item,
// each file whole, without following a link. Pipes, sockets and devices are refused: opening a pipe would
// block for good. The file, or the folder, takes its name as `landing` says. A copy that fails removes what
// it made, through the folders it made it in: the destination with the items it copied there, and the
// folders above it that it created, each folder only while it holds nothing else (another call may have
// written beside the copy meanwhile). Answers where the copy went, or nothing where "skip" found the name
// taken by then.
FileToolResult<std::optional<stdfs::path>> copy_path(const fs::OpenedItem& source, const Landing& landing) {
    const bool folder = S_ISDIR(source.info.st_mode);
    if (!folder && !S_ISREG(source.info.st_mode)) return invalid(kSpecialItem);
    const Destination& destination = landing.asked;

    std::optional<fs::MadeItem> made;
    const auto copied = [&]() -> FileToolResult<std::optional<stdfs::path>> {
        auto into = destination.make_folder(&made);
        if (!into) return std::unexpected(destination_refusal(into.error(), destination));
        const int into_fd = into->get();
        if (!folder) {
            auto opened = fs::open_regular(source);
            if (!opened) return std::unexpected(file_tools::open_refusal(opened.error(), source.path));
            auto copy = copied_file(opened->fd, into_fd, destination.name);
            if (!copy) return std::unexpected(copy.error());
            return landing.outcome(destination.put_by(
                into_fd,
                [&](const std::string& name) {
                    return copy->file.move_into(into_fd, name, landing.replaces());
                },
                landing.free_names()));
        }
        auto landed = landing.outcome(destination.put_by(
            into_fd,
            [&](const std::string& name) -> fs::Result<void> {
                if (::mkdirat(into_fd, name.c_str(), 0777) != 0)
                    return std::unexpected(fs::FsError::io_errno(errno));
                return {};
            },
            landing.free_names()));
        if (!landed || !*landed) return landed;
        const std::string name = (*landed)->filename();
        fs::Descriptor top(::openat(into_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (top.get() < 0) return last_error();
        if (made) {
            made->note(top.get());
        } else if (auto item = fs::made_item(into_fd, name, top.get())) {
            made = std::move(*item);
        } else {
            return last_error();
        }
        if (auto tree = copy_tree(source, std::move(top), *made); !tree) return std::unexpected(tree.error());
        return landed;
    }();
    if ((!copied || !*copied) && made) std::ignore = fs::remove_made(*made);
    return copied;
}

// The folder holding the item a handle holds, opened with no link in its path and found where the item
// lay: renamed or trashed through it, a folder above the item swapped for a link since the item was
// opened cannot send an item from elsewhere into the root or the Trash.
FileToolResult<fs::OpenedItem> holding_folder(const fs::OpenedItem& source) {
    const stdfs::path above = source.path.parent_path();
    auto folder = fs::open_item(above);
    if (!folder) return std::unexpected(file_tools::open_refusal(folder.error(), above));
    if (folder->path != above) return std::unexpected(FileToolError::access_denied(source.path));
    return std::move(*folder);
}

// Where a move by one rename went: the path (nothing where "skip" found the name taken by then), or the
// system's error number of a rename that could not be done (typically another volume).
struct Moved {
    std::optional<stdfs::path> to;
    int refused = 0;
};

// Renames the item into the destination's folder, made where missing, by the landing's rule: onto a name
// that holds nothing by then, unless the rule is "overwrite" or the destination is another spelling of the
// item itself (`respelt`).
FileToolResult<Moved> rename_item(const fs::OpenedItem& source, const Landing& landing, bool respelt) {
    auto folder = holding_folder(source);
    if (!folder) return std::unexpected(folder.error());
    const Destination& destination = landing.asked;
    auto into = destination.make_folder();
    if (!into) return std::unexpected(destination_refusal(into.error(), destination));
    const int from_dir = folder->handle.get();
    const int to_dir = into->get();
    const std::string from = source.path.filename();
    auto placed = destination.put_by(
        to_dir,
        [&](const std::string& name) -> fs::Result<void> {
            if (respelt || landing.replaces()) {
                if (::renameat(from_dir, from.c_str(), to_dir, name.c_str()) != 0)
                    return std::unexpected(fs::FsError::io_errno(errno));
                return {};
            }
            return fs::rename_no_replace_at(from_dir, from, to_dir, name);
        },
        respelt ? std::nullopt : landing.free_names());
    if (!placed && (respelt || !landing.taken(placed.error())))
        return Moved{std::nullopt, placed.error().code ? placed.error().code.value() : EIO};
    auto landed = landing.outcome(std::move(placed));
    if (!landed) return std::unexpected(landed.error());
    return Moved{std::move(*landed), 0};
}

FileToolResult<void> trash_item(host::Trash& trash, const fs::OpenedItem& source) {
    auto folder = holding_folder(source);
    if (!folder) return std::unexpected(folder.error());
    if (auto moved = trash.move_to_trash_at(folder->handle.get(), source.path.filename(), source.path);
        !moved)
        return std::unexpected(FileToolError::trash(moved.error()));
    return {};
}

}  // namespace

FileToolResult<FileToolOutput> FileToolService::execute(const FileToolRequest& request) const {
    const std::string& op = request.operation;
    host::Trash& trash = *trash_;
    std::error_code ec;

    auto source_item = [&]() -> FileToolResult<fs::OpenedItem> {
        auto text = require(request.source, "source is required");
        if (!text) return std::unexpected(text.error());
        return open_existing_item(*text);
    };
    auto destination_place = [&]() -> FileToolResult<Destination> {
        auto text = require(request.destination, "destination is required");
        if (!text) return std::unexpected(text.error());
        return open_destination(*text);
    };

    if (op == "list") {
        auto source = source_item();
        if (!source) return std::unexpected(source.error());
        if (!S_ISDIR(source->info.st_mode)) return invalid("list source must be a directory");
        auto folder = source_folder(*source);
        if (!folder) return std::unexpected(folder.error());
        std::optional<FileToolError> failure;
        std::vector<std::pair<std::string, FileEntry>> keyed;
        const fs::WalkReport walked =
            fs::walk_tree(std::move(*folder), source->path.native(), {}, [&](const fs::WalkEntry& met) {
                auto entry = file_entry(met);
                if (!entry) {
                    failure = std::move(entry.error());
                    return fs::WalkStep::Stop;
                }
                keyed.emplace_back(text::to_lower(entry->name), std::move(*entry));
                return keyed.size() < file_tools::kListLimit ? fs::WalkStep::Next : fs::WalkStep::Stop;
            });
        if (failure) return std::unexpected(*failure);
        if (walked.unreadable) return io(*walked.unreadable);
        FileToolOutput out = output(op, {source->path});
        std::ranges::stable_sort(keyed, {}, &std::pair<std::string, FileEntry>::first);
        for (auto& [key, entry] : keyed) out.entries.push_back(std::move(entry));
        out.count = out.entries.size();
        return out;
    }

    if (op == "search") {
        auto source = source_item();
        if (!source) return std::unexpected(source.error());
        if (!request.query || request.query->empty()) return invalid("search query is required");
        const std::string query = text::to_lower(*request.query);
        FileToolOutput out = output(op, {source->path});
        if (S_ISDIR(source->info.st_mode)) {
            auto folder = source_folder(*source);
            if (!folder) return std::unexpected(folder.error());
            std::optional<FileToolError> failure;
            const bool every_depth = request.recursive != false;
            // Hits are handed out as paths to be named again: what no path can name is left out.
            const fs::WalkReport walked = fs::walk_tree(
                std::move(*folder), source->path.native(), {.named_by_path = true},
                [&](const fs::WalkEntry& entry) {
                    if (text::to_lower(fs::display_name(entry.name)).find(query) != std::string::npos) {
                        auto hit = file_entry(entry);
                        if (!hit)
                            failure = std::move(hit.error());
                        else
                            out.entries.push_back(std::move(*hit));
                        if (failure || out.entries.size() >= file_tools::kSearchLimit)
                            return fs::WalkStep::Stop;
                    }
                    return every_depth && S_ISDIR(entry.info.st_mode) ? fs::WalkStep::Enter
                                                                      : fs::WalkStep::Next;
                });
            if (failure) return std::unexpected(*failure);
            if (walked.unreadable)
                return std::unexpected(FileToolError::io_text(walked.unreadable->message()));
        }
        out.count = out.entries.size();
        return out;
    }

    if (op == "read_text") {
        auto text = require(request.source, "source is required");
        if (!text) return std::unexpected(text.error());
        auto source = open_existing(*text);
        if (!source) return std::unexpected(source.error());
        if (source->size > FileToolError::kTextReadLimit) return std::unexpected(FileToolError::too_large(source->size));
        // One byte past the limit tells a file that grew since it was opened.
        auto bytes = fs::read_prefix(source->fd, FileToolError::kTextReadLimit + 1);
        if (!bytes) return io(bytes.error().code);
        if (bytes->size() > FileToolError::kTextReadLimit) return std::unexpected(FileToolError::too_large(bytes->size()));
        if (!text::is_valid_utf8(*bytes)) return invalid("file is not UTF-8 text");
        FileToolOutput out = output(op, {source->path});
        out.content = std::move(*bytes);
        return out;
    }

    if (op == "create_directory" || op == "create_file") {
        auto destination = destination_place();
        if (!destination) return std::unexpected(destination.error());
        const stdfs::path given = destination->path;
        auto asked = destination->renamed(destination->name);
        if (!asked) return io(asked.error().code);
        auto target = resolve_conflict(*this, trash, std::move(*destination), request.conflict);
        if (!target) return std::unexpected(target.error());
        const auto skipped = [&] {
            FileToolOutput out = output(op, {given});
            out.skipped = true;
            return out;
        };
        if (!*target) return skipped();
        const Destination& place = **target;
        if (op == "create_directory") {
            std::vector<std::string> names = place.folders;
            names.push_back(place.name);
            if (auto made = fs::make_folders_beneath(place.base.get(), names); !made)
                return std::unexpected(destination_refusal(made.error(), place));
            return output(op, {place.path});
        }
        const Landing landing{std::move(*asked), request.conflict.value_or(ConflictStrategy::Error)};
        if (landing.replaces()) {
            auto into = place.make_folder();
            if (!into) return std::unexpected(destination_refusal(into.error(), place));
            // A fresh temporary file beside the destination, made there exclusively and renamed onto it,
            // both below the folder: nothing planted or swapped beside it sends the write out of the root.
            if (auto written = fs::write_replacing_at(into->get(), place.path.parent_path(), place.name,
                                                      request.content.value_or(""));
                !written)
                return std::unexpected(destination_refusal(written.error(), place));
            return output(op, {place.path});
        }
        // Written without a name and linked in only where nothing stands by then.
        auto landed =
            landing.outcome(landing.asked.put_bytes(request.content.value_or(""), landing.free_names()));
        if (!landed) return std::unexpected(landed.error());
        if (!*landed) return skipped();
        return output(op, {**landed});
    }

    if (op == "copy" || op == "move" || op == "rename") {
        auto item = source_item();
        if (!item) return std::unexpected(item.error());
        const stdfs::path& source = item->path;
        auto destination = destination_place();
        if (!destination) return std::unexpected(destination.error());
        const stdfs::path given = destination->path;
        // Moved away, a root would be gone from where the user authorized it.
        if (op != "copy")
            if (auto movable = ensure_not_root(source); !movable) return std::unexpected(movable.error());
        // The walk would meet its own output for ever.
        if (S_ISDIR(item->info.st_mode) && inside_folder(given, source)) return invalid(kIntoItself);
        // The same item under another spelling (where the file system ignores case): a move gives it the
        // new spelling and takes no name of anything else, so no conflict arises.
        const bool respelt = op != "copy" && !file_tools::same_path(given, source) &&
                             stdfs::exists(stdfs::symlink_status(given, ec)) &&
                             fs::stored_spelling(given) == fs::stored_spelling(source);
        auto asked = destination->renamed(destination->name);
        if (!asked) return io(asked.error().code);
        auto target = respelt ? FileToolResult<std::optional<Destination>>(std::move(*destination))
                              : resolve_conflict(*this, trash, std::move(*destination), request.conflict, source);
        if (!target) return std::unexpected(target.error());
        const auto skipped = [&] {
            FileToolOutput out = output(op, {source, given});
            out.skipped = true;
            return out;
        };
        if (!*target) return skipped();
        const Landing landing{std::move(*asked), request.conflict.value_or(ConflictStrategy::Error)};
        if (op == "copy") {
            auto copied = copy_path(*item, landing);
            if (!copied) return std::unexpected(copied.error());
            if (!*copied) return skipped();
            return output(op, {source, **copied});
        }
        auto renamed = rename_item(*item, landing, respelt);
        if (!renamed) return std::unexpected(renamed.error());
        if (renamed->refused == 0) {
            if (!renamed->to) return skipped();
            return output(op, {source, *renamed->to});
        }
        // Another spelling of the item is no other volume: its copy would stand on the item itself.
        if (respelt) return io({renamed->refused, std::system_category()});
        // Typically another volume: copy, then put the source aside.
        auto copied = copy_path(*item, landing);
        if (!copied) return std::unexpected(copied.error());
        if (!*copied) return skipped();
        if (auto moved = trash_item(trash, *item); !moved) return std::unexpected(moved.error());
        return output(op, {source, **copied});
    }

    if (op == "trash") {
        auto item = source_item();
        if (!item) return std::unexpected(item.error());
        if (auto trashable = ensure_not_root(item->path); !trashable) return std::unexpected(trashable.error());
        if (auto moved = trash_item(trash, *item); !moved) return std::unexpected(moved.error());
        return output(op, {item->path});
    }

    return std::unexpected(FileToolError::invalid_argument("unsupported operation " + op));
}

}  // namespace nuvra
