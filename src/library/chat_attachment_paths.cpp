#include "library/chat_attachment_paths.hpp"

#include <algorithm>
#include <array>

#include "common/errors.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "core/app_paths.hpp"
#include "files/file_tools.hpp"
#include "library/attachments.hpp"
#include "store/attachment_cache_rows.hpp"

namespace nuvra {

namespace stdfs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 23> kAllowedExtensions{
    "md",   "txt", "rtf",  "csv", "tsv",  "pdf", "doc", "docx", "ppt", "pptx", "xls", "xlsx",
    "png",  "jpg", "jpeg", "gif", "bmp",  "webp", "mp4", "mov", "mkv", "avi",  "webm",
};

std::unexpected<std::string> refused(std::string_view text) { return std::unexpected(std::string(text)); }

// Whether a canonical path lies in the canonical workspaces directory or directly on the desktop. The
// desktop is looked at only for a path outside the workspaces (its resolver's error is answered then), and
// a desktop folder that does not exist holds nothing: without a desktop, the workspaces still open.
std::expected<bool, std::string> in_workspaces_or_on_desktop(const stdfs::path& canonical,
                                                             const stdfs::path& workspaces, Shell& shell) {
    if (fs::is_inside(canonical, workspaces)) return true;
    auto desktop_dir = shell.desktop_dir();
    if (!desktop_dir) return std::unexpected(std::move(desktop_dir.error()));
    std::error_code ec;
    const stdfs::path desktop = stdfs::canonical(*desktop_dir, ec);
    return !ec && is_direct_child_file(canonical, desktop);
}

}  // namespace

bool is_direct_child_file(const std::filesystem::path& path, const std::filesystem::path& directory) {
    if (!path.has_parent_path() || !path.has_filename()) {
        return false;
    }
    const std::filesystem::path parent = path.parent_path();
    return std::ranges::equal(parent.begin(), parent.end(), directory.begin(), directory.end());
}

bool chat_attachment_extension_allowed(std::string_view lowered_extension) {
    return !lowered_extension.empty() && text::one_of(lowered_extension, kAllowedExtensions);
}

std::expected<stdfs::path, std::string> validated_chat_attachment_path(std::string_view attachment_id, Shell& shell,
                                                                       const TaskStore& store,
                                                                       const stdfs::path& workspaces_dir) {
    using namespace chat_attachment_paths;
    auto row = attachment_cache_rows::attachment(store, attachment_id);
    if (!row) return std::unexpected(row.error().display());
    if (!text::one_of(row->kind, std::array<std::string_view, 3>{"file", "image", "video"})) return refused(kKindRefused);
    const std::optional<std::string>& stored = row->local_path ? row->local_path : row->source_path;
    if (!stored) return refused(kNoLocalFile);

    std::error_code ec;
    const auto resolved = fs::canonical(stdfs::path(*stored));
    if (!resolved) return refused(kMissing);
    const stdfs::path& canonical = *resolved;
    const std::string extension = attachments::lowered_extension(canonical).value_or(std::string());

    const stdfs::path workspaces = stdfs::canonical(workspaces_dir, ec);
    if (ec) return std::unexpected(os_error_text(ec));

    const bool type_ok = extension == "html" ? fs::is_inside(canonical, workspaces / kPresentationsFolder)
                                             : chat_attachment_extension_allowed(extension);
    if (!type_ok) return refused(kTypeRefused);
    auto place_ok = in_workspaces_or_on_desktop(canonical, workspaces, shell);
    if (!place_ok) return std::unexpected(std::move(place_ok.error()));
    if (!*place_ok) return refused(kOutside);
    return canonical;
}

std::expected<AttachmentFilePlaces, std::string> AttachmentFilePlaces::from(const AppState& state, Shell& shell) {
    auto files = state.get<FileToolService>();
    if (!files) return std::unexpected(std::move(files.error()));
    auto paths = state.get<AppPaths>();
    if (!paths) return std::unexpected(std::move(paths.error()));
    return AttachmentFilePlaces{&shell, std::move(*files), (*paths)->cache_dir};
}

std::expected<fs::OpenedFile, std::string> gated_attachment_file(const stdfs::path& stored,
                                                                 const AttachmentFilePlaces& places) {
    using namespace chat_attachment_paths;
    auto opened = fs::open_regular(stored);
    if (!opened) {
        const fs::FsError& error = opened.error();
        // A file of the kernel's, or a path that turned into a link while it was opened, leads out.
        if (error.kind == fs::FsError::Kind::KernelFile || error.code == std::errc::too_many_symbolic_link_levels)
            return refused(kOutside);
        // Nothing there, no regular file, or a path the system would cut at a NUL: no file to read.
        if (error.kind == fs::FsError::Kind::NotRegular || error.code == std::errc::no_such_file_or_directory ||
            error.code == std::errc::not_a_directory || error.code == std::errc::invalid_argument)
            return refused(kMissing);
        return std::unexpected(os_error_text(error.code));
    }
    const stdfs::path& canonical = opened->path;
    std::error_code ec;
    // The caches' own files, then whatever the file tools reach (the workspaces among the roots).
    if (const stdfs::path cache = stdfs::canonical(places.cache_dir, ec); !ec && fs::is_inside(canonical, cache))
        return std::move(*opened);
    if (places.files->ensure_authorized(canonical)) return std::move(*opened);
    // Without a desktop to look at, a file in no other place is simply outside.
    auto managed = in_workspaces_or_on_desktop(canonical, places.files->workspace_root(), *places.shell);
    if (!managed || !*managed) return refused(kOutside);
    return std::move(*opened);
}

std::expected<OpenedAttachment, std::string> gated_attachment(AttachmentRecord row, const AttachmentFilePlaces& places) {
    OpenedAttachment gated;
    const std::pair<std::optional<std::string>*, std::shared_ptr<const fs::OpenedFile>*> files[] = {
        {&row.local_path, &gated.local},
        {&row.source_path, &gated.source},
        {&row.preview_path, &gated.preview},
        {&row.thumbnail_path, &gated.thumbnail},
    };
    for (const auto& [stored, file] : files) {
        if (!*stored || stored->value().empty()) continue;
        auto opened = gated_attachment_file(**stored, places);
        if (!opened) {
            if (opened.error() == chat_attachment_paths::kMissing) continue;
            return std::unexpected(std::move(opened.error()));
        }
        *stored = opened->path.string();
        *file = std::make_shared<const fs::OpenedFile>(std::move(*opened));
    }
    gated.row = std::move(row);
    return gated;
}

std::expected<void, std::string> open_chat_attachment(std::string_view attachment_id, Shell& shell,
                                                      const TaskStore& store, opener::Launcher& launcher,
                                                      const stdfs::path& workspaces_dir) {
    auto path = validated_chat_attachment_path(attachment_id, shell, store, workspaces_dir);
    if (!path) return std::unexpected(std::move(path.error()));
    return launcher.open_path(*path);
}

std::expected<void, std::string> reveal_chat_attachment(std::string_view attachment_id, Shell& shell,
                                                        const TaskStore& store, opener::Launcher& launcher,
                                                        const stdfs::path& workspaces_dir) {
    auto path = validated_chat_attachment_path(attachment_id, shell, store, workspaces_dir);
    if (!path) return std::unexpected(std::move(path.error()));
    return launcher.reveal({*path});
}

}  // namespace nuvra
