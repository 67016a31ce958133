#include <gtest/gtest.h>


#include "ipc/dispatcher.hpp"
#include "store/commands.hpp"
#include "store/store_fixture.hpp"
#include "support/dispatch.hpp"
#include "support/fake_shell.hpp"
#include "tools/commands.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;

class ToolCommandsTest : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        register_tool_commands(table);
        register_conversation_commands(table);
        state.manage(store);
        ASSERT_TRUE(registry->register_tool(tool_registry::system_status_definition()));
        state.manage(registry);
    }
    void TearDown() override { runtime.async_pool.shutdown(); }

    std::string call(const std::string& name, const Json& args) {
        return test::dispatch(dispatcher, name, args);
    }

    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    ipc::CommandTable table;
    AppState state;
    test::FakeShell shell;
    ipc::Runtime runtime{2, 2};
    ipc::Dispatcher dispatcher{table, state, shell, runtime};
};

TEST_F(ToolCommandsTest, GrantsModesStatusAndEnvelopeThroughTheTable) {
    EXPECT_EQ(call("set_tool_grant", {{"expertId", "finance"}, {"toolId", "nuvra.web_search"}, {"enabled", false}}), "null");
    const auto granted = Json::parse(call("get_granted_tools", {{"expertId", "finance"}}));
    EXPECT_EQ(granted.size(), 14u);
    EXPECT_EQ(granted["nuvra.web_search"], false);

    EXPECT_EQ(call("get_execution_mode", {{"expertId", "finance"}}), R"("auto")");
    EXPECT_EQ(call("set_execution_mode", {{"expertId", "finance"}, {"mode", "answer"}}), "null");
    EXPECT_EQ(call("get_execution_mode", {{"expertId", "finance"}}), R"("answer")");
    EXPECT_EQ(call("run_system_status_tool", {{"expertId", "finance"}}), "error: execution mode does not allow tools");

    const auto status = Json::parse(call("run_system_status_tool", {{"expertId", "legal"}}));
    EXPECT_EQ(status["status"], "ok");
    EXPECT_EQ(status["registeredTools"], 1);

    const Json envelope{{"accountId", "a"}, {"expertId", "manager-1"}, {"template", "store_manager"},
                        {"conversationId", "c"}, {"taskId", "channel-9"}, {"entryPoint", "dingtalk"}, {"prompt", " "}};
    EXPECT_EQ(call("validate_employee_execution", {{"envelope", envelope}}), "error: 消息正文和附件不能同时为空。");
    auto with_prompt = envelope;
    with_prompt["prompt"] = "你好";
    EXPECT_EQ(call("validate_employee_execution", {{"envelope", with_prompt}}), "null");
}

TEST_F(ToolCommandsTest, SavingAnExpertSeedsItsDefaultGrants) {
    EXPECT_EQ(call("save_expert", {{"expert", {{"id", "manager-2"}, {"name", "店长"}, {"role", "运营"},
                                                {"description", ""}, {"avatarLabel", "店"}, {"status", "ready"}}}}),
              "null");
    EXPECT_EQ(value("SELECT COUNT(*) FROM expert_tool_grants WHERE expert_id = 'manager-2' AND enabled = 1"), "20");
}

}  // namespace
}  // namespace nuvra
