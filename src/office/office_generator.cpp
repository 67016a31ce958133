#include "office/office_generator.hpp"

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

bool regular_file_at(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_regular_file(path, ec);
}

std::expected<std::uint64_t, std::string> size_of(const stdfs::path& path) {
    std::error_code ec;
    const auto size = stdfs::file_size(path, ec);
    if (ec) return std::unexpected(io_text(ec));
    return static_cast<std::uint64_t>(size);
}

std::string file_name_text(const stdfs::path& path) {
    return path.has_filename() ? text::lossy_utf8(path.filename().native()) : std::string();
}

// Copies `from` into a new file `to` (which must not exist); a copy that fails part-way stays.
std::expected<void, std::string> copy_into_new(const stdfs::path& from, const stdfs::path& to) {
    auto source = fs::open_regular_no_follow(from);
    if (!source) return std::unexpected(office_files::error_text(source.error()));
    if (auto copied = fs::copy_to_new_file(*source, to); !copied)
        return std::unexpected(office_files::error_text(copied.error()));
    return {};
}

}  // namespace

stdfs::path unique_path(const stdfs::path& directory, std::string_view stem, std::string_view extension) {
    stdfs::path candidate = directory / fmt::format("{}.{}", stem, extension);
    std::error_code ec;
    if (!stdfs::exists(stdfs::symlink_status(candidate, ec))) return candidate;
    const std::int64_t seconds = std::max<std::int64_t>(0, clock::now_ms() / 1000);
    return directory / fmt::format("{}-{}.{}", stem, seconds, extension);
}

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

    const stdfs::path folder = workspaces / std::string(kExportsFolder) / safe_segment(request.task_id);
    if (auto created = create_dir_all(folder); !created) return std::unexpected(created.error().display());
    const std::string stem = safe_filename(title, request.format);
    const bool docx = request.format == "docx";
    if (!docx && request.format != "xlsx") return std::unexpected(std::string(kBadFormat));

    const stdfs::path target = unique_path(folder, stem, request.format);
    const std::string_view trimmed = text::trim(body);
    auto written = docx ? write_docx(target, title, trimmed, request.image_paths, places)
                        : write_xlsx(target, title, trimmed);
    if (!written) return std::unexpected(std::move(written.error()));
    auto size = size_of(*written);
    if (!size) return std::unexpected(std::move(size.error()));
    return GeneratedOfficeFile{text::path_text(*written), file_name_text(*written),
                               docx ? "document" : "sheet", std::string(docx ? kDocxMime : kXlsxMime), *size,
                               std::nullopt};
}

std::expected<GeneratedOfficeFile, std::string> copy_generated_to_directory(const GeneratedOfficeFile& file,
                                                                            const stdfs::path& directory) {
    if (auto created = create_dir_all(directory); !created) return std::unexpected(created.error().display());
    const stdfs::path source(file.path);
    const std::string stem = text::lossy_utf8(source.stem().native());
    std::string extension = text::lossy_utf8(source.extension().native());
    if (!extension.empty()) extension.erase(0, 1);
    const stdfs::path target = unique_path(directory, stem, extension);
    auto opened = fs::open_regular_no_follow(source);
    if (!opened) return std::unexpected(office_files::error_text(opened.error()));
    auto partial = fs::TemporaryFile::beside(target);
    if (!partial) return std::unexpected(office_files::error_text(partial.error()));
    if (auto copied = fs::copy_into(*opened, partial->fd()); !copied)
        return std::unexpected(office_files::error_text(copied.error()));
    if (partial->fd().close() != 0) return std::unexpected(io_text({errno, std::system_category()}));
    auto claimed = office_files::claim_by_rename(partial->path(), target);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    partial->keep();
    auto size = size_of(*claimed);
    if (!size) return std::unexpected(std::move(size.error()));
    return GeneratedOfficeFile{text::path_text(*claimed), file_name_text(*claimed), file.kind, file.mime_type,
                               *size, std::nullopt};
}

void cleanup_staged_replacements(const std::vector<std::pair<stdfs::path, stdfs::path>>& staged) {
    std::error_code ignored;
    for (const auto& [staged_path, backup] : staged) stdfs::remove(staged_path, ignored);
}

std::expected<void, std::string> replace_generated_files(const stdfs::path& generated,
                                                         const std::vector<stdfs::path>& destinations) {
    if (destinations.empty()) return std::unexpected(std::string(kNoDestinations));
    if (!regular_file_at(generated)) return std::unexpected(std::string(kGeneratedMissing));
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return std::unexpected(std::string(kClockBeforeEpoch));
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();

    std::vector<std::pair<stdfs::path, stdfs::path>> staged;
    for (std::size_t i = 0; i < destinations.size(); ++i) {
        const stdfs::path parent = destinations[i].parent_path();
        if (parent.empty()) return std::unexpected(std::string(kNoParent));
        if (auto created = create_dir_all(parent); !created) return std::unexpected(created.error().display());
        const stdfs::path staged_path = parent / fmt::format(".nuvra-office-{}-{}.part", nanos, i);
        if (auto copied = copy_into_new(generated, staged_path); !copied) {
            cleanup_staged_replacements(staged);
            return std::unexpected(std::move(copied.error()));
        }
        staged.emplace_back(staged_path, parent / fmt::format(".nuvra-office-{}-{}.backup", nanos, i));
    }

    std::error_code ignored;
    const auto undo_before = [&](std::size_t j) {
        for (std::size_t l = j; l-- > 0;) {
            stdfs::remove(destinations[l], ignored);
            if (regular_file_at(staged[l].second)) stdfs::rename(staged[l].second, destinations[l], ignored);
        }
    };
    for (std::size_t j = 0; j < destinations.size(); ++j) {
        std::error_code ec;
        if (regular_file_at(destinations[j])) {
            stdfs::rename(destinations[j], staged[j].second, ec);
            if (ec) {
                undo_before(j);
                cleanup_staged_replacements(staged);
                return std::unexpected(io_text(ec));
            }
        }
        stdfs::rename(staged[j].first, destinations[j], ec);
        if (ec) {
            if (regular_file_at(staged[j].second)) stdfs::rename(staged[j].second, destinations[j], ignored);
            undo_before(j);
            cleanup_staged_replacements(staged);
            return std::unexpected(io_text(ec));
        }
    }
    for (const auto& [staged_path, backup] : staged)
        if (regular_file_at(backup)) stdfs::remove(backup, ignored);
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
