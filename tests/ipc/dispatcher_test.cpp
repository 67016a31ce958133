#include "ipc/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <semaphore>
#include <thread>

#include "support/fake_shell.hpp"

namespace nuvra::ipc {
namespace {

struct Note {
    std::string title;
    std::optional<std::uint32_t> pages;
    static constexpr std::string_view record_name = "Note";
    static constexpr auto record_fields() {
        return std::tuple{json_record::field("title", &Note::title), json_record::field("pages", &Note::pages)};
    }
};

class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest() {
        table.add("get_experts", CommandKind::Sync, {}, [](const CommandContext&) { return std::string("experts"); });
        table.add("save_expert", CommandKind::Sync, {"expert"},
                  [this](const CommandContext&, Note note) -> std::expected<void, std::string> {
                      saved.push_back(note.title);
                      return {};
                  });
        table.add("get_messages", CommandKind::Sync, {"conversationId", "cursor", "limit"},
                  [](const CommandContext&, std::string conversation, std::optional<std::string> cursor,
                     std::optional<std::uint32_t> limit) {
                      return Json{{"conversation", conversation},
                                  {"cursor", cursor ? Json(*cursor) : Json(nullptr)},
                                  {"limit", limit ? Json(*limit) : Json(nullptr)}};
                  });
        table.add("route_visual_agent", CommandKind::Async, {},
                  [this](const CommandContext&) -> std::expected<std::string, std::string> {
                      release.get_future().wait();
                      return std::string("routed");
                  });
        table.add("fail_with_text", CommandKind::Sync, {},
                  [](const CommandContext&) -> std::expected<int, std::string> {
                      return std::unexpected(std::string("database error: disk full"));
                  });
    }

    Reply call(const std::string& name, Json args = Json::object()) {
        std::promise<Reply> answer;
        auto future = answer.get_future();
        dispatcher.handle(name, std::move(args), [&answer](Reply reply) { answer.set_value(std::move(reply)); });
        return future.get();
    }

    CommandTable table;
    AppState state;
    test::FakeShell shell;
    Runtime runtime{2, 2};
    Dispatcher dispatcher{table, state, shell, runtime};
    std::vector<std::string> saved;
    std::promise<void> release;
};

TEST_F(DispatcherTest, LooksNamesUpExactly) {
    EXPECT_EQ(call("get_experts").value(), "experts");
    const std::vector<std::string> names = {"GET_EXPERTS", "get_experts ", "get_expert", "get_expertsx",
                                            "short_name", std::string(39, 'a'), ""};
    for (const std::string& name : names) {
        auto reply = call(name);
        ASSERT_FALSE(reply) << name;
        EXPECT_EQ(reply.error(), "Command " + name + " not found");
    }
    // A name of 16 MiB is named by its first characters and its length.
    EXPECT_EQ(call(std::string(16 << 20, 'a')).error(),
              "Command " + std::string(40, 'a') + "… (16777216 characters) not found");
}

// A call that no thread takes (the runtime has stopped) is refused without its body, and its caller is told
// so before the refusal, which is no outcome of the command; a call that runs tells nothing of the kind.
TEST_F(DispatcherTest, TellsWhenACallIsRefusedWithoutRunning) {
    const auto handled = [&](const std::string& name, const Json& args) {
        std::promise<Reply> answer;
        std::atomic<bool> answered = false;
        bool told_first = false;
        dispatcher.handle(
            name, args,
            [&](Reply reply) {
                answered = true;
                answer.set_value(std::move(reply));
            },
            {}, [&] { told_first = !answered; });
        Reply reply = answer.get_future().get();
        return std::pair{told_first, std::move(reply)};
    };
    const Json note = {{"expert", {{"title", "t"}}}};
    EXPECT_EQ(handled("get_experts", Json::object()), std::pair(false, Reply(OrderedJson("experts"))));
    runtime.shutdown();
    EXPECT_EQ(handled("save_expert", note),
              std::pair(true, Reply(std::unexpected(std::string("the application is shutting down")))));
    EXPECT_TRUE(saved.empty());
}

// No answer carries an error text past the bound, whatever a refusal quoted; shorter ones and values stay
// as they are.
TEST(Reply, AnErrorTextIsBounded) {
    const std::string longest(kLongestErrorChars, 'e');
    EXPECT_EQ(bounded(std::unexpected(longest)).error(), longest);
    EXPECT_EQ(bounded(std::unexpected(longest + "e")).error(), longest + "… (16385 characters)");
    const OrderedJson large(std::string(1 << 20, 'v'));
    EXPECT_EQ(bounded(large).value(), large);
}

// What a command made for a page that its answer never reached is undone by the command, given the value
// it answered; an error answer made nothing, and an undo can only be set for a registered command.
TEST_F(DispatcherTest, UndoesOnlyTheValueOfAnUnansweredCall) {
    std::promise<OrderedJson> undone;
    table.on_unanswered("get_experts", [&undone](const CommandContext& ctx, const OrderedJson& value) {
        EXPECT_EQ(ctx.command, "get_experts");
        undone.set_value(value);
    });
    dispatcher.unanswered("fail_with_text", std::unexpected(std::string("database error: disk full")));
    dispatcher.unanswered("get_experts", std::unexpected(std::string("refused")));
    dispatcher.unanswered("no_such_command", OrderedJson("x"));
    dispatcher.unanswered("get_experts", OrderedJson("experts"));
    EXPECT_EQ(undone.get_future().get(), OrderedJson("experts"));

    table.on_unanswered("save_messages", [](const CommandContext&, const OrderedJson&) {});
    ASSERT_EQ(table.refusals().size(), 1u);
    EXPECT_EQ(table.refusals()[0], "command `save_messages` is not registered, so nothing can undo its unanswered calls");
}

TEST_F(DispatcherTest, ReadsArgumentsAndReportsTheirErrors) {
    auto missing = call("save_expert", Json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `expert` for command `save_expert`: command save_expert missing required key expert");
    auto ill_typed = call("save_expert", Json{{"expert", {{"title", 5}}}});
    ASSERT_FALSE(ill_typed);
    EXPECT_EQ(ill_typed.error(),
              "invalid args `expert` for command `save_expert`: invalid type: integer `5`, expected a string");
    auto null_required = call("save_expert", Json{{"expert", nullptr}});
    ASSERT_FALSE(null_required);
    EXPECT_EQ(null_required.error(),
              "invalid args `expert` for command `save_expert`: invalid type: null, expected struct Note");
    EXPECT_TRUE(saved.empty());

    auto ok = call("save_expert", Json{{"expert", {{"title", "a"}, {"unknown", 1}}}});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(ok->is_null());  // no result answers null
    EXPECT_EQ(saved, std::vector<std::string>{"a"});

    EXPECT_EQ(call("fail_with_text").error(), "database error: disk full");
}

// Reading an argument walks its value; one nested past the reader's limit is refused before the walk
// goes any deeper, first argument or last.
TEST_F(DispatcherTest, ArgumentsNestedTooDeepAreRefused) {
    std::string object_text;
    for (int i = 0; i < 10'000; ++i) object_text += R"({"title":)";
    object_text += "1" + std::string(10'000, '}');
    auto record = call("save_expert", Json::parse(R"({"expert":)" + object_text + "}"));
    EXPECT_EQ(record.error(), "invalid args `expert` for command `save_expert`: recursion limit exceeded");
    EXPECT_TRUE(saved.empty());
    Json last = {{"conversationId", "c1"}};
    // Moved, not copied: a copy of a value this deep recurses too.
    last["limit"] = Json::parse(std::string(10'000, '[') + std::string(10'000, ']'));
    EXPECT_EQ(call("get_messages", std::move(last)).error(),
              "invalid args `limit` for command `get_messages`: recursion limit exceeded");
}

TEST_F(DispatcherTest, NullOptionalArgumentsAreAbsent) {
    const Json absent = call("get_messages", Json{{"conversationId", "c1"}}).value();
    const Json nulls = call("get_messages", Json{{"conversationId", "c1"}, {"cursor", nullptr}, {"limit", nullptr}}).value();
    EXPECT_EQ(absent, nulls);
    EXPECT_TRUE(absent["cursor"].is_null());
    auto bad = call("get_messages", Json{{"conversationId", "c1"}, {"limit", -1}});
    EXPECT_EQ(bad.error(), "invalid args `limit` for command `get_messages`: invalid value: integer `-1`, expected u32");
}

TEST_F(DispatcherTest, SlowAsyncCommandDoesNotDelayASyncOne) {
    std::promise<Reply> slow;
    auto slow_answer = slow.get_future();
    dispatcher.handle("route_visual_agent", Json::object(), [&slow](Reply reply) { slow.set_value(std::move(reply)); });
    // The synchronous call is answered while the asynchronous body is still waiting.
    EXPECT_EQ(call("get_experts").value(), "experts");
    EXPECT_EQ(slow_answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(slow_answer.get().value(), "routed");
}

// A command waiting for its blocking work holds no thread that another command needs: with three times
// as many slow commands in flight as the runtime once had threads, an unrelated one still answers.
TEST(Runtime, SlowBlockingWorkDoesNotHoldUpOtherAsyncCommands) {
    using namespace std::chrono_literals;
    const std::size_t slow_count = 3 * std::max(2u, std::thread::hardware_concurrency());

    std::counting_semaphore<> slow_entered{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::promise<Reply>> slow(slow_count);
    std::vector<std::future<Reply>> slow_answers;
    std::promise<Reply> account;

    CommandTable table;
    table.add("route_store_manager_agent", CommandKind::Async, {}, [&](const CommandContext& ctx) {
        return ctx.runtime.run_blocking([&] {
            slow_entered.release();
            released.wait();
            return std::string("routed");
        });
    });
    table.add("get_cloud_account", CommandKind::Async, {}, [](const CommandContext& ctx) {
        return ctx.runtime.run_blocking([] { return std::string("account"); });
    });
    AppState state;
    test::FakeShell shell;
    Runtime runtime;
    Dispatcher dispatcher{table, state, shell, runtime};
    // Lets the slow commands finish whatever happens below, before the runtime waits for them.
    struct ReleaseAtExit {
        std::promise<void>& release;
        ~ReleaseAtExit() {
            try {
                release.set_value();
            } catch (const std::future_error&) {
            }
        }
    } release_at_exit{release};

    for (auto& answer : slow) {
        slow_answers.push_back(answer.get_future());
        dispatcher.handle("route_store_manager_agent", Json::object(),
                          [&answer](Reply reply) { answer.set_value(std::move(reply)); });
    }
    for (std::size_t i = 0; i < slow_count; ++i)
        ASSERT_TRUE(slow_entered.try_acquire_for(60s))
            << i << " of " << slow_count << " slow commands got going";

    auto account_answer = account.get_future();
    dispatcher.handle("get_cloud_account", Json::object(),
                      [&account](Reply reply) { account.set_value(std::move(reply)); });
    ASSERT_EQ(account_answer.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(account_answer.get().value(), "account");
    for (auto& answer : slow_answers) EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);

    release.set_value();
    for (auto& answer : slow_answers) EXPECT_EQ(answer.get().value(), "routed");
}


// With its pool's waiting room taken, a command's blocking work is refused at once instead of queueing
// behind the waits: its work never runs and the call answers the refusal while the others still wait.
TEST(Runtime, BlockingWorkBeyondTheWaitingRoomIsRefusedAtOnce) {
    using namespace std::chrono_literals;
    std::atomic<int> entered{0};
    std::binary_semaphore got_going{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    CommandTable table;
    table.add("route_store_manager_agent", CommandKind::Async, {}, [&](const CommandContext& ctx) {
        return ctx.runtime.run_blocking([&] {
            ++entered;
            got_going.release();
            released.wait();
            return std::string("routed");
        });
    });
    AppState state;
    test::FakeShell shell;
    Runtime runtime(1, 4, 1);
    Dispatcher dispatcher{table, state, shell, runtime};
    std::promise<Reply> held;
    auto held_answer = held.get_future();
    dispatcher.handle("route_store_manager_agent", Json::object(), [&held](Reply reply) { held.set_value(std::move(reply)); });
    ASSERT_TRUE(got_going.try_acquire_for(60s));

    std::promise<Reply> refused;
    auto refused_answer = refused.get_future();
    dispatcher.handle("route_store_manager_agent", Json::object(),
                      [&refused](Reply reply) { refused.set_value(std::move(reply)); });
    const bool answered_at_once = refused_answer.wait_for(60s) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(answered_at_once) << "the call beyond the waiting room waited";
    EXPECT_EQ(refused_answer.get(), Reply(std::unexpected(std::string(kTooManyWaiting))));
    EXPECT_EQ(held_answer.get().value(), "routed");
    EXPECT_EQ(entered, 1);
}

}  // namespace
}  // namespace nuvra::ipc
