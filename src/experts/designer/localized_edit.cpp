#include "experts/designer/localized_edit.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "experts/designer/image_codec.hpp"
#include "experts/designer/preview.hpp"
#include "experts/designer/prompts.hpp"
#include "experts/designer/report.hpp"
#include "experts/designer/snapshot.hpp"
#include "files/file_tools.hpp"

namespace nuvra::ecommerce_designer {

nlohmann::json LocalizedEditRegion::to_json() const {
    return {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

namespace localized_edit {

bool is_annotation_pixel(const std::uint8_t* rgba) {
    const int r = rgba[0];
    const int g = rgba[1];
    const int b = rgba[2];
    if (rgba[3] < 97) return false;
    const bool red = r >= 190 && r - g >= 55 && r - b >= 55;
    const bool magenta = r >= 170 && b >= 150 && g <= 125;
    const bool yellow = r >= 190 && g >= 170 && b <= 105;
    return red || magenta || yellow;
}

std::optional<LocalizedEditRegion> detect_annotation_region(const RgbaImage& image) {
    const std::uint32_t w = image.width;
    const std::uint32_t h = image.height;
    if (w < 64 || h < 64) return std::nullopt;
    const std::uint64_t min_width = std::max<std::uint64_t>(24, w / 12);
    const std::uint64_t min_height = std::max<std::uint64_t>(24, h / 12);
    const std::uint64_t width_bound = std::uint64_t{19} * w / 20;
    const std::uint64_t height_bound = std::uint64_t{19} * h / 20;

    std::vector<std::uint8_t> visited(static_cast<std::size_t>(w) * h, 0);
    std::vector<std::size_t> queue;
    std::optional<LocalizedEditRegion> found;
    const std::uint8_t* pixels = image.pixels.data();

    for (std::uint32_t y = 0; y < h; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * w;
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::size_t start = row + x;
            if (visited[start] || !is_annotation_pixel(pixels + start * 4)) continue;

            // One component, breadth-first over the eight neighbours.
            visited[start] = 1;
            queue.clear();
            queue.push_back(start);
            std::uint32_t left = x, right = x, top = y, bottom = y;
            for (std::size_t head = 0; head < queue.size(); ++head) {
                const std::size_t at = queue[head];
                const auto px = static_cast<std::uint32_t>(at % w);
                const auto py = static_cast<std::uint32_t>(at / w);
                left = std::min(left, px);
                right = std::max(right, px);
                top = std::min(top, py);
                bottom = std::max(bottom, py);
                for (int dy = -1; dy <= 1; ++dy) {
                    if ((dy < 0 && py == 0) || (dy > 0 && py + 1 == h)) continue;
                    for (int dx = -1; dx <= 1; ++dx) {
                        if ((dx == 0 && dy == 0) || (dx < 0 && px == 0) || (dx > 0 && px + 1 == w)) continue;
                        const std::size_t next = (static_cast<std::size_t>(py + dy)) * w + (px + dx);
                        if (visited[next] || !is_annotation_pixel(pixels + next * 4)) continue;
                        visited[next] = 1;
                        queue.push_back(next);
                    }
                }
            }

            const std::uint64_t n = queue.size();
            const std::uint64_t bw = std::uint64_t{right} - left + 1;
            const std::uint64_t bh = std::uint64_t{bottom} - top + 1;
            const bool candidate = bw < width_bound && n >= 2 * (bw + bh) / 3 && bh < height_bound &&
                                   bh >= min_height && bw >= min_width && 5 * n < bw * bh;
            if (!candidate) continue;
            if (found) return std::nullopt;
            found = LocalizedEditRegion{left, top, static_cast<std::uint32_t>(bw), static_cast<std::uint32_t>(bh)};
        }
    }
    return found;
}

std::optional<LocalizedEditRegion> reference_rectangle(const RgbaImage& image, const LocalizedEditRegion& region) {
    const std::uint64_t x = region.x, y = region.y, w = region.width, h = region.height;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (w < 16 || h < 16 || x + w > kMax || y + h > kMax || x + w > image.width || y + h > image.height)
        return std::nullopt;

    auto line_row = [&](std::uint64_t row) {
        std::uint64_t count = 0;
        for (std::uint64_t col = x; col < x + w; ++col)
            count += is_annotation_pixel(image.at(static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(row)));
        return 2 * count >= w;
    };
    auto line_column = [&](std::uint64_t col) {
        std::uint64_t count = 0;
        for (std::uint64_t row = y; row < y + h; ++row)
            count += is_annotation_pixel(image.at(static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(row)));
        return 2 * count >= h;
    };
    // The first offset in [0, limit) whose line is not a line of the frame; nothing when there is none,
    // or when the outermost line is not one either.
    auto inset = [](std::uint64_t limit, auto&& is_line) -> std::optional<std::uint64_t> {
        for (std::uint64_t k = 0; k < limit; ++k) {
            if (is_line(k)) continue;
            if (k == 0) return std::nullopt;
            return k;
        }
        return std::nullopt;
    };

    const auto top = inset(h / 4, [&](std::uint64_t k) { return line_row(y + k); });
    if (!top) return std::nullopt;
    const auto bottom = inset(h / 4, [&](std::uint64_t k) { return line_row(y + h - 1 - k); });
    if (!bottom) return std::nullopt;
    const auto left = inset(w / 4, [&](std::uint64_t k) { return line_column(x + k); });
    if (!left) return std::nullopt;
    const auto right = inset(w / 4, [&](std::uint64_t k) { return line_column(x + w - 1 - k); });
    if (!right) return std::nullopt;
    if (*left + *right + 4 >= w || *top + *bottom + 4 >= h) return std::nullopt;
    return LocalizedEditRegion{static_cast<std::uint32_t>(x + *left + 2), static_cast<std::uint32_t>(y + *top + 2),
                               static_cast<std::uint32_t>(w - *left - *right - 4),
                               static_cast<std::uint32_t>(h - *top - *bottom - 4)};
}

Preservation compare_preservation(const RgbaImage& source, const RgbaImage& output, const LocalizedEditRegion& region) {
    if (source.width != output.width || source.height != output.height) return Preservation::CanvasChanged;
    const std::uint32_t w = source.width;
    const std::uint32_t h = source.height;
    if (w == 0 || h == 0) return Preservation::Unchanged;

    // The region's columns and rows clipped to the canvas.
    const std::uint64_t x0 = std::min<std::uint64_t>(region.x, w);
    const std::uint64_t x1 = std::min<std::uint64_t>(std::uint64_t{region.x} + region.width, w);
    const std::uint64_t y0 = region.y;
    const std::uint64_t y1 = std::uint64_t{region.y} + region.height;
    const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;

    std::uint64_t changed = 0;
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* a = source.pixels.data() + y * row_bytes;
        const std::uint8_t* b = output.pixels.data() + y * row_bytes;
        if (y < y0 || y >= y1 || x0 == x1) {
            if (std::memcmp(a, b, row_bytes) != 0) return Preservation::OutsideChanged;
            continue;
        }
        if (std::memcmp(a, b, x0 * 4) != 0 || std::memcmp(a + x1 * 4, b + x1 * 4, (w - x1) * 4) != 0)
            return Preservation::OutsideChanged;
        for (std::uint64_t x = x0; x < x1; ++x) {
            std::uint32_t pa, pb;
            std::memcpy(&pa, a + x * 4, 4);
            std::memcpy(&pb, b + x * 4, 4);
            changed += pa != pb;
        }
    }
    const std::uint64_t needed = std::max<std::uint64_t>(1, std::uint64_t{region.width} * region.height / 100);
    return changed >= needed ? Preservation::Kept : Preservation::Unchanged;
}

}  // namespace localized_edit

// ---------------------------------------------------------------- the localized edit of a design

namespace {

constexpr std::string_view kNeedsOneSource = "局部编辑必须绑定唯一底图，未开始生成";
constexpr std::string_view kNoRegion = "无法唯一定位所选底图的标注区域，请重新标注；未开始生成，未退回整图编辑";
constexpr std::string_view kFrameNotSeparable = "标注边线无法可靠分离，请使用清晰矩形标注；未开始图片生成";
constexpr std::string_view kCanvasChanged = "局部编辑结果改变了原图画布尺寸，验收失败";
constexpr std::string_view kOutsideChanged = "局部编辑结果修改了标注区域外的原图像素，验收失败";
constexpr std::string_view kRegionUnchanged = "局部编辑结果未对标注区域形成有效修改，验收失败";
constexpr std::string_view kMappingIncomplete = "selected edit source/shot mapping is incomplete";

template <class T>
DesignerResult<T> codec(std::expected<T, std::string> made) {
    if (!made) return std::unexpected(image_error(made.error()));
    return std::move(*made);
}

}  // namespace

DesignerResult<std::string> annotation_free_reference(const std::filesystem::path& source, const RgbaImage& rgba,
                                                      const LocalizedEditRegion& region) {
    const auto inside = localized_edit::reference_rectangle(rgba, region);
    if (!inside) return std::unexpected(EcommerceDesignerError::invalid_argument(std::string(kFrameNotSeparable)));
    return codec(image_codec::crop_png(source, *inside));
}

DesignerResult<PreparedLocalizedEdit> prepare_localized_edit(const NormalizedDesignInput& input,
                                                             const Destination& reference_place,
                                                             const FileToolService& files) {
    if (input.intent != DesignIntent::ImageEdit || input.sources.size() != 1)
        return std::unexpected(EcommerceDesignerError::invalid_argument(std::string(kNeedsOneSource)));
    const SourceImageSnapshot& source = input.sources.front();
    auto resolved = files.resolve_existing(std::filesystem::path(source.path));
    if (!resolved) return std::unexpected(EcommerceDesignerError::file(std::move(resolved.error())));
    if (auto same = verify_source_snapshot(source, *resolved); !same) return std::unexpected(std::move(same.error()));
    auto rgba = codec(image_codec::decode_rgba_file(*resolved));
    if (!rgba) return std::unexpected(std::move(rgba.error()));
    const auto region = localized_edit::detect_annotation_region(*rgba);
    if (!region) return std::unexpected(EcommerceDesignerError::invalid_argument(std::string(kNoRegion)));

    if (auto made = reference_place.make_folder(); !made)
        return std::unexpected(EcommerceDesignerError::io(made.error().code));
    auto reference = annotation_free_reference(*resolved, *rgba, *region);
    if (!reference) return std::unexpected(std::move(reference.error()));
    if (auto written = write_bytes_atomic(reference_place, *reference); !written)
        return std::unexpected(std::move(written.error()));
    return PreparedLocalizedEdit{std::move(*resolved), reference_place.path, *region};
}

NormalizedDesignInput provider_input_for_localized_edit(const NormalizedDesignInput& input,
                                                        const PreparedLocalizedEdit* edit) {
    NormalizedDesignInput provider = input;
    if (!edit) return provider;
    const std::string contract = "\n" + std::string(kLocalizedEditContract);
    provider.prompt += contract;
    for (auto& shot : provider.shot_plan) {
        shot.prompt += contract;
        shot.acceptance_criteria += kLocalizedAcceptanceSuffix;
    }
    return provider;
}

DesignerResult<void> write_localized_edit_output(const Destination& place, std::string_view bytes,
                                                 const PreparedLocalizedEdit& edit) {
    auto canvas = codec(image_codec::decode_rgba_file(edit.source_path));
    if (!canvas) return std::unexpected(std::move(canvas.error()));
    const LocalizedEditRegion& r = edit.region;
    auto patch = codec(image_codec::decode_resized_rgba(bytes, r.width, r.height));
    if (!patch) return std::unexpected(std::move(patch.error()));
    if (std::uint64_t{r.x} + r.width > canvas->width || std::uint64_t{r.y} + r.height > canvas->height)
        return std::unexpected(EcommerceDesignerError::image(std::string(kCanvasChanged)));
    const std::size_t row_bytes = static_cast<std::size_t>(r.width) * 4;
    for (std::uint32_t row = 0; row < r.height; ++row)
        std::memcpy(canvas->pixels.data() + ((static_cast<std::size_t>(r.y) + row) * canvas->width + r.x) * 4,
                    patch->pixels.data() + row * row_bytes, row_bytes);
    auto png = codec(image_codec::encode_png(*canvas));
    if (!png) return std::unexpected(std::move(png.error()));
    return write_bytes_atomic(place, *png);
}

DesignerResult<void> validate_localized_edit_preservation(const std::filesystem::path& path,
                                                          const PreparedLocalizedEdit& edit) {
    auto source = codec(image_codec::decode_rgba_file(edit.source_path));
    if (!source) return std::unexpected(std::move(source.error()));
    auto output = codec(image_codec::decode_rgba_file(path));
    if (!output) return std::unexpected(std::move(output.error()));
    switch (localized_edit::compare_preservation(*source, *output, edit.region)) {
        case localized_edit::Preservation::Kept: return {};
        case localized_edit::Preservation::CanvasChanged:
            return std::unexpected(EcommerceDesignerError::image(std::string(kCanvasChanged)));
        case localized_edit::Preservation::OutsideChanged:
            return std::unexpected(EcommerceDesignerError::image(std::string(kOutsideChanged)));
        case localized_edit::Preservation::Unchanged: break;
    }
    return std::unexpected(EcommerceDesignerError::image(std::string(kRegionUnchanged)));
}

DesignerResult<NormalizedDesignInput> selected_edit_input(const NormalizedDesignInput& input, std::size_t index) {
    const bool keyed = std::ranges::all_of(input.sources, [](const SourceImageSnapshot& source) {
        return source.source_image_key && !source.source_image_key->empty();
    });
    if (input.intent != DesignIntent::ImageEdit || input.edit_scope != "whole_image" ||
        input.sources.size() != input.count || !keyed || index >= input.sources.size() ||
        input.shot_plan.size() != input.sources.size())
        return std::unexpected(EcommerceDesignerError::invalid_argument(std::string(kMappingIncomplete)));
    NormalizedDesignInput selected = input;
    selected.count = 1;
    selected.sources = {input.sources[index]};
    selected.shot_plan = {input.shot_plan[index]};
    const DesignShot& shot = selected.shot_plan.front();
    selected.factual_evidence.clear();
    for (const auto& fact : input.factual_evidence)
        if (std::ranges::find(shot.fact_ids, fact.id) != shot.fact_ids.end()) selected.factual_evidence.push_back(fact);
    if (auto checked = validate_fact_contract(selected.factual_evidence, selected.shot_plan); !checked)
        return std::unexpected(std::move(checked.error()));
    auto prompt = shot_prompt_with_facts(selected.factual_evidence, shot);
    if (!prompt) return std::unexpected(std::move(prompt.error()));
    selected.prompt = std::move(*prompt);
    return selected;
}

}  // namespace nuvra::ecommerce_designer
