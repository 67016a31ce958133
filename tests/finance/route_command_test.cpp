// The finance route command through the command table: the audited turn, the memory the confirmation
// stage sees, what memory keeps, the grant before any model call and the codes of failed routes.

#include <gtest/gtest.h>

#include "experts/finance/commands.hpp"
#include "experts/finance/finance_agent.hpp"
#include "experts/finance/prompts.hpp"
#include "ipc/dispatcher.hpp"
#include "store/store_fixture.hpp"
#include "store_manager/router_fixture.hpp"
#include "support/dispatch.hpp"
#include "support/fake_shell.hpp"
#include "tools/grants.hpp"
#include "tools/memory_fixture.hpp"
#include "tools/memory_plugin.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
namespace fa = finance_agent;

constexpr const char* kExpert = "finance";

std::string chat_decision(const std::string& reply = "您好，请说说具体情况。") {
    return Json{{"route", "chat"}, {"sourceType", "none"}, {"confidence", 0.9}, {"reply", reply}}.dump();
}
std::string consult_decision() {
    return Json{{"route", "finance_consult"}, {"sourceType", "none"}, {"confidence", 0.9}}.dump();
}
std::string asking(bool context, bool memory) {
    Json decision{
        {"route", "finance_consult"}, {"sourceType", "none"}, {"confidence", 0.4}, {"needsMemory", memory}};
    if (context) decision.update({{"needsContext", true}, {"contextScopes", {"conversation"}}});
    return decision.dump();
}

class FinanceRouteCommand : public test::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        ::unsetenv(test::SidecarFault::kName);
        register_finance_commands(table);
        ASSERT_TRUE(registry->register_tool(definition()));
        ASSERT_TRUE(grants::seed_released_expert_tool_grants(*store, kExpert));
        auto created = MemoryPluginService::create(dir_.path() / "modules", NUVRA_TEST_RESOURCE_DIR,
                                                   dir_.path() / "memory");
        ASSERT_TRUE(created) << created.error().display();
        memory = *created;
        state.manage(store);
        state.manage(registry);
        state.manage(model.client);
        state.manage(memory);
    }
    void TearDown() override { runtime.async_pool.shutdown(); }

    virtual ToolDefinition definition() { return fa::finance_route_definition(); }

    // Lets the memory writes still running finish; no command can use the blocking pool afterwards.
    void finish_memory_writes() { runtime.blocking_pool.shutdown(); }
    std::string memories() {
        auto listed = memory->list("local-user", kExpert);
        EXPECT_TRUE(listed) << listed.error().display();
        return listed ? listed->dump() : std::string();
    }

    std::string call(const Json& args) { return test::dispatch(dispatcher, "route_finance_agent", args); }

    static Json route_args(Json request, std::string task = "task-1") {
        return Json{{"userId", "local-user"},
                    {"expertId", kExpert},
                    {"taskId", std::move(task)},
                    {"stepId", "step-1"},
                    {"request", std::move(request)}};
    }
    static Json request(std::string prompt = "  上个月的增值税怎么算  ") {
        return Json{{"prompt", std::move(prompt)},
                    {"history", {{{"role", "user"}, {"content", "上月收入 100 万"}}}},
                    {"attachments",
                     {{{"name", "账.xlsx"},
                       {"kind", "file"},
                       {"scope", "current"},
                       {"resourceKey", "file-1"},
                       {"messageId", "m1"}}}},
                    {"memoryContext", "页面带来的记忆"},
                    {"quotedMessageId", "m1"}};
    }

    // The memory block the confirmation call showed, or "" when it showed none.
    std::string confirmation_memory(std::size_t call_index) {
        const Json body = model.bodies().at(call_index);
        for (const Json& m : body["messages"]) {
            const std::string content = m["content"];
            if (content.starts_with(fa::kMemoryIntro)) return content.substr(fa::kMemoryIntro.size());
        }
        return {};
    }

    // status, error_code, error_json of every audit row, oldest first.
    test::Rows audit_rows() {
        return rows("SELECT status, error_code, error_json FROM tool_calls ORDER BY rowid");
    }

    test::ModelService model;
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    std::shared_ptr<MemoryPluginService> memory;
    ipc::CommandTable table;
    AppState state;
    test::FakeShell shell;
    ipc::Runtime runtime{2, 2};
    ipc::Dispatcher dispatcher{table, state, shell, runtime};
};

TEST_F(FinanceRouteCommand, ADecisionIsAnsweredAndItsRowCompletedWithTheRequestAsRead) {
    model.reply_text(consult_decision());
    const std::string answer = call(route_args(request()));
    const auto decision = nlohmann::ordered_json::parse(answer);
    ASSERT_EQ(decision.size(), 29u) << answer;
    EXPECT_EQ(decision.begin().key(), "route");
    EXPECT_EQ(decision["routerModel"], "gemini-3.8-flash");

    const auto row = rows(
        "SELECT call_id, task_id, step_id, user_id, expert_id, tool_id, tool_version, status, input_json, "
        "output_json FROM tool_calls");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_TRUE(row[0][0].starts_with("finance-route-")) << row[0][0];
    EXPECT_EQ((std::vector<std::string>(row[0].begin() + 1, row[0].begin() + 8)),
              (std::vector<std::string>{"task-1", "step-1", "local-user", kExpert, "nuvra.finance_route",
                                        "2.0.0", "completed"}));
    // The input is the request as read: its six keys, each attachment with its six, the page's own gone.
    const Json input = Json::parse(row[0][8]);
    EXPECT_EQ(input, Json({{"prompt", "  上个月的增值税怎么算  "},
                           {"history", {{{"role", "user"}, {"content", "上月收入 100 万"}}}},
                           {"attachments",
                            {{{"name", "账.xlsx"},
                              {"kind", "file"},
                              {"mimeType", nullptr},
                              {"scope", "current"},
                              {"sizeBytes", nullptr},
                              {"resourceKey", "file-1"}}}},
                           {"memoryContext", "页面带来的记忆"},
                           {"taskContext", nullptr},
                           {"fileInventoryComplete", false}}));
    EXPECT_EQ(Json::parse(row[0][9]), Json::parse(answer));

    // The initial stage never shows the page's memory; a second call gets another call id.
    EXPECT_EQ(model.bodies()[0]["messages"].dump().find("页面带来的记忆"), std::string::npos);
    model.reply_text(consult_decision());
    ASSERT_FALSE(call(route_args(request())).starts_with("error"));
    const auto ids = rows("SELECT call_id FROM tool_calls");
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0][0], ids[1][0]);
}

TEST_F(FinanceRouteCommand, MemoryIsSearchedOnlyForAMemoryAskAndSettledBeforeConfirmation) {
    ASSERT_TRUE(memory->remember_exchange("local-user", kExpert, "我们按季度申报增值税，公司叫星河贸易",
                                          "好的，已记下。"));
    struct Case {
        std::string name;
        std::string first;
        Json memory_enabled;  // the string "absent": the argument is left out
        bool shows_recalled;  // the confirmation shows recalled memory
        bool memory_applied;
    };
    const std::vector<Case> cases = {
        {"只要上下文", asking(true, false), "absent", false, false},
        {"要记忆", asking(false, true), "absent", true, true},
        {"记忆关闭", asking(false, true), false, false, false},
    };
    std::size_t calls = 0;
    for (const Case& c : cases) {
        model.reply_text(c.first);
        model.reply_text(chat_decision());
        Json args = route_args(request("星河贸易的增值税怎么申报：" + c.name), "task-" + c.name);
        if (c.memory_enabled != "absent") args["memoryEnabled"] = c.memory_enabled;
        const std::string answer = call(args);
        ASSERT_FALSE(answer.starts_with("error")) << c.name << ": " << answer;
        EXPECT_EQ(Json::parse(answer)["memoryApplied"], c.memory_applied) << c.name;
        calls += 2;
        ASSERT_EQ(model.bodies().size(), calls) << c.name;
        const std::string shown = confirmation_memory(calls - 1);
        EXPECT_EQ(shown.find("星河贸易") != std::string::npos, c.shows_recalled) << c.name << ": " << shown;
        EXPECT_EQ(shown.find("页面带来的记忆"), std::string::npos) << c.name;
        EXPECT_EQ(model.idempotency_keys().back(), "task-" + c.name + ":finance-route:context-confirmation");
    }
}

TEST_F(FinanceRouteCommand, AFailedSearchLeavesThePagesMemory) {
    const test::SidecarFault fault("die-twice");
    model.reply_text(asking(false, true));
    model.reply_text(chat_decision());
    const std::string answer = call(route_args(request()));
    ASSERT_FALSE(answer.starts_with("error")) << answer;
    EXPECT_EQ(Json::parse(answer)["memoryApplied"], true);
    EXPECT_EQ(confirmation_memory(1), "页面带来的记忆");
    finish_memory_writes();
    EXPECT_EQ(audit_rows().at(0)[0], "completed");
}

TEST_F(FinanceRouteCommand, OnlyAnEnabledDecisionWithAReplyIsRemembered) {
    const std::string clarify = Json{
        {"route", "clarify"},
        {"sourceType", "none"},
        {"confidence", 0.3},
        {"reply", "请问是哪个月？"}}.dump();
    struct Case {
        std::string name;     // also the prompt's tail, to find it in memory
        Json memory_enabled;  // the string "absent": the argument is left out
        std::vector<std::string> replies;
        bool remembered;
    };
    const std::vector<Case> cases = {
        {"缺省即开启", "absent", {chat_decision("好的。")}, true},
        {"空值即开启", nullptr, {chat_decision("好的。")}, true},
        {"明确关闭", false, {chat_decision("好的。")}, false},
        {"确认后的澄清", true, {asking(true, false), clarify}, true},
        {"咨询没有回复", true, {consult_decision()}, false},
    };
    for (const Case& c : cases) {
        for (const std::string& reply : c.replies) model.reply_text(reply);
        Json args = route_args(request("增值税申报：" + c.name), "task-" + c.name);
        if (c.memory_enabled != "absent") args["memoryEnabled"] = c.memory_enabled;
        const std::string answer = call(args);
        EXPECT_FALSE(answer.starts_with("error")) << c.name << ": " << answer;
    }
    finish_memory_writes();
    const std::string stored = memories();
    for (const Case& c : cases)
        EXPECT_EQ(stored.find(c.name) != std::string::npos, c.remembered) << c.name << ": " << stored;
}

TEST_F(FinanceRouteCommand, AnExpertWithoutTheGrantIsRefusedBeforeAnyModelCall) {
    Json args = route_args(request());
    args["expertId"] = "other";
    EXPECT_EQ(call(args), "error: tool nuvra.finance_route is not authorized for expert other");
    // A prompt beyond the input schema never reaches the router either.
    const std::string refused = call(route_args(request(std::string(4001, 'x'))));
    EXPECT_TRUE(refused.starts_with("error: tool input is invalid: ")) << refused;
    EXPECT_TRUE(model.bodies().empty());
    const auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ((std::vector<std::string>{rows[1][0], rows[1][1]}),
              (std::vector<std::string>{"rejected", "INVALID_ARGUMENT"}));
}

TEST_F(FinanceRouteCommand, RouterFailuresFailTheRowWithTheirCode) {
    // A prompt of blanks passes the schema and fails in the router.
    EXPECT_EQ(call(route_args(request("   "))),
              "error: invalid finance request: prompt must contain 1 to 4000 characters");
    model.reply(Json{{"detail", {{"code", "NOT_LOGGED_IN"}, {"message", "请先登录"}}}}, 401);
    const std::string signed_out = call(route_args(request()));
    EXPECT_TRUE(signed_out.starts_with("error: ")) << signed_out;
    // A delete without the inventory reporting no matches: refused after a single model call.
    model.reply_text(Json{
        {"route", "finance_document"},
        {"sourceType", "none"},
        {"documentAction", "delete"},
        {"deleteNoMatches", true},
        {"confidence",
         0.9}}.dump());
    EXPECT_EQ(
        call(route_args(request())),
        "error: finance router returned invalid output: deleteNoMatches requires a complete file inventory");
    EXPECT_EQ(model.bodies().size(), 2u);

    const auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 3u);
    const std::vector<std::string> codes{"INVALID_ARGUMENT", "AUTH_REQUIRED", "INTERNAL_ERROR"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ((std::vector<std::string>{rows[i][0], rows[i][1]}),
                  (std::vector<std::string>{"failed", codes[i]}));
        const Json error = Json::parse(rows[i][2]);
        EXPECT_EQ(error["userMessage"], error["message"]);
        EXPECT_EQ(error["retryable"], false);
    }
    EXPECT_EQ("error: " + Json::parse(rows[1][2])["message"].get<std::string>(), signed_out);
}

TEST(FinanceRouteToolError, CodeByKindAndNothingRetried) {
    struct Case {
        FinanceAgentError error;
        std::string code;
    };
    const Case cases[] = {
        {FinanceAgentError::invalid_request("x"), "INVALID_ARGUMENT"},
        {FinanceAgentError::invalid_output("x"), "INTERNAL_ERROR"},
        {FinanceAgentError::cloud(CloudClientError::not_logged_in()), "AUTH_REQUIRED"},
        {FinanceAgentError::cloud(CloudClientError::auth_expired()), "AUTH_REQUIRED"},
        {FinanceAgentError::cloud(CloudClientError::offline("refused")), "NETWORK_ERROR"},
        {FinanceAgentError::cloud(CloudClientError::api(500, "x")), "INTERNAL_ERROR"},
        {FinanceAgentError::cloud(CloudClientError::session_replaced()), "INTERNAL_ERROR"},
        {FinanceAgentError::cloud(CloudClientError::insufficient_balance("x")), "INTERNAL_ERROR"},
        {FinanceAgentError::cloud(CloudClientError::response_interrupted("x")), "INTERNAL_ERROR"},
    };
    for (const Case& c : cases) {
        const ToolError error = finance_route_tool_error(c.error);
        EXPECT_EQ(json_record::enum_name(error.code), c.code) << c.error.display();
        EXPECT_FALSE(error.retryable) << c.error.display();
        EXPECT_EQ(error.message, c.error.display());
        EXPECT_EQ(error.user_message, c.error.display());
        EXPECT_FALSE(error.details);
    }
}

// A route tool whose output schema caps the reply at four characters: the router accepts a decision
// the audit row then refuses.
class FinanceRouteCommandStrictOutput : public FinanceRouteCommand {
  protected:
    ToolDefinition definition() override {
        ToolDefinition strict = fa::finance_route_definition();
        strict.output_schema["properties"]["reply"]["maxLength"] = 4;
        return strict;
    }
};

TEST_F(FinanceRouteCommandStrictOutput, ADecisionTheRowRefusesIsNeverRemembered) {
    model.reply_text(chat_decision("这是一段超过四个字的回答：税"));
    const std::string answer = call(route_args(request("增值税：完成被拒")));
    EXPECT_TRUE(answer.starts_with("error: tool output is invalid: ")) << answer;
    finish_memory_writes();
    EXPECT_EQ(memories().find("完成被拒"), std::string::npos) << memories();
}

}  // namespace
}  // namespace nuvra
