// The copywriter's route command through the command table: the audited call with its input and output,
// the exchange remembered beside the answer, the codes of a failed route, and the gate's modes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "experts/copywriter/commands.hpp"
#include "experts/copywriter/errors.hpp"
#include "experts/copywriter/router.hpp"
#include "experts/routing/route_command.hpp"
#include "ipc/dispatcher.hpp"
#include "store/store_fixture.hpp"
#include "store/tool_rows.hpp"
#include "store_manager/router_fixture.hpp"
#include "support/dispatch.hpp"
#include "support/fake_shell.hpp"
#include "tools/grants.hpp"
#include "tools/memory_fixture.hpp"
#include "tools/memory_plugin.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kPrompt = "  帮我写一条抖音美妆口播，突出保湿卖点  ";
constexpr std::string_view kExpert = "copywriter-1";

class CopywriterCommands : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ::unsetenv(test::SidecarFault::kName);
        register_copywriter_commands(table);
        ASSERT_TRUE(registry->register_tool(copywriter_agent::copywriter_route_definition()));
        ASSERT_TRUE(grants::seed_released_expert_tool_grants(*store, kExpert));
        auto created = MemoryPluginService::create(dir_.path() / "modules", NUVRA_TEST_RESOURCE_DIR, dir_.path() / "memory");
        ASSERT_TRUE(created) << created.error().display();
        memory = *created;
        state.manage(store);
        state.manage(registry);
        state.manage(model.client);
        state.manage(memory);
    }
    void TearDown() override {
        runtime.async_pool.shutdown();
        ::unsetenv(test::SidecarFault::kName);
    }

    // Lets the memory writes still running finish; no command can use the blocking pool afterwards.
    void finish_memory_writes() { runtime.blocking_pool.shutdown(); }
    std::string memories() {
        auto listed = memory->list("local-user", kExpert);
        EXPECT_TRUE(listed) << listed.error().display();
        return listed ? listed->dump() : std::string();
    }

    std::string call(const std::string& name, const Json& args) { return test::dispatch(dispatcher, name, args); }

    static Json route_args(Json request, std::string task = "task-1") {
        return Json{{"userId", "local-user"},
                    {"expertId", kExpert},
                    {"taskId", std::move(task)},
                    {"stepId", "step-1"},
                    {"request", std::move(request)}};
    }
    static Json request(std::string prompt = std::string(kPrompt)) { return Json{{"prompt", std::move(prompt)}}; }

    // status, error_code, error_json of every audit row, oldest first.
    test::Rows audit_rows() { return rows("SELECT status, error_code, error_json FROM tool_calls ORDER BY rowid"); }

    test::ModelService model;
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    std::shared_ptr<MemoryPluginService> memory;
    ipc::CommandTable table;
    AppState state;
    test::FakeShell shell;
    ipc::Runtime runtime{2, 2};
    ipc::Dispatcher dispatcher{table, state, shell, runtime};
};

TEST_F(CopywriterCommands, RouteAnswersTheDecisionAndCompletesItsAuditRow) {
    model.reply_text(test::chat_decision("好的，开头先用一句痛点提问。\n然后讲保湿成分。"));
    Json with_memory = request();
    with_memory["memoryContext"] = "用户上次说过喜欢简洁";
    with_memory["history"] = Json::array({{{"messageId", "m-1"}, {"role", "user"}, {"content", "上一条"}}});
    const std::string answer = call("route_copywriter_agent", route_args(with_memory));

    // The page gets all 32 keys in declared order.
    const auto decision = nlohmann::ordered_json::parse(answer);
    ASSERT_EQ(decision.size(), 32u) << answer;
    EXPECT_EQ(decision.begin().key(), "route");
    EXPECT_EQ((--decision.end()).key(), "experienceDraft");
    EXPECT_EQ(decision["routerModel"], "gemini-3.8-flash");

    const auto row = rows(
        "SELECT call_id, task_id, step_id, user_id, expert_id, tool_id, tool_version, status, input_json, "
        "output_json FROM tool_calls");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_TRUE(row[0][0].starts_with("copywriter-route-")) << row[0][0];
    EXPECT_EQ((std::vector<std::string>(row[0].begin() + 1, row[0].begin() + 8)),
              (std::vector<std::string>{"task-1", "step-1", "local-user", std::string(kExpert), "nuvra.copywriter_route",
                                        "2.0.0", "completed"}));
    const Json input = Json::parse(row[0][8]);
    EXPECT_EQ(input, (Json{{"prompt", kPrompt},
                           {"memoryContext", nullptr},
                           {"history", {{{"messageId", "m-1"}, {"role", "user"}, {"content", "上一条"}}}},
                           {"attachments", Json::array()},
                           {"fileInventoryComplete", false}}));
    EXPECT_EQ(Json::parse(row[0][9]), Json::parse(answer));

    // The page's memory never reaches the model: prompt, history, files and the user message only.
    ASSERT_EQ(model.bodies().size(), 1u);
    const Json messages = model.bodies()[0]["messages"];
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages.dump().find("喜欢简洁"), std::string::npos);

    // The exchange is remembered under the caller's user and expert, with the prompt as the page sent it.
    finish_memory_writes();
    EXPECT_NE(memories().find("突出保湿卖点"), std::string::npos) << memories();
}

TEST_F(CopywriterCommands, OnlyAnEnabledSuccessfulRouteWithAReplyIsRemembered) {
    struct Case {
        std::string name;  // also the prompt's tail, to find it in memory
        Json memory_enabled;  // the string "absent": the argument is left out
        std::string decision;
        bool remembered;
    };
    const std::string seeing = R"({"route":"chat","ready":true,"needsVision":true,"sourceAttachmentName":"a.png","confidence":0.9})";
    const std::vector<Case> cases{
        {"缺省即开启", "absent", test::chat_decision("好的。"), true},
        {"空值即开启", nullptr, test::chat_decision("好的。"), true},
        {"明确关闭", false, test::chat_decision("好的。"), false},
        {"没有回复", true, seeing, false},
        {"路由失败", true, "no json", false},
    };
    for (const Case& c : cases) {
        model.reply_text(c.decision);
        if (c.decision == "no json") model.reply_text("still no json");
        Json args = route_args(request("帮我写一条抖音美妆口播：" + c.name));
        if (c.memory_enabled != "absent") args["memoryEnabled"] = c.memory_enabled;
        const std::string answer = call("route_copywriter_agent", args);
        EXPECT_EQ(answer.starts_with("error"), c.name == "路由失败") << c.name << ": " << answer;
    }
    finish_memory_writes();
    const std::string stored = memories();
    for (const Case& c : cases) EXPECT_EQ(stored.find(c.name) != std::string::npos, c.remembered) << c.name << ": " << stored;
}

TEST_F(CopywriterCommands, AFailingMemoryNeverChangesTheTurn) {
    const test::SidecarFault fault("die-twice");
    model.reply_text(test::chat_decision("好的，先写开头。"));
    EXPECT_EQ(Json::parse(call("route_copywriter_agent", route_args(request())))["reply"], "好的，先写开头。");
    finish_memory_writes();
    const auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "completed");
}

TEST_F(CopywriterCommands, TheGateDecidesWhetherTheRouterRuns) {
    // Confirm mode routes without asking: the command passes confirmed.
    ASSERT_TRUE(tool_rows::set_execution_mode(*store, kExpert, "confirm"));
    model.reply_text(test::chat_decision());
    EXPECT_FALSE(call("route_copywriter_agent", route_args(request())).starts_with("error"));
    EXPECT_EQ(audit_rows().back()[0], "completed");

    // Answer mode: refused and recorded, no model call.
    ASSERT_TRUE(tool_rows::set_execution_mode(*store, kExpert, "answer"));
    EXPECT_EQ(call("route_copywriter_agent", route_args(request())), "error: execution mode does not allow tools");
    EXPECT_EQ(audit_rows().back()[0], "blocked");
    ASSERT_TRUE(tool_rows::set_execution_mode(*store, kExpert, "auto"));

    // Without the grant.
    ASSERT_TRUE(tool_rows::set_tool_grant(*store, kExpert, copywriter_agent::kRouteToolId, "local-user", false));
    EXPECT_EQ(call("route_copywriter_agent", route_args(request())),
              "error: tool nuvra.copywriter_route is not authorized for expert copywriter-1");
    EXPECT_EQ(audit_rows().back()[0], "denied");
    ASSERT_TRUE(tool_rows::set_tool_grant(*store, kExpert, copywriter_agent::kRouteToolId, "local-user", true));

    // The input schema holds attachment kinds to the fixed set.
    Json pdf = request();
    pdf["attachments"] = Json::array({{{"name", "a.pdf"}, {"kind", "pdf"}, {"scope", "current"}}});
    EXPECT_TRUE(call("route_copywriter_agent", route_args(pdf)).starts_with("error: tool input is invalid: "));
    EXPECT_EQ(audit_rows().back()[0], "rejected");
    const std::size_t audited = audit_rows().size();

    // A request the reader refuses never reaches the command body.
    Json unreadable = request();
    unreadable["history"] = nullptr;
    const std::string refused = call("route_copywriter_agent", route_args(unreadable));
    EXPECT_TRUE(refused.starts_with("error: ")) << refused;
    EXPECT_NE(refused.find("invalid type: null, expected a sequence"), std::string::npos) << refused;
    EXPECT_EQ(audit_rows().size(), audited);
    EXPECT_EQ(model.bodies().size(), 1u);
}

TEST_F(CopywriterCommands, AFailedRouteCompletesItsRowAsFailed) {
    EXPECT_EQ(call("route_copywriter_agent", route_args(request("   "))),
              "error: invalid copywriter request: prompt must contain 1 to 4000 characters");
    EXPECT_TRUE(model.bodies().empty());

    model.reply_text("no json");
    model.reply_text(R"({"route":"xiaohongshu_publish","ready":false,"needsVision":false,"confidence":0.2,"reply":"发布？"})");
    EXPECT_EQ(call("route_copywriter_agent", route_args(request())),
              "error: copywriter router returned invalid output: 小红书自动发布已移除，请使用桌面素材包手动发布");

    model.reply(Json{{"detail", {{"code", "X"}, {"message", "down"}}}}, 500);
    EXPECT_TRUE(call("route_copywriter_agent", route_args(request())).starts_with("error: "));

    const auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 3u);
    const struct {
        std::string code;
        bool retryable;
    } expected[] = {{"INVALID_ARGUMENT", false}, {"INTERNAL_ERROR", false}, {"INTERNAL_ERROR", true}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0], "failed") << i;
        EXPECT_EQ(rows[i][1], expected[i].code) << i;
        const Json error = Json::parse(rows[i][2]);
        EXPECT_EQ(error["retryable"], expected[i].retryable) << i;
        EXPECT_EQ(error["userMessage"], error["message"]) << i;
    }
    EXPECT_EQ(Json::parse(rows[1][2])["message"],
              "copywriter router returned invalid output: 小红书自动发布已移除，请使用桌面素材包手动发布");
}

TEST_F(CopywriterCommands, SameTaskGetsNewCallIdsButTheSameKeys) {
    model.reply_text(test::chat_decision());
    model.reply_text(test::chat_decision());
    call("route_copywriter_agent", route_args(request(), "task-7"));
    call("route_copywriter_agent", route_args(request(), "task-7"));
    const auto ids = rows("SELECT call_id FROM tool_calls");
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0][0], ids[1][0]);
    EXPECT_EQ(model.idempotency_keys(),
              (std::vector<std::string>{"task-7:copywriter:route", "task-7:copywriter:route"}));
}

TEST(CopywriterRouteToolError, CodeAndRetryFollowTheErrorKind) {
    struct Case {
        CopywriterAgentError error;
        std::string code;
        bool retryable;
    };
    const Case cases[] = {
        {CopywriterAgentError::invalid_request("x"), "INVALID_ARGUMENT", false},
        {CopywriterAgentError::invalid_output("x"), "INTERNAL_ERROR", false},
        {CopywriterAgentError::cloud(CloudClientError::not_logged_in()), "AUTH_REQUIRED", false},
        {CopywriterAgentError::cloud(CloudClientError::auth_expired()), "AUTH_REQUIRED", false},
        {CopywriterAgentError::cloud(CloudClientError::offline("refused")), "NETWORK_ERROR", true},
        {CopywriterAgentError::cloud(CloudClientError::api(500, "x")), "INTERNAL_ERROR", true},
        {CopywriterAgentError::cloud(CloudClientError::api(599, "x")), "INTERNAL_ERROR", true},
        {CopywriterAgentError::cloud(CloudClientError::api(429, "x")), "INTERNAL_ERROR", false},
        {CopywriterAgentError::cloud(CloudClientError::invalid_argument("x")), "INTERNAL_ERROR", false},
        {CopywriterAgentError::cloud(CloudClientError::session_replaced()), "INTERNAL_ERROR", false},
        {CopywriterAgentError::cloud(CloudClientError::insufficient_balance("x")), "INTERNAL_ERROR", false},
        {CopywriterAgentError::cloud(CloudClientError::response_interrupted("x")), "INTERNAL_ERROR", false},
        {CopywriterAgentError::cloud(CloudClientError::protocol("x")), "INTERNAL_ERROR", false},
    };
    for (const Case& c : cases) {
        const ToolError error = routing::route_tool_error(c.error);
        EXPECT_EQ(json_record::enum_name(error.code), c.code) << c.error.display();
        EXPECT_EQ(error.retryable, c.retryable) << c.error.display();
        EXPECT_EQ(error.message, c.error.display());
        EXPECT_EQ(error.user_message, c.error.display());
        EXPECT_FALSE(error.details);
    }
}

}  // namespace
}  // namespace nuvra
