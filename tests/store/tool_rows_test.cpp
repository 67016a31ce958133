#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "store/store_fixture.hpp"
#include "store/tool_rows.hpp"

namespace nuvra::test {
namespace {

using namespace std::chrono_literals;

class ToolRowsTest : public StoreTest {
protected:
    Rows grant_row(std::string_view tool_id = "tool.a") {
        return rows("SELECT granted_by_user_id, enabled, updated_at_ms FROM expert_tool_grants "
                    "WHERE expert_id = 'e-1' AND tool_id = ?1",
                    tool_id);
    }

    static ToolCallAudit audit(std::string status = "waiting_confirmation") {
        return ToolCallAudit{"call-1", "task-1", "step-1", "user-1", "e-1", "tool.a", "1.0.0", "1.0",
                             R"({"q":"shoes"})", "confirm", std::move(status), "CONFIRMATION_REQUIRED"};
    }

    Rows call_row() {
        return rows("SELECT task_id, input_json, execution_mode, status, error_code, output_json, error_json, "
                    "created_at_ms, finished_at_ms FROM tool_calls WHERE call_id = 'call-1'");
    }
};

TEST_F(ToolRowsTest, ModeDefaultsToAutoAndTheUsersChoiceSurvivesSeeding) {
    EXPECT_EQ(tool_rows::execution_mode(*store, "e-1").value(), "auto");

    ASSERT_TRUE(tool_rows::ensure_execution_mode(*store, "e-1", "answer"));
    EXPECT_EQ(tool_rows::execution_mode(*store, "e-1").value(), "answer");
    ASSERT_TRUE(tool_rows::set_execution_mode(*store, "e-1", "confirm"));
    const std::string set_at = value("SELECT updated_at_ms FROM expert_execution_modes WHERE expert_id = 'e-1'");

    clock.advance(5ms);
    ASSERT_TRUE(tool_rows::ensure_execution_mode(*store, "e-1", "auto"));
    EXPECT_EQ(tool_rows::execution_mode(*store, "e-1").value(), "confirm");
    EXPECT_EQ(value("SELECT updated_at_ms FROM expert_execution_modes WHERE expert_id = 'e-1'"), set_at);

    ASSERT_TRUE(tool_rows::set_execution_mode(*store, "e-1", "answer"));
    EXPECT_EQ(tool_rows::execution_mode(*store, "e-1").value(), "answer");
}

TEST_F(ToolRowsTest, ModeWritesRefuseAnEmptyExpertOrAModeOutsideTheThree) {
    for (const auto& [expert, mode] : std::vector<std::pair<std::string, std::string>>{
             {"e-1", "AUTO"}, {"e-1", " auto"}, {"e-1", ""}, {"e-1", "manual"}, {"", "auto"}}) {
        for (auto write : {&tool_rows::set_execution_mode, &tool_rows::ensure_execution_mode}) {
            auto written = write(*store, expert, mode);
            ASSERT_FALSE(written) << expert << "/" << mode;
            EXPECT_EQ(written.error().display(), "invalid task: expert and valid execution mode are required");
        }
    }
    EXPECT_EQ(value("SELECT count(*) FROM expert_execution_modes"), "0");
}

// The conflict rule between seeded defaults and a user's choice, as (first write, second write, row after).
TEST_F(ToolRowsTest, SeededDefaultsNeverOverrideTheUsersGrant) {
    enum class Op { Set, Ensure };
    struct Write {
        Op op;
        std::string by;
        bool enabled;
    };
    struct Case {
        std::string name;
        Write first;
        Write second;
        std::string by_after;
        std::string enabled_after;
        bool time_moves;
    };
    const std::vector<Case> cases{
        {"default switched off by a new default", {Op::Ensure, "system-default", true},
         {Op::Ensure, "system-default", false}, "system-default", "0", true},
        {"same default again changes nothing", {Op::Ensure, "system-default", true},
         {Op::Ensure, "system-default", true}, "system-default", "1", false},
        {"default over the user's off", {Op::Set, "local-user", false}, {Op::Ensure, "system-default", true},
         "local-user", "0", false},
        {"default over the user's on", {Op::Set, "local-user", true}, {Op::Ensure, "system-default", false},
         "local-user", "1", false},
        {"ensure by another user over a default", {Op::Ensure, "system-default", true},
         {Op::Ensure, "local-user", false}, "system-default", "1", false},
        {"user over a default", {Op::Ensure, "system-default", true}, {Op::Set, "local-user", false}, "local-user",
         "0", true},
        {"user over another user", {Op::Set, "local-user", true}, {Op::Set, "admin", true}, "admin", "1", true},
        {"set as system-default replaces a user's grant", {Op::Set, "local-user", false},
         {Op::Set, "system-default", true}, "system-default", "1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(exec("DELETE FROM expert_tool_grants"));
        const auto apply = [&](const Write& w) {
            return w.op == Op::Set ? tool_rows::set_tool_grant(*store, "e-1", "tool.a", w.by, w.enabled)
                                   : tool_rows::ensure_tool_grant(*store, "e-1", "tool.a", w.by, w.enabled);
        };
        ASSERT_TRUE(apply(c.first));
        const std::string first_at = std::to_string(clock.now_ms());
        clock.advance(10ms);
        ASSERT_TRUE(apply(c.second));
        const std::string expected_at = c.time_moves ? std::to_string(clock.now_ms()) : first_at;
        EXPECT_EQ(grant_row(), (Rows{{c.by_after, c.enabled_after, expected_at}}));
        EXPECT_EQ(tool_rows::tool_is_granted(*store, "e-1", "tool.a").value(), c.enabled_after == "1");
    }
}

TEST_F(ToolRowsTest, SeedingAPairWithoutRowInsertsTheDefault) {
    ASSERT_TRUE(tool_rows::ensure_tool_grant(*store, "e-1", "tool.a", "system-default", true));
    EXPECT_EQ(grant_row(), (Rows{{"system-default", "1", std::to_string(clock.now_ms())}}));
}

TEST_F(ToolRowsTest, GrantWritesNeedNonEmptyTextsButBlanksPass) {
    for (auto write : {&tool_rows::set_tool_grant, &tool_rows::ensure_tool_grant}) {
        for (const auto& [expert, tool, by] : std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"", "tool.a", "u"}, {"e-1", "", "u"}, {"e-1", "tool.a", ""}}) {
            auto written = write(*store, expert, tool, by, true);
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().display(), "invalid task: expert, tool and granting user are required");
        }
    }
    EXPECT_EQ(value("SELECT count(*) FROM expert_tool_grants"), "0");
    EXPECT_TRUE(tool_rows::set_tool_grant(*store, "e-1", " ", "local-user", true));
    EXPECT_TRUE(tool_rows::tool_is_granted(*store, "e-1", " ").value());
}

TEST_F(ToolRowsTest, GrantReadsGiveFalseWithoutRowAndListByToolId) {
    EXPECT_FALSE(tool_rows::tool_is_granted(*store, "e-1", "tool.a").value());
    EXPECT_TRUE(tool_rows::tool_grant_states(*store, "e-1").value().empty());
    for (const auto& [tool, enabled] : std::vector<std::pair<std::string, bool>>{{"b", true}, {"a", false}, {"C", true}})
        ASSERT_TRUE(tool_rows::set_tool_grant(*store, "e-1", tool, "local-user", enabled));
    ASSERT_TRUE(tool_rows::set_tool_grant(*store, "e-2", "a", "local-user", true));
    using States = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(tool_rows::tool_grant_states(*store, "e-1").value(),
              (States{{"C", true}, {"a", false}, {"b", true}}));
}

TEST_F(ToolRowsTest, RecordingTheSameInvocationAgainUpdatesOnlyItsDecision) {
    const std::string created = std::to_string(clock.now_ms());
    ASSERT_TRUE(tool_rows::record_tool_call(*store, audit()));
    clock.advance(20ms);
    ToolCallAudit again = audit("ready");
    again.execution_mode = "auto";
    again.error_code = std::nullopt;
    ASSERT_TRUE(tool_rows::record_tool_call(*store, again));
    EXPECT_EQ(call_row(), (Rows{{"task-1", R"({"q":"shoes"})", "auto", "ready", "NULL", "NULL", "NULL", created, "NULL"}}));
}

TEST_F(ToolRowsTest, ACallIdBelongsToTheInvocationThatFirstRecordedIt) {
    ASSERT_TRUE(tool_rows::record_tool_call(*store, audit()));
    const Rows before = call_row();
    const std::vector<std::function<void(ToolCallAudit&)>> changes{
        [](ToolCallAudit& a) { a.task_id = "task-2"; },      [](ToolCallAudit& a) { a.step_id = "step-2"; },
        [](ToolCallAudit& a) { a.user_id = "user-2"; },      [](ToolCallAudit& a) { a.expert_id = "e-2"; },
        [](ToolCallAudit& a) { a.tool_id = "tool.b"; },      [](ToolCallAudit& a) { a.tool_version = "1.0.1"; },
        [](ToolCallAudit& a) { a.contract_version = "2.0"; }, [](ToolCallAudit& a) { a.input_json = R"({"q": "shoes"})"; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        ToolCallAudit other = audit("ready");
        changes[i](other);
        auto recorded = tool_rows::record_tool_call(*store, other);
        ASSERT_FALSE(recorded) << "change " << i;
        EXPECT_EQ(recorded.error().display(), "invalid task: tool call id call-1 already belongs to another invocation");
        EXPECT_EQ(call_row(), before);
    }
}

TEST_F(ToolRowsTest, AuditInputMustBeJsonAndIsStoredVerbatim) {
    ToolCallAudit bad = audit();
    bad.input_json = "{\"q\":";
    auto recorded = tool_rows::record_tool_call(*store, bad);
    ASSERT_FALSE(recorded);
    EXPECT_TRUE(recorded.error().display().starts_with("invalid task: tool input audit must be JSON: "))
        << recorded.error().display();
    EXPECT_EQ(value("SELECT count(*) FROM tool_calls"), "0");

    ToolCallAudit spaced = audit();
    spaced.input_json = R"( [1, 2 ,"x"] )";
    ASSERT_TRUE(tool_rows::record_tool_call(*store, spaced));
    EXPECT_EQ(value("SELECT input_json FROM tool_calls"), R"( [1, 2 ,"x"] )");
}

TEST_F(ToolRowsTest, AResultNeedsTheRightShapeAndJsonBeforeAnythingIsWritten) {
    ASSERT_TRUE(tool_rows::record_tool_call(*store, audit()));
    const Rows before = call_row();
    struct Case {
        bool success;
        std::optional<std::string> output;
        std::optional<std::string> error;
        std::string message_start;
    };
    const std::string shape = "invalid task: successful tool result needs output; failed result needs error";
    const std::vector<Case> cases{
        {true, std::nullopt, std::nullopt, shape},
        {true, R"({"ok":1})", R"({"code":"X"})", shape},
        {false, std::nullopt, std::nullopt, shape},
        {false, R"({"ok":1})", R"({"code":"X"})", shape},
        {true, "not json", std::nullopt, "invalid task: tool result audit must be JSON: "},
        {false, std::nullopt, "{", "invalid task: tool result audit must be JSON: "},
    };
    for (const Case& c : cases) {
        auto finished =
            tool_rows::record_tool_result(*store, "call-1", c.success, c.output, c.error, std::nullopt);
        ASSERT_FALSE(finished);
        EXPECT_TRUE(finished.error().display().starts_with(c.message_start)) << finished.error().display();
    }
    EXPECT_EQ(call_row(), before);
}

TEST_F(ToolRowsTest, AResultFinishesTheRowAndTheLastResultWins) {
    const std::string created = std::to_string(clock.now_ms());
    ASSERT_TRUE(tool_rows::record_tool_call(*store, audit("ready")));
    clock.advance(100ms);
    const std::string failed_at = std::to_string(clock.now_ms());
    ASSERT_TRUE(tool_rows::record_tool_result(*store, "call-1", false, std::nullopt, R"({"code":"TIMEOUT"})",
                                              "TIMEOUT"));
    EXPECT_EQ(call_row(), (Rows{{"task-1", R"({"q":"shoes"})", "confirm", "failed", "TIMEOUT", "NULL",
                                 R"({"code":"TIMEOUT"})", created, failed_at}}));

    clock.advance(100ms);
    const std::string completed_at = std::to_string(clock.now_ms());
    ASSERT_TRUE(
        tool_rows::record_tool_result(*store, "call-1", true, R"({"items":[]})", std::nullopt, std::nullopt));
    EXPECT_EQ(call_row(), (Rows{{"task-1", R"({"q":"shoes"})", "confirm", "completed", "NULL", R"({"items":[]})",
                                 "NULL", created, completed_at}}));
}

TEST_F(ToolRowsTest, AResultForAnUnknownCallIsNotFound) {
    auto finished = tool_rows::record_tool_result(*store, "call-9", true, "{}", std::nullopt, std::nullopt);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().kind(), TaskStoreError::Kind::NotFound);
    EXPECT_EQ(finished.error().display(), "tool call not found: call-9");
}

}  // namespace
}  // namespace nuvra::test
