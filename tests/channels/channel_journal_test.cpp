// The sidecar line checks, the inbox confinement of received files, the reconnect back-off and the
// journal's claims and drains, without a sidecar process.

#include <gtest/gtest.h>

#include <fcntl.h>

#include "channel_fixture.hpp"
#include "channels/channel_reconnect.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using channel_connector::parse_event_line;

std::string line(const Json& value) { return value.dump(); }

Json event(std::string_view type, Json payload, Json generation = 7) {
    return {{"contractVersion", "1.0"}, {"generation", generation}, {"eventType", type}, {"payload", std::move(payload)}};
}

TEST(ChannelLines, OnlyCheckedEventsOfTheProcessGenerationPass) {
    const Json received{{"deliveryId", "m-1"}, {"text", "hi"}, {"mediaPaths", Json::array()}};
    Json wrong_version = event("connection.ready", Json::object());
    wrong_version["contractVersion"] = "2.0";
    const std::string long_id(101, 'a');
    const struct {
        std::string line;
        bool passes;
    } cases[] = {
        {line(event("connection.ready", Json::object())), true},
        {line(event("message.received", received)), true},
        {line(event("delivery.completed", {{"deliveryId", std::string(100, 'z')}})), true},
        {line(event("delivery.failed", {{"deliveryId", "a.b_c-1"}, {"message", "拒绝"}})), true},
        {line(event("message.skipped", {{"message", "已跳过"}})), true},
        {line(event("message.skipped", Json::object())), false},
        {line(wrong_version), false},
        {line(event("connection.ready", Json::object(), 8)), false},
        {line(event("connection.ready", Json::object(), "7")), false},
        {line(event("connection.ready", Json::object(), -7)), false},
        {"[1,2]", false},
        {"not json", false},
        {line(event("bot.joined", Json::object())), false},
        {line(event("connection.ready", "ready")), false},
        {line(event("connection.error", Json::object())), false},
        {line(event("message.received", {{"deliveryId", "m-1"}, {"text", "hi"}})), false},
        {line(event("message.received", {{"deliveryId", "../m"}, {"text", "hi"}, {"mediaPaths", Json::array()}})), false},
        {line(event("message.received", {{"deliveryId", "m"}, {"text", "hi"}, {"mediaPaths", {1}}})), false},
        {line(event("delivery.completed", {{"deliveryId", long_id}})), false},
        {line(event("delivery.completed", {{"deliveryId", ""}})), false},
        {line(event("delivery.failed", {{"deliveryId", "m"}, {"message", 3}})), false},
        {line(event("connection.error", {{"message", std::string(channel_connector::kMaxLineBytes, 'x')}})), false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_event_line(c.line, 7).has_value(), c.passes) << c.line.substr(0, 200);
}

TEST(ChannelLines, GenerationsComeFromOneCounter) {
    const auto first = channel_connector::next_generation();
    const auto second = channel_connector::next_generation();
    EXPECT_GT(first, 0u);
    EXPECT_EQ(second, first + 1);
}

TEST(ChannelInbox, KeepsOnlyRegularFilesDirectlyInTheExpertsInboxReachedWithoutALink) {
    test::TempDir dir;
    const std::vector<std::string> names{"workspaces", "inbox"};
    const stdfs::path inbox = dir.path() / "workspaces" / "inbox";
    const fs::Descriptor root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    stdfs::create_directories(inbox / "folder");
    ASSERT_TRUE(fs::write_file(inbox / "a.png", "png"));
    ASSERT_TRUE(fs::write_file(dir.path() / "outside.png", "png"));
    stdfs::create_symlink(dir.path() / "outside.png", inbox / "link.png");
    const struct {
        std::string path;
        bool kept;
    } cases[] = {
        {(inbox / "a.png").string(), true},
        {(inbox / "folder" / ".." / "a.png").string(), true},
        {(inbox / ".." / "outside.png").string(), false},
        {(inbox / "link.png").string(), false},
        {(inbox / "folder").string(), false},
        {inbox.string(), false},
        {(inbox / "missing.png").string(), false},
    };
    for (const auto& c : cases) {
        const Json payload = channel_connector::received_payload(
            {{"deliveryId", "m-1"}, {"text", "看图"}, {"mediaPaths", {c.path}}}, ChannelKind::Feishu, root.get(),
            dir.path(), names);
        EXPECT_EQ(payload["channel"], "feishu");
        if (c.kept) {
            EXPECT_EQ(payload["mediaPaths"], Json::array({stdfs::canonical(c.path).string()})) << c.path;
            EXPECT_FALSE(payload.contains("mediaError")) << c.path;
        } else {
            EXPECT_EQ(payload["mediaPaths"], Json::array()) << c.path;
            EXPECT_TRUE(payload.value("mediaError", "").starts_with("渠道附件未进入该员工的收件目录，已拒收：")) << c.path;
        }
    }
    // The sidecar's own reason wins over ours.
    const Json payload = channel_connector::received_payload(
        {{"deliveryId", "m-1"}, {"text", ""}, {"mediaPaths", {"/etc/passwd"}}, {"mediaError", "附件下载失败：x"}},
        ChannelKind::Wecom, root.get(), dir.path(), names);
    EXPECT_EQ(payload["mediaError"], "附件下载失败：x");
    EXPECT_EQ(payload["mediaPaths"], Json::array());

    // An inbox folder that is a link leads nowhere, though the file it names is a regular one.
    stdfs::rename(dir.path() / "workspaces", dir.path() / "elsewhere");
    stdfs::create_directories(dir.path() / "workspaces");
    stdfs::create_directory_symlink(dir.path() / "elsewhere" / "inbox", inbox);
    const Json linked = channel_connector::received_payload(
        {{"deliveryId", "m-1"}, {"text", ""}, {"mediaPaths", {(inbox / "a.png").string()}}}, ChannelKind::Wecom,
        root.get(), dir.path(), names);
    EXPECT_EQ(linked["mediaPaths"], Json::array());
    EXPECT_TRUE(linked.value("mediaError", "").starts_with("渠道附件未进入该员工的收件目录，已拒收：")) << linked;
}

TEST(ChannelReconnectBackoff, WaitsFiveSecondsDoublingToFiveMinutesAndResetsWhenConnected) {
    ChannelReconnect backoff;
    std::int64_t now = 1'000;
    const std::vector<std::string> missing{"e1"};
    std::vector<std::int64_t> waits;
    for (int restart = 0; restart < 9; ++restart) {
        EXPECT_TRUE(backoff.due(missing, now).empty());  // first seen without its sidecar
        const std::int64_t seen = now;
        while (backoff.due(missing, now).empty()) now += 1'000;
        waits.push_back(now - seen);
    }
    EXPECT_EQ(waits, (std::vector<std::int64_t>{5'000, 10'000, 20'000, 40'000, 80'000, 160'000, 300'000, 300'000,
                                                 300'000}));
    backoff.connected("e1");
    EXPECT_TRUE(backoff.due(missing, now).empty());
    EXPECT_TRUE(backoff.due(missing, now + 4'999).empty());
    EXPECT_EQ(backoff.due(missing, now + 5'000), missing);
    // A sidecar that runs again ends the wait: the next absence waits afresh.
    EXPECT_TRUE(backoff.due({}, now).empty());
    EXPECT_TRUE(backoff.due(missing, now + 100'000).empty());
}

TEST(ChannelReconnectBackoff, KeepsWhyABotFailedUntilItConnectsOrIsBoundAgain) {
    ChannelReconnect backoff(std::chrono::milliseconds(200));
    EXPECT_EQ(backoff.check_interval(), std::chrono::milliseconds(200));
    EXPECT_EQ(backoff.reason("e1"), std::nullopt);
    backoff.failed("e1", "钉钉机器人不存在或不可用。");
    EXPECT_EQ(backoff.reason("e1"), "钉钉机器人不存在或不可用。");
    // The first wait is the configured one.
    EXPECT_TRUE(backoff.due({"e1"}, 0).empty());
    EXPECT_TRUE(backoff.due({"e1"}, 199).empty());
    EXPECT_EQ(backoff.due({"e1"}, 200), std::vector<std::string>{"e1"});
    backoff.connected("e1");
    EXPECT_EQ(backoff.reason("e1"), std::nullopt);
    backoff.failed("e1", "机器人密钥校验失败，请检查后重新绑定。");
    backoff.forget("e1");
    EXPECT_EQ(backoff.reason("e1"), std::nullopt);
}

TEST(ChannelReconnectBackoff, DevelopmentBuildsTakeTheFirstDelayFromTheEnvironment) {
    const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases{
        {std::nullopt, 5'000}, {"250", 250}, {"300000", 300'000}, {"0", 5'000},
        {"300001", 5'000},     {"-5", 5'000}, {"12ms", 5'000},    {"", 5'000}};
    for (const auto& [setting, expected] : cases) {
        test::ScopedEnv env{"NUVRA_DEV_CHANNEL_RETRY_MS", setting};
        EXPECT_EQ(channel_reconnect::configured_first_delay().count(), expected) << setting.value_or("(unset)");
    }
}

class ChannelJournalTest : public test::ChannelTest {
protected:
    // A journal row as the offering pass leaves it: state, generation, interruptions and resume.
    std::vector<std::string> offered(std::int64_t id) {
        return rows("SELECT state, generation, json_extract(payload_json, '$.interruptions'), "
                    "json_extract(payload_json, '$.resume') FROM channel_event_journal WHERE id=?1",
                    id)
            .at(0);
    }
};

// A restart leaves a message nobody began pending for its bot's next sidecar, and a turn it cut listed
// with the reason; a reply it sent and never saw confirmed is owed to its bot.
TEST_F(ChannelJournalTest, OpeningKeepsPendingMessagesForTheirBotAndListsTheTurnsItCut) {
    ASSERT_TRUE(exec("INSERT INTO channel_bot_bindings(expert_id, channel, external_bot_id, display_name, status, "
                     "created_at_ms, updated_at_ms) VALUES('e1', 'feishu', 'b', 'B', 'connected', 0, 0)"));
    // Rows of an earlier process: the first kept from before the journal recorded the bot.
    ASSERT_TRUE(exec("INSERT INTO channel_event_journal(expert_id, generation, event_type, payload_json, state, "
                     "created_at_ms) VALUES('e1', 3, 'message.received', '{}', 'pending', 0), "
                     "('e1', 3, 'message.received', '{}', 'consumed', 0)"));
    ASSERT_TRUE(exec("INSERT INTO channel_event_journal(expert_id, generation, event_type, payload_json, state, "
                     "created_at_ms, channel, external_bot_id) VALUES('e2', 4, 'message.received', '{}', 'pending', 0, "
                     "'wecom', 'w')"));
    ASSERT_TRUE(exec("INSERT INTO channel_message_deliveries(delivery_id, expert_id, status, created_at_ms, "
                     "updated_at_ms) VALUES('d1', 'e1', 'processing', 0, 0), ('d2', 'e1', 'completed', 0, 0)"));
    ASSERT_TRUE(exec("INSERT INTO channel_message_deliveries(expert_id, channel, external_bot_id, delivery_id, status, "
                     "response_text, created_at_ms, updated_at_ms) VALUES('e2', 'wecom', 'b', 'd3', 'processing', "
                     "'好的', 0, 0)"));
    open_journal();
    EXPECT_EQ(rows("SELECT expert_id, generation, state, channel, external_bot_id FROM channel_event_journal ORDER BY id"),
              (test::Rows{{"e1", "0", "pending", "feishu", "b"},
                          {"e1", "3", "consumed", "", ""},
                          {"e2", "0", "pending", "wecom", "w"}}));
    // The turn begun and cut: failed, and listed with why.
    EXPECT_EQ(delivery_status("d1"), "failed");
    auto listed = channel_delivery_rows::failed_channel_deliveries(*store, "e1");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].delivery_id, "d1");
    EXPECT_EQ((*listed)[0].response_text, kCutByProgramEnd);
    EXPECT_EQ(delivery_status("d2"), "completed");
    // A reply sent and never confirmed is owed to its bot; a turn that had no reply yet is not.
    EXPECT_EQ(delivery_status("d3"), "failed");
    EXPECT_EQ(value("SELECT response_text FROM channel_message_deliveries WHERE delivery_id='d3'"), "好的");
    auto owed = channel_delivery_rows::owed_channel_replies(*store);
    ASSERT_TRUE(owed);
    EXPECT_EQ(*owed, (std::vector<ChannelDeliveryKey>{{"e2", {"wecom", "b"}, "d3"}}));
}

TEST_F(ChannelJournalTest, ClaimsTakeAPendingMessageOfItsGenerationOnce) {
    const ChannelBot dingtalk{"dingtalk", "bot-1"};
    const ChannelBot theirs{"dingtalk", "bot-2"};
    const ChannelBot wecom{"wecom", "bot-9"};
    const Json payload{{"deliveryId", "m-1"}, {"text", "你好"}, {"channel", "dingtalk"}, {"mediaPaths", Json::array()}};
    ASSERT_TRUE(journal->record("e1", 5, "message.received", payload, dingtalk));
    ASSERT_TRUE(journal->record("e2", 6, "message.received", {{"deliveryId", "m-2"}}, theirs));
    ASSERT_TRUE(journal->record("e1", 5, "connection.ready", Json::object()));
    // Message ids are unique per bot at most: another expert's bot, and the first expert's next bot, may
    // send the same one.
    ASSERT_TRUE(journal->record("e2", 6, "message.received", {{"deliveryId", "m-1"}}, theirs));
    ASSERT_TRUE(journal->record("e1", 7, "message.received", {{"deliveryId", "m-1"}}, wecom));

    // Memory events first, then the pending rows of running generations; e2's generation does not run.
    auto drained = journal->drain(*store, {{"e1", 5}});
    ASSERT_TRUE(drained) << drained.error().display();
    ASSERT_EQ(drained->size(), 2u);
    EXPECT_EQ((*drained)[0].event_type, "connection.ready");
    EXPECT_FALSE((*drained)[0].journal_id);
    EXPECT_EQ((*drained)[1].payload, payload);
    const std::int64_t first = *(*drained)[1].journal_id;
    const std::int64_t e2_same_id = first + 2;
    const std::int64_t next_bot_same_id = first + 3;

    const struct {
        std::string expert;
        ChannelBot bot;
        std::uint64_t generation;
        std::int64_t id;
        bool claimed;
    } claims[] = {
        {"e1", dingtalk, 4, first, false},          // an older generation
        {"e2", theirs, 5, first, false},            // another expert
        {"e1", dingtalk, 5, first, true},           //
        {"e1", dingtalk, 5, first, false},          // twice
        {"e1", dingtalk, 5, 9'999, false},          // no such row
        {"e2", theirs, 6, e2_same_id, true},        // the same id at another expert's bot
        {"e1", wecom, 7, next_bot_same_id, true},   // the same id at the expert's next bot
    };
    for (const auto& c : claims) {
        auto claimed = journal->begin(c.expert, c.bot, c.generation, c.id);
        ASSERT_TRUE(claimed) << claimed.error().display();
        EXPECT_EQ(*claimed, c.claimed) << c.expert << " " << c.generation << " " << c.id;
    }
    EXPECT_EQ(rows("SELECT expert_id, channel, external_bot_id, status FROM channel_message_deliveries "
                   "WHERE delivery_id='m-1' ORDER BY expert_id, channel"),
              (test::Rows{{"e1", "dingtalk", "bot-1", "processing"}, {"e1", "wecom", "bot-9", "processing"},
                          {"e2", "dingtalk", "bot-2", "processing"}}));
    EXPECT_EQ(rows("SELECT state FROM channel_event_journal WHERE expert_id='e1' ORDER BY id"),
              (test::Rows{{"consumed"}, {"consumed"}}));
    // Unclaimed rows come again; claimed ones do not.
    drained = journal->drain(*store, {{"e1", 5}, {"e2", 6}});
    ASSERT_TRUE(drained);
    ASSERT_EQ(drained->size(), 1u);
    EXPECT_EQ((*drained)[0].expert_id, "e2");
}

// A bot offers again what it never heard back about, and each sidecar of a bot is a new generation: a
// message is stored once per bot, waits for the bot's running generation while nobody took it, and
// is not stored again once taken.
TEST_F(ChannelJournalTest, AMessageOfferedAgainIsStoredOnceAndWaitsForItsBotsNextGeneration) {
    const ChannelBot dingtalk{"dingtalk", "bot-1"};
    const ChannelBot wecom{"wecom", "bot-9"};
    const auto received = [&](std::uint64_t generation, const std::string& id, const ChannelBot& bot) {
        ASSERT_TRUE(journal->record("e1", generation, "message.received", {{"deliveryId", id}, {"text", id}}, bot));
    };
    const auto journaled = [&] {
        return rows("SELECT json_extract(payload_json, '$.deliveryId'), generation, state, channel FROM "
                    "channel_event_journal ORDER BY id");
    };
    received(5, "m-1", dingtalk);
    received(5, "m-2", dingtalk);
    received(5, "m-1", dingtalk);  // sent again while it waits
    received(6, "m-3", wecom);     // the expert's other bot
    ASSERT_TRUE(journal->begin("e1", dingtalk, 5, 2));
    EXPECT_EQ(journaled(), (test::Rows{{"m-1", "5", "pending", "dingtalk"},
                                       {"m-2", "5", "consumed", "dingtalk"},
                                       {"m-3", "6", "pending", "wecom"}}));

    // Generation 5 stops: its waiting message stays for the bot's next generation, which takes over
    // only its own bot's messages; a message it offers again is stored no second time.
    ASSERT_TRUE(journal->generation_stopped({}));
    auto started = journal->generation_started("e1", dingtalk, 8);
    ASSERT_TRUE(started) << started.error().display();
    received(8, "m-1", dingtalk);
    received(8, "m-2", dingtalk);
    received(8, "m-4", dingtalk);
    EXPECT_EQ(journaled(), (test::Rows{{"m-1", "8", "pending", "dingtalk"},
                                       {"m-2", "5", "consumed", "dingtalk"},
                                       {"m-3", "6", "pending", "wecom"},
                                       {"m-4", "8", "pending", "dingtalk"}}));
    auto drained = journal->drain(*store, {{"e1", 8}});
    ASSERT_TRUE(drained);
    ASSERT_EQ(drained->size(), 2u);
    EXPECT_EQ((*drained)[0].payload["deliveryId"], "m-1");
    EXPECT_TRUE(*journal->begin("e1", dingtalk, 8, *(*drained)[0].journal_id));
    // An earlier generation's copy offered late does not take the message back.
    received(5, "m-4", dingtalk);
    EXPECT_EQ(journaled().back(), (std::vector<std::string>{"m-4", "8", "pending", "dingtalk"}));
}

// A message is its bot's, whichever expert the bot is bound to when it is offered: one waiting for an
// expert the bot left goes to the expert it serves now (with the files its sidecar took again), and one
// another expert took is not stored again (done with when its reply was delivered).
TEST_F(ChannelJournalTest, AMessageIsItsBotsWhicheverExpertTheBotIsBoundTo) {
    const ChannelBot bot{"dingtalk", "bot-1"};
    const auto offered = [&](const std::string& expert, std::uint64_t generation, const std::string& id) {
        return journal->record(expert, generation, "message.received",
                               {{"deliveryId", id}, {"text", id}, {"mediaPaths", {expert + "/" + id + ".png"}}}, bot);
    };
    for (const char* id : {"m-1", "m-2", "m-3"}) ASSERT_TRUE(offered("e1", 5, id));
    ASSERT_TRUE(journal->begin("e1", bot, 5, 2));
    ASSERT_TRUE(journal->begin("e1", bot, 5, 3));
    ASSERT_TRUE(channel_delivery_rows::acknowledge_channel_reply(*store, {"e1", bot, "m-2"}, true));
    ASSERT_TRUE(channel_delivery_rows::acknowledge_channel_reply(*store, {"e1", bot, "m-3"}, false));

    // The bot bound to e2 offers all three again.
    EXPECT_EQ(offered("e2", 9, "m-1").value(), false);
    EXPECT_EQ(offered("e2", 9, "m-2").value(), true);
    EXPECT_EQ(offered("e2", 9, "m-3").value(), false);
    EXPECT_EQ(rows("SELECT expert_id, generation, state, json_extract(payload_json, '$.mediaPaths[0]') "
                   "FROM channel_event_journal ORDER BY id"),
              (test::Rows{{"e2", "9", "pending", "e2/m-1.png"},
                          {"e1", "5", "consumed", "e1/m-2.png"},
                          {"e1", "5", "consumed", "e1/m-3.png"}}));
    EXPECT_FALSE(*journal->begin("e1", bot, 5, 1));
    EXPECT_TRUE(*journal->begin("e2", bot, 9, 1));
}

TEST_F(ChannelJournalTest, DrainSettlesHealthAndDeliveriesAndAStartConfirmsTheLatestDelivered) {
    ASSERT_TRUE(exec("INSERT INTO channel_bot_bindings(expert_id, channel, external_bot_id, display_name, status, "
                     "created_at_ms, updated_at_ms) VALUES('e1', 'feishu', 'b', 'B', 'disconnected', 0, 0)"));
    ASSERT_TRUE(exec("INSERT INTO channel_message_deliveries(delivery_id, expert_id, status, created_at_ms, "
                     "updated_at_ms) VALUES('d1', 'e1', 'processing', 0, 0), ('d2', 'e1', 'processing', 0, 0), "
                     "('d3', 'e1', 'processing', 0, 0), ('d4', 'e1', 'failed', 0, 0)"));
    ASSERT_TRUE(journal->record("e1", 2, "connection.ready", Json::object()));
    // Only a delivery stored as delivered may have its record dropped.
    EXPECT_EQ(journal->record("e1", 2, "delivery.completed", {{"deliveryId", "d1"}}).value_or(false), true);
    EXPECT_EQ(journal->record("e1", 2, "delivery.failed", {{"deliveryId", "d2"}, {"message", "拒绝"}}).value_or(true),
              false);
    EXPECT_EQ(journal->record("e1", 2, "delivery.completed", {{"deliveryId", "d4"}}).value_or(true), false);
    ASSERT_TRUE(journal->drain(*store, {}));
    EXPECT_EQ(value("SELECT status FROM channel_bot_bindings WHERE expert_id='e1'"), "connected");
    EXPECT_EQ(delivery_status("d1"), "completed");
    EXPECT_EQ(delivery_status("d2"), "failed");

    ASSERT_TRUE(journal->record("e1", 2, "connection.error", {{"message", "断开"}}));
    ASSERT_TRUE(journal->drain(*store, {}));
    EXPECT_EQ(rows("SELECT status, last_error FROM channel_bot_bindings"),
              (test::Rows{{"error", std::string(channel_binding_rows::kUnhealthyBindingError)}}));

    // A reply its bot was not there to take is owed to it.
    ASSERT_TRUE(journal->generation_stopped({{"e1", {}, "d3"}}));
    EXPECT_EQ(delivery_status("d3"), "failed");
    EXPECT_EQ(value("SELECT owed FROM channel_message_deliveries WHERE delivery_id='d3'"), "1");
    EXPECT_EQ(value("SELECT group_concat(owed) FROM channel_message_deliveries WHERE delivery_id IN ('d1','d2')"),
              "0,0");

    // A start confirms the bot's latest delivered replies again, newest first, at most 64.
    for (int i = 0; i < 70; ++i)
        ASSERT_TRUE(exec("INSERT INTO channel_message_deliveries(expert_id, channel, external_bot_id, delivery_id, "
                         "status, created_at_ms, updated_at_ms) VALUES('e1', 'feishu', 'b', ?1, 'completed', 0, ?2)",
                         "c-" + std::to_string(i), i));
    auto confirmed = journal->generation_started("e1", {"feishu", "b"}, 3);
    ASSERT_TRUE(confirmed);
    ASSERT_EQ(confirmed->size(), static_cast<std::size_t>(ChannelJournal::kConfirmedAtStart));
    EXPECT_EQ(confirmed->front(), (BotReply{"e1", "c-69"}));
    EXPECT_EQ(confirmed->back(), (BotReply{"e1", "c-6"}));
}

TEST_F(ChannelJournalTest, ATurnCutBeforeItsReplyIsOfferedAgainOnceNoPageHoldsIt) {
    using namespace std::chrono_literals;
    const ChannelBot dingtalk{"dingtalk", "bot-1"};
    std::optional<ChannelJournal::RunningBot> running = ChannelJournal::RunningBot{5, dingtalk};
    std::set<std::string> live;
    const auto bots = [&](std::string_view) { return running; };
    const auto held = [&](const std::vector<std::string>&) { return live; };
    const auto offer = [&] { ASSERT_TRUE(journal->offer_cut_turns(*store, bots, held, 1'000)); };
    const auto message = [&](const std::string& id) -> std::int64_t {
        EXPECT_TRUE(journal->record("e1", 5, "message.received", {{"deliveryId", id}, {"text", "你好"}}));
        const std::int64_t journal_id = std::stoll(value("SELECT max(id) FROM channel_event_journal"));
        EXPECT_EQ(journal->begin("e1", dingtalk, 5, journal_id).value_or(false), true);
        return journal_id;
    };
    const auto state = [&](std::int64_t id) { return offered(id); };
    const auto tool_call = [&](const std::string& call, const std::string& tool, const std::string& status) {
        ASSERT_TRUE(exec("INSERT INTO tool_calls(call_id, task_id, step_id, user_id, expert_id, tool_id, tool_version, "
                         "contract_version, input_json, execution_mode, status, created_at_ms) VALUES(?1, "
                         "'channel-m-1', 's', 'u', 'e1', ?2, '1', '1.0', '{}', 'auto', ?3, ?4)",
                         call, tool, status, clock.now_ms()));
    };

    const std::int64_t cut = message("m-1");
    live.insert(channel_turn_claim(cut));
    tool_call("route", "nuvra.store_manager_route", "completed");
    tool_call("held", "browser.execute", "waiting_confirmation");
    offer();  // within a lease of its taking, and claimed
    clock.advance(1'000ms);
    offer();  // claimed
    EXPECT_EQ(state(cut), (std::vector<std::string>{"consumed", "5", "NULL", "NULL"}));

    // Its page went away: offered again to the bot's running generation, to be run again (routing and a
    // write still waiting for its confirmation changed nothing).
    live.clear();
    running = ChannelJournal::RunningBot{8, dingtalk};
    offer();
    EXPECT_EQ(state(cut), (std::vector<std::string>{"pending", "8", "1", "rerun"}));
    auto drained = journal->drain(*store, {{"e1", 8}});
    ASSERT_TRUE(drained);
    ASSERT_EQ(drained->size(), 1u);
    EXPECT_EQ((*drained)[0].payload["text"], "你好");
    EXPECT_EQ(journal->begin("e1", dingtalk, 8, cut).value_or(false), true);
    EXPECT_EQ(delivery_status("m-1"), "processing");

    // Cut again after a tool ran: the sender is to be told; a third cut too; the fourth gives it up.
    tool_call("read", "browser.execute", "completed");
    for (const std::string interruptions : {"2", "3"}) {
        clock.advance(1'000ms);
        offer();
        EXPECT_EQ(state(cut), (std::vector<std::string>{"pending", "8", interruptions, "stop"}));
        EXPECT_EQ(journal->begin("e1", dingtalk, 8, cut).value_or(false), true);
    }
    clock.advance(1'000ms);
    offer();
    EXPECT_EQ(state(cut)[0], "interrupted");
    EXPECT_EQ(delivery_status("m-1"), "failed");

    // An answered turn, and one whose expert's bot does not run, stay as they are; one whose expert is
    // bound to another bot now is given up.
    const std::int64_t answered = message("m-2");
    ASSERT_TRUE(channel_delivery_rows::prepare_channel_payload(*store, {"e1", dingtalk, "m-2"}, "好的", {}));
    const std::int64_t waiting = message("m-3");
    clock.advance(1'000ms);
    running.reset();
    offer();
    EXPECT_EQ(state(answered)[0], "consumed");
    EXPECT_EQ(state(waiting)[0], "consumed");
    running = ChannelJournal::RunningBot{9, ChannelBot{"wecom", "bot-2"}};
    offer();
    EXPECT_EQ(state(waiting)[0], "interrupted");
    EXPECT_EQ(delivery_status("m-3"), "failed");
}

// Passes may run at once (each page's drain runs one). A second pass that offers the message while the
// first is between its listing and its write, and a page that begins it again, leave the first pass
// nothing to write: the cut counts once, and the turn begun again stays listed for a later pass.
TEST_F(ChannelJournalTest, ACutCountsOnceWhenAnotherPassAndAPageComeBetweenListingAndWrite) {
    using namespace std::chrono_literals;
    const ChannelBot dingtalk{"dingtalk", "bot-1"};
    const auto bots = [&](std::string_view) { return std::optional(ChannelJournal::RunningBot{5, dingtalk}); };
    const auto no_page = [](const std::vector<std::string>&) { return std::set<std::string>{}; };
    ASSERT_TRUE(journal->record("e1", 5, "message.received", {{"deliveryId", "m-1"}, {"text", "你好"}}));
    const std::int64_t id = std::stoll(value("SELECT max(id) FROM channel_event_journal"));
    ASSERT_EQ(journal->begin("e1", dingtalk, 5, id).value_or(false), true);
    clock.advance(1'000ms);

    int passes_between = 0;
    const auto meanwhile = [&](const std::vector<std::string>&) {
        ++passes_between;
        EXPECT_TRUE(journal->offer_cut_turns(*store, bots, no_page, 1'000));
        EXPECT_EQ(offered(id), (std::vector<std::string>{"pending", "5", "1", "rerun"}));
        EXPECT_EQ(journal->begin("e1", dingtalk, 5, id).value_or(false), true);
        return std::set<std::string>{};
    };
    ASSERT_TRUE(journal->offer_cut_turns(*store, bots, meanwhile, 1'000));
    EXPECT_EQ(passes_between, 1);
    EXPECT_EQ(offered(id), (std::vector<std::string>{"consumed", "5", "1", "rerun"}));

    // The turn begun again is cut too: a later pass offers it as the second cut.
    ASSERT_TRUE(journal->offer_cut_turns(*store, bots, no_page, 1'000));
    EXPECT_EQ(offered(id)[0], "consumed");  // within a lease of its second taking
    clock.advance(1'000ms);
    ASSERT_TRUE(journal->offer_cut_turns(*store, bots, no_page, 1'000));
    EXPECT_EQ(offered(id), (std::vector<std::string>{"pending", "5", "2", "stop"}));
}

}  // namespace
}  // namespace nuvra
