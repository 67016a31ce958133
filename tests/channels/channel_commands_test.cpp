// The channel commands through the dispatcher: the bot secret's order and failures around the binding
// row, and which reply files may leave for a platform.

#include <gtest/gtest.h>

#include "channel_fixture.hpp"
#include "channels/commands.hpp"
#include "core/app_paths.hpp"
#include "files/file_tools.hpp"
#include "ipc/dispatcher.hpp"
#include "support/dispatch.hpp"
#include "support/fake_shell.hpp"
#include "support/scripted_credentials.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

using test::ScriptedCredentialStore;

class ChannelCommandsTest : public test::ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        auto created = ChannelConnectorService::create(dir.path() / "modules", NUVRA_TEST_RESOURCE_DIR, journal,
                                                       secrets, workspaces);
        ASSERT_TRUE(created) << created.error();
        service = *created;
        stdfs::create_directories(workspaces);
        stdfs::create_directories(paths->cache_dir);
        paths->workspaces_dir = workspaces;
        auto files = FileToolService::create(dir.path() / "config", workspaces);
        ASSERT_TRUE(files);
        state.manage(store);
        state.manage(service);
        state.manage(paths);
        state.manage(*files);
        register_channel_commands(table);
        add_expert("old", "archived");
    }
    void TearDown() override {
        service->shutdown();
        runtime.async_pool.shutdown();
    }

    std::string call(const std::string& name, const Json& args = Json::object()) {
        return test::dispatch(dispatcher, name, args);
    }

    std::string save(const std::string& expert, const std::string& channel, const std::string& secret = "pw-1") {
        return call("save_channel_binding", {{"request",
                                              {{"expertId", expert},
                                               {"channel", channel},
                                               {"externalBotId", " bot-" + expert + " "},
                                               {"displayName", " 助手 "},
                                               {"secret", secret}}}});
    }

    std::optional<std::string> secret(const std::string& account) {
        return secrets->memory.get(channel_bindings::kBotSecretService, account).value();
    }

    // An assistant message of e1 with one attachment at `path`; a delivery d1 in processing.
    void reply_setup(const stdfs::path& path) {
        ASSERT_TRUE(exec("INSERT INTO conversations(id, expert_id, title, last_message_at_ms, created_at_ms, updated_at_ms) VALUES('c1', 'e1', 't', 0, 0, 0)"));
        ASSERT_TRUE(exec("INSERT INTO messages(id, conversation_id, role, kind, content, status, created_at_ms) "
                         "VALUES('m1', 'c1', 'assistant', 'file', '', 'sent', 0)"));
        ASSERT_TRUE(exec("INSERT INTO attachments(id, message_id, kind, name, mime_type, size_bytes, local_path, "
                         "cache_state, download_status, load_policy, pinned, created_at_ms, last_accessed_at_ms) "
                         "VALUES('a1', 'm1', 'file', 'r.txt', 'text/plain', 1, ?1, 'cached', 'complete', "
                         "'full_on_demand', 0, 0, 0)",
                         path.string()));
        ASSERT_TRUE(exec("INSERT INTO channel_message_deliveries(delivery_id, expert_id, status, created_at_ms, "
                         "updated_at_ms) VALUES('d1', 'e1', 'processing', 0, 0)"));
    }

    std::string reply_with_attachment() {
        return call("reply_channel_message", {{"expertId", "e1"},
                                              {"generation", 1},
                                              {"deliveryId", "d1"},
                                              {"text", "好的"},
                                              {"attachmentIds", {"a1"}}});
    }

    stdfs::path workspaces = dir.path() / "data" / "workspaces";
    std::shared_ptr<AppPaths> paths = std::make_shared<AppPaths>(AppPaths{.cache_dir = dir.path() / "data" / "cache"});
    std::shared_ptr<ScriptedCredentialStore> secrets = std::make_shared<ScriptedCredentialStore>();
    std::shared_ptr<ChannelConnectorService> service;
    test::ScopedEnv no_loopback{"NUVRA_CHANNEL_LOOPBACK", std::nullopt};
    ipc::CommandTable table;
    AppState state;
    test::FakeShell shell;
    ipc::Runtime runtime{2, 2};
    ipc::Dispatcher dispatcher{table, state, shell, runtime};
};

TEST_F(ChannelCommandsTest, ASaveKeepsTheSecretOnlyInTheCredentialStoreAndStartsTheBot) {
    const std::string saved = save("e1", "feishu", "pw-ABC-123");
    ASSERT_TRUE(saved.starts_with(R"({"expertId":"e1","channel":"feishu","externalBotId":"bot-e1","displayName":"助手","status":"disconnected")"))
        << saved;
    EXPECT_EQ(secret("feishu:e1"), "pw-ABC-123");
    EXPECT_TRUE(service->running_generation("e1"));
    EXPECT_EQ(call("get_channel_bindings").find("pw-ABC-123"), std::string::npos);

    // A rebind to another channel removes the old channel's secret.
    ASSERT_FALSE(save("e1", "wecom", "pw-2").starts_with("error"));
    EXPECT_EQ(secret("feishu:e1"), std::nullopt);
    EXPECT_EQ(secret("wecom:e1"), "pw-2");

    // Delete: the bot stops, the secret goes, then the row.
    EXPECT_EQ(call("delete_channel_binding", {{"expertId", "e1"}}), "true");
    EXPECT_FALSE(service->running_generation("e1"));
    EXPECT_EQ(secret("wecom:e1"), std::nullopt);
    EXPECT_EQ(call("get_channel_bindings"), "[]");
    EXPECT_EQ(call("delete_channel_binding", {{"expertId", "e1"}}), "false");
}

// The stored text of a failed connection only says to check and reconnect; the binding list says why
// the bot is not connected while the program keeps retrying it.
TEST_F(ChannelCommandsTest, ABindingInErrorSaysWhyItsBotIsNotConnected) {
    ASSERT_FALSE(save("e1", "feishu").starts_with("error"));
    const std::string unavailable = "飞书机器人在此环境不可用：本机无法连接飞书开放平台。";
    ASSERT_TRUE(wait_for(*service, "connection.error"));
    const Json bindings = Json::parse(call("get_channel_bindings"));
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0]["status"], "error");
    EXPECT_EQ(bindings[0]["lastError"], unavailable);
    EXPECT_EQ(value("SELECT last_error FROM channel_bot_bindings"), channel_binding_rows::kUnhealthyBindingError);
}

TEST_F(ChannelCommandsTest, SecretFailuresLeaveNothingHalfDone) {
    // A row that cannot be saved takes back the secret it wrote, or puts back the one before it.
    EXPECT_EQ(save("old", "dingtalk"), "error: invalid task: only active employees can bind a channel bot");
    EXPECT_EQ(secret("dingtalk:old"), std::nullopt);
    ASSERT_TRUE(secrets->memory.set(channel_bindings::kBotSecretService, "dingtalk:old", "kept"));
    EXPECT_TRUE(save("old", "dingtalk", "new").starts_with("error"));
    EXPECT_EQ(secret("dingtalk:old"), "kept");

    // A bot bound elsewhere is refused before any secret is written.
    ASSERT_FALSE(save("e1", "dingtalk").starts_with("error"));
    EXPECT_EQ(call("save_channel_binding", {{"request",
                                             {{"expertId", "e2"},
                                              {"channel", "dingtalk"},
                                              {"externalBotId", "bot-e1"},
                                              {"displayName", "x"},
                                              {"secret", "pw-e2"}}}}),
              "error: invalid task: 该机器人已绑定到“e1”，请先在该员工处解绑，或使用新的机器人。");
    EXPECT_EQ(secret("dingtalk:e2"), std::nullopt);

    const struct {
        Json request;
        std::string answer;
    } refused[] = {
        {{{"expertId", "e2"}, {"channel", "feishu"}, {"externalBotId", "  "}, {"displayName", "x"}, {"secret", "s"}},
         "error: 机器人ID不能为空。"},
        {{{"expertId", "e2"}, {"channel", "feishu"}, {"externalBotId", "b"}, {"displayName", ""}, {"secret", "s"}},
         "error: 机器人名称不能为空。"},
        {{{"expertId", "e2"}, {"channel", "feishu"}, {"externalBotId", "b"}, {"displayName", "x"}, {"secret", " "}},
         "error: 机器人密钥不能为空。"},
    };
    for (const auto& c : refused) EXPECT_EQ(call("save_channel_binding", {{"request", c.request}}), c.answer);

    // A keyring that refuses the secret: no row, and the error names no secret.
    secrets->set_failure = CredentialError{CredentialError::Kind::Failed, "keyring is locked"};
    EXPECT_EQ(save("e2", "feishu", "pw-e2"), "error: 保存机器人系统凭据失败：keyring is locked");
    EXPECT_EQ(call("get_failed_channel_deliveries", {{"expertId", "e2"}}), "[]");
    EXPECT_EQ(rows("SELECT expert_id FROM channel_bot_bindings"), (test::Rows{{"e1"}}));
    secrets->set_failure.reset();

    // A secret that cannot be removed keeps the row, so the unbinding can be tried again.
    secrets->remove_failure = CredentialError{CredentialError::Kind::Unavailable, "no keyring"};
    EXPECT_EQ(call("delete_channel_binding", {{"expertId", "e1"}}), "error: 无法打开系统凭据存储：no keyring");
    EXPECT_FALSE(service->running_generation("e1"));
    EXPECT_EQ(rows("SELECT expert_id FROM channel_bot_bindings"), (test::Rows{{"e1"}}));
    secrets->remove_failure.reset();
    EXPECT_EQ(call("delete_channel_binding", {{"expertId", "e1"}}), "true");
}

TEST_F(ChannelCommandsTest, OnlyFilesInsideTheDataRootOrAnAuthorizedRootMayLeave) {
    test::TempDir outside;
    ASSERT_TRUE(fs::write_file(outside.path() / "secret.txt", "x"));
    ASSERT_TRUE(fs::write_file(paths->cache_dir / "cached.txt", "x"));
    ASSERT_TRUE(fs::write_file(workspaces / "r.txt", "x"));
    stdfs::create_directories(workspaces / "sub");
    stdfs::create_symlink(outside.path() / "secret.txt", workspaces / "link.txt");
    const struct {
        stdfs::path path;
        std::string answer;
    } cases[] = {
        {outside.path() / "secret.txt", "error: 渠道附件文件不可用"},
        {workspaces / "sub" / ".." / ".." / ".." / stdfs::relative(outside.path() / "secret.txt", dir.path()),
         "error: 渠道附件文件不可用"},
        {workspaces / "link.txt", "error: 渠道附件文件不可用"},
        {workspaces / "sub", "error: invalid task: 渠道附件不是文件"},
        // Allowed files pass the check and then find no running bot.
        {workspaces / "sub" / ".." / "r.txt", "error: " + std::string(kSidecarGone)},
        {paths->cache_dir / "cached.txt", "error: " + std::string(kSidecarGone)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        ASSERT_TRUE(exec("DELETE FROM channel_message_deliveries"));
        ASSERT_TRUE(exec("DELETE FROM attachments"));
        ASSERT_TRUE(exec("DELETE FROM messages"));
        ASSERT_TRUE(exec("DELETE FROM conversations"));
        reply_setup(c.path);
        EXPECT_EQ(reply_with_attachment(), c.answer);
        // A refused file stores no reply; a reply that found no bot is kept, failed, for a resend.
        const bool stored = c.answer.ends_with(kSidecarGone);
        EXPECT_EQ(delivery_status("d1"), stored ? "failed" : "processing");
        EXPECT_EQ(call("get_failed_channel_deliveries", {{"expertId", "e1"}}).find("好的") != std::string::npos, stored);
    }
    // The kept reply goes back to processing on a resend and fails again while no bot runs.
    EXPECT_EQ(call("resend_channel_delivery", {{"expertId", "e1"}, {"deliveryId", "d1"}}),
              "error: " + std::string(kSidecarGone));
    EXPECT_EQ(delivery_status("d1"), "failed");
    EXPECT_EQ(call("resend_channel_delivery", {{"expertId", "e1"}, {"deliveryId", "nope"}}), "error: 没有可重发的失败回复。");
    EXPECT_EQ(call("reply_channel_message",
                   {{"expertId", "e1"}, {"generation", 1}, {"deliveryId", "../d1"}, {"text", "x"}}),
              "error: 渠道消息编号无效。");
}

TEST_F(ChannelCommandsTest, BeginNeedsTheRunningGeneration) {
    ASSERT_TRUE(journal->record("e1", 77, "message.received", {{"deliveryId", "m-1"}}));
    const std::string drained = call("drain_channel_events");
    EXPECT_EQ(drained, "[]");  // generation 77 does not run
    EXPECT_EQ(call("begin_channel_message", {{"expertId", "e1"}, {"generation", 77}, {"journalId", 1}}), "false");
    EXPECT_TRUE(call("begin_channel_message", {{"expertId", "e1"}, {"generation", -1}, {"journalId", 1}})
                    .starts_with("error: invalid args `generation`"));
}

}  // namespace
}  // namespace nuvra
