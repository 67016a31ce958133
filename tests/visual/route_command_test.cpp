// The visual route command through the command table: the audited call with its id and input, the code
// of a failed route, what memory gives and keeps, confirmation, and refusals by the input schema before any
// model call.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "experts/visual/commands.hpp"
#include "experts/visual/router.hpp"
#include "ipc/dispatcher.hpp"
#include "store/store_fixture.hpp"
#include "store_manager/router_fixture.hpp"
#include "support/dispatch.hpp"
#include "support/fake_shell.hpp"
#include "tools/grants.hpp"
#include "tools/memory_fixture.hpp"
#include "tools/memory_plugin.hpp"
#include "visual/visual_fixture.hpp"

namespace nuvra {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;
using namespace test::visual;

constexpr const char* kVisual = "visual";

class VisualRouteCommand : public test::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        ::unsetenv(test::SidecarFault::kName);
        ASSERT_TRUE(exec("INSERT INTO experts(id, name, role, description, avatar_label, status, created_at_ms, "
                         "updated_at_ms) VALUES(?1, 'n', 'r', 'd', 'a', 'ready', 0, 0)",
                         kVisual));
        register_visual_commands(table);
        ASSERT_TRUE(registry->register_tool(definition()));
        ASSERT_TRUE(grants::seed_released_expert_tool_grants(*store, kVisual));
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

    virtual ToolDefinition definition() { return visual_agent::visual_route_definition(); }

    void finish_memory_writes() { runtime.blocking_pool.shutdown(); }
    std::string memories() {
        auto listed = memory->list("local-user", kVisual);
        EXPECT_TRUE(listed) << listed.error().display();
        return listed ? listed->dump() : std::string();
    }

    std::string call(const Json& args) { return test::dispatch(dispatcher, "route_visual_agent", args); }

    static Json route_args(Json request, std::string task = "task-1") {
        return Json{{"userId", "local-user"},
                    {"expertId", kVisual},
                    {"taskId", std::move(task)},
                    {"stepId", "step-1"},
                    {"request", std::move(request)}};
    }
    static Json page_request(std::string prompt = "这张海报的配色怎么样") {
        return Json{{"prompt", std::move(prompt)},
                    {"executionMode", "auto"},
                    {"capabilities", Json::object()},
                    {"memoryContext", "页面带来的旧记忆"}};
    }

    // The memory text the first model call saw.
    std::string local_memory(std::size_t body = 0) {
        const Json message = model.bodies().at(body)["messages"][1];
        const std::string content = message["content"].get<std::string>();
        const Json state = Json::parse(content.substr(content.find('{')));
        return state["local_memory"].is_null() ? "null" : state["local_memory"].get<std::string>();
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

TEST_F(VisualRouteCommand, ADecisionIsAnsweredAndItsRowCompleted) {
    model.reply_text(chat_decision().dump());
    const std::string answer = call(route_args(page_request()));
    const auto decision = nlohmann::ordered_json::parse(answer);
    std::vector<std::string> keys;
    for (const auto& [key, value] : decision.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"route", "needsVision", "confidence", "ready", "missingRequired",
                                              "canUseDefaults", "normalizedRequest", "reply", "question",
                                              "searchQuery", "routerModel", "pendingAction", "experienceDraft"}));
    EXPECT_EQ(decision["searchQuery"], nullptr);
    EXPECT_EQ(decision["normalizedRequest"].size(), 29u);

    const auto row = rows("SELECT call_id, task_id, step_id, tool_id, tool_version, status, input_json, output_json "
                          "FROM tool_calls");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_THAT(row[0][0], StartsWith("task-1-call-"));
    EXPECT_EQ((std::vector<std::string>(row[0].begin() + 1, row[0].begin() + 6)),
              (std::vector<std::string>{"task-1", "step-1", "nuvra.visual_route", "2.0.0", "completed"}));
    const Json input = Json::parse(row[0][6]);
    EXPECT_EQ(input.size(), 10u);
    EXPECT_EQ(input["memoryContext"], "页面带来的旧记忆");
    EXPECT_EQ(Json::parse(row[0][7]), Json::parse(answer));

    // The same task again: another call id, the same idempotency key.
    model.reply_text(chat_decision().dump());
    ASSERT_THAT(call(route_args(page_request())), Not(StartsWith("error")));
    const auto ids = rows("SELECT call_id FROM tool_calls");
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0][0], ids[1][0]);
    EXPECT_EQ(model.idempotency_keys(),
              (std::vector<std::string>{"task-1:gemini-3.8-flash", "task-1:gemini-3.8-flash"}));
}

TEST_F(VisualRouteCommand, MemorySearchReplacesThePagesMemoryAndOnlyRepliesAreKept) {
    ASSERT_TRUE(memory->remember_exchange("local-user", kVisual, "海报配色要用墨绿色", "好的，已记下。"));
    struct Case {
        std::string name;     // the prompt's tail, to find it in memory
        Json memory_enabled;  // "absent": the argument is left out
        Json decision;
        bool remembered;
    };
    Json vision = chat_decision();
    vision["needsVision"] = true;
    vision["reply"] = nullptr;
    const std::vector<Case> cases{
        {"缺省即开启", "absent", chat_decision("好的。"), true},
        {"明确关闭", false, chat_decision("好的。"), false},
        {"看图没有回复", true, vision, false},
    };
    for (const Case& c : cases) {
        model.reply_text(c.decision.dump());
        Json request = page_request("海报配色：" + c.name);
        request["sourceCount"] = 1;
        Json args = route_args(request);
        if (c.memory_enabled != "absent") args["memoryEnabled"] = c.memory_enabled;
        EXPECT_THAT(call(args), Not(StartsWith("error"))) << c.name;
    }
    // With memory on, the search result stands in for the page's memory; off, the page's is used.
    EXPECT_THAT(local_memory(0), HasSubstr("墨绿色"));
    EXPECT_THAT(local_memory(0), Not(HasSubstr("页面带来的旧记忆")));
    EXPECT_EQ(local_memory(1), "页面带来的旧记忆");

    finish_memory_writes();
    const std::string stored = memories();
    for (const Case& c : cases)
        EXPECT_EQ(stored.find(c.name) != std::string::npos, c.remembered) << c.name << ": " << stored;
}

TEST_F(VisualRouteCommand, AFailedMemorySearchKeepsThePagesMemory) {
    test::SidecarFault fault("die-twice");
    model.reply_text(chat_decision().dump());
    ASSERT_THAT(call(route_args(page_request())), Not(StartsWith("error")));
    EXPECT_EQ(local_memory(), "页面带来的旧记忆");
}

TEST_F(VisualRouteCommand, AnAbsentConfirmationCountsAsNone) {
    ASSERT_TRUE(grants::set_execution_mode(*store, kVisual, "confirm"));
    const std::string refused = call(route_args(page_request()));
    EXPECT_THAT(refused, StartsWith("error: "));
    model.reply_text(chat_decision().dump());
    Json confirmed = route_args(page_request());
    confirmed["confirmed"] = true;
    EXPECT_THAT(call(confirmed), Not(StartsWith("error")));
    EXPECT_EQ(model.bodies().size(), 1u);
}

TEST_F(VisualRouteCommand, SchemaRefusalsAreRecordedBeforeAnyModelCall) {
    Json crowded = page_request();
    for (int i = 0; i < 1001; ++i)
        crowded["attachments"].push_back({{"name", "a"}, {"kind", "file"}, {"mimeType", nullptr}, {"scope", "cloud"}});
    for (const auto& [key, value] : std::initializer_list<std::pair<const char*, Json>>{
             {"sourceCount", 4}, {"executionMode", "Auto"}, {"attachments", crowded["attachments"]}}) {
        Json request = page_request();
        request[key] = value;
        EXPECT_THAT(call(route_args(request)), StartsWith("error: ")) << key;
    }
    const auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) EXPECT_EQ(row[1], "INVALID_ARGUMENT");
    EXPECT_TRUE(model.bodies().empty());
}

TEST_F(VisualRouteCommand, ABlankPromptFailsItsRow) {
    EXPECT_EQ(call(route_args(page_request(" \n "))), "error: invalid visual request: prompt must not be empty");
    const auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ((std::vector<std::string>{rows[0][0], rows[0][1]}), (std::vector<std::string>{"failed", "INVALID_ARGUMENT"}));
    EXPECT_EQ(Json::parse(rows[0][2])["message"], "invalid visual request: prompt must not be empty");
    EXPECT_TRUE(model.bodies().empty());
}

TEST_F(VisualRouteCommand, ARouterFailureFailsTheRowWithTheRoutersText) {
    model.reply({{"detail", {{"message", "余额不足"}}}}, 402);
    const std::string answer = call(route_args(page_request()));
    EXPECT_THAT(answer, StartsWith("error: insufficient Nuvra credits"));
    const auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ((std::vector<std::string>{rows[0][0], rows[0][1]}), (std::vector<std::string>{"failed", "PERMISSION_DENIED"}));
    EXPECT_EQ("error: " + Json::parse(rows[0][2])["message"].get<std::string>(), answer);
}

TEST(VisualRouteToolError, CodeAndRetryByKind) {
    using Error = VisualAgentError;
    const struct {
        Error error;
        std::string code;
        bool retryable;
    } cases[] = {
        {Error::invalid_request("x"), "INVALID_ARGUMENT", false},
        {Error::invalid_output("x"), "INTERNAL_ERROR", false},
        {Error::cloud(CloudClientError::invalid_argument("x")), "INTERNAL_ERROR", false},
        {Error::cloud(CloudClientError::not_logged_in()), "AUTH_REQUIRED", false},
        {Error::cloud(CloudClientError::auth_expired()), "AUTH_REQUIRED", false},
        {Error::cloud(CloudClientError::session_replaced()), "INTERNAL_ERROR", false},
        {Error::cloud(CloudClientError::insufficient_balance("x")), "PERMISSION_DENIED", false},
        {Error::cloud(CloudClientError::offline("refused")), "NETWORK_ERROR", true},
        {Error::cloud(CloudClientError::api(503, "x")), "INTERNAL_ERROR", false},
        {Error::cloud(CloudClientError::response_interrupted("x")), "INTERNAL_ERROR", false},
        {Error::cloud(CloudClientError::protocol("x")), "INTERNAL_ERROR", false},
        {Error::cloud(CloudClientError::credential("x")), "INTERNAL_ERROR", false},
    };
    for (const auto& c : cases) {
        const ToolError error = visual_route_tool_error(c.error);
        EXPECT_EQ(json_record::enum_name(error.code), c.code) << c.error.display();
        EXPECT_EQ(error.retryable, c.retryable) << c.error.display();
        EXPECT_EQ(error.message, c.error.display());
        EXPECT_EQ(error.user_message, c.error.display());
        EXPECT_FALSE(error.details);
    }
}

// A route tool whose output schema caps the reply at four characters: the router accepts a decision the
// audit row then refuses.
class VisualRouteCommandStrictOutput : public VisualRouteCommand {
  protected:
    ToolDefinition definition() override {
        ToolDefinition strict = visual_agent::visual_route_definition();
        strict.output_schema["properties"]["reply"]["maxLength"] = 4;
        return strict;
    }
};

TEST_F(VisualRouteCommandStrictOutput, ADecisionTheRowRefusesNeverReachesThePage) {
    model.reply_text(chat_decision("这是一段超过四个字的回答").dump());
    const std::string answer = call(route_args(page_request()));
    EXPECT_THAT(answer, StartsWith("error: "));
    EXPECT_EQ(answer.find("\"route\""), std::string::npos) << answer;
    EXPECT_EQ(model.bodies().size(), 1u);
    const auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0][0], "completed");
}

}  // namespace
}  // namespace nuvra
