// A bound bot in the real program (headless host, local cloud, loopback bot folder): binding, a message
// with a picture claimed and answered with a file into the outbox, a failed reply resent, a restart that
// interrupts what the killed process left, and an unbinding that stops the sidecar.

#include <gtest/gtest.h>

#include <thread>

#include "channel_fixture.hpp"
#include "cloud/cloud_fixture.hpp"
#include "common/crypto.hpp"
#include "common/process.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

Json ok(const Json& answer) {
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["value"];
}

// Drains until an event of `type` for `delivery` (or any, when empty) arrives.
Json wait_for(const test::HeadlessProgram& program, std::string_view type, std::string_view delivery = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const Json& event : ok(program.call("drain_channel_events")))
            if (event["eventType"] == type && (delivery.empty() || event["payload"].value("deliveryId", "") == delivery))
                return event;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no " << type << " event";
    return Json::object();
}

std::string sql(const stdfs::path& database, const std::string& query) {
    auto run = process::run({"sqlite3", database.string(), query}, {}, std::chrono::seconds(20));
    EXPECT_TRUE(run && run->status.success());
    return run ? run->stdout_text : std::string();
}

bool runs_python(pid_t program) {
    for (const pid_t child : process::descendants(program)) {
        auto comm = fs::read_file("/proc/" + std::to_string(child) + "/cmdline");
        if (comm && comm->find("channel-sidecar.py") != std::string::npos) return true;
    }
    return false;
}

TEST(ChannelProcess, ABoundBotAnswersResendsSurvivesARestartAndStopsWhenUnbound) {
    test::TempDir dir;
    const stdfs::path home = stdfs::canonical(dir.path());
    const stdfs::path root = home / "Library" / "Application Support" / "OrvaneEcommerceAssistant";
    const stdfs::path bot = home / "loopback" / "dingtalk" / "legal-bot";
    stdfs::create_directories(bot / "inbox");
    ASSERT_TRUE(fs::write_file(bot / "inbox" / "contract.png", "PNG-BYTES"));
    ASSERT_TRUE(fs::write_file(bot / "secret.sha256", crypto::sha256_hex("bot-secret-1")));
    auto message = [&](const std::string& id, const std::string& text, Json media = Json::array()) {
        ASSERT_TRUE(fs::write_file(bot / "inbox" / (id + ".json"),
                                   Json{{"messageId", id}, {"senderId", "u1"}, {"text", text}, {"media", media}}.dump()));
    };
    test::ScopedEnv loopback{"NUVRA_CHANNEL_LOOPBACK", (home / "loopback").string()};
    test::ScopedEnv no_fault{"NUVRA_CHANNEL_FAULT", std::nullopt};
    test::LocalCloud cloud;

    {
        test::HeadlessProgram program(home, cloud.origin());
        ok(program.call("save_expert", {{"expert", {{"id", "legal"}, {"name", "法务专家"}, {"role", "法务"},
                                                    {"description", ""}, {"avatarLabel", "法"}, {"status", "ready"}}}}));
        const Json saved = ok(program.call(
            "save_channel_binding", {{"request", {{"expertId", "legal"}, {"channel", "dingtalk"}, {"externalBotId", "legal-bot"},
                                                  {"displayName", "法务机器人"}, {"secret", "bot-secret-1"}}}}));
        EXPECT_EQ(saved["status"], "disconnected");
        wait_for(program, "connection.ready");
        EXPECT_EQ(ok(program.call("get_channel_bindings"))[0]["status"], "connected");

        // A message with a picture, claimed once.
        message("msg-1", "帮我看看这份合同", {"contract.png"});
        const Json received = wait_for(program, "message.received", "msg-1");
        EXPECT_EQ(received["expertId"], "legal");
        EXPECT_EQ(received["payload"]["channel"], "dingtalk");
        ASSERT_EQ(received["payload"]["mediaPaths"].size(), 1u);
        const stdfs::path picture = received["payload"]["mediaPaths"][0].get<std::string>();
        EXPECT_EQ(picture.parent_path(), root / "workspaces" / "channel-inbox" / crypto::sha256_hex("legal"));
        EXPECT_EQ(*fs::read_file(picture), "PNG-BYTES");
        const Json claim{{"expertId", "legal"}, {"generation", received["generation"]}, {"journalId", received["journalId"]}};
        EXPECT_EQ(ok(program.call("begin_channel_message", claim)), true);
        EXPECT_EQ(ok(program.call("begin_channel_message", claim)), false);

        // The reply with a file of the expert's answer lands in the outbox.
        const stdfs::path report = root / "workspaces" / "task-1" / "审查意见.txt";
        stdfs::create_directories(report.parent_path());
        ASSERT_TRUE(fs::write_file(report, "意见"));
        ok(program.call("save_conversation", {{"conversation", {{"id", "c-1"}, {"expertId", "legal"}, {"title", "对话"},
                                                                {"lastMessageAtMs", 1}, {"unreadCount", 0}, {"pinned", false}}}}));
        ok(program.call("save_message",
                        {{"message", {{"id", "m-1"}, {"conversationId", "c-1"}, {"role", "assistant"}, {"kind", "file"},
                                      {"content", "审查完成"}, {"status", "sent"}, {"createdAtMs", 1},
                                      {"attachments", {{{"id", "att-1"}, {"messageId", "m-1"}, {"kind", "file"},
                                                        {"name", "审查意见.txt"}, {"mimeType", "text/plain"},
                                                        {"sizeBytes", 6}, {"localPath", report.string()},
                                                        {"cacheState", "cached"}, {"downloadStatus", "complete"},
                                                        {"loadPolicy", "full_on_demand"}, {"pinned", false},
                                                        {"createdAtMs", 1}}}}}}}));
        EXPECT_EQ(ok(program.call("reply_channel_message", {{"expertId", "legal"}, {"generation", received["generation"]},
                                                            {"deliveryId", "msg-1"}, {"text", "审查完成"},
                                                            {"attachmentIds", {"att-1"}}})),
                  nullptr);
        wait_for(program, "delivery.completed", "msg-1");
        const Json outbox = Json::parse(*fs::read_file(bot / "outbox" / "msg-1.json"));
        EXPECT_EQ(outbox["text"], "审查完成");
        EXPECT_EQ(outbox["attachments"][0]["name"], "审查意见.txt");
        EXPECT_EQ(outbox["attachments"][0]["sha256"], crypto::sha256_hex("意见"));
        EXPECT_EQ(*fs::read_file(bot / "outbox" / "msg-1" / "审查意见.txt"), "意见");

        // A reply the platform refuses is listed and resent.
        ASSERT_TRUE(fs::write_file(bot / "fault", "fail-delivery"));
        message("msg-2", "第二条");
        const Json second = wait_for(program, "message.received", "msg-2");
        EXPECT_EQ(ok(program.call("begin_channel_message", {{"expertId", "legal"}, {"generation", second["generation"]},
                                                            {"journalId", second["journalId"]}})),
                  true);
        ok(program.call("reply_channel_message",
                        {{"expertId", "legal"}, {"generation", second["generation"]}, {"deliveryId", "msg-2"}, {"text", "收到"}}));
        wait_for(program, "delivery.failed", "msg-2");
        const Json failed = ok(program.call("get_failed_channel_deliveries", {{"expertId", "legal"}}));
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0]["deliveryId"], "msg-2");
        EXPECT_EQ(failed[0]["responseText"], "收到");
        stdfs::remove(bot / "fault");
        EXPECT_EQ(ok(program.call("resend_channel_delivery", {{"expertId", "legal"}, {"deliveryId", "msg-2"}})), nullptr);
        wait_for(program, "delivery.completed", "msg-2");
        EXPECT_EQ(ok(program.call("get_failed_channel_deliveries", {{"expertId", "legal"}})), Json::array());

        // An unbinding stops the sidecar; binding again starts a new one.
        EXPECT_TRUE(runs_python(program.pid()));
        EXPECT_EQ(ok(program.call("delete_channel_binding", {{"expertId", "legal"}})), true);
        EXPECT_FALSE(runs_python(program.pid()));
        EXPECT_EQ(ok(program.call("get_channel_bindings")), Json::array());
        ok(program.call("save_channel_binding",
                        {{"request", {{"expertId", "legal"}, {"channel", "dingtalk"}, {"externalBotId", "legal-bot"},
                                      {"displayName", "法务机器人"}, {"secret", "bot-secret-1"}}}}));
        wait_for(program, "connection.ready");

        // One message left pending and one claimed but unanswered when the process dies.
        message("msg-3", "第三条");
        wait_for(program, "message.received", "msg-3");
        message("msg-4", "第四条");
        const Json fourth = wait_for(program, "message.received", "msg-4");
        EXPECT_EQ(ok(program.call("begin_channel_message", {{"expertId", "legal"}, {"generation", fourth["generation"]},
                                                            {"journalId", fourth["journalId"]}})),
                  true);
        EXPECT_EQ(program.log().find("bot-secret-1"), std::string::npos);
        program.kill_now();
    }
    const stdfs::path database = root / "data" / "nuvra.db";
    {
        test::HeadlessProgram program(home, cloud.origin());
        EXPECT_EQ(sql(database, "SELECT json_extract(payload_json,'$.deliveryId'), state FROM channel_event_journal "
                                "WHERE json_extract(payload_json,'$.deliveryId') IN ('msg-3','msg-4') ORDER BY id"),
                  "msg-3|interrupted\nmsg-4|consumed\n");
        EXPECT_EQ(sql(database, "SELECT delivery_id, status FROM channel_message_deliveries ORDER BY delivery_id"),
                  "msg-1|completed\nmsg-2|completed\nmsg-4|failed\n");
        // The restore finds the binding; this run keeps its secrets in memory, so the last run's is gone.
        const Json missing = wait_for(program, "connection.error");
        EXPECT_EQ(missing["payload"]["message"], "机器人密钥缺失，请解绑后重新绑定。");
        // The restore reports the bot before it writes its closing line.
        const auto restored = [&] {
            return program.log().find("[startup] channel restore completed in ") != std::string::npos;
        };
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             !restored() && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(restored());
        EXPECT_EQ(ok(program.call("delete_channel_binding", {{"expertId", "legal"}})), true);
    }
    EXPECT_EQ(sql(database, "SELECT count(*) FROM channel_bot_bindings"), "0\n");
    const std::string bytes = *fs::read_file(database);
    EXPECT_EQ(bytes.find("bot-secret-1"), std::string::npos);
}

}  // namespace
}  // namespace nuvra
