#include <gtest/gtest.h>

#include <array>

#include "designer_fixture.hpp"
#include "experts/designer/localized_edit.hpp"

namespace nuvra::ecommerce_designer {
namespace {

using localized_edit::Preservation;
using test::canvas;
using test::fill_rect;
using test::kRed;
using test::outline;
using test::paint;
using test::Pixel;

TEST(LocalizedEdit, AnnotationPixelColourRules) {
    const struct {
        Pixel p;
        bool marked;
    } cases[] = {
        {{255, 0, 0, 96}, false},    {{255, 0, 0, 97}, true},      {{189, 0, 0, 255}, false},
        {{170, 125, 150, 255}, true}, {{170, 126, 150, 255}, false}, {{190, 170, 105, 255}, true},
        {{190, 170, 106, 255}, false}, {{190, 135, 135, 255}, true}, {{190, 136, 0, 255}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(localized_edit::is_annotation_pixel(c.p.data()), c.marked)
            << int(c.p[0]) << "," << int(c.p[1]) << "," << int(c.p[2]) << "," << int(c.p[3]);
}

TEST(LocalizedEdit, RegionDetection) {
    using R = std::optional<LocalizedEditRegion>;
    const R drawn = LocalizedEditRegion{100, 80, 300, 200};

    RgbaImage image = canvas(1000, 800);
    outline(image, 100, 80, 399, 279);
    EXPECT_EQ(localized_edit::detect_annotation_region(image), drawn);

    // A stray dot is no candidate; a second outline makes the answer ambiguous.
    fill_rect(image, 600, 600, 609, 609, kRed);
    EXPECT_EQ(localized_edit::detect_annotation_region(image), drawn);
    outline(image, 500, 100, 699, 299);
    EXPECT_EQ(localized_edit::detect_annotation_region(image), R{});

    RgbaImage filled = canvas(1000, 800);
    fill_rect(filled, 100, 80, 399, 279, kRed);
    EXPECT_EQ(localized_edit::detect_annotation_region(filled), R{});

    // 950 wide in a 1000-wide image is not below the width bound; 949 is.
    RgbaImage wide = canvas(1000, 800);
    outline(wide, 20, 80, 969, 279);
    EXPECT_EQ(localized_edit::detect_annotation_region(wide), R{});
    RgbaImage narrower = canvas(1000, 800);
    outline(narrower, 20, 80, 968, 279);
    EXPECT_EQ(localized_edit::detect_annotation_region(narrower), (R{LocalizedEditRegion{20, 80, 949, 200}}));

    // Translucent marks do not count.
    RgbaImage faint = canvas(1000, 800);
    outline(faint, 100, 80, 399, 279, 3, {255, 0, 0, 96});
    EXPECT_EQ(localized_edit::detect_annotation_region(faint), R{});

    RgbaImage thin = canvas(63, 4000);
    outline(thin, 2, 100, 60, 400);
    EXPECT_EQ(localized_edit::detect_annotation_region(thin), R{});
}

TEST(LocalizedEdit, ReferenceRectangleIsTheInsideOfTheFrame) {
    using R = std::optional<LocalizedEditRegion>;
    RgbaImage image = canvas(1000, 800);
    outline(image, 100, 80, 399, 279);
    EXPECT_EQ(localized_edit::reference_rectangle(image, {100, 80, 300, 200}),
              (R{LocalizedEditRegion{105, 85, 290, 190}}));

    // 15 rows high; an outermost row that is not a line; a region past the image's edge.
    RgbaImage low = canvas(200, 200);
    outline(low, 10, 10, 109, 24);
    EXPECT_EQ(localized_edit::reference_rectangle(low, {10, 10, 100, 15}), R{});
    EXPECT_EQ(localized_edit::reference_rectangle(image, {100, 79, 300, 201}), R{});
    EXPECT_EQ(localized_edit::reference_rectangle(image, {900, 80, 101, 200}), R{});
    EXPECT_EQ(localized_edit::reference_rectangle(image, {4294967200u, 80, 300, 200}), R{});

    // Lines so thick that nothing is left inside.
    RgbaImage thick = canvas(200, 200);
    outline(thick, 10, 10, 49, 49, 10);
    EXPECT_EQ(localized_edit::reference_rectangle(thick, {10, 10, 40, 40}), R{});
}

TEST(LocalizedEdit, PreservationCheck) {
    const LocalizedEditRegion region{100, 80, 300, 200};
    const RgbaImage source = canvas(1000, 800);
    auto changed_inside = [&](std::uint32_t count) {
        RgbaImage out = source;
        for (std::uint32_t i = 0; i < count; ++i) paint(out, 100 + i % 300, 80 + i / 300, {0, 0, 0, 255});
        return out;
    };

    EXPECT_EQ(localized_edit::compare_preservation(source, source, region), Preservation::Unchanged);
    EXPECT_EQ(localized_edit::compare_preservation(source, changed_inside(599), region), Preservation::Unchanged);
    EXPECT_EQ(localized_edit::compare_preservation(source, changed_inside(600), region), Preservation::Kept);

    RgbaImage outside = changed_inside(601);
    paint(outside, 400, 80, {0, 0, 0, 255});  // one column right of the region
    EXPECT_EQ(localized_edit::compare_preservation(source, outside, region), Preservation::OutsideChanged);
    RgbaImage below = changed_inside(601);
    paint(below, 100, 280, {255, 255, 255, 254});  // one alpha step, one row below
    EXPECT_EQ(localized_edit::compare_preservation(source, below, region), Preservation::OutsideChanged);

    EXPECT_EQ(localized_edit::compare_preservation(source, canvas(1001, 800), region), Preservation::CanvasChanged);
    EXPECT_EQ(localized_edit::compare_preservation(canvas(0, 0), canvas(0, 0), region), Preservation::Unchanged);

    // A 9x10 region needs a single changed pixel.
    RgbaImage one = source;
    paint(one, 5, 5, kRed);
    EXPECT_EQ(localized_edit::compare_preservation(source, one, {0, 0, 9, 10}), Preservation::Kept);
}

TEST(LocalizedEdit, RegionJsonKeys) {
    EXPECT_EQ(LocalizedEditRegion({1, 2, 3, 4}).to_json().dump(), R"({"height":4,"width":3,"x":1,"y":2})");
}

}  // namespace
}  // namespace nuvra::ecommerce_designer
