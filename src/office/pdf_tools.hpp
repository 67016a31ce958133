#pragma once

// PDF merge, split and rotation of files inside the managed workspaces, and the page engine behind them.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"
#include "files/file_tools.hpp"
#include "office/office_files.hpp"
#include "tools/tool_registry.hpp"

// qpdf's smart pointers in their final form (std::shared_ptr), without its transition warning.
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/QPDF.hh>

namespace nuvra {

enum class PdfAction { Merge, MergeSplit, Split, Rotate };

template <>
struct json_record::EnumTraits<PdfAction> {
    static constexpr std::array<std::string_view, 4> names{"merge", "merge_split", "split", "rotate"};
    static constexpr bool object_form = false;
    static constexpr bool identifier_form = true;
};

namespace pdf_tools {

struct PdfPageRange {
    std::uint32_t start = 0;
    std::uint32_t end = 0;

    static constexpr std::string_view record_name = "PdfPageRange";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("start", &PdfPageRange::start),
                          json_record::field("end", &PdfPageRange::end)};
    }
};

}  // namespace pdf_tools

struct PdfProcessRequest {
    std::string task_id;
    PdfAction action = PdfAction::Merge;
    std::vector<std::string> source_paths;
    std::vector<pdf_tools::PdfPageRange> page_ranges;
    std::optional<std::int32_t> rotation_degrees;
    std::optional<std::string> title;
    bool save_to_desktop = false;

    static constexpr std::string_view record_name = "PdfProcessRequest";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("taskId", &PdfProcessRequest::task_id),
                          json_record::field("action", &PdfProcessRequest::action),
                          json_record::field("sourcePaths", &PdfProcessRequest::source_paths),
                          json_record::field("pageRanges", &PdfProcessRequest::page_ranges, json_record::default_value),
                          json_record::field("rotationDegrees", &PdfProcessRequest::rotation_degrees),
                          json_record::field("title", &PdfProcessRequest::title),
                          json_record::field("saveToDesktop", &PdfProcessRequest::save_to_desktop,
                                             json_record::default_value)};
    }
};

struct GeneratedPdfFile {
    std::string name;
    std::string path;
    std::optional<std::string> desktop_path;
    std::uint64_t size_bytes = 0;

    static constexpr std::string_view record_name = "GeneratedPdfFile";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("name", &GeneratedPdfFile::name),
                          json_record::field("path", &GeneratedPdfFile::path),
                          json_record::field("desktopPath", &GeneratedPdfFile::desktop_path),
                          json_record::field("sizeBytes", &GeneratedPdfFile::size_bytes)};
    }
};

namespace pdf_tools {

inline constexpr std::string_view kOutputFolder = "document-pdf";

// Runs one request over sources inside `workspaces`; the results in the order of their writing.
std::expected<std::vector<GeneratedPdfFile>, std::string> process(const std::filesystem::path& workspaces,
                                                                  const PdfProcessRequest& request);

// The canonical path of a source that lies inside `root` (already canonical) and ends in ".pdf".
std::expected<std::filesystem::path, std::string> managed_pdf(const std::filesystem::path& root,
                                                              std::string_view source);

std::string safe_component(std::string_view text);

// `place`, or the same folder with "<stem>-<unix ms>.pdf" when its name is taken. Outputs are put in
// place without replacing anything, so a name taken meanwhile moves on to a numbered form.
fs::Result<Destination> unique_place(const Destination& place);

GeneratedPdfFile generated(const office_files::WrittenFile& file);

// Copies every file into `directory` under a free name and fills its desktopPath.
std::expected<void, std::string> copy_to_directory(std::vector<GeneratedPdfFile>& files,
                                                   const std::filesystem::path& directory);

// The page engine. Each writes its output as a new file below the folder of `output`, puts it at its name
// (or the next free numbered name when that is taken by now), leaves nothing when the write fails, and
// gives the file written.
std::expected<office_files::WrittenFile, std::string> merge_documents(const std::vector<std::filesystem::path>& sources,
                                                                      const Destination& output);
std::expected<office_files::WrittenFile, std::string> split_document(const std::filesystem::path& source,
                                                                     const Destination& output, std::uint32_t start,
                                                                     std::uint32_t end);
std::expected<office_files::WrittenFile, std::string> rotate_document(const std::filesystem::path& source,
                                                                      const Destination& output,
                                                                      std::int32_t degrees);

// The page count of a file.
std::expected<std::size_t, std::string> page_count(const std::filesystem::path& path);

// The value of an inheritable attribute (`key` like "/Rotate") for the page: its own entry, else its
// nearest ancestor's, as a direct copy; nothing when none has it.
std::expected<std::optional<QPDFObjectHandle>, std::string> inherited_page_value(QPDF& pdf, QPDFObjGen page,
                                                                                 std::string_view key);

inline constexpr std::string_view kToolId = "nuvra.pdf.process";

ToolDefinition process_definition();

}  // namespace pdf_tools

}  // namespace nuvra
