#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "cache_fixture.hpp"
#include "common/crypto.hpp"

namespace nuvra {
namespace {

using test::CacheCommandsTest;
using test::FakeReply;
using Json = nlohmann::json;

TEST_F(CacheCommandsTest, SpaceCommandsAnswerTheirRecords) {
    EXPECT_EQ(call("get_cache_stats", Json::object()),
              R"({"entryCount":0,"totalBytes":0,"quotaBytes":10737418240,"availableDiskBytes":107374182400,)"
              R"("pressure":"normal","categoryBytes":{}})");
    for (const Json& bad : {Json(-1), Json(2.5), Json("2147483648")})
        EXPECT_TRUE(call("set_cache_quota", {{"quotaBytes", bad}}).starts_with("error: ")) << bad;
    EXPECT_FALSE(std::filesystem::exists(paths.config_dir / "cache-policy.json"));
    EXPECT_EQ(call("set_cache_quota", {{"quotaBytes", 2147483647}}),
              "error: invalid cache policy: quota must be between 2 GB and 100 GB");
    EXPECT_EQ(call_json("set_cache_quota", {{"quotaBytes", 2147483648}})["quotaBytes"], 2147483648);

    const auto file = paths.cache_dir / "objects" / "x";
    ASSERT_TRUE(fs::write_file(file, "abc"));
    ASSERT_TRUE(exec("INSERT INTO cache_entries(content_sha256, category, path, size_bytes, created_at_ms, "
                     "last_accessed_at_ms, pinned, lease_count) VALUES('x', 'image', ?1, 3, 0, ?2, 0, 0)",
                     file.string(), test::FakeClock::kDefaultNowMs));
    EXPECT_EQ(call("preview_cache_cleanup", Json::object()),
              R"({"removableEntries":1,"reclaimableBytes":3,"protectedEntries":0})");
    // No flag: everything unpinned goes, as with true.
    const Json cleaned = call_json("clean_cache", Json::object());
    EXPECT_EQ(cleaned["removedEntries"], 1);
    EXPECT_EQ(cleaned["freedBytes"], 3);
    EXPECT_FALSE(std::filesystem::exists(file));

    std::filesystem::create_directories(paths.workspaces_dir / "t");
    ASSERT_TRUE(fs::write_file(paths.workspaces_dir / "t" / "a", "12345"));
    const Json local = call_json("get_local_storage_stats", Json::object());
    EXPECT_EQ(local["workspaceBytes"], 5);
    EXPECT_EQ(local["workspaceFiles"], 1);

    add_attachment("a1", "file", "a.txt", "text/plain", "http://127.0.0.1:1/a.txt");
    EXPECT_EQ(call("reset_attachment_download", {{"attachmentId", "a1"}}), "null");
    EXPECT_EQ(call("reset_attachment_download", {{"attachmentId", "nope"}}), "error: attachment not found: nope");
}

TEST_F(CacheCommandsTest, ThumbnailFromASourceKeepsTheDownloadStatus) {
    const std::string png = test::png_bytes(1024, 512);
    server.set_default("GET", "/wide.png", FakeReply::text(200, png, "image/png"));
    add_attachment("i1", "image", "wide.png", "image/png", server.url("/wide.png"), std::nullopt, 0, "remote_only");
    const Json thumbnail = call_json("ensure_image_thumbnail", {{"attachmentId", "i1"}});
    const std::string digest = crypto::sha256_hex(png);
    EXPECT_EQ(thumbnail["sha256"], digest);
    EXPECT_EQ(thumbnail["category"], "thumbnail");
    EXPECT_EQ(thumbnail["path"], (paths.cache_dir / "thumbnails" / (digest + ".webp")).string());
    EXPECT_EQ(attachment_state("i1"), (test::Rows{{"thumbnail_ready", "remote_only"}}));
    EXPECT_EQ(value("SELECT category FROM cache_entries WHERE path = ?1", thumbnail["path"].get<std::string>()),
              "thumbnail");

    VipsImage* read = vips_image_new_from_file(thumbnail["path"].get<std::string>().c_str(), nullptr);
    ASSERT_NE(read, nullptr);
    vips::Ref<VipsImage> image(read);
    EXPECT_EQ(vips_image_get_width(image.get()), 512);
    EXPECT_EQ(vips_image_get_height(image.get()), 256);

    // The recorded thumbnail is answered by name: no second request.
    const std::size_t requests = server.request_count();
    EXPECT_EQ(call_json("ensure_image_thumbnail", {{"attachmentId", "i1"}}), thumbnail);
    EXPECT_EQ(server.request_count(), requests);

    // The original afterwards: "cached", "complete", the thumbnail kept.
    const Json original = call_json("download_image_original", {{"attachmentId", "i1"}});
    EXPECT_EQ(original["category"], "image");
    EXPECT_EQ(original["path"], (paths.cache_dir / "objects" / digest.substr(0, 2) / digest).string());
    EXPECT_EQ(attachment_state("i1"), (test::Rows{{"cached", "complete"}}));
    EXPECT_EQ(column("i1", "thumbnail_path"), thumbnail["path"]);
}

TEST_F(CacheCommandsTest, ImageFailuresMarkTheAttachment) {
    const struct {
        FakeReply reply;
        const char* said;
        const char* state;
    } cases[] = {
        {FakeReply::text(404, "gone"), "image source URL has expired", "stale"},
        {FakeReply::text(410, "gone"), "image source URL has expired", "stale"},
        {FakeReply::text(500, "boom"), "image download failed: HTTP status 500", "failed"},
        // Only content is an image: an empty 204 is no success.
        {FakeReply::text(204, ""), "image download failed: HTTP status 204", "failed"},
        {FakeReply::text(200, "not an image"), "image decode failed: ", "failed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "i" + std::to_string(++n);
        const std::string path = "/" + id;
        server.set_default("GET", path, c.reply);
        add_attachment(id, "image", id + ".png", "image/png", server.url(path));
        const std::string reply = call("ensure_image_thumbnail", {{"attachmentId", id}});
        EXPECT_TRUE(reply.starts_with(std::string("error: ") + c.said)) << reply;
        EXPECT_EQ(attachment_state(id), (test::Rows{{c.state, "failed"}})) << c.said;
    }
    EXPECT_TRUE(std::filesystem::is_empty(paths.cache_dir / "thumbnails") ||
                !std::filesystem::exists(paths.cache_dir / "thumbnails" / "x"));

    add_attachment("v", "video", "v.mp4", "video/mp4", server.url("/v"));
    EXPECT_EQ(call("download_image_original", {{"attachmentId", "v"}}), "error: attachment is not an image");
    EXPECT_EQ(attachment_state("v"), (test::Rows{{"failed", "failed"}}));
    add_attachment("ftp", "image", "f.png", "image/png", "ftp://127.0.0.1/f.png");
    EXPECT_EQ(call("download_image_original", {{"attachmentId", "ftp"}}),
              "error: invalid image source: only HTTP(S) URLs are accepted");
    EXPECT_EQ(call("download_image_original", {{"attachmentId", "nope"}}), "error: attachment not found: nope");

    available = 2147483647;  // refused before anything is read or marked
    add_attachment("full", "image", "f.png", "image/png", server.url("/i1"));
    EXPECT_EQ(call("download_image_original", {{"attachmentId", "full"}}),
              "error: insufficient disk space: 2147483647 bytes available, 2147483648 bytes required");
    EXPECT_EQ(attachment_state("full"), (test::Rows{{"metadata_only", "remote_only"}}));
}

// Thumbnails asked for at once share the program's one decoding budget: work beyond it waits its turn, a
// picture that several requests ask for is decoded once and the others get its thumbnail, and the budget
// is whole again when the work ends. The budget here holds one picture; the test holds all of it first.
TEST_F(CacheCommandsTest, ThumbnailsAskedAtOnceShareOneDecodingBudget) {
    const std::string first = test::png_bytes(600, 400);
    const std::string second = test::png_bytes(400, 600);
    constexpr std::uint64_t kOnePicture = 600 * 400;  // one 8-bit band
    server.set_default("GET", "/first.png", FakeReply::text(200, first, "image/png"));
    server.set_default("GET", "/second.png", FakeReply::text(200, second, "image/png"));
    // Three rows of one picture (the same row twice), and another picture.
    const std::vector<std::string> asked{"a", "a", "same-as-a", "b"};
    add_attachment("a", "image", "a.png", "image/png", server.url("/first.png"));
    add_attachment("same-as-a", "image", "a2.png", "image/png", server.url("/first.png"));
    add_attachment("b", "image", "b.png", "image/png", server.url("/second.png"));

    vips::DecodeBudget& budget = vips::decode_budget();
    struct Restore {
        vips::DecodeBudget& budget;
        ~Restore() { budget.reset(); }
    } restore{budget};
    budget.reset(kOnePicture);
    std::optional<vips::DecodeBudget::Ticket> held = budget.reserve(kOnePicture);

    std::vector<std::string> replies(asked.size());
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < asked.size(); ++i)
        callers.emplace_back([&, i] { replies[i] = call("ensure_image_thumbnail", {{"attachmentId", asked[i]}}); });
    // Every request has its picture's bytes, and one request of each picture waits for the budget.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((server.request_count() < asked.size() || budget.figures().waiting < 2) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(budget.figures().waiting, 2u);
    held.reset();
    for (std::thread& caller : callers) caller.join();

    for (const std::string& reply : replies) EXPECT_FALSE(reply.starts_with("error: ")) << reply;
    EXPECT_EQ(replies[0], replies[1]);
    EXPECT_EQ(nlohmann::json::parse(replies[2])["path"], nlohmann::json::parse(replies[0])["path"]);
    const vips::DecodeBudget::Figures figures = budget.figures();
    EXPECT_EQ(figures.admitted, 3u);  // the test's share, then each picture once
    EXPECT_EQ(figures.peak, kOnePicture);
    EXPECT_EQ(figures.in_use, 0u);
    EXPECT_EQ(figures.waiting, 0u);
}

TEST_F(CacheCommandsTest, DocumentsWithAndWithoutPreviews) {
    server.set_default("GET", "/notes.TXT", FakeReply::text(200, "hello notes"));
    server.set_default("GET", "/pack.zip", FakeReply::text(200, "PK not really"));
    server.set_default("GET", "/gone.txt", FakeReply::text(403, "no"));
    add_attachment("d1", "file", "notes.TXT", "text/plain", server.url("/notes.TXT"));
    add_attachment("d2", "file", "pack.zip", "application/zip", server.url("/pack.zip"));
    add_attachment("d3", "file", "gone.txt", "text/plain", server.url("/gone.txt"));

    const Json document = call_json("download_document", {{"attachmentId", "d1"}});
    EXPECT_EQ(document["sha256"], crypto::sha256_hex("hello notes"));
    EXPECT_NE(column("d1", "preview_path"), "NULL");
    EXPECT_EQ(attachment_state("d1"), (test::Rows{{"cached", "complete"}}));
    EXPECT_EQ(call_json("get_document_preview", {{"attachmentId", "d1"}})["text"], "hello notes");

    call_json("download_document", {{"attachmentId", "d2"}});
    EXPECT_EQ(column("d2", "preview_path"), "NULL");
    EXPECT_EQ(attachment_state("d2"), (test::Rows{{"cached", "complete"}}));
    EXPECT_EQ(value("SELECT group_concat(category) FROM cache_entries WHERE content_sha256 = ?1",
                     crypto::sha256_hex("PK not really")),
              "document");
    EXPECT_EQ(call("get_document_preview", {{"attachmentId", "d2"}}), "error: preview is unsupported for zip");
    EXPECT_EQ(attachment_state("d2"), (test::Rows{{"failed", "failed"}}));

    EXPECT_EQ(call("get_document_preview", {{"attachmentId", "d3"}}), "error: document source URL has expired");
    EXPECT_EQ(attachment_state("d3"), (test::Rows{{"stale", "failed"}}));
}

}  // namespace
}  // namespace nuvra
