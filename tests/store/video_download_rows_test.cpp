#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <string>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "store/store_fixture.hpp"
#include "store/video_download_rows.hpp"

namespace nuvra::test {
namespace {

using namespace std::chrono_literals;

class VideoDownloadRowsTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_TRUE(exec("INSERT INTO experts(id, name, role, description, avatar_label, status, lifecycle, "
                         "created_at_ms, updated_at_ms) VALUES('e', 'E', 'r', 'd', 'E', 'ready', 'active', 1, 1)"));
        ASSERT_TRUE(exec("INSERT INTO conversations(id, expert_id, title, last_message_at_ms, created_at_ms, "
                         "updated_at_ms) VALUES('c', 'e', 't', 1, 1, 1)"));
        ASSERT_TRUE(exec("INSERT INTO messages(id, conversation_id, role, kind, content, status, created_at_ms) "
                         "VALUES('m', 'c', 'user', 'video', '', 'sent', 1)"));
        add_attachment("a-1");
    }

    void add_attachment(const std::string& id, const std::string& cache_state = "metadata_only") {
        ASSERT_TRUE(exec("INSERT INTO attachments(id, message_id, kind, name, mime_type, size_bytes, source_url, "
                         "cache_state, download_status, load_policy, created_at_ms) "
                         "VALUES(?1, 'm', 'video', 'v.mp4', 'video/mp4', 0, 'https://cdn.test/v.mp4', ?2, 'idle', "
                         "'lazy', 1)",
                         id, cache_state));
    }

    static AttachmentRecord attachment(std::string id = "a-1") {
        AttachmentRecord a;
        a.id = std::move(id);
        a.kind = "video";
        a.source_url = "https://cdn.test/v.mp4";
        return a;
    }

    std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
        const auto path = dir_.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    Rows download_row(const std::string& id = "a-1") {
        return rows("SELECT part_path, downloaded_bytes, total_bytes, etag, last_modified, status, error_message, "
                    "created_at_ms, updated_at_ms FROM video_downloads WHERE attachment_id = ?1",
                    id);
    }
    Rows attachment_states(const std::string& id = "a-1") {
        return rows("SELECT download_status, cache_state FROM attachments WHERE id = ?1", id);
    }
};

TEST_F(VideoDownloadRowsTest, BeginStartsFromTheBytesOnDisk) {
    const auto part = write_file("v.part", std::string(1000, 'x'));
    const std::string now = std::to_string(clock.now_ms());
    ASSERT_TRUE(video_download_rows::begin_video_download(*store, attachment(), part));
    EXPECT_EQ(download_row(), (Rows{{part.string(), "1000", "NULL", "NULL", "NULL", "downloading", "NULL", now, now}}));
    EXPECT_EQ(attachment_states(), (Rows{{"downloading", "downloading"}}));
    EXPECT_EQ(video_download_rows::video_download(*store, "a-1").value(),
              (VideoDownloadRecord{"a-1", "https://cdn.test/v.mp4", part.string(), 1000, std::nullopt,
                                   std::nullopt, std::nullopt, "downloading", std::nullopt}));

    add_attachment("a-2");
    ASSERT_TRUE(
        video_download_rows::begin_video_download(*store, attachment("a-2"), dir_.path() / "missing.part"));
    EXPECT_EQ(download_row("a-2")[0][1], "0");
}

TEST_F(VideoDownloadRowsTest, BeginNeedsASourceUrlAndAnAttachmentRow) {
    AttachmentRecord without_url = attachment();
    without_url.source_url.reset();
    auto begun = video_download_rows::begin_video_download(*store, without_url, dir_.path() / "v.part");
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().display(), "invalid task: video source URL is required");

    AttachmentRecord empty_url = attachment();
    empty_url.source_url = "";
    EXPECT_TRUE(video_download_rows::begin_video_download(*store, empty_url, dir_.path() / "v.part"));

    auto orphan =
        video_download_rows::begin_video_download(*store, attachment("a-missing"), dir_.path() / "v.part");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().kind(), TaskStoreError::Kind::Database);
}

TEST_F(VideoDownloadRowsTest, ResumingKeepsCreationAndValidatorsAndClearsTheError) {
    const std::string created = std::to_string(clock.now_ms());
    ASSERT_TRUE(video_download_rows::begin_video_download(*store, attachment(), dir_.path() / "first.part"));
    ASSERT_TRUE(video_download_rows::update_video_download_progress(*store, "a-1", 10, 5000, "\"etag-1\"",
                                                                    "Tue, 01 Jan 2030 00:00:00 GMT"));
    ASSERT_TRUE(video_download_rows::set_video_download_status(*store, "a-1", "failed", "connection reset"));

    clock.advance(1s);
    const auto part = write_file("second.part", std::string(300, 'x'));
    ASSERT_TRUE(video_download_rows::begin_video_download(*store, attachment(), part));
    EXPECT_EQ(download_row(), (Rows{{part.string(), "300", "5000", "\"etag-1\"", "Tue, 01 Jan 2030 00:00:00 GMT",
                                     "downloading", "NULL", created, std::to_string(clock.now_ms())}}));
    EXPECT_EQ(attachment_states(), (Rows{{"downloading", "downloading"}}));
    EXPECT_EQ(value("SELECT count(*) FROM video_downloads"), "1");
}

TEST_F(VideoDownloadRowsTest, ProgressReplacesOnlyWhatItIsGivenAndNeverTheStatus) {
    ASSERT_TRUE(video_download_rows::begin_video_download(*store, attachment(), dir_.path() / "v.part"));
    ASSERT_TRUE(video_download_rows::update_video_download_progress(*store, "a-1", 10, 5000, "e1", "lm1"));
    ASSERT_TRUE(video_download_rows::set_video_download_status(*store, "a-1", "paused", std::nullopt));
    clock.advance(5ms);
    ASSERT_TRUE(video_download_rows::update_video_download_progress(*store, "a-1", 20, std::nullopt,
                                                                    std::nullopt, std::nullopt));
    auto row = video_download_rows::video_download(*store, "a-1").value();
    EXPECT_EQ(row.downloaded_bytes, 20u);
    EXPECT_EQ(row.total_bytes, 5000u);
    EXPECT_EQ(row.etag, "e1");
    EXPECT_EQ(row.last_modified, "lm1");
    EXPECT_EQ(row.status, "paused");

    ASSERT_TRUE(video_download_rows::update_video_download_progress(*store, "a-1", 30, 6000, "e2", "lm2"));
    row = video_download_rows::video_download(*store, "a-1").value();
    EXPECT_EQ(std::tuple(row.downloaded_bytes, *row.total_bytes, *row.etag, *row.last_modified),
              std::tuple(30u, 6000u, std::string("e2"), std::string("lm2")));
    EXPECT_TRUE(video_download_rows::update_video_download_progress(*store, "a-none", 1, std::nullopt,
                                                                    std::nullopt, std::nullopt));
}

TEST_F(VideoDownloadRowsTest, ByteCountsBeyondSigned64BitsAreRefusedNotWrapped) {
    ASSERT_TRUE(video_download_rows::begin_video_download(*store, attachment(), dir_.path() / "v.part"));
    constexpr auto huge = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    auto total = video_download_rows::update_video_download_progress(*store, "a-1", 1, huge, std::nullopt,
                                                                     std::nullopt);
    ASSERT_FALSE(total);
    EXPECT_EQ(total.error().display(), "database error: total_bytes is too large to store");
    auto completed = video_download_rows::complete_video_download(
        *store, "a-1", CompletedVideo{dir_.path() / "v.mp4", "ab", huge});
    ASSERT_FALSE(completed);
    EXPECT_EQ(completed.error().kind(), TaskStoreError::Kind::Database);
    EXPECT_EQ(download_row()[0][2], "NULL");
}

TEST_F(VideoDownloadRowsTest, CompletingMarksTheAttachmentCachedAndIndexesTheFile) {
    ASSERT_TRUE(video_download_rows::begin_video_download(*store, attachment(), dir_.path() / "v.part"));
    ASSERT_TRUE(video_download_rows::set_video_download_status(*store, "a-1", "failed", "boom"));
    clock.advance(1s);
    const std::string now = std::to_string(clock.now_ms());
    const std::string sha(64, 'a');
    ASSERT_TRUE(video_download_rows::complete_video_download(
        *store, "a-1", CompletedVideo{"/cache/video/v.mp4", sha, 4096}));

    const Rows download = download_row();
    EXPECT_EQ((std::vector<std::string>{download[0][1], download[0][2], download[0][5], download[0][6]}),
              (std::vector<std::string>{"4096", "4096", "complete", "NULL"}));
    EXPECT_EQ(rows("SELECT local_path, sha256, size_bytes, cache_state, download_status, last_accessed_at_ms, "
                   "checksum_verified_at_ms FROM attachments WHERE id = 'a-1'"),
              (Rows{{"/cache/video/v.mp4", sha, "4096", "cached", "complete", now, now}}));
    EXPECT_EQ(rows("SELECT content_sha256, category, path, size_bytes FROM cache_entries"),
              (Rows{{sha, "video", "/cache/video/v.mp4", "4096"}}));
}

TEST_F(VideoDownloadRowsTest, StatusMirrorsOntoTheAttachment) {
    ASSERT_TRUE(video_download_rows::begin_video_download(*store, attachment(), dir_.path() / "v.part"));
    for (const std::string status : {"complete", "Paused", "downloading", ""}) {
        auto set = video_download_rows::set_video_download_status(*store, "a-1", status, "x");
        ASSERT_FALSE(set) << status;
        EXPECT_EQ(set.error().display(), "invalid task: invalid video download status");
    }
    EXPECT_EQ(download_row()[0][5], "downloading");

    ASSERT_TRUE(video_download_rows::set_video_download_status(*store, "a-1", "failed", "HTTP 404"));
    EXPECT_EQ(download_row()[0][6], "HTTP 404");
    EXPECT_EQ(attachment_states(), (Rows{{"failed", "failed"}}));

    ASSERT_TRUE(video_download_rows::begin_video_download(*store, attachment(), dir_.path() / "v.part"));
    ASSERT_TRUE(video_download_rows::set_video_download_status(*store, "a-1", "failed", "HTTP 500"));
    ASSERT_TRUE(video_download_rows::set_video_download_status(*store, "a-1", "paused", std::nullopt));
    EXPECT_EQ(download_row()[0][6], "NULL");
    EXPECT_EQ(attachment_states(), (Rows{{"paused", "failed"}}));

    ASSERT_TRUE(video_download_rows::begin_video_download(*store, attachment(), dir_.path() / "v.part"));
    ASSERT_TRUE(video_download_rows::set_video_download_status(*store, "a-1", "paused", std::nullopt));
    EXPECT_EQ(attachment_states(), (Rows{{"paused", "downloading"}}));
}

TEST_F(VideoDownloadRowsTest, RecoveryPausesWhatTheLastRunLeftDownloading) {
    EXPECT_EQ(video_download_rows::recover_interrupted_video_downloads(*store).value(), 0u);

    add_attachment("a-2");
    add_attachment("a-3");
    for (const std::string id : {"a-1", "a-2", "a-3"})
        ASSERT_TRUE(
            video_download_rows::begin_video_download(*store, attachment(id), dir_.path() / "v.part"));
    // a-3 was paused earlier but its attachment was left downloading.
    ASSERT_TRUE(exec("UPDATE video_downloads SET status = 'paused' WHERE attachment_id = 'a-3'"));

    reopen();
    clock.advance(1s);
    EXPECT_EQ(video_download_rows::recover_interrupted_video_downloads(*store).value(), 2u);
    EXPECT_EQ(rows("SELECT attachment_id, status, updated_at_ms = ?1 FROM video_downloads ORDER BY attachment_id",
                   clock.now_ms()),
              (Rows{{"a-1", "paused", "1"}, {"a-2", "paused", "1"}, {"a-3", "paused", "0"}}));
    EXPECT_EQ(rows("SELECT download_status, cache_state FROM attachments ORDER BY id"),
              (Rows{{"paused", "downloading"}, {"paused", "downloading"}, {"paused", "downloading"}}));
    EXPECT_EQ(video_download_rows::recover_interrupted_video_downloads(*store).value(), 0u);
}

TEST_F(VideoDownloadRowsTest, ACoverKeepsACachedVideoCachedAndIndexesTheImage) {
    add_attachment("a-cached", "cached");
    const auto cover = write_file("cover.jpg", "jpeg bytes");
    const std::string now = std::to_string(clock.now_ms());
    for (const std::string id : {"a-1", "a-cached"})
        ASSERT_TRUE(video_download_rows::apply_video_cover(*store, id, cover));

    EXPECT_EQ(rows("SELECT id, thumbnail_path, cache_state, last_accessed_at_ms FROM attachments ORDER BY id"),
              (Rows{{"a-1", cover.string(), "preview_ready", now}, {"a-cached", cover.string(), "cached", now}}));
    EXPECT_EQ(rows("SELECT content_sha256, category, path, size_bytes FROM cache_entries"),
              (Rows{{crypto::sha256_hex("jpeg bytes"), "video_cover", cover.string(), "10"}}));

    EXPECT_TRUE(video_download_rows::apply_video_cover(*store, "a-none", cover));
}

TEST_F(VideoDownloadRowsTest, AnUnreadableCoverSendsNothing) {
    auto applied = video_download_rows::apply_video_cover(*store, "a-1", dir_.path() / "none.jpg");
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().display(), "invalid task: cannot read video cover: No such file or directory (os error 2)");
    EXPECT_EQ(value("SELECT count(*) FROM cache_entries"), "0");
}

TEST_F(VideoDownloadRowsTest, ReadingADownloadThatNeverStartedIsANoRowsError) {
    auto read = video_download_rows::video_download(*store, "a-1");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), "database error: Query returned no rows");
}

TEST_F(VideoDownloadRowsTest, PathsAreStoredAsUtf8WithReplacementCharacters) {
    using text::path_text;
    EXPECT_EQ(path_text("/tmp/视频.part"), "/tmp/视频.part");
    EXPECT_EQ(path_text(std::string("/tmp/a\xFF" "b.part")), "/tmp/a\uFFFDb.part");
    EXPECT_EQ(path_text(std::string("/x\xE8\xA7")), "/x\uFFFD");           // a cut-off sequence is one character
    EXPECT_EQ(path_text(std::string("/x\xED\xA0\x80")), "/x\uFFFD\uFFFD\uFFFD");  // surrogates are not UTF-8
}

}  // namespace
}  // namespace nuvra::test
