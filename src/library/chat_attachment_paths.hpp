#pragma once

// Where chat attachments and managed outputs may lie before a path goes to the operating system, and
// where a file that an attachment row names may be read from.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/fs.hpp"
#include "core/app_state.hpp"
#include "host/opener.hpp"
#include "host/shell.hpp"
#include "library/opened_attachment.hpp"
#include "store/conversation_records.hpp"

namespace nuvra {

class FileToolService;
class TaskStore;

namespace chat_attachment_paths {

inline constexpr std::string_view kKindRefused = "该附件类型不能作为本地文件打开。";
inline constexpr std::string_view kNoLocalFile = "该附件没有可用的本地文件。";
inline constexpr std::string_view kMissing = "本地文件已移动或删除。";
inline constexpr std::string_view kTypeRefused = "出于安全原因，不能打开该附件类型。";
inline constexpr std::string_view kOutside = "该文件不在Nuvra管理的目录中，已拒绝访问。";

// Presentation sources ("html") open only from this folder of the workspaces directory.
inline constexpr std::string_view kPresentationsFolder = "document-presentations";

}  // namespace chat_attachment_paths

// Whether `path`'s parent is exactly `directory`, compared component by component. Touches no file
// system and does not canonicalise: callers pass canonical paths. False for the directory itself and
// for anything deeper than one level.
bool is_direct_child_file(const std::filesystem::path& path, const std::filesystem::path& directory);

// The 23 extensions (lower-cased) a chat attachment may be opened with: text and data, documents,
// images and videos. An empty extension is not allowed.
bool chat_attachment_extension_allowed(std::string_view lowered_extension);

// The canonical path of an attachment's local file (its local path, else its source path), when the
// row is a file, image or video and the file lies in the workspaces (any depth) or directly on the
// desktop with an allowed extension. The extension is taken from the canonical path, so a link cannot
// lend its name to what it points at. The desktop is looked at only for a file outside the workspaces,
// and a desktop folder that does not exist holds no file. Answers the first refusal's text.
std::expected<std::filesystem::path, std::string> validated_chat_attachment_path(
    std::string_view attachment_id, Shell& shell, const TaskStore& store, const std::filesystem::path& workspaces_dir);

// Where the core may read a file that an attachment row names: the places the open gate allows (the
// workspaces, directly on the desktop), the caches' own folder, and whatever the file tools reach (the
// authorized roots and the files picked in this run).
struct AttachmentFilePlaces {
    Shell* shell = nullptr;
    std::shared_ptr<const FileToolService> files;
    std::filesystem::path cache_dir;

    // The file tool service and the data root's cache directory from the application state.
    static std::expected<AttachmentFilePlaces, std::string> from(const AppState& state, Shell& shell);
};

// The regular file `stored` names (links resolved), opened once for reading (fs::open_regular) and judged
// on its descriptor: where it lies must be one of the places, and not on a kernel file system (a proc
// file bound or mounted there). A path that names nothing, or no regular file (a pipe or device is never
// opened), answers "本地文件已移动或删除。", one that lies elsewhere or on a kernel file system
// "该文件不在Nuvra管理的目录中，已拒绝访问。" (the desktop is looked at last, for a path in no other place).
std::expected<fs::OpenedFile, std::string> gated_attachment_file(const std::filesystem::path& stored,
                                                                 const AttachmentFilePlaces& places);

// The row with each stored file (local, source, preview and thumbnail path) opened by
// gated_attachment_file and its path replaced by where the file lies, or the first refusal. A stored path
// that names nothing, or no regular file, stays as it is and unopened: the caches take it as absent.
std::expected<OpenedAttachment, std::string> gated_attachment(AttachmentRecord row, const AttachmentFilePlaces& places);

// Opens the validated file with the desktop's default application.
std::expected<void, std::string> open_chat_attachment(std::string_view attachment_id, Shell& shell,
                                                      const TaskStore& store, opener::Launcher& launcher,
                                                      const std::filesystem::path& workspaces_dir);

// Shows the validated file selected in the file manager.
std::expected<void, std::string> reveal_chat_attachment(std::string_view attachment_id, Shell& shell,
                                                        const TaskStore& store, opener::Launcher& launcher,
                                                        const std::filesystem::path& workspaces_dir);

}  // namespace nuvra
