#include "store/task_claims.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <map>
#include <optional>
#include <span>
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

// A run the program holds ended leaves nothing to the page that drove it: once that page follows no
// event stream (a crashed tab), the task is taken over at once, not after its lease; a page whose stream
// is open keeps it, as does a gone page's task that is not named ended.
TEST_F(TaskClaimsTest, ARunEndedIsTakenAtOnceFromAPageWhoseStreamEnded) {
    const Ids ended{"expert-turn-visual", "design-1"};
    claims.opened("page-a");
    const auto held = claims.renew("page-a", {"expert-turn-visual", "design-1", "visual-work-1"}).value().generations;
    EXPECT_EQ(claims.renew("page-b", ended, {}, {}, ended).value().held_elsewhere, ended);

    claims.closed("page-a");
    EXPECT_EQ(renew("page-b", {"visual-work-1"}), Ids{"visual-work-1"});
    const auto taken = claims.renew("page-b", ended, {}, {}, ended).value();
    EXPECT_EQ(taken.held_elsewhere, Ids{});
    EXPECT_EQ(taken.generations.size(), 2u);
    // The crashed page's calls under its old generations are refused from now on.
    EXPECT_EQ(claims.renew("page-a", {"design-1"}, {{"design-1", held.at("design-1")}}).value().lost, Ids{"design-1"});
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

// The generation under which `page` holds `task` after renewing `tasks` (naming `held` generations).
TaskClaimRenewal renewed(TaskClaims& claims, const std::string& page, const Ids& tasks,
                         const std::map<std::string, std::int64_t>& held = {}) {
    return claims.renew(page, tasks, held).value();
}

std::optional<std::string> refused(TaskClaims& claims, const std::string& task, std::int64_t generation) {
    const ipc::CallClaim claim{task, generation};
    return claims.refusal(std::span(&claim, 1));
}

TEST_F(TaskClaimsTest, ATakeOverGivesANewGenerationAndCallsUnderTheOldOneAreRefused) {
    const std::int64_t first = renewed(claims, "page-a", {"deck-1"}).generations.at("deck-1");
    // Renewed under it, it stays.
    EXPECT_EQ(renewed(claims, "page-a", {"deck-1"}, {{"deck-1", first}}).generations.at("deck-1"), first);
    EXPECT_EQ(refused(claims, "deck-1", first), std::nullopt);

    clock.advance(20s);
    const TaskClaimRenewal taken = renewed(claims, "page-b", {"deck-1"});
    const std::int64_t second = taken.generations.at("deck-1");
    EXPECT_NE(second, first);
    EXPECT_EQ(refused(claims, "deck-1", first), "another page has taken this task over: deck-1");
    EXPECT_EQ(refused(claims, "deck-1", second), std::nullopt);
    // A call names several claims: one taken over is enough to refuse it.
    const ipc::CallClaim both[] = {{"deck-1", second}, {"copy-1", first}};
    EXPECT_EQ(claims.refusal(both), "another page has taken this task over: copy-1");

    // A page taking over a task it held itself (its reload goes on as it) goes on under its generation,
    // even once it had let it go: what its earlier load left running in the program goes on storing.
    EXPECT_EQ(renewed(claims, "page-b", {"deck-1"}).generations.at("deck-1"), second);
    renewed(claims, "page-b", {});
    EXPECT_EQ(renewed(claims, "page-b", {"deck-1"}).generations.at("deck-1"), second);
    EXPECT_EQ(refused(claims, "deck-1", second), std::nullopt);
}

TEST_F(TaskClaimsTest, APageThatSleptLearnsItLostItsTaskEvenOnceTheTakerLetItGo) {
    const std::int64_t mine = renewed(claims, "page-a", {"deck-1", "copy-1"}).generations.at("deck-1");
    const std::int64_t copy = renewed(claims, "page-a", {"deck-1", "copy-1"}).generations.at("copy-1");
    ASSERT_NE(mine, copy);
    clock.advance(25s);
    // Another page takes the deck over, finishes it and lets it go; nobody takes the script.
    renewed(claims, "page-b", {"deck-1"});
    renewed(claims, "page-b", {});
    clock.advance(1h);

    const TaskClaimRenewal woke = renewed(claims, "page-a", {"deck-1", "copy-1"}, {{"deck-1", mine}, {"copy-1", copy}});
    EXPECT_EQ(woke.lost, Ids{"deck-1"});
    EXPECT_EQ(woke.held_elsewhere, Ids{});
    // The script nobody took is still the page's, under the generation it had.
    EXPECT_EQ(woke.generations, (std::map<std::string, std::int64_t>{{"copy-1", copy}}));
    EXPECT_TRUE(refused(claims, "deck-1", mine));
    EXPECT_EQ(refused(claims, "copy-1", copy), std::nullopt);
}

TEST_F(TaskClaimsTest, AClaimOfAnEarlierRunIsNobodysAndIsNeverSaidToBeTakenOver) {
    // A page loaded before the program's last start names the generations that run gave it: a turn, a
    // design made under it, and a video it is about to make under it.
    TaskClaims earlier{20s};
    const std::int64_t turn =
        earlier.renew("page-a", {"visual-work-1"}).value().generations.at("visual-work-1");
    const ipc::CallClaim under_turn{"visual-work-1", turn};
    const std::int64_t design = earlier
                                    .renew("page-a", {"visual-work-1", "design-1"}, {{"visual-work-1", turn}},
                                           {{"design-1", under_turn}})
                                    .value()
                                    .generations.at("design-1");

    const TaskClaimRenewal renewal =
        claims
            .renew("page-a", {"visual-work-1", "design-1", "video-1"},
                   {{"visual-work-1", turn}, {"design-1", design}}, {{"video-1", under_turn}})
            .value();
    EXPECT_EQ(renewal.from_earlier_run, (Ids{"visual-work-1", "design-1", "video-1"}));
    EXPECT_EQ(renewal.lost, Ids{});
    EXPECT_EQ(renewal.held_elsewhere, Ids{});
    EXPECT_TRUE(renewal.generations.empty());
    constexpr std::string_view kEarlier = "this page's claim was made before the program was started again: ";
    EXPECT_EQ(refused(claims, "design-1", design), std::string(kEarlier) + "design-1");
    // Once a page of this run took the task over, the earlier page is still told only of the restart,
    // whichever of its claims a call names first.
    const std::int64_t now = renewed(claims, "page-b", {"design-1"}).generations.at("design-1");
    const ipc::CallClaim both[] = {{"design-1", now}, {"visual-work-1", turn}};
    EXPECT_EQ(claims.refusal(both), std::string(kEarlier) + "visual-work-1");
    EXPECT_EQ(refused(claims, "design-1", now), std::nullopt);
    // Taken over without a generation (its reload), a task nobody holds is the page's again.
    EXPECT_EQ(refused(claims, "visual-work-1",
                      renewed(claims, "page-a", {"visual-work-1"}).generations.at("visual-work-1")),
              std::nullopt);
}

// A take-over says which tasks no page of this run had claimed: what of them is under way was left by an
// earlier run of the program. One this run knew (its page closed, or let it go) is no such task, nor is one
// renewed under its generation.
TEST_F(TaskClaimsTest, ATakeOverSaysWhichTasksThisRunNeverKnew) {
    EXPECT_EQ(renewed(claims, "page-a", {"script-1"}).unknown_to_this_run, Ids{"script-1"});
    renewed(claims, "page-a", {});
    const TaskClaimRenewal taken = renewed(claims, "page-b", {"script-1", "script-2"});
    EXPECT_EQ(taken.unknown_to_this_run, Ids{"script-2"});
    const auto kept = claims.renew("page-b", {"script-1"}, {{"script-1", taken.generations.at("script-1")}}).value();
    EXPECT_EQ(kept.unknown_to_this_run, Ids{});
    EXPECT_EQ(renewed(claims, "page-c", {"script-1"}).unknown_to_this_run, Ids{});
}

TEST_F(TaskClaimsTest, ATaskKeepsItsGenerationForADayAfterItsPageWent) {
    const std::int64_t mine = renewed(claims, "page-a", {"deck-1"}).generations.at("deck-1");
    clock.advance(23h);
    // A late call of the page's work, after it let the task go, still goes through.
    EXPECT_EQ(refused(claims, "deck-1", mine), std::nullopt);
    renewed(claims, "page-b", {});
    clock.advance(2h);
    renewed(claims, "page-b", {});
    EXPECT_TRUE(refused(claims, "deck-1", mine));
}

// A task a turn makes is claimed under the turn's claim: `parent` names it as the page holds it.
std::optional<std::int64_t> claimed_under(TaskClaims& claims, const std::string& page, const std::string& task,
                                          const ipc::CallClaim& parent) {
    const TaskClaimRenewal renewal = claims.renew(page, {task}, {}, {{task, parent}}).value();
    const auto found = renewal.generations.find(task);
    if (found == renewal.generations.end()) return std::nullopt;
    return found->second;
}

TEST_F(TaskClaimsTest, ATaskMadeUnderATurnIsClaimedOnlyWhileTheTurnIsItsPagesAndFallsWithIt) {
    const std::int64_t turn = renewed(claims, "page-a", {"visual-work-1"}).generations.at("visual-work-1");
    const auto design = claimed_under(claims, "page-a", "design-1", {"visual-work-1", turn});
    ASSERT_TRUE(design);
    EXPECT_EQ(refused(claims, "design-1", *design), std::nullopt);

    // The page slept past its lease and another page took the turn over.
    clock.advance(25s);
    renewed(claims, "page-b", {"visual-work-1"});
    // Everything made under it falls with it: its calls (refused as the turn's) and its renewals...
    EXPECT_EQ(refused(claims, "design-1", *design), "another page has taken this task over: visual-work-1");
    EXPECT_EQ(renewed(claims, "page-a", {"design-1"}, {{"design-1", *design}}).lost, Ids{"design-1"});
    // ...and nothing new is made under it, however new its id is to the program.
    const TaskClaimRenewal late = claims.renew("page-a", {"design-2"}, {}, {{"design-2", {"visual-work-1", turn}}}).value();
    EXPECT_EQ(late.lost, Ids{"design-2"});
    EXPECT_TRUE(late.generations.empty());
    EXPECT_TRUE(refused(claims, "design-2", 0));
    // Nor under a claim the program never gave, nor under itself.
    EXPECT_EQ(claimed_under(claims, "page-a", "video-1", {"visual-work-9", 5}), std::nullopt);
    EXPECT_EQ(claimed_under(claims, "page-a", "video-2", {"video-2", 5}), std::nullopt);
}

TEST_F(TaskClaimsTest, ATurnThatLetsGoOfItsFirstTaskKeepsWhatItMadeUnderIt) {
    const std::int64_t turn = renewed(claims, "page-a", {"channel-turn-7"}).generations.at("channel-turn-7");
    const auto work = claimed_under(claims, "page-a", "channel-d1", {"channel-turn-7", turn});
    const auto design = claimed_under(claims, "page-a", "design-1", {"channel-d1", work.value()});
    ASSERT_TRUE(design);
    // Letting a claim go is no take-over: the design, two claims down, goes on for a day.
    renewed(claims, "page-a", {"design-1"}, {{"design-1", *design}});
    clock.advance(23h);
    EXPECT_EQ(refused(claims, "design-1", *design), std::nullopt);
    // Taken over two claims up, it falls.
    renewed(claims, "page-c", {"channel-turn-7"});
    EXPECT_EQ(refused(claims, "design-1", *design), "another page has taken this task over: channel-turn-7");
}

TEST_F(TaskClaimsTest, ATakeOverWaitsForAWriteBeingStoredUnderTheGenerationItReplaces) {
    const std::int64_t mine = renewed(claims, "page-a", {"deck-1"}).generations.at("deck-1");
    clock.advance(25s);
    const ipc::CallClaim under{"deck-1", mine};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> order;
    const auto note = [&](std::string what) {
        std::lock_guard lock(mutex);
        order.push_back(std::move(what));
        changed.notify_all();
    };
    std::thread taker;
    const auto stored = claims.while_current(std::span(&under, 1), [&] {
        taker = std::thread([&] {
            renewed(claims, "page-b", {"deck-1"});
            note("taken over");
        });
        // The take-over must not come while this write is being stored.
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 300ms, [&] { return !order.empty(); });
        order.push_back("stored");
    });
    taker.join();
    EXPECT_EQ(stored, std::nullopt);
    EXPECT_EQ(order, (Ids{"stored", "taken over"}));
    // A write that comes after it is refused, and never runs.
    bool ran = false;
    EXPECT_EQ(claims.while_current(std::span(&under, 1), [&] { ran = true; }), "another page has taken this task over: deck-1");
    EXPECT_FALSE(ran);
}

// An id longer than any the program makes is refused whole, by its beginning, and the call changes
// nothing: the page's lease is not renewed, its claims stay, and no id of the call is held.
TEST_F(TaskClaimsTest, ARenewalNamingAnIdLongerThanAnyIsRefusedAndKeepsNothing) {
    renew("page-a", {"deck-1"});
    clock.advance(15s);
    const std::string long_task(129, 't');
    EXPECT_EQ(claims.renew("page-a", {"copy-1", long_task}).error(), "task id too long (more than 128 bytes): " + long_task);
    EXPECT_EQ(claims.renew("page-a", {std::string(16 << 20, 'x')}).error(),
              "task id too long (more than 128 bytes): " + std::string(40, 'x') + "… (16777216 characters)");
    EXPECT_EQ(claims.renew(std::string(129, 'p'), {"copy-1"}).error(),
              "pageId too long (more than 128 bytes): " + std::string(129, 'p'));
    EXPECT_EQ(held_elsewhere("page-b", {"deck-1", "copy-1"}), Ids{"deck-1"});
    clock.advance(6s);
    EXPECT_EQ(held_elsewhere("page-b", {"deck-1"}), Ids{});
    // The longest id is taken.
    const std::string longest(128, 't');
    const auto renewal = claims.renew("page-b", {"copy-1", longest});
    ASSERT_TRUE(renewal);
    EXPECT_EQ(renewal->unknown_to_this_run, (Ids{"copy-1", longest}));
}

TEST_F(TaskClaimsTest, APageWithoutAnIdIsRefused) {
    EXPECT_EQ(claims.renew("", {"deck-1"}).error(), "pageId must not be empty");
    EXPECT_EQ(claims.held_elsewhere("", {"deck-1"}).error(), "pageId must not be empty");
    EXPECT_EQ(held_elsewhere("page-b", {"deck-1"}), Ids{});
}

}  // namespace
}  // namespace nuvra
