#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "store/conversation_store.hpp"
#include "store/expert_rows.hpp"
#include "store/pagination.hpp"
#include "store_fixture.hpp"

namespace nuvra {
namespace {

namespace cs = conversation_store;
using namespace std::chrono_literals;

AttachmentRecord attachment(std::string id, std::int64_t created_at_ms = 1) {
    AttachmentRecord a;
    a.id = std::move(id);
    a.kind = "image";
    a.name = "a.png";
    a.mime_type = "image/png";
    a.cache_state = "metadata_only";
    a.download_status = "remote_only";
    a.load_policy = "thumbnail";
    a.created_at_ms = created_at_ms;
    return a;
}

MessageRecord text_message(std::string id, std::int64_t created_at_ms, std::string conversation = "c1") {
    return MessageRecord{std::move(id), std::move(conversation), "user", "text", "hi", "sent", std::nullopt,
                         created_at_ms, {}};
}

MessageRecord task_card(std::string id, std::int64_t created_at_ms, std::string conversation = "c1") {
    return MessageRecord{std::move(id), std::move(conversation), "system", "task_card", "card", "sent", "t1",
                         created_at_ms, {}};
}

class ChatStoreTest : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        add_expert("e1");
    }

    void add_expert(const std::string& id, const std::string& lifecycle = "active") {
        auto saved = expert_rows::upsert_expert(*store, {id, "店长", "role", "", "", "ready", lifecycle});
        ASSERT_TRUE(saved) << saved.error().display();
    }

    void add_conversation(const std::string& id, std::int64_t last_message_at_ms = 0, bool pinned = false,
                          const std::string& expert = "e1") {
        auto saved = cs::create_conversation(*store, {id, expert, "title " + id, last_message_at_ms, 0, pinned});
        ASSERT_TRUE(saved) << saved.error().display();
    }

    void append(const MessageRecord& message) {
        auto saved = cs::append_message(*store, message);
        ASSERT_TRUE(saved) << saved.error().display();
    }

    std::string error_of(const StoreResult<void>& result) { return result ? "(succeeded)" : result.error().display(); }
};

using ConversationPagesTest = ChatStoreTest;
using MessagePagesTest = ChatStoreTest;

std::vector<std::string> ids_of(const auto& items) {
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item.id);
    return ids;
}

TEST_F(ConversationPagesTest, ThirtyOneConversationsMakeTwoDefaultPages) {
    for (int i = 0; i < 31; ++i) add_conversation(fmt::format("c{:02}", i), 1000 + i);
    auto first = cs::list_conversations(*store, "e1", std::nullopt, std::nullopt);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_EQ(first->items.size(), 30U);
    EXPECT_EQ(first->items.front().id, "c30");
    EXPECT_TRUE(first->has_more);
    EXPECT_EQ(first->next_cursor, "0|1001|c01");

    auto second = cs::list_conversations(*store, "e1", first->next_cursor, std::nullopt);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(ids_of(second->items), std::vector<std::string>{"c00"});
    EXPECT_FALSE(second->has_more);
    EXPECT_EQ(second->next_cursor, std::nullopt);
}

TEST_F(ConversationPagesTest, PinnedFirstThenRecentThenLargerIdAcrossPageBoundaries) {
    add_conversation("old-pinned", 10, true);
    add_conversation("new-pinned", 20, true);
    add_conversation("newest", 99);
    add_conversation("tie-a", 50);
    add_conversation("tie-b", 50);
    add_conversation("tie-c", 50);
    add_conversation("tie-0", 50);
    add_expert("e2");
    add_conversation("e2-conversation", 1000, true, "e2");
    const std::vector<std::string> expected = {"new-pinned", "old-pinned", "newest",  "tie-c",
                                               "tie-b",      "tie-a",      "tie-0"};

    for (std::uint64_t limit : {1, 2, 3, 7}) {
        std::vector<std::string> walked;
        std::optional<std::string> cursor;
        int pages = 0;
        do {
            auto page = cs::list_conversations(*store, "e1", cursor, limit);
            ASSERT_TRUE(page) << page.error().display();
            ASSERT_LE(page->items.size(), limit);
            EXPECT_EQ(page->has_more, page->next_cursor.has_value());
            for (const auto& item : page->items) walked.push_back(item.id);
            cursor = page->next_cursor;
            ++pages;
        } while (cursor && pages < 20);
        EXPECT_EQ(walked, expected) << "limit " << limit;
    }
}

TEST_F(ConversationPagesTest, LimitsAreClamped) {
    for (int i = 0; i < 105; ++i) add_conversation(fmt::format("c{:03}", i), i);
    EXPECT_EQ(cs::list_conversations(*store, "e1", std::nullopt, 0).value().items.size(), 1U);
    auto capped = cs::list_conversations(*store, "e1", std::nullopt, 500).value();
    EXPECT_EQ(capped.items.size(), 100U);
    EXPECT_TRUE(capped.has_more);
}

TEST_F(ConversationPagesTest, EmptyListsAndMalformedCursors) {
    auto empty = cs::list_conversations(*store, "nobody", std::nullopt, std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_EQ(json_record::to_text(*empty), R"({"items":[],"nextCursor":null,"hasMore":false})");
    for (const std::string cursor : {"", "2|5|c", "5|c"}) {
        auto bad = cs::list_conversations(*store, "nobody", cursor, std::nullopt);
        ASSERT_FALSE(bad) << cursor;
        EXPECT_EQ(bad.error().display(), "invalid task: invalid pagination cursor");
    }
    // A cursor whose row is gone still continues from its sort key.
    add_conversation("b", 5);
    add_conversation("a", 5);
    EXPECT_EQ(ids_of(cs::list_conversations(*store, "e1", "0|5|az", std::nullopt).value().items),
              std::vector<std::string>{"a"});
}

TEST_F(ConversationPagesTest, CreationStoresTheRecordAsGivenAndNeverReplaces) {
    clock.set_now(1'700'000'123'456);
    ASSERT_TRUE(cs::create_conversation(*store, {"c1", "e1", "第一", 42, 7, true}));
    EXPECT_EQ(rows("SELECT id, expert_id, title, last_message_at_ms, unread_count, pinned, created_at_ms, "
                   "updated_at_ms FROM conversations"),
              (test::Rows{{"c1", "e1", "第一", "42", "7", "1", "1700000123456", "1700000123456"}}));

    auto again = cs::create_conversation(*store, {"c1", "e1", "changed", 50, 0, false});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), TaskStoreError::Kind::Database);
    EXPECT_EQ(value("SELECT title FROM conversations WHERE id='c1'"), "第一");

    auto orphan = cs::create_conversation(*store, {"c2", "nobody", "t", 0, 0, false});
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().display(), "database error: FOREIGN KEY constraint failed");

    EXPECT_EQ(error_of(cs::create_conversation(*store, {"c 3", "e1", "t", 0, 0, false})),
              "invalid task: invalid conversation record");

    add_expert("archived", "archived");
    EXPECT_TRUE(cs::create_conversation(*store, {"c4", "archived", "t", 0, 0, false}));
}

// A deleted expert is in no list: a conversation or message stored for it would never be seen again.
// That holds for a conversation left over under its tombstone too.
TEST_F(ChatStoreTest, ADeletedExpertTakesNoConversationOrMessage) {
    add_expert("gone", "deleted");
    ASSERT_TRUE(exec("INSERT INTO conversations(id, expert_id, title, last_message_at_ms, unread_count, pinned, "
                     "created_at_ms, updated_at_ms) VALUES('left', 'gone', 't', 0, 0, 0, 0, 0)"));
    EXPECT_EQ(error_of(cs::create_conversation(*store, {"c5", "gone", "t", 0, 0, false})), "expert not found: gone");
    EXPECT_EQ(error_of(cs::append_message(*store, text_message("m1", 1, "left"))), "expert not found: gone");
    EXPECT_EQ(error_of(cs::upsert_internal_task_snapshot(*store, task_card("card", 1, "left"))),
              "expert not found: gone");
    EXPECT_EQ(rows("SELECT id FROM conversations"), (test::Rows{{"left"}}));
    EXPECT_EQ(value("SELECT count(*) FROM messages"), "0");
}

TEST_F(ConversationPagesTest, StoredValuesOutsideTheirFieldsFailTheWholePage) {
    add_conversation("c1");
    ASSERT_TRUE(exec("UPDATE conversations SET unread_count = 4294967296"));
    auto page = cs::list_conversations(*store, "e1", std::nullopt, std::nullopt);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind(), TaskStoreError::Kind::Database);
}

TEST_F(MessagePagesTest, PagesRunOldestFirstAndContinueWithOlderMessages) {
    add_conversation("c1");
    // Three messages share a time: they are ordered by id and split across pages without loss.
    for (const auto& [id, at] : std::vector<std::pair<std::string, std::int64_t>>{
             {"m1", 100}, {"m2", 200}, {"m3b", 200}, {"m3a", 200}, {"m4", 300}, {"m0", 0}})
        append(text_message(id, at));
    const std::vector<std::string> newest_first = {"m4", "m3b", "m3a", "m2", "m1", "m0"};

    for (std::uint64_t limit : {1, 2, 4, 6}) {
        std::vector<std::string> walked;
        std::optional<std::string> cursor;
        int pages = 0;
        do {
            auto page = cs::list_messages(*store, "c1", cursor, limit);
            ASSERT_TRUE(page) << page.error().display();
            ASSERT_FALSE(page->items.empty());
            EXPECT_TRUE(std::ranges::is_sorted(page->items, [](const MessageRecord& a, const MessageRecord& b) {
                return std::tie(a.created_at_ms, a.id) < std::tie(b.created_at_ms, b.id);
            }));
            if (page->has_more) {
                EXPECT_EQ(page->next_cursor,
                          pagination::message_cursor(page->items[0].created_at_ms, page->items[0].id));
            }
            for (auto it = page->items.rbegin(); it != page->items.rend(); ++it) walked.push_back(it->id);
            cursor = page->next_cursor;
            ++pages;
        } while (cursor && pages < 20);
        EXPECT_EQ(walked, newest_first) << "limit " << limit;
    }
}

TEST_F(MessagePagesTest, PageSizesAndTheirBoundaries) {
    add_conversation("c1");
    for (int i = 0; i < 3; ++i) append(text_message(fmt::format("m{}", i), i));
    auto exact = cs::list_messages(*store, "c1", std::nullopt, 3).value();
    EXPECT_EQ(ids_of(exact.items), (std::vector<std::string>{"m0", "m1", "m2"}));
    EXPECT_FALSE(exact.has_more);
    EXPECT_EQ(exact.next_cursor, std::nullopt);

    auto cut = cs::list_messages(*store, "c1", std::nullopt, 2).value();
    EXPECT_EQ(ids_of(cut.items), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(cut.next_cursor, "1|m1");
    auto rest = cs::list_messages(*store, "c1", cut.next_cursor, 2).value();
    EXPECT_EQ(ids_of(rest.items), std::vector<std::string>{"m0"});
    EXPECT_FALSE(rest.has_more);

    for (int i = 3; i < 120; ++i) append(text_message(fmt::format("m{}", i), i));
    EXPECT_EQ(cs::list_messages(*store, "c1", std::nullopt, std::nullopt).value().items.size(), 50U);
    EXPECT_EQ(cs::list_messages(*store, "c1", std::nullopt, 0).value().items.size(), 1U);
    EXPECT_EQ(cs::list_messages(*store, "c1", std::nullopt, 500).value().items.size(), 100U);

    auto unknown = cs::list_messages(*store, "no-such-conversation", std::nullopt, std::nullopt).value();
    EXPECT_TRUE(unknown.items.empty());
    EXPECT_FALSE(unknown.has_more);
    auto bad = cs::list_messages(*store, "c1", std::string("x|m1"), std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "invalid task: invalid pagination cursor");
}

TEST_F(MessagePagesTest, AppendStoresAttachmentsUnderTheMessageInTheirOrder) {
    add_conversation("c1");
    MessageRecord m = text_message("m1", 10);
    m.attachments = {attachment("b", 2), attachment("z", 1), attachment("a", 2)};
    m.attachments[0].message_id = "someone-else";
    m.attachments[1].width = 640;
    m.attachments[1].duration_ms = 9000;
    append(m);
    EXPECT_EQ(rows("SELECT id, message_id FROM attachments ORDER BY rowid"),
              (test::Rows{{"b", "m1"}, {"z", "m1"}, {"a", "m1"}}));

    auto page = cs::list_messages(*store, "c1", std::nullopt, std::nullopt).value();
    ASSERT_EQ(page.items.size(), 1U);
    EXPECT_EQ(ids_of(page.items[0].attachments), (std::vector<std::string>{"z", "a", "b"}));
    EXPECT_EQ(page.items[0].attachments[0].width, 640U);
    EXPECT_EQ(page.items[0].attachments[0].duration_ms, 9000U);
    EXPECT_EQ(page.items[0].attachments[2].message_id, "m1");
}

// Attachment paths are stored in one resolved form, and an attachment saved as holding a file keeps
// none that is not there: its states come out as when the cache clean-up forgets a removed file.
TEST_F(MessagePagesTest, AppendStoresResolvedPathsAndNoFileThatIsNotThere) {
    add_conversation("c1");
    const std::filesystem::path objects = std::filesystem::canonical(dir_.path()) / "objects";
    std::filesystem::create_directories(objects / "ab");
    const std::string file = (objects / "ab" / "here").string();
    const std::string thumb = (objects / "ab" / "thumb").string();
    const std::string gone = (objects / "ab" / "gone").string();
    ASSERT_TRUE(fs::write_file(file, "x"));
    ASSERT_TRUE(fs::write_file(thumb, "t"));
    struct Case {
        std::string id;
        std::string state;
        std::optional<std::string> local, thumbnail, source_url, source_path;
        test::Rows stored;  // local, thumbnail, cache state, download status
    };
    const std::string odd = (objects / "ab").string() + "/./../ab//here/";
    const Case cases[] = {
        {"here", "cached", odd, {}, {}, {}, {{file, "NULL", "cached", "complete"}}},
        {"gone-with-url", "cached", gone, {}, "https://x/a.png", {}, {{"NULL", "NULL", "metadata_only", "remote_only"}}},
        {"gone-with-path", "cached", gone, {}, {}, "/home/u/a.png", {{"NULL", "NULL", "metadata_only", "remote_only"}}},
        {"gone-no-source", "cached", gone, {}, {}, {}, {{"NULL", "NULL", "missing", "failed"}}},
        {"gone-keeps-thumb", "cached", gone, thumb, "https://x/a.png", {},
         {{"NULL", thumb, "thumbnail_ready", "remote_only"}}},
        {"thumb-gone", "thumbnail_ready", file, gone, {}, {}, {{file, "NULL", "cached", "complete"}}},
        {"not-claimed", "metadata_only", gone, {}, "https://x/a.png", {}, {{gone, "NULL", "metadata_only", "complete"}}},
    };
    MessageRecord m = text_message("m1", 10);
    for (const Case& c : cases) {
        AttachmentRecord a = attachment(c.id);
        a.cache_state = c.state;
        a.download_status = "complete";
        a.local_path = c.local;
        a.thumbnail_path = c.thumbnail;
        a.source_url = c.source_url;
        a.source_path = c.source_path;
        m.attachments.push_back(std::move(a));
    }
    append(m);
    for (const Case& c : cases)
        EXPECT_EQ(rows("SELECT local_path, thumbnail_path, cache_state, download_status FROM attachments WHERE id = ?1",
                       c.id),
                  c.stored)
            << c.id;
}

TEST_F(MessagePagesTest, AppendRaisesTheLastMessageTimeOnly) {
    add_conversation("c1", 500);
    ASSERT_TRUE(exec("UPDATE conversations SET unread_count = 3"));
    clock.advance(1000ms);
    append(text_message("older", 100));
    EXPECT_EQ(rows("SELECT last_message_at_ms, updated_at_ms, unread_count FROM conversations"),
              (test::Rows{{"500", std::to_string(clock.now_ms()), "3"}}));
    append(text_message("newer", 900));
    EXPECT_EQ(value("SELECT last_message_at_ms FROM conversations"), "900");
}

TEST_F(MessagePagesTest, FailedAppendsLeaveEverythingAsItWas) {
    add_conversation("c1", 5);
    MessageRecord first = text_message("m1", 10);
    first.attachments = {attachment("a1")};
    append(first);
    const test::Rows before = rows("SELECT * FROM conversations");

    MessageRecord repeat = text_message("m1", 20);
    repeat.content = "changed";
    repeat.attachments = {attachment("a2")};
    auto repeated = cs::append_message(*store, repeat);
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().display(), "database error: UNIQUE constraint failed: messages.id");

    MessageRecord clashing = text_message("m2", 30);
    clashing.attachments = {attachment("a3"), attachment("a1")};
    EXPECT_EQ(error_of(cs::append_message(*store, clashing)),
              "database error: UNIQUE constraint failed: attachments.id");

    EXPECT_EQ(error_of(cs::append_message(*store, text_message("m3", 30, "no-such-conversation"))),
              "conversation not found: no-such-conversation");
    EXPECT_EQ(error_of(cs::append_message(*store, text_message("m 4", 30))), "invalid task: invalid message record");
    // A duration beyond SQLite's integers is refused rather than stored wrapped around.
    MessageRecord endless = text_message("m5", 30);
    endless.attachments = {attachment("a5")};
    endless.attachments[0].duration_ms = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(error_of(cs::append_message(*store, endless)), "database error: duration_ms is too large to store");

    EXPECT_EQ(rows("SELECT id, content FROM messages"), (test::Rows{{"m1", "hi"}}));
    EXPECT_EQ(rows("SELECT id, message_id FROM attachments"), (test::Rows{{"a1", "m1"}}));
    EXPECT_EQ(rows("SELECT * FROM conversations"), before);
}

TEST_F(MessagePagesTest, SnapshotsReplaceTaskCardsThatAreNotNewer) {
    add_conversation("c1");
    add_conversation("c2");
    ASSERT_TRUE(cs::upsert_internal_task_snapshot(*store, task_card("card", 100)));
    ASSERT_TRUE(exec("INSERT INTO attachments(id, message_id, kind, name, mime_type, size_bytes, cache_state, "
                     "download_status, load_policy, created_at_ms) "
                     "VALUES('kept', 'card', 'file', 'f', 'm', 0, 'cached', 'complete', 'preview', 0)"));

    MessageRecord older = task_card("card", 50);
    older.content = "older";
    clock.advance(10ms);
    ASSERT_TRUE(cs::upsert_internal_task_snapshot(*store, older));
    EXPECT_EQ(value("SELECT content FROM messages WHERE id='card'"), "card");
    EXPECT_EQ(value("SELECT updated_at_ms FROM conversations WHERE id='c1'"), std::to_string(clock.now_ms()));

    MessageRecord same_time = task_card("card", 100);
    same_time.content = "same time";
    same_time.status = "failed";
    ASSERT_TRUE(cs::upsert_internal_task_snapshot(*store, same_time));
    EXPECT_EQ(rows("SELECT content, status FROM messages WHERE id='card'"), (test::Rows{{"same time", "failed"}}));

    // A card may move to another conversation by naming it; its attachments stay with it.
    ASSERT_TRUE(cs::upsert_internal_task_snapshot(*store, task_card("card", 200, "c2")));
    EXPECT_EQ(rows("SELECT conversation_id, created_at_ms FROM messages WHERE id='card'"),
              (test::Rows{{"c2", "200"}}));
    EXPECT_EQ(value("SELECT last_message_at_ms FROM conversations WHERE id='c2'"), "200");
    EXPECT_EQ(value("SELECT message_id FROM attachments WHERE id='kept'"), "card");

    EXPECT_EQ(error_of(cs::upsert_internal_task_snapshot(*store, task_card("card", 150, "nowhere"))),
              "conversation not found: nowhere");
    EXPECT_EQ(error_of(cs::upsert_internal_task_snapshot(*store, task_card("card", 250, "nowhere"))),
              "conversation not found: nowhere");
    EXPECT_EQ(value("SELECT conversation_id FROM messages WHERE id='card'"), "c2");
}

TEST_F(MessagePagesTest, SnapshotsOfOtherShapesAreRefusedBeforeAnyWrite) {
    add_conversation("c1");
    const std::string refused = "invalid task: invalid internal task snapshot";
    MessageRecord assistant = task_card("s1", 1);
    assistant.role = "assistant";
    MessageRecord text = task_card("s2", 1);
    text.kind = "text";
    MessageRecord with_attachment = task_card("s3", 1);
    with_attachment.attachments = {attachment("a1")};
    MessageRecord without_task = task_card("s4", 1);
    without_task.task_id.reset();

    EXPECT_EQ(error_of(cs::upsert_internal_task_snapshot(*store, assistant)), refused);
    EXPECT_EQ(error_of(cs::upsert_internal_task_snapshot(*store, text)), refused);
    EXPECT_EQ(error_of(cs::upsert_internal_task_snapshot(*store, with_attachment)), refused);
    EXPECT_EQ(error_of(cs::upsert_internal_task_snapshot(*store, without_task)), "invalid task: invalid message record");
    EXPECT_EQ(value("SELECT count(*) FROM messages"), "0");
    EXPECT_EQ(value("SELECT updated_at_ms = created_at_ms FROM conversations"), "1");
}

TEST_F(MessagePagesTest, SnapshotsNeverReplaceAMessageThatIsNoTaskCard) {
    add_conversation("c1");
    MessageRecord user = text_message("shared-id", 10);
    user.content = "the user's words";
    user.attachments = {attachment("a1")};
    append(user);
    MessageRecord assistant_card = task_card("assistant-card", 10);
    assistant_card.role = "assistant";
    append(assistant_card);
    const test::Rows before = rows("SELECT * FROM messages ORDER BY id");
    const test::Rows conversations_before = rows("SELECT * FROM conversations");

    clock.advance(5ms);
    for (const std::string id : {"shared-id", "assistant-card"}) {
        EXPECT_EQ(error_of(cs::upsert_internal_task_snapshot(*store, task_card(id, 20))),
                  "invalid task: invalid internal task snapshot")
            << id;
    }
    EXPECT_EQ(rows("SELECT * FROM messages ORDER BY id"), before);
    EXPECT_EQ(rows("SELECT * FROM conversations"), conversations_before);
    EXPECT_EQ(value("SELECT message_id FROM attachments WHERE id='a1'"), "shared-id");
}

}  // namespace
}  // namespace nuvra
