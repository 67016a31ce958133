#include "host/headless/call_ledger.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support/fake_clock.hpp"

namespace nuvra::host {
namespace {

using namespace std::chrono_literals;

CallId id(const std::string& text) { return CallId::parse(text).value(); }

class CallLedgerTest : public testing::Test {
  protected:
    // A request of the call `text` that ran nothing before: runs it, answering `value`.
    ipc::Reply run(const std::string& text, const std::string& name, ipc::OrderedJson value, bool reached) {
        bool first = false;
        auto call = ledger.join(id(text), name, first);
        EXPECT_TRUE(first) << text;
        ++runs;
        ledger.finish(call, value);
        const ipc::Reply reply = call->pending()->wait();
        ledger.handed(call, reached, 10);
        return reply;
    }
    // A request sent again under `text`: its answer, which it waits for.
    ipc::Reply again(const std::string& text, const std::string& name = "save_chat_attachment") {
        bool first = true;
        auto call = ledger.join(id(text), name, first);
        EXPECT_FALSE(first) << text;
        const ipc::Reply reply = call->pending()->wait();
        ledger.handed(call, true, 10);
        return reply;
    }

    test::FakeClock clock;
    std::vector<std::string> undone;
    int runs = 0;
    CallLedger ledger{[this](const std::string& name, const ipc::Reply& reply) {
                          undone.push_back(name + " " + (reply ? reply->dump() : reply.error()));
                      },
                      CallLedger::Limits{.keep_missed = 10min, .keep_handed = 1min, .max_handed_bytes = 100, .max_calls = 4}};
};

TEST_F(CallLedgerTest, ACallIdIsThePagesIdItsLoadAndANumber) {
    const auto parsed = CallId::parse("page-0a1b.load-f00d.17");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->page, "page-0a1b");
    EXPECT_EQ(parsed->load, "load-f00d");
    for (const char* bad : {"", "page.load", "page..1", ".load.1", "page.load.", "page.lo ad.1", "page.lo.ad.1x", "page.load.1x",
                            "pa ge.load.1", "page.load.-1", "page.load.123456789012345678901"})
        EXPECT_FALSE(CallId::parse(bad)) << bad;
    EXPECT_FALSE(CallId::parse(std::string(129, 'p') + ".load.1"));
}

TEST_F(CallLedgerTest, ACallSentAgainIsAnsweredWithWhatTheFirstDidAndNeverRunsTwice) {
    // Sent again while it runs: the repeat waits for the first one's reply.
    bool first = false;
    auto running = ledger.join(id("page-a.l1.1"), "route_visual_agent", first);
    ASSERT_TRUE(first);
    auto repeat = std::async(std::launch::async, [&] { return again("page-a.l1.1", "route_visual_agent"); });
    ASSERT_EQ(repeat.wait_for(50ms), std::future_status::timeout);
    ledger.finish(running, ipc::OrderedJson("decision"));
    ledger.handed(running, false, 10);
    EXPECT_EQ(repeat.get().value(), "decision");

    // Sent again after its answer missed the page: answered at once, and nothing is undone.
    EXPECT_EQ(run("page-a.l1.2", "save_chat_attachment", "draft", false).value(), "draft");
    EXPECT_EQ(again("page-a.l1.2").value(), "draft");
    clock.advance(11min);
    ledger.sweep();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(undone.empty());

    // Another command under a call id in use is refused.
    run("page-a.l1.3", "save_message", nullptr, true);
    bool again_first = true;
    EXPECT_EQ(ledger.join(id("page-a.l1.3"), "delete_expert", again_first), nullptr);
}

TEST_F(CallLedgerTest, AnAnswerNoPageCameBackForIsUndoneOnceItCannotComeBack) {
    run("page-a.l1.1", "save_chat_attachment", "kept-while-away", false);
    run("page-a.l1.2", "save_chat_attachment", "handed", true);
    clock.advance(9min);
    ledger.sweep();
    EXPECT_TRUE(undone.empty());
    clock.advance(1min);
    ledger.sweep();
    EXPECT_EQ(undone, std::vector<std::string>{R"(save_chat_attachment "kept-while-away")"});

    // Its page loaded anew: what the earlier load missed is undone at once, running work once it ends.
    undone.clear();
    run("page-b.l1.1", "save_chat_attachment", "missed", false);
    bool first = false;
    auto still = ledger.join(id("page-b.l1.2"), "save_chat_attachment", first);
    run("page-b.l2.1", "save_message", nullptr, true);
    EXPECT_EQ(undone, std::vector<std::string>{R"(save_chat_attachment "missed")"});
    ledger.finish(still, ipc::OrderedJson("late"));
    still->pending()->wait();
    ledger.handed(still, false, 10);
    EXPECT_EQ(undone.back(), R"(save_chat_attachment "late")");
    // A request of the older load that arrives late reaches nobody, and does not make its load the newest.
    run("page-b.l2.2", "save_chat_attachment", "current", false);
    run("page-b.l1.3", "save_chat_attachment", "older", false);
    EXPECT_EQ(undone, (std::vector<std::string>{R"(save_chat_attachment "missed")", R"(save_chat_attachment "late")",
                                                R"(save_chat_attachment "older")"}));
}

TEST_F(CallLedgerTest, WhatIsKeptIsBounded) {
    // A large answer handed over is not kept, so a repeat would run it again.
    bool first = false;
    auto large = ledger.join(id("page-a.l1.1"), "read_document_presentation_html", first);
    ledger.finish(large, ipc::OrderedJson(std::string(200, 'x')));
    large->pending()->wait();
    ledger.handed(large, true, 200);
    ledger.join(id("page-a.l1.1"), "read_document_presentation_html", first);
    EXPECT_TRUE(first);

    // At most four calls: the oldest answered one goes first, undone when its page never took it.
    run("page-a.l1.2", "save_chat_attachment", "oldest", false);
    clock.advance(1s);
    run("page-a.l1.3", "save_message", nullptr, true);
    run("page-a.l1.4", "save_message", nullptr, true);
    run("page-a.l1.5", "save_message", nullptr, true);
    EXPECT_EQ(undone, std::vector<std::string>{R"(save_chat_attachment "oldest")"});
}

}  // namespace
}  // namespace nuvra::host
