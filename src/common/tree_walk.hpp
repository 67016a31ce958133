#pragma once

// A walk of a folder tree through open folders (each opened by name below the one above it), so that
// neither the depth of a tree nor the length of its paths stops it. It leaves out, and counts, what it
// cannot enter and what the kernel makes up: the kernel's own file systems (proc, sysfs, tracefs,
// cgroup, …) mounted anywhere in the tree are never entered nor shown.

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/fs.hpp"

namespace nuvra::fs {

// Why the walk left something out.
enum class WalkSkip : std::uint8_t {
    Unreadable,   // a folder that could not be opened or read
    KernelFiles,  // a folder or file on one of the kernel's own file systems, mounted in the tree
    TooDeep,      // a path that reaches PATH_MAX (WalkOptions::named_by_path), or a folder beyond the
                  // descriptors one walk holds at once
    MetBefore,    // a folder entered before, met again by its name (mounted in two places of the tree);
                  // one met again through a link the visit chose to follow is no skip: links may loop
};

struct WalkReport {
    std::uint64_t skipped = 0;                  // folders not entered and kernel files not shown
    std::optional<WalkSkip> first_skip;         // why the first of them was left out
    std::filesystem::path first_skipped;        // and where it is
    std::optional<std::error_code> unreadable;  // the failure of the first Unreadable folder
    bool stopped = false;                       // the visit ended the walk
};

struct WalkOptions {
    // Leave out what no path can name (a path reaching PATH_MAX), and so the folders below it: for walks
    // whose findings are handed out as paths to be named again.
    bool named_by_path = false;
};

// `dir` joined with the name `name` below it, as bytes: a std::filesystem::path splits itself into its
// components on every join, which a walk thousands of levels deep would pay at each level.
std::string join_name(std::string_view dir, std::string_view name);

// A folder the walk has entered.
struct WalkFolder {
    Descriptor fd;     // open for reading while its entries are visited
    std::string path;  // the root joined with the names that led here
    struct stat info {};
};

// One entry of the folder being walked; `info` describes the entry itself (a link is not followed).
struct WalkEntry {
    const WalkFolder& folder;
    std::string_view name;
    const struct stat& info;

    std::filesystem::path path() const { return join_name(folder.path, name); }
};

enum class WalkStep : std::uint8_t {
    Next,   // on to the next entry; a folder is not entered
    Enter,  // enter this folder, or the folder a link leads to, once the current folder is done
    Stop,   // end the walk now
};

// The visit's answer, with what the folder to enter carries (the folder of a copy that receives its
// content, say).
template <class Tag>
struct WalkChoice {
    WalkStep step = WalkStep::Next;
    Tag tag{};
};

namespace walk_detail {

// The shared mechanics: opening, checking and reading folders, and the report.
class Walker {
  public:
    explicit Walker(WalkOptions options) : options_(options) {}

    // The folders the walk holds open at once (a folder stays open while folders below it wait).
    static constexpr std::size_t kMaxHeldFolders = 128;

    std::optional<WalkFolder> open_root(const std::filesystem::path& root);
    // The folder `fd` that the caller opened, shown as `path`.
    std::optional<WalkFolder> adopt_root(Descriptor fd, std::string path);
    // `name` in `parent`, entered through a final link only when `through_link`; nothing when it is left
    // out (counted) or was entered before (a cycle of links).
    std::optional<WalkFolder> open_below(const WalkFolder& parent, const std::string& name,
                                         bool through_link);
    // The entries of `folder`, one name (with `info` filled) per call of next_entry, nullptr at the end;
    // kernel files mounted there and what no path can name (when asked) are left out. Each listing that
    // opened (not nullptr) is closed by close_listing.
    DIR* open_listing(const WalkFolder& folder);
    const char* next_entry(const WalkFolder& folder, DIR* listing, struct stat& info);
    static void close_listing(DIR* listing);

    WalkReport report;
    std::size_t held = 0;

  private:
    void skip(WalkSkip why, std::string_view where, std::optional<std::error_code> error = {});
    // Whether an item of another device than `folder` lies on a kernel file system.
    bool kernel_item(const WalkFolder& folder, std::string_view name, const struct stat& info) const;

    WalkOptions options_;
    std::set<std::pair<dev_t, ino_t>> visited_;
};

// The walk below the root `opened` (nothing when it could not be opened), as walk_tree tells it.
template <class Tag, class Visit>
WalkReport walk_from(Walker& walker, std::optional<WalkFolder> opened, Tag root_tag, Visit& visit) {
    struct Entered {
        WalkFolder folder;
        Tag tag;
    };
    struct Pending {
        std::shared_ptr<const Entered> parent;
        std::string name;
        bool through_link;
        Tag tag;
    };
    const auto hold = [&walker](WalkFolder folder, Tag tag) {
        ++walker.held;
        return std::shared_ptr<const Entered>(new Entered{std::move(folder), std::move(tag)},
                                              [&walker](const Entered* gone) {
                                                  --walker.held;
                                                  delete gone;
                                              });
    };
    if (!opened) return walker.report;
    std::shared_ptr<const Entered> current = hold(std::move(*opened), std::move(root_tag));
    std::vector<Pending> pending;
    while (current) {
        bool stop = false;
        if (DIR* listing = walker.open_listing(current->folder)) {
            struct stat info {};
            while (const char* found = walker.next_entry(current->folder, listing, info)) {
                const std::string_view name = found;
                WalkChoice<Tag> choice = visit(WalkEntry{current->folder, name, info}, current->tag);
                if (choice.step == WalkStep::Stop) {
                    stop = true;
                    break;
                }
                if (choice.step == WalkStep::Enter)
                    pending.push_back(
                        Pending{current, std::string(name), S_ISLNK(info.st_mode), std::move(choice.tag)});
            }
            walk_detail::Walker::close_listing(listing);
        }
        if (stop) {
            walker.report.stopped = true;
            break;
        }
        current.reset();
        while (!current && !pending.empty()) {
            Pending next = std::move(pending.back());
            pending.pop_back();
            if (auto below = walker.open_below(next.parent->folder, next.name, next.through_link))
                current = hold(std::move(*below), std::move(next.tag));
        }
    }
    return walker.report;
}

}  // namespace walk_detail

// Walks the tree below the folder `root` (itself not visited): each folder's entries in the order the
// system lists them, then the folders the visit asked to enter, the last asked first. A folder is
// entered once, however many links or mounts lead to it. `root_tag` is what the root carries; every
// other folder carries the tag that the visit asking to enter it gave, and a folder's tag lives while it
// is walked and while folders below it wait.
// `visit` is called as WalkChoice<Tag>(const WalkEntry&, const Tag& folder_tag).
template <class Tag, class Visit>
WalkReport walk_tree(const std::filesystem::path& root, Tag root_tag, WalkOptions options, Visit&& visit) {
    walk_detail::Walker walker(options);
    auto opened = walker.open_root(root);
    return walk_detail::walk_from(walker, std::move(opened), std::move(root_tag), visit);
}

// The same walk below a folder that the caller opened for reading (fs::open_folder), shown as
// `root_path`: the walk never looks its root up by path, so what that path names meanwhile is never seen.
template <class Tag, class Visit>
WalkReport walk_tree(Descriptor root, std::string root_path, Tag root_tag, WalkOptions options,
                     Visit&& visit) {
    walk_detail::Walker walker(options);
    auto opened = walker.adopt_root(std::move(root), std::move(root_path));
    return walk_detail::walk_from(walker, std::move(opened), std::move(root_tag), visit);
}

namespace walk_detail {

// A visit without tags, as the tagged walk calls it.
template <class Visit>
auto untagged(Visit& visit) {
    return [&visit](const WalkEntry& entry, const std::monostate&) {
        return WalkChoice<std::monostate>{visit(entry), {}};
    };
}

}  // namespace walk_detail

// The walks without tags: `visit` is called as WalkStep(const WalkEntry&).
template <class Visit>
WalkReport walk_tree(const std::filesystem::path& root, WalkOptions options, Visit&& visit) {
    return walk_tree(root, std::monostate{}, options, walk_detail::untagged(visit));
}

template <class Visit>
WalkReport walk_tree(Descriptor root, std::string root_path, WalkOptions options, Visit&& visit) {
    return walk_tree(std::move(root), std::move(root_path), std::monostate{}, options,
                     walk_detail::untagged(visit));
}

}  // namespace nuvra::fs
