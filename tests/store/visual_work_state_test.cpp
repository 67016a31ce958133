#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "store/store_fixture.hpp"
#include "store/visual_work_state_rows.hpp"

namespace nuvra::test {
namespace {

using namespace std::chrono_literals;
using json_record::Json;

class VisualWorkStateTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_TRUE(exec("INSERT INTO experts(id, name, role, description, avatar_label, status, lifecycle, "
                         "created_at_ms, updated_at_ms) VALUES('visual', 'V', 'r', 'd', 'V', 'ready', 'active', 1, 1)"));
        ASSERT_TRUE(exec("INSERT INTO conversations(id, expert_id, title, last_message_at_ms, created_at_ms, "
                         "updated_at_ms) VALUES('c-1', 'visual', 't', 1, 1, 1)"));
    }

    static VisualWorkState state(std::string task_id = "t-1") {
        return VisualWorkState{"u-1", "visual", "c-1", "image_confirmation", std::move(task_id), "m-1",
                               Json{{"prompt", "red shoes"}, {"count", 2}}, std::nullopt, 0, 0};
    }

    std::string count() { return value("SELECT count(*) FROM visual_work_states"); }
};

TEST_F(VisualWorkStateTest, WritesTenKeysInOrderWithNullExpiry) {
    VisualWorkState s = state();
    s.created_at_ms = 5;
    s.updated_at_ms = 6;
    EXPECT_EQ(json_record::to_text(s),
              R"({"userId":"u-1","expertId":"visual","conversationId":"c-1","kind":"image_confirmation",)"
              R"("taskId":"t-1","anchorMessageId":"m-1","payload":{"count":2,"prompt":"red shoes"},)"
              R"("expiresAtMs":null,"createdAtMs":5,"updatedAtMs":6})");
}

TEST_F(VisualWorkStateTest, ReadsObjectsAndTenElementArrays) {
    const std::string object =
        R"({"userId":"u","expertId":"e","conversationId":"c","kind":"clarification","taskId":"t",)"
        R"("anchorMessageId":"m","payload":[1],"createdAtMs":1,"updatedAtMs":2,"extra":true})";
    auto read = json_record::from_text<VisualWorkState>(object);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->payload, Json::array({1}));
    EXPECT_EQ(read->expires_at_ms, std::nullopt);

    auto from_array = json_record::from_text<VisualWorkState>(R"(["u","e","c","k","t","m",{},7,1,2])");
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(from_array->expires_at_ms, 7);

    const std::vector<std::pair<std::string, std::string>> refused{
        {R"({"userId":"u","expertId":"e","conversationId":"c","kind":"k","anchorMessageId":"m","payload":{},)"
         R"("createdAtMs":1,"updatedAtMs":2})",
         "missing field `taskId`"},
        {R"({"userId":"u","expertId":"e","conversationId":"c","kind":"k","taskId":"t","anchorMessageId":"m",)"
         R"("payload":{},"updatedAtMs":2})",
         "missing field `createdAtMs`"},
        {R"(["u","e","c","k","t","m",{},null,1])", "invalid length 9"},
        {R"(["u","e","c","k","t","m",{},null,1,2,3])", "trailing"},
    };
    for (const auto& [text, fragment] : refused) {
        auto failed = json_record::from_text<VisualWorkState>(text);
        ASSERT_FALSE(failed) << text;
        EXPECT_NE(failed.error().find(fragment), std::string::npos) << failed.error();
    }
}

TEST_F(VisualWorkStateTest, SaveRefusesBlankIdsUnknownKindsAndNonObjectPayloads) {
    const std::string ids = "invalid task: visual work state requires user, expert, conversation, task and anchor ids";
    const std::string kind = "invalid task: invalid visual work state kind";
    const std::string payload = "invalid task: visual work state payload must be an object";
    const std::vector<std::pair<std::function<void(VisualWorkState&)>, std::string>> cases{
        {[](VisualWorkState& s) { s.task_id = " "; }, ids},
        {[](VisualWorkState& s) { s.user_id = ""; }, ids},
        {[](VisualWorkState& s) { s.anchor_message_id = "\t\n"; }, ids},
        {[](VisualWorkState& s) { s.conversation_id = "\u3000"; }, ids},
        {[](VisualWorkState& s) { s.kind = "image"; }, kind},
        {[](VisualWorkState& s) { s.kind = "IMAGE_RUNNING"; }, kind},
        {[](VisualWorkState& s) { s.payload = Json::array(); }, payload},
        {[](VisualWorkState& s) { s.payload = "text"; }, payload},
    };
    for (const auto& [change, message] : cases) {
        VisualWorkState s = state();
        change(s);
        auto saved = visual_work_state_rows::save_visual_work_state(*store, s);
        ASSERT_FALSE(saved) << message;
        EXPECT_EQ(saved.error().display(), message);
    }
    EXPECT_EQ(count(), "0");
}

TEST_F(VisualWorkStateTest, SavingAgainReplacesTheStateAndKeepsItsCreationTime) {
    VisualWorkState first = state();
    first.created_at_ms = 1;
    first.updated_at_ms = 2;
    const std::int64_t created = clock.now_ms();
    auto saved = visual_work_state_rows::save_visual_work_state(*store, first);
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(saved->created_at_ms, created);
    EXPECT_EQ(saved->updated_at_ms, created);

    clock.advance(250ms);
    VisualWorkState second = state(" t-2 ");
    second.kind = "canvas_plan_confirmation";
    second.anchor_message_id = "m-2";
    second.payload = Json{{"plan", Json::array({"a"})}};
    second.expires_at_ms = clock.now_ms() + 60'000;
    auto replaced = visual_work_state_rows::save_visual_work_state(*store, second);
    ASSERT_TRUE(replaced);
    VisualWorkState expected = second;
    expected.created_at_ms = created;
    expected.updated_at_ms = clock.now_ms();
    EXPECT_EQ(*replaced, expected);
    EXPECT_EQ(visual_work_state_rows::visual_work_state(*store, "u-1", "visual", "c-1").value(), expected);
    EXPECT_EQ(value("SELECT payload_json FROM visual_work_states"), R"({"plan":["a"]})");
    EXPECT_EQ(count(), "1");
}

TEST_F(VisualWorkStateTest, ASaveForAnUnknownConversationIsADatabaseError) {
    VisualWorkState s = state();
    s.conversation_id = "c-missing";
    auto saved = visual_work_state_rows::save_visual_work_state(*store, s);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), TaskStoreError::Kind::Database);
}

TEST_F(VisualWorkStateTest, AStateExpiresAtTheCurrentMillisecond) {
    VisualWorkState s = state();
    s.expires_at_ms = clock.now_ms() + 1;
    ASSERT_TRUE(visual_work_state_rows::save_visual_work_state(*store, s));

    EXPECT_TRUE(visual_work_state_rows::visual_work_state(*store, "u-1", "visual", "c-1").value());
    clock.advance(1ms);
    EXPECT_FALSE(visual_work_state_rows::visual_work_state(*store, "u-1", "visual", "c-1").value());
    EXPECT_EQ(count(), "0");
}

TEST_F(VisualWorkStateTest, AStateWithoutExpiryNeverExpires) {
    ASSERT_TRUE(visual_work_state_rows::save_visual_work_state(*store, state()));
    clock.advance(std::chrono::hours(24 * 365 * 10));
    EXPECT_TRUE(visual_work_state_rows::visual_work_state(*store, "u-1", "visual", "c-1").value());
}

// A clock that runs `hook` the first time the test's own thread asks for the time, to land a write
// between the expired read and its deletion.
class HookedClock final : public clock::Clock {
public:
    explicit HookedClock(std::int64_t now) : now_(now) {}
    std::function<void()> hook;
    std::int64_t now_ms() override {
        if (std::this_thread::get_id() == owner_ && hook) std::exchange(hook, nullptr)();
        return now_;
    }
    std::int64_t monotonic_ms() override { return now_; }
    bool sleep_for(std::chrono::milliseconds, std::stop_token) override { return true; }

private:
    std::int64_t now_;
    std::thread::id owner_ = std::this_thread::get_id();
};

TEST_F(VisualWorkStateTest, ASaveBetweenTheExpiredReadAndItsDeletionSurvives) {
    const std::int64_t now = clock.now_ms();
    VisualWorkState expired = state("t-1");
    expired.expires_at_ms = now;
    ASSERT_TRUE(visual_work_state_rows::save_visual_work_state(*store, expired));

    struct Replacement {
        std::string name;
        VisualWorkState state;
    };
    VisualWorkState other_task = state("t-2");
    VisualWorkState same_task_later = state("t-1");
    same_task_later.expires_at_ms = now + 1'000;
    for (const Replacement& r : {Replacement{"another task", other_task}, Replacement{"same task, later", same_task_later}}) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(visual_work_state_rows::save_visual_work_state(*store, expired));
        HookedClock hooked(now);
        clock::ScopedOverride installed(hooked);
        hooked.hook = [&] { ASSERT_TRUE(visual_work_state_rows::save_visual_work_state(*store, r.state)); };

        EXPECT_FALSE(visual_work_state_rows::visual_work_state(*store, "u-1", "visual", "c-1").value());
        EXPECT_FALSE(hooked.hook);
        EXPECT_EQ(value("SELECT task_id FROM visual_work_states"), r.state.task_id);
    }
}

TEST_F(VisualWorkStateTest, ClearingWithAnExpectedTaskLeavesAnotherTasksState) {
    ASSERT_TRUE(visual_work_state_rows::save_visual_work_state(*store, state("t-1")));
    EXPECT_FALSE(
        visual_work_state_rows::clear_visual_work_state(*store, "u-1", "visual", "c-1", "t-2").value());
    EXPECT_EQ(count(), "1");
    EXPECT_TRUE(
        visual_work_state_rows::clear_visual_work_state(*store, "u-1", "visual", "c-1", "t-1").value());

    ASSERT_TRUE(visual_work_state_rows::save_visual_work_state(*store, state("t-1")));
    EXPECT_TRUE(visual_work_state_rows::clear_visual_work_state(*store, "u-1", "visual", "c-1", std::nullopt)
                    .value());
    EXPECT_FALSE(visual_work_state_rows::clear_visual_work_state(*store, "u-1", "visual", "c-1", std::nullopt)
                     .value());
}

TEST_F(VisualWorkStateTest, DeletingTheConversationRemovesItsState) {
    ASSERT_TRUE(visual_work_state_rows::save_visual_work_state(*store, state()));
    ASSERT_TRUE(exec("DELETE FROM conversations WHERE id = 'c-1'"));
    EXPECT_EQ(count(), "0");
}

TEST_F(VisualWorkStateTest, AStoredPayloadThatIsNotJsonFailsTheRead) {
    ASSERT_TRUE(visual_work_state_rows::save_visual_work_state(*store, state()));
    ASSERT_TRUE(exec("UPDATE visual_work_states SET payload_json = '{broken'"));
    auto read = visual_work_state_rows::visual_work_state(*store, "u-1", "visual", "c-1");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), TaskStoreError::Kind::Database);
    EXPECT_TRUE(read.error().display().starts_with("database error: column 6 (payload_json) does not hold JSON: "))
        << read.error().display();
}

TEST_F(VisualWorkStateTest, ThePayloadIsReadBeforeTheOtherColumns) {
    ASSERT_TRUE(visual_work_state_rows::save_visual_work_state(*store, state()));
    ASSERT_TRUE(exec("UPDATE visual_work_states SET payload_json = '{broken', created_at_ms = 'late'"));
    auto read = visual_work_state_rows::visual_work_state(*store, "u-1", "visual", "c-1");
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().display().starts_with("database error: column 6 (payload_json) does not hold JSON: "))
        << read.error().display();
    ASSERT_TRUE(exec("UPDATE visual_work_states SET payload_json = '{}'"));
    read = visual_work_state_rows::visual_work_state(*store, "u-1", "visual", "c-1");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), "database error: column 8 (created_at_ms) has type TEXT, expected INTEGER");
}

}  // namespace
}  // namespace nuvra::test
