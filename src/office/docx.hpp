#pragma once

// The Word writer: a whole WordprocessingML package assembled from fixed parts, laid out as a Chinese
// contract (A4, centred bold title, clause headings, party and signature lines, tables, pictures, a
// page-number footer).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/file_tools.hpp"
#include "office/office_files.hpp"

namespace nuvra::office_generator {

enum class ParagraphKind { Title, Meta, Heading1, Heading2, Field, Body, Signature };

// Where pictures for a document may come from: anywhere inside the workspaces or the cache's objects
// directory, or directly on the desktop (no desktop when it cannot be determined).
struct ImagePlaces {
    std::filesystem::path workspaces;
    std::filesystem::path cache_objects;
    std::optional<std::filesystem::path> desktop;
};

inline constexpr std::string_view kImageOutsidePlaces = "Office 图片不在Nuvra管理目录中：{}";

std::string paragraph_xml(std::string_view text, ParagraphKind kind);
std::string image_paragraph_xml(std::size_t number, std::uint32_t width, std::uint32_t height);
std::string table_xml(std::vector<std::vector<std::string>> rows);
std::string document_relationships(std::size_t image_count);
std::string content_types(std::size_t image_count);
std::string core_properties(std::string_view title);

// The kind of a cleaned text line `t` whose raw form is `raw`.
ParagraphKind paragraph_kind(std::string_view t, std::string_view raw);

// The text of word/document.xml for the title, the body and the loaded images' (width, height).
std::string document_xml_with_images(std::string_view title, std::string_view content,
                                     const std::vector<std::pair<std::uint32_t, std::uint32_t>>& images);

// Writes the document as a temporary file in the folder of `target` (reached below its root) and puts it
// at `target`'s name, or at the next free numbered form of that name when it is taken: an existing file is
// never replaced. The images are checked against `places` and loaded before anything is written.
std::expected<office_files::WrittenFile, std::string> write_docx(const Destination& target, std::string_view title,
                                                                 std::string_view content,
                                                                 const std::vector<std::string>& image_paths,
                                                                 const ImagePlaces& places);

namespace docx_parts {
extern const std::string_view kPackageRelationships;
extern const std::string_view kStyles;
extern const std::string_view kFooter;
extern const std::string_view kPageBreak;
extern const std::string_view kSpacer;
}  // namespace docx_parts

}  // namespace nuvra::office_generator
