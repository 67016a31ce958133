// The store manager's two commands through the command table: the skill gates, the audited route call
// with its memory write, the error codes of a failed route, and the category command without audit.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "experts/routing/route_command.hpp"
#include "experts/store_manager/commands.hpp"
#include "experts/store_manager/errors.hpp"
#include "experts/store_manager/router.hpp"
#include "experts/store_manager/skill_gate.hpp"
#include "ipc/dispatcher.hpp"
#include "router_fixture.hpp"
#include "store/store_fixture.hpp"
#include "store/tool_rows.hpp"
#include "support/dispatch.hpp"
#include "support/fake_shell.hpp"
#include "tools/grants.hpp"
#include "tools/memory_plugin.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kPrompt = "  帮我分析一下本周店铺订单下降的原因  ";

// A memory sidecar stand-in: answers every request, logging its line to `log` as it does; or answers
// only once `release` exists; or dies.
enum class Sidecar { Recording, Held, Dead };

std::string sidecar_script(Sidecar kind, const fs::path& log, const fs::path& release) {
    if (kind == Sidecar::Dead) return "process.exit(3);\n";
    return "import fs from 'node:fs';\nimport readline from 'node:readline';\n"
           "const release = " +
           Json(kind == Sidecar::Held ? release.string() : std::string()).dump() +
           ";\n"
           "readline.createInterface({ input: process.stdin }).on('line', (line) => {\n"
           "  const request = JSON.parse(line);\n"
           "  const answer = () => {\n"
           "    fs.appendFileSync(" +
           Json(log.string()).dump() +
           ", line + '\\n');\n"
           "    process.stdout.write(JSON.stringify({ id: request.id, ok: true, result: { results: [] } }) + "
           "'\\n');\n"
           "  };\n"
           "  if (!release) return answer();\n"
           "  const poll = setInterval(() => {\n"
           "    if (fs.existsSync(release)) { clearInterval(poll); answer(); }\n"
           "  }, 20);\n"
           "});\n";
}

class StoreManagerCommands : public test::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        register_store_manager_commands(table);
        ASSERT_TRUE(registry->register_tool(store_manager_agent::store_manager_route_definition()));
        ASSERT_TRUE(grants::seed_released_expert_tool_grants(*store, "manager"));
        state.manage(store);
        state.manage(registry);
        state.manage(model.client);
    }
    void TearDown() override { runtime.async_pool.shutdown(); }

    void use_memory(Sidecar kind) {
        const fs::path modules = dir_.path() / "modules";
        const fs::path resources = dir_.path() / "resources";
        fs::create_directories(modules / "executors/memory");
        fs::create_directories(resources / "executors/browser/runtime");
        std::ofstream(modules / "executors/memory/memory-sidecar.mjs")
            << sidecar_script(kind, memory_log(), memory_release());
        fs::create_symlink("/usr/bin/node", resources / "executors/browser/runtime/node");
        auto created = MemoryPluginService::create(modules, resources, dir_.path() / "memory");
        ASSERT_TRUE(created) << created.error().display();
        state.manage(*created);
    }
    // Lets the memory writes still running finish; no command can use the blocking pool afterwards.
    void finish_memory_writes() { runtime.blocking_pool.shutdown(); }
    fs::path memory_log() const { return dir_.path() / "memory-requests.log"; }
    fs::path memory_release() const { return dir_.path() / "memory-release"; }
    // The requests the sidecar answered, in order.
    std::vector<Json> memory_requests() const {
        std::vector<Json> out;
        std::ifstream in(memory_log());
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
        return out;
    }

    std::string call(const std::string& name, const Json& args) {
        return test::dispatch(dispatcher, name, args);
    }

    static Json route_args(Json request, std::string task = "task-1") {
        return Json{{"userId", "local-user"},
                    {"expertId", "manager"},
                    {"taskId", std::move(task)},
                    {"stepId", "step-1"},
                    {"request", std::move(request)}};
    }
    static Json chat_request(std::string prompt = std::string(kPrompt)) {
        return Json{{"prompt", std::move(prompt)}, {"stage", "route"}};
    }
    static Json analysis_request() {
        return Json{
            {"prompt", "诊断"}, {"stage", "analysis_resources"}, {"localDataContext", "{\"orders\":3}"}};
    }

    // status, error_code, error_json of every audit row, oldest first.
    test::Rows audit_rows() {
        return rows("SELECT status, error_code, error_json FROM tool_calls ORDER BY rowid");
    }

    test::ModelService model;
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    ipc::CommandTable table;
    AppState state;
    test::FakeShell shell;
    ipc::Runtime runtime{2, 2};
    ipc::Dispatcher dispatcher{table, state, shell, runtime};
};

TEST_F(StoreManagerCommands, RouteAnswersTheDecisionAndCompletesItsAuditRow) {
    use_memory(Sidecar::Recording);
    model.reply_text(test::chat_decision("订单下降主要来自流量减少。\n建议先看推广。"));
    Json request = chat_request();
    request["memoryContext"] = "用户上次说过喜欢简洁";
    const std::string answer = call("route_store_manager_agent", route_args(request));

    // The page gets all 30 keys in declared order.
    const auto decision = nlohmann::ordered_json::parse(answer);
    ASSERT_EQ(decision.size(), 30u) << answer;
    EXPECT_EQ(decision.begin().key(), "route");
    EXPECT_EQ((--decision.end()).key(), "experienceDraft");
    EXPECT_EQ(decision["routerModel"], "gemini-3.8-flash");

    const auto row = rows(
        "SELECT call_id, task_id, step_id, user_id, expert_id, tool_id, tool_version, status, "
        "input_json, output_json FROM tool_calls");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_TRUE(row[0][0].starts_with("store-manager-route-")) << row[0][0];
    EXPECT_EQ((std::vector<std::string>(row[0].begin() + 1, row[0].begin() + 8)),
              (std::vector<std::string>{"task-1", "step-1", "local-user", "manager",
                                        "nuvra.store_manager_route", "2.0.0", "completed"}));
    const Json input = Json::parse(row[0][8]);
    EXPECT_EQ(input.size(), 7u);
    EXPECT_TRUE(input["memoryContext"].is_null());
    EXPECT_EQ(input["prompt"], kPrompt);
    EXPECT_EQ(Json::parse(row[0][9]), Json::parse(answer));

    // The page's memory never reaches the model: prompt, files and the user message only.
    ASSERT_EQ(model.bodies().size(), 1u);
    EXPECT_EQ(model.bodies()[0]["messages"].size(), 3u);

    // The exchange is remembered under the caller's user and expert.
    finish_memory_writes();
    const auto remembered = memory_requests();
    ASSERT_EQ(remembered.size(), 1u);
    EXPECT_EQ(remembered[0]["action"], "add");
    EXPECT_EQ(remembered[0]["userId"], "local-user");
    EXPECT_EQ(remembered[0]["agentId"], "manager");
    EXPECT_NE(remembered[0]["content"].get<std::string>().find("订单下降"), std::string::npos);
}

TEST_F(StoreManagerCommands, OnlyAnEnabledRouteWithAReplyIsRemembered) {
    use_memory(Sidecar::Recording);
    struct Case {
        std::string name;
        Json memory_enabled;  // null: the argument is left out
        std::string decision;
        bool remembered;
    };
    const std::vector<Case> cases{
        {"absent means on", nullptr, test::chat_decision("好的，先看流量。"), true},
        {"explicit null means on", Json::value_t::null, test::chat_decision("好的，先看流量。"), true},
        {"false turns it off", false, test::chat_decision("好的，先看流量。"), false},
        {"no reply, nothing to remember", true,
         R"({"route":"chat","ready":true,"needsVision":true,"confidence":0.9,"reply":null})", false},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        model.reply_text(c.decision);
        Json args = route_args(chat_request(std::string(kPrompt) + c.name));
        if (c.name != "absent means on") args["memoryEnabled"] = c.memory_enabled;
        const std::string answer = call("route_store_manager_agent", args);
        EXPECT_FALSE(answer.starts_with("error")) << c.name << ": " << answer;
        if (c.remembered) expected.push_back(c.name);
    }

    // The writes run in the background: each remembered case's prompt, whatever their order.
    finish_memory_writes();
    std::vector<std::string> remembered;
    for (const Json& request : memory_requests()) {
        const std::string content = request["content"];
        for (const Case& c : cases)
            if (content.find(c.name) != std::string::npos) remembered.push_back(c.name);
    }
    std::ranges::sort(remembered);
    std::ranges::sort(expected);
    EXPECT_EQ(remembered, expected);
}

TEST_F(StoreManagerCommands, AMemorySidecarThatDiesNeverFailsTheTurn) {
    use_memory(Sidecar::Dead);
    model.reply_text(test::chat_decision("好的，先看流量。"));
    EXPECT_EQ(Json::parse(call("route_store_manager_agent", route_args(chat_request())))["reply"],
              "好的，先看流量。");
    EXPECT_EQ(audit_rows().back()[0], "completed");
}

// The decision is answered while its memory write is still unanswered. Had the turn waited for the write,
// the write would have run out of time, and its child been killed unanswered, before the release below.
TEST_F(StoreManagerCommands, TheAnswerNeverWaitsForTheMemoryWrite) {
    use_memory(Sidecar::Held);
    model.reply_text(test::chat_decision("好的，先看流量。"));
    EXPECT_EQ(Json::parse(call("route_store_manager_agent", route_args(chat_request())))["reply"],
              "好的，先看流量。");
    EXPECT_EQ(audit_rows().back()[0], "completed");

    std::ofstream(memory_release()) << "go";
    finish_memory_writes();
    const auto answered = memory_requests();
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0]["action"], "add");
}

TEST_F(StoreManagerCommands, GatesStopTheRouteBeforeTheModel) {
    // The operations skill gates only the analysis stage, and writes no audit row.
    ASSERT_TRUE(tool_rows::set_tool_grant(*store, "manager", store_manager_agent::kOperationsSkill,
                                          "local-user", false));
    EXPECT_EQ(call("route_store_manager_agent", route_args(analysis_request())),
              "error: Nuvra店铺运营已关闭，请在店长技能菜单中启用后重试。");
    EXPECT_TRUE(audit_rows().empty());
    model.reply_text(test::chat_decision());
    EXPECT_FALSE(call("route_store_manager_agent", route_args(chat_request())).starts_with("error"));
    EXPECT_EQ(model.bodies().size(), 1u);

    // Answer mode: the gate refuses and records it; no model call.
    ASSERT_TRUE(tool_rows::set_execution_mode(*store, "manager", "answer"));
    EXPECT_EQ(call("route_store_manager_agent", route_args(chat_request())),
              "error: execution mode does not allow tools");
    EXPECT_EQ(audit_rows().size(), 2u);
    EXPECT_EQ(audit_rows().back()[0], "blocked");
    EXPECT_EQ(model.bodies().size(), 1u);

    // A request the reader refuses never reaches the command body.
    const std::string unreadable =
        call("route_store_manager_agent", route_args(Json{{"prompt", "x"}, {"stage", "Route"}}));
    EXPECT_TRUE(unreadable.starts_with("error: ")) << unreadable;
    EXPECT_NE(unreadable.find("unknown variant `Route`"), std::string::npos) << unreadable;
    // The input schema holds attachment kinds to the fixed set: the gate rejects before the router runs.
    ASSERT_TRUE(tool_rows::set_execution_mode(*store, "manager", "auto"));
    Json pdf = chat_request();
    pdf["attachments"] = Json::array({{{"name", "a.pdf"}, {"kind", "pdf"}, {"scope", "current"}}});
    EXPECT_TRUE(
        call("route_store_manager_agent", route_args(pdf)).starts_with("error: tool input is invalid: "));
    EXPECT_EQ(audit_rows().back()[0], "rejected");
    EXPECT_EQ(model.bodies().size(), 1u);
}

TEST_F(StoreManagerCommands, AFailedRouteCompletesItsRowAsFailed) {
    EXPECT_EQ(call("route_store_manager_agent", route_args(chat_request("   "))),
              "error: invalid store manager request: prompt must contain 1 to 4000 characters");
    EXPECT_TRUE(model.bodies().empty());
    model.reply(Json{{"detail", {{"code", "X"}, {"message", "down"}}}}, 500);
    EXPECT_TRUE(call("route_store_manager_agent", route_args(chat_request())).starts_with("error: "));

    const auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "failed");
    EXPECT_EQ(rows[0][1], "INVALID_ARGUMENT");
    const Json error = Json::parse(rows[0][2]);
    EXPECT_EQ(error["message"], "invalid store manager request: prompt must contain 1 to 4000 characters");
    EXPECT_EQ(error["userMessage"], error["message"]);
    EXPECT_EQ(error["retryable"], false);
    EXPECT_EQ((std::vector<std::string>{rows[1][0], rows[1][1]}),
              (std::vector<std::string>{"failed", "INTERNAL_ERROR"}));
    EXPECT_EQ(Json::parse(rows[1][2])["retryable"], true);
}

TEST_F(StoreManagerCommands, SameTaskAndStageGetNewCallIdsButTheSameKeys) {
    model.reply_text(test::chat_decision());
    model.reply_text(test::chat_decision());
    call("route_store_manager_agent", route_args(chat_request(), "task-7"));
    call("route_store_manager_agent", route_args(chat_request(), "task-7"));
    const auto ids = rows("SELECT call_id FROM tool_calls");
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0][0], ids[1][0]);
    EXPECT_EQ(model.idempotency_keys(),
              (std::vector<std::string>{"task-7:store-manager:route", "task-7:store-manager:route"}));
}

TEST(StoreManagerRouteToolError, CodeAndRetryFollowTheErrorKind) {
    struct Case {
        StoreManagerAgentError error;
        std::string code;
        bool retryable;
    };
    const Case cases[] = {
        {StoreManagerAgentError::invalid_request("x"), "INVALID_ARGUMENT", false},
        {StoreManagerAgentError::invalid_output("x"), "INTERNAL_ERROR", false},
        {StoreManagerAgentError::cloud(CloudClientError::not_logged_in()), "AUTH_REQUIRED", false},
        {StoreManagerAgentError::cloud(CloudClientError::auth_expired()), "AUTH_REQUIRED", false},
        {StoreManagerAgentError::cloud(CloudClientError::offline("refused")), "NETWORK_ERROR", true},
        {StoreManagerAgentError::cloud(CloudClientError::api(500, "x")), "INTERNAL_ERROR", true},
        {StoreManagerAgentError::cloud(CloudClientError::api(599, "x")), "INTERNAL_ERROR", true},
        {StoreManagerAgentError::cloud(CloudClientError::api(499, "x")), "INTERNAL_ERROR", false},
        {StoreManagerAgentError::cloud(CloudClientError::api(600, "x")), "INTERNAL_ERROR", false},
        {StoreManagerAgentError::cloud(CloudClientError::session_replaced()), "INTERNAL_ERROR", false},
        {StoreManagerAgentError::cloud(CloudClientError::insufficient_balance("x")), "INTERNAL_ERROR", false},
        {StoreManagerAgentError::cloud(CloudClientError::response_interrupted("x")), "INTERNAL_ERROR", false},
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

TEST_F(StoreManagerCommands, CategoryCommandChecksSkillThenAttributionAndWritesNoAuditRow) {
    const Json request{{"requestedConcept", " 椰奶 "},
                       {"candidates",
                        {{{"categoryId", "101"},
                          {"categoryPath", {"食品饮料", "植物蛋白饮料"}},
                          {"categoryName", "植物蛋白饮料"},
                          {"leaf", true}}}}};
    auto args = [&](std::string expert, std::string user, std::string step) {
        return Json{{"userId", std::move(user)},
                    {"expertId", std::move(expert)},
                    {"taskId", ""},
                    {"stepId", std::move(step)},
                    {"request", request}};
    };
    const std::string skill_off = "error: Nuvra抖店经营已关闭，请在店长技能菜单中启用后重试。";
    EXPECT_EQ(call("resolve_store_manager_category", args("legal", " ", " ")), skill_off);
    ASSERT_TRUE(tool_rows::set_tool_grant(*store, "manager", store_manager_agent::kDouStoreRpaSkill,
                                          "local-user", false));
    EXPECT_EQ(call("resolve_store_manager_category", args("manager", "u", "s")), skill_off);
    ASSERT_TRUE(tool_rows::set_tool_grant(*store, "manager", store_manager_agent::kDouStoreRpaSkill,
                                          "local-user", true));
    EXPECT_EQ(call("resolve_store_manager_category", args("manager", " ", "s")),
              "error: 行业类目解析缺少任务归属信息。");
    EXPECT_EQ(call("resolve_store_manager_category", args("manager", "u", "\t")),
              "error: 行业类目解析缺少任务归属信息。");
    EXPECT_TRUE(model.bodies().empty());

    model.reply_text(
        R"({"requestedConcept":"椰奶","selectedCategoryId":"101","selectedCategoryPath":["食品饮料","植物蛋白饮料"],"confidence":0.9,"needsClarification":false})");
    EXPECT_EQ(
        call("resolve_store_manager_category", args("manager", "u", "s")),
        R"({"requestedConcept":"椰奶","selectedCategoryId":"101","selectedCategoryPath":["食品饮料","植物蛋白饮料"],)"
        R"("confidence":0.9,"needsClarification":false,"clarification":null,"resolverModel":"gemini-3.8-flash"})");
    EXPECT_EQ(model.idempotency_keys(), std::vector<std::string>{":store-category-resolution"});
    EXPECT_TRUE(audit_rows().empty());
}

}  // namespace
}  // namespace nuvra
