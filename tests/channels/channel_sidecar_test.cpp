// The connector service against the shipped sidecar and a loopback bot folder, one fault mode at a
// time, and where the bot secret may never appear.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "channel_fixture.hpp"
#include "channels/channel_reconnect.hpp"
#include "common/crypto.hpp"
#include "common/process.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kSecret = "s3cret-ForTheBot-91";
// The bot of the fixture's binding.
const ChannelBot kBot{"dingtalk", "bot-1"};

// The clock of the test, running `meanwhile` once at the next reading of the monotonic time: in a
// reconnect check, after the bindings were listed and before any bot is restarted.
class InterruptingClock final : public clock::Clock {
  public:
    explicit InterruptingClock(clock::Clock& inner) : inner_(inner) {}
    std::int64_t now_ms() override { return inner_.now_ms(); }
    std::int64_t monotonic_ms() override {
        if (auto run = std::exchange(meanwhile, nullptr)) run();
        return inner_.monotonic_ms();
    }
    bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override {
        return inner_.sleep_for(duration, stop);
    }
    std::function<void()> meanwhile;

  private:
    clock::Clock& inner_;
    clock::ScopedOverride installed_{*this};
};

std::string read_all(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class ChannelSidecarTest : public test::ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        service = connector();
        ASSERT_TRUE(service);
        folder = bot_folder("dingtalk", "bot-1");
    }
    void TearDown() override {
        if (service) service->shutdown();
    }

    void write_message(const std::string& id, const std::string& text, const std::vector<std::string>& media = {}) {
        const Json message{{"messageId", id}, {"senderId", "u-1"}, {"text", text}, {"media", media}};
        test::put_in_inbox(folder, id + ".json", message.dump());
    }

    void fault(std::string_view mode) { ASSERT_TRUE(fs::write_file(folder / "fault", mode)); }

    // Starts the bot, waits for it to be ready, and takes one message as far as its claim.
    ChannelEvent claimed_message(const std::string& id) {
        write_message(id, "在吗");
        auto received = wait_for(*service, "message.received");
        EXPECT_TRUE(received);
        if (!received) return {};
        auto claimed = journal->begin(received->expert_id, kBot, received->generation, *received->journal_id);
        EXPECT_TRUE(claimed && *claimed);
        return *received;
    }

    void start() {
        auto started = service->start(binding("e1"), kSecret);
        ASSERT_TRUE(started) << started.error();
    }

    test::ScopedEnv loopback_env{"NUVRA_CHANNEL_LOOPBACK", loopback.string()};
    test::ScopedEnv fault_env{"NUVRA_CHANNEL_FAULT", std::nullopt};
    std::shared_ptr<ChannelConnectorService> service;
    stdfs::path folder;
};

TEST_F(ChannelSidecarTest, AMessageWithAPictureIsClaimedAndAnsweredWithAFile) {
    ASSERT_TRUE(fs::write_file(folder / "inbox" / "photo.png", "PNGDATA"));
    ASSERT_TRUE(fs::write_file(folder / "secret.sha256", crypto::sha256_hex(kSecret)));
    start();
    ASSERT_TRUE(wait_for(*service, "connection.ready"));
    write_message("msg-1", "看看这张图", {"photo.png"});
    auto received = wait_for(*service, "message.received");
    ASSERT_TRUE(received);
    EXPECT_EQ(received->payload["text"], "看看这张图");
    EXPECT_EQ(received->payload["channel"], "dingtalk");
    ASSERT_EQ(received->payload["mediaPaths"].size(), 1u);
    const stdfs::path picture = received->payload["mediaPaths"][0].get<std::string>();
    EXPECT_TRUE(fs::is_inside(picture, stdfs::canonical(service->inbox_dir("e1"))));
    EXPECT_EQ(read_all(picture), "PNGDATA");
    ASSERT_TRUE(*journal->begin("e1", kBot, received->generation, *received->journal_id));

    ASSERT_TRUE(fs::write_file(dir.path() / "report.txt", "周报"));
    ASSERT_TRUE(service->send_reply("e1", received->generation, "msg-1", "好的",
                                    {{(dir.path() / "report.txt").string(), "file", "report.txt"}}));
    ASSERT_TRUE(wait_for(*service, "delivery.completed"));
    EXPECT_EQ(delivery_status("msg-1"), "completed");
    const Json outbox = Json::parse(read_all(folder / "outbox" / "msg-1.json"));
    EXPECT_EQ(outbox["text"], "好的");
    EXPECT_EQ(outbox["attachments"],
              Json::parse(R"([{"name":"report.txt","kind":"file","size":6,"sha256":")" + crypto::sha256_hex("周报") +
                          R"("}])"));
    EXPECT_EQ(read_all(folder / "outbox" / "msg-1" / "report.txt"), "周报");
    // A reply to an older generation is refused.
    EXPECT_EQ(service->send_reply("e1", received->generation + 100, "msg-1", "x", {}).error(), kSidecarGone);
}

TEST_F(ChannelSidecarTest, FaultModes) {
    const struct {
        std::string mode;
        std::string settles;  // what becomes of a claimed and answered message
    } cases[] = {{"fail-delivery", "failed"}, {"no-result", "failed"}, {"wrong-generation", "failed"}, {"stray-line", "completed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        fault(c.mode);
        start();
        const std::string id = "m-" + c.mode;
        const ChannelEvent message = claimed_message(id);
        ASSERT_TRUE(service->send_reply("e1", message.generation, id, "回复", {}));
        if (c.mode == "fail-delivery") {
            auto failed = wait_for(*service, "delivery.failed");
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->payload["message"], "平台拒绝了这条回复。");
        } else if (c.mode == "stray-line") {
            ASSERT_TRUE(wait_for(*service, "delivery.completed"));
        } else {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!stdfs::exists(folder / "outbox" / (id + ".json")) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(stdfs::exists(folder / "outbox" / (id + ".json")));
            // No answer of this generation arrives; stopping it fails the unanswered reply.
            EXPECT_EQ(delivery_status(id), "processing");
            ASSERT_TRUE(service->stop("e1"));
        }
        EXPECT_EQ(delivery_status(id), c.settles);
    }
}

TEST_F(ChannelSidecarTest, MediaOutsideTheInboxIsRefusedWithAReason) {
    ASSERT_TRUE(fs::write_file(folder / "inbox" / "photo.png", "PNG"));
    fault("media-outside-inbox");
    start();
    write_message("m-1", "", {"photo.png"});
    auto received = wait_for(*service, "message.received");
    ASSERT_TRUE(received);
    EXPECT_EQ(received->payload["mediaPaths"], Json::array());
    EXPECT_EQ(received->payload["mediaError"], "渠道附件未进入该员工的收件目录，已拒收：photo.png");
}

// Every message the bot takes reaches the page, or the bot's state says what was skipped: half a
// surrogate pair in a text arrives as U+FFFD (writing it used to end the bot's inbox thread), and a line
// over the limit, which the bot never writes, is named instead of dropped without a word.
TEST_F(ChannelSidecarTest, EveryMessageArrivesOrIsNamed) {
    start();
    test::put_in_inbox(folder, "m-1.json", R"({"messageId":"m-1","senderId":"u","text":"半个\ud800字"})");
    auto received = wait_for(*service, "message.received");
    ASSERT_TRUE(received);
    EXPECT_EQ(received->payload["text"], "半个\uFFFD字");
    ASSERT_TRUE(*journal->begin("e1", kBot, received->generation, *received->journal_id));

    fault("long-line");
    write_message("m-2", "在吗");
    std::vector<ChannelEvent> seen;
    received = wait_for(*service, "message.received", &seen);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->payload["deliveryId"], "m-2");
    const std::string note = "已跳过机器人发来的一条超过1MB的消息。";
    EXPECT_TRUE(std::ranges::any_of(seen, [&](const ChannelEvent& event) {
        return event.event_type == "message.skipped" && event.payload["message"] == note;
    }));
    EXPECT_EQ(service->reconnect().skipped_note("e1"), note);
}

// A bot that ends loses nothing it took: a message stored and not begun waits for its next sidecar, and
// one it took and ended before handing over is offered again by that sidecar; a message begun is not.
TEST_F(ChannelSidecarTest, AnExitIsReportedAndWhatTheBotTookGoesToItsNextSidecar) {
    start();
    const ChannelEvent first = claimed_message("m-1");
    write_message("m-2", "还在吗");
    ASSERT_TRUE(wait_for(*service, "message.received"));
    fault("exit");
    write_message("m-3", "第三条");
    std::vector<ChannelEvent> seen;
    auto error = wait_for(*service, "connection.error", &seen);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload["message"], "渠道连接器已退出，稍后自动重连。");
    EXPECT_EQ(service->exited_experts(), std::vector<std::string>{"e1"});
    EXPECT_FALSE(service->running_generation("e1"));
    // The claimed message's reply finds its sidecar gone.
    EXPECT_EQ(service->send_reply("e1", first.generation, "m-1", "x", {}).error(), kSidecarGone);
    ASSERT_TRUE(service->stop("e1"));
    EXPECT_TRUE(stdfs::exists(folder / "inbox" / "m-3.json.offered"));

    stdfs::remove(folder / "fault");
    start();
    const auto generation = service->running_generation("e1");
    ASSERT_TRUE(generation);
    std::set<std::string> offered;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
         offered.size() < 2 && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        auto drained = journal->drain(*store, service->running_generations());
        ASSERT_TRUE(drained);
        for (const ChannelEvent& event : *drained) {
            if (event.event_type != "message.received") continue;
            EXPECT_EQ(event.generation, *generation);
            offered.insert(event.payload["deliveryId"].get<std::string>());
        }
    }
    EXPECT_EQ(offered, (std::set<std::string>{"m-2", "m-3"}));
    EXPECT_EQ(rows("SELECT json_extract(payload_json, '$.deliveryId'), state FROM channel_event_journal ORDER BY id"),
              (test::Rows{{"m-1", "consumed"}, {"m-2", "pending"}, {"m-3", "pending"}}));
    // Answered, a message is set aside for good.
    auto drained = journal->drain(*store, service->running_generations());
    ASSERT_TRUE(drained);
    for (const ChannelEvent& event : *drained)
        ASSERT_TRUE(*journal->begin("e1", kBot, event.generation, *event.journal_id));
    ASSERT_TRUE(service->send_reply("e1", *generation, "m-3", "好的", {}));
    ASSERT_TRUE(wait_for(*service, "delivery.completed"));
    EXPECT_TRUE(stdfs::exists(folder / "inbox" / "m-3.json.taken"));
    EXPECT_TRUE(stdfs::exists(folder / "inbox" / "m-2.json.offered"));
}

// The bot keeps a record of a reply it delivered only while the reply may be sent again: once the
// confirmation is stored it is dropped, so 5,000 replies leave none behind. A record an earlier sidecar
// never heard about is dropped when the bot starts again; one of a reply still owed stays.
TEST_F(ChannelSidecarTest, ARecordOfADeliveredReplyIsKeptOnlyWhileAResendMayCome) {
    constexpr int kReplies = 5'000;
    ASSERT_TRUE(exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
                     "INSERT INTO channel_message_deliveries(expert_id, channel, external_bot_id, delivery_id, status, "
                     "response_text, created_at_ms, updated_at_ms) "
                     "SELECT 'e1', 'dingtalk', 'bot-1', 'r-' || i, 'processing', '回复', 0, 0 FROM n",
                     kReplies));
    start();
    ASSERT_TRUE(wait_for(*service, "connection.ready"));
    const auto generation = service->running_generation("e1");
    ASSERT_TRUE(generation);
    const stdfs::path delivered = folder / "delivered";
    const auto records = [&] {
        std::size_t count = 0;
        for (const auto& entry : stdfs::directory_iterator(delivered)) count += entry.is_regular_file() ? 1 : 0;
        return count;
    };
    const auto eventually = [](const std::function<bool()>& done) {
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             !done() && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return done();
    };
    const std::string completed = "SELECT count(*) FROM channel_message_deliveries WHERE status='completed'";
    for (int sent = 0; sent < kReplies;) {
        for (const int batch = sent + 500; sent < batch; ++sent)
            ASSERT_TRUE(
                service->send_reply("e1", *generation, "r-" + std::to_string(sent), "已收到，稍后回复您。", {}));
        ASSERT_TRUE(eventually([&] { return value(completed) == std::to_string(sent); })) << value(completed);
        // The platform takes what reached the outbox; what the bot keeps of it goes once it is confirmed.
        for (const auto& entry : stdfs::directory_iterator(folder / "outbox")) stdfs::remove(entry.path());
        service->send_confirmed();
        EXPECT_TRUE(eventually([&] { return records() == 0; })) << records() << " records after " << sent;
    }

    // Records a sidecar ended before hearing about: of a delivered reply, and of one still owed.
    ASSERT_TRUE(service->stop("e1"));
    const std::string expert = crypto::sha256_hex("e1");
    ASSERT_TRUE(exec("INSERT INTO channel_message_deliveries(expert_id, channel, external_bot_id, delivery_id, status, "
                     "response_text, created_at_ms, updated_at_ms) VALUES('e1', 'dingtalk', 'bot-1', 'done-1', "
                     "'completed', '回复', 0, ?1), ('e1', 'dingtalk', 'bot-1', 'owed-1', 'failed', '回复', 0, ?1)",
                     clock.now_ms() + 1));
    ASSERT_TRUE(fs::write_file(delivered / (expert + "-done-1.json"), "{}"));
    ASSERT_TRUE(fs::write_file(delivered / (expert + "-owed-1.json"), "{}"));
    start();
    EXPECT_TRUE(eventually([&] { return !stdfs::exists(delivered / (expert + "-done-1.json")); }));
    EXPECT_TRUE(stdfs::exists(delivered / (expert + "-owed-1.json")));
}

TEST_F(ChannelSidecarTest, AnExitedBotIsReapedAndRestartedAfterAGrowingDelay) {
    ASSERT_TRUE(exec("INSERT INTO channel_bot_bindings(expert_id, channel, external_bot_id, display_name, status, "
                     "created_at_ms, updated_at_ms) VALUES('e1', 'dingtalk', 'bot-1', 'B', 'disconnected', 0, 0)"));
    ASSERT_TRUE(credentials->set(channel_bindings::kBotSecretService, "dingtalk:e1", kSecret));
    fault("exit");
    auto wait_exited = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (service->exited_experts().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(service->exited_experts(), std::vector<std::string>{"e1"});
    };
    start();
    // The table holds an entry (running or already ended) only after a start.
    auto started = [&] { return service->running_generation("e1") || !service->exited_experts().empty(); };
    for (const auto delay : {std::chrono::milliseconds(5'000), std::chrono::milliseconds(10'000)}) {
        wait_exited();
        channel_reconnect::check(*service, *store);  // reaped; the delay starts now
        EXPECT_FALSE(started());
        clock.advance(delay - std::chrono::milliseconds(1));
        channel_reconnect::check(*service, *store);
        EXPECT_FALSE(started()) << delay.count();
        clock.advance(std::chrono::milliseconds(1));
        channel_reconnect::check(*service, *store);
        EXPECT_TRUE(started()) << delay.count();
    }
    // An archived expert's binding is no longer brought back.
    wait_exited();
    ASSERT_TRUE(exec("UPDATE experts SET lifecycle='archived' WHERE id='e1'"));
    channel_reconnect::check(*service, *store);
    clock.advance(std::chrono::minutes(10));
    channel_reconnect::check(*service, *store);
    EXPECT_FALSE(service->running_generation("e1"));
    EXPECT_TRUE(service->exited_experts().empty());
}

// The binding is read again under the binding lock just before a restart: an expert archived after the
// check listed its binding stays down.
TEST_F(ChannelSidecarTest, ABotArchivedAsItsRestartFallsDueStaysDown) {
    InterruptingClock interrupting(clock);
    ASSERT_TRUE(exec("INSERT INTO channel_bot_bindings(expert_id, channel, external_bot_id, display_name, status, "
                     "created_at_ms, updated_at_ms) VALUES('e1', 'dingtalk', 'bot-1', 'B', 'disconnected', 0, 0)"));
    ASSERT_TRUE(credentials->set(channel_bindings::kBotSecretService, "dingtalk:e1", kSecret));
    channel_reconnect::check(*service, *store);  // seen without a bot: the delay starts
    clock.advance(ChannelReconnect::kFirstDelay);
    interrupting.meanwhile = [&] {
        (void)service->binding_lock.with_lock(
            [&] { ASSERT_TRUE(exec("UPDATE experts SET lifecycle='archived' WHERE id='e1'")); });
    };
    channel_reconnect::check(*service, *store);
    EXPECT_FALSE(service->running_generation("e1"));
    EXPECT_EQ(value("SELECT COUNT(*) FROM channel_event_journal"), "0");
}

// A bot that starts but cannot connect keeps running until its restart falls due, like one that ended:
// bound before its loopback folder exists, it connects once the folder is there, without a new binding.
TEST_F(ChannelSidecarTest, ABotThatCannotConnectIsRestartedOnTheScheduleUntilItConnects) {
    ASSERT_TRUE(exec("INSERT INTO channel_bot_bindings(expert_id, channel, external_bot_id, display_name, status, "
                     "created_at_ms, updated_at_ms) VALUES('e1', 'dingtalk', 'late-bot', 'B', 'disconnected', 0, 0)"));
    ASSERT_TRUE(credentials->set(channel_bindings::kBotSecretService, "dingtalk:e1", kSecret));
    ASSERT_TRUE(service->start(binding("e1", ChannelKind::Dingtalk, "late-bot"), kSecret));
    auto error = wait_for(*service, "connection.error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload["message"], "钉钉机器人不存在或不可用。");
    EXPECT_EQ(service->reconnect().reason("e1"), "钉钉机器人不存在或不可用。");
    const auto first = service->running_generation("e1");
    ASSERT_TRUE(first);
    EXPECT_FALSE(service->bot_up("e1"));

    // Still missing at the first restart: it fails again and waits twice as long.
    channel_reconnect::check(*service, *store);
    clock.advance(ChannelReconnect::kFirstDelay);
    channel_reconnect::check(*service, *store);
    const auto second = service->running_generation("e1");
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    ASSERT_TRUE(wait_for(*service, "connection.error"));

    bot_folder("dingtalk", "late-bot");
    channel_reconnect::check(*service, *store);
    clock.advance(ChannelReconnect::kFirstDelay * 2 - std::chrono::milliseconds(1));
    channel_reconnect::check(*service, *store);
    EXPECT_EQ(service->running_generation("e1"), second);
    clock.advance(std::chrono::milliseconds(1));
    channel_reconnect::check(*service, *store);
    EXPECT_NE(service->running_generation("e1"), second);
    ASSERT_TRUE(wait_for(*service, "connection.ready"));
    EXPECT_TRUE(service->bot_up("e1"));
    EXPECT_EQ(service->reconnect().reason("e1"), std::nullopt);
    // Connected, it is left alone.
    clock.advance(std::chrono::minutes(10));
    const auto connected = service->running_generation("e1");
    channel_reconnect::check(*service, *store);
    EXPECT_EQ(service->running_generation("e1"), connected);
}

// A bot whose outbox cannot be written, or whose folder goes, is not connected and says why; the reply
// it could not write goes out again by itself once the bot is back, and only then.
TEST_F(ChannelSidecarTest, ABotThatCannotUseItsFolderSaysWhyAndSendsTheFailedReplyOnceBack) {
    ASSERT_TRUE(exec("INSERT INTO channel_bot_bindings(expert_id, channel, external_bot_id, display_name, status, "
                     "created_at_ms, updated_at_ms) VALUES('e1', 'dingtalk', 'bot-1', 'B', 'disconnected', 0, 0)"));
    ASSERT_TRUE(credentials->set(channel_bindings::kBotSecretService, "dingtalk:e1", kSecret));
    start();
    ASSERT_TRUE(wait_for(*service, "connection.ready"));
    const ChannelEvent message = claimed_message("m-1");
    stdfs::remove_all(folder / "outbox");
    ASSERT_TRUE(fs::write_file(folder / "outbox", "not a folder"));
    ASSERT_TRUE(channel_delivery_rows::prepare_channel_payload(*store, {"e1", kBot, "m-1"}, "好的", {}));
    ASSERT_TRUE(service->send_reply("e1", message.generation, "m-1", "好的", {}));
    std::vector<ChannelEvent> seen;
    auto error = wait_for(*service, "connection.error", &seen);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload["message"], "钉钉机器人无法写入发件箱：路径不是文件夹。");
    if (delivery_status("m-1") != "failed") {
        ASSERT_TRUE(wait_for(*service, "delivery.failed"));
    }
    EXPECT_EQ(delivery_status("m-1"), "failed");
    EXPECT_FALSE(service->bot_up("e1"));

    // Restarted while the outbox is still a file: it cannot connect, and the reply stays failed.
    channel_reconnect::check(*service, *store);
    clock.advance(ChannelReconnect::kFirstDelay);
    channel_reconnect::check(*service, *store);
    error = wait_for(*service, "connection.error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload["message"], "钉钉机器人无法写入发件箱：同名文件已存在。");
    EXPECT_EQ(service->reconnect().reason("e1"), "钉钉机器人无法写入发件箱：同名文件已存在。");
    EXPECT_EQ(delivery_status("m-1"), "failed");

    // The outbox can be made again: the bot connects at its next restart and the reply goes out.
    stdfs::remove(folder / "outbox");
    channel_reconnect::check(*service, *store);
    clock.advance(ChannelReconnect::kFirstDelay * 2);
    channel_reconnect::check(*service, *store);
    ASSERT_TRUE(wait_for(*service, "connection.ready"));
    channel_reconnect::check(*service, *store);
    ASSERT_TRUE(wait_for(*service, "delivery.completed"));
    EXPECT_EQ(delivery_status("m-1"), "completed");
    EXPECT_EQ(Json::parse(read_all(folder / "outbox" / "m-1.json"))["text"], "好的");
    EXPECT_EQ(channel_delivery_rows::owed_channel_replies(*store).value(), std::vector<ChannelDeliveryKey>{});

    // The folder goes while the bot runs: it stops taking messages and says why.
    stdfs::remove_all(folder);
    error = wait_for(*service, "connection.error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload["message"], "钉钉机器人无法读取收件箱：目录不存在。");
    EXPECT_FALSE(service->bot_up("e1"));
}

TEST_F(ChannelSidecarTest, WithoutTheLoopbackABotIsNotAvailableAndStaysUp) {
    test::ScopedEnv no_loopback{"NUVRA_CHANNEL_LOOPBACK", std::nullopt};
    start();
    auto error = wait_for(*service, "connection.error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload["message"], "钉钉机器人在此环境不可用：本机无法连接钉钉开放平台。");
    EXPECT_TRUE(service->running_generation("e1"));
}

TEST_F(ChannelSidecarTest, TheSecretIsCheckedAndAppearsNowhereButTheStartLine) {
    ASSERT_TRUE(fs::write_file(folder / "secret.sha256", crypto::sha256_hex("another secret")));
    testing::internal::CaptureStderr();
    start();
    auto error = wait_for(*service, "connection.error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload["message"], "机器人密钥校验失败，请检查后重新绑定。");

    const std::vector<pid_t> children = process::descendants(::getpid());
    ASSERT_FALSE(children.empty());
    for (const pid_t child : children) {
        const std::string proc = "/proc/" + std::to_string(child);
        EXPECT_EQ(read_all(proc + "/cmdline").find(kSecret), std::string::npos);
        EXPECT_EQ(read_all(proc + "/environ").find(kSecret), std::string::npos);
    }
    ASSERT_TRUE(service->stop("e1"));
    const std::string stderr_text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stderr_text.find(kSecret), std::string::npos);
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_EQ(read_all(database_path().string() + suffix).find(kSecret), std::string::npos) << suffix;
}

TEST_F(ChannelSidecarTest, AMissingSidecarOrRuntimeStopsCreation) {
    test::TempDir empty;
    auto created = ChannelConnectorService::create(empty.path(), empty.path(), journal, credentials, empty.path());
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().starts_with("渠道连接器不存在：")) << created.error();
}

}  // namespace
}  // namespace nuvra
