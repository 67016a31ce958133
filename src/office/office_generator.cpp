#include "office/office_generator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "core/app_paths.hpp"
#include "office/office_files.hpp"
#include "office/office_text.hpp"
#include "office/xlsx.hpp"

namespace nuvra::office_generator {

namespace stdfs = std::filesystem;
using Json = json_record::Json;

namespace {

constexpr std::string_view kRequired = "task id and title are required";
constexpr std::string_view kContentLength = "office content must contain 1 to {} characters";
constexpr std::string_view kEmptyAfterNormalization = "office content is empty after presentation normalization";
constexpr std::string_view kBadFormat = "office format must be docx or xlsx";
constexpr std::string_view kNoDestinations = "at least one replacement destination is required";
constexpr std::string_view kGeneratedMissing = "generated office file is missing";
constexpr std::string_view kNoParent = "replacement destination has no parent";
constexpr std::string_view kClockBeforeEpoch = "second time provided was later than self";
constexpr std::string_view kDefaultStem = "法律顾问文档";
constexpr std::string_view kDefaultTaskFolder = "legal-task";

constexpr std::string_view kDocxMime = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr std::string_view kXlsxMime = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

std::string io_text(std::error_code ec) { return office_files::error_text(ec); }
std::string fs_text(const fs::FsError& error) { return office_files::error_text(error); }

std::string file_name_text(const stdfs::path& path) {
    return path.has_filename() ? text::lossy_utf8(path.filename().native()) : std::string();
}

// A file this program wrote (its path canonical), opened for reading with no link anywhere in its path: a
// folder on the way swapped for a link meanwhile is refused, never read through.
fs::Result<fs::OpenedFile> open_written(const stdfs::path& path) { return fs::open_regular(path, fs::Links::Refused); }

// `place` with "<stem>.<extension>" as its name, or "<stem>-<unix seconds>.<extension>" when that name is
// taken. The writers put the file there without replacing anything, so a name taken meanwhile moves on to
// a numbered form.
fs::Result<Destination> unique_place(const Destination& place, std::string_view stem, std::string_view extension) {
    auto plain = place.renamed(fmt::format("{}.{}", stem, extension));
    if (!plain) return plain;
    const std::int64_t seconds = std::max<std::int64_t>(0, clock::now_ms() / 1000);
    return plain->if_taken(fmt::format("{}-{}.{}", stem, seconds, extension));
}

}  // namespace

std::string safe_segment(std::string_view task_id) {
    std::string out;
    for (char c : task_id) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                             c == '-';
        if (allowed && out.size() < 80) out.push_back(c);
    }
    return out.empty() ? std::string(kDefaultTaskFolder) : out;
}

std::string safe_filename(std::string_view display_title, std::string_view format) {
    const std::string suffix = fmt::format(".{}", format);
    std::string_view title = display_title;
    if (title.size() >= suffix.size()) {
        const std::size_t cut = title.size() - suffix.size();
        if ((static_cast<unsigned char>(title[cut]) & 0xC0) != 0x80 && text::ascii_iequals(title.substr(cut), suffix))
            title = title.substr(0, cut);
    }
    std::string spaced(title);
    for (char& c : spaced)
        if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = ' ';
    std::string stem =
        fs::fit_name_part(text::truncate_chars(collapse_white_space(spaced), 70), suffix.size());
    return stem.empty() ? std::string(kDefaultStem) : stem;
}

std::expected<GeneratedOfficeFile, std::string> generate(const stdfs::path& workspaces, OfficeGenerateRequest request,
                                                         const ImagePlaces& places) {
    const std::size_t characters = text::count_chars(request.content);
    if (text::is_blank(request.task_id) || text::is_blank(request.title)) return std::unexpected(std::string(kRequired));
    if (characters < 1 || characters > kMaxContentChars)
        return std::unexpected(text::fill(kContentLength, kMaxContentChars));
    const std::string title = collapse_white_space(normalize_presentation_markup(request.title));
    const std::string body = normalize_presentation_markup(request.content);
    if (text::is_blank(body)) return std::unexpected(std::string(kEmptyAfterNormalization));

    // The folder is made below the workspaces, and the file written there, never by a path.
    const std::string stem = safe_filename(title, request.format);
    auto folder = Destination::made_below(workspaces, stdfs::path(std::string(kExportsFolder)) /
                                                          safe_segment(request.task_id) / stem);
    if (!folder) return std::unexpected(fs_text(folder.error()));
    const bool docx = request.format == "docx";
    if (!docx && request.format != "xlsx") return std::unexpected(std::string(kBadFormat));

    auto target = unique_place(*folder, stem, request.format);
    if (!target) return std::unexpected(fs_text(target.error()));
    const std::string_view trimmed = text::trim(body);
    auto written = docx ? write_docx(*target, title, trimmed, request.image_paths, places)
                        : write_xlsx(*target, title, trimmed);
    if (!written) return std::unexpected(std::move(written.error()));
    return GeneratedOfficeFile{text::path_text(written->path), file_name_text(written->path),
                               docx ? "document" : "sheet", std::string(docx ? kDocxMime : kXlsxMime),
                               written->size_bytes, std::nullopt};
}

std::expected<GeneratedOfficeFile, std::string> copy_generated_to_directory(const GeneratedOfficeFile& file,
                                                                            const stdfs::path& directory) {
    if (auto created = create_dir_all(directory); !created) return std::unexpected(created.error().display());
    const stdfs::path source(file.path);
    const std::string stem = text::lossy_utf8(source.stem().native());
    std::string extension = text::lossy_utf8(source.extension().native());
    if (!extension.empty()) extension.erase(0, 1);
    auto opened = open_written(source);
    if (!opened) return std::unexpected(fs_text(opened.error()));
    auto folder = Destination::below(directory, fmt::format("{}.{}", stem, extension));
    if (!folder) return std::unexpected(fs_text(folder.error()));
    auto target = unique_place(*folder, stem, extension);
    if (!target) return std::unexpected(fs_text(target.error()));
    auto claimed = target->put_copy(opened->fd, FreeNames{fs::NameStyle::Hyphen});
    if (!claimed) return std::unexpected(fs_text(claimed.error()));
    return GeneratedOfficeFile{text::path_text(*claimed), file_name_text(*claimed), file.kind, file.mime_type,
                               opened->size, std::nullopt};
}

namespace {

// One destination of a replacement: the folder that holds it, the new content staged beside it, and the
// name its old file is kept under until every destination has the new one.
struct Replacement {
    fs::Descriptor folder;
    const Destination* place;
    std::optional<fs::TemporaryFile> staged;
    std::string backup;
    bool backed_up = false;
    bool placed = false;
};

bool regular_file_in(int folder, const std::string& name) {
    struct stat info {};
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

// Puts the kept old file back under its name, in place of the new one when that was placed; a new one
// with no old file before it goes.
void restore(const Replacement& r) {
    if (r.backed_up)
        (void)::renameat(r.folder.get(), r.backup.c_str(), r.folder.get(), r.place->name.c_str());
    else if (r.placed)
        (void)::unlinkat(r.folder.get(), r.place->name.c_str(), 0);
}

}  // namespace

std::expected<void, std::string> replace_generated_files(const stdfs::path& generated,
                                                         const std::vector<Destination>& destinations) {
    if (destinations.empty()) return std::unexpected(std::string(kNoDestinations));
    auto source = open_written(generated);
    if (!source) return std::unexpected(std::string(kGeneratedMissing));
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return std::unexpected(std::string(kClockBeforeEpoch));
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();

    // Every destination is reached below its own folder, opened once; nothing is named by a path.
    std::vector<Replacement> replacements;
    for (std::size_t i = 0; i < destinations.size(); ++i) {
        const Destination& place = destinations[i];
        auto made = place.new_file(".part");
        if (!made) return std::unexpected(fs_text(made.error()));
        if (auto copied = fs::copy_into(source->fd, made->file.fd()); !copied)
            return std::unexpected(fs_text(copied.error()));
        if (made->file.fd().close() != 0) return std::unexpected(io_text({errno, std::system_category()}));
        replacements.push_back(Replacement{std::move(made->folder), &place, std::move(made->file),
                                           fmt::format(".nuvra-office-{}-{}.backup", nanos, i)});
    }

    const auto undo_before = [&](std::size_t j) {
        for (std::size_t l = j; l-- > 0;) restore(replacements[l]);
    };
    for (std::size_t j = 0; j < replacements.size(); ++j) {
        Replacement& r = replacements[j];
        if (regular_file_in(r.folder.get(), r.place->name)) {
            if (auto kept = fs::rename_no_replace_at(r.folder.get(), r.place->name, r.folder.get(), r.backup); !kept) {
                undo_before(j);
                return std::unexpected(fs_text(kept.error()));
            }
            r.backed_up = true;
        }
        if (auto moved = r.staged->move_into(r.folder.get(), r.place->name, true); !moved) {
            restore(r);
            undo_before(j);
            return std::unexpected(fs_text(moved.error()));
        }
        r.placed = true;
    }
    for (const Replacement& r : replacements)
        if (r.backed_up) ::unlinkat(r.folder.get(), r.backup.c_str(), 0);
    return {};
}

ToolDefinition office_definition(std::string_view id, std::string_view name, std::string_view description) {
    ToolDefinition definition =
        tool_registry::builtin_definition(id, name, "nuvra-office", description, {"filesystem.write"});
    const Json text{{"type", "string"}, {"minLength", 1}};
    definition.input_schema = Json{
        {"type", "object"},
        {"additionalProperties", false},
        {"required", {"taskId", "title", "content", "format", "saveToDesktop"}},
        {"properties",
         {{"taskId", text},
          {"title", text},
          {"content", text},
          {"format", {{"type", "string"}, {"enum", {"docx", "xlsx"}}}},
          {"saveToDesktop", {{"type", "boolean"}}}}}};
    definition.output_schema = Json{{"type", "object"}};
    definition.execution.timeout_ms = 120'000;
    definition.execution.retry = ToolRetryPolicy{1, 0, 0, 1.0, {}};
    definition.execution.max_concurrency = 2;
    return definition;
}

}  // namespace nuvra::office_generator
