// Bound bots in the real program (headless host, local cloud, loopback bot folders): binding, a message
// with a picture claimed and answered with a file into the outbox, a failed reply resent, a restart that
// interrupts what the killed process left, and an unbinding that stops the sidecar; two bots sent the
// same message id, replies owed while a killed sidecar comes back, a reply that goes out once wherever the
// program or its sidecar is killed, a confirmed reply kept across a restart with no page, links planted
// in the outbox, inbox files a bot cannot take (unreadable, too large, pipes and links), and sidecars
// that end quietly on a signal; a message answered once whatever ends and whichever expert the bot serves
// later, and a reply owed across two restarts.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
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

// An answer of `expert` with `file` attached, saved as the page saves it; the attachment's id.
std::string save_answer_with_file(const test::HeadlessProgram& program, const std::string& expert,
                                  const std::string& message_id, const stdfs::path& file) {
    const std::string conversation = "c-" + expert;
    const std::string attachment = "att-" + message_id;
    ok(program.call("save_conversation", {{"conversation", {{"id", conversation}, {"expertId", expert}, {"title", "对话"},
                                                            {"lastMessageAtMs", 1}, {"unreadCount", 0}, {"pinned", false}}}}));
    ok(program.call("save_message",
                    {{"message", {{"id", message_id}, {"conversationId", conversation}, {"role", "assistant"},
                                  {"kind", "file"}, {"content", "见附件"}, {"status", "sent"}, {"createdAtMs", 1},
                                  {"attachments", {{{"id", attachment}, {"messageId", message_id}, {"kind", "file"},
                                                    {"name", file.filename().string()}, {"mimeType", "text/plain"},
                                                    {"sizeBytes", stdfs::file_size(file)}, {"localPath", file.string()},
                                                    {"cacheState", "cached"}, {"downloadStatus", "complete"},
                                                    {"loadPolicy", "full_on_demand"}, {"pinned", false},
                                                    {"createdAtMs", 1}}}}}}}));
    return attachment;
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
        test::put_in_inbox(bot, id + ".json", Json{{"messageId", id}, {"senderId", "u1"}, {"text", text}, {"media", media}}.dump());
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
        Json received = wait_for(program, "message.received", "msg-1");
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
        const std::string attachment = save_answer_with_file(program, "legal", "m-1", report);
        EXPECT_EQ(ok(program.call("reply_channel_message", {{"expertId", "legal"}, {"generation", received["generation"]},
                                                            {"deliveryId", "msg-1"}, {"text", "审查完成"},
                                                            {"attachmentIds", {attachment}}})),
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
        Json second = wait_for(program, "message.received", "msg-2");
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
        Json fourth = wait_for(program, "message.received", "msg-4");
        EXPECT_EQ(ok(program.call("begin_channel_message", {{"expertId", "legal"}, {"generation", fourth["generation"]},
                                                            {"journalId", fourth["journalId"]}})),
                  true);
        // And one whose reply the bot took and had not confirmed.
        message("msg-5", "第五条");
        Json fifth = wait_for(program, "message.received", "msg-5");
        EXPECT_EQ(ok(program.call("begin_channel_message", {{"expertId", "legal"}, {"generation", fifth["generation"]},
                                                            {"journalId", fifth["journalId"]}})),
                  true);
        ASSERT_TRUE(fs::write_file(bot / "fault", "no-result"));
        ok(program.call("reply_channel_message",
                        {{"expertId", "legal"}, {"generation", fifth["generation"]}, {"deliveryId", "msg-5"}, {"text", "第五条的回复"}}));
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             !stdfs::exists(bot / "outbox" / "msg-5.json") && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(stdfs::exists(bot / "outbox" / "msg-5.json"));
        // The platform took it.
        stdfs::remove(bot / "outbox" / "msg-5.json");
        stdfs::remove(bot / "fault");
        EXPECT_EQ(program.log().find("bot-secret-1"), std::string::npos);
        program.kill_now();
    }
    const stdfs::path database = root / "data" / "nuvra.db";
    {
        test::HeadlessProgram program(home, cloud.origin());
        EXPECT_EQ(sql(database, "SELECT json_extract(payload_json,'$.deliveryId'), state FROM channel_event_journal "
                                "WHERE json_extract(payload_json,'$.deliveryId') IN ('msg-3','msg-4') ORDER BY id"),
                  "msg-3|pending\nmsg-4|consumed\n");
        EXPECT_EQ(sql(database, "SELECT delivery_id, status FROM channel_message_deliveries ORDER BY delivery_id"),
                  "msg-1|completed\nmsg-2|completed\nmsg-4|failed\nmsg-5|failed\n");
        // The restore finds the binding; this run keeps its secrets in memory, so the last run's is gone.
        Json missing = wait_for(program, "connection.error");
        EXPECT_EQ(missing["payload"]["message"], "机器人密钥缺失，请解绑后重新绑定。");
        // The restore reports the bot before it writes its closing line.
        const auto restored = [&] {
            return program.log().find("[startup] channel restore completed in ") != std::string::npos;
        };
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             !restored() && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(restored());
        // Bound again with its secret, the bot is sent the reply the killed process never saw confirmed:
        // it delivered that one already, so it confirms it without sending it again.
        ok(program.call("save_channel_binding",
                        {{"request", {{"expertId", "legal"}, {"channel", "dingtalk"}, {"externalBotId", "legal-bot"},
                                      {"displayName", "法务机器人"}, {"secret", "bot-secret-1"}}}}));
        wait_for(program, "delivery.completed", "msg-5");
        EXPECT_FALSE(stdfs::exists(bot / "outbox" / "msg-5.json"));
        // The message nobody began is offered again; the turn the program's end cut is listed with why.
        wait_for(program, "message.received", "msg-3");
        const Json listed = ok(program.call("get_failed_channel_deliveries", {{"expertId", "legal"}}));
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0]["deliveryId"], "msg-4");
        EXPECT_EQ(listed[0]["responseText"], kCutByProgramEnd);
        EXPECT_EQ(ok(program.call("delete_channel_binding", {{"expertId", "legal"}})), true);
    }
    EXPECT_EQ(sql(database, "SELECT count(*) FROM channel_bot_bindings"), "0\n");
    const std::string bytes = *fs::read_file(database);
    EXPECT_EQ(bytes.find("bot-secret-1"), std::string::npos);
}

// The running channel sidecars of the program.
std::set<pid_t> sidecars(pid_t program) {
    std::set<pid_t> found;
    for (const pid_t child : process::descendants(program)) {
        auto comm = fs::read_file("/proc/" + std::to_string(child) + "/cmdline");
        if (comm && comm->find("channel-sidecar.py") != std::string::npos) found.insert(child);
    }
    return found;
}

// The program with loopback bots whose restarts wait 200 ms, for tests that play the page's part.
// `launcher` goes ahead of the program's command line.
class BotProgram {
  public:
    explicit BotProgram(std::vector<std::string> launcher = {})
        : home_(stdfs::canonical(dir_.path())), launcher_(std::move(launcher)) {
        start();
    }

    test::HeadlessProgram& program() { return *program_; }
    const test::HeadlessProgram& program() const { return *program_; }
    // Ends the program with `signal` (SIGKILL: a crash) and starts it again on the same data. Its bot
    // secrets were kept in memory: bind again to bring a bot back.
    void restart(int signal) {
        if (signal == SIGKILL) {
            program_->kill_now();
        } else {
            EXPECT_TRUE(program_->terminate(std::chrono::seconds(60)));
        }
        program_.reset();
        received_.clear();
        start();
    }
    stdfs::path home() const { return home_; }
    stdfs::path bot(const std::string& id) const { return home_ / "loopback" / "dingtalk" / id; }
    stdfs::path data_root() const { return home_ / "Library" / "Application Support" / "OrvaneEcommerceAssistant"; }
    stdfs::path database() const { return data_root() / "data" / "nuvra.db"; }
    std::string status(const std::string& delivery_id) const {
        return sql(database(), "SELECT status FROM channel_message_deliveries WHERE delivery_id='" + delivery_id + "'");
    }

    // An expert of its own bound to the DingTalk bot `bot_id`, connected (or only starting, without
    // `wait`).
    void bind(const std::string& expert, const std::string& bot_id, bool wait = true) {
        stdfs::create_directories(bot(bot_id) / "inbox");
        ok(program_->call("save_expert", {{"expert", {{"id", expert}, {"name", expert}, {"role", "r"}, {"description", ""},
                                                     {"avatarLabel", "E"}, {"status", "ready"}}}}));
        ok(program_->call("save_channel_binding",
                         {{"request", {{"expertId", expert}, {"channel", "dingtalk"}, {"externalBotId", bot_id},
                                       {"displayName", bot_id}, {"secret", "secret-" + bot_id}}}}));
        if (wait) until([&] { return connected(expert); }, "bot of " + expert + " connected");
    }

    // The binding's health follows the events a drain takes.
    bool connected(const std::string& expert) {
        drain();
        for (const Json& binding : ok(program_->call("get_channel_bindings")))
            if (binding["expertId"] == expert) return binding["status"] == "connected";
        return false;
    }

    // The messages received since the last call, as drains found them (a message nobody claims comes in
    // each drain).
    std::vector<Json> drain_received() {
        drain();
        return std::exchange(received_, {});
    }

    // One drain as the page's: skipped messages and failed deliveries noted, received ones kept for take().
    void drain() {
        for (Json& event : ok(program_->call("drain_channel_events"))) {
            if (event["eventType"] == "message.skipped") skipped.push_back(event["payload"]["message"]);
            if (event["eventType"] == "delivery.failed") failures.push_back(event["payload"]);
            if (event["eventType"] == "message.received") received_.push_back(std::move(event));
        }
    }

    // A message dropped whole into the bot's inbox.
    void message(const std::string& bot_id, const std::string& name, const std::string& body) {
        test::put_in_inbox(bot(bot_id), name, body);
    }
    void message(const std::string& bot_id, const std::string& id) {
        message(bot_id, id + ".json", Json{{"messageId", id}, {"senderId", "u"}, {"text", "在吗"}, {"media", Json::array()}}.dump());
    }

    // Drains as the page does until `expert`'s message `id` arrives, and claims it (`claimed`: whether
    // the claim is expected to succeed).
    Json take(const std::string& expert, const std::string& id, bool claimed = true) {
        Json received;
        until([&] {
            drain();
            for (const Json& event : received_)
                if (event["expertId"] == expert && event["payload"]["deliveryId"] == id) received = event;
            received_.clear();
            return !received.is_null();
        }, "message " + id + " for " + expert);
        EXPECT_EQ(ok(program_->call("begin_channel_message", {{"expertId", expert}, {"generation", received["generation"]},
                                                             {"journalId", received["journalId"]}})),
                  claimed);
        return received;
    }

    Json reply(const Json& received, const std::string& text, const std::vector<std::string>& attachments = {}) const {
        return program_->call("reply_channel_message", {{"expertId", received["expertId"]},
                                                       {"generation", received["generation"]},
                                                       {"deliveryId", received["payload"]["deliveryId"]},
                                                       {"text", text},
                                                       {"attachmentIds", attachments}});
    }

    // The reply in the bot's outbox, once it is there.
    Json outbox(const std::string& bot_id, const std::string& id) {
        const stdfs::path file = bot(bot_id) / "outbox" / (id + ".json");
        until([&] { return stdfs::exists(file); }, "reply " + id + " in the outbox of " + bot_id);
        auto bytes = fs::read_file(file);
        return bytes ? Json::parse(*bytes) : Json::object();
    }

    void until(const std::function<bool()>& done, const std::string& what) {
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(50)))
            if (done()) return;
        FAIL() << "no " << what << "\n" << program_->log();
    }

    std::vector<Json> skipped;
    std::vector<Json> failures;

  private:
    void start() { program_.emplace(home_, cloud_.origin(), std::vector<process::EnvChange>{{"NUVRA_DEV_CHANNEL_RETRY_MS", "200"}}, launcher_); }

    std::vector<Json> received_;
    test::TempDir dir_;
    stdfs::path home_;
    std::vector<std::string> launcher_;
    test::ScopedEnv loopback_{"NUVRA_CHANNEL_LOOPBACK", (stdfs::canonical(dir_.path()) / "loopback").string()};
    test::ScopedEnv no_fault_{"NUVRA_CHANNEL_FAULT", std::nullopt};
    test::LocalCloud cloud_;
    std::optional<test::HeadlessProgram> program_;
};

TEST(ChannelProcess, TwoBotsSentTheSameMessageIdAreBothAnswered) {
    BotProgram bots;
    bots.bind("manager", "shop-bot");
    bots.bind("legal", "legal-bot");
    bots.message("shop-bot", "shared-9");
    EXPECT_EQ(bots.reply(bots.take("manager", "shared-9"), "店长在")["ok"], true);
    EXPECT_EQ(bots.outbox("shop-bot", "shared-9")["text"], "店长在");
    bots.message("legal-bot", "shared-9");
    EXPECT_EQ(bots.reply(bots.take("legal", "shared-9"), "法务在")["ok"], true);
    EXPECT_EQ(bots.outbox("legal-bot", "shared-9")["text"], "法务在");
    bots.until([&] {
        bots.drain();
        return sql(bots.database(), "SELECT count(*) FROM channel_message_deliveries WHERE status='completed'") == "2\n";
    }, "two completed deliveries");
    EXPECT_EQ(sql(bots.database(), "SELECT expert_id, external_bot_id, response_text FROM channel_message_deliveries "
                                   "ORDER BY expert_id"),
              "legal|legal-bot|法务在\nmanager|shop-bot|店长在\n");
    // The same bot sending that id again is the message it already answered: taken, and stored no second
    // time (the bot takes its inbox in name order, and the program reads its lines in order).
    bots.message("shop-bot", "again.json", Json{{"messageId", "shared-9"}, {"senderId", "u"}, {"text", "?"}}.dump());
    bots.message("shop-bot", "next-1");
    bots.take("manager", "next-1");
    EXPECT_FALSE(stdfs::exists(bots.bot("shop-bot") / "inbox" / "again.json"));
    EXPECT_EQ(sql(bots.database(), "SELECT count(*) FROM channel_event_journal WHERE expert_id='manager' "
                                   "AND json_extract(payload_json, '$.deliveryId')='shared-9'"),
              "1\n");
}

// The replies that go out through a bot's outbox from now on: each file renamed or written there under
// its final name, counted by name.
class OutboxArrivals {
  public:
    explicit OutboxArrivals(const stdfs::path& outbox) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(::inotify_add_watch(fd_, outbox.c_str(), IN_MOVED_TO | IN_CREATE), 0) << outbox;
    }
    OutboxArrivals(const OutboxArrivals&) = delete;
    OutboxArrivals& operator=(const OutboxArrivals&) = delete;
    ~OutboxArrivals() { ::close(fd_); }

    int count(const std::string& name) {
        alignas(inotify_event) char buffer[16 * 1024];
        for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0) ++counts_[event->name];
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return counts_[name];
    }

  private:
    int fd_;
    std::map<std::string, int> counts_;
};

// However the sidecar ends (killed once, or again each time it comes back), the reply to a message it
// took is delivered once a sidecar of that bot is connected again: a reply that came while it was gone,
// and one it took and died before confirming, which goes out no second time.
TEST(ChannelProcess, AReplyOwedWhenTheSidecarIsKilledIsDeliveredAfterItComesBack) {
    for (const int kills : {1, 3}) {
        SCOPED_TRACE(kills);
        BotProgram bots;
        bots.bind("legal", "legal-bot");
        OutboxArrivals arrivals(bots.bot("legal-bot") / "outbox");
        bots.message("legal-bot", "late-1");
        const Json late = bots.take("legal", "late-1");
        bots.message("legal-bot", "sent-1");
        const Json unconfirmed = bots.take("legal", "sent-1");
        // The second reply reaches the sidecar, which writes it and dies before confirming it.
        ASSERT_TRUE(fs::write_file(bots.bot("legal-bot") / "fault", "no-result"));
        EXPECT_EQ(bots.reply(unconfirmed, "已写未确认")["ok"], true);
        bots.outbox("legal-bot", "sent-1");
        stdfs::remove(bots.bot("legal-bot") / "fault");

        std::set<pid_t> killed;
        for (int kill = 0; kill < kills; ++kill) {
            pid_t sidecar = 0;
            bots.until([&] {
                for (const pid_t pid : sidecars(bots.program().pid()))
                    if (!killed.contains(pid)) sidecar = pid;
                return sidecar != 0;
            }, "a running sidecar");
            ASSERT_EQ(::kill(sidecar, SIGKILL), 0);
            killed.insert(sidecar);
        }
        // The first reply comes after the kill, for a generation that is gone or going (its answer says
        // which it met; either way the reply is owed).
        bots.reply(late, "迟到的回复");
        EXPECT_EQ(bots.outbox("legal-bot", "late-1")["text"], "迟到的回复");
        bots.until([&] {
            bots.drain();
            return sql(bots.database(), "SELECT group_concat(delivery_id || ':' || status) FROM "
                                        "(SELECT * FROM channel_message_deliveries ORDER BY delivery_id)") ==
                   "late-1:completed,sent-1:completed\n";
        }, "both deliveries completed");
        EXPECT_EQ(ok(bots.program().call("get_failed_channel_deliveries", {{"expertId", "legal"}})), Json::array());
        EXPECT_EQ(arrivals.count("late-1.json"), 1);
        EXPECT_EQ(arrivals.count("sent-1.json"), 1);
        EXPECT_EQ(bots.outbox("legal-bot", "sent-1")["text"], "已写未确认");
    }
}

// A reply reaches the customer at most once wherever the program or its sidecar is killed between the
// reply going to the sidecar and its confirmation being stored: sent again, a reply the bot delivered is
// confirmed without being written again, and one it recorded but had not put out yet goes out then.
TEST(ChannelProcess, AReplyGoesOutOnceWhereverTheProgramOrItsSidecarIsKilled) {
    BotProgram bots;
    bots.bind("legal", "legal-bot");
    OutboxArrivals arrivals(bots.bot("legal-bot") / "outbox");
    const stdfs::path fault = bots.bot("legal-bot") / "fault";
    enum class Ends { Program, Sidecar, SidecarByItself };
    constexpr int kOnceWritten = -1;
    const struct {
        std::string id;
        std::string fault;  // of the sidecar as it takes the reply
        Ends ends;          // what is killed, or ends by itself
        int after_ms;       // after the reply call returned, or kOnceWritten: once the reply is in the outbox
    } cases[] = {
        {"program-0ms", "", Ends::Program, 0},
        {"program-5ms", "", Ends::Program, 5},
        {"program-15ms", "", Ends::Program, 15},
        {"program-unconfirmed", "no-result", Ends::Program, kOnceWritten},
        {"sidecar-unconfirmed", "no-result", Ends::Sidecar, kOnceWritten},
        // Between recording the reply as delivered and putting it into the outbox.
        {"sidecar-recorded", "exit-after-record", Ends::SidecarByItself, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        bots.message("legal-bot", c.id);
        const Json received = bots.take("legal", c.id);
        if (!c.fault.empty()) {
            ASSERT_TRUE(fs::write_file(fault, c.fault));
        }
        const std::set<pid_t> running = sidecars(bots.program().pid());
        ASSERT_EQ(running.size(), 1u);
        EXPECT_EQ(bots.reply(received, "只回一次：" + c.id)["ok"], true);
        if (c.after_ms == kOnceWritten) {
            bots.outbox("legal-bot", c.id);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.after_ms));
        }
        switch (c.ends) {
            case Ends::Program:
                bots.restart(SIGKILL);
                stdfs::remove(fault);
                bots.bind("legal", "legal-bot");
                break;
            case Ends::Sidecar:
                stdfs::remove(fault);
                ASSERT_EQ(::kill(*running.begin(), SIGKILL), 0);
                break;
            case Ends::SidecarByItself:
                bots.until([&] { return !sidecars(bots.program().pid()).contains(*running.begin()); }, "the sidecar ended");
                stdfs::remove(fault);
                break;
        }
        bots.until([&] { return bots.status(c.id) == "completed\n"; }, "the delivery completed");
        EXPECT_EQ(arrivals.count(c.id + ".json"), 1);
        EXPECT_EQ(bots.outbox("legal-bot", c.id)["text"], "只回一次：" + c.id);
        EXPECT_EQ(ok(bots.program().call("get_failed_channel_deliveries", {{"expertId", "legal"}})), Json::array());
    }
}

// Two bots on two experts take messages at one to four a second while the program, or one bot's sidecar,
// is killed every two seconds (a message just put in the inbox each time) and the bots are bound again;
// the test plays the page, one turn per expert at a time, each answered a little after it began. Every
// message is answered once, but for the turns begun and cut by the program's end, which are listed with
// why; and no bot keeps a record of a reply stored as delivered.
TEST(ChannelProcess, BotsLoseNoMessageAcrossRepeatedKills) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    BotProgram bots;
    const std::map<std::string, std::string> experts{{"legal", "legal-bot"}, {"manager", "shop-bot"}};
    std::map<std::string, std::unique_ptr<OutboxArrivals>> arrivals;
    for (const auto& [expert, bot] : experts) {
        bots.bind(expert, bot);
        arrivals[bot] = std::make_unique<OutboxArrivals>(bots.bot(bot) / "outbox");
    }
    std::mt19937 random(94);
    const auto some = [&](int from, int to) {
        return milliseconds(from + static_cast<int>(random() % (to - from + 1)));
    };

    std::map<std::string, std::string> sent;  // message id: its expert
    std::set<std::string> cut;                // begun, and the program ended before the turn answered
    struct Turn {
        Json received;
        Clock::time_point answer_at;
    };
    std::map<std::string, Turn> turns;  // of each expert, one at a time
    const auto page = [&] {
        for (const Json& received : bots.drain_received()) {
            const std::string expert = received["expertId"];
            if (turns.contains(expert)) continue;  // it comes again in the next drain
            const Json claim{{"expertId", expert},
                             {"generation", received["generation"]},
                             {"journalId", received["journalId"]}};
            if (ok(bots.program().call("begin_channel_message", claim)) == true)
                turns[expert] = {received, Clock::now() + some(100, 500)};
        }
        for (auto turn = turns.begin(); turn != turns.end();) {
            if (Clock::now() < turn->second.answer_at) {
                ++turn;
                continue;
            }
            // A reply for a sidecar that is gone is owed to its bot: its answer does not matter here.
            bots.reply(turn->second.received, "回复");
            turn = turns.erase(turn);
        }
    };
    int number = 0;
    const auto message = [&](const std::string& expert) {
        const std::string id = expert + "-" + std::to_string(++number);
        bots.message(experts.at(expert), id);
        sent[id] = expert;
    };

    constexpr int kKills = 6;
    for (int kill = 0; kill < kKills; ++kill) {
        for (auto next = Clock::now(), until = Clock::now() + milliseconds(2'000); Clock::now() < until;) {
            if (Clock::now() >= next) {
                message(random() % 2 == 0 ? "legal" : "manager");
                next = Clock::now() + some(250, 1'000);
            }
            page();
            std::this_thread::sleep_for(milliseconds(50));
        }
        // A message arrives as the kill comes: taken or stored by then, or neither.
        for (const auto& [expert, bot] : experts) message(expert);
        std::this_thread::sleep_for(some(0, 400));
        if (kill % 2 == 0) {
            for (const auto& [expert, turn] : turns)
                cut.insert(turn.received["payload"]["deliveryId"].get<std::string>());
            turns.clear();
            bots.restart(SIGKILL);
            for (const auto& [expert, bot] : experts) bots.bind(expert, bot);
        } else {
            const std::set<pid_t> running = sidecars(bots.program().pid());
            ASSERT_FALSE(running.empty());
            ASSERT_EQ(::kill(*std::next(running.begin(), static_cast<long>(random() % running.size())), SIGKILL), 0);
        }
    }

    // The page runs on until every message is answered, or was cut.
    const auto settled = [&] {
        std::map<std::string, std::string> status;
        std::istringstream lines(sql(bots.database(), "SELECT delivery_id, status FROM channel_message_deliveries"));
        for (std::string line; std::getline(lines, line);)
            status[line.substr(0, line.find('|'))] = line.substr(line.find('|') + 1);
        return std::ranges::all_of(sent, [&](const auto& entry) {
            return status[entry.first] == (cut.contains(entry.first) ? "failed" : "completed");
        });
    };
    bots.until([&] {
        page();
        return settled();
    }, "every message answered or cut");
    for (const auto& [id, expert] : sent) {
        EXPECT_EQ(arrivals[experts.at(expert)]->count(id + ".json"), cut.contains(id) ? 0 : 1) << id;
    }
    for (const auto& [expert, bot] : experts) {
        std::set<std::string> listed;
        for (const Json& failed : ok(bots.program().call("get_failed_channel_deliveries", {{"expertId", expert}}))) {
            listed.insert(failed["deliveryId"].get<std::string>());
            EXPECT_EQ(failed["responseText"], kCutByProgramEnd);
        }
        std::set<std::string> expected;
        for (const std::string& id : cut)
            if (sent.at(id) == expert) expected.insert(id);
        EXPECT_EQ(listed, expected) << expert;
        bots.until([&] { return stdfs::is_empty(bots.bot(bot) / "delivered"); },
                   "no delivery record left of " + bot);
    }
}

// The names in a folder ending in `suffix`.
std::set<std::string> named(const stdfs::path& folder, std::string_view suffix) {
    std::set<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder))
        if (entry.path().filename().string().ends_with(suffix)) names.insert(entry.path().filename().string());
    return names;
}

// The one sidecar of `program` that is not among `others`.
pid_t sidecar_besides(pid_t program, const std::set<pid_t>& others) {
    std::set<pid_t> found;
    std::ranges::set_difference(sidecars(program), others, std::inserter(found, found.end()));
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? 0 : *found.begin();
}

// A message stored and not begun when the program or its sidecar ends is answered once after the restart,
// and the bot lets go of it, also when the answer reaches the new sidecar before that sidecar offered the
// message again (the page takes it from the journal the moment the bot starts, while the sidecar still
// copies the message's picture); a copy of it the platform sends later is let go of too. Bound then to
// another expert (its own unbound, or deleted), the bot offers none of them again and nothing is answered
// a second time. Each case has a bot and experts of its own in one program.
TEST(ChannelProcess, AMessageAnsweredOnceIsNeverAnsweredAgainWhicheverExpertTheBotServesLater) {
    enum class Ends { Sidecar, Program };
    enum class Then { Unbound, ExpertDeleted };
    const struct {
        std::string name;
        Ends ends;
        int signal;
        Then then;
    } cases[] = {
        {"sidecar-killed", Ends::Sidecar, SIGKILL, Then::Unbound},
        {"program-killed", Ends::Program, SIGKILL, Then::Unbound},
        {"program-stopped", Ends::Program, SIGTERM, Then::ExpertDeleted},
    };
    BotProgram bots;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bot = c.name + "-bot";
        const std::string first = c.name + "-legal";
        const std::string second = c.name + "-manager";
        const std::string id = c.name + "-1";  // the message answered once
        const std::string next = c.name + "-2";
        const std::set<pid_t> others = sidecars(bots.program().pid());
        bots.bind(first, bot);
        const stdfs::path inbox = bots.bot(bot) / "inbox";
        OutboxArrivals arrivals(bots.bot(bot) / "outbox");
        ASSERT_TRUE(fs::write_file(inbox / "photo.png", std::string(8 << 20, 'p')));
        const auto message = [](const std::string& message_id) {
            return Json{{"messageId", message_id}, {"senderId", "u"}, {"text", "看图"}, {"media", {"photo.png"}}}
                .dump();
        };
        bots.message(bot, id + ".json", message(id));
        bots.until([&] {
            return std::ranges::any_of(bots.drain_received(), [&](const Json& event) {
                return event["payload"]["deliveryId"] == id;
            });
        }, "the message stored");

        if (c.ends == Ends::Program) {
            bots.restart(c.signal);
            bots.bind(first, bot, false);
        } else {
            const pid_t killed = sidecar_besides(bots.program().pid(), others);
            ASSERT_EQ(::kill(killed, c.signal), 0);
            // Until the program has seen it end, a drain may still name the killed sidecar's generation.
            bots.until([&] {
                const std::set<pid_t> now = sidecars(bots.program().pid());
                return now.size() > others.size() && !now.contains(killed);
            }, "the sidecar started again");
        }
        EXPECT_EQ(bots.reply(bots.take(first, id), "一次")["ok"], true);
        EXPECT_EQ(bots.outbox(bot, id)["text"], "一次");
        bots.until([&] { return bots.status(id) == "completed\n"; }, "the reply delivered");
        EXPECT_EQ(named(inbox, ".offered"), std::set<std::string>{});
        EXPECT_EQ(named(inbox, ".taken"), std::set<std::string>{id + ".json.taken"});

        // The platform sends it again: it is not stored again, and the bot lets go of it.
        bots.message(bot, "again.json", message(id));
        bots.until([&] { return named(inbox, ".taken").contains("again.json.taken"); }, "the copy let go of");

        if (c.then == Then::Unbound) {
            EXPECT_EQ(ok(bots.program().call("delete_channel_binding", {{"expertId", first}})), true);
        } else {
            ok(bots.program().call("delete_expert", {{"expertId", first}}));
        }
        bots.bind(second, bot);
        bots.message(bot, next);
        EXPECT_EQ(bots.reply(bots.take(second, next), "店长在")["ok"], true);
        bots.outbox(bot, next);
        EXPECT_EQ(arrivals.count(id + ".json"), 1);
        EXPECT_EQ(sql(bots.database(), "SELECT count(*) FROM channel_event_journal WHERE expert_id='" + second +
                                           "' AND json_extract(payload_json, '$.deliveryId')='" + id + "'"),
                  "0\n");
        EXPECT_EQ(named(inbox, ".offered"), std::set<std::string>{});
    }
}

// A reply owed to its bot when the program and the sidecar are killed (the reply still on its way to the
// sidecar, or already in the outbox and not confirmed) stays owed through a second run that ends before
// the bot connects (listed as failed meanwhile), and goes out by itself in the third once the bot is
// bound again: once, a reply the bot put out before being confirmed without being written again, and
// listed no more; the bot keeps no record of it. Each case has a bot and an expert of its own in one
// program.
TEST(ChannelProcess, AReplyOwedAcrossTwoRestartsGoesOutByItselfOnceItsBotConnects) {
    const struct {
        std::string name;
        bool in_outbox;
        int second_end;
    } cases[] = {
        {"on-its-way", false, SIGTERM},
        {"in-the-outbox", true, SIGKILL},
    };
    BotProgram bots;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bot = c.name + "-bot";
        const std::string expert = c.name + "-legal";
        const std::set<pid_t> others = sidecars(bots.program().pid());
        bots.bind(expert, bot);
        OutboxArrivals arrivals(bots.bot(bot) / "outbox");
        const stdfs::path fault = bots.bot(bot) / "fault";
        const std::string id = c.name;
        bots.message(bot, id);
        const Json received = bots.take(expert, id);
        const pid_t sidecar = sidecar_besides(bots.program().pid(), others);
        if (c.in_outbox) {
            ASSERT_TRUE(fs::write_file(fault, "no-result"));
        } else {
            ASSERT_EQ(::kill(sidecar, SIGSTOP), 0);
        }
        EXPECT_EQ(bots.reply(received, "欠着的回复")["ok"], true);
        if (c.in_outbox) bots.outbox(bot, id);
        ASSERT_EQ(::kill(sidecar, SIGKILL), 0);
        bots.restart(SIGKILL);
        stdfs::remove(fault);

        // The bot is not bound again in this run (its secret was kept in memory).
        const Json listed = ok(bots.program().call("get_failed_channel_deliveries", {{"expertId", expert}}));
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0]["responseText"], "欠着的回复");
        bots.restart(c.second_end);

        bots.bind(expert, bot);
        bots.until([&] { return bots.status(id) == "completed\n"; }, "the owed reply delivered");
        EXPECT_EQ(bots.outbox(bot, id)["text"], "欠着的回复");
        EXPECT_EQ(arrivals.count(id + ".json"), 1);
        EXPECT_EQ(ok(bots.program().call("get_failed_channel_deliveries", {{"expertId", expert}})), Json::array());
        bots.until([&] { return stdfs::is_empty(bots.bot(bot) / "delivered"); }, "no delivery record left");
    }
}

// Links planted in the outbox are never written through: a temporary name of the reply or of its file
// loses its link and the reply goes out; a reply folder that is a link fails the reply, which says why.
TEST(ChannelProcess, LinksPlantedInTheOutboxAreNotWrittenThrough) {
    BotProgram bots;
    const stdfs::path outside = bots.home() / "outside";
    stdfs::create_directories(outside / "folder");
    ASSERT_TRUE(fs::write_file(outside / "victim.txt", "ORIGINAL"));
    const stdfs::path report = bots.data_root() / "workspaces" / "task-1" / "报告.txt";
    stdfs::create_directories(report.parent_path());
    ASSERT_TRUE(fs::write_file(report, "周报"));
    bots.bind("legal", "legal-bot");
    const stdfs::path outbox = bots.bot("legal-bot") / "outbox";
    stdfs::create_symlink(outside / "victim.txt", outbox / ".part-link.json.part");
    stdfs::create_directories(outbox / "file-link");
    stdfs::create_symlink(outside / "victim.txt", outbox / "file-link" / ".报告.txt.part");
    stdfs::create_symlink(outside / "folder", outbox / "folder-link");

    const std::string attachment = save_answer_with_file(bots.program(), "legal", "answer-1", report);
    for (const std::string id : {"part-link", "file-link", "folder-link"}) {
        SCOPED_TRACE(id);
        bots.message("legal-bot", id);
        EXPECT_EQ(bots.reply(bots.take("legal", id), "见附件", {attachment})["ok"], true);
        if (id == "folder-link") {
            bots.until([&] {
                bots.drain();
                return !bots.failures.empty();
            }, "the delivery failed");
            EXPECT_EQ(bots.failures, (std::vector<Json>{{{"deliveryId", id},
                                                         {"message", "回复写入失败：发件箱中的“folder-link”不是文件夹"}}}));
            const Json failed = ok(bots.program().call("get_failed_channel_deliveries", {{"expertId", "legal"}}));
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0]["deliveryId"], id);
            EXPECT_FALSE(stdfs::exists(outbox / "folder-link.json"));
        } else {
            EXPECT_EQ(bots.outbox("legal-bot", id)["attachments"][0]["sha256"], crypto::sha256_hex("周报"));
            EXPECT_EQ(*fs::read_file(outbox / id / "报告.txt"), "周报");
            bots.until([&] { return bots.status(id) == "completed\n"; }, "the delivery completed");
        }
    }
    EXPECT_EQ(*fs::read_file(outside / "victim.txt"), "ORIGINAL");
    EXPECT_TRUE(stdfs::is_empty(outside / "folder"));
    EXPECT_TRUE(bots.connected("legal"));
}

TEST(ChannelProcess, InboxFilesABotCannotTakeAreNamedInItsState) {
    BotProgram bots;
    bots.bind("legal", "legal-bot");
    bots.message("legal-bot", "a-broken.json", "{not json");
    bots.message("legal-bot", "b-anonymous.json", R"({"senderId":"u","text":"你好"})");
    bots.message("legal-bot", "c-escape.json", R"({"messageId":"../../etc","text":"你好"})");
    bots.message("legal-bot", "d-good");
    bots.take("legal", "d-good");
    EXPECT_EQ(bots.skipped, (std::vector<Json>{"已跳过收件箱中的消息“a-broken.json”：内容不是有效的JSON。",
                                               "已跳过收件箱中的消息“b-anonymous.json”：缺少messageId。",
                                               "已跳过收件箱中的消息“c-escape.json”：messageId无效（只能使用1到100个"
                                               "字母、数字、点、下划线或连字符）。"}));
    const Json binding = ok(bots.program().call("get_channel_bindings"))[0];
    EXPECT_EQ(binding["status"], "connected");
    EXPECT_EQ(binding["lastError"], bots.skipped.back());
    for (const char* name : {"a-broken.json.taken", "b-anonymous.json.taken", "c-escape.json.taken"})
        EXPECT_TRUE(stdfs::exists(bots.bot("legal-bot") / "inbox" / name)) << name;
}


// A reply the bot confirmed is stored as the confirmation comes, with no page draining the events: a
// program stopped or crashed right after it finds the reply delivered, and never sends it again.
TEST(ChannelProcess, AConfirmedReplyStaysDeliveredAcrossARestartWithNoPage) {
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        BotProgram bots;
        bots.bind("legal", "legal-bot");
        bots.message("legal-bot", "done-1");
        EXPECT_EQ(bots.reply(bots.take("legal", "done-1"), "已送达")["ok"], true);
        EXPECT_EQ(bots.outbox("legal-bot", "done-1")["text"], "已送达");
        const std::string status = "SELECT status FROM channel_message_deliveries WHERE delivery_id='done-1'";
        bots.until([&] { return sql(bots.database(), status) == "completed\n"; }, "the confirmation stored undrained");
        stdfs::remove(bots.bot("legal-bot") / "outbox" / "done-1.json");

        bots.restart(signal);
        EXPECT_EQ(sql(bots.database(), status), "completed\n");
        EXPECT_EQ(ok(bots.program().call("get_failed_channel_deliveries", {{"expertId", "legal"}})), Json::array());
        // Bound again, the bot answers the next message and is sent nothing else.
        bots.bind("legal", "legal-bot");
        bots.message("legal-bot", "next-1");
        EXPECT_EQ(bots.reply(bots.take("legal", "next-1"), "下一条")["ok"], true);
        bots.outbox("legal-bot", "next-1");
        EXPECT_FALSE(stdfs::exists(bots.bot("legal-bot") / "outbox" / "done-1.json"));
    }
}

// A message over the limit of an event line is set aside, named in the bot's state and its sender
// answered; the bot reads no more of it than the limit and goes on with the next message.
TEST(ChannelProcess, AMessageOverTheLimitIsNamedAndAnsweredWithoutBeingReadWhole) {
    BotProgram bots;
    bots.bind("legal", "legal-bot");
    const auto text_message = [](const std::string& id, std::size_t bytes) {
        return Json{{"messageId", id}, {"senderId", "u"}, {"text", std::string(bytes, 'a')}}.dump();
    };
    bots.message("legal-bot", "a-kept.json", text_message("kept-1", 900'000));
    bots.message("legal-bot", "b-long.json", text_message("long-1", 1'100'000));
    // 200 MB: the start of a message, then zeros (sparse).
    const stdfs::path huge = bots.bot("legal-bot") / "inbox" / "c-huge.json.part";
    ASSERT_TRUE(fs::write_file(huge, R"({"messageId":"huge-1","senderId":"u","text":")"));
    stdfs::resize_file(huge, 200'000'000);
    stdfs::rename(huge, bots.bot("legal-bot") / "inbox" / "c-huge.json");
    bots.message("legal-bot", "d-next");

    EXPECT_EQ(bots.take("legal", "kept-1")["payload"]["text"].get<std::string>().size(), 900'000u);
    bots.take("legal", "d-next");
    EXPECT_EQ(bots.skipped, (std::vector<Json>{"已跳过收件箱中的消息“b-long.json”：消息超过1MB，未接收。",
                                               "已跳过收件箱中的消息“c-huge.json”：消息超过1MB，未接收。"}));
    for (const char* id : {"long-1", "huge-1"})
        EXPECT_EQ(bots.outbox("legal-bot", id)["text"], "消息超过1MB，未能接收。请精简内容，或把资料作为附件发送。") << id;
    const std::set<pid_t> running = sidecars(bots.program().pid());
    ASSERT_EQ(running.size(), 1u);
    EXPECT_LT(test::status_bytes(*running.begin(), "VmHWM:"), 64u << 20);
}

// The bot takes only regular files of its own inbox: a pipe, a link to a message elsewhere and media that
// are a link (symbolic or hard) or a pipe are set aside and named, nothing is copied from outside, and the
// next message is answered.
TEST(ChannelProcess, PipesAndLinksInTheInboxAreNamedAndNeverFollowed) {
    BotProgram bots;
    const stdfs::path outside = bots.home() / "outside";
    stdfs::create_directories(outside);
    ASSERT_TRUE(fs::write_file(outside / "message.json",
                               Json{{"messageId", "outside-1"}, {"senderId", "u"}, {"text", "外面的"}}.dump()));
    ASSERT_TRUE(fs::write_file(outside / "photo.png", "OUTSIDE-BYTES"));
    bots.bind("legal", "legal-bot");
    const stdfs::path inbox = bots.bot("legal-bot") / "inbox";
    ASSERT_EQ(::mkfifo((inbox / "pipe.png").c_str(), 0600), 0);
    stdfs::create_symlink(outside / "photo.png", inbox / "linked.png");
    ASSERT_EQ(::mkfifo((inbox / "d00.json").c_str(), 0600), 0);
    stdfs::create_symlink(outside / "message.json", inbox / "d01.json");
    stdfs::create_hard_link(outside / "photo.png", inbox / "hard.png");
    stdfs::create_hard_link(outside / "message.json", inbox / "d05.json");
    const auto with_media = [](const std::string& id, const std::string& media) {
        return Json{{"messageId", id}, {"senderId", "u"}, {"text", "看图"}, {"media", {media}}}.dump();
    };
    bots.message("legal-bot", "d02.json", with_media("linked-media", "linked.png"));
    bots.message("legal-bot", "d03.json", with_media("pipe-media", "pipe.png"));
    bots.message("legal-bot", "d04.json", with_media("hard-media", "hard.png"));
    bots.message("legal-bot", "d06");

    const struct {
        std::string id;
        std::string media_error;
    } media[] = {{"linked-media", "附件是符号链接，未能接收：linked.png"},
                 {"pipe-media", "附件不是普通文件，未能接收：pipe.png"},
                 {"hard-media", "附件是硬链接，未能接收：hard.png"}};
    for (const auto& c : media) {
        const Json received = bots.take("legal", c.id);
        EXPECT_EQ(received["payload"]["mediaPaths"], Json::array()) << c.id;
        EXPECT_EQ(received["payload"]["mediaError"], c.media_error) << c.id;
    }
    bots.take("legal", "d06");
    EXPECT_EQ(bots.skipped, (std::vector<Json>{"已跳过收件箱中的消息“d00.json”：不是普通文件，未读取。",
                                               "已跳过收件箱中的消息“d01.json”：是符号链接，未读取。",
                                               "已跳过收件箱中的消息“d05.json”：是硬链接，未读取。"}));
    EXPECT_EQ(sql(bots.database(), "SELECT count(*) FROM channel_event_journal WHERE payload_json LIKE '%outside-1%'"),
              "0\n");
    for (const auto& entry : stdfs::recursive_directory_iterator(bots.home() / "Library")) {
        if (entry.is_regular_file()) {
            EXPECT_NE(fs::read_file(entry.path()).value_or(""), "OUTSIDE-BYTES") << entry.path();
        }
    }
}

// Ctrl-C (a signal to the program's group; each sidecar leads a group of its own, so it hears of it through
// the program) and a SIGTERM to that group end the program and its sidecars quietly; a sidecar signalled
// alone ends as quietly, and the program brings it back.
TEST(ChannelProcess, SidecarsEndQuietlyOnSigintAndSigterm) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        BotProgram bots({"setsid"});
        bots.bind("legal", "legal-bot");
        const pid_t program = bots.program().pid();
        const std::set<pid_t> first = sidecars(program);
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(::kill(*first.begin(), signal), 0);
        bots.until([&] {
            const std::set<pid_t> now = sidecars(program);
            return !now.empty() && !now.contains(*first.begin()) && bots.connected("legal");
        }, "the signalled sidecar replaced and connected");
        ASSERT_EQ(::kill(-program, signal), 0);
        EXPECT_TRUE(bots.program().wait(std::chrono::seconds(60)));
        const std::string log = bots.program().log();
        EXPECT_EQ(log.find("Traceback"), std::string::npos) << log;
        EXPECT_EQ(log.find("KeyboardInterrupt"), std::string::npos) << log;
    }
}

// A reply owed to a bot that moved to another expert meanwhile goes out through that bot once, whichever
// expert it serves now: the reply the first expert gave after the move (refused, and owed) by itself, and
// one the platform had refused before it by the resend command; neither stays listed, and the bot keeps
// no record of either.
TEST(ChannelProcess, AReplyOwedToABotThatMovedToAnotherExpertGoesOutThroughItOnce) {
    BotProgram bots;
    bots.bind("legal", "shop-bot");
    OutboxArrivals arrivals(bots.bot("shop-bot") / "outbox");
    const stdfs::path fault = bots.bot("shop-bot") / "fault";
    bots.message("shop-bot", "moved-1");
    const Json first = bots.take("legal", "moved-1");
    bots.message("shop-bot", "moved-2");
    const Json second = bots.take("legal", "moved-2");
    ASSERT_TRUE(fs::write_file(fault, "fail-delivery"));
    EXPECT_EQ(bots.reply(second, "被拒过的回复")["ok"], true);
    bots.until([&] { return bots.status("moved-2") == "failed\n"; }, "the refused reply failed");
    stdfs::remove(fault);

    EXPECT_EQ(ok(bots.program().call("delete_channel_binding", {{"expertId", "legal"}})), true);
    bots.bind("manager", "shop-bot");
    const Json refused = bots.reply(first, "搬走后的回复");
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], kSidecarGone);
    EXPECT_EQ(bots.outbox("shop-bot", "moved-1")["text"], "搬走后的回复");
    bots.until([&] { return bots.status("moved-1") == "completed\n"; }, "the owed reply delivered");

    EXPECT_EQ(ok(bots.program().call("resend_channel_delivery", {{"expertId", "legal"}, {"deliveryId", "moved-2"}})),
              nullptr);
    EXPECT_EQ(bots.outbox("shop-bot", "moved-2")["text"], "被拒过的回复");
    bots.until([&] { return bots.status("moved-2") == "completed\n"; }, "the resent reply delivered");
    EXPECT_EQ(ok(bots.program().call("get_failed_channel_deliveries", {{"expertId", "legal"}})), Json::array());
    EXPECT_EQ(ok(bots.program().call("get_failed_channel_deliveries", {{"expertId", "manager"}})), Json::array());
    bots.until([&] { return stdfs::is_empty(bots.bot("shop-bot") / "delivered"); }, "no delivery record left");
    EXPECT_EQ(arrivals.count("moved-1.json"), 1);
    EXPECT_EQ(arrivals.count("moved-2.json"), 1);
    EXPECT_TRUE(bots.connected("manager"));
}

// A message answered by an expert since deleted (its binding first) is not answered again when the
// platform sends it once more to the bot, now bound to another expert: the bot lets go of it, and the
// next message is that expert's.
TEST(ChannelProcess, AMessageAnsweredByADeletedExpertIsNotAnsweredAgainWhenItComesBack) {
    BotProgram bots;
    bots.bind("legal", "shop-bot");
    OutboxArrivals arrivals(bots.bot("shop-bot") / "outbox");
    bots.message("shop-bot", "kept-1");
    EXPECT_EQ(bots.reply(bots.take("legal", "kept-1"), "法务答过")["ok"], true);
    bots.outbox("shop-bot", "kept-1");
    bots.until([&] { return bots.status("kept-1") == "completed\n"; }, "the reply delivered");

    EXPECT_EQ(ok(bots.program().call("delete_channel_binding", {{"expertId", "legal"}})), true);
    ok(bots.program().call("delete_expert", {{"expertId", "legal"}}));
    bots.bind("manager", "shop-bot");
    const stdfs::path inbox = bots.bot("shop-bot") / "inbox";
    bots.message("shop-bot", "again.json",
                 Json{{"messageId", "kept-1"}, {"senderId", "u"}, {"text", "在吗"}, {"media", Json::array()}}.dump());
    bots.message("shop-bot", "next-1");
    std::vector<std::string> offered;
    bots.until([&] {
        for (const Json& event : bots.drain_received()) offered.push_back(event["payload"]["deliveryId"].get<std::string>());
        return std::ranges::find(offered, "next-1") != offered.end();
    }, "the next message");
    EXPECT_EQ(std::ranges::count(offered, "kept-1"), 0);
    bots.until([&] { return stdfs::exists(inbox / "again.json.taken"); }, "the copy let go of");
    EXPECT_EQ(bots.reply(bots.take("manager", "next-1"), "店长在")["ok"], true);
    bots.outbox("shop-bot", "next-1");
    EXPECT_EQ(arrivals.count("kept-1.json"), 1);
    EXPECT_EQ(sql(bots.database(), "SELECT count(*) FROM channel_event_journal "
                                   "WHERE json_extract(payload_json, '$.deliveryId')='kept-1'"),
              "0\n");
}

// A sidecar of the bot from an earlier run, stopped, and continued once the program's own sidecar had
// taken the bot over and delivered a reply, writes nothing: sent that reply too (as the program it
// belonged to had sent it), it says it lost the bot and fails the reply, which stays out once; and it
// takes no message.
TEST(ChannelProcess, AStaleSidecarContinuedAfterANewOneTookTheBotWritesNothing) {
    BotProgram bots;
    const stdfs::path bot = bots.bot("legal-bot");
    stdfs::create_directories(bot / "inbox");
    process::SpawnOptions options;
    options.argv = {(stdfs::path(NUVRA_TEST_RESOURCE_DIR) / "runtime/python/bin/python3").string(),
                    (stdfs::path(NUVRA_TEST_RESOURCE_DIR) / "executors/channels/channel-sidecar.py").string()};
    auto stale = process::Child::spawn(std::move(options));
    ASSERT_TRUE(stale) << stale.error().display();
    const stdfs::path inbox = bots.data_root() / "workspaces" / "channel-inbox" / crypto::sha256_hex("legal");
    ASSERT_TRUE(stale->write_line(Json{{"type", "start"}, {"contractVersion", "1.0"}, {"generation", 1},
                                       {"expertId", "legal"}, {"channel", "dingtalk"}, {"externalBotId", "legal-bot"},
                                       {"displayName", "legal-bot"}, {"secret", "secret-legal-bot"},
                                       {"dataRoot", bots.data_root().string()}, {"inboxDir", inbox.string()}}
                                      .dump()));
    // Its events until one of `type` (for `delivery`, when given).
    const auto stale_event = [&](std::string_view type, std::string_view delivery = {}) {
        for (;;) {
            auto line = stale->read_line(std::chrono::seconds(60));
            if (!line) return Json::object();
            const Json event = Json::parse(*line);
            if (event["eventType"] == type &&
                (delivery.empty() || event["payload"].value("deliveryId", "") == delivery))
                return event;
        }
    };
    ASSERT_EQ(stale_event("connection.ready")["eventType"], "connection.ready");
    ASSERT_EQ(::kill(stale->pid(), SIGSTOP), 0);

    bots.bind("legal", "legal-bot");
    OutboxArrivals arrivals(bot / "outbox");
    bots.message("legal-bot", "once-1");
    EXPECT_EQ(bots.reply(bots.take("legal", "once-1"), "新连接的回复")["ok"], true);
    EXPECT_EQ(bots.outbox("legal-bot", "once-1")["text"], "新连接的回复");
    bots.until([&] { return bots.status("once-1") == "completed\n"; }, "the reply delivered");

    ASSERT_TRUE(stale->write_line(
        Json{{"type", "reply"}, {"deliveryId", "once-1"}, {"expertId", "legal"}, {"text", "旧连接的回复"},
             {"attachments", Json::array()}}
            .dump()));
    ASSERT_EQ(::kill(stale->pid(), SIGCONT), 0);
    EXPECT_EQ(stale_event("delivery.failed", "once-1")["payload"]["message"], "机器人已由另一个连接接管，回复未送出。");
    bots.message("legal-bot", "once-2");
    EXPECT_EQ(bots.reply(bots.take("legal", "once-2"), "下一条")["ok"], true);
    bots.outbox("legal-bot", "once-2");
    EXPECT_EQ(arrivals.count("once-1.json"), 1);
    EXPECT_EQ(bots.outbox("legal-bot", "once-1")["text"], "新连接的回复");
    EXPECT_EQ(named(bot / "inbox", ".offered"), std::set<std::string>{});
}

// A bot's picture is stored only below the data root, reached there with no link followed: with a folder
// of its inbox replaced by a link to a folder outside, nothing is written outside and the message says
// the picture could not be taken.
TEST(ChannelProcess, ABotPictureIsNeverWrittenThroughALinkedInboxFolder) {
    const std::string expert_folder = crypto::sha256_hex("legal");
    for (const std::string& linked : {std::string("channel-inbox"), "channel-inbox/" + expert_folder}) {
        SCOPED_TRACE(linked);
        BotProgram bots;
        const stdfs::path outside = bots.home() / "outside";
        stdfs::create_directories(outside);
        const stdfs::path place = bots.data_root() / "workspaces" / linked;
        stdfs::remove_all(place);
        stdfs::create_directories(place.parent_path());
        stdfs::create_directory_symlink(outside, place);
        bots.bind("legal", "legal-bot");
        ASSERT_TRUE(fs::write_file(bots.bot("legal-bot") / "inbox" / "photo.png", "PNG-BYTES"));
        bots.message("legal-bot", "pic-1.json",
                     Json{{"messageId", "pic-1"}, {"senderId", "u"}, {"text", "看图"}, {"media", {"photo.png"}}}.dump());
        const Json received = bots.take("legal", "pic-1");
        EXPECT_EQ(received["payload"]["mediaPaths"], Json::array());
        EXPECT_EQ(received["payload"]["mediaError"], "附件下载失败：photo.png");
        EXPECT_TRUE(stdfs::is_empty(outside));
        EXPECT_TRUE(stdfs::is_symlink(place));
    }
}

}  // namespace
}  // namespace nuvra
