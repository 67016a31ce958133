#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "store/attachment_rows.hpp"
#include "store/conversation_store.hpp"
#include "store/pagination.hpp"

namespace nuvra {
namespace {

using json_record::Json;
namespace cs = conversation_store;

template <class T>
std::expected<T, std::string> read(std::string_view text) {
    return json_record::from_value<T>(Json::parse(text));
}

template <class T>
std::string read_error(std::string_view text) {
    auto read_back = read<T>(text);
    if (read_back) return "(read fine)";
    return read_back.error();
}

// The store's message for a failed check, or "" when the check passes.
std::string check_text(const StoreResult<void>& result) { return result ? "" : result.error().display(); }

AttachmentRecord cached_image(std::string id) {
    AttachmentRecord a;
    a.id = std::move(id);
    a.kind = "image";
    a.name = "图.png";
    a.mime_type = "image/png";
    a.size_bytes = 10;
    a.cache_state = "cached";
    a.download_status = "complete";
    a.load_policy = "preview";
    a.created_at_ms = 5;
    return a;
}

MessageRecord message() {
    return MessageRecord{"m1", "c1", "user", "text", "你好", "sent", std::nullopt, 0, {}};
}

TEST(ConversationRecords, ExpertLifecycleDefaultsOnlyWhenMissing) {
    auto object = read<ExpertRecord>(
        R"({"id":"e1","name":"N","role":"R","description":"","avatarLabel":"","status":"ready","extra":1})");
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(object->lifecycle, "active");

    auto six = read<ExpertRecord>(R"(["e1","N","R","d","a","busy"])");
    ASSERT_TRUE(six) << six.error();
    EXPECT_EQ(*six, (ExpertRecord{"e1", "N", "R", "d", "a", "busy", "active"}));

    EXPECT_EQ(read_error<ExpertRecord>(
                  R"({"id":"e1","name":"N","role":"R","description":"","avatarLabel":"","status":"ready","lifecycle":null})"),
              "invalid type: null, expected a string");
}

TEST(ConversationRecords, ReaderMessages) {
    struct Case {
        std::string name;
        std::string actual;
        std::string expected;
    };
    const Case cases[] = {
        {"short expert array", read_error<ExpertRecord>(R"(["e1","N","R","d","a"])"),
         "invalid length 5, expected struct ExpertRecord with 7 elements"},
        {"long expert array", read_error<ExpertRecord>(R"(["e1","N","R","d","a","ready","active",1])"),
         "invalid length 8, expected fewer elements in array"},
        {"expert of wrong type", read_error<ExpertRecord>(R"("e1")"),
         "invalid type: string \"e1\", expected struct ExpertRecord"},
        {"short conversation array", read_error<ConversationRecord>(R"(["c1","e1","t",0,0])"),
         "invalid length 5, expected struct ConversationRecord with 6 elements"},
        {"conversation of wrong type", read_error<ConversationRecord>("7"),
         "invalid type: integer `7`, expected struct ConversationRecord"},
        {"negative unread count", read_error<ConversationRecord>(R"(["c1","e1","t",0,-1,false])"),
         "invalid value: integer `-1`, expected u32"},
        {"pinned as number", read_error<ConversationRecord>(R"(["c1","e1","t",0,0,1])"),
         "invalid type: integer `1`, expected a boolean"},
        {"short message array", read_error<MessageRecord>(R"(["m1","c1","user","text","","sent",null,0])"),
         "invalid length 8, expected struct MessageRecord with 9 elements"},
        {"message without attachments",
         read_error<MessageRecord>(
             R"({"id":"m1","conversationId":"c1","role":"user","kind":"text","content":"","status":"sent","createdAtMs":0})"),
         "missing field `attachments`"},
        {"message of wrong type", read_error<MessageRecord>("null"), "invalid type: null, expected struct MessageRecord"},
        {"fractional time", read_error<MessageRecord>(R"(["m1","c1","user","text","","sent",null,1.5,[]])"),
         "invalid type: floating point `1.5`, expected i64"},
        {"short attachment array", read_error<AttachmentRecord>(R"(["a1"])"),
         "invalid length 1, expected struct AttachmentRecord with 24 elements"},
        {"attachment of wrong type", read_error<AttachmentRecord>("true"),
         "invalid type: boolean `true`, expected struct AttachmentRecord"},
        {"negative width",
         read_error<AttachmentRecord>(
             R"({"id":"a","kind":"image","name":"n","mimeType":"m","sizeBytes":0,"cacheState":"cached",
                 "downloadStatus":"complete","loadPolicy":"preview","pinned":false,"createdAtMs":0,"width":-1})"),
         "invalid value: integer `-1`, expected u32"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(ConversationRecords, WrittenWithEveryKeyInDeclaredOrderAndReadBack) {
    EXPECT_EQ(json_record::to_text(ExpertRecord{"e1", "店长", "r", "", "", "ready", "archived"}),
              R"({"id":"e1","name":"店长","role":"r","description":"","avatarLabel":"","status":"ready","lifecycle":"archived"})");
    EXPECT_EQ(json_record::to_text(ConversationRecord{"c1", "e1", "t", 7, 4294967295U, true}),
              R"({"id":"c1","expertId":"e1","title":"t","lastMessageAtMs":7,"unreadCount":4294967295,"pinned":true})");

    MessageRecord m = message();
    m.kind = "task_card";
    m.task_id = "t1";
    m.attachments.push_back(cached_image("a1"));
    AttachmentRecord full = cached_image("a2");
    full.message_id = "elsewhere";
    full.source_url = "https://example.com/v.mp4";
    full.asset_id = "as";
    full.object_key = "ok";
    full.source_path = "/s";
    full.local_path = "/l";
    full.preview_path = "/p";
    full.thumbnail_path = "/t";
    full.sha256 = "ab";
    full.width = 4294967295U;
    full.height = 0;
    full.duration_ms = std::numeric_limits<std::uint64_t>::max();
    full.pinned = true;
    full.created_at_ms = std::numeric_limits<std::int64_t>::min();
    full.last_accessed_at_ms = -1;
    full.checksum_verified_at_ms = 3;
    m.attachments.push_back(full);

    const std::string text = json_record::to_text(m);
    EXPECT_EQ(text.substr(0, text.find("\"attachments\"")),
              R"({"id":"m1","conversationId":"c1","role":"user","kind":"task_card","content":"你好","status":"sent","taskId":"t1","createdAtMs":0,)");
    // Absent optional values are written as null, not left out.
    EXPECT_NE(text.find(R"("width":null,"height":null,"durationMs":null,"pinned":false)"), std::string::npos);
    auto read_back = read<MessageRecord>(text);
    ASSERT_TRUE(read_back) << read_back.error();
    EXPECT_EQ(*read_back, m);

    EXPECT_EQ(json_record::to_text(CursorPage<ConversationRecord>{}), R"({"items":[],"nextCursor":null,"hasMore":false})");
}

TEST(ConversationRecords, RecordIdRule) {
    const std::string ok_128(128, 'a');
    for (const std::string& id : {std::string("aZ09-._"), ok_128})
        EXPECT_EQ(check_text(cs::validate_expert({id, "n", "r", "", "", "ready", "active"})), "") << id;
    for (const std::string& id : {std::string(""), std::string(129, 'a'), std::string("a b"), std::string("专家"),
                                  std::string("a|b"), std::string("a:b")})
        EXPECT_EQ(check_text(cs::validate_expert({id, "n", "r", "", "", "ready", "active"})),
                  "invalid task: invalid expert record")
            << id;
}

TEST(ConversationRecords, ExpertAndConversationChecks) {
    struct Case {
        ExpertRecord expert;
        bool valid;
    };
    const Case experts[] = {
        {{"e", "n", "r", "", "", "ready", "active"}, true},
        {{"e", "n", "r", "", "", "offline", "deleted"}, true},
        {{"e", "   ", "r", "", "", "ready", "active"}, false},
        {{"e", "n", "\u3000", "", "", "ready", "active"}, false},
        {{"e", "n", "r", "", "", "Ready", "active"}, false},
        {{"e", "n", "r", "", "", "ready ", "active"}, false},
        {{"e", "n", "r", "", "", "ready", "gone"}, false},
    };
    for (const Case& c : experts)
        EXPECT_EQ(check_text(cs::validate_expert(c.expert)), c.valid ? "" : "invalid task: invalid expert record")
            << json_record::to_text(c.expert);

    EXPECT_EQ(check_text(cs::validate_conversation({"c", "e", "t", 0, 0, false})), "");
    for (const ConversationRecord& bad : {ConversationRecord{"c", "e", "t", -1, 0, false},
                                          ConversationRecord{"c", "e x", "t", 0, 0, false},
                                          ConversationRecord{"c", "e", " \t", 0, 0, false}})
        EXPECT_EQ(check_text(cs::validate_conversation(bad)), "invalid task: invalid conversation record")
            << json_record::to_text(bad);
}

TEST(ConversationRecords, MessageChecks) {
    const std::string bad_message = "invalid task: invalid message record";
    const std::string bad_attachment = "invalid task: invalid attachment record";
    auto with = [](auto change) {
        MessageRecord m = message();
        change(m);
        return m;
    };
    auto with_attachment = [&](auto change) {
        return with([&](MessageRecord& m) {
            m.attachments = {cached_image("a1"), cached_image("a2")};
            change(m.attachments[1]);
        });
    };
    struct Case {
        std::string name;
        MessageRecord message;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", message(), ""},
        {"empty content", with([](MessageRecord& m) { m.content.clear(); }), ""},
        {"task card with blank task id", with([](MessageRecord& m) { m.kind = "task_card"; m.task_id = " "; }), ""},
        {"task card without task id", with([](MessageRecord& m) { m.kind = "task_card"; }), bad_message},
        {"task card with empty task id", with([](MessageRecord& m) { m.kind = "task_card"; m.task_id = ""; }),
         bad_message},
        {"bad id", with([](MessageRecord& m) { m.id = "m 1"; }), bad_message},
        {"bad conversation id", with([](MessageRecord& m) { m.conversation_id = ""; }), bad_message},
        {"role case", with([](MessageRecord& m) { m.role = "User"; }), bad_message},
        {"kind", with([](MessageRecord& m) { m.kind = "sticker"; }), bad_message},
        {"status", with([](MessageRecord& m) { m.status = "sent "; }), bad_message},
        {"negative time", with([](MessageRecord& m) { m.created_at_ms = -1; }), bad_message},
        {"bad message before bad attachment",
         with([](MessageRecord& m) { m.status = "x"; m.attachments = {cached_image("a b")}; }), bad_message},
        {"second attachment cache state", with_attachment([](AttachmentRecord& a) { a.cache_state = "Cached"; }),
         bad_attachment},
        {"attachment size 0", with_attachment([](AttachmentRecord& a) { a.size_bytes = 0; }), ""},
        {"attachment size -1", with_attachment([](AttachmentRecord& a) { a.size_bytes = -1; }), bad_attachment},
        {"attachment id", with_attachment([](AttachmentRecord& a) { a.id = std::string(129, 'a'); }), bad_attachment},
        {"attachment kind", with_attachment([](AttachmentRecord& a) { a.kind = "text"; }), bad_attachment},
        {"attachment name", with_attachment([](AttachmentRecord& a) { a.name = " "; }), bad_attachment},
        {"attachment mime type", with_attachment([](AttachmentRecord& a) { a.mime_type = ""; }), bad_attachment},
        {"download status", with_attachment([](AttachmentRecord& a) { a.download_status = "done"; }), bad_attachment},
        {"load policy", with_attachment([](AttachmentRecord& a) { a.load_policy = "full"; }), bad_attachment},
        {"attachment created before the epoch", with_attachment([](AttachmentRecord& a) { a.created_at_ms = -5; }), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(check_text(cs::validate_message(c.message)), c.expected) << c.name;
}

TEST(ConversationRecords, CanonicalCachePaths) {
    struct Case {
        std::string path;
        std::string canonical;
        std::string verbatim;
    };
    const Case cases[] = {
        {R"(\\?\UNC\server\share\a.png)", R"(\\server\share\a.png)", R"(\\?\UNC\server\share\a.png)"},
        {R"(\\?\C:\cache\a.png)", R"(C:\cache\a.png)", R"(\\?\C:\cache\a.png)"},
        {"/home/u/cache/a.png", "/home/u/cache/a.png", R"(\\?\/home/u/cache/a.png)"},
        {R"(\\?)", R"(\\?)", R"(\\?\UNC\?)"},
        {"", "", R"(\\?\)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(attachment_rows::canonical_cache_path(c.path), c.canonical) << c.path;
        EXPECT_EQ(attachment_rows::verbatim_cache_path(c.canonical), c.verbatim) << c.path;
    }
}

TEST(CursorParsing, MessageCursors) {
    EXPECT_EQ(pagination::message_cursor(0, "m1"), "0|m1");
    EXPECT_EQ(pagination::message_cursor(-12, "m.1"), "-12|m.1");
    struct Good {
        std::string text;
        pagination::MessageCursor parsed;
    };
    const Good good[] = {
        {"0|m1", {0, "m1"}},
        {"+42|m1", {42, "m1"}},
        {"-42|m_1", {-42, "m_1"}},
        {"007|m", {7, "m"}},
        {"9223372036854775807|m", {std::numeric_limits<std::int64_t>::max(), "m"}},
        {"-9223372036854775808|m", {std::numeric_limits<std::int64_t>::min(), "m"}},
    };
    for (const Good& g : good) {
        auto parsed = pagination::parse_message_cursor(g.text);
        ASSERT_TRUE(parsed) << g.text;
        EXPECT_EQ(*parsed, g.parsed) << g.text;
    }
    for (std::string_view bad : {"", "m1", "|m1", "-|m1", "+|m1", "+-1|m1", "9223372036854775808|m1",
                                 "-9223372036854775809|m1", "1|", "1|m1|x", "1|m 1", "1|é", " 1|m1", "1 |m1",
                                 "1.0|m1", "1e3|m1", "0x1|m1"}) {
        auto parsed = pagination::parse_message_cursor(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error().display(), "invalid task: invalid pagination cursor") << bad;
    }
    EXPECT_TRUE(pagination::parse_message_cursor("1|" + std::string(128, 'a')));
    EXPECT_FALSE(pagination::parse_message_cursor("1|" + std::string(129, 'a')));
}

TEST(CursorParsing, ConversationCursors) {
    EXPECT_EQ(pagination::conversation_cursor({"c1", "e", "t", 5, 0, true}), "1|5|c1");
    EXPECT_EQ(pagination::conversation_cursor({"c1", "e", "t", 0, 0, false}), "0|0|c1");
    auto parsed = pagination::parse_conversation_cursor("1|-3|c.1");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (pagination::ConversationCursor{true, -3, "c.1"}));
    EXPECT_EQ(pagination::parse_conversation_cursor("0|+3|c").value(),
              (pagination::ConversationCursor{false, 3, "c"}));
    for (std::string_view bad : {"", "2|5|c", "01|5|c", "|5|c", "1|5", "1|5|", "1||c", "1|x|c", "1|5|c|d", "true|5|c"}) {
        auto failed = pagination::parse_conversation_cursor(bad);
        ASSERT_FALSE(failed) << bad;
        EXPECT_EQ(failed.error().display(), "invalid task: invalid pagination cursor") << bad;
    }
}

TEST(CursorParsing, PageLimits) {
    EXPECT_EQ(pagination::page_limit(std::nullopt, 50), 50U);
    EXPECT_EQ(pagination::page_limit(std::nullopt, 30), 30U);
    EXPECT_EQ(pagination::page_limit(0, 30), 1U);
    EXPECT_EQ(pagination::page_limit(100, 30), 100U);
    EXPECT_EQ(pagination::page_limit(101, 30), 100U);
    EXPECT_EQ(pagination::page_limit(std::numeric_limits<std::uint64_t>::max(), 50), 100U);
}

}  // namespace
}  // namespace nuvra
