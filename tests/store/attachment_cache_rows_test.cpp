#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/attachment_cache_rows.hpp"
#include "store_fixture.hpp"

namespace nuvra {
namespace {

using namespace std::chrono_literals;

class AttachmentCacheRowsTest : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        for (const char* expert : {"e1", "e2"}) {
            ASSERT_TRUE(exec("INSERT INTO experts(id, name, role, description, avatar_label, status, created_at_ms, "
                             "updated_at_ms) VALUES(?1, 'n', 'r', 'd', 'a', 'ready', 0, 0)",
                             expert));
        }
        ASSERT_TRUE(exec("INSERT INTO conversations(id, expert_id, title, last_message_at_ms, created_at_ms, "
                         "updated_at_ms) VALUES('c1', 'e1', 't', 0, 0, 0)"));
        ASSERT_TRUE(exec("INSERT INTO messages(id, conversation_id, role, kind, content, status, created_at_ms) "
                         "VALUES('m1', 'c1', 'assistant', 'file', '', 'sent', 0)"));
    }

    void add(const std::string& id, const std::string& kind, std::optional<std::string> message_id = "m1",
             std::optional<std::string> source_url = std::nullopt, std::optional<std::string> source_path = std::nullopt) {
        ASSERT_TRUE(exec("INSERT INTO attachments(id, message_id, kind, name, mime_type, size_bytes, source_url, "
                         "source_path, local_path, preview_path, thumbnail_path, sha256, cache_state, download_status, "
                         "load_policy, created_at_ms, checksum_verified_at_ms) VALUES(?1, ?2, ?3, 'f', 'x/y', 42, ?4, "
                         "?5, '/old/local', '/old/preview', '/old/thumb', 'oldsha', 'cached', 'complete', 'eager', 1, 7)",
                         id, message_id, kind, source_url, source_path));
    }

    test::Rows state(const std::string& id) {
        return rows("SELECT sha256, local_path, preview_path, thumbnail_path, cache_state, download_status, "
                    "size_bytes, last_accessed_at_ms, checksum_verified_at_ms FROM attachments WHERE id=?1",
                    id);
    }

    static std::string error_of(const auto& result) { return result ? "(succeeded)" : result.error().display(); }
    std::string now() { return std::to_string(clock.now_ms()); }
};

TEST_F(AttachmentCacheRowsTest, ReadsOneAttachmentAndOnlyForItsOwnExpert) {
    add("a1", "file");
    add("orphan", "file", std::nullopt);
    EXPECT_EQ(attachment_cache_rows::attachment(*store, "a1").value().name, "f");
    EXPECT_EQ(error_of(attachment_cache_rows::attachment(*store, "nope")), "attachment not found: nope");
    EXPECT_EQ(attachment_cache_rows::attachment_for_expert(*store, "a1", "e1").value().id, "a1");
    EXPECT_EQ(error_of(attachment_cache_rows::attachment_for_expert(*store, "a1", "e2")), "expert attachment not found: a1");
    EXPECT_EQ(error_of(attachment_cache_rows::attachment_for_expert(*store, "orphan", "e1")), "expert attachment not found: orphan");
}

TEST_F(AttachmentCacheRowsTest, DocumentUpdateRecordsTheFileAndBothIndexEntries) {
    add("doc", "file");
    add("img", "image");
    clock.advance(5ms);
    DocumentCacheUpdate update{"img", "d-sha", "/c/doc.pdf", "p-sha", "/c/doc.txt", 100, 10};
    EXPECT_EQ(error_of(attachment_cache_rows::apply_document_cache_update(*store, update)), "file attachment not found: img");
    EXPECT_EQ(value("SELECT count(*) FROM cache_entries"), "0");

    update.attachment_id = "doc";
    ASSERT_TRUE(attachment_cache_rows::apply_document_cache_update(*store, update));
    EXPECT_EQ(state("doc"), (test::Rows{{"d-sha", "/c/doc.pdf", "/c/doc.txt", "/old/thumb", "cached", "complete", "100",
                                         now(), now()}}));
    EXPECT_EQ(rows("SELECT content_sha256, category, path, size_bytes, last_accessed_at_ms FROM cache_entries "
                   "ORDER BY category"),
              (test::Rows{{"d-sha", "document", "/c/doc.pdf", "100", now()}, {"p-sha", "preview", "/c/doc.txt", "10", now()}}));
}

TEST_F(AttachmentCacheRowsTest, CacheUpdateRefusesStatesOutsideItsLists) {
    add("a1", "image");
    struct Case {
        const char* state;
        const char* status;
    };
    for (const Case& c : {Case{"Cached", "complete"}, Case{"missing", "complete"}, Case{"metadata_only", "failed"},
                          Case{"cached", "pending"}}) {
        AttachmentCacheUpdate update{"a1", "s", c.state, c.status, {}, std::nullopt, std::nullopt, false};
        EXPECT_EQ(error_of(attachment_cache_rows::apply_attachment_cache_update(*store, update)),
                  "invalid task: invalid attachment cache update")
            << c.state << "/" << c.status;
    }
    AttachmentCacheUpdate missing{"nope", "s", "cached", "complete", {}, std::nullopt, std::nullopt, false};
    EXPECT_EQ(error_of(attachment_cache_rows::apply_attachment_cache_update(*store, missing)), "attachment not found: nope");
}

TEST_F(AttachmentCacheRowsTest, CacheUpdateKeepsAbsentPathsAndStampsTheChecksumOnlyWhenAsked) {
    add("a1", "image");
    clock.advance(3ms);
    AttachmentCacheUpdate thumb{"a1", "new-sha", "thumbnail_ready", "remote_only",
                                {{"t-sha", "thumbnail", "/c/t.png", 5}}, "/c/t.png", std::nullopt, false};
    ASSERT_TRUE(attachment_cache_rows::apply_attachment_cache_update(*store, thumb));
    EXPECT_EQ(state("a1"), (test::Rows{{"new-sha", "/old/local", "/old/preview", "/c/t.png", "thumbnail_ready",
                                        "remote_only", "42", now(), "7"}}));

    clock.advance(3ms);
    AttachmentCacheUpdate full{"a1", "full-sha", "cached", "complete", {}, std::nullopt, "/c/full.png", true};
    ASSERT_TRUE(attachment_cache_rows::apply_attachment_cache_update(*store, full));
    EXPECT_EQ(state("a1"), (test::Rows{{"full-sha", "/c/full.png", "/old/preview", "/c/t.png", "cached", "complete",
                                        "42", now(), now()}}));
    EXPECT_EQ(rows("SELECT category, path FROM cache_entries"), (test::Rows{{"thumbnail", "/c/t.png"}}));
}

TEST_F(AttachmentCacheRowsTest, FailingIndexRecordRollsBackTheWholeUpdate) {
    add("a1", "image");
    const test::Rows before = state("a1");
    // The second record breaks the index's size check.
    AttachmentCacheUpdate update{"a1", "new", "cached", "complete",
                                 {{"s1", "image", "/c/1.png", 1}, {"s2", "image", "/c/2.png", -1}},
                                 std::nullopt, "/c/1.png", true};
    const auto applied = attachment_cache_rows::apply_attachment_cache_update(*store, update);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind(), TaskStoreError::Kind::Database);
    EXPECT_EQ(state("a1"), before);
    EXPECT_EQ(value("SELECT count(*) FROM cache_entries"), "0");
}

TEST_F(AttachmentCacheRowsTest, FailureMarkingKeepsPathsAndSetsStaleOrFailed) {
    add("a1", "image");
    for (const bool stale : {true, false}) {
        clock.advance(1ms);
        ASSERT_TRUE(attachment_cache_rows::mark_attachment_cache_failure(*store, "a1", stale));
        EXPECT_EQ(state("a1"), (test::Rows{{"oldsha", "/old/local", "/old/preview", "/old/thumb",
                                            stale ? "stale" : "failed", "failed", "42", now(), "7"}}));
    }
    EXPECT_EQ(error_of(attachment_cache_rows::mark_attachment_cache_failure(*store, "nope", false)), "attachment not found: nope");
}

TEST_F(AttachmentCacheRowsTest, ResetForgetsTheCachedCopyAndDerivesStateFromTheSources) {
    add("url", "image", "m1", "https://x/y.png");
    add("path", "image", "m1", std::nullopt, "/home/u/y.png");
    add("none", "image");
    ASSERT_TRUE(exec("INSERT INTO cache_entries(content_sha256, category, path, size_bytes, created_at_ms, "
                     "last_accessed_at_ms) VALUES('oldsha', 'image', '/old/local', 42, 0, 0)"));
    clock.advance(2ms);
    for (const char* id : {"url", "path", "none"}) ASSERT_TRUE(attachment_cache_rows::reset_attachment_for_redownload(*store, id));
    const std::string t = now();
    EXPECT_EQ(state("url"), (test::Rows{{"NULL", "NULL", "NULL", "NULL", "metadata_only", "remote_only", "42", t, "NULL"}}));
    EXPECT_EQ(state("path"), (test::Rows{{"NULL", "NULL", "NULL", "NULL", "metadata_only", "remote_only", "42", t, "NULL"}}));
    EXPECT_EQ(state("none"), (test::Rows{{"NULL", "NULL", "NULL", "NULL", "missing", "failed", "42", t, "NULL"}}));
    EXPECT_EQ(value("SELECT count(*) FROM cache_entries"), "1");
    EXPECT_EQ(error_of(attachment_cache_rows::reset_attachment_for_redownload(*store, "nope")), "attachment not found: nope");
}

}  // namespace
}  // namespace nuvra
