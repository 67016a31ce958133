#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "channels/channel_connector.hpp"
#include "host/credential_store.hpp"
#include "host/headless/headless_host.hpp"
#include "ipc/dispatcher.hpp"
#include "store/commands.hpp"
#include "store_fixture.hpp"
#include "support/dispatch.hpp"
#include "support/fake_shell.hpp"
#include "support/scripted_credentials.hpp"
#include "support/temp_home.hpp"
#include "tools/memory_plugin.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;

using test::ScriptedCredentialStore;

class ConversationCommandsTest : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        register_conversation_commands(table);
        state.manage(connector);
        state.manage(store);
        auto created = MemoryPluginService::create(memory_root.path() / "modules", NUVRA_TEST_RESOURCE_DIR,
                                                   memory_root.path() / "memory");
        ASSERT_TRUE(created) << created.error().display();
        memory = *created;
        state.manage(memory);
    }

    void TearDown() override { runtime.async_pool.shutdown(); }

    std::string call(const std::string& name, const Json& args = Json::object()) {
        return test::dispatch(dispatcher, name, args);
    }

    void save_expert(const std::string& id) {
        ASSERT_EQ(call("save_expert", {{"expert", {{"id", id},
                                                   {"name", "店长"},
                                                   {"role", "运营"},
                                                   {"description", ""},
                                                   {"avatarLabel", "店"},
                                                   {"status", "ready"}}}}),
                  "null");
    }

    void bind_bot(const std::string& id, const std::string& channel) {
        ASSERT_TRUE(exec("INSERT INTO channel_bot_bindings(expert_id, channel, external_bot_id, display_name, status, "
                         "created_at_ms, updated_at_ms) VALUES(?1, ?2, 'bot-' || ?1, 'Bot', 'connected', 0, 0)",
                         id, channel));
        ASSERT_TRUE(credentials->set(channel_bindings::kBotSecretService, channel + ":" + id, "s3cret"));
    }

    std::optional<std::string> secret(const std::string& account) {
        return credentials->get(channel_bindings::kBotSecretService, account).value();
    }

    std::string lifecycle(const std::string& id) { return value("SELECT lifecycle FROM experts WHERE id=?1", id); }

    std::shared_ptr<ScriptedCredentialStore> credentials = std::make_shared<ScriptedCredentialStore>();
    std::shared_ptr<ChannelConnectorService> connector = std::make_shared<ChannelConnectorService>(credentials);
    test::TempDir memory_root;
    std::shared_ptr<MemoryPluginService> memory;
    ipc::CommandTable table;
    AppState state;
    test::FakeShell shell;
    ipc::Runtime runtime{2, 2};
    ipc::Dispatcher dispatcher{table, state, shell, runtime};
};

using ExpertCommandsTest = ConversationCommandsTest;

TEST_F(ExpertCommandsTest, SaveListArchiveRestore) {
    EXPECT_EQ(call("get_experts"), "[]");
    EXPECT_EQ(call("save_expert"),
              "error: invalid args `expert` for command `save_expert`: command save_expert missing required key expert");
    EXPECT_EQ(call("save_expert", {{"expert", {"e1", "  ", "r", "", "", "ready"}}}),
              "error: invalid task: invalid expert record");
    save_expert("e1");
    EXPECT_EQ(call("get_experts"),
              R"([{"id":"e1","name":"店长","role":"运营","description":"","avatarLabel":"店","status":"ready","lifecycle":"active"}])");

    EXPECT_EQ(call("archive_expert", {{"expertId", "e1"}}), "null");
    EXPECT_EQ(lifecycle("e1"), "archived");
    EXPECT_EQ(call("restore_expert", {{"expertId", "e1"}}), "null");
    EXPECT_EQ(lifecycle("e1"), "active");
    EXPECT_EQ(call("restore_expert", {{"expertId", "e 1"}}), "error: invalid task: invalid expert id");
    EXPECT_EQ(call("archive_expert", {{"expertId", 5}}),
              "error: invalid args `expertId` for command `archive_expert`: invalid type: integer `5`, expected a string");

    ASSERT_EQ(call("delete_expert", {{"expertId", "e1"}}), "null");
    EXPECT_EQ(call("archive_expert", {{"expertId", "e1"}}), "error: expert not found: e1");
    EXPECT_EQ(call("restore_expert", {{"expertId", "e1"}}), "error: expert not found: e1");
    EXPECT_EQ(lifecycle("e1"), "deleted");
}

TEST_F(ExpertCommandsTest, DeleteRemovesTheBotSecretOnce) {
    save_expert("e1");
    save_expert("e2");
    bind_bot("e1", "wecom");
    bind_bot("e2", "wecom");
    ASSERT_TRUE(credentials->set(channel_bindings::kBotSecretService, "feishu:e1", "unbound"));

    EXPECT_EQ(call("delete_expert", {{"expertId", "e1"}}), "null");
    EXPECT_EQ(secret("wecom:e1"), std::nullopt);
    EXPECT_EQ(secret("feishu:e1"), "unbound");
    EXPECT_EQ(secret("wecom:e2"), "s3cret");
    EXPECT_EQ(value("SELECT group_concat(expert_id) FROM channel_bot_bindings"), "e2");
    EXPECT_EQ(lifecycle("e1"), "deleted");
    EXPECT_EQ(credentials->removals, 1);

    // The binding row is gone, so a second deletion does not try again.
    credentials->remove_failure = CredentialError{CredentialError::Kind::Failed, "locked"};
    EXPECT_EQ(call("delete_expert", {{"expertId", "e1"}}), "null");
    EXPECT_EQ(credentials->removals, 1);

    EXPECT_EQ(call("delete_expert", {{"expertId", "ghost"}}), "error: expert not found: ghost");
}

TEST_F(ExpertCommandsTest, DeleteForgetsTheExpertsMemoriesFirst) {
    save_expert("e1");
    save_expert("e2");
    for (const char* expert : {"e1", "e2"})
        ASSERT_TRUE(memory->remember_exchange("u1", expert, "以后回复都用表格", "好的"));
    EXPECT_EQ(call("delete_expert", {{"expertId", "e1"}}), "null");
    EXPECT_EQ(memory->list("u1", "e1").value()["results"].size(), 0u);
    EXPECT_EQ(memory->list("u1", "e2").value()["results"].size(), 1u);
}

TEST_F(ExpertCommandsTest, AMemoryFailureStopsTheDeletion) {
    save_expert("e1");
    bind_bot("e1", "wecom");
    // The shipped sidecar's test mode that dies with every request.
    ::setenv("NUVRA_MEMORY_FAULT", "die-twice", 1);
    const std::string answer = call("delete_expert", {{"expertId", "e1"}});
    ::unsetenv("NUVRA_MEMORY_FAULT");
    EXPECT_TRUE(answer.starts_with("error: memory plugin failed: memory sidecar exited after restart: ")) << answer;
    EXPECT_EQ(lifecycle("e1"), "active");
    EXPECT_EQ(secret("wecom:e1"), "s3cret");
    EXPECT_EQ(call("delete_expert", {{"expertId", "e1"}}), "null");
}

TEST_F(ExpertCommandsTest, SecretFailuresAreReportedAfterTheRowsAreGone) {
    struct Case {
        CredentialError failure;
        std::string expected;
    };
    const Case cases[] = {
        {{CredentialError::Kind::Failed, "the collection is locked"}, "error: 清理机器人系统凭据失败：the collection is locked"},
        {{CredentialError::Kind::Unavailable, "no session bus"}, "error: 无法打开系统凭据存储：no session bus"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "e" + std::to_string(++n);
        save_expert(id);
        bind_bot(id, "feishu");
        credentials->remove_failure = c.failure;
        EXPECT_EQ(call("delete_expert", {{"expertId", id}}), c.expected);
        EXPECT_EQ(lifecycle(id), "deleted");
        EXPECT_EQ(value("SELECT count(*) FROM channel_bot_bindings WHERE expert_id=?1", id), "0");
        EXPECT_EQ(secret("feishu:" + id), "s3cret");
    }
}

TEST_F(ExpertCommandsTest, APoisonedBindingLockRefusesArchiveAndDelete) {
    save_expert("e1");
    (void)connector->binding_lock.with_lock([] { throw std::runtime_error("a holder failed"); });
    EXPECT_EQ(call("archive_expert", {{"expertId", "e1"}}), "error: 机器人绑定锁不可用。");
    EXPECT_EQ(call("delete_expert", {{"expertId", "e1"}}), "error: 机器人绑定锁不可用。");
    EXPECT_EQ(lifecycle("e1"), "active");
    // Restoring does not take the lock.
    EXPECT_EQ(call("restore_expert", {{"expertId", "e1"}}), "null");
}

TEST_F(ConversationCommandsTest, ConversationsAndMessagesPage) {
    save_expert("e1");
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(call("save_conversation",
                       {{"conversation", {fmt::format("c{}", i), "e1", "标题", i, 0, i == 0}}}),
                  "null");
    }
    EXPECT_EQ(call("save_conversation", {{"conversation", {"c0", "e1", "again", 0, 0, false}}}),
              "error: database error: UNIQUE constraint failed: conversations.id");
    EXPECT_EQ(call("get_conversations", {{"expertId", "e1"}, {"limit", 2}}),
              R"({"items":[{"id":"c0","expertId":"e1","title":"标题","lastMessageAtMs":0,"unreadCount":0,"pinned":true},)"
              R"({"id":"c2","expertId":"e1","title":"标题","lastMessageAtMs":2,"unreadCount":0,"pinned":false}],)"
              R"("nextCursor":"0|2|c2","hasMore":true})");
    EXPECT_EQ(call("get_conversations", {{"expertId", "e1"}, {"cursor", "0|2|c2"}, {"limit", nullptr}}),
              R"({"items":[{"id":"c1","expertId":"e1","title":"标题","lastMessageAtMs":1,"unreadCount":0,"pinned":false}],)"
              R"("nextCursor":null,"hasMore":false})");
    EXPECT_EQ(call("get_conversations", {{"expertId", "e1"}, {"limit", 1.5}}),
              "error: invalid args `limit` for command `get_conversations`: invalid type: floating point `1.5`, "
              "expected u64");

    const Json message = {{"id", "m1"},      {"conversationId", "c1"}, {"role", "user"},
                          {"kind", "text"},  {"content", "你好"},       {"status", "sent"},
                          {"createdAtMs", 9}, {"attachments", Json::array()}};
    EXPECT_EQ(call("save_message", {{"message", message}}), "null");
    const auto changed = [](std::string conversation) {
        return std::pair<std::string, Json>("conversation-changed", Json{{"conversationId", std::move(conversation)}});
    };
    const auto told = [&] {
        std::vector<std::pair<std::string, Json>> events;
        for (const auto& event : shell.events()) events.emplace_back(event.name, event.payload);
        return events;
    };
    EXPECT_EQ(told(), (std::vector{changed("c1")}));
    EXPECT_EQ(call("get_messages", {{"conversationId", "c1"}, {"cursor", nullptr}, {"limit", nullptr}}),
              R"({"items":[{"id":"m1","conversationId":"c1","role":"user","kind":"text","content":"你好","status":"sent",)"
              R"("taskId":null,"createdAtMs":9,"attachments":[]}],"nextCursor":null,"hasMore":false})");
    EXPECT_EQ(call("get_messages", {{"conversationId", "c1"}, {"limit", -1}}),
              "error: invalid args `limit` for command `get_messages`: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(call("get_messages", {{"conversationId", "c1"}, {"cursor", ""}}),
              "error: invalid task: invalid pagination cursor");

    Json card = message;
    card["id"] = "card";
    card["role"] = "system";
    card["kind"] = "task_card";
    card["taskId"] = "task-1";
    EXPECT_EQ(call("save_internal_task_snapshot", {{"message", card}}), "null");
    EXPECT_EQ(call("save_internal_task_snapshot", {{"message", message}}),
              "error: invalid task: invalid internal task snapshot");
    // What was not stored is told to no page.
    Json elsewhere = message;
    elsewhere["conversationId"] = "c9";
    EXPECT_NE(call("save_message", {{"message", elsewhere}}), "null");
    EXPECT_EQ(told(), (std::vector{changed("c1"), changed("c1")}));

    EXPECT_EQ(call("get_legacy_task_tool_summary", {{"taskId", "task-1"}}), "null");
    EXPECT_EQ(call("get_legacy_task_tool_summary", {{"taskId", "task 1"}}), "error: invalid task: invalid task id");
}

TEST_F(ConversationCommandsTest, AnswerThroughTheHeadlessHost) {
    test::TempDir data_root;
    auto created = host::HeadlessHost::create(host::CoreParts{table, state, runtime, data_root.path() / "workspaces",
                                                              {"nuvra_ai_assistant"}});
    ASSERT_TRUE(created) << created.error();
    std::unique_ptr<host::HeadlessHost> headless = std::move(*created);
    host::Callbacks callbacks;
    callbacks.setup = [](const std::vector<std::string>&) -> std::expected<void, std::string> { return {}; };
    callbacks.main_destroyed = [] {};
    testing::internal::CaptureStdout();
    std::thread runner([&] { (void)headless->run(std::move(callbacks)); });

    httplib::Client client("127.0.0.1", headless->port());
    client.set_read_timeout(20, 0);
    const httplib::Headers auth = {{"Authorization", "Bearer " + headless->token()}};
    auto post = [&](const std::string& name, const Json& body) {
        auto response = client.Post(("/ipc/" + name).c_str(), auth, body.dump(), "application/json");
        return response ? Json::parse(response->body) : Json("no response");
    };
    const Json expert = {{"id", "e1"}, {"name", "店长"}, {"role", "运营"}, {"description", ""},
                         {"avatarLabel", ""}, {"status", "ready"}};
    EXPECT_EQ(post("save_expert", {{"expert", expert}}), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(post("archive_expert", {{"expertId", "e1"}}), (Json{{"ok", true}, {"value", nullptr}}));
    Json listed = expert;
    listed["lifecycle"] = "archived";
    EXPECT_EQ(post("get_experts", Json::object()), (Json{{"ok", true}, {"value", Json::array({listed})}}));
    EXPECT_EQ(post("get_messages", {{"conversationId", "c1"}, {"cursor", "x"}}),
              (Json{{"ok", false}, {"error", "invalid task: invalid pagination cursor"}}));

    headless->stop();
    runner.join();
    (void)testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace nuvra
