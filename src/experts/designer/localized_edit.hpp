#pragma once

// The local image work of a localized edit: finding the rectangle the user drew on the one source image,
// cutting the annotation-free reference out of it, and checking that a composite kept every pixel outside
// that rectangle. The pixel loops work on plain 8-bit RGBA buffers; decoding and encoding stay with the
// codec helpers below them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "experts/designer/errors.hpp"
#include "experts/designer/records.hpp"

namespace nuvra::ecommerce_designer {

// The bounding box of the drawn lines, in source pixels. JSON: {"x", "y", "width", "height"}.
struct LocalizedEditRegion {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const LocalizedEditRegion&) const = default;
    nlohmann::json to_json() const;
};

// A decoded image as 8-bit RGBA, four bytes per pixel, rows from the top.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;

    const std::uint8_t* at(std::uint32_t px, std::uint32_t py) const {
        return pixels.data() + (static_cast<std::size_t>(py) * width + px) * 4;
    }
};

namespace localized_edit {

// A red, magenta or yellow pixel drawn with an alpha of at least 97.
bool is_annotation_pixel(const std::uint8_t* rgba);

// The one clear outline of the image, or nothing: too small an image, no outline, or two of them.
std::optional<LocalizedEditRegion> detect_annotation_region(const RgbaImage& image);

// The inside of the drawn frame, two pixels clear of the lines on every side, or nothing when the frame
// cannot be told apart from the content.
std::optional<LocalizedEditRegion> reference_rectangle(const RgbaImage& image, const LocalizedEditRegion& region);

enum class Preservation {
    Kept,            // every pixel outside the region equal, enough changed inside
    CanvasChanged,   // other dimensions than the source
    OutsideChanged,  // a pixel outside the region differs
    Unchanged,       // an empty canvas, or fewer than max(1, w*h/100) pixels of the region changed
};

Preservation compare_preservation(const RgbaImage& source, const RgbaImage& output, const LocalizedEditRegion& region);

}  // namespace localized_edit

// ---------------------------------------------------------------- the localized edit of a design

// What a batch keeps of a prepared localized edit.
struct PreparedLocalizedEdit {
    std::filesystem::path source_path;     // the one source, canonical
    std::filesystem::path reference_path;  // input/localized-edit-region.png in the task directory
    LocalizedEditRegion region;
};

inline constexpr std::string_view kLocalizedEditContract =
    "局部编辑执行合同：当前参考图只包含待替换区域的内部内容，用户的定位标注线已经去除。用户提到的框、圈或标注只用于说明修改位置，不是成图元素；不得重新绘制标注线、定位框或裁切指示。按用户要求替换局部主体，不得为了保留参考图而保留用户明确要求替换的部件。只生成这个局部区域的新内容，不要生成完整商品主图，不要添加区域外的标题、卖点、价格或版式元素；输出需要能无缝嵌回原图。";
inline constexpr std::string_view kLocalizedAcceptanceSuffix = "；只验收标注区域内容，原图标注区域外由本地合成保持像素不变";

// The inside of the drawn frame of `source` (decoded as `rgba`), as PNG in the source's own pixel format.
DesignerResult<std::string> annotation_free_reference(const std::filesystem::path& source, const RgbaImage& rgba,
                                                      const LocalizedEditRegion& region);

// Checks the one source, finds its rectangle and stores the reference crop at `reference_place` (the
// task's input/localized-edit-region.png); nothing is uploaded or paid for before this succeeds, and a
// localized edit never falls back to the whole image.
DesignerResult<PreparedLocalizedEdit> prepare_localized_edit(const NormalizedDesignInput& input,
                                                             const Destination& reference_place,
                                                             const FileToolService& files);

// The input sent to the image service: with an edit, every prompt carries the edit contract and every
// acceptance text the suffix.
NormalizedDesignInput provider_input_for_localized_edit(const NormalizedDesignInput& input,
                                                        const PreparedLocalizedEdit* edit);

// The generated patch resized into the region of the source, stored at `place` as PNG.
DesignerResult<void> write_localized_edit_output(const Destination& place, std::string_view bytes,
                                                 const PreparedLocalizedEdit& edit);

// The stored output kept the source's canvas and every pixel outside the region, and changed the region.
DesignerResult<void> validate_localized_edit_preservation(const std::filesystem::path& path,
                                                          const PreparedLocalizedEdit& edit);

// The one-source, one-shot input of source `index` of a multi-image edit.
DesignerResult<NormalizedDesignInput> selected_edit_input(const NormalizedDesignInput& input, std::size_t index);

}  // namespace nuvra::ecommerce_designer
