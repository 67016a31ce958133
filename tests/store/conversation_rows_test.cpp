#include <gtest/gtest.h>

#include <string>

#include "store/attachment_rows.hpp"
#include "store/row_mapping.hpp"
#include "store_fixture.hpp"

namespace nuvra {
namespace {

class ConversationRowsTest : public test::StoreTest {
protected:
    // Maps one row of constant values, given in the 24 attachment columns' order.
    StoreResult<AttachmentRecord> map_row(std::string_view values) {
        const std::string sql = "SELECT " + std::string(values);
        auto mapped = store->read([&](sqlite::Connection& c) -> StoreResult<StoreResult<AttachmentRecord>> {
            auto stmt = c.prepare(sql);
            if (!stmt) return std::unexpected(TaskStoreError(stmt.error()));
            EXPECT_TRUE(stmt->step().value_or(false));
            return row_mapping::read_row<AttachmentRecord>(*stmt);
        });
        EXPECT_TRUE(mapped);
        return mapped ? *mapped : StoreResult<AttachmentRecord>(std::unexpected(TaskStoreError::database("")));
    }

    StoreResult<void> upsert(std::string sha, std::string category, std::string path, std::int64_t size) {
        return store->write([=, this](sqlite::Connection& c) -> StoreResult<void> {
            auto done =
                attachment_rows::upsert_cache_index_record(c, sha, category, path, size, clock.now_ms());
            if (!done) return std::unexpected(TaskStoreError(done.error()));
            return {};
        });
    }

    test::Rows entries() {
        return rows("SELECT content_sha256, category, path, size_bytes, created_at_ms, last_accessed_at_ms, pinned, "
                    "lease_count FROM cache_entries ORDER BY path");
    }
};

TEST_F(ConversationRowsTest, AttachmentRowsMapByPosition) {
    auto mapped = map_row(
        "'a1', NULL, 'video', 'v.mp4', 'video/mp4', 0, 'https://x/v.mp4', NULL, NULL, NULL, '/l', NULL, NULL, "
        "'ab', 'stale', 'queued', 'full_on_demand', NULL, NULL, NULL, 2, -7, NULL, 9");
    ASSERT_TRUE(mapped) << mapped.error().display();
    AttachmentRecord expected;
    expected.id = "a1";
    expected.kind = "video";
    expected.name = "v.mp4";
    expected.mime_type = "video/mp4";
    expected.source_url = "https://x/v.mp4";
    expected.local_path = "/l";
    expected.sha256 = "ab";
    expected.cache_state = "stale";
    expected.download_status = "queued";
    expected.load_policy = "full_on_demand";
    expected.pinned = true;  // any non-zero value
    expected.created_at_ms = -7;
    expected.checksum_verified_at_ms = 9;
    EXPECT_EQ(*mapped, expected);
    EXPECT_NE(json_record::to_text(*mapped).find(R"("width":null,"height":null,"durationMs":null)"), std::string::npos);

    const std::string prefix = "'a1', NULL, 'video', 'v', 'm', 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                               "'stale', 'queued', 'preview', ";
    for (std::string_view bad : {"-1, NULL, NULL, 0, 0, NULL, NULL", "4294967296, NULL, NULL, 0, 0, NULL, NULL",
                                 "NULL, NULL, -5, 0, 0, NULL, NULL", "'wide', NULL, NULL, 0, 0, NULL, NULL",
                                 "NULL, NULL, NULL, 0, NULL, NULL, NULL"}) {
        EXPECT_FALSE(map_row(prefix + std::string(bad))) << bad;
    }
    EXPECT_TRUE(map_row(prefix + "4294967295, 0, 9223372036854775807, 0, 0, NULL, NULL"));
}

TEST_F(ConversationRowsTest, MovingAFileKeepsItsEntryPinAndLeases) {
    clock.set_now(1000);
    ASSERT_TRUE(upsert("sha1", "image", "/cache/old.png", 10));
    ASSERT_TRUE(exec("UPDATE cache_entries SET pinned = 1, lease_count = 2"));
    clock.set_now(2000);
    ASSERT_TRUE(upsert("sha1", "image", "/cache/new.png", 12));
    EXPECT_EQ(entries(), (test::Rows{{"sha1", "image", "/cache/new.png", "12", "1000", "2000", "1", "2"}}));
}

TEST_F(ConversationRowsTest, AFilePathBelongsToOneEntry) {
    clock.set_now(1000);
    ASSERT_TRUE(upsert("other", "image", "/Cache/A.png", 1));
    ASSERT_TRUE(upsert("sha1", "thumbnail", "/cache/b.png", 1));
    ASSERT_TRUE(upsert("sha2", "image", R"(C:\cache\c.png)", 1));
    ASSERT_TRUE(exec("UPDATE cache_entries SET pinned = 1, lease_count = 3"));

    // Another content at the same path takes the path over, pinned or not; on this platform a path in
    // another letter case names another file and keeps its entry.
    ASSERT_TRUE(upsert("sha1", "image", "/cache/a.png", 5));
    ASSERT_TRUE(upsert("sha4", "image", "/cache/b.png", 2));
    // A verbatim path is stored in its plain form and takes over the plain path's entry.
    ASSERT_TRUE(upsert("sha3", "video", R"(\\?\C:\cache\c.png)", 7));
    EXPECT_EQ(entries(), (test::Rows{{"other", "image", "/Cache/A.png", "1", "1000", "1000", "1", "3"},
                                     {"sha1", "image", "/cache/a.png", "5", "1000", "1000", "0", "0"},
                                     {"sha4", "image", "/cache/b.png", "2", "1000", "1000", "0", "0"},
                                     {"sha3", "video", R"(C:\cache\c.png)", "7", "1000", "1000", "0", "0"}}));
}

}  // namespace
}  // namespace nuvra
