#include "office/pdf_tools.hpp"

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "core/app_paths.hpp"
#include "office/office_files.hpp"

namespace nuvra::pdf_tools {

namespace stdfs = std::filesystem;
using Json = json_record::Json;

namespace {

constexpr std::string_view kOutsideWorkspaces = "PDF 来源必须位于Nuvra托管工作区";
constexpr std::string_view kOnlyPdf = "PDF 工具只接受 PDF 来源";
constexpr std::string_view kMergeSources = "PDF 合并至少需要两个来源文件";
constexpr std::string_view kMergeSplitInputs = "PDF 合并后拆分需要至少两个来源文件和页码范围";
constexpr std::string_view kSplitInputs = "PDF 拆分需要一个来源文件和至少一个页码范围";
constexpr std::string_view kRotateSource = "PDF 旋转需要一个来源文件";
constexpr std::string_view kRotateMissing = "PDF 旋转缺少角度";
constexpr std::string_view kRotateAngles = "PDF 旋转角度只支持 90、180 或 270 度";
constexpr std::string_view kMergedRange = "页码范围 {}-{} 超出合并文档页数 {}";
constexpr std::string_view kSourceRange = "页码范围 {}-{} 超出文档页数 {}";
constexpr std::string_view kDefaultTitle = "PDF处理结果";
constexpr std::string_view kFallbackName = "result.pdf";

using Files = std::vector<GeneratedPdfFile>;

std::expected<void, std::string> add_generated(Files& files,
                                               const std::expected<office_files::WrittenFile, std::string>& written) {
    if (!written) return std::unexpected(written.error());
    files.push_back(generated(*written));
    return {};
}

// The output named `name` in the folder of `folder`, or its stamped name when that is taken.
std::expected<Destination, std::string> output_place(const Destination& folder, const std::string& name) {
    auto place = folder.renamed(name);
    if (place) place = unique_place(*place);
    if (!place) return std::unexpected(office_files::error_text(place.error()));
    return std::move(*place);
}

bool range_fits(const PdfPageRange& range, std::size_t pages) {
    return range.start != 0 && range.end >= range.start && range.end <= pages;
}

// An output's file name: the cleaned title, cut where the name would grow too long, then `tail`.
std::string output_name(std::string_view base, std::string_view tail) {
    return fs::fit_name_part(base, tail.size()) + std::string(tail);
}

// Writes one file per range of `source` (of `pages` pages); a range outside them fails with `message`.
std::expected<void, std::string> split_ranges(Files& files, const stdfs::path& source, std::size_t pages,
                                              const std::vector<PdfPageRange>& ranges, const Destination& folder,
                                              const std::string& base, std::string_view message) {
    for (const PdfPageRange& range : ranges) {
        if (!range_fits(range, pages)) return std::unexpected(text::fill(message, range.start, range.end, pages));
        auto output = output_place(folder, output_name(base, fmt::format("-{}-{}.pdf", range.start, range.end)));
        if (!output) return std::unexpected(std::move(output.error()));
        if (auto added = add_generated(files, split_document(source, *output, range.start, range.end)); !added)
            return added;
    }
    return {};
}

}  // namespace

std::string safe_component(std::string_view input) {
    const std::string replaced = text::replace_file_name_unsafe(input);
    std::string_view t = text::trim(replaced);
    while (!t.empty() && t.front() == '.') t.remove_prefix(1);
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);
    return fs::fit_name_part(text::truncate_chars(t, 80));
}

fs::Result<Destination> unique_place(const Destination& place) {
    const std::string stem_bytes = stdfs::path(place.name).stem().native();
    const std::string stem = text::is_valid_utf8(stem_bytes) ? stem_bytes : std::string(kDefaultTitle);
    return place.if_taken(fmt::format("{}-{}.pdf", stem, std::max<std::int64_t>(0, clock::now_ms())));
}

std::expected<stdfs::path, std::string> managed_pdf(const stdfs::path& root, std::string_view source) {
    auto resolved = fs::canonical(stdfs::path(std::string(source)));
    if (!resolved) return std::unexpected(office_files::error_text(resolved.error().code));
    const stdfs::path& canonical = *resolved;
    if (!fs::is_inside(canonical, root)) return std::unexpected(std::string(kOutsideWorkspaces));
    const std::string extension = canonical.extension().native();
    if (extension.empty() || !text::ascii_iequals(extension, ".pdf")) return std::unexpected(std::string(kOnlyPdf));
    return canonical;
}

GeneratedPdfFile generated(const office_files::WrittenFile& file) {
    const std::string name = file.path.filename().native();
    return GeneratedPdfFile{text::is_valid_utf8(name) && !name.empty() ? name : std::string(kFallbackName),
                            text::path_text(file.path), std::nullopt, file.size_bytes};
}

std::expected<std::vector<GeneratedPdfFile>, std::string> process(const stdfs::path& workspaces,
                                                                  const PdfProcessRequest& request) {
    std::error_code ec;
    const stdfs::path root = stdfs::canonical(workspaces, ec);
    if (ec) return std::unexpected(office_files::error_text(ec));
    std::vector<stdfs::path> sources;
    for (const std::string& source : request.source_paths) {
        auto checked = managed_pdf(root, source);
        if (!checked) return std::unexpected(std::move(checked.error()));
        sources.push_back(std::move(*checked));
    }
    // The folder is made below the workspaces, and every output written there, never by a path.
    const std::string base = safe_component(request.title.value_or(std::string(kDefaultTitle)));
    auto place = Destination::made_below(workspaces, stdfs::path(std::string(kOutputFolder)) /
                                                         safe_component(request.task_id) / output_name(base, ".pdf"));
    if (!place) return std::unexpected(office_files::error_text(place.error()));
    const Destination& folder = *place;

    Files files;
    switch (request.action) {
        case PdfAction::Merge: {
            if (sources.size() < 2) return std::unexpected(std::string(kMergeSources));
            auto output = output_place(folder, output_name(base, ".pdf"));
            if (!output) return std::unexpected(std::move(output.error()));
            if (auto added = add_generated(files, merge_documents(sources, *output)); !added)
                return std::unexpected(std::move(added.error()));
            break;
        }
        case PdfAction::MergeSplit: {
            if (sources.size() < 2 || request.page_ranges.empty()) return std::unexpected(std::string(kMergeSplitInputs));
            auto output = output_place(folder, output_name(base, "-完整.pdf"));
            if (!output) return std::unexpected(std::move(output.error()));
            auto merged = merge_documents(sources, *output);
            if (!merged) return std::unexpected(std::move(merged.error()));
            // Read again through the file written, whatever its name names by now.
            const std::string written = fmt::format("/proc/self/fd/{}", merged->file.get());
            auto pages = page_count(written);
            if (!pages) return std::unexpected(std::move(pages.error()));
            if (auto added = add_generated(files, merged); !added) return std::unexpected(std::move(added.error()));
            if (auto split = split_ranges(files, written, *pages, request.page_ranges, folder, base, kMergedRange); !split)
                return std::unexpected(std::move(split.error()));
            break;
        }
        case PdfAction::Split: {
            if (sources.size() != 1 || request.page_ranges.empty()) return std::unexpected(std::string(kSplitInputs));
            auto pages = page_count(sources.front());
            if (!pages) return std::unexpected(std::move(pages.error()));
            if (auto split =
                    split_ranges(files, sources.front(), *pages, request.page_ranges, folder, base, kSourceRange);
                !split)
                return std::unexpected(std::move(split.error()));
            break;
        }
        case PdfAction::Rotate: {
            if (sources.size() != 1) return std::unexpected(std::string(kRotateSource));
            if (!request.rotation_degrees) return std::unexpected(std::string(kRotateMissing));
            const std::int32_t angle = *request.rotation_degrees;
            if (angle != 90 && angle != 180 && angle != 270) return std::unexpected(std::string(kRotateAngles));
            auto output = output_place(folder, output_name(base, fmt::format("-旋转{}度.pdf", angle)));
            if (!output) return std::unexpected(std::move(output.error()));
            if (auto added = add_generated(files, rotate_document(sources.front(), *output, angle)); !added)
                return std::unexpected(std::move(added.error()));
            break;
        }
    }
    return files;
}

std::expected<void, std::string> copy_to_directory(std::vector<GeneratedPdfFile>& files, const stdfs::path& directory) {
    if (auto created = create_dir_all(directory); !created) return std::unexpected(created.error().display());
    for (GeneratedPdfFile& file : files) {
        // An output this program wrote: read with no link anywhere in its path.
        auto source = fs::open_regular(stdfs::path(file.path), fs::Links::Refused);
        if (!source) return std::unexpected(office_files::error_text(source.error()));
        auto folder = Destination::below(directory, file.name);
        if (!folder) return std::unexpected(office_files::error_text(folder.error()));
        auto target = output_place(*folder, file.name);
        if (!target) return std::unexpected(std::move(target.error()));
        auto copy = target->put_copy(source->fd, FreeNames{fs::NameStyle::Hyphen});
        if (!copy) return std::unexpected(office_files::error_text(copy.error()));
        file.desktop_path = text::path_text(*copy);
    }
    return {};
}

ToolDefinition process_definition() {
    ToolDefinition definition = tool_registry::builtin_definition(kToolId, "PDF 本地处理", "nuvra-pdf-tools",
                                                                  "在托管工作区内合并、拆分或旋转 PDF",
                                                                  {"filesystem.read", "filesystem.write"});
    const Json range{{"type", "object"},
                     {"additionalProperties", false},
                     {"required", {"start", "end"}},
                     {"properties",
                      {{"start", {{"type", "integer"}, {"minimum", 1}}}, {"end", {{"type", "integer"}, {"minimum", 1}}}}}};
    definition.input_schema = Json{
        {"type", "object"},
        {"additionalProperties", false},
        {"required", {"taskId", "action", "sourcePaths", "pageRanges", "rotationDegrees", "title", "saveToDesktop"}},
        {"properties",
         {{"taskId", {{"type", "string"}, {"minLength", 1}, {"maxLength", 160}}},
          {"action", {{"enum", {"merge", "merge_split", "split", "rotate"}}}},
          {"sourcePaths",
           {{"type", "array"}, {"minItems", 1}, {"maxItems", 20}, {"items", {{"type", "string"}, {"minLength", 1}}}}},
          {"pageRanges", {{"type", "array"}, {"maxItems", 20}, {"items", range}}},
          {"rotationDegrees", {{"type", {"integer", "null"}}, {"enum", {90, 180, 270, nullptr}}}},
          {"title", {{"type", {"string", "null"}}, {"maxLength", 160}}},
          {"saveToDesktop", {{"type", "boolean"}}}}}};
    definition.output_schema = Json{
        {"type", "array"},
        {"minItems", 1},
        {"items",
         {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"name", "path", "desktopPath", "sizeBytes"}},
          {"properties",
           {{"name", {{"type", "string"}}},
            {"path", {{"type", "string"}}},
            {"desktopPath", {{"type", {"string", "null"}}}},
            {"sizeBytes", {{"type", "integer"}, {"minimum", 1}}}}}}}};
    definition.execution.timeout_ms = 120'000;
    definition.execution.retry = ToolRetryPolicy{1, 0, 0, 1.0, {}};
    definition.execution.max_concurrency = 1;
    return definition;
}

}  // namespace nuvra::pdf_tools
