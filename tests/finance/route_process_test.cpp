// Finance turns in the real program (headless host) against the local cloud stand-in: a turn that asks
// for the conversation and is confirmed after one correction, a delete without the inventory refused
// after a single model call, and the stand-in's own answer when nothing is queued.

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.hpp"
#include "store/sqlite.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;

class FinanceRouteProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(program.register_account("finance@example.com")["ok"], true);
        const Json saved = program.call("save_expert", {{"expert",
                                                         {{"id", "finance"},
                                                          {"name", "财务专家"},
                                                          {"role", "finance"},
                                                          {"description", "说明"},
                                                          {"avatarLabel", "财"},
                                                          {"status", "ready"}}}});
        ASSERT_EQ(saved["ok"], true) << saved.dump();
        ASSERT_EQ(
            program.call("get_granted_tools", {{"expertId", "finance"}})["value"]["nuvra.finance_route"],
            true);
    }

    void queue(const std::string& key, const Json& decision) {
        cloud.call(http::Method::Post, "/__control/replies",
                   {{"idempotencyKey", key}, {"body", {{"output_text", decision.dump()}}}});
    }

    Json route(const std::string& task, const std::string& prompt) {
        return program.call(
            "route_finance_agent",
            {{"userId", "local-user"},
             {"expertId", "finance"},
             {"taskId", task},
             {"stepId", task + "-decide"},
             {"memoryEnabled", false},
             {"request",
              {{"prompt", prompt},
               {"history",
                {{{"messageId", "m1"}, {"role", "user"}, {"content", "上月收入 100 万，返利 80 积分"}},
                 {{"messageId", "m2"}, {"role", "assistant"}, {"content", "应纳税额约 6 万"}}}},
               {"attachments", Json::array()},
               {"memoryContext", nullptr},
               {"taskContext", R"({"quotedTask":null,"recentTasks":[]})"},
               {"fileInventoryComplete", false}}}});
    }

    // The task ids of the model calls the stand-in received, in order.
    std::vector<std::string> chat_keys() const {
        std::vector<std::string> keys;
        for (const Json& request : cloud.requests())
            if (request["path"] == "/api/cloud/model-call/chat")
                keys.push_back(Json::parse(request["body"].get<std::string>())["task_id"].get<std::string>());
        return keys;
    }

    // status, error_code and output_json of each of the task's audit rows.
    std::vector<std::vector<std::string>> audit_rows(const std::string& task) const {
        auto connection = sqlite::Connection::open(
            home.path() / "Library/Application Support/OrvaneEcommerceAssistant/data/nuvra.db");
        EXPECT_TRUE(connection);
        if (!connection) return {};
        auto statement = connection->prepare(
            "SELECT status, coalesce(error_code, ''), coalesce(output_json, 'null') FROM tool_calls "
            "WHERE task_id = ?1 AND tool_id = 'nuvra.finance_route'");
        EXPECT_TRUE(statement);
        if (!statement) return {};
        statement->bind_all(task);
        std::vector<std::vector<std::string>> out;
        for (auto found = statement->step(); found && *found; found = statement->step())
            out.push_back({*statement->get<std::string>(0), *statement->get<std::string>(1),
                           *statement->get<std::string>(2)});
        return out;
    }

    test::TempDir home;
    test::LocalCloud cloud;
    test::HeadlessProgram program{home.path(), cloud.origin()};
};

TEST_F(FinanceRouteProcess, RoutedTurnsAndTheirAuditRows) {
    // 1. The initial stage asks for the conversation; the confirmation is corrected once.
    const Json analysis{{"route", "finance_analysis"},
                        {"sourceType", "none"},
                        {"analysisAction", "calculate"},
                        {"confidence", 0.9}};
    queue("fin-a:finance-route:initial", {{"route", "finance_consult"},
                                          {"sourceType", "none"},
                                          {"needsContext", true},
                                          {"contextScopes", {"conversation"}},
                                          {"confidence", 0.5}});
    Json without_action = analysis;
    without_action.erase("analysisAction");
    queue("fin-a:finance-route:context-confirmation", without_action);
    queue("fin-a:finance-route:context-confirmation:semantic-correction-1", analysis);
    const Json first = route("fin-a", "打错了，是返利90积分。你重新计算下");
    ASSERT_EQ(first["ok"], true) << first.dump();
    EXPECT_EQ(first["value"].size(), 29u);
    EXPECT_EQ(first["value"]["route"], "finance_analysis");
    EXPECT_EQ(first["value"]["appliedContextScopes"], Json({"conversation"}));
    EXPECT_EQ(first["value"]["memoryApplied"], false);
    EXPECT_EQ(chat_keys(), (std::vector<std::string>{
                               "fin-a:finance-route:initial", "fin-a:finance-route:context-confirmation",
                               "fin-a:finance-route:context-confirmation:semantic-correction-1"}));
    auto rows = audit_rows("fin-a");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "completed");
    EXPECT_EQ(Json::parse(rows[0][2]), first["value"]);

    // 2. A delete that reports no matches without the inventory: refused after one call, row failed.
    queue("fin-b:finance-route:initial", {{"route", "finance_document"},
                                          {"sourceType", "none"},
                                          {"documentAction", "delete"},
                                          {"deleteNoMatches", true},
                                          {"confidence", 0.9}});
    EXPECT_EQ(route("fin-b", "删掉云端库里所有去年的发票"),
              Json({{"ok", false},
                    {"error",
                     "finance router returned invalid output: deleteNoMatches requires a complete file "
                     "inventory"}}));
    EXPECT_EQ(chat_keys().size(), 4u);
    rows = audit_rows("fin-b");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ((std::vector<std::string>{rows[0][0], rows[0][1]}),
              (std::vector<std::string>{"failed", "INTERNAL_ERROR"}));

    // 3. Nothing queued: the stand-in's own answer is a contract-valid chat decision.
    const Json plain = route("fin-c", "你好");
    ASSERT_EQ(plain["ok"], true) << plain.dump();
    EXPECT_EQ(plain["value"]["route"], "chat");
    EXPECT_TRUE(plain["value"]["reply"].is_string());
    EXPECT_EQ(chat_keys().back(), "fin-c:finance-route:initial");

    // 4. Nothing queued, a Word or Excel file asked for: a new finance document, decided in the first
    // stage, in the formats named and titled by the user's words.
    for (const auto& [task, prompt, formats, title] :
         {std::tuple{"fin-d", "做一张本月利润表 Excel", Json{"xlsx"}, "本月利润表"},
          std::tuple{"fin-e", "把税务筹划写成 Word 文档", Json{"docx"}, "财务报告"}}) {
        const Json routed = route(task, prompt);
        ASSERT_EQ(routed["ok"], true) << prompt << ": " << routed.dump();
        EXPECT_EQ(routed["value"]["route"], "finance_document") << prompt;
        EXPECT_EQ(routed["value"]["documentAction"], "create") << prompt;
        EXPECT_EQ(routed["value"]["officeFormats"], formats) << prompt;
        EXPECT_EQ(routed["value"]["documentTitle"], title) << prompt;
        EXPECT_EQ(chat_keys().back(), std::string(task) + ":finance-route:initial");
    }
}

}  // namespace
}  // namespace nuvra
