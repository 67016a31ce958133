#pragma once

// Word and Excel files from an expert's text: the request, the task folder and file name, the writers,
// copies into another directory (the desktop) and in-place replacement of managed files, all or nothing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json_record.hpp"
#include "office/docx.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {

struct OfficeGenerateRequest {
    std::string task_id;
    std::string title;
    std::string content;
    std::string format;
    bool save_to_desktop = false;
    std::vector<std::string> image_paths;

    static constexpr std::string_view record_name = "OfficeGenerateRequest";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("taskId", &OfficeGenerateRequest::task_id),
                          json_record::field("title", &OfficeGenerateRequest::title),
                          json_record::field("content", &OfficeGenerateRequest::content),
                          json_record::field("format", &OfficeGenerateRequest::format),
                          json_record::field("saveToDesktop", &OfficeGenerateRequest::save_to_desktop,
                                             json_record::default_value),
                          json_record::field("imagePaths", &OfficeGenerateRequest::image_paths,
                                             json_record::default_value)};
    }
};

struct GeneratedOfficeFile {
    std::string path;
    std::string name;
    std::string kind;
    std::string mime_type;
    std::uint64_t size_bytes = 0;
    std::optional<std::string> desktop_path;

    static constexpr std::string_view record_name = "GeneratedOfficeFile";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("path", &GeneratedOfficeFile::path),
                          json_record::field("name", &GeneratedOfficeFile::name),
                          json_record::field("kind", &GeneratedOfficeFile::kind),
                          json_record::field("mimeType", &GeneratedOfficeFile::mime_type),
                          json_record::field("sizeBytes", &GeneratedOfficeFile::size_bytes),
                          json_record::field("desktopPath", &GeneratedOfficeFile::desktop_path)};
    }
};

namespace office_generator {

inline constexpr std::size_t kMaxContentChars = 120000;
inline constexpr std::string_view kExportsFolder = "legal-exports";

// Writes one new file under "legal-exports/<task folder>" in `workspaces`, "<stem>.<ext>", or
// "<stem>-<unix seconds>.<ext>" when that name is taken, then the next free numbered name; pictures must
// lie in `places`.
std::expected<GeneratedOfficeFile, std::string> generate(const std::filesystem::path& workspaces,
                                                         OfficeGenerateRequest request, const ImagePlaces& places);

// A copy of the file (read with no link in its path) in `directory`, named as `generate` names its
// output; the new record describes the copy.
std::expected<GeneratedOfficeFile, std::string> copy_generated_to_directory(const GeneratedOfficeFile& file,
                                                                            const std::filesystem::path& directory);

// Puts a copy of `generated` (a file this program wrote, read with no link in its path) at every
// destination, each reached below its own folder: all of them get the new content, or all keep what they
// had. The generated file stays.
std::expected<void, std::string> replace_generated_files(const std::filesystem::path& generated,
                                                         const std::vector<Destination>& destinations);

std::string safe_segment(std::string_view task_id);
std::string safe_filename(std::string_view display_title, std::string_view format);

// The two Office tools: their ids, and the names their switches are shown by.
inline constexpr std::string_view kDocxToolId = "office.docx.generate";
inline constexpr std::string_view kDocxToolName = "Word 文档";
inline constexpr std::string_view kXlsxToolId = "office.xlsx.generate";
inline constexpr std::string_view kXlsxToolName = "Excel 表格";

ToolDefinition office_definition(std::string_view id, std::string_view name, std::string_view description);

}  // namespace office_generator

}  // namespace nuvra
