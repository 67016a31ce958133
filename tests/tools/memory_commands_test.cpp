#include <gtest/gtest.h>


#include "app/startup.hpp"
#include "host/credential_store.hpp"
#include "ipc/dispatcher.hpp"
#include "memory_fixture.hpp"
#include "support/dispatch.hpp"
#include "support/fake_shell.hpp"
#include "tools/memory_commands.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;

// The memory commands over a state that start-up filled, as the page reaches them.
class MemoryCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv(test::SidecarFault::kName);
        register_memory_commands(table);
        start();
    }
    void TearDown() override { runtime.async_pool.shutdown(); }

    // Start-up over the temporary home; a second call is the next run of the program.
    void start() {
        state = std::make_unique<AppState>();
        dispatcher = std::make_unique<ipc::Dispatcher>(table, *state, shell, runtime);
        auto started = startup::run_setup(*state, shell, {std::make_shared<MemoryCredentialStore>()}, {});
        ASSERT_TRUE(started) << started.error();
    }

    std::string call(const std::string& name, const Json& args = Json::object()) {
        return test::dispatch(*dispatcher, name, args);
    }

    Json memories(const std::string& user, const std::string& expert) {
        const std::string listed = call("get_memories", {{"userId", user}, {"expertId", expert}});
        return Json::parse(listed, nullptr, false)["results"];
    }

    test::TempHome home;
    test::FakeShell shell;
    ipc::CommandTable table;
    ipc::Runtime runtime{2, 2};
    std::unique_ptr<AppState> state;
    std::unique_ptr<ipc::Dispatcher> dispatcher;
};

TEST_F(MemoryCommandsTest, RememberRecallListDeleteClearAndSurviveARestart) {
    EXPECT_EQ(call("remember_employee_exchange", {{"userId", "u1"}, {"expertId", "e1"}, {"prompt", "你好"}, {"reply", "你好"}}),
              R"({"results":[],"skipped":"low_value"})");
    const Json added = Json::parse(call("remember_employee_exchange", {{"userId", "u1"},
                                                                       {"expertId", "e1"},
                                                                       {"prompt", "以后报表都用人民币"},
                                                                       {"reply", "好的"}}));
    EXPECT_EQ(added["results"][0]["memory"], "用户偏好与长期约束：以后报表都用人民币");
    ASSERT_NE(call("remember_employee_exchange", {{"userId", "u1"}, {"expertId", "e1"}, {"prompt", "整理上周退货原因"}, {"reply", "## 结论\n物流破损最多"}}).rfind("error", 0), 0u);

    EXPECT_EQ(call("search_employee_memory", {{"userId", "u1"}, {"expertId", "e1"}, {"query", "报表用什么币种"}}),
              Json("以下是当前用户与当前分身的本地历史记忆。仅在与本次问题相关时使用，不要声称它们来自知识库：\n"
                   "- 用户偏好与长期约束：以后报表都用人民币").dump());
    EXPECT_EQ(call("search_employee_memory", {{"userId", "u1"}, {"expertId", "e1"}, {"query", "zzz"}}), "null");

    // The next run of the program finds what the last one stored.
    start();
    Json listed = memories("u1", "e1");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["memory"], "历史需求：整理上周退货原因\n处理摘要：物流破损最多");
    EXPECT_EQ(Json::parse(call("memory_health")), (Json{{"status", "ok"}, {"agents", 1}, {"memories", 2}}));

    const std::string id = listed[0]["id"];
    EXPECT_EQ(call("delete_memory", {{"userId", "u1"}, {"expertId", "e1"}, {"memoryId", id}}),
              (Json{{"deleted", true}, {"id", id}}.dump()));
    EXPECT_EQ(memories("u1", "e1").size(), 1u);
    EXPECT_EQ(call("clear_memories", {{"userId", "u1"}, {"expertId", "e1"}}), R"({"deleted":1})");
    EXPECT_EQ(memories("u1", "e1").size(), 0u);
}

TEST_F(MemoryCommandsTest, BlankSearchesAndBadArgumentsAnswerWithoutTheSidecar) {
    // Were the sidecar asked, this one would fail the request.
    test::SidecarFault fault("die-twice");
    EXPECT_EQ(call("search_employee_memory", {{"userId", "u1"}, {"expertId", "e1"}, {"query", "   "}}), "null");
    EXPECT_EQ(call("search_employee_memory", {{"userId", " "}, {"expertId", "e1"}, {"query", "价格"}}), "null");
    EXPECT_EQ(call("get_memories", {{"userId", "u1"}, {"expertId", "专家"}}), "error: invalid memory request: invalid expertId");
    EXPECT_EQ(call("delete_memory", {{"userId", "u1"}, {"expertId", "e1"}, {"memoryId", "a/b"}}),
              "error: invalid memory request: invalid memoryId");
    EXPECT_EQ(call("clear_memories", {{"userId", "u1"}}),
              "error: invalid args `expertId` for command `clear_memories`: command clear_memories missing required key expertId");
    EXPECT_TRUE(call("memory_health").starts_with("error: memory plugin failed: memory sidecar exited after restart: "));
}

TEST_F(MemoryCommandsTest, OldRawExchangesAreShownAndRecalledThroughTheirSummary) {
    auto memory = state->find<MemoryPluginService>();
    ASSERT_TRUE(memory);
    for (const char* raw : {"用户：以后报表都用表格\n助手：好的", "用户：你好\n助手：你好！有什么可以帮你"}) {
        ASSERT_TRUE(memory->call({{"action", "add"}, {"userId", "u1"}, {"agentId", "e1"}, {"content", raw}}));
    }
    const Json listed = memories("u1", "e1");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["memory"], "用户偏好与长期约束：以后报表都用表格");
    EXPECT_EQ(call("search_employee_memory", {{"userId", "u1"}, {"expertId", "e1"}, {"query", "报表 你好"}}),
              Json("以下是当前用户与当前分身的本地历史记忆。仅在与本次问题相关时使用，不要声称它们来自知识库：\n"
                   "- 用户偏好与长期约束：以后报表都用表格").dump());

    // A list reply without results reaches the page unchanged.
    test::SidecarFault fault("missing-result");
    start();
    EXPECT_EQ(call("get_memories", {{"userId", "u1"}, {"expertId", "e1"}}), "null");
}

}  // namespace
}  // namespace nuvra
