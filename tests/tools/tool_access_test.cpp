#include <gtest/gtest.h>

#include "store/store_fixture.hpp"
#include "store/tool_rows.hpp"
#include "tools/system_status.hpp"
#include "tools/tool_access.hpp"
#include "tools/tools_fixture.hpp"

namespace nuvra {
namespace {

using test::sample_definition;
using test::sample_invocation;

class ToolAccessTest : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_TRUE(registry.register_tool(tool_registry::system_status_definition()));
        ASSERT_TRUE(registry.register_tool(sample_definition()));
    }

    void grant(const std::string& expert, const std::string& tool, bool enabled = true) {
        ASSERT_TRUE(tool_rows::set_tool_grant(*store, expert, tool, "local-user", enabled));
    }

    // status, execution_mode, error_code of a call's row; empty when there is none.
    test::Rows audit(const std::string& call_id) {
        return rows("SELECT status, execution_mode, error_code FROM tool_calls WHERE call_id = ?", call_id);
    }

    ToolRegistry registry;
};

// The gate's outcome for each mode, grant and registry situation: the row written and the text answered.
TEST_F(ToolAccessTest, ModeGrantRegistryOutcomeTable) {
    struct Case {
        const char* label;
        std::optional<std::string> mode;  // nothing: no stored mode
        bool granted;
        std::function<void(ToolInvocation&)> change;
        bool confirmed;
        std::vector<std::string> row;  // status, mode, code
        std::optional<std::string> error;
    };
    const auto none = [](ToolInvocation&) {};
    const Case cases[] = {
        {"auto without stored mode", std::nullopt, true, none, false, {"ready", "auto", "NULL"}, std::nullopt},
        {"answer, granted, confirmed", "answer", true, none, true, {"blocked", "answer", "PERMISSION_DENIED"},
         "execution mode does not allow tools"},
        {"answer without grant", "answer", false, none, true, {"denied", "answer", "PERMISSION_DENIED"},
         "tool sample.tool is not authorized for expert legal"},
        {"disabled grant", "auto", false, none, true, {"denied", "auto", "PERMISSION_DENIED"},
         "tool sample.tool is not authorized for expert legal"},
        {"confirm unconfirmed", "confirm", true, none, false,
         {"waiting_confirmation", "confirm", "CONFIRMATION_REQUIRED"}, "execution mode requires confirmation"},
        {"confirm confirmed", "confirm", true, none, true, {"ready", "confirm", "NULL"}, std::nullopt},
        {"confirm confirmed, bad input", "confirm", true, [](auto& i) { i.input = {{"query", 5}}; }, true,
         {"rejected", "confirm", "INVALID_ARGUMENT"},
         "tool input is invalid: 字段 /query 不符合协议（schema /properties/query/type）：5 is not of type string"},
        {"granted but unregistered", "auto", true, [](auto& i) { i.tool_id = "ghost.tool"; }, false,
         {"rejected", "auto", "INVALID_ARGUMENT"}, "tool is not registered: ghost.tool"},
        {"answer, unregistered", "answer", true, [](auto& i) { i.tool_id = "ghost.tool"; }, false,
         {"blocked", "answer", "PERMISSION_DENIED"}, "execution mode does not allow tools"},
        {"version mismatch", "auto", true, [](auto& i) { i.tool_version = "1.0.0"; }, false,
         {"rejected", "auto", "INVALID_ARGUMENT"}, "tool version mismatch: expected 2.0.0, got 1.0.0"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string expert = "legal";
        ASSERT_TRUE(exec("DELETE FROM expert_execution_modes"));
        ASSERT_TRUE(exec("DELETE FROM expert_tool_grants"));
        if (c.mode) {
            ASSERT_TRUE(tool_rows::set_execution_mode(*store, expert, *c.mode));
        }
        auto inv = sample_invocation("call-" + std::to_string(++n), expert);
        c.change(inv);
        grant(expert, inv.tool_id, c.granted);
        auto prepared = ToolAccessController::prepare(registry, *store, inv, c.confirmed);
        if (c.error) {
            ASSERT_FALSE(prepared) << c.label;
            EXPECT_EQ(prepared.error().display(), *c.error) << c.label;
        } else {
            ASSERT_TRUE(prepared) << c.label << ": " << prepared.error().display();
            EXPECT_EQ(prepared->id, inv.tool_id);
        }
        EXPECT_EQ(audit(inv.call_id), test::Rows{c.row}) << c.label;
    }
    const auto denied = ToolAccessController::prepare(registry, *store, sample_invocation("x", "copywriter", "nuvra.web_search"), true);
    EXPECT_EQ(denied.error().kind(), ToolAccessError::Kind::NotAuthorized);
    EXPECT_EQ(denied.error().display(), "tool nuvra.web_search is not authorized for expert copywriter");
    EXPECT_EQ(denied.error().debug(), R"(NotAuthorized { expert_id: "copywriter", tool_id: "nuvra.web_search" })");
}

TEST_F(ToolAccessTest, StoredModeOutsideTheThreeWritesNoRow) {
    grant("legal", "sample.tool");
    ASSERT_TRUE(exec("INSERT INTO expert_execution_modes (expert_id, mode, updated_at_ms) VALUES ('legal', 'auto', 0)"));
    // The CHECK constraint keeps other words out; drop it for this fixture by rewriting the table.
    ASSERT_TRUE(exec("DROP TABLE expert_execution_modes"));
    ASSERT_TRUE(exec("CREATE TABLE expert_execution_modes (expert_id TEXT PRIMARY KEY, mode TEXT NOT NULL, updated_at_ms INTEGER NOT NULL)"));
    ASSERT_TRUE(exec("INSERT INTO expert_execution_modes VALUES ('legal', 'Auto', 0)"));
    auto prepared = ToolAccessController::prepare(registry, *store, sample_invocation(), true);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().display(), "invalid stored execution mode: Auto");
    EXPECT_TRUE(audit("call-1").empty());
}

TEST_F(ToolAccessTest, SameCallIdTwice) {
    grant("legal", "sample.tool");
    ASSERT_TRUE(tool_rows::set_execution_mode(*store, "legal", "confirm"));
    const auto inv = sample_invocation();
    EXPECT_FALSE(ToolAccessController::prepare(registry, *store, inv, false));
    EXPECT_TRUE(ToolAccessController::prepare(registry, *store, inv, true));
    EXPECT_EQ(audit("call-1"), (test::Rows{{"ready", "confirm", "NULL"}}));

    auto other = inv;
    other.input = {{"query", "other"}};
    auto again = ToolAccessController::prepare(registry, *store, other, true);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "invalid task: tool call id call-1 already belongs to another invocation");
    EXPECT_EQ(value("SELECT input_json FROM tool_calls WHERE call_id = 'call-1'"), R"({"query":"hi"})");
}

TEST_F(ToolAccessTest, InputIsAuditedWithSortedKeys) {
    ToolRegistry open_registry;
    auto d = sample_definition("open.tool");
    d.input_schema = nlohmann::json{{"type", "object"}};
    ASSERT_TRUE(open_registry.register_tool(d));
    grant("legal", "open.tool");
    auto inv = sample_invocation("call-s", "legal", "open.tool");
    inv.input = nlohmann::json::parse(R"({"z": 1, "a": {"y": "中", "b": [2]}})");
    ASSERT_TRUE(ToolAccessController::prepare(open_registry, *store, inv, false));
    EXPECT_EQ(value("SELECT input_json FROM tool_calls WHERE call_id = 'call-s'"), R"({"a":{"b":[2],"y":"中"},"z":1})");
}

TEST_F(ToolAccessTest, CompleteRecordsOutcomes) {
    grant("legal", "sample.tool");
    auto run = [&](const std::string& call_id) {
        auto inv = sample_invocation(call_id);
        EXPECT_TRUE(ToolAccessController::prepare(registry, *store, inv, false));
        return inv;
    };
    const auto ok_inv = run("ok");
    ASSERT_TRUE(ToolAccessController::complete(
        registry, *store, ok_inv, ToolResult::success(ok_inv, {{"answer", "好"}}, 1, ok_inv.requested_at, "unix-ms:2", 0)));
    EXPECT_EQ(rows("SELECT status, output_json, error_json, error_code, finished_at_ms IS NOT NULL FROM tool_calls WHERE call_id = 'ok'"),
              (test::Rows{{"completed", R"({"answer":"好"})", "NULL", "NULL", "1"}}));

    const auto failed_inv = run("failed");
    const ToolError error{ToolErrorCode::ProcessError, "boom", "出错了", true, nlohmann::json{{"exit", 3}}};
    ASSERT_TRUE(ToolAccessController::complete(
        registry, *store, failed_inv, ToolResult::failure(failed_inv, error, 1, failed_inv.requested_at, "unix-ms:2", 0)));
    EXPECT_EQ(rows("SELECT status, output_json, error_json, error_code FROM tool_calls WHERE call_id = 'failed'"),
              (test::Rows{{"failed", "NULL",
                           R"({"code":"PROCESS_ERROR","message":"boom","userMessage":"出错了","retryable":true,"details":{"exit":3}})",
                           "PROCESS_ERROR"}}));

    const auto lost = sample_invocation("never-prepared");
    auto missing = ToolAccessController::complete(
        registry, *store, lost, ToolResult::success(lost, {{"answer", "x"}}, 1, lost.requested_at, "unix-ms:2", 0));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "tool call not found: never-prepared");
}

// A result that fails its check must not leave the row "ready" (a restart would call it a stale call):
// the row is failed with the check's error, and that error is the answer.
TEST_F(ToolAccessTest, CompleteFinishesTheRowWhenTheResultIsRefused) {
    grant("legal", "sample.tool");
    struct Case {
        const char* call_id;
        std::function<ToolResult(const ToolInvocation&)> make;
        std::string error;
    };
    const Case cases[] = {
        {"bad-output", [](const auto& inv) { return ToolResult::success(inv, {{"answer", 7}}, 1, "", "", 0); },
         "tool output is invalid: 字段 /answer 不符合协议（schema /properties/answer/type）：7 is not of type string"},
        {"bad-envelope",
         [](const auto& inv) {
             auto r = ToolResult::success(inv, {{"answer", "x"}}, 1, "", "", 0);
             r.call_id = "someone-else";
             return r;
         },
         "invalid tool result: result envelope does not match invocation"},
    };
    for (const auto& c : cases) {
        auto inv = sample_invocation(c.call_id);
        ASSERT_TRUE(ToolAccessController::prepare(registry, *store, inv, false));
        auto completed = ToolAccessController::complete(registry, *store, inv, c.make(inv));
        ASSERT_FALSE(completed) << c.call_id;
        EXPECT_EQ(completed.error().display(), c.error);
        const auto row = rows("SELECT status, error_code, output_json, json_extract(error_json, '$.message') FROM tool_calls WHERE call_id = ?",
                              std::string(c.call_id));
        EXPECT_EQ(row, (test::Rows{{"failed", "INTERNAL_ERROR", "NULL", c.error}})) << c.call_id;
    }
    reopen();
    EXPECT_EQ(value("SELECT COUNT(*) FROM tool_calls WHERE error_json LIKE '%stale ready call%'"), "0");
}

TEST_F(ToolAccessTest, EnsureToolGranted) {
    EXPECT_EQ(ensure_tool_granted(*store, "document", "nuvra.pdf.process", "PDF 处理"),
              std::unexpected(std::string("PDF 处理工具已关闭，请在工具菜单中启用后重试。")));
    grant("document", "nuvra.pdf.process", false);
    EXPECT_FALSE(ensure_tool_granted(*store, "document", "nuvra.pdf.process", "PDF 处理"));
    grant("document", "nuvra.pdf.process", true);
    EXPECT_TRUE(ensure_tool_granted(*store, "document", "nuvra.pdf.process", "PDF 处理"));
    EXPECT_EQ(value("SELECT COUNT(*) FROM tool_calls"), "0");
}

TEST_F(ToolAccessTest, SystemStatusRunsTheWholeRoad) {
    auto first = run_system_status_tool("legal", registry, *store);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["status"], "ok");
    EXPECT_EQ((*first)["registeredTools"], 2);
    const std::string call_id = (*first)["callId"];
    EXPECT_EQ(rows("SELECT granted_by_user_id, enabled FROM expert_tool_grants WHERE expert_id = 'legal' AND tool_id = 'system.status'"),
              (test::Rows{{"local-user", "1"}}));
    EXPECT_EQ(rows("SELECT status, tool_id, user_id, input_json, output_json FROM tool_calls WHERE call_id = ?", call_id),
              (test::Rows{{"completed", "system.status", "local-user", "{}",
                           fmt::format(R"({{"callId":"{}","registeredTools":2,"status":"ok"}})", call_id)}}));

    // A switched-off grant is switched on again; sequences follow on in call, task and step ids.
    grant("legal", "system.status", false);
    auto second = run_system_status_tool("legal", registry, *store);
    ASSERT_TRUE(second) << second.error();
    const std::string second_id = (*second)["callId"];
    const auto seq = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
    EXPECT_EQ(seq(second_id), seq(call_id) + 1);
    EXPECT_EQ(rows("SELECT task_id, step_id FROM tool_calls WHERE call_id = ?", second_id),
              (test::Rows{{fmt::format("system-check-{}", seq(second_id)), fmt::format("system-check-step-{}", seq(second_id))}}));

    ASSERT_TRUE(tool_rows::set_execution_mode(*store, "legal", "confirm"));
    EXPECT_TRUE(run_system_status_tool("legal", registry, *store));

    ASSERT_TRUE(tool_rows::set_execution_mode(*store, "legal", "answer"));
    EXPECT_EQ(run_system_status_tool("legal", registry, *store),
              std::unexpected(std::string("execution mode does not allow tools")));
    EXPECT_EQ(value("SELECT status FROM tool_calls WHERE expert_id = 'legal' ORDER BY created_at_ms DESC, rowid DESC LIMIT 1"),
              "blocked");

    EXPECT_EQ(run_system_status_tool("", registry, *store),
              std::unexpected(std::string("invalid task: expert, tool and granting user are required")));
}

}  // namespace
}  // namespace nuvra
