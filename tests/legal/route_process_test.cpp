// Legal turns in the real program (headless host) against the local cloud stand-in: a decision repaired
// once with its completed audit row, a foreign source refused with a failed row, another expert's
// conversation refused without a row, and a finance-profile task driven from create to complete.

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.hpp"
#include "experts/legal/legal_agent.hpp"
#include "store/sqlite.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;

class LegalRouteProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(program.register_account("legal@example.com")["ok"], true);
        for (const auto& [id, role] : {std::pair{"legal", "legal"}, std::pair{"manager", "store_manager"}}) {
            const Json saved = program.call("save_expert", {{"expert",
                                                             {{"id", id},
                                                              {"name", "专家"},
                                                              {"role", role},
                                                              {"description", "说明"},
                                                              {"avatarLabel", "专"},
                                                              {"status", "ready"}}}});
            ASSERT_EQ(saved["ok"], true) << saved.dump();
        }
        ASSERT_EQ(program.call("get_granted_tools", {{"expertId", "legal"}})["value"]["nuvra.legal_route"], true);
        // "c-legal" holds a user message with the contract; "c-shop" is the store manager's, with its own file.
        for (const auto& [conversation, expert, message, attachment] :
             {std::tuple{"c-legal", "legal", "m-legal", "a-contract"}, std::tuple{"c-shop", "manager", "m-shop", "a-shop"}}) {
            const Json saved = program.call("save_conversation", {{"conversation",
                                                                   {{"id", conversation},
                                                                    {"expertId", expert},
                                                                    {"title", "对话"},
                                                                    {"lastMessageAtMs", 1},
                                                                    {"unreadCount", 0},
                                                                    {"pinned", false}}}});
            ASSERT_EQ(saved["ok"], true) << saved.dump();
            const Json file{{"id", attachment},           {"messageId", message},   {"kind", "file"},
                            {"name", "合同.docx"},         {"mimeType", "application/msword"},
                            {"sizeBytes", 42},             {"cacheState", "cached"}, {"downloadStatus", "complete"},
                            {"loadPolicy", "full_on_demand"},      {"pinned", false},        {"createdAtMs", 1}};
            const Json stored = program.call("save_message", {{"message",
                                                               {{"id", message},
                                                                {"conversationId", conversation},
                                                                {"role", "user"},
                                                                {"kind", "text"},
                                                                {"content", "这是合同"},
                                                                {"status", "sent"},
                                                                {"createdAtMs", 1},
                                                                {"attachments", {file}}}}});
            ASSERT_EQ(stored["ok"], true) << stored.dump();
        }
    }

    void queue(const std::string& key, const std::string& text) {
        cloud.call(http::Method::Post, "/__control/replies",
                   {{"idempotencyKey", key}, {"body", {{"output_text", text}}}});
    }

    Json route(const std::string& task, const std::string& conversation, const std::string& prompt) {
        return program.call("route_legal_agent",
                            {{"userId", "local-user"},
                             {"expertId", "legal"},
                             {"taskId", task},
                             {"stepId", task + "-route"},
                             {"memoryEnabled", false},
                             {"request",
                              {{"conversationId", conversation},
                               {"prompt", prompt},
                               {"history", {{{"messageId", "m-legal"}, {"role", "user"}, {"content", "这是合同"}}}},
                               {"attachments",
                                {{{"name", "合同.docx"}, {"kind", "file"}, {"scope", "current"}, {"resourceKey", "a-contract"}},
                                 {{"name", "合同.docx"}, {"kind", "file"}, {"scope", "quoted"}, {"resourceKey", "a-shop"}}}}}}});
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
            "WHERE task_id = ?1 AND tool_id = 'nuvra.legal_route'");
        EXPECT_TRUE(statement);
        if (!statement) return {};
        statement->bind_all(task);
        std::vector<std::vector<std::string>> out;
        for (auto found = statement->step(); found && *found; found = statement->step())
            out.push_back({*statement->get<std::string>(0), *statement->get<std::string>(1),
                           *statement->get<std::string>(2)});
        return out;
    }

    static std::string legal_decision(Json keys, double confidence = 0.9) {
        return Json{{"route", "legal"},      {"needsVision", false}, {"sourceResourceKeys", std::move(keys)},
                    {"sourceMessageId", nullptr}, {"confidence", confidence}, {"requiresCurrentSources", false}}
            .dump();
    }

    test::TempDir home;
    test::LocalCloud cloud;
    test::HeadlessProgram program{home.path(), cloud.origin()};
};

TEST_F(LegalRouteProcess, RoutedTurnsAndTheirAuditRows) {
    // 1. A decision below the confidence floor is repaired once; the row completes with the repaired one.
    queue("task-a:legal-route", legal_decision({"a-contract"}, 0.5));
    queue("task-a:legal-route-repair", legal_decision({"a-contract"}));
    const Json first = route("task-a", "c-legal", "这份合同的违约条款对我们有利吗");
    ASSERT_EQ(first["ok"], true) << first.dump();
    EXPECT_EQ(first["value"].size(), 22u);
    EXPECT_EQ(first["value"]["route"], "legal");
    EXPECT_EQ(first["value"]["sourceResourceKeys"], Json({"a-contract"}));
    EXPECT_EQ(chat_keys(), (std::vector<std::string>{"task-a:legal-route", "task-a:legal-route-repair"}));
    auto rows = audit_rows("task-a");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "completed");
    EXPECT_EQ(Json::parse(rows[0][2]), first["value"]);

    // 2. The other conversation's file: refused, and the row failed.
    queue("task-b:legal-route", legal_decision({"a-shop"}));
    EXPECT_EQ(route("task-b", "c-legal", "把这两份合同对比一下"),
              Json({{"ok", false}, {"error", "invalid legal request: 法律资料不属于当前任务会话，请重新引用目标附件。"}}));
    rows = audit_rows("task-b");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ((std::vector<std::string>{rows[0][0], rows[0][1]}), (std::vector<std::string>{"failed", "INVALID_ARGUMENT"}));

    // 3. The store manager's conversation: refused before any row or model call.
    EXPECT_EQ(route("task-c", "c-shop", "这份合同有什么风险"),
              Json({{"ok", false}, {"error", "法律任务会话不属于当前员工。"}}));
    EXPECT_TRUE(audit_rows("task-c").empty());
    EXPECT_EQ(chat_keys().size(), 3u);

    // 4. Nothing queued: the stand-in's own answer is a contract-valid chat decision.
    const Json plain = route("task-d", "c-legal", "你好");
    ASSERT_EQ(plain["ok"], true) << plain.dump();
    EXPECT_EQ(plain["value"]["route"], "chat");
    EXPECT_TRUE(plain["value"]["reply"].is_string());
    EXPECT_EQ(chat_keys().back(), "task-d:legal-route");

    // 5. Nothing queued, a file asked for: the stand-in routes to a new document the contract accepts,
    // in the formats named (Word for a contract to draft), titled by the user's words and not the page's
    // note; a question about a contract stays a chat.
    struct Case {
        const char* prompt;
        Json formats;
        const char* title;
    };
    const std::string source_note = "\n【可用受控来源：current_user_agreement。仅在用户明确要求审查当前内置Nuvra用户协议时选择】";
    int task = 0;
    for (const Case& c : {Case{"帮我起草一份采购合同 Word 文档", {"docx"}, "采购合同"},
                          Case{"起草一份店铺代运营服务合同", {"docx"}, "店铺代运营服务合同"},
                          Case{"把采购合同的风险列成 Excel 表格", {"xlsx"}, "采购合同"},
                          Case{"合同里能约定逾期违约金吗", nullptr, nullptr}}) {
        const Json routed = route("task-e" + std::to_string(++task), "c-legal", c.prompt + source_note);
        ASSERT_EQ(routed["ok"], true) << c.prompt << ": " << routed.dump();
        if (!c.title) {
            EXPECT_EQ(routed["value"]["route"], "chat") << c.prompt;
            continue;
        }
        EXPECT_EQ(routed["value"]["route"], "document") << c.prompt;
        EXPECT_EQ(routed["value"]["documentAction"], "create") << c.prompt;
        EXPECT_EQ(routed["value"]["officeFormats"], c.formats) << c.prompt;
        EXPECT_EQ(routed["value"]["documentTitle"], c.title) << c.prompt;
    }
}

TEST_F(LegalRouteProcess, AFinanceTaskFromCreateToComplete) {
    const auto call = [&](const std::string& name, const Json& args) { return program.call(name, args); };
    const Json created = call("create_legal_task", {{"taskId", "fin-1"},
                                                    {"conversationId", "c-legal"},
                                                    {"expertId", "legal"},
                                                    {"title", "季度报表"},
                                                    {"action", "consult"},
                                                    {"profile", "finance"}});
    ASSERT_EQ(created["ok"], true) << created.dump();
    EXPECT_EQ(created["value"]["status"], "running");
    EXPECT_EQ(created["value"]["progress"], 10);
    const Json steps = created["value"]["steps"];
    ASSERT_GE(steps.size(), 3u) << steps.dump();
    EXPECT_EQ(steps[0]["status"], "completed");

    // A later phase before the earlier ones is refused and changes nothing.
    const std::string last = steps.back()["phase"];
    const Json early = call("advance_legal_task", {{"taskId", "fin-1"}, {"phase", last}, {"outcome", "start"}});
    EXPECT_EQ(early["ok"], false) << early.dump();
    EXPECT_NE(early["error"].get<std::string>().find("must complete before " + last), std::string::npos) << early.dump();
    EXPECT_EQ(call("complete_legal_task", {{"taskId", "fin-1"}})["ok"], false);

    Json snapshot;
    for (std::size_t i = 1; i < steps.size(); ++i) {
        const std::string phase = steps[i]["phase"];
        ASSERT_EQ(call("advance_legal_task", {{"taskId", "fin-1"}, {"phase", phase}, {"outcome", "start"}})["ok"], true)
            << phase;
        snapshot = call("advance_legal_task",
                        {{"taskId", "fin-1"}, {"phase", phase}, {"outcome", "complete"}, {"detail", "完成"}});
        ASSERT_EQ(snapshot["ok"], true) << phase << ": " << snapshot.dump();
    }
    const Json done = call("complete_legal_task", {{"taskId", "fin-1"}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["value"]["status"], "completed");
    EXPECT_EQ(call("get_legal_task", {{"taskId", "fin-1"}})["value"], done["value"]);
}

}  // namespace
}  // namespace nuvra
