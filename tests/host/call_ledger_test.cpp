#include "host/headless/call_ledger.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_home.hpp"

namespace nuvra::host {
namespace {

using namespace std::chrono_literals;
using Kind = CallLedger::Joined::Kind;
using Asking = CallLedger::Asking;

CallId id(const std::string& text) { return CallId::parse(text).value(); }

constexpr char kRun[] = "run1";

// The call `number` of the page `page`'s load numbered `load` in the run `run`, as the page makes its ids.
template <class Page>
std::string call_in(std::string_view run, Page page, int load, int number) {
    return fmt::format("page-{}.{}x.{}", page, CallLedger::load_id_prefix(run, load), number);
}

template <class Page>
std::string call_of(Page page, int load, int number) {
    return call_in(kRun, page, load, number);
}

struct Request {
    Kind kind;
    // What the request answered: the answer handed over, or what it was told.
    std::string answer;
};

class CallLedgerTest : public testing::Test {
  protected:
    // The ledger of the run `run`, which has served kServed loads of the page.
    static constexpr int kServed = 64;
    std::unique_ptr<CallLedger> make(std::unique_ptr<CallJournal> journal = nullptr, std::string run = kRun) {
        // Only the staging of a draft takes anything back.
        auto made = std::make_unique<CallLedger>(
            CallLedger::Undo{[](std::string_view name) { return name == "save_chat_attachment"; },
                             [this](const std::string& name, const std::string& answer) {
                                 undone.push_back(name + " " + answer);
                             }},
            std::move(run), limits, std::move(journal));
        for (int load = 0; load < kServed; ++load) made->serve_load();
        return made;
    }

    // A request of the call `text` for `name`. One that runs it answers `answer` (a failure when it starts
    // with "!"), and its caller is there to take it (`reached`) or not.
    Request request(const std::string& text, const std::string& name, Asking asking = Asking::Again,
                    const std::string& answer = "done", bool reached = true) {
        CallLedger::Joined joined = ledger->join(id(text), name, asking);
        std::shared_ptr<const std::string> sent;
        switch (joined.kind) {
            case Kind::OtherCommand: return {joined.kind, ""};
            case Kind::Told: return {joined.kind, std::string(joined.told)};
            case Kind::Kept: sent = joined.answer; break;
            case Kind::Waits:
                sent = std::make_shared<const std::string>(text_of(joined.pending->wait()));
                // The stop's refusal is not the call's answer, and does not bring it to the page.
                if (joined.pending->cut_short()) {
                    ledger->handed(joined.call, false, nullptr);
                    return {joined.kind, *sent};
                }
                break;
            case Kind::Runs: {
                ++runs;
                const ipc::Reply reply = answer.starts_with("!") ? ipc::Reply(std::unexpected(answer))
                                                                  : ipc::Reply(ipc::OrderedJson(answer));
                joined.pending->answer(reply);
                ledger->finish(joined.call, reply);
                sent = std::make_shared<const std::string>(text_of(reply));
                break;
            }
        }
        ledger->handed(joined.call, reached, sent);
        return {joined.kind, *sent};
    }

    static std::string text_of(const ipc::Reply& reply) { return reply ? reply->get<std::string>() : reply.error(); }

    test::FakeClock clock;
    CallLedger::Limits limits{.keep_missed = 10min,
                              .keep_handed = 1min,
                              .max_kept_bytes = 100,
                              .max_answer_bytes = 40,
                              .max_facts = 4,
                              .max_pages = 16,
                              .max_forgetful_loads = 16};
    std::vector<std::string> undone;
    int runs = 0;
    std::unique_ptr<CallLedger> ledger = make();
};

TEST_F(CallLedgerTest, ACallIdIsThePagesIdItsLoadAndANumber) {
    const auto parsed = CallId::parse("page-0a1b.load-f00d.17");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->page, "page-0a1b");
    EXPECT_EQ(parsed->load, "load-f00d");
    EXPECT_EQ(parsed->sequence, 17u);
    EXPECT_EQ(parsed->run, "");
    EXPECT_EQ(parsed->load_number, 0u);
    // The load ids of the pages the program serves name its run and the load's number in it.
    const auto placed = CallId::parse("page-0a1b.load-9f3c-12-f00d.1");
    EXPECT_EQ(placed->run, "9f3c");
    EXPECT_EQ(placed->load_number, 12u);
    for (const char* unplaced : {"page.load-.1", "page.load-17.1", "page.load-17-.1", "page.load--1-x.1",
                                 "page.load-r-1x-x.1", "page.load-r-0-x.1", "page.load-r-123456789012345678901-x.1",
                                 "page.load-r-1-.1", "page.lo-r-1-x.1"}) {
        EXPECT_EQ(CallId::parse(unplaced)->run, "") << unplaced;
        EXPECT_EQ(CallId::parse(unplaced)->load_number, 0u) << unplaced;
    }
    for (const char* bad : {"", "page.load", "page..1", ".load.1", "page.load.", "page.lo ad.1", "page.lo.ad.1x", "page.load.1x",
                            "pa ge.load.1", "page.load.-1", "page.load.123456789012345678901", "page.load.99999999999999999999"})
        EXPECT_FALSE(CallId::parse(bad)) << bad;
    EXPECT_FALSE(CallId::parse(std::string(129, 'p') + ".load.1"));
}

TEST_F(CallLedgerTest, ACallSentAgainIsAnsweredWithWhatBecameOfItAndNeverRunsTwice) {
    // Sent again while it runs: the repeat waits for the first one's reply.
    CallLedger::Joined running = ledger->join(id(call_of('a', 1, 1)), "route_visual_agent", Asking::First);
    ASSERT_EQ(running.kind, Kind::Runs);
    auto repeat = std::async(std::launch::async, [&] { return request(call_of('a', 1, 1), "route_visual_agent"); });
    ASSERT_EQ(repeat.wait_for(50ms), std::future_status::timeout);
    running.pending->answer(ipc::OrderedJson("decision"));
    ledger->finish(running.call, ipc::OrderedJson("decision"));
    ledger->handed(running.call, false, std::make_shared<const std::string>("decision"));
    const Request repeated = repeat.get();
    EXPECT_EQ(repeated.kind, Kind::Waits);
    EXPECT_EQ(repeated.answer, "decision");

    // Sent again after its answer missed the page: the kept answer, and nothing is undone.
    EXPECT_EQ(request(call_of('a', 1, 2), "save_chat_attachment", Asking::First, "draft", false).kind, Kind::Runs);
    EXPECT_EQ(request(call_of('a', 1, 2), "save_chat_attachment").answer, "draft");
    // Once its answer is no longer kept, what became of it, however late: it never runs again.
    EXPECT_EQ(request(call_of('a', 1, 3), "save_message", Asking::First, "!disk full").kind, Kind::Runs);
    clock.advance(61s);
    ledger->sweep();
    EXPECT_EQ(request(call_of('a', 1, 1), "route_visual_agent").answer, CallLedger::kRanText);
    EXPECT_EQ(request(call_of('a', 1, 3), "save_message").answer, CallLedger::kRanAndFailedText);
    clock.advance(10min);
    ledger->sweep();
    EXPECT_EQ(request(call_of('a', 1, 2), "save_chat_attachment").answer, CallLedger::kRanText);
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(undone.empty());

    // A call that only reads leaves nothing once it ended: sent again, it runs again.
    EXPECT_EQ(request(call_of('a', 1, 4), "get_messages", Asking::First).kind, Kind::Runs);
    EXPECT_EQ(request(call_of('a', 1, 4), "get_messages").kind, Kind::Runs);
    // One that surely never arrived runs when sent again; a question about it never runs it.
    EXPECT_EQ(request(call_of('a', 1, 6), "save_message", Asking::Only).answer, CallLedger::kNeverStartedText);
    EXPECT_EQ(request(call_of('a', 1, 6), "save_message").kind, Kind::Runs);
    // Another command under a call id in use is refused.
    EXPECT_EQ(request(call_of('a', 1, 6), "delete_expert").kind, Kind::OtherCommand);
}

TEST_F(CallLedgerTest, AnAnswerNoPageCameBackForIsUndoneOnceItCannotComeBack) {
    request(call_of('a', 1, 1), "save_chat_attachment", Asking::First, "kept-while-away", false);
    request(call_of('a', 1, 2), "save_chat_attachment", Asking::First, "handed", true);
    clock.advance(9min);
    ledger->sweep();
    EXPECT_TRUE(undone.empty());
    clock.advance(1min);
    ledger->sweep();
    EXPECT_EQ(undone, std::vector<std::string>{"save_chat_attachment kept-while-away"});
    // Sent again after that, it is told so, and nothing runs.
    EXPECT_EQ(request(call_of('a', 1, 1), "save_chat_attachment").answer, CallLedger::kUndoneText);

    // Its page loaded anew: what the earlier load missed is undone at once, running work once it ends.
    undone.clear();
    request(call_of('b', 1, 1), "save_chat_attachment", Asking::First, "missed", false);
    CallLedger::Joined still = ledger->join(id(call_of('b', 1, 2)), "save_chat_attachment", Asking::First);
    request(call_of('b', 2, 1), "save_message", Asking::First, "saved");
    EXPECT_EQ(undone, std::vector<std::string>{"save_chat_attachment missed"});
    ledger->finish(still.call, ipc::OrderedJson("late"));
    ledger->handed(still.call, false, std::make_shared<const std::string>("late"));
    EXPECT_EQ(undone.back(), "save_chat_attachment late");
    // A request of the older load that arrives late reaches nobody, and does not make its load the newest.
    request(call_of('b', 2, 2), "save_chat_attachment", Asking::First, "current", false);
    request(call_of('b', 1, 3), "save_chat_attachment", Asking::First, "older", false);
    EXPECT_EQ(undone, (std::vector<std::string>{"save_chat_attachment missed", "save_chat_attachment late",
                                                "save_chat_attachment older"}));
    // What the older load ran is forgotten, and it never sends anything again.
    EXPECT_EQ(request(call_of('b', 1, 1), "save_chat_attachment").answer, CallLedger::kUnknownText);
}

// Answers are kept within 40 bytes each and 100 in all, the soonest to go going first; past that only the
// call's facts are kept, and an answer that reached no page is undone.
TEST_F(CallLedgerTest, KeptAnswersAreBoundedInBytes) {
    limits.max_facts = 100;
    ledger = make();
    const std::string large(41, 'L');
    request(call_of('a', 1, 1), "read_attachment_body", Asking::First, large, true);
    EXPECT_EQ(ledger->held().answers, 0u);
    EXPECT_EQ(request(call_of('a', 1, 1), "read_attachment_body").answer, CallLedger::kRanText);
    request(call_of('a', 1, 2), "save_chat_attachment", Asking::First, large, false);
    EXPECT_EQ(undone, std::vector<std::string>{"save_chat_attachment " + large});
    undone.clear();

    // Three answers of 30 bytes: the handed one goes sooner than the missed ones.
    const auto answer = [](char c) { return std::string(30, c); };
    request(call_of('a', 1, 3), "save_chat_attachment", Asking::First, answer('a'), false);
    clock.advance(1s);
    request(call_of('a', 1, 4), "save_message", Asking::First, answer('b'), true);
    request(call_of('a', 1, 5), "save_chat_attachment", Asking::First, answer('c'), false);
    EXPECT_EQ(ledger->held().answer_bytes, 90u);
    // A fourth pushes out the one that goes soonest, a fifth the oldest missed one (undone).
    request(call_of('b', 1, 1), "save_chat_attachment", Asking::First, answer('d'), false);
    EXPECT_EQ(request(call_of('a', 1, 4), "save_message").answer, CallLedger::kRanText);
    EXPECT_TRUE(undone.empty());
    request(call_of('b', 1, 2), "save_chat_attachment", Asking::First, answer('e'), false);
    EXPECT_EQ(undone, std::vector<std::string>{"save_chat_attachment " + answer('a')});
    EXPECT_EQ(request(call_of('a', 1, 3), "save_chat_attachment").answer, CallLedger::kUndoneText);
    EXPECT_EQ(request(call_of('a', 1, 5), "save_chat_attachment").answer, answer('c'));
    EXPECT_LE(ledger->held().answer_bytes, 100u);
}

// The facts of four ended calls are kept; a call forgotten so is never run again when sent again, while
// a later call of its load that never arrived still runs.
TEST_F(CallLedgerTest, FactsAreBoundedAndAForgottenCallIsNotRunAgain) {
    for (int n = 1; n <= 6; ++n) request(call_of('a', 1, n), "save_message", Asking::First, "saved");
    EXPECT_EQ(ledger->held().calls, 4u);
    EXPECT_EQ(request(call_of('a', 1, 1), "save_message").answer, CallLedger::kUnknownText);
    EXPECT_EQ(request(call_of('a', 1, 2), "save_message", Asking::Only).answer, CallLedger::kUnknownText);
    // The very request sent again as it was (a proxy, or the browser, sends it once more) does not run either.
    EXPECT_EQ(request(call_of('a', 1, 2), "save_message", Asking::First).answer, CallLedger::kUnknownText);
    EXPECT_EQ(request(call_of('a', 1, 3), "save_message").answer, "saved");
    EXPECT_EQ(request(call_of('a', 1, 7), "save_message").kind, Kind::Runs);
    // Calls that only read run again anyway, and another load's calls are not touched.
    EXPECT_EQ(request(call_of('a', 1, 1), "get_experts").kind, Kind::Runs);
    EXPECT_EQ(request(call_of('c', 1, 1), "save_message").kind, Kind::Runs);
    EXPECT_EQ(runs, 9);
}

// The journal tells the program started again which calls started before it, and how they ended. Of a
// call of the run before that it does not name, the program cannot tell whether it ran: never run, never
// said not to have started, however it is sent; the page is told to reload.
TEST_F(CallLedgerTest, ARestartedProgramKnowsTheCallsThatStartedBefore) {
    test::TempDir dir;
    const std::filesystem::path file = dir.path() / "config" / "headless-calls";
    ledger = make(CallJournal::open(file).value());
    request(call_of('a', 1, 1), "run_cloud_chat", Asking::First, "reply");
    request(call_of('a', 1, 2), "save_message", Asking::First, "!disk full");
    CallLedger::Joined killed = ledger->join(id(call_of('a', 1, 3)), "run_ecommerce_design", Asking::First);
    request(call_of('a', 1, 4), "get_messages", Asking::First);

    // Killed while the third call ran: the lines written so far are what the next start reads.
    for (const char* run : {"run2", "run3"}) {
        SCOPED_TRACE(run);
        ledger = make(CallJournal::open(file).value(), run);
        EXPECT_EQ(request(call_of('a', 1, 1), "run_cloud_chat").answer, CallLedger::kRanText);
        EXPECT_EQ(request(call_of('a', 1, 2), "save_message", Asking::Only).answer, CallLedger::kRanAndFailedText);
        EXPECT_EQ(request(call_of('a', 1, 3), "run_ecommerce_design").answer, CallLedger::kInterruptedText);
        // The very request the stop cut, sent again as it was (a browser resends a request whose kept-alive
        // connection was reset, a proxy may hold it until the program is back): told, never run.
        EXPECT_EQ(request(call_of('a', 1, 3), "run_ecommerce_design", Asking::First).answer,
                  CallLedger::kInterruptedText);
        EXPECT_EQ(request(call_of('a', 1, 3), "save_message").kind, Kind::OtherCommand);
        for (const Asking asking : {Asking::Only, Asking::Again, Asking::First})
            EXPECT_EQ(request(call_of('a', 1, 5), "save_message", asking).answer, CallLedger::kOfEarlierRunText);
        EXPECT_EQ(request(call_of('a', 1, 4), "get_messages").kind, Kind::Runs);
        // A page of this run: a call that never arrived is known as such, and runs.
        EXPECT_EQ(request(call_in(run, 'b', 1, 2), "save_message", Asking::Only).answer, CallLedger::kNeverStartedText);
        EXPECT_EQ(request(call_in(run, 'b', 1, 1), "save_message", Asking::First).kind, Kind::Runs);
    }
    EXPECT_EQ(runs, 7);
    (void)killed;
}

// Past its bound the journal is written anew with its newest facts; the calls of this run still running
// stay in it, however old.
TEST_F(CallLedgerTest, TheJournalIsBounded) {
    test::TempDir dir;
    const std::filesystem::path file = dir.path() / "headless-calls";
    constexpr std::size_t kBound = 4096;
    ledger = make(CallJournal::open(file, kBound).value());
    CallLedger::Joined oldest = ledger->join(id(call_of('a', 1, 1)), "run_ecommerce_design", Asking::First);
    for (int n = 2; n < 400; ++n) request(call_of('a', 1, n), "save_message", Asking::First);
    EXPECT_LE(fs::read_file(file).value().size(), kBound + 64);

    ledger = make(CallJournal::open(file, kBound).value(), "run2");
    EXPECT_EQ(request(call_of('a', 1, 1), "run_ecommerce_design").answer, CallLedger::kInterruptedText);
    EXPECT_EQ(request(call_of('a', 1, 399), "save_message").answer, CallLedger::kRanText);
    (void)oldest;

    // A journal that is not a regular file is replaced, never followed.
    std::filesystem::remove(file);
    std::filesystem::create_symlink(dir.path() / "elsewhere", file);
    ASSERT_TRUE(CallJournal::open(file, kBound));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
}

// 300 calls of one load in a journal of 4 KiB keep its newest few; after a restart, the calls it left out are
// never said not to have started and never run again, however they are sent, nor is a call of that run
// that never arrived: the program cannot tell them apart. A call of a load of the new run is known.
TEST_F(CallLedgerTest, ACallOfAnEarlierRunTheJournalDoesNotNameIsNeverRun) {
    test::TempDir dir;
    const std::filesystem::path file = dir.path() / "headless-calls";
    ledger = make(CallJournal::open(file, 4096).value());
    for (int n = 1; n <= 300; ++n) request(call_of(1, 1, n), "save_message", Asking::First);
    ledger = make(CallJournal::open(file, 4096).value(), "run2");
    EXPECT_EQ(request(call_of(1, 1, 300), "save_message").answer, CallLedger::kRanText);
    for (const int n : {1, 2, 301})
        for (const Asking asking : {Asking::Only, Asking::Again, Asking::First})
            EXPECT_EQ(request(call_of(1, 1, n), "save_message", asking).answer, CallLedger::kOfEarlierRunText) << n;
    EXPECT_EQ(request(call_of(2, 2, 1), "save_message", Asking::Only).answer, CallLedger::kOfEarlierRunText);
    EXPECT_EQ(runs, 300);
    EXPECT_EQ(request(call_in("run2", 2, 1, 1), "save_message", Asking::Only).answer, CallLedger::kNeverStartedText);
    EXPECT_EQ(request(call_in("run2", 2, 1, 1), "save_message").kind, Kind::Runs);
    // Of a call that only reads nothing is kept: asked about, whether it ran is not known; sent, it runs.
    EXPECT_EQ(request(call_of(2, 2, 2), "get_messages", Asking::Only).answer, CallLedger::kUnknownText);
    EXPECT_EQ(request(call_of(2, 2, 2), "get_messages").kind, Kind::Runs);
}

// Loads of 40 pages of this run each forgot a call: the records of the loads numbered lowest go, within 16
// loads, and those loads are lost. A call of a lost load is no longer known, however it is sent; one of a
// load whose record is kept that never arrived still runs, as does one of a later load.
TEST_F(CallLedgerTest, TheLoadsThatForgotCallsAreBounded) {
    limits.max_facts = 1;
    ledger = make();
    for (int load = 1; load <= 40; ++load)
        for (int n = 1; n <= 2; ++n) request(call_of(load, load, n), "save_message", Asking::First);
    EXPECT_EQ(request(call_of(1, 1, 1), "save_message", Asking::Only).answer, CallLedger::kUnknownText);
    EXPECT_EQ(request(call_of(1, 1, 3), "save_message").answer, CallLedger::kUnknownText);
    EXPECT_EQ(request(call_of(1, 1, 3), "save_message", Asking::First).answer, CallLedger::kUnknownText);
    EXPECT_EQ(request(call_of(40, 40, 1), "save_message", Asking::Only).answer, CallLedger::kUnknownText);
    EXPECT_EQ(request(call_of(40, 40, 3), "save_message", Asking::Only).answer, CallLedger::kNeverStartedText);
    EXPECT_EQ(request(call_of(41, 41, 1), "save_message").kind, Kind::Runs);
    EXPECT_EQ(runs, 81);
}

// Page a's load 1 made a call; page b was then loaded 40 times, each load making one call, so each load of
// b forgot its call as the next came, past the 16 loads whose records are kept. Page a forgot nothing and
// goes on; b's early loads are lost, and its live load is known as ever, also once its older loads were
// asked about. Calls under load numbers never
// served are refused as no longer known and change nothing: not page a's load, nor a load served later.
// Lost loads are kept as runs of numbers; past their bound the lowest two join.
TEST_F(CallLedgerTest, OnlyTheLoadsThatForgotCallsAreLost) {
    limits.max_facts = 1000;
    ledger = make();
    request(call_of('a', 1, 1), "save_message", Asking::First);
    for (int load = 2; load <= 41; ++load) request(call_of('b', load, 1), "save_message", Asking::First);
    for (int n = 2; n <= 4; ++n) EXPECT_EQ(request(call_of('a', 1, n), "save_message", Asking::First).kind, Kind::Runs);
    EXPECT_EQ(request(call_of('a', 1, 1), "save_message").kind, Kind::Kept);
    for (const int n : {1, 2}) EXPECT_EQ(request(call_of('b', 2, n), "save_message").answer, CallLedger::kUnknownText);
    EXPECT_EQ(request(call_of('b', 40, 1), "save_message").answer, CallLedger::kUnknownText);
    EXPECT_EQ(request(call_of('b', 40, 2), "save_message", Asking::Only).answer, CallLedger::kNeverStartedText);
    EXPECT_EQ(request(call_of('b', 41, 2), "save_message", Asking::First).kind, Kind::Runs);
    // Asked about, b's older loads did not make its live load forget its calls.
    EXPECT_EQ(request(call_of('b', 41, 1), "save_message").kind, Kind::Kept);

    const int before = runs;
    for (int load = kServed + 1; load <= kServed + 40; ++load)
        for (const char page : {'a', 'c'})
            for (const Asking asking : {Asking::First, Asking::Again, Asking::Only}) {
                EXPECT_EQ(request(call_of(page, load, 1), "save_message", asking).answer, CallLedger::kUnknownText);
                EXPECT_EQ(request(call_of(page, load, 1), "get_messages", asking).answer, CallLedger::kUnknownText);
            }
    EXPECT_EQ(runs, before);
    EXPECT_EQ(request(call_of('a', 1, 5), "save_message", Asking::First).kind, Kind::Runs);
    EXPECT_EQ(request(call_of('a', 1, 1), "save_message").kind, Kind::Kept);
    EXPECT_EQ(ledger->serve_load(), std::uint64_t{kServed + 1});
    EXPECT_EQ(request(call_of('c', kServed + 1, 1), "save_message", Asking::First).kind, Kind::Runs);

    // Pages 1–8 each loaded twice, one call a load: the first load of each forgot its call, the second did
    // not. With one record kept, the first loads of pages 1–7 are lost one by one, never the second ones;
    // with two runs of lost loads kept, the lowest runs join, with the second loads of pages 1–5 between.
    limits.max_forgetful_loads = 1;
    for (const std::size_t max_runs : {std::size_t{4096}, std::size_t{2}}) {
        SCOPED_TRACE(max_runs);
        limits.max_lost_runs = max_runs;
        ledger = make();
        for (int page = 1; page <= 8; ++page)
            for (const int load : {2 * page - 1, 2 * page}) request(call_of(page, load, 1), "save_message", Asking::First);
        for (int page = 1; page <= 7; ++page) {
            EXPECT_EQ(request(call_of(page, 2 * page - 1, 2), "save_message", Asking::Only).answer,
                      CallLedger::kUnknownText)
                << page;
            EXPECT_EQ(request(call_of(page, 2 * page, 2), "save_message", Asking::Only).answer,
                      max_runs == 2 && page <= 5 ? CallLedger::kUnknownText : CallLedger::kNeverStartedText)
                << page;
        }
    }
}

// The program stops while calls run: their requests are answered with the stop's refusal at once. A call
// whose command ends before the exit is noted as it ended, in this run and for the next; one that had not
// ended was running when the program stopped; one that no thread took never ran. None is said to have
// failed for the refusal, and none runs again.
TEST_F(CallLedgerTest, ACallCutByTheStopIsNotedAsItsCommandEnded) {
    test::TempDir dir;
    const std::filesystem::path file = dir.path() / "headless-calls";
    ledger = make(CallJournal::open(file, 4096).value());
    const std::shared_ptr<const std::string> refusal =
        std::make_shared<const std::string>("the application is shutting down");
    std::vector<CallLedger::Joined> cut;
    for (int n = 1; n <= 4; ++n) {
        cut.push_back(ledger->join(id(call_of('a', 1, n)), "run_file_tool", Asking::First));
        ASSERT_EQ(cut.back().kind, Kind::Runs);
        cut.back().pending->cut(std::unexpected(*refusal));
        ledger->handed(cut.back().call, false, nullptr);
    }
    // A request sent again meanwhile hears the refusal too.
    EXPECT_EQ(request(call_of('a', 1, 1), "run_file_tool").answer, *refusal);
    ledger->finish(cut[0].call, ipc::OrderedJson("copied"));
    ledger->finish(cut[1].call, std::unexpected(std::string("disk full")));
    ledger->finish(cut[3].call, std::unexpected(*refusal), false);
    EXPECT_EQ(request(call_of('a', 1, 1), "run_file_tool").answer, CallLedger::kRanText);
    EXPECT_EQ(request(call_of('a', 1, 2), "run_file_tool").answer, CallLedger::kRanAndFailedText);

    ledger = make(CallJournal::open(file, 4096).value(), "run2");
    for (const Asking asking : {Asking::Only, Asking::Again, Asking::First}) {
        EXPECT_EQ(request(call_of('a', 1, 1), "run_file_tool", asking).answer, CallLedger::kRanText);
        EXPECT_EQ(request(call_of('a', 1, 2), "run_file_tool", asking).answer, CallLedger::kRanAndFailedText);
        EXPECT_EQ(request(call_of('a', 1, 3), "run_file_tool", asking).answer, CallLedger::kInterruptedText);
        EXPECT_EQ(request(call_of('a', 1, 4), "run_file_tool", asking).answer, CallLedger::kOfEarlierRunText);
    }
    EXPECT_EQ(runs, 0);
}

// Whatever became of the journal (none, a pipe, a link, one of the form before, a damaged one, one too long,
// a folder, an older copy left by a run that could not write it) and whatever the clock says (an hour
// back at the start, a load id that names a time a day ahead): a call of a page of a run before is never
// run and never said not to have started; one of this run's pages is known as ever.
TEST_F(CallLedgerTest, NoJournalAndNoClockMakesACallOfARunBeforeRun) {
    test::TempDir dir;
    const std::filesystem::path file = dir.path() / "headless-calls";
    const std::filesystem::path older = dir.path() / "older";
    // The run before the one that could not write its journal left this one.
    ledger = make(CallJournal::open(older, 4096).value(), "run0");
    request(call_in("run0", 'a', 1, 1), "save_message", Asking::First);
    ledger.reset();
    const std::string day_ahead = fmt::format("page-a.load-{}-x.1", test::FakeClock::kDefaultNowMs + 86'400'000);
    const auto fifo = [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); };
    const auto written = [&](const std::string& text) {
        return [&, text] { ASSERT_TRUE(fs::write_file(file, text)); };
    };
    const struct {
        const char* name;
        std::function<void()> make;
        bool opens;
    } cases[] = {
        {"none", [] {}, true},
        {"a pipe", fifo, true},
        {"a link", [&] { std::filesystem::create_symlink(dir.path() / "elsewhere", file); }, true},
        {"of the form before", written("H 1\nF page-a.load-run1-1-x 9\nS page-b.load-1.1 save_message\n"), true},
        {"damaged", written("S page-b.load-1.1 save_message\nnoise\n"), true},
        {"too long", written("S page-b.load-1.1 save_message\n" + std::string(8192, '\n')), true},
        {"a folder", [&] { std::filesystem::create_directories(file / "inside"); }, false},
        {"an older copy", [&] { std::filesystem::copy_file(older, file); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The run that kept no journal: its calls are noted nowhere.
        ledger = make(nullptr, "run1");
        request(call_of('a', 1, 1), "save_message", Asking::First);
        clock.set_now(clock.now_ms() - 3'600'000);
        std::filesystem::remove_all(file);
        c.make();
        auto journal = CallJournal::open(file, 4096);
        EXPECT_EQ(journal.has_value(), c.opens);
        ledger = make(journal ? std::move(*journal) : nullptr, "run2");
        for (const std::string& before : {call_of('a', 1, 1), call_of('a', 1, 2), day_ahead, std::string("page-a.load-a.1")})
            for (const Asking asking : {Asking::Only, Asking::Again, Asking::First})
                EXPECT_EQ(request(before, "save_message", asking).answer, CallLedger::kOfEarlierRunText) << before;
        if (std::string(c.name) == "an older copy") {
            EXPECT_EQ(request(call_in("run0", 'a', 1, 1), "save_message").answer, CallLedger::kRanText);
        }
        EXPECT_EQ(request(call_in("run2", 'a', 1, 1), "save_message", Asking::Only).answer, CallLedger::kNeverStartedText);
        if (c.opens) {
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
    EXPECT_EQ(runs, 1 + 8);
}

// The journal is written through the descriptor that wrote it: a pipe put in its place while the program
// runs is neither written to nor waited on, and is replaced when the journal is next written anew.
TEST_F(CallLedgerTest, TheJournalIsKeptThroughItsOwnDescriptor) {
    test::TempDir dir;
    const std::filesystem::path file = dir.path() / "headless-calls";
    ledger = make(CallJournal::open(file, 4096).value());
    request(call_of(1, 1, 1), "save_message", Asking::First);
    const std::filesystem::path pipe = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::filesystem::rename(pipe, file);
    auto made = std::async(std::launch::async, [&] {
        for (int n = 2; n <= 100; ++n) request(call_of(1, 1, n), "save_message", Asking::First);
    });
    ASSERT_EQ(made.wait_for(30s), std::future_status::ready) << "a call waits on the pipe";
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
    // Every call is known to have run, or cannot be placed; none is said not to have started.
    ledger = make(CallJournal::open(file, 4096).value(), "run2");
    for (int n = 1; n <= 100; ++n) {
        const std::string answer = request(call_of(1, 1, n), "save_message", Asking::Only).answer;
        EXPECT_TRUE(answer == CallLedger::kRanText || answer == CallLedger::kOfEarlierRunText) << n << ": " << answer;
    }
    EXPECT_EQ(request(call_of(1, 1, 100), "save_message").answer, CallLedger::kRanText);
}

}  // namespace
}  // namespace nuvra::host
