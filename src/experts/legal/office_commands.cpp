#include "experts/legal/office_commands.hpp"

#include <filesystem>
#include <optional>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "core/app_paths.hpp"
#include "experts/document/skill_grant.hpp"
#include "files/file_tools.hpp"
#include "library/verified_copy.hpp"
#include "office/office_files.hpp"
#include "office/office_generator.hpp"
#include "store/attachment_cache_rows.hpp"
#include "store/tool_rows.hpp"
#include "tools/tool_access.hpp"

namespace nuvra {

namespace {

namespace stdfs = std::filesystem;
using namespace ipc::command_names;

constexpr std::string_view kOfficeSkill = "nuvra.document.office";
constexpr std::string_view kOfficeSkillLabel = "Nuvra Office 文档处理";
constexpr std::string_view kUnsupportedFormat = "不支持的 Office 文件格式。";
constexpr std::string_view kNotOffice = "the selected source is not an Office document";
constexpr std::string_view kNoLocalFile = "the selected source has no local file";
constexpr std::string_view kNotManaged = "only managed Office attachments can be modified in place";
constexpr std::string_view kFormatChanged = "document modification must preserve the source Office format";

using OfficeReply = std::expected<GeneratedOfficeFile, std::string>;

bool is_document_expert(std::string_view expert_id) {
    return expert_id == "document" || expert_id.starts_with("document-");
}

// A name that is one plain file-name component: joined to a directory it stays directly inside it.
bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

struct Services {
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<AppPaths> paths;
};

std::expected<Services, std::string> services(const CommandContext& ctx) {
    auto store = ctx.state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    auto paths = ctx.state.get<AppPaths>();
    if (!paths) return std::unexpected(paths.error());
    return Services{*store, *paths};
}

// Pictures come from the workspaces, the cache's objects or directly from the desktop; the desktop is
// asked for only when there are pictures to check.
office_generator::ImagePlaces image_places(const CommandContext& ctx, const AppPaths& paths,
                                           const OfficeGenerateRequest& request) {
    office_generator::ImagePlaces places{paths.workspaces_dir, paths.cache_dir / "objects", std::nullopt};
    if (request.format == "docx" && !request.image_paths.empty())
        if (auto desktop = ctx.shell.desktop_dir()) places.desktop = std::move(*desktop);
    return places;
}

OfficeReply generate_legal_office_file(const CommandContext& ctx, const std::string& expert_id,
                                       OfficeGenerateRequest request) {
    auto services_found = services(ctx);
    if (!services_found) return std::unexpected(std::move(services_found.error()));
    const auto& [store, paths] = *services_found;
    if (auto granted = ensure_office_tool_granted(*store, expert_id, request.format); !granted)
        return std::unexpected(std::move(granted.error()));

    const bool save_to_desktop = request.save_to_desktop;
    const auto places = image_places(ctx, *paths, request);
    auto generated = office_generator::generate(paths->workspaces_dir, std::move(request), places);
    if (!generated || !save_to_desktop) return generated;

    auto desktop = ctx.shell.desktop_dir();
    if (!desktop) return std::unexpected(std::move(desktop.error()));
    auto copy = office_generator::copy_generated_to_directory(*generated, *desktop);
    if (!copy) return std::unexpected(std::move(copy.error()));
    generated->desktop_path = std::move(copy->path);
    return generated;
}

OfficeReply replace_legal_office_file(const CommandContext& ctx, const std::string& expert_id,
                                      OfficeGenerateRequest request, const std::string& source_attachment_id) {
    auto services_found = services(ctx);
    if (!services_found) return std::unexpected(std::move(services_found.error()));
    const auto& [store, paths] = *services_found;
    if (auto granted = ensure_office_tool_granted(*store, expert_id, request.format); !granted)
        return std::unexpected(std::move(granted.error()));

    auto attachment = attachment_cache_rows::attachment_for_expert(*store, source_attachment_id, expert_id);
    if (!attachment) return std::unexpected(attachment.error().display());
    if (attachment->kind != "file") return std::unexpected(std::string(kNotOffice));
    const std::optional<std::string>& local = attachment->local_path ? attachment->local_path : attachment->source_path;
    if (!local) return std::unexpected(std::string(kNoLocalFile));

    std::error_code ec;
    const auto resolved = fs::canonical(stdfs::path(*local));
    if (!resolved) return std::unexpected(office_files::error_text(resolved.error().code));
    const stdfs::path& source = *resolved;
    const stdfs::path workspaces = stdfs::canonical(paths->workspaces_dir, ec);
    if (ec) return std::unexpected(office_files::error_text(ec));
    if (!fs::is_inside(source, workspaces)) return std::unexpected(std::string(kNotManaged));
    const std::string extension_bytes = source.extension().native();
    const std::string extension =
        text::is_valid_utf8(extension_bytes) && !extension_bytes.empty() ? text::ascii_lower(extension_bytes.substr(1)) : "";
    if ((extension != "docx" && extension != "xlsx") || extension != request.format)
        return std::unexpected(std::string(kFormatChanged));

    auto desktop = ctx.shell.desktop_dir();
    if (!desktop) return std::unexpected(std::move(desktop.error()));
    std::optional<stdfs::path> twin;
    if (is_plain_file_name(attachment->name)) {
        const stdfs::path candidate = *desktop / attachment->name;
        if (stdfs::is_regular_file(candidate, ec)) {
            auto equal = files_have_equal_bytes(candidate, source);
            if (!equal) return std::unexpected(std::move(equal.error()));
            if (*equal) twin = candidate;
        }
    }

    const bool save_to_desktop = request.save_to_desktop;
    const auto places = image_places(ctx, *paths, request);
    auto generated = office_generator::generate(paths->workspaces_dir, std::move(request), places);
    if (!generated) return std::unexpected(std::move(generated.error()));
    // The source is reached below the workspaces, the twin below the desktop: each replaced below its own
    // folder, never by its path.
    std::vector<Destination> destinations;
    for (const auto& [folder, file] : {std::pair{workspaces, source}, std::pair{*desktop, twin.value_or(stdfs::path())}}) {
        if (file.empty()) continue;
        auto place = Destination::below(folder, file.lexically_relative(folder));
        if (!place) return std::unexpected(office_files::error_text(place.error()));
        destinations.push_back(std::move(*place));
    }
    if (auto replaced = office_generator::replace_generated_files(stdfs::path(generated->path), destinations); !replaced)
        return std::unexpected(std::move(replaced.error()));
    const stdfs::path& managed = paths->workspaces_dir;
    if (auto written = Destination::below(managed, stdfs::path(generated->path).lexically_relative(managed)))
        (void)written->remove_file();

    auto replaced = fs::open_regular(destinations.front().path, fs::Links::Refused);
    if (!replaced) return std::unexpected(office_files::error_text(replaced.error()));
    GeneratedOfficeFile reply{text::path_text(destinations.front().path), attachment->name, generated->kind,
                              generated->mime_type, replaced->size,
                              twin ? std::optional<std::string>(text::path_text(destinations.back().path))
                                   : std::nullopt};
    if (!reply.desktop_path && save_to_desktop) {
        auto copy = office_generator::copy_generated_to_directory(reply, *desktop);
        if (!copy) return std::unexpected(std::move(copy.error()));
        reply.desktop_path = std::move(copy->path);
    }
    return reply;
}

}  // namespace

std::expected<void, std::string> ensure_office_tool_granted(const TaskStore& store, std::string_view expert_id,
                                                            std::string_view format) {
    if (is_document_expert(expert_id))
        if (auto skill = document_agent::ensure_document_skill_granted(store, expert_id, kOfficeSkill, kOfficeSkillLabel);
            !skill)
            return skill;
    if (format == "docx")
        return ensure_tool_granted(store, expert_id, office_generator::kDocxToolId, office_generator::kDocxToolName);
    if (format == "xlsx")
        return ensure_tool_granted(store, expert_id, office_generator::kXlsxToolId, office_generator::kXlsxToolName);
    return std::unexpected(std::string(kUnsupportedFormat));
}

void register_legal_office_commands(ipc::CommandTable& table) {
    table.add("generate_legal_office_file", CommandKind::Sync, {"expertId", "request"}, generate_legal_office_file);
    table.add("replace_legal_office_file", CommandKind::Sync, {"expertId", "request", "sourceAttachmentId"},
              replace_legal_office_file);
}

}  // namespace nuvra
