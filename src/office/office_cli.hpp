#pragma once

// Native PPTX from a measured slide deck through our Office command-line program, `officecli`: the
// request records the page sends, the program's lookup and pinned digest, one run per step with a fixed
// environment and a time limit, the finished package's check, and the generation with its desktop copy.
//
// The records refuse unknown keys and may each come as an object or as an array of their fields in
// declared order.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"
#include "common/process.hpp"
#include "files/file_tools.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {

enum class DomElementKind : std::uint8_t { Text, Shape, Image };
enum class DomShapeGeometry : std::uint8_t { Rect, RoundRect, Round2SameRect, Ellipse };

}  // namespace nuvra

template <>
struct nuvra::json_record::EnumTraits<nuvra::DomElementKind> {
    static constexpr std::array<std::string_view, 3> names{"text", "shape", "image"};
    static constexpr bool object_form = true;
};
template <>
struct nuvra::json_record::EnumTraits<nuvra::DomShapeGeometry> {
    static constexpr std::array<std::string_view, 4> names{"rect", "roundRect", "round2SameRect", "ellipse"};
    static constexpr bool object_form = true;
};

namespace nuvra {

// One measured element: inches for the box, points for type, spacing, margins and outline widths.
struct DomElement {
    DomElementKind kind = DomElementKind::Shape;
    std::optional<std::string> text;
    std::optional<std::string> asset_key;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    std::optional<std::string> font_family;
    std::optional<std::string> font_east_asian;
    std::optional<double> font_size;
    std::optional<double> line_spacing;
    std::optional<double> character_spacing;
    std::optional<std::array<double, 4>> text_margin;  // left, top, right, bottom
    std::optional<std::string> color;
    std::optional<std::string> font_weight;
    std::optional<std::string> align;
    std::optional<std::string> fill_color;
    std::optional<std::string> border_color;
    std::optional<double> border_width;
    std::optional<DomShapeGeometry> geometry;
    std::optional<std::uint32_t> corner_adjustment;
    std::optional<std::uint32_t> corner_adjustment_secondary;
    double opacity = 1;
    std::optional<std::string> crop_mode;
    std::optional<std::string> alt;

    static constexpr std::string_view record_name = "DomElement";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto record_fields() {
        using json_record::field;
        using E = DomElement;
        return std::tuple{field("kind", &E::kind),
                          field("text", &E::text),
                          field("assetKey", &E::asset_key),
                          field("x", &E::x),
                          field("y", &E::y),
                          field("width", &E::width),
                          field("height", &E::height),
                          field("fontFamily", &E::font_family),
                          field("fontEastAsian", &E::font_east_asian),
                          field("fontSize", &E::font_size),
                          field("lineSpacing", &E::line_spacing),
                          field("characterSpacing", &E::character_spacing),
                          field("textMargin", &E::text_margin),
                          field("color", &E::color),
                          field("fontWeight", &E::font_weight),
                          field("align", &E::align),
                          field("fillColor", &E::fill_color),
                          field("borderColor", &E::border_color),
                          field("borderWidth", &E::border_width),
                          field("geometry", &E::geometry),
                          field("cornerAdjustment", &E::corner_adjustment),
                          field("cornerAdjustmentSecondary", &E::corner_adjustment_secondary),
                          field("opacity", &E::opacity),
                          field("cropMode", &E::crop_mode),
                          field("alt", &E::alt)};
    }
};

struct DomSlide {
    std::string background_color;
    std::vector<DomElement> elements;  // in document order: later ones lie above

    static constexpr std::string_view record_name = "DomSlide";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("backgroundColor", &DomSlide::background_color),
                          json_record::field("elements", &DomSlide::elements)};
    }
};

struct DomPresentationSnapshot {
    std::string schema_version;
    std::string title;
    std::vector<DomSlide> slides;

    static constexpr std::string_view record_name = "DomPresentationSnapshot";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto record_fields() {
        using json_record::field;
        using S = DomPresentationSnapshot;
        return std::tuple{field("schemaVersion", &S::schema_version), field("title", &S::title),
                          field("slides", &S::slides)};
    }
};

struct PresentationVisualAsset {
    std::string asset_key;
    std::string attachment_id;
    std::optional<std::string> resolved_path;  // set by the command once the file is checked

    static constexpr std::string_view record_name = "PresentationVisualAsset";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto record_fields() {
        using json_record::field;
        using A = PresentationVisualAsset;
        return std::tuple{field("assetKey", &A::asset_key), field("attachmentId", &A::attachment_id),
                          field("resolvedPath", &A::resolved_path, json_record::default_or_null)};
    }
};

struct PresentationGenerateRequest {
    std::string task_id;
    std::string title;
    DomPresentationSnapshot snapshot;
    std::vector<PresentationVisualAsset> visual_assets;
    bool save_to_desktop = false;

    static constexpr std::string_view record_name = "PresentationGenerateRequest";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto record_fields() {
        using json_record::default_value;
        using json_record::field;
        using R = PresentationGenerateRequest;
        return std::tuple{field("taskId", &R::task_id), field("title", &R::title), field("snapshot", &R::snapshot),
                          field("visualAssets", &R::visual_assets, default_value),
                          field("saveToDesktop", &R::save_to_desktop, default_value)};
    }
};

struct GeneratedPresentationFile {
    std::string name;
    std::string path;
    std::optional<std::string> desktop_path;
    std::uint64_t size_bytes = 0;
    std::uint64_t slide_count = 0;

    static constexpr std::string_view record_name = "GeneratedPresentationFile";
    static constexpr auto record_fields() {
        using json_record::field;
        using G = GeneratedPresentationFile;
        return std::tuple{field("name", &G::name), field("path", &G::path), field("desktopPath", &G::desktop_path),
                          field("sizeBytes", &G::size_bytes), field("slideCount", &G::slide_count)};
    }
};

namespace office_cli {

inline constexpr std::string_view kToolId = "nuvra.office.pptx";
inline constexpr std::string_view kExecutableName = "officecli";
inline constexpr std::string_view kPathVariable = "NUVRA_OFFICECLI_PATH";
inline constexpr std::string_view kVersionText = "1.0.146";
inline constexpr std::string_view kFolder = "document-presentations";
// Each run ends within the tool's time limit.
inline constexpr std::chrono::milliseconds kRunLimit{120'000};

// The definition of "nuvra.office.pptx"; new on every call.
ToolDefinition pptx_definition();

// The SHA-256 of the program this build ships, as 64 lower-case hexadecimal characters.
std::string_view pinned_digest();

// The first candidate that is a regular file with the pinned digest: $NUVRA_OFFICECLI_PATH, the build
// tree's copy, then `resources`/executors/office and `resources`/office. "OfficeCLI 执行器未安装" when
// none is a regular file; otherwise the rejections joined by "；".
std::expected<std::filesystem::path, std::string> resolve_executable(
    const std::optional<std::filesystem::path>& resources);
std::expected<void, std::string> validate_officecli_executable(const std::filesystem::path& path);

// One run with the fixed environment; its output, or "OfficeCLI 启动失败：{}", "OfficeCLI 执行失败：{}"
// with standard error, or, past `limit`, the child killed and "OfficeCLI 执行失败：执行超过 120 秒未结束".
std::expected<process::RunOutput, std::string> run_owned(const std::filesystem::path& program,
                                                         std::vector<std::string> arguments,
                                                         std::chrono::milliseconds limit = kRunLimit);
std::expected<process::RunOutput, std::string> run(const std::filesystem::path& program, std::string_view first,
                                                   std::string_view second, std::chrono::milliseconds limit = kRunLimit);

// The finished package holds `slides` slide parts, at least `images` picture references and, when
// pictures are expected, a media file.
std::expected<void, std::string> validate_package(const std::filesystem::path& path, std::size_t slides,
                                                  std::size_t images);

// Text fit for one file or folder name: at most 120 characters, controls and `"*/:<>?\|` as "_",
// trimmed, trailing dots and spaces removed; "presentation" when nothing is left.
std::string safe_component(std::string_view text);
// The name's stem, "-", the Unix time in milliseconds and its extension: the name a deck or its copy
// takes when its own is taken.
std::string stamped_name(const std::string& name);
std::expected<void, std::string> validate_color(const std::optional<std::string>& color);
std::expected<void, std::string> validate_text_image_collisions(std::span<const DomElement> elements,
                                                                std::size_t slide);
// A number in its shortest round-trip form, without exponent: 24, 0.5, 13.333.
std::string number_text(double value);
// The property texts of a text or shape element (its box, outline, text, fill and line).
std::vector<std::string> shape_props(const DomElement& element);

// Builds the deck in a folder of this program's own under `private_dir` (the data root's temp), checks
// it, and puts it under `workspaces`/document-presentations/<task>, reached below the workspaces: the plain
// name, the millisecond name, then numbered names after it, never replacing anything. Answers the file.
std::expected<GeneratedPresentationFile, std::string> generate(const std::filesystem::path& program,
                                                               const std::filesystem::path& workspaces,
                                                               const std::filesystem::path& private_dir,
                                                               PresentationGenerateRequest request,
                                                               std::chrono::milliseconds limit = kRunLimit);

// Copies the file into `directory`, reached below it, under a name nothing holds yet; the copy's path.
std::expected<std::filesystem::path, std::string> copy_to_directory(const GeneratedPresentationFile& file,
                                                                    const std::filesystem::path& directory);

}  // namespace office_cli
}  // namespace nuvra
