// The local pixel work of a localized edit on a 4096x4096 RGBA image: finding the drawn rectangle and
// checking that the composite kept every pixel outside it, next to one plain pass over the same RGBA
// buffer (the alpha-weighted sum of every pixel's colour bytes). Goal: the two together within 4x of the
// plain pass.
//
// Run from the build tree: ./bench/localized_edit_bench (use the release preset for meaningful numbers).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>

#include "experts/designer/localized_edit.hpp"

namespace {

using nuvra::ecommerce_designer::LocalizedEditRegion;
using nuvra::ecommerce_designer::RgbaImage;
namespace localized_edit = nuvra::ecommerce_designer::localized_edit;

constexpr std::uint32_t kSide = 4096;

struct Images {
    RgbaImage source;
    RgbaImage output;
    LocalizedEditRegion region{1000, 800, 1500, 1200};
};

// A photo-like source (a smooth gradient with noise, never an annotation colour) with a red outline three
// pixels thick around `region`, and an output whose inside of the region is repainted.
const Images& images() {
    static const Images* instance = [] {
        auto* made = new Images;
        RgbaImage& image = made->source;
        image.width = image.height = kSide;
        image.pixels.resize(static_cast<std::size_t>(kSide) * kSide * 4);
        std::uint32_t noise = 0x9E3779B9u;
        for (std::uint32_t y = 0; y < kSide; ++y) {
            for (std::uint32_t x = 0; x < kSide; ++x) {
                noise ^= noise << 13;
                noise ^= noise >> 17;
                noise ^= noise << 5;
                std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * kSide + x) * 4;
                p[0] = static_cast<std::uint8_t>(60 + (x >> 5) % 100 + (noise & 7));
                p[1] = static_cast<std::uint8_t>(90 + (y >> 5) % 100 + ((noise >> 3) & 7));
                p[2] = static_cast<std::uint8_t>(120 + ((x + y) >> 6) % 100 + ((noise >> 6) & 7));
                p[3] = 255;
            }
        }
        const LocalizedEditRegion& r = made->region;
        auto paint = [&](RgbaImage& target, std::uint32_t x, std::uint32_t y, std::uint8_t red, std::uint8_t green) {
            std::uint8_t* p = target.pixels.data() + (static_cast<std::size_t>(y) * kSide + x) * 4;
            p[0] = red;
            p[1] = green;
            p[2] = 0;
            p[3] = 255;
        };
        for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
            for (std::uint32_t x = r.x; x < r.x + r.width; ++x) {
                const bool line = y < r.y + 3 || y >= r.y + r.height - 3 || x < r.x + 3 || x >= r.x + r.width - 3;
                if (line) paint(image, x, y, 255, 0);
            }
        }
        made->output = image;
        for (std::uint32_t y = r.y; y < r.y + r.height; ++y)
            for (std::uint32_t x = r.x; x < r.x + r.width; ++x) paint(made->output, x, y, 10, 200);
        if (localized_edit::detect_annotation_region(image) != r) throw std::runtime_error("outline not found");
        return made;
    }();
    return *instance;
}

void BM_PlainPass(benchmark::State& state) {
    const RgbaImage& image = images().source;
    for (auto _ : state) {
        std::uint64_t sum = 0;
        const std::uint8_t* p = image.pixels.data();
        const std::size_t bytes = image.pixels.size();
        for (std::size_t i = 0; i < bytes; i += 4) sum += (p[i] + p[i + 1] + p[i + 2]) * std::uint64_t{p[i + 3]};
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * images().source.pixels.size()));
}
BENCHMARK(BM_PlainPass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DetectAndPreservation(benchmark::State& state) {
    const Images& made = images();
    for (auto _ : state) {
        auto region = localized_edit::detect_annotation_region(made.source);
        auto kept = localized_edit::compare_preservation(made.source, made.output, *region);
        benchmark::DoNotOptimize(kept);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * made.source.pixels.size()));
}
BENCHMARK(BM_DetectAndPreservation)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
