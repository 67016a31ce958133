#include "library/library.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "cloud/cloud_client.hpp"
#include "common/errors.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/tree_walk.hpp"
#include "core/app_paths.hpp"
#include "library/attachments.hpp"
#include "library/chat_attachment_paths.hpp"
#include "library/verified_copy.hpp"
#include "store/attachment_cache_rows.hpp"
#include "store/library_rows.hpp"
#include "store/tool_rows.hpp"

namespace nuvra {

namespace stdfs = std::filesystem;

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kLibraryKinds{{
    {"png", "image"},    {"jpg", "image"},     {"jpeg", "image"},    {"gif", "image"},     {"bmp", "image"},
    {"webp", "image"},   {"mp4", "video"},     {"mov", "video"},     {"mkv", "video"},     {"avi", "video"},
    {"webm", "video"},   {"xls", "sheet"},     {"xlsx", "sheet"},    {"csv", "sheet"},     {"tsv", "sheet"},
    {"doc", "document"}, {"docx", "document"}, {"pdf", "document"},  {"txt", "document"},  {"rtf", "document"},
    {"md", "document"},
}};

constexpr std::array<std::string_view, 4> kKinds{"image", "video", "sheet", "document"};

// The kind the extension table gives, or nothing.
std::optional<std::string_view> table_kind(const stdfs::path& path) {
    auto ext = attachments::lowered_extension(path);
    if (!ext) return std::nullopt;
    for (const auto& [key, kind] : kLibraryKinds)
        if (key == *ext) return kind;
    return std::nullopt;
}

std::unexpected<std::string> failed(std::string_view text) { return std::unexpected(std::string(text)); }

std::int64_t mtime_ms(const struct stat& st) {
    const auto seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    if (seconds < 0) return 0;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (seconds > kMax / 1000 - 1) return kMax;
    return seconds * 1000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec / 1'000'000);
}

bool is_stale_path(const std::string& stored, const AppPaths& paths) {
    const stdfs::path path = stdfs::path(stored).lexically_normal();
    std::error_code ec;
    const stdfs::path root = stdfs::weakly_canonical(paths.root, ec);
    const bool in_root = fs::is_inside(path, paths.root.lexically_normal()) || (!ec && fs::is_inside(path, root));
    return in_root && fs::names_nothing(path.native());
}

// The first `limit` items in the listing's order (newest first, then by name in byte order, then in the
// order they were found), kept as they are found: however many files there are, no more than `limit`
// items are held. A file's identity is held while its item is.
class NewestItems {
  public:
    explicit NewestItems(std::uint64_t limit) : limit_(limit) {}

    // Whether an item of this time, found now, might be kept: its name decides only a tie.
    bool might_keep(std::int64_t created_at_ms) const {
        return kept_.size() < limit_ || created_at_ms >= kept_.front().item.created_at_ms;
    }

    // Whether an item of this time and name, found now, would be kept.
    bool would_keep(std::int64_t created_at_ms, std::string_view name) const {
        return kept_.size() < limit_ || listed_before(created_at_ms, name, kept_.front().item);
    }

    bool holds(const std::string& identity) const { return identities_.contains(identity); }

    void add(std::string identity, LocalLibraryItem item) {
        if (!would_keep(item.created_at_ms, item.name) || !identities_.insert(identity).second) return;
        kept_.push_back(Kept{std::move(item), std::move(identity), found_++});
        std::ranges::push_heap(kept_, in_order);
        if (kept_.size() <= limit_) return;
        std::ranges::pop_heap(kept_, in_order);
        identities_.erase(kept_.back().identity);
        kept_.pop_back();
    }

    std::vector<LocalLibraryItem> listing() && {
        std::ranges::sort_heap(kept_, in_order);
        std::vector<LocalLibraryItem> items;
        items.reserve(kept_.size());
        for (Kept& kept : kept_) items.push_back(std::move(kept.item));
        return items;
    }

  private:
    struct Kept {
        LocalLibraryItem item;
        std::string identity;
        std::uint64_t found = 0;
    };

    // Whether an item found after `other` goes before it.
    static bool listed_before(std::int64_t created_at_ms, std::string_view name, const LocalLibraryItem& other) {
        if (created_at_ms != other.created_at_ms) return created_at_ms > other.created_at_ms;
        return name < other.name;
    }

    static bool in_order(const Kept& a, const Kept& b) {
        if (a.item.created_at_ms != b.item.created_at_ms || a.item.name != b.item.name)
            return listed_before(a.item.created_at_ms, a.item.name, b.item);
        return a.found < b.found;
    }

    std::uint64_t limit_;
    std::uint64_t found_ = 0;
    std::vector<Kept> kept_;  // a heap whose front is the item listed last
    std::unordered_set<std::string> identities_;
};

// Walks the workspaces tree and offers its files to `items`. The walk enters each folder once, so links
// cannot make a cycle; a link to a folder is followed only when its target lies inside the workspaces (one
// to "/" would otherwise list the whole disk). Each folder carries its canonical path, for the identity of
// the files in it. Items are named again by their paths, so what no path can name is left out.
void walk_workspaces(const stdfs::path& workspaces, NewestItems& items) {
    std::error_code ec;
    const stdfs::path root = stdfs::canonical(workspaces, ec);
    if (ec) return;
    // Each folder carries its canonical path as bytes (see fs::join_name).
    fs::walk_tree<std::string>(
        workspaces, root.native(), {.named_by_path = true},
        [&](const fs::WalkEntry& entry, const std::string& canonical_dir) -> fs::WalkChoice<std::string> {
            const std::string_view name = entry.name;
            const bool link = S_ISLNK(entry.info.st_mode);
            if (S_ISDIR(entry.info.st_mode)) return {fs::WalkStep::Enter, fs::join_name(canonical_dir, name)};
            if (link) {
                const stdfs::path path = entry.path();
                struct stat target {};
                if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
                    stdfs::path canonical = stdfs::canonical(path, ec);
                    if (!ec && fs::is_inside(canonical, root)) return {fs::WalkStep::Enter, canonical.native()};
                    return {};
                }
            }
            const std::int64_t modified_ms = mtime_ms(entry.info);
            if (!items.might_keep(modified_ms) || attachments::extension(name) == "part") return {};
            std::string shown = fs::display_name(name);
            if (!items.would_keep(modified_ms, shown)) return {};
            const stdfs::path path = entry.path();
            // A plain entry's canonical path is its folder's joined with its name; a link is resolved.
            std::string identity =
                link ? local_file_identity(path) : path_identity(fs::join_name(canonical_dir, name));
            if (items.holds(identity)) return {};
            const std::string text = fs::path_text(path);
            items.add(std::move(identity), LocalLibraryItem{
                .id = "workspace:" + text,
                .resource_id = text,
                .name = std::move(shown),
                .kind = library_kind(path, "other"),
                .mime_type = {},
                .path = text,
                .size_bytes = static_cast<std::uint64_t>(entry.info.st_size),
                .created_at_ms = modified_ms,
            });
            return {};
        });
}

bool names_regular_file(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_regular_file(path, ec);
}

std::string desktop_extension_text(const stdfs::path& path) {
    return attachments::lowered_extension(path).value_or(std::string());
}

// ---- deletion

struct LocalTarget {
    stdfs::path path;
    bool desktop_permission = false;
};
struct CloudTarget {
    std::string asset_id;
};
using Target = std::variant<LocalTarget, CloudTarget>;

std::expected<Target, std::string> resolve_target(const TaskStore& store, const std::string& id) {
    if (id.starts_with("cloud:")) return CloudTarget{id.substr(6)};
    if (id.starts_with("attachment:")) {
        auto row = attachment_cache_rows::attachment(store, std::string_view(id).substr(11));
        if (!row) return std::unexpected(row.error().display());
        if (row->local_path) return LocalTarget{*row->local_path, false};
        if (row->source_path) return LocalTarget{*row->source_path, false};
        return failed(library::kNoLocalFile);
    }
    // The listings hand these paths out as fs::path_text writes them.
    constexpr std::array<std::pair<std::string_view, bool>, 2> kLocalPrefixes{
        {{"workspace:", false}, {"desktop:", true}}};
    for (const auto& [prefix, desktop] : kLocalPrefixes) {
        if (!id.starts_with(prefix)) continue;
        auto path = fs::path_from_text(std::string_view(id).substr(prefix.size()));
        if (!path) return failed(library::kInvalidItemId);
        return LocalTarget{std::move(*path), desktop};
    }
    return failed(library::kInvalidItemId);
}

class Deletion {
  public:
    Deletion(Shell& shell, const TaskStore& store, const AppPaths& paths, const CloudClient& cloud, host::Trash& trash)
        : shell_(shell), store_(store), paths_(paths), cloud_(cloud), trash_(trash) {}

    std::expected<void, std::string> cloud_item(const std::string& asset_id) {
        if (!handled_assets_.insert(asset_id).second) return {};
        auto recorded = library_rows::library_paths_for_asset_id(store_, asset_id);
        if (!recorded) return std::unexpected(recorded.error().display());
        if (auto deleted = cloud_.delete_asset(asset_id); !deleted) return std::unexpected(deleted.error().display());
        for (const std::string& path : *recorded) {
            auto validated = validated_library_delete_path(path, shell_, paths_.workspaces_dir, false);
            if (!validated) return std::unexpected(std::move(validated.error()));
            auto twin = linked_desktop_copy(*validated, shell_);
            if (!twin) return std::unexpected(std::move(twin.error()));
            if (handled_files_.insert(path_identity(*validated)).second && names_regular_file(*validated))
                if (auto removed = remove(*validated); !removed) return removed;
            if (auto forgotten = forget(*validated); !forgotten) return forgotten;
            if (*twin)
                if (auto gone = remove_twin(**twin); !gone) return gone;
        }
        auto rows = library_rows::delete_library_records_for_asset_id(store_, asset_id);
        if (!rows) return std::unexpected(rows.error().display());
        return {};
    }

    std::expected<void, std::string> local_item(const LocalTarget& target) {
        auto validated = validated_library_delete_path(target.path, shell_, paths_.workspaces_dir,
                                                       target.desktop_permission);
        if (!validated) return std::unexpected(std::move(validated.error()));
        auto assets = library_rows::library_asset_ids_for_path(store_, text::path_text(*validated));
        if (!assets) return std::unexpected(assets.error().display());
        for (const std::string& asset : *assets) {
            if (!handled_assets_.insert(asset).second) continue;
            if (auto deleted = cloud_.delete_asset(asset); !deleted) return std::unexpected(deleted.error().display());
        }
        auto twin = linked_desktop_copy(*validated, shell_);
        if (!twin) return std::unexpected(std::move(twin.error()));
        if (handled_files_.insert(path_identity(*validated)).second) {
            std::error_code ec;
            if (names_regular_file(*validated)) {
                // A "desktop:" item may be any file of the user's: it goes to the Trash, never unlinked.
                if (target.desktop_permission) {
                    if (auto trashed = trash_.move_to_trash(*validated); !trashed)
                        return std::unexpected(std::move(trashed.error()));
                } else if (auto removed = remove(*validated); !removed) {
                    return removed;
                }
            } else if (stdfs::exists(*validated, ec)) {
                return failed(library::kNotAFile);
            }
        }
        if (auto forgotten = forget(*validated); !forgotten) return forgotten;
        if (*twin)
            if (auto gone = remove_twin(**twin); !gone) return gone;
        return {};
    }

  private:
    static std::expected<void, std::string> remove(const stdfs::path& path) {
        std::error_code ec;
        stdfs::remove(path, ec);
        if (ec) return std::unexpected(os_error_text(ec));
        return {};
    }

    std::expected<void, std::string> forget(const stdfs::path& path) {
        auto rows = library_rows::delete_library_records_for_path(store_, text::path_text(path));
        if (!rows) return std::unexpected(rows.error().display());
        return {};
    }

    std::expected<void, std::string> remove_twin(const stdfs::path& twin) {
        if (names_regular_file(twin))
            if (auto removed = remove(twin); !removed) return removed;
        return forget(twin);
    }

    Shell& shell_;
    const TaskStore& store_;
    const AppPaths& paths_;
    const CloudClient& cloud_;
    host::Trash& trash_;
    std::unordered_set<std::string> handled_assets_;
    std::unordered_set<std::string> handled_files_;
};

}  // namespace

std::string library_kind(const stdfs::path& path, std::string_view fallback) {
    if (auto kind = table_kind(path)) return std::string(*kind);
    if (text::one_of(fallback, kKinds)) return std::string(fallback);
    return "other";
}

std::expected<std::vector<LocalLibraryItem>, std::string> get_local_file_library(const TaskStore& store,
                                                                                 const AppPaths& paths,
                                                                                 const AttachmentFilePlaces& places,
                                                                                 std::optional<std::uint64_t> limit) {
    const std::uint64_t clamped = std::clamp<std::uint64_t>(limit.value_or(library::kDefaultLimit), 1, library::kMaxLimit);
    auto rows = library_rows::library_attachments(store, clamped);
    if (!rows) return std::unexpected(rows.error().display());

    NewestItems items(clamped);
    std::vector<std::string> stale;
    for (const AttachmentRecord& row : *rows) {
        const std::optional<std::string>& stored = row.local_path ? row.local_path : row.source_path;
        if (stored) {
            auto gated = gated_attachment_file(*stored, places);
            if (gated) {
                std::string identity = local_file_identity(*stored);
                if (items.holds(identity)) continue;
                const std::uint64_t size = gated->size;
                items.add(std::move(identity), LocalLibraryItem{
                    .id = "attachment:" + row.id,
                    .resource_id = row.id,
                    .name = row.name,
                    .kind = library_kind(*stored, row.kind),
                    .mime_type = row.mime_type,
                    .path = fs::path_text(*stored),
                    .size_bytes = size,
                    .created_at_ms = row.created_at_ms,
                });
                continue;
            }
            // A file the gate would not let be read is not shown, not even its size; its row stays.
            if (!gated && gated.error() != chat_attachment_paths::kMissing) continue;
        }
        const bool remote = row.source_url || row.asset_id || row.object_key;
        if (!remote && (!stored || is_stale_path(*stored, paths))) stale.push_back(row.id);
    }

    walk_workspaces(paths.workspaces_dir, items);
    for (const std::string& id : stale)
        if (auto removed = library_rows::delete_library_attachment_record(store, id); !removed)
            return std::unexpected(removed.error().display());
    return std::move(items).listing();
}

std::expected<std::vector<DesktopFileCandidate>, std::string> get_desktop_file_candidates(Shell& shell) {
    auto desktop = shell.desktop_dir();
    if (!desktop) return std::unexpected(std::move(desktop.error()));
    DIR* handle = ::opendir(desktop->c_str());
    if (!handle) return std::unexpected(os_error_text({errno, std::system_category()}));
    std::vector<DesktopFileCandidate> candidates;
    while (candidates.size() < library::kMaxDesktopCandidates) {
        const dirent* entry = ::readdir(handle);
        if (!entry) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const stdfs::path path = *desktop / name;
        auto kind = table_kind(path);
        if (!kind) continue;
        struct stat own {};
        if (::lstat(path.c_str(), &own) != 0 || !S_ISREG(own.st_mode)) continue;
        candidates.push_back(DesktopFileCandidate{fs::display_name(name),
                                                  fs::path_text(path),
                                                  std::string(*kind),
                                                  {},
                                                  static_cast<std::uint64_t>(own.st_size)});
    }
    ::closedir(handle);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const DesktopFileCandidate& a, const DesktopFileCandidate& b) { return a.name < b.name; });
    return candidates;
}

std::expected<stdfs::path, std::string> validated_library_delete_path(const stdfs::path& path, Shell& shell,
                                                                      const stdfs::path& workspaces_dir,
                                                                      bool desktop_permission) {
    // The system would read the path only up to the NUL and so name another file.
    if (fs::holds_nul(path.native())) return failed(library::kOutside);
    std::error_code ec;
    stdfs::path candidate;
    if (stdfs::exists(path, ec)) {
        candidate = stdfs::canonical(path, ec);
        if (ec) return std::unexpected(os_error_text(ec));
    } else {
        if (!path.has_parent_path()) return failed(library::kNoParent);
        const stdfs::path parent = stdfs::canonical(path.parent_path(), ec);
        if (ec) return std::unexpected(os_error_text(ec));
        if (!path.has_filename() || path.filename() == "." || path.filename() == "..")
            return failed(library::kNoFileName);
        candidate = parent / path.filename();
    }
    const stdfs::path workspaces = stdfs::canonical(workspaces_dir, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    if (fs::is_inside(candidate, workspaces)) return candidate;

    auto desktop_dir = shell.desktop_dir();
    if (!desktop_dir) return std::unexpected(std::move(desktop_dir.error()));
    const stdfs::path desktop = stdfs::canonical(*desktop_dir, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    const std::string extension = desktop_extension_text(candidate);
    if (fs::is_inside(candidate, desktop) && (desktop_permission || extension == "docx" || extension == "xlsx") &&
        is_direct_child_file(candidate, desktop))
        return candidate;
    return failed(library::kOutside);
}

std::expected<LibraryDeleteResult, std::string> delete_file_library_items(
    std::string_view expert_id, const std::vector<std::string>& item_ids, Shell& shell, const TaskStore& store,
    const AppPaths& paths, const CloudClient& cloud, host::Trash& trash) {
    auto granted = tool_rows::tool_is_granted(store, expert_id, "library.delete");
    if (!granted) return std::unexpected(granted.error().display());
    if (!*granted) return failed(library::kNoGrant);

    std::vector<std::expected<Target, std::string>> targets;
    targets.reserve(item_ids.size());
    for (const std::string& id : item_ids) targets.push_back(resolve_target(store, id));

    LibraryDeleteResult result;
    Deletion deletion(shell, store, paths, cloud, trash);
    for (std::size_t i = 0; i < item_ids.size(); ++i) {
        std::expected<void, std::string> outcome;
        if (!targets[i]) {
            outcome = std::unexpected(targets[i].error());
        } else if (const auto* asset = std::get_if<CloudTarget>(&*targets[i])) {
            outcome = deletion.cloud_item(asset->asset_id);
        } else {
            outcome = deletion.local_item(std::get<LocalTarget>(*targets[i]));
        }
        if (outcome) {
            result.deleted_ids.push_back(item_ids[i]);
        } else {
            result.errors.push_back(fmt::format("{}: {}", item_ids[i], outcome.error()));
        }
    }
    return result;
}

std::expected<void, std::string> reveal_file_library_item(std::string_view item_id, Shell& shell,
                                                          const TaskStore& store, const AppPaths& paths,
                                                          opener::Launcher& launcher) {
    stdfs::path path;
    if (item_id.starts_with("attachment:")) {
        auto validated = validated_chat_attachment_path(item_id.substr(11), shell, store, paths.workspaces_dir);
        if (!validated) return std::unexpected(std::move(validated.error()));
        path = std::move(*validated);
    } else if (item_id.starts_with("workspace:")) {
        auto named = fs::path_from_text(item_id.substr(10));
        if (!named) return failed(library::kInvalidItemId);
        auto validated = validated_library_delete_path(*named, shell, paths.workspaces_dir, false);
        if (!validated) return std::unexpected(std::move(validated.error()));
        if (!names_regular_file(*validated)) return failed(library::kFileGone);
        path = std::move(*validated);
    } else {
        return failed(library::kNotLocatable);
    }
    return launcher.reveal({path});
}

std::expected<void, std::string> open_local_data_directory(const AppPaths& paths, opener::Launcher& launcher) {
    if (auto made = create_dir_all(paths.root); !made) return std::unexpected(made.error().display());
    return launcher.open_path(paths.root);
}

}  // namespace nuvra
