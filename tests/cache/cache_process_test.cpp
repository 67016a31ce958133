// The caches through the real program: a headless host, a loopback HTTP source and the local cloud; pictures
// that declare far more pixels than their size suggests, and the end of the program while caching runs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "cache_fixture.hpp"
#include "cloud/cloud_fixture.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"
#include "store/sqlite.hpp"
#include "support/fake_https_server.hpp"
#include "support/picture_bombs.hpp"
#include "support/sanitizer_options.hpp"
#include "support/temp_home.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
using test::FakeReply;

// A one-second test video made by ffmpeg, or nothing when ffmpeg is missing.
std::optional<std::string> small_video(const std::filesystem::path& dir) {
    const auto out = dir / "clip.mp4";
    auto made = process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                              "testsrc=size=96x64:rate=5", "-t", "1", "-pix_fmt", "yuv420p", "-y", out.string()},
                             {}, std::chrono::seconds(60));
    if (!made || !made->status.success()) return std::nullopt;
    auto bytes = fs::read_file(out);
    return bytes ? std::optional(*bytes) : std::nullopt;
}

std::string png() {
    static const std::string bytes = test::png_bytes(40, 20);
    return bytes;
}

Json expect_ok(const test::HeadlessProgram& program, const std::string& command, const Json& args) {
    const Json reply = program.call(command, args);
    EXPECT_EQ(reply["ok"], true) << command << ": " << reply.dump();
    return reply["value"];
}

std::string expect_refused(const test::HeadlessProgram& program, const std::string& command, const Json& args) {
    const Json reply = program.call(command, args);
    EXPECT_EQ(reply["ok"], false) << command << ": " << reply.dump();
    return reply["error"].is_string() ? reply["error"].get<std::string>() : std::string();
}

// An expert "e1" with a conversation "c1".
void start_conversation(const test::HeadlessProgram& program) {
    expect_ok(program, "save_expert", {{"expert", {{"id", "e1"}, {"name", "店长"}, {"role", "运营"}, {"description", ""},
                                            {"avatarLabel", "店"}, {"status", "ready"}}}});
    expect_ok(program, "save_conversation", {{"conversation", {"c1", "e1", "t", 0, 0, false}}});
}

// An image or video attachment as the page saves it, before any caching; `source` names where its bytes
// are ("sourceUrl", "localPath").
Json attachment(const std::string& id, const std::string& kind, const Json& source) {
    Json row{{"id", id}, {"kind", kind}, {"name", id + (kind == "video" ? ".mp4" : ".png")},
             {"mimeType", kind == "video" ? "video/mp4" : "image/png"}, {"sizeBytes", 0},
             {"cacheState", "metadata_only"}, {"downloadStatus", "remote_only"}, {"loadPolicy", "thumbnail"},
             {"pinned", false}, {"createdAtMs", 1}};
    row.update(source);
    return row;
}

// A user message "m1" in "c1" with these attachments; saving it starts their caching in the background.
void save_message_with(const test::HeadlessProgram& program, const Json& attachments) {
    expect_ok(program, "save_message", {{"message", {{"id", "m1"}, {"conversationId", "c1"}, {"role", "user"},
                                             {"kind", "text"}, {"content", "看看"}, {"status", "sent"},
                                             {"createdAtMs", 2}, {"attachments", attachments}}}});
}

// The attachments of the first message of "c1", by id.
std::map<std::string, Json> attachments_by_id(const test::HeadlessProgram& program) {
    const Json page = expect_ok(program, "get_messages", {{"conversationId", "c1"}});
    std::map<std::string, Json> rows;
    for (const Json& item : page["items"][0]["attachments"]) rows[item["id"].get<std::string>()] = item;
    return rows;
}

TEST(CacheProcess, SavedMessagesDownloadsAndTheLocalSpaceView) {
    test::TempHome home;
    test::TempDir media;
    const auto video = small_video(media.path());
    if (!video) GTEST_SKIP() << "ffmpeg is not available";
    test::FakeHttpsServer source{test::FakeHttpsServer::Scheme::Http};
    source.set_default("GET", "/photo.png", FakeReply::text(200, png(), "image/png"));
    source.set_default("GET", "/clip.mp4", FakeReply::text(200, *video, "video/mp4"));
    source.set_default("GET", "/gone.png", FakeReply::text(404, "gone"));
    // The download: cut off after half its bytes, then resumed by Range with the ETag as If-Range.
    const std::size_t half = video->size() / 2;
    FakeReply cut = FakeReply::text(200, video->substr(0, half), "video/mp4");
    cut.headers = {{"ETag", "\"clip\""}, {"Content-Range", fmt::format("bytes 0-{}/{}", video->size() - 1, video->size())}};
    FakeReply rest = FakeReply::text(206, video->substr(half), "video/mp4");
    rest.headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", half, video->size() - 1, video->size())}};
    // ffmpeg (the background cover) finds nothing there; the program's own requests get the two replies.
    auto served = std::make_shared<std::atomic<int>>(0);
    source.set_handler("GET", "/download.mp4", [cut, rest, served](const test::ReceivedRequest& request) {
        if (request.header("User-Agent").value_or("").starts_with("Lavf")) return FakeReply::text(404, "no");
        return served->fetch_add(1) == 0 ? cut : rest;
    });

    test::LocalCloud cloud;
    test::HeadlessProgram program(home.home(), cloud.origin(), {{"NUVRA_DEV_SOURCE_ORIGIN", source.origin()}});
    const auto ok = [&](const std::string& command, const Json& args) { return expect_ok(program, command, args); };
    const auto refused = [&](const std::string& command, const Json& args) {
        return expect_refused(program, command, args);
    };

    start_conversation(program);
    const auto from = [&](const std::string& path) { return Json{{"sourceUrl", source.url(path)}}; };
    save_message_with(program, {attachment("img", "image", from("/photo.png")), attachment("vid", "video", from("/clip.mp4")),
                                attachment("old", "image", from("/gone.png")),
                                attachment("dl", "video", from("/download.mp4"))});

    // The thumbnail and the cover appear unasked.
    Json image;
    Json cover;
    for (int i = 0; i < 600; ++i) {
        auto rows = attachments_by_id(program);
        image = rows["img"];
        cover = rows["vid"];
        if (image["thumbnailPath"].is_string() && cover["thumbnailPath"].is_string()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(image["thumbnailPath"].is_string()) << image.dump();
    EXPECT_EQ(image["cacheState"], "thumbnail_ready");
    ASSERT_TRUE(cover["thumbnailPath"].is_string()) << cover.dump();
    EXPECT_TRUE(std::filesystem::is_regular_file(cover["thumbnailPath"].get<std::string>()));
    EXPECT_EQ(cover["cacheState"], "preview_ready");

    // An original, and a source that has gone: stale.
    EXPECT_EQ(ok("download_image_original", {{"attachmentId", "img"}})["sha256"], crypto::sha256_hex(png()));
    EXPECT_EQ(refused("download_image_original", {{"attachmentId", "old"}}), "image source URL has expired");

    // A cut-off download, resumed to the right digest.
    EXPECT_EQ(refused("start_video_download", {{"attachmentId", "dl"}}),
              fmt::format("video download is incomplete: expected {}, got {}", video->size(), half));
    const Json done = ok("start_video_download", {{"attachmentId", "dl"}});
    EXPECT_EQ(done["status"], "complete");
    // The program's own last request for the download (ffmpeg's cover requests may come in between).
    std::optional<test::ReceivedRequest> resumed;
    for (const auto& request : source.requests())
        if (request.path == "/download.mp4" && !request.header("User-Agent").value_or("").starts_with("Lavf"))
            resumed = request;
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->header("Range"), fmt::format("bytes={}-", half));
    EXPECT_EQ(resumed->header("If-Range"), "\"clip\"");
    const Json playback = ok("get_video_playback_source", {{"attachmentId", "dl"}});
    EXPECT_EQ(playback["local"], true);
    EXPECT_EQ(crypto::sha256_file_hex(playback["source"].get<std::string>()).value_or(""), crypto::sha256_hex(*video));

    // A formal copy, and a task id that would leave the workspaces.
    const std::string copy = ok("save_video_to_task", {{"attachmentId", "dl"}, {"taskId", "task-1"}});
    EXPECT_TRUE(copy.ends_with("/workspaces/task-1/output/dl.mp4")) << copy;
    EXPECT_EQ(refused("save_video_to_task", {{"attachmentId", "dl"}, {"taskId", ".."}}),
              "invalid video path: source, task id or file name is invalid");

    // The local space view.
    const Json stats = ok("get_cache_stats", Json::object());
    EXPECT_GE(stats["entryCount"].get<int>(), 3);
    EXPECT_EQ(ok("set_cache_quota", {{"quotaBytes", 2147483648}})["quotaBytes"], 2147483648);
    EXPECT_GE(ok("get_local_storage_stats", Json::object())["workspaceFiles"].get<int>(), 1);
    const Json cleaned = ok("clean_cache", {{"removeAllUnpinned", true}});
    EXPECT_GE(cleaned["removedEntries"].get<int>(), 3);
    EXPECT_EQ(cleaned["stats"]["entryCount"], 0);
}

// Pictures of a few dozen bytes that declare a million or 65535 pixels a side, saved as chat attachments:
// the background caching, the thumbnail and the cover refuse them from their header, and the program's
// memory does not grow with what they declare.
TEST(CacheProcess, PictureBombsAreRefusedFromTheirHeader) {
    test::TempHome home;
    test::LocalCloud cloud;
    test::HeadlessProgram program(home.home(), cloud.origin());
    const std::filesystem::path folder = home.data_root() / "workspaces" / "bombs";
    std::filesystem::create_directories(folder);
    const auto bombs = test::picture_bombs();
    Json rows = Json::array();
    for (const auto& bomb : bombs) {
        // The same bytes as a picture, and as a "video" whose content is that picture.
        for (const char* extension : {".png", ".mp4"}) ASSERT_TRUE(fs::write_file(folder / (bomb.name + extension), bomb.bytes));
        rows.push_back(attachment("img-" + bomb.name, "image", {{"localPath", (folder / (bomb.name + ".png")).string()}}));
        rows.push_back(attachment("vid-" + bomb.name, "video", {{"localPath", (folder / (bomb.name + ".mp4")).string()}}));
    }
    start_conversation(program);
    const std::uint64_t peak_before = program.peak_memory();
    save_message_with(program, rows);

    // The background caching gives up on each picture: marked failed, no thumbnail.
    std::map<std::string, Json> cached;
    const auto all_failed = [&] {
        for (const auto& bomb : bombs)
            if (cached["img-" + bomb.name]["cacheState"] != "failed") return false;
        return true;
    };
    for (int i = 0; i < 600 && !all_failed(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cached = attachments_by_id(program);
    }
    for (const auto& bomb : bombs) {
        const Json& row = cached["img-" + bomb.name];
        EXPECT_EQ(row["cacheState"], "failed") << row.dump();
        EXPECT_EQ(row["thumbnailPath"], nullptr) << row.dump();
    }

    for (const auto& bomb : bombs) {
        EXPECT_EQ(expect_refused(program, "ensure_image_thumbnail", {{"attachmentId", "img-" + bomb.name}}),
                  "image decode failed: " + test::over_limit_text(bomb.side));
        EXPECT_TRUE(expect_refused(program, "ensure_video_cover", {{"attachmentId", "vid-" + bomb.name}})
                        .starts_with("FFmpeg cover generation failed: "));
    }
    EXPECT_LT(program.peak_memory() - peak_before, std::uint64_t{100} << 20);
    EXPECT_TRUE(program.terminate(std::chrono::seconds(30)));
}

// A clean-up of thousands of cache entries beside tens of thousands of attachments: each removed path is
// looked up through the attachments' indexes (no write of the clean-up scans a table), the store forgets
// the paths in several short writes rather than one, and a message saved meanwhile is answered.
TEST(CacheProcess, CleanupBesideManyAttachmentsReadsIndexesInShortWrites) {
    constexpr int kEntries = 4000;
    constexpr int kAttachments = 24000;
    test::TempHome home;
    test::LocalCloud cloud;
    test::HeadlessProgram program(home.home(), cloud.origin(), {{"NUVRA_DEV_CACHE_FORGET_TRACE", "1"}});
    start_conversation(program);

    // The entries' files, and attachments that name them as a local file or a thumbnail, among many that
    // name other files.
    const std::filesystem::path objects = std::filesystem::canonical(home.data_root() / "cache") / "objects";
    for (int i = 0; i < kEntries; ++i) {
        const auto file = objects / fmt::format("{:02x}", i % 64) / fmt::format("entry-{}", i);
        if (i < 64) std::filesystem::create_directories(file.parent_path());
        ASSERT_TRUE(fs::write_file(file, "x"));
    }
    auto db = sqlite::Connection::open(home.data_root() / "data" / "nuvra.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->set_busy_timeout(60'000));
    ASSERT_TRUE(db->execute("BEGIN"));
    ASSERT_TRUE(db->run("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
                        "INSERT INTO cache_entries(content_sha256, category, path, size_bytes, created_at_ms, "
                        "last_accessed_at_ms, pinned, lease_count) SELECT printf('%064x', i), 'image', "
                        "printf('%s/%02x/entry-%d', ?2, i % 64, i), 1, 0, i, 0, 0 FROM n",
                        kEntries, objects.string()));
    ASSERT_TRUE(db->run("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
                        "INSERT INTO attachments(id, kind, name, mime_type, size_bytes, source_url, local_path, "
                        "thumbnail_path, cache_state, download_status, load_policy, created_at_ms) "
                        "SELECT printf('a%d', i), 'image', 'n.png', 'image/png', 1, printf('https://x/%d', i), "
                        "CASE WHEN i < ?2 THEN printf('%s/%02x/entry-%d', ?3, i % 64, i) "
                        "ELSE printf('/elsewhere/%d.png', i) END, "
                        "CASE WHEN i >= ?2 AND i < 2 * ?2 THEN printf('%s/%02x/entry-%d', ?3, (i - ?2) % 64, i - ?2) "
                        "END, 'cached', 'complete', 'thumbnail', i FROM n",
                        kAttachments, kEntries, objects.string()));
    ASSERT_TRUE(db->execute("COMMIT"));

    std::optional<Json> cleaned;
    std::thread cleaning([&] { cleaned = program.call("clean_cache", {{"removeAllUnpinned", true}}); });
    const auto forgetting = [&] { return program.log().find("[cache] forgot ") != std::string::npos; };
    for (int i = 0; i < 1200 && !forgetting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Json saved = program.call("save_message", {{"message", {{"id", "m2"}, {"conversationId", "c1"},
                                                                  {"role", "user"}, {"kind", "text"},
                                                                  {"content", "清理时也能发"}, {"status", "sent"},
                                                                  {"createdAtMs", 3}, {"attachments", Json::array()}}}});
    cleaning.join();
    EXPECT_EQ(saved["ok"], true) << saved.dump();
    ASSERT_TRUE(cleaned);
    ASSERT_EQ((*cleaned)["ok"], true) << cleaned->dump();
    EXPECT_EQ((*cleaned)["value"]["removedEntries"], kEntries);
    EXPECT_EQ((*cleaned)["value"]["failedPaths"], Json::array());

    // Every path forgotten, in more than one write, none of which stepped through a whole table.
    const std::string log = program.log();
    const std::regex line(R"(\[cache\] forgot (\d+) removed paths in one write: \d+ steps, (\d+) full-scan steps)");
    int writes = 0;
    int forgotten = 0;
    long long full_scan_steps = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        ++writes;
        forgotten += std::stoi((*it)[1]);
        full_scan_steps += std::stoll((*it)[2]);
    }
    EXPECT_EQ(forgotten, kEntries);
    EXPECT_GT(writes, 1);
    EXPECT_EQ(full_scan_steps, 0);

    const auto count = [&](const std::string& where) {
        auto statement = db->prepare("SELECT count(*) FROM attachments WHERE " + where);
        EXPECT_TRUE(statement && statement->step().value_or(false));
        return statement ? statement->get<std::int64_t>(0).value_or(-1) : -1;
    };
    EXPECT_EQ(count("local_path LIKE '%/entry-%' OR thumbnail_path LIKE '%/entry-%'"), 0);
    EXPECT_EQ(count("cache_state = 'metadata_only' AND download_status = 'remote_only'"), kEntries);
    EXPECT_EQ(count("cache_state = 'cached' AND local_path LIKE '/elsewhere/%'"), kAttachments - kEntries);
    EXPECT_EQ(count("1"), kAttachments);
}

// A file attachment as the page saves a picked file: cached, its local and source path the path it was
// given.
Json picked_file(const std::string& id, const std::string& path) {
    return {{"id", id}, {"kind", "file"}, {"name", id + ".bin"}, {"mimeType", "application/octet-stream"},
            {"sizeBytes", 1}, {"sourcePath", path}, {"localPath", path}, {"cacheState", "cached"},
            {"downloadStatus", "complete"}, {"loadPolicy", "full_on_demand"}, {"pinned", false}, {"createdAtMs", 1}};
}

Json message_with(const std::string& id, std::int64_t created_at_ms, const Json& attachments) {
    return {{"message", {{"id", id}, {"conversationId", "c1"}, {"role", "user"}, {"kind", "file"}, {"content", "看看"},
                         {"status", "sent"}, {"createdAtMs", created_at_ms}, {"attachments", attachments}}}};
}

// Every attachment of "c1", by id.
std::map<std::string, Json> all_attachments(const test::HeadlessProgram& program) {
    const Json page = expect_ok(program, "get_messages", {{"conversationId", "c1"}, {"limit", 100}});
    std::map<std::string, Json> rows;
    for (const Json& message : page["items"])
        for (const Json& item : message["attachments"]) rows[item["id"].get<std::string>()] = item;
    return rows;
}

// A cached picture saved as an attachment under other spellings of its path ("//", "/./", a trailing "/",
// a ".." that comes back, a link to the cache folder): each is stored as the one path, and the clean-up that
// removes the file forgets every one of them. An attachment saved as cached whose file is not there is
// stored as the clean-up leaves one: no local path, "metadata_only", "remote_only".
TEST(CacheProcess, CleanupForgetsAFileUnderEverySpellingAndNoMissingFileIsSavedCached) {
    test::TempHome home;
    test::FakeHttpsServer source{test::FakeHttpsServer::Scheme::Http};
    source.set_default("GET", "/photo.png", FakeReply::text(200, png(), "image/png"));
    test::LocalCloud cloud;
    test::HeadlessProgram program(home.home(), cloud.origin(), {{"NUVRA_DEV_SOURCE_ORIGIN", source.origin()}});
    start_conversation(program);
    save_message_with(program, Json::array({attachment("img", "image", {{"sourceUrl", source.url("/photo.png")}})}));
    const std::string object = expect_ok(program, "download_image_original", {{"attachmentId", "img"}})["path"];
    const std::filesystem::path file(object);
    ASSERT_TRUE(std::filesystem::is_regular_file(file)) << object;
    const std::filesystem::path folder = file.parent_path();
    const std::filesystem::path link = home.home() / "cache-link";
    std::filesystem::create_directory_symlink(home.data_root() / "cache", link);

    const std::map<std::string, std::string> spellings = {
        {"double", folder.parent_path().string() + "//" + folder.filename().string() + "/" + file.filename().string()},
        {"dot", folder.string() + "/./" + file.filename().string()},
        {"trailing", object + "/"},
        {"back-in", (folder / ".." / folder.filename() / file.filename()).string()},
        {"linked", (link / std::filesystem::relative(file, home.data_root() / "cache")).string()},
    };
    Json rows = Json::array();
    for (const auto& [id, path] : spellings) rows.push_back(picked_file(id, path));
    rows.push_back(picked_file("gone", (folder / "not-there").string()));
    rows.push_back(picked_file("gone-linked", (link / "objects" / "not-there").string()));
    expect_ok(program, "save_message", message_with("m2", 3, rows));

    auto saved = all_attachments(program);
    for (const auto& [id, path] : spellings) {
        EXPECT_EQ(saved[id]["localPath"], std::filesystem::canonical(file).string()) << id;
        EXPECT_EQ(saved[id]["cacheState"], "cached") << id;
    }
    for (const char* id : {"gone", "gone-linked"}) {
        EXPECT_EQ(saved[id]["localPath"], nullptr) << id;
        EXPECT_EQ(saved[id]["cacheState"], "metadata_only") << id;
        EXPECT_EQ(saved[id]["downloadStatus"], "remote_only") << id;
    }

    const Json cleaned = expect_ok(program, "clean_cache", {{"removeAllUnpinned", true}});
    EXPECT_EQ(cleaned["failedPaths"], Json::array());
    EXPECT_FALSE(std::filesystem::exists(file));
    const auto after = all_attachments(program);
    for (const auto& [id, path] : spellings) {
        EXPECT_EQ(after.at(id)["localPath"], nullptr) << id;
        EXPECT_EQ(after.at(id)["cacheState"], "metadata_only") << id;
        EXPECT_EQ(after.at(id)["downloadStatus"], "remote_only") << id;
    }
    EXPECT_TRUE(program.terminate(std::chrono::seconds(30)));
}

// Messages saved one after another while a clean-up of thousands of entries runs, naming its files under
// several spellings: none of their attachments is left saying "cached" for a file that is gone, whether the
// file went before the message was saved or after.
TEST(CacheProcess, MessagesSavedDuringACleanupNeverKeepCachedForARemovedFile) {
    constexpr int kEntries = 3000;
    test::TempHome home;
    test::LocalCloud cloud;
    test::HeadlessProgram program(home.home(), cloud.origin());
    start_conversation(program);
    const std::filesystem::path objects = std::filesystem::canonical(home.data_root() / "cache") / "objects";
    const auto entry = [&](int i) { return objects / fmt::format("{:02x}", i % 64) / fmt::format("entry-{}", i); };
    for (int i = 0; i < kEntries; ++i) {
        if (i < 64) std::filesystem::create_directories(entry(i).parent_path());
        ASSERT_TRUE(fs::write_file(entry(i), "x"));
    }
    auto db = sqlite::Connection::open(home.data_root() / "data" / "nuvra.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->set_busy_timeout(60'000));
    ASSERT_TRUE(db->run("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
                        "INSERT INTO cache_entries(content_sha256, category, path, size_bytes, created_at_ms, "
                        "last_accessed_at_ms, pinned, lease_count) SELECT printf('%064x', i), 'image', "
                        "printf('%s/%02x/entry-%d', ?2, i % 64, i), 1, 0, i, 0, 0 FROM n",
                        kEntries, objects.string()));

    std::atomic<bool> done{false};
    std::optional<Json> cleaned;
    std::thread cleaning([&] {
        cleaned = program.call("clean_cache", {{"removeAllUnpinned", true}});
        done = true;
    });
    // Each message names entries spread over the whole index, so that some are gone and some are not yet.
    int messages = 0;
    int attachments = 0;
    for (int n = 0; !done.load() || n < 3; ++n) {
        Json rows = Json::array();
        for (int k = 0; k < 6; ++k) {
            const int i = (n * 397 + k * 509) % kEntries;
            const std::string path = entry(i).string();
            const std::string odd = fmt::format("{}/./{}//{}", objects.string(),
                                                entry(i).parent_path().filename().string(),
                                                entry(i).filename().string());
            const std::string spelled = k % 3 == 0 ? path : k % 3 == 1 ? odd : path + "/";
            rows.push_back(picked_file(fmt::format("m{}-{}", n, k), spelled));
        }
        const Json saved = program.call("save_message", message_with(fmt::format("m{}", n), 10 + n, rows));
        if (saved["ok"] != true) {
            ADD_FAILURE() << saved.dump();
            break;
        }
        ++messages;
        attachments += 6;
    }
    cleaning.join();
    ASSERT_TRUE(cleaned);
    ASSERT_EQ((*cleaned)["ok"], true) << cleaned->dump();
    EXPECT_EQ((*cleaned)["value"]["removedEntries"], kEntries);

    const auto count = [&](const std::string& where) {
        auto statement = db->prepare("SELECT count(*) FROM attachments WHERE kind = 'file' AND " + where);
        EXPECT_TRUE(statement && statement->step().value_or(false));
        return statement ? statement->get<std::int64_t>(0).value_or(-1) : -1;
    };
    EXPECT_EQ(count("1"), attachments);
    EXPECT_EQ(count("cache_state = 'cached' OR local_path IS NOT NULL"), 0) << messages << " messages saved";
    EXPECT_EQ(count("cache_state = 'metadata_only' AND download_status = 'remote_only'"), attachments);
    EXPECT_TRUE(program.terminate(std::chrono::seconds(30)));
}

// A progressive CMYK JPEG whose decoder keeps exactly the decoding limit in coefficients (16384 × 8192 pixels
// × 4 components × 2 bytes; its samples are half that) costs the program about that much at image_info, and
// four thumbnails of it made at once cost about two of them, the decoding budget's worth. One row more is
// refused from its header at each door that decodes pictures, the composer's staging too, naming what it
// would take.
TEST(CacheProcess, APictureAtTheDecodingLimitCostsAboutWhatItCounts) {
    test::TempHome home;
    test::LocalCloud cloud;
    // Peaks are measured without the sanitizer's quarantine, which keeps freed buffers for a while.
    test::HeadlessProgram program(home.home(), cloud.origin(),
                                  {{"ASAN_OPTIONS", test::asan_options_with("quarantine_size_mb=0")}});
    const std::filesystem::path folder = home.data_root() / "workspaces" / "pictures";
    std::filesystem::create_directories(folder);
    const std::string at_limit = test::progressive_jpeg(16'384, 8'192, 4);
    ASSERT_TRUE(fs::write_file(folder / "at-limit.jpg", at_limit));
    ASSERT_TRUE(fs::write_file(folder / "one-row-more.jpg", test::progressive_jpeg(16'384, 8'193, 4)));
    // Copies with bytes after the picture's end: another digest, so another thumbnail, of the same pixels.
    for (int i = 1; i <= 4; ++i)
        ASSERT_TRUE(fs::write_file(folder / fmt::format("copy-{}.jpg", i), at_limit + std::string(i, '\0')));
    const auto picture = [&](const std::string& name) { return (folder / (name + ".jpg")).string(); };

    constexpr std::uint64_t kLimit = std::uint64_t{1} << 30;
    // Beside what the decoder holds: the sanitizer's shadow of it (an eighth) and the strips the door's
    // threads work on.
    constexpr std::uint64_t kOneAtTheLimit = kLimit + kLimit / 8 + (std::uint64_t{256} << 20);
    const auto growth = [&](const auto& door) {
        const std::uint64_t before = program.memory();
        program.reset_peak_memory();
        door();
        return program.peak_memory() - before;
    };

    start_conversation(program);
    expect_ok(program, "authorize_file_root", {{"path", folder.string()}});
    expect_ok(program, "set_tool_grant", {{"expertId", "finance"}, {"toolId", "data.read"}, {"enabled", true}});
    // A decode of 1 GiB, and a thumbnail waiting its turn behind two of them, take minutes on a small, busy
    // machine.
    constexpr auto kPatience = std::chrono::minutes(8);
    const auto image_info = [&](const std::string& name) {
        return program.call("run_data_tool",
                            {{"userId", "local-user"}, {"expertId", "finance"}, {"taskId", "t"}, {"stepId", "s"},
                             {"confirmed", true}, {"request", {{"operation", "image_info"}, {"source", picture(name)}}}},
                            kPatience);
    };
    const auto stage = [&](const std::string& name) {
        return program.call("stage_chat_attachments", {{"paths", {picture(name)}}}, kPatience);
    };
    const auto thumbnail = [&](const std::string& name) {
        return program.call("ensure_image_thumbnail", {{"attachmentId", name}}, kPatience);
    };
    const auto save_message = [&](const std::string& id, const std::vector<std::string>& names) {
        Json rows = Json::array();
        for (const std::string& name : names) rows.push_back(attachment(name, "image", {{"localPath", picture(name)}}));
        // Saving starts the background caching of these thumbnails, which the calls below join.
        expect_ok(program, "save_message", {{"message", {{"id", id}, {"conversationId", "c1"}, {"role", "user"},
                                                         {"kind", "text"}, {"content", "看看"}, {"status", "sent"},
                                                         {"createdAtMs", 2}, {"attachments", rows}}}});
    };

    EXPECT_LT(growth([&] {
                  EXPECT_EQ(image_info("at-limit")["value"]["details"],
                            (Json{{"width", 16'384}, {"height", 8'192}, {"format", "jpeg"}, {"color", "Rgb8"}}));
              }),
              kOneAtTheLimit);

    const std::string over = "progressive JPEG of 16384x8193 pixels takes 1074790400 bytes to decode, over the "
                             "decoding limit of 1073741824 bytes";
    save_message("m1", {"one-row-more"});
    EXPECT_EQ(thumbnail("one-row-more"), (Json{{"ok", false}, {"error", "image decode failed: " + over}}));
    EXPECT_EQ(image_info("one-row-more"), (Json{{"ok", false}, {"error", "image operation failed: " + over}}));
    EXPECT_EQ(stage("one-row-more"), (Json{{"ok", false}, {"error", "图片解码失败：" + over}}));

    // Four thumbnails at once: two fit the budget of 2 GiB, the others wait their turn.
    const std::uint64_t four = growth([&] {
        const std::vector<std::string> copies{"copy-1", "copy-2", "copy-3", "copy-4"};
        save_message("m2", copies);
        std::vector<Json> replies(copies.size());
        std::vector<std::thread> callers;
        for (std::size_t i = 0; i < copies.size(); ++i)
            callers.emplace_back([&, i] { replies[i] = thumbnail(copies[i]); });
        for (std::thread& caller : callers) caller.join();
        for (const Json& reply : replies) EXPECT_EQ(reply["ok"], true) << reply.dump();
    });
    EXPECT_LT(four, 2 * kOneAtTheLimit);
}

// SIGTERM ends the program within a few seconds, even while the background caching of a saved message
// waits on a source that does not answer.
TEST(CacheProcess, TerminationDoesNotWaitForBackgroundWork) {
    test::TempHome home;
    test::FakeHttpsServer source{test::FakeHttpsServer::Scheme::Http};
    source.set_default("GET", "/silent.png",
                       FakeReply::delayed(std::chrono::minutes(10), FakeReply::text(200, png(), "image/png")));
    test::LocalCloud cloud;
    test::HeadlessProgram program(home.home(), cloud.origin(), {{"NUVRA_DEV_SOURCE_ORIGIN", source.origin()}});
    start_conversation(program);
    save_message_with(program, Json::array({attachment("img", "image", {{"sourceUrl", source.url("/silent.png")}})}));
    ASSERT_TRUE(source.wait_for_requests(1, std::chrono::seconds(60)));

    const auto ended = program.terminate(std::chrono::seconds(30));
    ASSERT_TRUE(ended) << "still running 30 s after SIGTERM";
    EXPECT_TRUE(ended->success()) << ended->display();
}

}  // namespace
}  // namespace nuvra
