// What the real program knows of a page's call sent again under its id: long after its answer went, after
// a restart (the program killed while the call ran, and after it ended), and what it keeps meanwhile of
// answers whose callers left.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "cloud/cloud_fixture.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "host/headless/call_ledger.hpp"
#include "support/local_cloud.hpp"
#include "support/read_only_mount.hpp"
#include "support/sanitizer_options.hpp"
#include "support/unread_answer.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using host::CallLedger;
using test::HeadlessProgram;

constexpr char kChatPath[] = "/api/cloud/model-call/chat";

std::string error_of(const Json& answer) { return answer.value("error", "<" + answer.dump() + ">"); }

// The legal expert's chat call for `user`, one model call of the step `step`.
Json chat_args(const std::string& user, const std::string& step) {
    return {{"userId", user},
            {"expertId", "legal"},
            {"taskId", "legal-work-1"},
            {"stepId", step},
            {"memoryEnabled", false},
            {"request", {{"prompt", "合同违约怎么办"}, {"taskId", step}}}};
}

// Signs a new account in through the program and opens the legal expert's chat; its user id.
std::string signed_in(const HeadlessProgram& program, const std::string& email) {
    const Json registered = program.register_account(email);
    EXPECT_EQ(registered["ok"], true) << registered;
    EXPECT_EQ(program.call("get_granted_tools", {{"expertId", "legal"}})["ok"], true);
    return registered["value"]["user"]["id"];
}

std::size_t chat_requests(const test::LocalCloud& cloud) {
    std::size_t count = 0;
    for (const Json& request : cloud.requests()) count += request["path"] == kChatPath;
    return count;
}

void wait_for(const std::function<bool()>& done, const std::string& what, std::chrono::seconds patience = 60s) {
    for (const auto deadline = std::chrono::steady_clock::now() + patience; !done();) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << what;
        std::this_thread::sleep_for(50ms);
    }
}

Json draft(const std::string& name) {
    return {{"request", {{"name", name}, {"mimeType", "text/plain"}, {"bytes", Json::array({104, 105})}}}};
}

std::size_t drafts(const stdfs::path& home) {
    const stdfs::path folder = home / "Library/Application Support/OrvaneEcommerceAssistant/workspaces/composer-drafts";
    std::error_code ec;
    std::size_t count = 0;
    for (const auto& entry : stdfs::directory_iterator(folder, ec)) count += entry.is_regular_file();
    return count;
}

// The program's journal of calls in the data root below `home`.
stdfs::path journal_in(const stdfs::path& home) {
    return home / "Library/Application Support/OrvaneEcommerceAssistant/config/headless-calls";
}

// The ids of a load of a page, as the page makes them: a load of the page served by `program` now.
struct PageLoad {
    explicit PageLoad(const HeadlessProgram& program, const std::string& page = "page-" + std::string(32, 'a'))
        : prefix(program.page_load(page)) {}
    std::string prefix;
    std::string call(int n, std::string_view asking = "") const { return fmt::format("?call={}.{}{}", prefix, n, asking); }
};

// Sent again long after its answer went (a page back from the back-forward cache, or whose request was
// cut on its way): a model call whose page got its answer, and a staging whose page left at once (its
// draft undone) or stayed. Each is told what became of it; none runs again.
TEST(CallProcess, ACallSentAgainAfterItsAnswerWentIsToldWhatBecameOfIt) {
    test::TempDir home;
    test::LocalCloud cloud;
    HeadlessProgram program(home.path(), cloud.origin(), {{"NUVRA_DEV_CALL_KEEP_MS", "300"}});
    const std::string user = signed_in(program, "late.seller@example.com");
    const Json chat = chat_args(user, "legal-late-1");
    const PageLoad load(program);
    ASSERT_EQ(program.call("run_cloud_chat" + load.call(1), chat)["ok"], true);
    test::call_and_leave(program.origin(), program.token(), "save_chat_attachment" + load.call(2),
                         draft("离开.txt").dump());
    const Json staged = program.call("save_chat_attachment" + load.call(3), draft("留下.txt"));
    ASSERT_EQ(staged["ok"], true) << staged;
    // The answer no page took is undone once its while has passed; the chat's answer, handed over before
    // it, went with it.
    wait_for([&] { return drafts(home.path()) == 1; }, "the draft of the page that left is removed");

    EXPECT_EQ(error_of(program.call("run_cloud_chat" + load.call(1, "&again=1"), chat)), CallLedger::kRanText);
    EXPECT_EQ(error_of(program.call("save_chat_attachment" + load.call(2, "&again=1"), draft("离开.txt"))),
              CallLedger::kUndoneText);
    // The staging's answer was handed over after the undone one, and may be kept a moment longer: until it
    // goes, the same answer is handed over again; then the page is told that the call ran.
    wait_for(
        [&] {
            const Json again = program.call("save_chat_attachment" + load.call(3, "&again=1"), draft("留下.txt"));
            if (again == staged) return false;
            EXPECT_EQ(error_of(again), CallLedger::kRanText);
            return true;
        },
        "the staging's kept answer goes");
    EXPECT_EQ(chat_requests(cloud), 1u);
    EXPECT_EQ(drafts(home.path()), 1u);
    // A call that only reads runs again; one that never arrived runs when sent again.
    EXPECT_EQ(program.call("get_experts" + load.call(4, "&again=1"))["ok"], true);
    EXPECT_EQ(program.call("save_chat_attachment" + load.call(5, "&again=1"), draft("新.txt"))["ok"], true);
    EXPECT_EQ(drafts(home.path()), 2u);
}

// The program killed while a model call ran, and started again on its data root: that call was running
// when it stopped, and the one before it ran. Of a call of that page the journal does not name, the
// program cannot tell whether it ran: the page is told to reload. None runs again.
TEST(CallProcess, ACallCutByARestartIsToldWhatBecameOfIt) {
    test::TempDir home;
    test::LocalCloud cloud;
    auto program = std::make_unique<HeadlessProgram>(home.path(), cloud.origin());
    const std::string user = signed_in(*program, "restart.seller@example.com");
    const Json ended = chat_args(user, "legal-restart-1");
    const Json killed = chat_args(user, "legal-restart-2");
    const PageLoad load(*program);
    ASSERT_EQ(program->call("run_cloud_chat" + load.call(1), ended)["ok"], true);
    cloud.call(http::Method::Post, "/__control/replies",
               {{"method", "POST"}, {"path", kChatPath}, {"passThrough", true}, {"hold", "restart"}});
    auto cut = std::async(std::launch::async, [&] {
        try {
            return program->call("run_cloud_chat" + load.call(2), killed);
        } catch (const std::exception&) {
            return Json();
        }
    });
    wait_for([&] { return chat_requests(cloud) == 2; }, "the second model call reaches the cloud");
    program->kill_now();
    cut.wait();

    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        program = std::make_unique<HeadlessProgram>(home.path(), cloud.origin());
        EXPECT_EQ(error_of(program->call("run_cloud_chat" + load.call(2, "&ask=1"))), CallLedger::kInterruptedText);
        EXPECT_EQ(error_of(program->call("run_cloud_chat" + load.call(2, "&again=1"), killed)),
                  CallLedger::kInterruptedText);
        EXPECT_EQ(error_of(program->call("run_cloud_chat" + load.call(1, "&again=1"), ended)), CallLedger::kRanText);
        EXPECT_EQ(error_of(program->call("save_message" + load.call(3, "&ask=1"))), CallLedger::kOfEarlierRunText);
        program->kill_now();
    }
    cloud.call(http::Method::Post, "/__control/release", {{"hold", "restart"}});
    EXPECT_EQ(chat_requests(cloud), 2u);
}

// Callers that leave at once, each time, as the tabs of a page reloaded over and over do: answers of 20 MiB
// (a page of messages, read again when asked for again) and of 9 MiB (a file read by a tool, which is not
// run again) are kept by neither, past the cap on one answer: only the tool call's facts stay. Before,
// every answer was kept for ten minutes (40 pages of messages: +991 MB).
TEST(CallProcess, AnswersThatReachNoPageAreNotKeptPastTheirCap) {
    test::TempDir dir;
    const stdfs::path home = stdfs::canonical(dir.path());
    const stdfs::path shop = home / "shop";
    stdfs::create_directories(shop);
    test::LocalCloud cloud;
    // Measured without the sanitizer's quarantine, which keeps freed buffers for a while.
    HeadlessProgram program(home, cloud.origin(), {{"ASAN_OPTIONS", test::asan_options_with("quarantine_size_mb=0")}});
    ASSERT_EQ(program.call("save_conversation", {{"conversation", {{"id", "c-1"}, {"expertId", "visual"}, {"title", "长对话"},
                                                                 {"lastMessageAtMs", 1}, {"unreadCount", 0}, {"pinned", false}}}})["ok"],
              true);
    for (int n = 0; n < 20; ++n) {
        const Json saved = program.call("save_message", {{"message", {{"id", fmt::format("m-{}", n)}, {"conversationId", "c-1"},
                                                                     {"role", "user"}, {"kind", "text"},
                                                                     {"content", std::string(1 << 20, 'x')},
                                                                     {"status", "sent"}, {"createdAtMs", n + 1},
                                                                     {"attachments", Json::array()}}}});
        ASSERT_EQ(saved["ok"], true) << saved;
    }
    ASSERT_EQ(program.call("authorize_file_root", {{"path", shop.string()}})["ok"], true);
    ASSERT_EQ(program.call("set_tool_grant", {{"expertId", "copywriter"}, {"toolId", "filesystem.read"}, {"enabled", true}})["ok"],
              true);
    ASSERT_TRUE(fs::write_file(shop / "big.txt", std::string(9 << 20, 'y')));
    const Json read = {{"userId", "local-user"}, {"expertId", "copywriter"}, {"taskId", "budget"}, {"stepId", "s1"},
                       {"confirmed", true}, {"request", {{"operation", "read_text"}, {"source", (shop / "big.txt").string()}}}};
    const std::string page = R"({"conversationId":"c-1","limit":20})";
    const std::string messages = program.page_load("page-m");
    const std::string tool = program.page_load("page-t");

    const std::uint64_t before = program.memory();
    for (int n = 1; n <= 2; ++n) {
        test::call_and_leave(program.origin(), program.token(), fmt::format("get_messages?call={}.{}", messages, n), page);
        test::call_and_leave(program.origin(), program.token(), fmt::format("run_file_tool?call={}.{}", tool, n),
                             read.dump());
    }
    const std::uint64_t after = program.memory();
    EXPECT_LT(after - std::min(after, before), std::uint64_t{30} << 20) << before << " -> " << after;
    EXPECT_EQ(error_of(program.call(fmt::format("run_file_tool?call={}.1&again=1", tool), read)), CallLedger::kRanText);
}

// 6,500 calls that may not run twice, more than the journal keeps, then a restart: the first is known to
// have run, or cannot be placed (the page is told to reload), never said not to have started; the second,
// sent again, does not run again (before: it staged its draft a second time), nor does a call of that page
// the program never saw, since it cannot tell it from one the journal left out. A call of a page loaded
// after the start that never arrived runs, and a request that asks about a call, or sends it again, without
// an id the page makes is refused and not run.
TEST(CallProcess, ACallTheProgramForgotIsNeverRunAgainAfterARestart) {
    test::TempDir home;
    auto program = std::make_unique<HeadlessProgram>(home.path(), "https://127.0.0.1:9");
    const PageLoad load(*program);
    ASSERT_EQ(program->call("save_chat_attachment" + load.call(1), draft("订单.txt"))["ok"], true);
    ASSERT_EQ(program->call("save_chat_attachment" + load.call(2), draft("订单.txt"))["ok"], true);
    constexpr int kCalls = 6500;
    constexpr int kSenders = 4;
    std::vector<std::future<int>> senders;
    for (int first = 3; first < 3 + kSenders; ++first)
        senders.push_back(std::async(std::launch::async, [&, first] {
            int refused = 0;
            for (int n = first; n <= kCalls; n += kSenders)
                refused += program->call_text("save_message" + load.call(n), "{}")["ok"] == false;
            return refused;
        }));
    int refused = 0;
    for (auto& sender : senders) refused += sender.get();
    EXPECT_EQ(refused, kCalls - 2);
    program->kill_now();

    program = std::make_unique<HeadlessProgram>(home.path(), "https://127.0.0.1:9");
    const auto placed_or_not = [](const std::string& answer) {
        return answer == CallLedger::kOfEarlierRunText || answer == CallLedger::kRanText;
    };
    EXPECT_PRED1(placed_or_not, error_of(program->call("save_chat_attachment" + load.call(1, "&ask=1"))));
    EXPECT_PRED1(placed_or_not,
                 error_of(program->call("save_chat_attachment" + load.call(2, "&again=1"), draft("订单.txt"))));
    EXPECT_PRED1(placed_or_not, error_of(program->call("save_chat_attachment" + load.call(2), draft("订单.txt"))));
    EXPECT_EQ(error_of(program->call("save_message" + load.call(kCalls, "&ask=1"))), CallLedger::kRanAndFailedText);
    EXPECT_EQ(error_of(program->call("save_chat_attachment" + load.call(kCalls + 2, "&ask=1"))),
              CallLedger::kOfEarlierRunText);
    EXPECT_EQ(error_of(program->call("save_chat_attachment" + load.call(kCalls + 1, "&again=1"), draft("订单.txt"))),
              CallLedger::kOfEarlierRunText);
    EXPECT_EQ(drafts(home.path()), 2u);

    const PageLoad reloaded(*program);
    EXPECT_EQ(error_of(program->call("save_chat_attachment" + reloaded.call(2, "&ask=1"))),
              CallLedger::kNeverStartedText);
    EXPECT_EQ(program->call("save_chat_attachment" + reloaded.call(1, "&again=1"), draft("订单.txt"))["ok"], true);
    EXPECT_EQ(drafts(home.path()), 3u);
    for (const std::string& query : {"?call=" + reloaded.prefix + ".x&ask=1", "?call=" + reloaded.prefix + "&again=1",
                                    std::string("?ask=1"), std::string("?again=1&call=")}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(error_of(program->call("save_chat_attachment" + query, draft("订单.txt"))), CallLedger::kNoCallIdText);
    }
    EXPECT_EQ(drafts(home.path()), 3u);
}

// The journal cannot be written (a folder stands in its place): the program runs, and started again it
// does not know what the run before did, so it says of none of its calls that it did not start, and runs
// none again, however they are sent; nor once the journal can be written again. A page loaded after a
// start is known as ever.
TEST(CallProcess, CallsOfARunThatKeptNoJournalAreNeverRunAgain) {
    test::TempDir home;
    const stdfs::path journal = journal_in(home.path());
    stdfs::create_directories(journal / "inside");
    auto program = std::make_unique<HeadlessProgram>(home.path(), "https://127.0.0.1:9");
    const PageLoad load(*program);
    ASSERT_EQ(program->call("save_chat_attachment" + load.call(1), draft("订单.txt"))["ok"], true);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        program->kill_now();
        if (start == 1) stdfs::remove_all(journal);
        program = std::make_unique<HeadlessProgram>(home.path(), "https://127.0.0.1:9");
        for (const int n : {1, 2})
            for (const std::string_view asking : {"&ask=1", "&again=1", ""})
                EXPECT_EQ(error_of(program->call("save_chat_attachment" + load.call(n, asking), draft("订单.txt"))),
                          CallLedger::kOfEarlierRunText)
                    << n << asking;
    }
    EXPECT_EQ(drafts(home.path()), 1u);
    const PageLoad later(*program);
    EXPECT_EQ(error_of(program->call("save_chat_attachment" + later.call(1, "&ask=1"))), CallLedger::kNeverStartedText);
}

// The journal could not be written for one run (bound read-only onto itself: it can be neither written,
// replaced nor removed, as an immutable file or a read-only folder would be), so an older copy stays in its
// place. The next start does not take that copy's silence for the calls of the run between: asked about,
// sent again or sent as they were, they are not run, and the page is told to reload (before: "did not
// start", and sent again each ran a second time). What the older copy says stays true.
TEST(CallProcess, ACallOfARunThatCouldNotWriteItsJournalIsNeverRunAgain) {
    test::TempDir home;
    const stdfs::path journal = journal_in(home.path());
    auto program = std::make_unique<HeadlessProgram>(home.path(), "https://127.0.0.1:9");
    const PageLoad kept(*program);
    ASSERT_EQ(program->call("save_chat_attachment" + kept.call(1), draft("订单.txt"))["ok"], true);
    program->kill_now();
    if (auto why = test::read_only_unavailable(journal)) GTEST_SKIP() << *why;

    program = std::make_unique<HeadlessProgram>(home.path(), "https://127.0.0.1:9", std::vector<process::EnvChange>{},
                                                test::read_only_launcher(journal));
    EXPECT_TRUE(program->logged("the calls that start are not noted"));
    const PageLoad load(*program);
    ASSERT_EQ(program->call("save_chat_attachment" + load.call(1), draft("一.txt"))["ok"], true);
    // A call whose page never got its answer (cut on its way back).
    test::call_and_leave(program->origin(), program->token(), "save_chat_attachment" + load.call(2),
                         draft("二.txt").dump());
    program->kill_now();
    ASSERT_EQ(drafts(home.path()), 3u);

    program = std::make_unique<HeadlessProgram>(home.path(), "https://127.0.0.1:9");
    for (const int n : {1, 2, 3})
        for (const std::string_view asking : {"&ask=1", "&again=1", ""})
            EXPECT_EQ(error_of(program->call("save_chat_attachment" + load.call(n, asking), draft("二.txt"))),
                      CallLedger::kOfEarlierRunText)
                << n << asking;
    EXPECT_EQ(error_of(program->call("save_chat_attachment" + kept.call(1, "&again=1"), draft("订单.txt"))),
              CallLedger::kRanText);
    EXPECT_EQ(drafts(home.path()), 3u);
}

// The journal lost (to a full disk) after a kill: a call whose answer never reached its page, sent again as
// it was, is not run again (before: it ran a second time), nor is a call of that page sent again or asked
// about, nor one whose load id names a time a day ahead (the form of load id before, which carried its
// time). The page is told to reload, and its reload works as ever.
TEST(CallProcess, ACallOfARunWhoseJournalWasLostIsNeverRunAgain) {
    test::TempDir home;
    const stdfs::path journal = journal_in(home.path());
    auto program = std::make_unique<HeadlessProgram>(home.path(), "https://127.0.0.1:9");
    const PageLoad load(*program);
    ASSERT_EQ(program->call("save_chat_attachment" + load.call(1), draft("订单.txt"))["ok"], true);
    test::call_and_leave(program->origin(), program->token(), "save_chat_attachment" + load.call(2),
                         draft("订单.txt").dump());
    program->kill_now();
    ASSERT_TRUE(stdfs::remove(journal));
    ASSERT_EQ(drafts(home.path()), 2u);

    program = std::make_unique<HeadlessProgram>(home.path(), "https://127.0.0.1:9");
    const std::string day_ahead =
        fmt::format("?call=page-{}.load-{}-{}.1", std::string(32, 'b'), clock::now_ms() + 86'400'000, std::string(32, 'c'));
    for (const std::string& call : {load.call(2), load.call(2, "&again=1"), load.call(1, "&ask=1"),
                                    load.call(3, "&ask=1"), day_ahead, day_ahead + "&again=1"})
        EXPECT_EQ(error_of(program->call("save_chat_attachment" + call, draft("订单.txt"))), CallLedger::kOfEarlierRunText)
            << call;
    EXPECT_EQ(drafts(home.path()), 2u);
    const PageLoad reloaded(*program);
    EXPECT_EQ(program->call("save_chat_attachment" + reloaded.call(1), draft("订单.txt"))["ok"], true);
    EXPECT_EQ(drafts(home.path()), 3u);
}

// A pipe renamed over the journal again and again while the program starts: each start serves (before, the
// start that opened the pipe by its name to write to it waited for a reader for good), and is known to
// have started none of the calls of the run before it.
TEST(CallProcess, APipeInPlaceOfTheJournalHoldsUpNoStart) {
    test::TempDir home;
    const stdfs::path config = home.path() / "Library/Application Support/OrvaneEcommerceAssistant/config";
    stdfs::create_directories(config);
    std::atomic<bool> swapping = true;
    auto swapper = std::async(std::launch::async, [&] {
        const stdfs::path pipe = config / "pipe";
        for (int n = 0; swapping; ++n) {
            if (::mkfifo(pipe.c_str(), 0600) == 0) ::rename(pipe.c_str(), (config / "headless-calls").c_str());
            if (n % 64 == 0) std::this_thread::sleep_for(1ms);
        }
    });
    std::optional<PageLoad> first;
    for (int start = 0; start < 5; ++start) {
        SCOPED_TRACE(start);
        HeadlessProgram program(home.path(), "https://127.0.0.1:9");
        if (!first) first.emplace(program);
        EXPECT_EQ(error_of(program.call("save_message" + first->call(1, "&ask=1"))),
                  start == 0 ? CallLedger::kNeverStartedText : CallLedger::kOfEarlierRunText);
        const PageLoad load(program);
        EXPECT_EQ(program.call_text("save_message" + load.call(1), "{}")["ok"], false);
        program.kill_now();
    }
    swapping = false;
    swapper.get();
}

// The file tools granted to the copywriter over the folder `shop`, as a page's steps call them.
void grant_file_tools(const HeadlessProgram& program, const stdfs::path& shop) {
    ASSERT_EQ(program.call("authorize_file_root", {{"path", shop.string()}})["ok"], true);
    for (const char* tool : {"filesystem.read", "filesystem.write"})
        ASSERT_EQ(program.call("set_tool_grant", {{"expertId", "copywriter"}, {"toolId", tool}, {"enabled", true}})["ok"],
                  true);
}

Json file_step(Json request) {
    return {{"userId", "local-user"}, {"expertId", "copywriter"}, {"taskId", "copy-work"},
            {"stepId", "s1"},         {"confirmed", true},        {"request", std::move(request)}};
}

// Whether the program `pid` is writing a file below `folder` (its copy has begun): a descriptor of it onto
// a file there, other than `source`, that holds bytes.
bool writing_below(pid_t pid, const stdfs::path& folder, const stdfs::path& source) {
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
        const stdfs::path target = stdfs::read_symlink(entry.path(), ec);
        struct stat info {};
        if (!ec && target.string().starts_with(folder.string() + "/") && target != source &&
            ::stat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
            return true;
    }
    return false;
}

// A copy under a call id, the program stopped (SIGTERM) while it copies: the request is refused by the
// stop, while the copy goes on. Started again, the program tells the page what became of the call as its
// command ended: it ran, when the copy ended within the stop's grace (before, "already ran and failed"),
// or it was running when the program stopped, when the exit cut it; never that it failed, and it never
// runs again.
TEST(CallProcess, ACopyCutByTheStopIsToldAsItsCommandEnded) {
    const struct {
        const char* name;
        std::uintmax_t size;
        std::vector<process::EnvChange> env;
        bool ends;
    } cases[] = {
        {"ends within the grace", std::uintmax_t{256} << 20, {}, true},
        {"cut by the exit", std::uintmax_t{1} << 30, {{"NUVRA_DEV_SHUTDOWN_GRACE_MS", "100"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const stdfs::path home = stdfs::canonical(dir.path());
        const stdfs::path shop = home / "shop";
        stdfs::create_directories(shop);
        const stdfs::path source = shop / "big.bin";
        const stdfs::path copy = shop / "copy.bin";
        ASSERT_TRUE(fs::write_file(source, ""));
        ASSERT_EQ(::truncate(source.c_str(), static_cast<off_t>(c.size)), 0);
        const Json step = file_step({{"operation", "copy"}, {"source", source.string()},
                                     {"destination", copy.string()}, {"conflict", "error"}});
        auto program = std::make_unique<HeadlessProgram>(home, "https://127.0.0.1:9", c.env);
        grant_file_tools(*program, shop);
        const PageLoad load(*program);
        auto copying = std::async(std::launch::async, [&] {
            try {
                return program->call("run_file_tool" + load.call(1), step);
            } catch (const std::exception&) {
                return Json();
            }
        });
        wait_for([&] { return writing_below(program->pid(), shop, source); }, "the copy begins");
        const auto status = program->terminate(60s);
        ASSERT_TRUE(status) << "the program did not end";
        // The request hears the stop's refusal (or, cut by the exit, nothing).
        const Json refused = copying.get();
        if (c.ends || !refused.is_null()) {
            EXPECT_EQ(error_of(refused), "the application is shutting down");
        }
        std::error_code ec;
        const bool whole = stdfs::file_size(copy, ec) == c.size;
        EXPECT_EQ(whole, c.ends);

        program = std::make_unique<HeadlessProgram>(home, "https://127.0.0.1:9");
        const std::string_view told = whole ? CallLedger::kRanText : CallLedger::kInterruptedText;
        EXPECT_EQ(error_of(program->call("run_file_tool" + load.call(1, "&ask=1"))), told);
        EXPECT_EQ(error_of(program->call("run_file_tool" + load.call(1, "&again=1"), step)), told);
        EXPECT_EQ(error_of(program->call("run_file_tool" + load.call(1), step)), told);
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(shop)) ++entries;
        EXPECT_EQ(entries, whole ? 2u : 1u);
        program->kill_now();
    }
}

// The number of folders in `folder`.
std::size_t folders_in(const stdfs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : stdfs::directory_iterator(folder)) count += entry.is_directory();
    return count;
}

// The program with the file tools granted on a folder `shop`, where create_directory is its writing call.
struct ShopProgram {
    test::TempDir dir;
    stdfs::path shop = stdfs::canonical(dir.path()) / "shop";
    HeadlessProgram program{made(shop), "https://127.0.0.1:9"};

    ShopProgram() { grant_file_tools(program, shop); }

    Json mkdir(const std::string& call, const std::string& name) const {
        return program.call("run_file_tool" + call,
                            file_step({{"operation", "create_directory"}, {"destination", (shop / name).string()}}));
    }

  private:
    // The home, with the shop folder made in it.
    static stdfs::path made(const stdfs::path& shop) {
        stdfs::create_directories(shop);
        return shop.parent_path();
    }
};

// Page A made one writing call; four other tabs were then loaded 1,030 times each, each load making one
// writing call, so that more loads forgot their calls than the program keeps records of. A forgot nothing:
// its next calls run (before, each was refused as no longer known, no folder made). The tabs' first loads
// are known to have forgotten theirs, and their live loads go on, knowing their calls, once the first
// ones were asked about.
TEST(CallProcess, ALivePageIsNotLockedOutByLoadsThatForgotCalls) {
    ShopProgram shop_program;
    HeadlessProgram& program = shop_program.program;
    const stdfs::path& shop = shop_program.shop;
    const auto mkdir = [&](const std::string& call, const std::string& name) { return shop_program.mkdir(call, name); };
    const PageLoad a(program);
    ASSERT_EQ(mkdir(a.call(1), "a1")["ok"], true);

    constexpr int kTabs = 4;
    constexpr int kLoads = 1030;
    std::vector<std::future<std::vector<std::string>>> tabs;
    for (int tab = 0; tab < kTabs; ++tab)
        tabs.push_back(std::async(std::launch::async, [&, tab] {
            std::vector<std::string> loads;
            for (int n = 0; n < kLoads; ++n) {
                loads.push_back(program.page_load(fmt::format("page-tab{}", tab)));
                program.call_text("save_message?call=" + loads.back() + ".1", "{}");
            }
            return loads;
        }));
    std::vector<std::vector<std::string>> loads;
    for (auto& tab : tabs) loads.push_back(tab.get());

    for (int n = 2; n <= 4; ++n) {
        const Json made = mkdir(a.call(n), fmt::format("a{}", n));
        EXPECT_EQ(made["ok"], true) << made;
    }
    EXPECT_EQ(folders_in(shop), 4u);
    for (const auto& tab : loads) {
        EXPECT_EQ(error_of(program.call("save_message?call=" + tab.front() + ".1&ask=1")), CallLedger::kUnknownText);
        EXPECT_EQ(program.call("get_experts?call=" + tab.back() + ".2")["ok"], true);
        // Its answer, kept.
        EXPECT_EQ(error_of(program.call("save_message?call=" + tab.back() + ".1&ask=1")).rfind("invalid args", 0), 0u);
    }
}

// 4,100 calls under load numbers of this run that it never served (a script holding the page's token): each
// is refused as no longer known, and nothing moves. Before, from then on every new call of every page was
// refused until a restart. A page loaded before them, and one loaded after, run their calls.
TEST(CallProcess, CallsUnderLoadsNeverServedMoveNothing) {
    ShopProgram shop_program;
    HeadlessProgram& program = shop_program.program;
    const stdfs::path& shop = shop_program.shop;
    const auto mkdir = [&](const std::string& call, const std::string& name) { return shop_program.mkdir(call, name); };
    const PageLoad before(program);
    ASSERT_EQ(mkdir(before.call(1), "before1")["ok"], true);
    // "<page>.load-<run>-<number>-x": the run's id.
    const std::size_t run_at = before.prefix.find(".load-") + 6;
    const std::string run = before.prefix.substr(run_at, before.prefix.find('-', run_at) - run_at);
    constexpr int kSenders = 4;
    constexpr int kCalls = 4100;
    std::vector<std::future<int>> senders;
    for (int first = 0; first < kSenders; ++first)
        senders.push_back(std::async(std::launch::async, [&, first] {
            int unknown = 0;
            for (int n = first; n < kCalls; n += kSenders) {
                const std::string call =
                    fmt::format("?call=page-{}.load-{}-{}-x.1", std::string(32, 'f'), run, 1000 + n);
                unknown += error_of(program.call_text("save_message" + call, "{}")) == CallLedger::kUnknownText;
            }
            return unknown;
        }));
    int unknown = 0;
    for (auto& sender : senders) unknown += sender.get();
    EXPECT_EQ(unknown, kCalls);

    const PageLoad after(program, "page-after");
    EXPECT_EQ(mkdir(after.call(1), "after1")["ok"], true);
    EXPECT_EQ(mkdir(before.call(2), "before2")["ok"], true);
    // The first call of the page loaded before is known as ever: its answer, kept, and not run again.
    EXPECT_EQ(program.call("run_file_tool" + before.call(1, "&ask=1"))["value"]["operation"], "create_directory");
    EXPECT_EQ(folders_in(shop), 3u);
}

}  // namespace
}  // namespace nuvra
