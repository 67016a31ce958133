#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "store/library_rows.hpp"
#include "store_fixture.hpp"

namespace nuvra {
namespace {

class LibraryRowsTest : public test::StoreTest {
protected:
    struct Paths {
        std::optional<std::string> local;
        std::optional<std::string> source;
        std::optional<std::string> thumbnail;
        std::optional<std::string> preview;
        std::optional<std::string> source_url;
    };

    void add(const std::string& id, const Paths& p, std::optional<std::string> asset_id = std::nullopt,
             std::int64_t created_at_ms = 1) {
        ASSERT_TRUE(exec("INSERT INTO attachments(id, kind, name, mime_type, size_bytes, asset_id, local_path, "
                         "source_path, thumbnail_path, preview_path, source_url, cache_state, download_status, "
                         "load_policy, created_at_ms) VALUES(?1, 'image', 'n', 'x/y', 1, ?2, ?3, ?4, ?5, ?6, ?7, "
                         "'cached', 'complete', 'eager', ?8)",
                         id, asset_id, p.local, p.source, p.thumbnail, p.preview, p.source_url, created_at_ms));
    }

    void add_entry(const std::string& sha, const std::string& path, int pinned = 0, int leases = 0,
                   std::int64_t accessed = 0) {
        ASSERT_TRUE(exec("INSERT INTO cache_entries(content_sha256, category, path, size_bytes, created_at_ms, "
                         "last_accessed_at_ms, pinned, lease_count) VALUES(?1, 'image', ?2, 1, 0, ?3, ?4, ?5)",
                         sha, path, accessed, pinned, leases));
    }

    test::Rows state(const std::string& id) {
        return rows("SELECT local_path, thumbnail_path, preview_path, cache_state, download_status FROM attachments "
                    "WHERE id=?1",
                    id);
    }

    static std::string error_of(const auto& result) { return result ? "(succeeded)" : result.error().display(); }
};

TEST_F(LibraryRowsTest, ListsNewestAttachmentsWithinTheClampedLimit) {
    ASSERT_TRUE(exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2001) "
                     "INSERT INTO attachments(id, kind, name, mime_type, size_bytes, cache_state, download_status, "
                     "load_policy, created_at_ms) SELECT printf('a%04d', i), 'file', 'n', 'x/y', 0, 'missing', 'failed', "
                     "'lazy', CASE WHEN i > 1998 THEN 9999 ELSE i END FROM n"));
    const auto one = library_rows::library_attachments(*store, 0);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(one->front().id, "a2001");  // equal times: larger id first
    const auto all = library_rows::library_attachments(*store, 5000);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2000u);
    EXPECT_EQ((*all)[2].id, "a1999");
    EXPECT_EQ((*all)[3].id, "a1998");
}

TEST_F(LibraryRowsTest, ListsCacheEntriesLeastRecentlyUsedFirst) {
    add_entry("s1", "/c/b", 1, 2, 5);
    add_entry("s2", "/c/a", 0, 0, 5);
    add_entry("s3", "/c/z", 0, 0, 1);
    const auto entries = library_rows::managed_cache_entries(*store);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].path, "/c/z");
    EXPECT_EQ((*entries)[1].path, "/c/a");
    EXPECT_EQ((*entries)[2], (ManagedCacheEntry{"s1", "image", "/c/b", 1, 0, 5, true, 2}));
}

TEST_F(LibraryRowsTest, FindsAssetIdsByPathExactlyWithOrWithoutTheVerbatimPrefix) {
    add("local", {.local = "/lib/Photo.png"}, "asset-1");
    add("source", {.source = "/lib/Photo.png"}, "asset-1");
    add("other", {.local = "/lib/Photo.png"}, "asset-2");
    add("blank", {.local = "/lib/Photo.png"}, "   ");
    add("empty", {.local = "/lib/Photo.png"}, "");
    add("none", {.local = "/lib/Photo.png"});
    add("verbatim", {.local = "\\\\?\\/lib/Photo.png"}, "asset-3");
    add("no-path", {}, "asset-4");

    auto ids = library_rows::library_asset_ids_for_path(*store, "/lib/Photo.png");
    ASSERT_TRUE(ids);
    std::ranges::sort(*ids);
    EXPECT_EQ(*ids, (std::vector<std::string>{"asset-1", "asset-2", "asset-3"}));
    auto prefixed = library_rows::library_asset_ids_for_path(*store, "\\\\?\\/lib/Photo.png");
    ASSERT_TRUE(prefixed);
    EXPECT_EQ(prefixed->size(), 3u);
    // Paths that differ in letter case name different files here.
    EXPECT_TRUE(library_rows::library_asset_ids_for_path(*store, "/lib/photo.png").value().empty());
    // An empty path would match every attachment without a path.
    for (const char* empty : {"", "\\\\?\\"}) {
        EXPECT_EQ(error_of(library_rows::library_asset_ids_for_path(*store, empty)),
                  "invalid task: library path is required");
        EXPECT_EQ(error_of(library_rows::delete_library_records_for_path(*store, empty)),
                  "invalid task: library path is required");
    }
    EXPECT_EQ(value("SELECT count(*) FROM attachments"), "8");
}

TEST_F(LibraryRowsTest, FindsPathsOfAnAssetPreferringTheLocalPath) {
    add("a", {.local = "/c/a.png", .source = "/home/a.png"}, "asset");
    add("b", {.source = "/home/b.png"}, "asset");
    add("c", {}, "asset");
    add("d", {.local = "/c/a.png"}, "asset");
    add("e", {.local = "/c/e.png"}, "ASSET");
    auto paths = library_rows::library_paths_for_asset_id(*store, "asset");
    ASSERT_TRUE(paths);
    std::ranges::sort(*paths);
    EXPECT_EQ(*paths, (std::vector<std::string>{"/c/a.png", "/home/b.png"}));
}

TEST_F(LibraryRowsTest, RemovedCachePathsRecomputeAttachmentStates) {
    ASSERT_TRUE(library_rows::remove_managed_cache_paths(*store, {}));
    add_entry("pinned", "/c/local.png", 1);
    add_entry("leased", "/c/thumb.png", 0, 1);
    add_entry("free", "/c/preview.png");
    add("keeps-thumb", {.local = "/c/local.png", .thumbnail = "/c/t2.png", .source_url = "https://x/1"});
    add("keeps-thumb-no-source", {.local = "/c/local.png", .thumbnail = "/c/t2.png"});
    add("loses-thumb", {.local = "/c/l2.png", .thumbnail = "/c/thumb.png"});
    add("loses-all", {.local = "/c/local.png", .source = "/home/s.png", .preview = "/c/preview.png"});
    add("only-preview", {.preview = "/c/preview.png"});
    add("other-case", {.local = "/C/LOCAL.PNG"});

    ASSERT_TRUE(library_rows::remove_managed_cache_paths(*store, {"/c/local.png", "/c/thumb.png", "/c/preview.png"}));
    EXPECT_EQ(rows("SELECT path FROM cache_entries ORDER BY path"), (test::Rows{{"/c/local.png"}, {"/c/thumb.png"}}));
    EXPECT_EQ(state("keeps-thumb"), (test::Rows{{"NULL", "/c/t2.png", "NULL", "thumbnail_ready", "remote_only"}}));
    EXPECT_EQ(state("keeps-thumb-no-source"), (test::Rows{{"NULL", "/c/t2.png", "NULL", "thumbnail_ready", "failed"}}));
    EXPECT_EQ(state("loses-thumb"), (test::Rows{{"/c/l2.png", "NULL", "NULL", "cached", "complete"}}));
    EXPECT_EQ(state("loses-all"), (test::Rows{{"NULL", "NULL", "NULL", "metadata_only", "remote_only"}}));
    EXPECT_EQ(state("only-preview"), (test::Rows{{"NULL", "NULL", "NULL", "missing", "complete"}}));
    EXPECT_EQ(state("other-case"), (test::Rows{{"/C/LOCAL.PNG", "NULL", "NULL", "cached", "complete"}}));
}

// A removed file that is there again when its turn comes (written anew and recorded since the clean-up
// listed and removed it) keeps its index entry, and the attachments keep naming it; the one still gone
// beside it is forgotten.
TEST_F(LibraryRowsTest, RemovedPathWrittenAgainIsNotForgotten) {
    const std::string again = (dir_.path() / "again.png").string();
    const std::string gone = (dir_.path() / "gone.png").string();
    ASSERT_TRUE(fs::write_file(again, "new bytes"));
    add_entry("again", again, 0, 0, 99);
    add_entry("gone", gone);
    add("names-again", {.local = again, .thumbnail = gone, .source_url = "https://x/1"});
    add("names-gone", {.local = gone, .source_url = "https://x/2"});

    ASSERT_TRUE(library_rows::remove_managed_cache_paths(*store, {again, gone}));
    EXPECT_EQ(rows("SELECT path, last_accessed_at_ms FROM cache_entries"), (test::Rows{{again, "99"}}));
    EXPECT_EQ(state("names-again"), (test::Rows{{again, "NULL", "NULL", "cached", "complete"}}));
    EXPECT_EQ(state("names-gone"), (test::Rows{{"NULL", "NULL", "NULL", "metadata_only", "remote_only"}}));
}

TEST_F(LibraryRowsTest, RemovalThatFailsOnOnePathChangesNothing) {
    add_entry("a", "/c/a.png");
    add_entry("b", "/c/boom.png");
    add("att", {.local = "/c/a.png"});
    ASSERT_TRUE(exec("CREATE TEMP TRIGGER refuse_boom BEFORE DELETE ON cache_entries WHEN old.path = '/c/boom.png' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    EXPECT_EQ(error_of(library_rows::remove_managed_cache_paths(*store, {"/c/a.png", "/c/boom.png"})),
              "database error: refused");
    EXPECT_EQ(value("SELECT count(*) FROM cache_entries"), "2");
    EXPECT_EQ(state("att"), (test::Rows{{"/c/a.png", "NULL", "NULL", "cached", "complete"}}));
}

// Thousands of paths go in several writes: a failure in a later one ends the removal with its error,
// leaving what the writes before it forgot forgotten and everything from the failing write on as it was.
TEST_F(LibraryRowsTest, RemovalFailingInALaterWriteKeepsTheEarlierWrites) {
    constexpr int kPaths = 3000;
    constexpr int kFailing = 2500;  // past what one write takes
    ASSERT_TRUE(exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
                     "INSERT INTO cache_entries(content_sha256, category, path, size_bytes, created_at_ms, "
                     "last_accessed_at_ms, pinned, lease_count) SELECT printf('%064x', i), 'image', "
                     "printf('/c/%04d.png', i), 1, 0, i, 0, 0 FROM n",
                     kPaths));
    ASSERT_TRUE(exec(fmt::format("CREATE TEMP TRIGGER refuse_one BEFORE DELETE ON cache_entries WHEN old.path = "
                                 "'/c/{:04d}.png' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                 kFailing)));
    std::vector<std::string> paths;
    for (int i = 0; i < kPaths; ++i) paths.push_back(fmt::format("/c/{:04d}.png", i));
    EXPECT_EQ(error_of(library_rows::remove_managed_cache_paths(*store, paths)), "database error: refused");
    // What is left is the tail of the list from the start of the failing write.
    const int kept = std::stoi(value("SELECT count(*) FROM cache_entries"));
    EXPECT_LT(kept, kPaths);
    EXPECT_GT(kept, kPaths - kFailing);
    EXPECT_EQ(value("SELECT min(last_accessed_at_ms) FROM cache_entries"), std::to_string(kPaths - kept));
}

TEST_F(LibraryRowsTest, DeletingAPathTakesPinnedEntriesAttachmentsAndTheirDownloads) {
    add_entry("p", "/lib/v.mp4", 1, 3);
    add_entry("q", "\\\\?\\/lib/v.mp4");
    add_entry("r", "/lib/V.mp4");
    add("local", {.local = "/lib/v.mp4"});
    add("source", {.source = "\\\\?\\/lib/v.mp4"});
    add("case", {.local = "/lib/V.mp4"});
    ASSERT_TRUE(exec("INSERT INTO video_downloads(attachment_id, source_url, part_path, status, created_at_ms, "
                     "updated_at_ms) VALUES('local', 'https://x', '/p', 'paused', 0, 0)"));
    ASSERT_TRUE(library_rows::delete_library_records_for_path(*store, "/lib/v.mp4"));
    EXPECT_EQ(rows("SELECT path FROM cache_entries"), (test::Rows{{"/lib/V.mp4"}}));
    EXPECT_EQ(rows("SELECT id FROM attachments"), (test::Rows{{"case"}}));
    EXPECT_EQ(value("SELECT count(*) FROM video_downloads"), "0");
}

TEST_F(LibraryRowsTest, DeletesOneAttachmentOrEveryAttachmentOfAnAsset) {
    add("a", {.local = "/c/a"}, "asset");
    add("b", {.local = "/c/b"}, "asset");
    add("c", {.local = "/c/c"}, "Asset");
    add_entry("s", "/c/a");
    ASSERT_TRUE(library_rows::delete_library_attachment_record(*store, "c"));
    ASSERT_TRUE(library_rows::delete_library_attachment_record(*store, "missing"));
    EXPECT_EQ(value("SELECT count(*) FROM attachments"), "2");
    ASSERT_TRUE(library_rows::delete_library_records_for_asset_id(*store, "asset"));
    EXPECT_EQ(value("SELECT count(*) FROM attachments"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM cache_entries"), "1");
}

}  // namespace
}  // namespace nuvra
