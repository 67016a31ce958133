#pragma once

// Where chat attachments and managed outputs may lie before a path goes to the operating system.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/opener.hpp"
#include "host/shell.hpp"

namespace nuvra {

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
// lend its name to what it points at. Answers the first refusal's text.
std::expected<std::filesystem::path, std::string> validated_chat_attachment_path(
    std::string_view attachment_id, Shell& shell, const TaskStore& store, const std::filesystem::path& workspaces_dir);

// Opens the validated file with the desktop's default application.
std::expected<void, std::string> open_chat_attachment(std::string_view attachment_id, Shell& shell,
                                                      const TaskStore& store, opener::Launcher& launcher,
                                                      const std::filesystem::path& workspaces_dir);

// Shows the validated file selected in the file manager.
std::expected<void, std::string> reveal_chat_attachment(std::string_view attachment_id, Shell& shell,
                                                        const TaskStore& store, opener::Launcher& launcher,
                                                        const std::filesystem::path& workspaces_dir);

}  // namespace nuvra
