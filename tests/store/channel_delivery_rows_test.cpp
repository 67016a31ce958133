#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "store/channel_binding_rows.hpp"
#include "store/channel_delivery_rows.hpp"
#include "store/expert_rows.hpp"
#include "store_fixture.hpp"

namespace nuvra {
namespace {

using namespace std::chrono_literals;

class ChannelDeliveryRowsTest : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        add_expert("e1", "店长小王");
        add_expert("e2", "文案小李");
        add_expert("old", "归档", "archived");
    }

    void add_expert(const std::string& id, const std::string& name, const std::string& lifecycle = "active") {
        ASSERT_TRUE(exec("INSERT INTO experts(id, name, role, description, avatar_label, status, lifecycle, "
                         "created_at_ms, updated_at_ms) VALUES(?1, ?2, 'r', 'd', 'a', 'ready', ?3, 0, 0)",
                         id, name, lifecycle));
    }

    void add_delivery(const std::string& id, const std::string& status, std::optional<std::string> reply = std::nullopt,
                      const std::string& expert = "e1", std::int64_t updated = 0) {
        ASSERT_TRUE(exec("INSERT INTO channel_message_deliveries(expert_id, channel, external_bot_id, delivery_id, status, "
                         "response_text, created_at_ms, updated_at_ms) VALUES(?1, ?2, ?3, ?4, ?5, ?6, 0, ?7)",
                         expert, kBot.channel, kBot.external_bot_id, id, status, reply, updated));
    }

    // A delivery of the expert's bot (another bot's when given).
    static ChannelDeliveryKey key(const std::string& expert, const std::string& id, const ChannelBot& bot = kBot) {
        return ChannelDeliveryKey{expert, bot, id};
    }

    static inline const ChannelBot kBot{"dingtalk", "bot-1"};

    test::Rows delivery(const std::string& id) {
        return rows("SELECT status, response_text, updated_at_ms FROM channel_message_deliveries WHERE delivery_id=?1",
                    id);
    }

    // An attachment of a message of `role` in a conversation of `expert`, whose file lies at `path`.
    void add_attachment(const std::string& id, std::optional<std::string> path, const std::string& role = "assistant",
                        const std::string& expert = "e1") {
        const std::string conversation = "c-" + expert;
        const std::string message = "m-" + expert + "-" + role;
        ASSERT_TRUE(exec("INSERT OR IGNORE INTO conversations(id, expert_id, title, last_message_at_ms, created_at_ms, "
                         "updated_at_ms) VALUES(?1, ?2, 't', 0, 0, 0)",
                         conversation, expert));
        ASSERT_TRUE(exec("INSERT OR IGNORE INTO messages(id, conversation_id, role, kind, content, status, "
                         "created_at_ms) VALUES(?1, ?2, ?3, 'file', '', 'sent', 0)",
                         message, conversation, role));
        ASSERT_TRUE(exec("INSERT INTO attachments(id, message_id, kind, name, mime_type, size_bytes, local_path, "
                         "cache_state, download_status, load_policy, created_at_ms) VALUES(?1, ?2, 'video', ?1, 'x/y', "
                         "0, ?3, 'cached', 'complete', 'eager', 0)",
                         id, message, path));
    }

    std::string file(const std::string& name, std::uintmax_t size) {
        const auto path = dir_.path() / name;
        std::ofstream(path).close();
        std::filesystem::resize_file(path, size);  // sparse
        return path.string();
    }

    static std::string error_of(const auto& result) { return result ? "(succeeded)" : result.error().display(); }

    static SaveChannelBindingRequest request(std::string expert, std::string bot, ChannelKind channel = ChannelKind::Wecom) {
        return SaveChannelBindingRequest{std::move(expert), channel, std::move(bot), "  值班机器人 ", "secret"};
    }
};

TEST_F(ChannelDeliveryRowsTest, SavesBindingsOnlyForActiveExpertsAndKeepsBotsUnique) {
    for (const char* expert : {"old", "ghost"}) {
        EXPECT_EQ(
            error_of(channel_binding_rows::save_channel_binding_metadata(*store, request(expert, "bot-1"))),
            "invalid task: only active employees can bind a channel bot");
    }
    auto saved = channel_binding_rows::save_channel_binding_metadata(*store, request("e1", " bot-1\t"));
    ASSERT_TRUE(saved) << saved.error().display();
    const std::int64_t created = clock.now_ms();
    EXPECT_EQ(*saved, (ChannelBindingRecord{"e1", ChannelKind::Wecom, "bot-1", "值班机器人", "disconnected",
                                            std::nullopt, created, created}));

    const std::string taken = "invalid task: 该机器人已绑定到“店长小王”，请先在该员工处解绑，或使用新的机器人。";
    EXPECT_EQ(error_of(channel_binding_rows::ensure_channel_bot_available(*store, request("e2", " bot-1 "))),
              taken);
    EXPECT_EQ(error_of(channel_binding_rows::save_channel_binding_metadata(*store, request("e2", "bot-1"))),
              taken);
    EXPECT_TRUE(channel_binding_rows::ensure_channel_bot_available(*store, request("e1", "bot-1")));
    EXPECT_TRUE(channel_binding_rows::ensure_channel_bot_available(
        *store, request("e2", "bot-1", ChannelKind::Feishu)));

    ASSERT_TRUE(channel_binding_rows::update_channel_binding_health(*store, "e1", false));
    EXPECT_EQ(rows("SELECT status, last_error FROM channel_bot_bindings"),
              (test::Rows{{"error", "渠道连接异常，请检查配置或重新连接。"}}));
    ASSERT_TRUE(channel_binding_rows::update_channel_binding_health(*store, "nobody", true));

    clock.advance(5ms);
    auto rebound = channel_binding_rows::save_channel_binding_metadata(
        *store, request("e1", "bot-2", ChannelKind::Dingtalk));
    ASSERT_TRUE(rebound);
    EXPECT_EQ(*rebound, (ChannelBindingRecord{"e1", ChannelKind::Dingtalk, "bot-2", "值班机器人", "disconnected",
                                              std::nullopt, created, clock.now_ms()}));
    EXPECT_EQ(value("SELECT count(*) FROM channel_bot_bindings"), "1");
}

TEST_F(ChannelDeliveryRowsTest, ListsBindingsAndReadsActiveOnesAndDeletes) {
    ASSERT_TRUE(exec("INSERT INTO channel_bot_bindings(expert_id, channel, external_bot_id, display_name, status, "
                     "created_at_ms, updated_at_ms) VALUES('e2', 'feishu', 'b2', 'B', 'connected', 5, 5), "
                     "('old', 'wecom', 'b3', 'C', 'disconnected', 5, 5), ('e1', 'wecom', 'b1', 'A', 'error', 9, 9)"));
    auto listed = channel_binding_rows::list_channel_bindings(*store);
    ASSERT_TRUE(listed);
    std::vector<std::string> order;
    for (const auto& binding : *listed) order.push_back(binding.expert_id);
    EXPECT_EQ(order, (std::vector<std::string>{"e2", "old", "e1"}));

    EXPECT_EQ(channel_binding_rows::active_channel_binding(*store, "e2").value()->external_bot_id, "b2");
    EXPECT_FALSE(channel_binding_rows::active_channel_binding(*store, "old").value().has_value());
    EXPECT_TRUE(channel_binding_rows::channel_binding(*store, "old").value().has_value());

    EXPECT_TRUE(channel_binding_rows::delete_channel_binding_metadata(*store, "e2").value());
    EXPECT_FALSE(channel_binding_rows::delete_channel_binding_metadata(*store, "e2").value());
}

TEST_F(ChannelDeliveryRowsTest, ReplyIsPreparedOnceAndSentOrKeptForResend) {
    add_delivery("live", "processing");
    const std::vector<ChannelAttachment> files{{"/c/a.png", "image", "a.png"}, {"/c/b.pdf", "file", "b 报告.pdf"}};
    clock.advance(1ms);
    EXPECT_TRUE(channel_delivery_rows::prepare_channel_payload(*store, key("e1", "live"), "你好", files).value());
    EXPECT_EQ(value("SELECT attachments_json FROM channel_delivery_assets WHERE delivery_id='live'"),
              R"([{"path":"/c/a.png","kind":"image","name":"a.png"},{"path":"/c/b.pdf","kind":"file","name":"b 报告.pdf"}])");
    EXPECT_EQ(channel_delivery_rows::channel_reply_attachments(*store, key("e1", "live")).value(), files);
    EXPECT_TRUE(channel_delivery_rows::channel_reply_attachments(*store, key("e2", "live")).value().empty());
    // The same message id at another bot is another delivery.
    const ChannelBot other{"wecom", "bot-1"};
    EXPECT_TRUE(channel_delivery_rows::channel_reply_attachments(*store, key("e1", "live", other)).value().empty());
    EXPECT_EQ(error_of(channel_delivery_rows::prepare_channel_payload(*store, key("e1", "live", other), "again", {})),
              "invalid task: channel reply already prepared or not owned");

    const test::Rows prepared = delivery("live");
    for (const char* expert : {"e1", "e2"}) {
        EXPECT_EQ(error_of(channel_delivery_rows::prepare_channel_payload(*store, key(expert, "live"), "again", {})),
                  "invalid task: channel reply already prepared or not owned");
    }
    EXPECT_EQ(delivery("live"), prepared);
    EXPECT_EQ(channel_delivery_rows::channel_reply_attachments(*store, key("e1", "live")).value(), files);

    add_delivery("late", "failed");
    EXPECT_FALSE(channel_delivery_rows::prepare_channel_payload(*store, key("e1", "late"), "迟到的回复", {}).value());
    EXPECT_EQ(value("SELECT attachments_json FROM channel_delivery_assets WHERE delivery_id='late'"), "[]");
    clock.advance(1ms);
    EXPECT_EQ(channel_delivery_rows::requeue_channel_delivery(*store, key("e1", "late")).value(), "迟到的回复");
    EXPECT_EQ(delivery("late"), (test::Rows{{"processing", "迟到的回复", std::to_string(clock.now_ms())}}));

    const std::vector<ChannelAttachment> not_utf8{{"/c/\xff.png", "image", "x"}};
    add_delivery("bad", "processing");
    EXPECT_EQ(error_of(channel_delivery_rows::prepare_channel_payload(*store, key("e1", "bad"), "r", not_utf8)),
              "invalid task: 渠道附件序列化失败");
    EXPECT_EQ(delivery("bad"), (test::Rows{{"processing", "NULL", "0"}}));
}

TEST_F(ChannelDeliveryRowsTest, AcknowledgeAndRequeueMoveOnlyTheirOwnStates) {
    add_delivery("p", "processing", "r");
    add_delivery("c", "completed", "r");
    add_delivery("f", "failed", "r");
    add_delivery("f-no-reply", "failed");
    clock.advance(1ms);
    for (const char* id : {"p", "c", "f-no-reply"}) {
        EXPECT_EQ(channel_delivery_rows::requeue_channel_delivery(*store, key("e1", id)).value(), std::nullopt) << id;
    }
    EXPECT_EQ(channel_delivery_rows::requeue_channel_delivery(*store, key("e2", "f")).value(), std::nullopt);
    EXPECT_EQ(delivery("f"), (test::Rows{{"failed", "r", "0"}}));

    ASSERT_TRUE(channel_delivery_rows::acknowledge_channel_reply(*store, key("e1", "p"), true));
    ASSERT_TRUE(channel_delivery_rows::acknowledge_channel_reply(*store, key("e1", "c"), false));
    ASSERT_TRUE(channel_delivery_rows::acknowledge_channel_reply(*store, key("e1", "f"), true));
    ASSERT_TRUE(channel_delivery_rows::acknowledge_channel_reply(*store, key("e1", "missing"), true));
    const std::string now = std::to_string(clock.now_ms());
    EXPECT_EQ(delivery("p"), (test::Rows{{"completed", "r", now}}));
    EXPECT_EQ(delivery("c"), (test::Rows{{"completed", "r", "0"}}));
    EXPECT_EQ(delivery("f"), (test::Rows{{"failed", "r", "0"}}));
    add_delivery("p2", "processing", "r");
    ASSERT_TRUE(channel_delivery_rows::acknowledge_channel_reply(*store, key("e1", "p2"), false));
    EXPECT_EQ(delivery("p2"), (test::Rows{{"failed", "r", now}}));
}

// Only a reply being sent becomes owed; it stays owed (listed as failed) until it is sent again.
TEST_F(ChannelDeliveryRowsTest, AReplyOwedStaysOwedUntilItIsSentAgain) {
    add_delivery("p", "processing", "r");
    add_delivery("c", "completed", "r");
    add_delivery("f", "failed", "r");
    add_delivery("p-later", "processing", "r");
    clock.advance(1ms);
    for (const char* id : {"p", "c", "f", "missing"})
        ASSERT_TRUE(channel_delivery_rows::owe_channel_reply(*store, key("e1", id)));
    clock.advance(1ms);
    ASSERT_TRUE(channel_delivery_rows::owe_channel_reply(*store, key("e1", "p-later")));
    const auto owed = [&] { return channel_delivery_rows::owed_channel_replies(*store).value(); };
    EXPECT_EQ(owed(), (std::vector<ChannelDeliveryKey>{key("e1", "p"), key("e1", "p-later")}));
    EXPECT_EQ(delivery("p"), (test::Rows{{"failed", "r", std::to_string(clock.now_ms() - 1)}}));
    EXPECT_EQ(delivery("c"), (test::Rows{{"completed", "r", "0"}}));
    EXPECT_EQ(channel_delivery_rows::failed_channel_deliveries(*store, "e1").value().size(), 3u);

    EXPECT_EQ(channel_delivery_rows::requeue_channel_delivery(*store, key("e1", "p")).value(), "r");
    EXPECT_EQ(owed(), (std::vector<ChannelDeliveryKey>{key("e1", "p-later")}));
    // Failing again as the platform refused it, it is listed and not owed.
    ASSERT_TRUE(channel_delivery_rows::acknowledge_channel_reply(*store, key("e1", "p"), false));
    EXPECT_EQ(owed(), (std::vector<ChannelDeliveryKey>{key("e1", "p-later")}));
}

// A bot's message is known by the bot and its id, whichever expert took it.
TEST_F(ChannelDeliveryRowsTest, ABotsMessageIsFoundWhicheverExpertTookIt) {
    add_delivery("m", "failed", "r", "e2");
    add_delivery("m", "completed", "r", "e1");
    add_delivery("n", "processing", std::nullopt, "e2");
    const auto status = [&](const ChannelBot& bot, const std::string& id) {
        return store
            ->write([&](sqlite::Connection& c) { return channel_delivery_rows::bot_message_status(c, bot, id); })
            .value();
    };
    EXPECT_EQ(status(kBot, "m"), "completed");
    EXPECT_EQ(status(kBot, "n"), "processing");
    EXPECT_EQ(status(kBot, "o"), std::nullopt);
    EXPECT_EQ(status(ChannelBot{"wecom", "bot-1"}, "m"), std::nullopt);

    // Deleted with the experts that took them, the messages stay taken, a delivered one as delivered.
    ASSERT_TRUE(expert_rows::delete_expert_state(*store, "e1"));
    ASSERT_TRUE(expert_rows::delete_expert_state(*store, "e2"));
    EXPECT_EQ(value("SELECT count(*) FROM channel_message_deliveries"), "0");
    EXPECT_EQ(status(kBot, "m"), "completed");
    EXPECT_EQ(status(kBot, "n"), "processing");
    EXPECT_EQ(status(kBot, "o"), std::nullopt);
}

TEST_F(ChannelDeliveryRowsTest, ListsAtMostHundredFailedDeliveriesWithRepliesNewestFirst) {
    ASSERT_TRUE(exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 101) "
                     "INSERT INTO channel_message_deliveries(delivery_id, expert_id, status, response_text, "
                     "created_at_ms, updated_at_ms) SELECT 'd' || i, 'e1', 'failed', 'r' || i, 0, i FROM n"));
    add_delivery("no-reply", "failed", std::nullopt, "e1", 1000);
    add_delivery("other", "failed", "r", "e2", 1000);
    add_delivery("done", "completed", "r", "e1", 1000);
    auto failed = channel_delivery_rows::failed_channel_deliveries(*store, "e1");
    ASSERT_TRUE(failed);
    ASSERT_EQ(failed->size(), 100u);
    EXPECT_EQ(failed->front(), (FailedChannelDelivery{"e1", "d101", "r101", 101}));
    EXPECT_EQ(failed->back().delivery_id, "d2");
}

TEST_F(ChannelDeliveryRowsTest, ResolvesOnlyTheExpertsAssistantFilesThatCanBeSent) {
    const std::string limit = file("limit.mp4", 125'829'120);
    const std::string over = file("over.mp4", 125'829'121);
    const auto link = dir_.path() / "link.mp4";
    std::filesystem::create_symlink(limit, link);
    const auto folder = dir_.path() / "folder";
    std::filesystem::create_directory(folder);
    add_attachment("limit", limit);
    add_attachment("over", over);
    add_attachment("link", link.string());
    add_attachment("dir", folder.string());
    add_attachment("gone", (dir_.path() / "gone.mp4").string());
    add_attachment("no-path", std::nullopt);
    add_attachment("user", limit, "user");
    add_attachment("theirs", limit, "assistant", "e2");

    auto resolved = channel_delivery_rows::resolve_channel_attachments(*store, "e1", {"limit", "link"});
    ASSERT_TRUE(resolved) << resolved.error().display();
    EXPECT_EQ(*resolved, (std::vector<ChannelAttachment>{{limit, "video", "limit"}, {link.string(), "video", "link"}}));
    EXPECT_EQ(channel_delivery_rows::resolve_channel_attachments(*store, "e1", std::vector<std::string>(32, "limit")).value().size(), 32u);
    EXPECT_TRUE(channel_delivery_rows::resolve_channel_attachments(*store, "e1", {}).value().empty());

    struct Case {
        std::vector<std::string> ids;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {std::vector<std::string>(33, "limit"), "invalid task: 渠道回复附件不能超过32份"},
             {{"limit", "over"}, "invalid task: 附件过大：单个渠道附件不能超过120MB"},
             {{"dir"}, "invalid task: 渠道附件不是文件"},
             {{"gone"}, "invalid task: 渠道附件文件不可用"},
             {{"user"}, "invalid task: 渠道附件不存在或不属于该员工"},
             {{"theirs"}, "invalid task: 渠道附件不存在或不属于该员工"},
             {{"missing"}, "invalid task: 渠道附件不存在或不属于该员工"},
         }) {
        EXPECT_EQ(error_of(channel_delivery_rows::resolve_channel_attachments(*store, "e1", c.ids)), c.error) << c.ids.back();
    }
    const auto no_path = channel_delivery_rows::resolve_channel_attachments(*store, "e1", {"no-path"});
    ASSERT_FALSE(no_path);
    EXPECT_EQ(no_path.error().kind(), TaskStoreError::Kind::Database);
}

TEST_F(ChannelDeliveryRowsTest, UnreadableStoredAttachmentListIsReported) {
    add_delivery("d", "processing", "r");
    ASSERT_TRUE(exec("INSERT INTO channel_delivery_assets(expert_id, channel, external_bot_id, delivery_id, "
                     "attachments_json) VALUES('e1', 'dingtalk', 'bot-1', 'd', '[{\"path\":1}]')"));
    EXPECT_EQ(error_of(channel_delivery_rows::channel_reply_attachments(*store, key("e1", "d"))), "invalid task: 渠道附件记录损坏");
}

}  // namespace
}  // namespace nuvra
