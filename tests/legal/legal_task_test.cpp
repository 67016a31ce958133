// The legal document tasks through their four commands, the plan's titles for both profiles, and the
// ownership check of legal requests.

#include <gtest/gtest.h>

#include "experts/legal/commands.hpp"
#include "experts/legal/legal_document_task.hpp"
#include "experts/legal/ownership.hpp"
#include "legal_store_fixture.hpp"
#include "ipc/dispatcher.hpp"
#include "store/store_fixture.hpp"
#include "support/dispatch.hpp"
#include "support/fake_shell.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
namespace ldt = legal_document_task;

class LegalTasks : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        state.manage(store);
        register_legal_commands(table);
        dispatcher = std::make_unique<ipc::Dispatcher>(table, state, shell, runtime);
    }
    void TearDown() override { runtime.async_pool.shutdown(); }

    Json call(const std::string& name, const Json& args) {
        const std::string answer = test::dispatch(*dispatcher, name, args);
        if (answer.starts_with("error: ")) return Json(answer.substr(7));
        return Json::parse(answer);
    }
    Json create(const std::string& id, const std::string& action, const Json& profile = nullptr) {
        return call("create_legal_task", {{"taskId", id}, {"conversationId", "c1"}, {"expertId", "e1"},
                                          {"title", "合同审查"}, {"action", action}, {"profile", profile}});
    }
    Json advance(const std::string& id, const std::string& phase, const std::string& outcome) {
        return call("advance_legal_task", {{"taskId", id}, {"phase", phase}, {"outcome", outcome}});
    }
    static std::vector<std::string> titles(const Json& snapshot) {
        std::vector<std::string> out;
        for (const Json& step : snapshot["steps"]) out.push_back(step["title"]);
        return out;
    }

    AppState state;
    ipc::CommandTable table;
    test::FakeShell shell;
    ipc::Runtime runtime{2, 2};
    std::unique_ptr<ipc::Dispatcher> dispatcher;
};

TEST_F(LegalTasks, TitlesOfBothProfiles) {
    EXPECT_EQ(titles(create("t-finance", "modify", "finance")),
              (std::vector<std::string>{"识别财务任务意图", "绑定财务数据或原文档", "检索财务知识库",
                                        "读取外部数据或补充现行资料", "制作财务文档正文", "校验财务文档和数据口径",
                                        "生成 Word 或 Excel 文件", "校验并保存文件", "保存财务任务结果"}));
    for (const Json& profile : {Json(nullptr), Json("legal"), Json("Finance"), Json(" finance")})
        EXPECT_EQ(titles(create("t-" + profile.dump(), "consult", profile))[1], "判断法律咨询意图") << profile;
    EXPECT_EQ(ldt::professional_step_title("finance", "reason", "整理文档摘要"), "财务分析与回复");
    EXPECT_EQ(create("t-bad", "Consult"), Json("invalid task: unsupported legal action: Consult"));
    EXPECT_EQ(call("get_legal_task", {{"taskId", "t-bad"}}), Json("task not found: t-bad"));
}

TEST_F(LegalTasks, ConsultFromCreateToComplete) {
    const Json created = create("t1", "consult");
    // Its card shows in every page that has the conversation open.
    ASSERT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(shell.events()[0].name, "conversation-changed");
    EXPECT_EQ(shell.events()[0].payload, (Json{{"conversationId", "c1"}}));
    EXPECT_EQ(created, (Json{{"taskId", "t1"},
                             {"action", "consult"},
                             {"status", "running"},
                             {"progress", 10},
                             {"currentPhase", "classify"},
                             {"steps", created["steps"]},
                             {"stoppedWithProgram", false}}));
    // Keys in declared order on the wire.
    EXPECT_TRUE(test::dispatch(*dispatcher, "get_legal_task", {{"taskId", "t1"}})
                    .starts_with(R"({"taskId":"t1","action":"consult","status":"running","progress":10,)"
                                 R"("currentPhase":"classify","steps":[{"phase":"classify","title":)"));
    EXPECT_EQ(created["steps"][0], (Json{{"phase", "classify"}, {"title", "识别咨询意图"}, {"status", "completed"}}));

    EXPECT_EQ(advance("t1", "classify", "start"),
              Json("invalid task: classification is completed atomically when the task is created"));
    EXPECT_EQ(advance("t1", "draft", "start"), Json("invalid task: phase draft does not belong to legal action consult"));
    EXPECT_EQ(advance("t1", "route", "Start"), Json("invalid task: unsupported legal task outcome: Start"));
    EXPECT_EQ(advance("t1", "web", "skip"), Json("invalid task: legal task phase route must complete before web"));
    EXPECT_EQ(advance("t1", "route", "complete"), Json("invalid task state transition: queued -> completed"));
    EXPECT_EQ(call("complete_legal_task", {{"taskId", "t1"}}),
              Json("invalid task: legal task cannot complete before phase route"));

    const std::vector<std::pair<std::string, int>> expected{{"route", 33}, {"knowledge", 47}, {"web", 61},
                                                            {"reason", 75}, {"persist", 90}};
    for (const auto& [phase, start] : expected) {
        EXPECT_EQ(advance("t1", phase, "start")["progress"], start) << phase;
        const Json done = advance("t1", phase, "complete");
        EXPECT_EQ(done["progress"], start + 5) << phase;
        EXPECT_EQ(done["currentPhase"], phase);
    }
    EXPECT_EQ(advance("t1", "persist", "start"), Json("invalid task state transition: completed -> running"));
    const Json completed = call("complete_legal_task", {{"taskId", "t1"}});
    EXPECT_EQ(completed["status"], "completed");
    EXPECT_EQ(completed["progress"], 100);
    EXPECT_EQ(completed["currentPhase"], "persist");
}

TEST_F(LegalTasks, ClarifyModifyProgressAndFailure) {
    create("t-c", "clarify");
    EXPECT_EQ(advance("t-c", "clarify", "start")["progress"], 90);
    EXPECT_EQ(advance("t-c", "clarify", "complete")["progress"], 95);
    EXPECT_EQ(call("complete_legal_task", {{"taskId", "t-c"}})["progress"], 100);

    create("t-m", "modify");
    EXPECT_EQ(advance("t-m", "source", "skip")["progress"], 28);
    const Json started = advance("t-m", "knowledge", "start");
    EXPECT_EQ(started["progress"], 33);
    const Json failed = advance("t-m", "knowledge", "fail");
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_EQ(failed["stoppedWithProgram"], false);
    EXPECT_EQ(failed["progress"], 33);
    EXPECT_EQ(failed["steps"][2]["status"], "failed");
    EXPECT_EQ(advance("t-m", "web", "start"), Json("invalid task: legal task phase knowledge must complete before web"));
    EXPECT_EQ(call("complete_legal_task", {{"taskId", "t-m"}}),
              Json("invalid task: legal task cannot complete before phase knowledge"));
}

// The program stopped during a phase: its next start fails the task, and the task says why, until a page
// takes it up again.
TEST_F(LegalTasks, ATaskThatTheProgramStoppedInSaysSo) {
    create("t-k", "consult");
    advance("t-k", "route", "start");
    ASSERT_TRUE(task_engine::recover_interrupted_tasks(*store));
    const Json stopped = call("get_legal_task", {{"taskId", "t-k"}});
    EXPECT_EQ(stopped["status"], "failed");
    EXPECT_EQ(stopped["steps"][1]["status"], "failed");
    EXPECT_EQ(stopped["stoppedWithProgram"], true);
    // One that ended otherwise, before or after such a start, does not.
    create("t-d", "consult");
    advance("t-d", "route", "start");
    advance("t-d", "route", "fail");
    ASSERT_TRUE(task_engine::recover_interrupted_tasks(*store));
    EXPECT_EQ(call("get_legal_task", {{"taskId", "t-d"}})["stoppedWithProgram"], false);
}

TEST_F(LegalTasks, CheckpointsAndStepReads) {
    ASSERT_TRUE(task_engine::create_task(*store, NewTask{.id = "plain", .conversation_id = "c1", .expert_id = "e1",
                                                         .title = "t", .steps = {{"plain-classify", "s"}}}));
    EXPECT_EQ(call("get_legal_task", {{"taskId", "plain"}}), Json("invalid task: legal task action is missing"));
    ASSERT_TRUE(exec("UPDATE tasks SET checkpoint_json = '{\"action\":3}' WHERE id = 'plain'"));
    EXPECT_EQ(call("get_legal_task", {{"taskId", "plain"}}), Json("invalid task: unsupported legal action: "));
    ASSERT_TRUE(exec("UPDATE tasks SET checkpoint_json = '{\"action\":\"read\"}' WHERE id = 'plain'"));
    const Json snapshot = call("get_legal_task", {{"taskId", "plain"}});
    EXPECT_EQ(snapshot["currentPhase"], "classify");
    EXPECT_EQ(ldt::stored_step_status(*store, "plain", "read").error().display(),
              "legal task step not found: plain-read");
    EXPECT_TRUE(ldt::ensure_prior_steps_completed(*store, "plain", LegalAction::Read, 0));
}

class LegalOwnership : public test::LegalStoreTest {
protected:
    std::string check(std::string expert, std::vector<std::string> attachments, std::optional<std::string> message) {
        auto owned = validate_legal_resource_ownership(*store, expert, "c1", attachments, message);
        return owned ? "ok" : owned.error();
    }
};

TEST_F(LegalOwnership, ConversationAttachmentsAndMessage) {
    EXPECT_EQ(check(kLegal, {}, std::nullopt), "ok");
    EXPECT_EQ(check(kLegal, {"a1"}, "m1"), "ok");
    EXPECT_EQ(check(kOther, {"a1"}, "m1"), "法律任务会话不属于当前员工。");
    EXPECT_EQ(check(kLegal, {"a1", "a2"}, "m1"), "法律资料不属于当前任务会话，请重新引用目标附件。");
    EXPECT_EQ(check(kLegal, {"a1"}, "m-sys"), "法律任务引用的原消息不属于当前会话。");
    EXPECT_EQ(check(kLegal, {}, "m2"), "法律任务引用的原消息不属于当前会话。");
}

}  // namespace
}  // namespace nuvra
