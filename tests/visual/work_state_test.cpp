// The visual work-state commands through the command table: save, read with expiry, clear, and the
// store's refusals as the page gets them.

#include <gtest/gtest.h>

#include "experts/visual/commands.hpp"
#include "ipc/dispatcher.hpp"
#include "store/store_fixture.hpp"
#include "support/dispatch.hpp"
#include "support/fake_shell.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;

class VisualWorkStateCommands : public test::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_TRUE(exec("INSERT INTO experts(id, name, role, description, avatar_label, status, created_at_ms, "
                         "updated_at_ms) VALUES('visual', 'n', 'r', 'd', 'a', 'ready', 0, 0)"));
        ASSERT_TRUE(exec("INSERT INTO conversations(id, expert_id, title, last_message_at_ms, created_at_ms, "
                         "updated_at_ms) VALUES('c1', 'visual', 't', 0, 0, 0)"));
        register_visual_commands(table);
        state.manage(store);
    }
    void TearDown() override { runtime.async_pool.shutdown(); }

    std::string call(const std::string& name, const Json& args) { return test::dispatch(dispatcher, name, args); }

    static Json work(Json changes = Json::object()) {
        Json state{{"userId", "u1"},         {"expertId", "visual"},           {"conversationId", "c1"},
                   {"kind", "clarification"}, {"taskId", "task-1"},          {"anchorMessageId", "m1"},
                   {"payload", {{"question", "要几张？"}}}, {"expiresAtMs", nullptr}, {"createdAtMs", 5},
                   {"updatedAtMs", 6}};
        state.update(changes);
        return state;
    }
    std::string save(const Json& state) { return call("save_visual_work_state", {{"state", state}}); }
    std::string get(const char* user = "u1") {
        return call("get_visual_work_state", {{"userId", user}, {"expertId", "visual"}, {"conversationId", "c1"}});
    }
    std::string clear(Json expected_task = nullptr) {
        Json args{{"userId", "u1"}, {"expertId", "visual"}, {"conversationId", "c1"}};
        if (!expected_task.is_null()) args["expectedTaskId"] = expected_task;
        return call("clear_visual_work_state", args);
    }

    ipc::CommandTable table;
    AppState state;
    test::FakeShell shell;
    ipc::Runtime runtime{2, 2};
    ipc::Dispatcher dispatcher{table, state, shell, runtime};
};

TEST_F(VisualWorkStateCommands, ASecondSaveReplacesTheFirstAndKeepsItsCreationTime) {
    const std::int64_t first_at = clock.now_ms();
    const Json first = Json::parse(save(work()));
    EXPECT_EQ(first["createdAtMs"], first_at);
    EXPECT_EQ(first["updatedAtMs"], first_at);
    EXPECT_EQ(first["expiresAtMs"], nullptr);

    clock.advance(std::chrono::seconds(3));
    const std::string second = save(work({{"kind", "image_running"}, {"taskId", "task-2"}, {"payload", Json::object()}}));
    const Json stored = Json::parse(second);
    EXPECT_EQ(stored["createdAtMs"], first_at);
    EXPECT_EQ(stored["updatedAtMs"], first_at + 3000);
    EXPECT_EQ(get(), second);
    EXPECT_EQ(nlohmann::ordered_json::parse(second).begin().key(), "userId");
}

TEST_F(VisualWorkStateCommands, AStateReadAtItsExpiryIsGone) {
    ASSERT_FALSE(save(work({{"expiresAtMs", clock.now_ms() + 1000}})).starts_with("error"));
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(get(), "null");
    EXPECT_EQ(value("SELECT count(*) FROM visual_work_states"), "0");
}

TEST_F(VisualWorkStateCommands, ClearingHonoursTheExpectedTask) {
    ASSERT_FALSE(save(work()).starts_with("error"));
    EXPECT_EQ(clear("task-other"), "false");
    EXPECT_NE(get(), "null");
    EXPECT_EQ(clear("task-1"), "true");
    ASSERT_FALSE(save(work()).starts_with("error"));
    EXPECT_EQ(clear(), "true");
    EXPECT_EQ(clear(), "false");
}

TEST_F(VisualWorkStateCommands, TheStoreRefusesBadStatesAndLeavesThePreviousOne) {
    const std::string saved = save(work());
    const std::string blank_ids = "error: invalid task: visual work state requires user, expert, conversation, task and anchor ids";
    const std::string bad_kind = "error: invalid task: invalid visual work state kind";
    const std::string bad_payload = "error: invalid task: visual work state payload must be an object";
    const struct {
        Json changes;
        std::string error;
    } cases[] = {
        {{{"anchorMessageId", "  "}}, blank_ids},
        {{{"userId", "\t"}}, blank_ids},
        {{{"kind", "Clarification"}}, bad_kind},
        {{{"kind", " clarification"}}, bad_kind},
        {{{"payload", nullptr}}, bad_payload},
        {{{"payload", {1}}}, bad_payload},
        {{{"payload", "x"}}, bad_payload},
    };
    for (const auto& c : cases) EXPECT_EQ(save(work(c.changes)), c.error) << c.changes.dump();
    EXPECT_EQ(get(), saved);

    // A record the reader refuses never reaches the store.
    Json missing = work();
    missing.erase("taskId");
    EXPECT_EQ(save(missing).rfind("error: ", 0), 0u);
    EXPECT_EQ(get(), saved);

    // Get and clear take any ids as they are and find nothing.
    EXPECT_EQ(get("  "), "null");
    EXPECT_EQ(call("clear_visual_work_state", {{"userId", " "}, {"expertId", "visual"}, {"conversationId", "c1"}}),
              "false");
}

}  // namespace
}  // namespace nuvra
