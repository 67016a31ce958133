#pragma once

// The local file library: chat attachment files and workspace files listed newest first, the desktop
// files the composer may attach, deletion under the expert's "library.delete" grant (cloud copies and
// desktop twins included), and revealing an item in the file manager. No path from outside is used
// before it is resolved and found inside the managed places.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"
#include "host/opener.hpp"
#include "host/shell.hpp"
#include "host/trash.hpp"

namespace nuvra {

struct AppPaths;
struct AttachmentFilePlaces;
class CloudClient;
class TaskStore;

// One entry of the library listing.
struct LocalLibraryItem {
    std::string id;  // "attachment:{id}" or "workspace:{path}"
    std::string resource_id;
    std::string name;
    std::string kind;  // "image", "video", "sheet", "document" or "other"
    std::string mime_type;
    std::string path;
    std::uint64_t size_bytes = 0;
    std::int64_t created_at_ms = 0;

    bool operator==(const LocalLibraryItem&) const = default;

    static constexpr std::string_view record_name = "LocalLibraryItem";
    static constexpr auto record_fields() {
        using json_record::field;
        using I = LocalLibraryItem;
        return std::tuple{field("id", &I::id),
                          field("resourceId", &I::resource_id),
                          field("name", &I::name),
                          field("kind", &I::kind),
                          field("mimeType", &I::mime_type),
                          field("path", &I::path),
                          field("sizeBytes", &I::size_bytes),
                          field("createdAtMs", &I::created_at_ms)};
    }
};

// One file lying directly on the desktop that the composer may attach.
struct DesktopFileCandidate {
    std::string name;
    std::string path;
    std::string kind;  // "image", "video", "sheet" or "document"
    std::string mime_type;
    std::uint64_t size_bytes = 0;

    bool operator==(const DesktopFileCandidate&) const = default;

    static constexpr std::string_view record_name = "DesktopFileCandidate";
    static constexpr auto record_fields() {
        using json_record::field;
        using C = DesktopFileCandidate;
        return std::tuple{field("name", &C::name), field("path", &C::path), field("kind", &C::kind),
                          field("mimeType", &C::mime_type), field("sizeBytes", &C::size_bytes)};
    }
};

struct LibraryDeleteResult {
    std::vector<std::string> deleted_ids;
    std::vector<std::string> errors;  // "{id}: {reason}"

    bool operator==(const LibraryDeleteResult&) const = default;

    static constexpr std::string_view record_name = "LibraryDeleteResult";
    static constexpr auto record_fields() {
        using json_record::field;
        using R = LibraryDeleteResult;
        return std::tuple{field("deletedIds", &R::deleted_ids), field("errors", &R::errors)};
    }
};

namespace library {

inline constexpr std::uint64_t kDefaultLimit = 500;
inline constexpr std::uint64_t kMaxLimit = 2000;
inline constexpr std::size_t kMaxDesktopCandidates = 500;

inline constexpr std::string_view kNoGrant = "删除文件工具已关闭，请在工具菜单中启用后重试。";
inline constexpr std::string_view kNotLocatable = "该文件库项目没有可定位的本地文件。";
inline constexpr std::string_view kFileGone = "本地文件已移动或删除。";
inline constexpr std::string_view kInvalidItemId = "invalid file library item id";
inline constexpr std::string_view kNoLocalFile = "attachment has no local file";
inline constexpr std::string_view kNoParent = "file path has no parent directory";
inline constexpr std::string_view kNoFileName = "file path has no file name";
inline constexpr std::string_view kOutside = "file is outside the managed library directories";
inline constexpr std::string_view kNotAFile = "library target is not a file";

}  // namespace library

// "image", "video", "sheet" or "document" by the path's extension (ASCII letters lowered); otherwise the
// fallback when it is one of those four, else "other".
std::string library_kind(const std::filesystem::path& path, std::string_view fallback);

// The newest attachment files that still exist and every file under the workspaces directory, each file
// once (as its attachment when both reach it): the newest `limit` of them (none: 500; 0 counts as 1; at
// most 2000), newest first, then by name. An attachment's file is listed only where the attachment gate
// (`places`) would let it be read; one lying elsewhere is neither listed nor looked at. Attachment rows
// without a file and without a remote copy are forgotten: a row with no path, or whose path lies in the
// data root and is not there any more. Rows that cannot be checked, or lie elsewhere (an unmounted disk),
// are kept and not listed.
std::expected<std::vector<LocalLibraryItem>, std::string> get_local_file_library(const TaskStore& store,
                                                                                 const AppPaths& paths,
                                                                                 const AttachmentFilePlaces& places,
                                                                                 std::optional<std::uint64_t> limit);

// The files (no links, no folders) lying directly on the desktop whose extension has a library kind: the
// first 500 the directory gives, in name order (bytes compared).
std::expected<std::vector<DesktopFileCandidate>, std::string> get_desktop_file_candidates(Shell& shell);

// The canonical path that deletion and reveal may touch: anything in the workspaces, else a file lying
// directly on the desktop that is a Word or Excel file or comes with the desktop permission. A path that
// does not exist is checked through its canonical parent.
std::expected<std::filesystem::path, std::string> validated_library_delete_path(const std::filesystem::path& path,
                                                                                Shell& shell,
                                                                                const std::filesystem::path& workspaces_dir,
                                                                                bool desktop_permission);

// Deletes library items for an expert holding the "library.delete" grant: "attachment:", "workspace:"
// and "desktop:" files with their index rows, cloud assets recorded for them, and their desktop twins;
// "cloud:" assets with their recorded files. A "desktop:" file goes to the Trash. Each item ends deleted
// or with one error line; only a missing grant fails the call.
std::expected<LibraryDeleteResult, std::string> delete_file_library_items(
    std::string_view expert_id, const std::vector<std::string>& item_ids, Shell& shell, const TaskStore& store,
    const AppPaths& paths, const CloudClient& cloud, host::Trash& trash);

// Shows an "attachment:" or "workspace:" item selected in the file manager.
std::expected<void, std::string> reveal_file_library_item(std::string_view item_id, Shell& shell,
                                                          const TaskStore& store, const AppPaths& paths,
                                                          opener::Launcher& launcher);

// Creates the data root when missing and opens it in the file manager.
std::expected<void, std::string> open_local_data_directory(const AppPaths& paths, opener::Launcher& launcher);

}  // namespace nuvra
