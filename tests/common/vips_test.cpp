// The program's decoding limit, read from a picture's header before any pixel is decoded.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/vips.hpp"
#include "support/picture_bombs.hpp"
#include "support/temp_home.hpp"

namespace nuvra {
namespace {

TEST(Vips, OpeningRefusesWhatTheHeaderDeclaresBeyondTheLimit) {
    test::TempDir dir;
    const struct {
        std::uint32_t width;
        std::uint32_t height;
        bool opens;
    } cases[] = {
        {32'768, 8'192, true},        // both limits reached exactly
        {1, 32'768, true},
        {32'769, 1, false},           // a side too long
        {16'385, 16'384, false},      // too many pixels in all
        {65'535, 65'535, false},
        {1'000'000, 1'000'000, false},
    };
    for (const auto& c : cases) {
        const std::string png = test::png_declaring(c.width, c.height);
        const auto path = dir.path() / "picture.png";
        ASSERT_TRUE(fs::write_file(path, png));
        const std::string label = fmt::format("{}x{}", c.width, c.height);
        const std::string refusal = fmt::format(
            "image of {}x{} pixels exceeds the decoding limit of 32768 pixels a side and 268435456 in all", c.width,
            c.height);
        const auto check = [&](const std::expected<vips::Ref<VipsImage>, std::string>& opened) {
            if (c.opens) EXPECT_TRUE(opened) << label << ": " << (opened ? "" : opened.error());
            else EXPECT_EQ(opened ? "" : opened.error(), refusal) << label;
        };
        check(vips::open_file(path));
        check(vips::open_buffer(png));
        // The header alone, whatever it declares.
        for (const auto& size : {vips::declared_size(path), vips::declared_size(std::string_view(png))}) {
            ASSERT_TRUE(size) << label << ": " << size.error();
            EXPECT_EQ(size->width, c.width) << label;
            EXPECT_EQ(size->height, c.height) << label;
        }
    }
    EXPECT_FALSE(vips::declared_size(std::string_view("not a picture")));
    EXPECT_FALSE(vips::open_file(dir.path() / "missing.png"));
}

// A thread that holds part of the budget goes ahead on its own share instead of waiting for itself, which
// would never end; another thread waits until the share is given back.
TEST(Vips, TheBudgetNeverKeepsAHolderWaitingForItself) {
    vips::DecodeBudget& budget = vips::decode_budget();
    struct Restore {
        vips::DecodeBudget& budget;
        ~Restore() { budget.reset(); }
    } restore{budget};
    budget.reset(100);
    std::optional<vips::DecodeBudget::Ticket> first = budget.reserve(80);
    std::optional<vips::DecodeBudget::Ticket> second = budget.reserve(80);
    EXPECT_EQ(budget.figures().in_use, 160u);

    std::atomic<bool> admitted = false;
    std::thread other([&] {
        auto ticket = budget.reserve(50);
        admitted = true;
    });
    while (budget.figures().waiting == 0) std::this_thread::yield();
    first.reset();
    EXPECT_FALSE(admitted);  // 80 still held: 130 would not fit
    second.reset();
    other.join();
    EXPECT_TRUE(admitted);
    EXPECT_EQ(budget.figures().in_use, 0u);
    EXPECT_EQ(budget.figures().peak, 160u);
}

}  // namespace
}  // namespace nuvra
