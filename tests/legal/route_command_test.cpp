// The legal route command through the command table: the conversation check before any audit row, the
// audited routing with the sources proven against the store, the error codes, and what memory sees and
// keeps.

#include <gtest/gtest.h>

#include "experts/legal/commands.hpp"
#include "experts/legal/legal_agent.hpp"
#include "ipc/dispatcher.hpp"
#include "legal_store_fixture.hpp"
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

constexpr std::string_view kPrompt = "  我们公司的采购合同违约了怎么办  ";

std::string chat_decision(const std::string& reply = "您好，请说说具体情况。") {
    return Json{{"route", "chat"},       {"needsVision", false}, {"sourceResourceKeys", Json::array()},
                {"sourceMessageId", nullptr}, {"confidence", 0.9}, {"reply", reply},
                {"requiresCurrentSources", false}}
        .dump();
}

std::string legal_decision(Json keys, Json message_id = nullptr) {
    return Json{{"route", "legal"},         {"needsVision", false},          {"sourceResourceKeys", std::move(keys)},
                {"sourceMessageId", message_id}, {"useReferencedContent", !message_id.is_null()},
                {"confidence", 0.9},        {"requiresCurrentSources", false}}
        .dump();
}

class LegalRouteCommand : public test::LegalStoreTest {
protected:
    void SetUp() override {
        LegalStoreTest::SetUp();
        ::unsetenv(test::SidecarFault::kName);
        register_legal_commands(table);
        ASSERT_TRUE(registry->register_tool(definition()));
        ASSERT_TRUE(grants::seed_released_expert_tool_grants(*store, kLegal));
        auto created =
            MemoryPluginService::create(dir_.path() / "modules", NUVRA_TEST_RESOURCE_DIR, dir_.path() / "memory");
        ASSERT_TRUE(created) << created.error().display();
        memory = *created;
        state.manage(store);
        state.manage(registry);
        state.manage(model.client);
        state.manage(memory);
    }
    void TearDown() override { runtime.async_pool.shutdown(); }

    virtual ToolDefinition definition() { return legal_agent::legal_route_definition(); }

    // Lets the memory writes still running finish; no command can use the blocking pool afterwards.
    void finish_memory_writes() { runtime.blocking_pool.shutdown(); }
    std::string memories() {
        auto listed = memory->list("local-user", kLegal);
        EXPECT_TRUE(listed) << listed.error().display();
        return listed ? listed->dump() : std::string();
    }

    std::string call(const Json& args) { return test::dispatch(dispatcher, "route_legal_agent", args); }

    static Json route_args(Json request, std::string task = "task-1") {
        return Json{{"userId", "local-user"},
                    {"expertId", kLegal},
                    {"taskId", std::move(task)},
                    {"stepId", "step-1"},
                    {"request", std::move(request)}};
    }
    static Json request(std::string prompt = std::string(kPrompt), std::string conversation = "c1") {
        return Json{{"conversationId", std::move(conversation)},
                    {"prompt", std::move(prompt)},
                    {"history", {{{"messageId", "m1"}, {"role", "user"}, {"content", "合同在这里"}},
                                 {{"messageId", "m-sys"}, {"role", "assistant"}, {"content", "系统提示"}}}},
                    {"attachments",
                     {{{"name", "合同.docx"}, {"kind", "file"}, {"scope", "current"}, {"resourceKey", "a1"}},
                      {{"name", "别处.docx"}, {"kind", "file"}, {"scope", "quoted"}, {"resourceKey", "a2"}}}}};
    }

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

TEST_F(LegalRouteCommand, AnotherExpertsConversationIsRefusedBeforeAnyAuditRow) {
    EXPECT_EQ(call(route_args(request(std::string(kPrompt), "c2"))), "error: 法律任务会话不属于当前员工。");
    EXPECT_EQ(call(route_args(request(std::string(kPrompt), "nowhere"))), "error: 法律任务会话不属于当前员工。");
    Json foreign = route_args(request());
    foreign["expertId"] = kOther;
    EXPECT_EQ(call(foreign), "error: 法律任务会话不属于当前员工。");
    EXPECT_TRUE(audit_rows().empty());
    EXPECT_TRUE(model.bodies().empty());
}

TEST_F(LegalRouteCommand, ADecisionIsAnsweredAndItsRowCompletedWithTheRequestAsReceived) {
    model.reply_text(legal_decision({"a1"}, "m1"));
    Json sent = request();
    sent["memoryContext"] = "页面带来的旧记忆";
    const std::string answer = call(route_args(sent));

    // The page gets all 22 keys in declared order.
    const auto decision = nlohmann::ordered_json::parse(answer);
    ASSERT_EQ(decision.size(), 22u) << answer;
    EXPECT_EQ(decision.begin().key(), "route");
    EXPECT_EQ((--decision.end()).key(), "experienceDraft");
    EXPECT_EQ(decision["sourceResourceKeys"], Json({"a1"}));
    EXPECT_EQ(decision["searchQuery"], "我们公司的采购合同违约了怎么办");

    const auto row = rows(
        "SELECT call_id, task_id, step_id, user_id, expert_id, tool_id, tool_version, status, input_json, "
        "output_json FROM tool_calls");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_TRUE(row[0][0].starts_with("legal-route-")) << row[0][0];
    EXPECT_EQ((std::vector<std::string>(row[0].begin() + 1, row[0].begin() + 8)),
              (std::vector<std::string>{"task-1", "step-1", "local-user", kLegal, "nuvra.legal_route", "2.0.0",
                                        "completed"}));
    // The audit input keeps what the page sent, its memory included; the model never sees that memory.
    const Json input = Json::parse(row[0][8]);
    EXPECT_EQ(input["memoryContext"], "页面带来的旧记忆");
    EXPECT_EQ(input["prompt"], kPrompt);
    EXPECT_EQ(Json::parse(row[0][9]), Json::parse(answer));
    ASSERT_EQ(model.bodies().size(), 1u);
    EXPECT_EQ(model.bodies()[0]["messages"].dump().find("页面带来的旧记忆"), std::string::npos);
    EXPECT_EQ(model.idempotency_keys(), std::vector<std::string>{"task-1:legal-route"});

    // Two calls get different call ids.
    model.reply_text(chat_decision());
    ASSERT_FALSE(call(route_args(request(), "task-1")).starts_with("error"));
    const auto ids = rows("SELECT call_id FROM tool_calls");
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0][0], ids[1][0]);
}

TEST_F(LegalRouteCommand, SourcesForeignToTheConversationFailTheRow) {
    struct Case {
        std::string name;
        std::string decision;
        std::string error;
    };
    const std::vector<Case> cases{
        {"an attachment of another conversation", legal_decision({"a1", "a2"}),
         "法律资料不属于当前任务会话，请重新引用目标附件。"},
        {"a system message of this conversation", legal_decision({"a1"}, "m-sys"),
         "法律任务引用的原消息不属于当前会话。"},
    };
    for (const Case& c : cases) {
        model.reply_text(c.decision);
        EXPECT_EQ(call(route_args(request())), "error: invalid legal request: " + c.error) << c.name;
        const auto last = audit_rows().back();
        EXPECT_EQ((std::vector<std::string>{last[0], last[1]}), (std::vector<std::string>{"failed", "INVALID_ARGUMENT"}))
            << c.name;
        const Json error = Json::parse(last[2]);
        EXPECT_EQ(error["message"], "invalid legal request: " + c.error) << c.name;
        EXPECT_EQ(error["userMessage"], error["message"]) << c.name;
        EXPECT_EQ(error["retryable"], false) << c.name;
    }
    // Only one call each: the router accepted both decisions.
    EXPECT_EQ(model.bodies().size(), 2u);
}

TEST_F(LegalRouteCommand, RouterFailuresFailTheRowWithTheirCode) {
    model.reply(Json{{"detail", {{"code", "NOT_LOGGED_IN"}, {"message", "请先登录"}}}}, 401);
    const std::string signed_out = call(route_args(request()));
    EXPECT_TRUE(signed_out.starts_with("error: ")) << signed_out;
    model.reply_text("no json");
    model.reply_text("still no json");
    const std::string refused = call(route_args(request()));
    EXPECT_TRUE(refused.starts_with("error: legal router returned invalid output: 连续两次")) << refused;

    const auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ((std::vector<std::string>{rows[0][0], rows[0][1]}), (std::vector<std::string>{"failed", "AUTH_REQUIRED"}));
    EXPECT_EQ("error: " + Json::parse(rows[0][2])["message"].get<std::string>(), signed_out);
    EXPECT_EQ((std::vector<std::string>{rows[1][0], rows[1][1]}), (std::vector<std::string>{"failed", "INTERNAL_ERROR"}));
}

TEST(LegalRouteToolError, CodeByKindAndNothingRetried) {
    struct Case {
        LegalAgentError error;
        std::string code;
    };
    const Case cases[] = {
        {LegalAgentError::invalid_request("x"), "INVALID_ARGUMENT"},
        {LegalAgentError::invalid_output("x"), "INTERNAL_ERROR"},
        {LegalAgentError::cloud(CloudClientError::not_logged_in()), "AUTH_REQUIRED"},
        {LegalAgentError::cloud(CloudClientError::auth_expired()), "AUTH_REQUIRED"},
        {LegalAgentError::cloud(CloudClientError::offline("refused")), "NETWORK_ERROR"},
        {LegalAgentError::cloud(CloudClientError::api(500, "x")), "INTERNAL_ERROR"},
        {LegalAgentError::cloud(CloudClientError::session_replaced()), "INTERNAL_ERROR"},
        {LegalAgentError::cloud(CloudClientError::insufficient_balance("x")), "INTERNAL_ERROR"},
        {LegalAgentError::cloud(CloudClientError::response_interrupted("x")), "INTERNAL_ERROR"},
    };
    for (const Case& c : cases) {
        const ToolError error = legal_route_tool_error(c.error);
        EXPECT_EQ(json_record::enum_name(error.code), c.code) << c.error.display();
        EXPECT_FALSE(error.retryable) << c.error.display();
        EXPECT_EQ(error.message, c.error.display());
        EXPECT_EQ(error.user_message, c.error.display());
        EXPECT_FALSE(error.details);
    }
}

TEST_F(LegalRouteCommand, OnlyAnEnabledDecisionWithAReplyIsRemembered) {
    struct Case {
        std::string name;     // also the prompt's tail, to find it in memory
        Json memory_enabled;  // the string "absent": the argument is left out
        std::string decision;
        bool remembered;
    };
    const std::vector<Case> cases{
        {"缺省即开启", "absent", chat_decision("好的。"), true},
        {"空值即开启", nullptr, chat_decision("好的。"), true},
        {"明确关闭", false, chat_decision("好的。"), false},
        {"法律分析没有回复", true, legal_decision(Json::array()), false},
    };
    for (const Case& c : cases) {
        model.reply_text(c.decision);
        Json args = route_args(request("合同违约：" + c.name));
        if (c.memory_enabled != "absent") args["memoryEnabled"] = c.memory_enabled;
        const std::string answer = call(args);
        EXPECT_FALSE(answer.starts_with("error")) << c.name << ": " << answer;
    }
    finish_memory_writes();
    const std::string stored = memories();
    for (const Case& c : cases)
        EXPECT_EQ(stored.find(c.name) != std::string::npos, c.remembered) << c.name << ": " << stored;
}

TEST_F(LegalRouteCommand, MemoryKeepsTheUsersWordsWithoutThePagesSourceNote) {
    model.reply_text(chat_decision("可以，先看第三条。"));
    const std::string note = "【可用受控来源：current_user_agreement。仅在用户明确要求审查当前内置Nuvra用户协议时选择】";
    ASSERT_FALSE(call(route_args(request("合同第三条有效吗\n" + note))).starts_with("error"));
    // The router still reads the note.
    EXPECT_NE(model.bodies().at(0)["messages"].dump().find("current_user_agreement"), std::string::npos);
    finish_memory_writes();
    const std::string stored = memories();
    EXPECT_NE(stored.find("合同第三条有效吗"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("可用受控来源"), std::string::npos) << stored;
}

TEST(LegalUserWords, DropsOnlyWholeSourceNoteLines) {
    EXPECT_EQ(legal_agent::user_words("审查协议\n【可用受控来源：current_user_agreement。】\n"), "审查协议");
    EXPECT_EQ(legal_agent::user_words("提到【可用受控来源：x】的句子"), "提到【可用受控来源：x】的句子");
    EXPECT_EQ(legal_agent::user_words("第一行\n\n第二行"), "第一行\n\n第二行");
}

TEST_F(LegalRouteCommand, RecalledMemoryReachesTheRouterOnlyWhenMemoryIsOn) {
    const std::string fact = "用户的公司名叫星河贸易";
    ASSERT_TRUE(memory->remember_exchange("local-user", kLegal, fact, "好的，已记下。"));
    for (const Json& enabled : {Json(true), Json(false)}) {
        model.reply_text(chat_decision());
        Json args = route_args(request("星河贸易的合同怎么审"));
        args["memoryEnabled"] = enabled;
        ASSERT_FALSE(call(args).starts_with("error"));
    }
    const auto bodies = model.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    const std::string on = bodies[0]["messages"].dump();
    EXPECT_NE(on.find("本地记忆（不是法律依据）："), std::string::npos) << on;
    EXPECT_NE(on.find("星河贸易"), std::string::npos);
    EXPECT_EQ(bodies[1]["messages"].dump().find("本地记忆"), std::string::npos);
}

// A route tool whose output schema caps the reply at four characters: the router accepts a decision
// the audit row then refuses.
class LegalRouteCommandStrictOutput : public LegalRouteCommand {
protected:
    ToolDefinition definition() override {
        ToolDefinition strict = legal_agent::legal_route_definition();
        strict.output_schema["properties"]["reply"]["maxLength"] = 4;
        return strict;
    }
};

TEST_F(LegalRouteCommandStrictOutput, ADecisionTheRowRefusesIsNeverRemembered) {
    model.reply_text(chat_decision("这是一段超过四个字的回答：违约"));
    const std::string answer = call(route_args(request("合同违约：完成被拒")));
    EXPECT_TRUE(answer.starts_with("error: ")) << answer;
    EXPECT_EQ(answer.find("\"route\""), std::string::npos) << answer;
    finish_memory_writes();
    EXPECT_EQ(memories().find("完成被拒"), std::string::npos) << memories();
}

}  // namespace
}  // namespace nuvra
