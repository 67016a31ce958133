#pragma once

// The local image work of a localized edit: finding the rectangle the user drew on the one source image,
// cutting the annotation-free reference out of it, and checking that a composite kept every pixel outside
// that rectangle. The pixel loops work on plain 8-bit RGBA buffers; decoding and encoding stay with the
// codec helpers below them.

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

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
}  // namespace nuvra::ecommerce_designer
