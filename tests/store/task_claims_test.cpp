#include "store/task_claims.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.hpp"

namespace nuvra {
namespace {

using Ids = std::vector<std::string>;
using namespace std::chrono_literals;

class TaskClaimsTest : public testing::Test {
  protected:
    Ids held_elsewhere(const std::string& page, const Ids& tasks) { return claims.held_elsewhere(page, tasks).value(); }
    Ids renew(const std::string& page, const Ids& tasks) { return claims.renew(page, tasks).value().held_elsewhere; }

    test::FakeClock clock;
    TaskClaims claims{20s};
};

TEST_F(TaskClaimsTest, AClaimBelongsToItsPageUntilItsLeaseLapses) {
    const auto renewal = claims.renew("page-a", {"deck-1", "copy-1"});
    ASSERT_TRUE(renewal);
    EXPECT_EQ(renewal->lease_ms, 20'000);
    EXPECT_EQ(held_elsewhere("page-b", {"deck-1", "copy-1", "other"}), (Ids{"deck-1", "copy-1"}));
    EXPECT_EQ(held_elsewhere("page-a", {"deck-1", "copy-1"}), Ids{});
    // Another page cannot take a live claim.
    EXPECT_EQ(renew("page-b", {"deck-1", "other"}), Ids{"deck-1"});
    EXPECT_EQ(held_elsewhere("page-a", {"deck-1", "other"}), Ids{"other"});

    // Renewing keeps it alive past the first lease; without renewal it lapses and may be taken.
    clock.advance(15s);
    EXPECT_EQ(renew("page-a", {"deck-1"}), Ids{});
    clock.advance(15s);
    EXPECT_EQ(held_elsewhere("page-b", {"deck-1"}), Ids{"deck-1"});
    clock.advance(5s);
    EXPECT_EQ(held_elsewhere("page-b", {"deck-1"}), Ids{});
    EXPECT_EQ(renew("page-b", {"deck-1"}), Ids{});
    EXPECT_EQ(held_elsewhere("page-a", {"deck-1"}), Ids{"deck-1"});
}

TEST_F(TaskClaimsTest, TasksLeftOutOfARenewalAreReleased) {
    renew("page-a", {"deck-1", "copy-1"});
    EXPECT_EQ(renew("page-a", {"copy-1"}), Ids{});
    EXPECT_EQ(held_elsewhere("page-b", {"deck-1", "copy-1"}), Ids{"copy-1"});
    // A page going away releases everything at once, and leaves other pages' claims alone.
    renew("page-c", {"design-1"});
    EXPECT_EQ(renew("page-a", {}), Ids{});
    EXPECT_EQ(held_elsewhere("page-b", {"deck-1", "copy-1", "design-1"}), Ids{"design-1"});
}

TEST_F(TaskClaimsTest, APageWithAnOpenEventStreamKeepsItsClaimsHoweverLongItIsSilent) {
    claims.opened("page-a");
    renew("page-a", {"deck-1"});
    // Its timers may not run for minutes (a background tab, a paused or frozen page): it is still there.
    clock.advance(10min);
    EXPECT_EQ(renew("page-b", {"deck-1"}), Ids{"deck-1"});
    EXPECT_EQ(held_elsewhere("page-b", {"deck-1"}), Ids{"deck-1"});

    // A stream opened again before the first one ended (a dropped connection) keeps it alive; the lease
    // runs from the end of its last stream.
    claims.opened("page-a");
    claims.closed("page-a");
    clock.advance(10min);
    EXPECT_EQ(held_elsewhere("page-b", {"deck-1"}), Ids{"deck-1"});
    claims.closed("page-a");
    clock.advance(19s);
    EXPECT_EQ(held_elsewhere("page-b", {"deck-1"}), Ids{"deck-1"});
    clock.advance(1s);
    EXPECT_EQ(renew("page-b", {"deck-1"}), Ids{});
    // The page that comes back learns that its task is held elsewhere now.
    claims.opened("page-a");
    EXPECT_EQ(renew("page-a", {"deck-1"}), Ids{"deck-1"});
}

TEST_F(TaskClaimsTest, OfPagesTakingOverOneTaskAtOnceExactlyOneGetsIt) {
    renew("page-gone", {"deck-1"});
    clock.advance(20s);
    for (int round = 0; round < 20; ++round) {
        const std::string task = "deck-" + std::to_string(round);
        std::vector<std::thread> pages;
        std::atomic<int> won{0};
        std::atomic<bool> go{false};
        for (int page = 0; page < 8; ++page) {
            pages.emplace_back([&, page] {
                while (!go) std::this_thread::yield();
                if (renew("page-" + std::to_string(page), {task}).empty()) ++won;
            });
        }
        go = true;
        for (auto& thread : pages) thread.join();
        EXPECT_EQ(won, 1) << task;
    }
}

TEST_F(TaskClaimsTest, APageWithoutAnIdIsRefused) {
    EXPECT_EQ(claims.renew("", {"deck-1"}).error(), "pageId must not be empty");
    EXPECT_EQ(claims.held_elsewhere("", {"deck-1"}).error(), "pageId must not be empty");
    EXPECT_EQ(held_elsewhere("page-b", {"deck-1"}), Ids{});
}

}  // namespace
}  // namespace nuvra
