#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <utility>
#include <variant>
#include <vector>

#include "cache_fixture.hpp"
#include "common/crypto.hpp"
#include "common/ffmpeg.hpp"
#include "common/process.hpp"
#include "store/attachment_cache_rows.hpp"
#include "store/video_download_rows.hpp"
#include "support/opened_attachment.hpp"

namespace nuvra {
namespace {

using test::CacheCommandsTest;
using test::FakeReply;
using test::ReceivedRequest;
using Json = nlohmann::json;
namespace stdfs = std::filesystem;

std::string video_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

FakeReply partial(const std::string& body, std::uint64_t start, std::string total) {
    FakeReply reply = FakeReply::text(206, body.substr(start), "video/mp4");
    reply.headers.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", start, body.size() - 1, total)});
    return reply;
}

// Arguments as the stand-in ffmpeg logs them: one a line.
std::string lines(const std::vector<std::string>& arguments) {
    std::string out;
    for (const std::string& argument : arguments) out += argument + "\n";
    return out;
}

class VideoCommandsTest : public CacheCommandsTest {
  protected:
    stdfs::path part(const std::string& id) { return paths.cache_dir / "downloads" / (id + ".part"); }
    void write_part(const std::string& id, std::string_view bytes) { ASSERT_TRUE(fs::write_file(part(id), bytes)); }
    void add_video(const std::string& id, const std::string& path) {
        add_attachment(id, "video", id + ".mp4", "video/mp4", server.url(path));
    }
    // Stores a validator as a former run would have.
    void remember(const std::string& id, std::optional<std::string> etag, std::optional<std::string> modified) {
        auto attachment = attachment_cache_rows::attachment(*store, id);
        ASSERT_TRUE(attachment);
        ASSERT_TRUE(video_download_rows::begin_video_download(*store, *attachment, part(id)));
        ASSERT_TRUE(video_download_rows::update_video_download_progress(*store, id, 0, std::nullopt, etag, modified));
        ASSERT_TRUE(video_download_rows::set_video_download_status(*store, id, "paused", std::nullopt));
    }
};

TEST_F(VideoCommandsTest, FirstStartDownloadsWholeAndCompletes) {
    const std::string body = video_bytes(300'000);
    FakeReply reply = FakeReply::text(200, body, "video/mp4");
    reply.headers.push_back({"ETag", "\"v1\""});
    server.set_default("GET", "/v", reply);
    add_video("a1", "/v");
    const Json record = call_json("start_video_download", {{"attachmentId", "a1"}});
    EXPECT_EQ(record["status"], "complete");
    EXPECT_EQ(record["downloadedBytes"], body.size());
    EXPECT_EQ(record["totalBytes"], body.size());
    EXPECT_EQ(record["etag"], "\"v1\"");
    const ReceivedRequest first = server.requests().at(0);
    EXPECT_FALSE(first.header("Range"));
    EXPECT_FALSE(first.header("If-Range"));
    const std::string digest = crypto::sha256_hex(body);
    EXPECT_EQ(column("a1", "local_path"), (paths.cache_dir / "objects" / digest.substr(0, 2) / digest).string());
    EXPECT_EQ(column("a1", "sha256"), digest);
    EXPECT_EQ(attachment_state("a1"), (test::Rows{{"cached", "complete"}}));
    EXPECT_FALSE(stdfs::exists(part("a1")));

    // Complete stays complete: no new request, and a pause leaves it alone.
    EXPECT_EQ(call_json("start_video_download", {{"attachmentId", "a1"}}), record);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(call("pause_video_download", {{"attachmentId", "a1"}}), "false");
    EXPECT_EQ(call_json("get_video_download", {{"attachmentId", "a1"}})["status"], "complete");
    EXPECT_EQ(attachment_state("a1"), (test::Rows{{"cached", "complete"}}));

    // Same content for a second attachment: one object.
    add_video("a2", "/v");
    call_json("start_video_download", {{"attachmentId", "a2"}});
    EXPECT_EQ(column("a2", "local_path"), column("a1", "local_path"));

    EXPECT_EQ(call("get_video_download", {{"attachmentId", "never"}}), "null");
}

TEST_F(VideoCommandsTest, ResumesByRangeWithTheStoredValidator) {
    const std::string body = video_bytes(50'000);
    for (const auto& [etag, modified, expected] :
         {std::tuple<std::optional<std::string>, std::optional<std::string>, std::string>{"\"e1\"", "Mon", "\"e1\""},
          {std::nullopt, "Tue, 01 Jan 2030 00:00:00 GMT", "Tue, 01 Jan 2030 00:00:00 GMT"}}) {
        const std::string id = etag ? "etag" : "modified";
        server.enqueue("GET", "/" + id, partial(body, 10, std::to_string(body.size())));
        add_video(id, "/" + id);
        write_part(id, body.substr(0, 10));
        remember(id, etag, modified);
        const Json record = call_json("start_video_download", {{"attachmentId", id}});
        EXPECT_EQ(record["status"], "complete") << id;
        const ReceivedRequest sent = server.requests().back();
        EXPECT_EQ(sent.header("Range"), "bytes=10-");
        EXPECT_EQ(sent.header("If-Range"), expected);
        EXPECT_EQ(column(id, "sha256"), crypto::sha256_hex(body));
    }
}

TEST_F(VideoCommandsTest, DownloadEdgeCases) {
    const std::string body = video_bytes(1000);
    const auto with_header = [](FakeReply reply, std::string name, std::string value) {
        reply.headers.push_back({std::move(name), std::move(value)});
        return reply;
    };
    const struct {
        const char* name;
        std::string part;  // the part file before the start
        FakeReply reply;
        std::string said;     // empty: completes
        std::string part_after;
    } cases[] = {
        {"start mismatch", body.substr(0, 10), partial(body, 0, "1000"),
         "video server returned an invalid byte range", body.substr(0, 10)},
        {"200 restarts", "junk", FakeReply::text(200, body, "video/mp4"), "", ""},
        {"short body", body.substr(0, 10), partial(body.substr(0, 999), 10, "1000"),
         "video download is incomplete: expected 1000, got 999", body.substr(0, 999)},
        {"over 5 GiB", "", with_header(FakeReply::text(200, body, "video/mp4"), "Content-Range", "bytes 0-999/5368709121"),
         "video exceeds the 5GB cache limit", ""},
        {"exactly 5 GiB", "", with_header(FakeReply::text(200, body, "video/mp4"), "Content-Range", "bytes 0-999/5368709120"),
         "video download is incomplete: expected 5368709120, got 1000", body},
        {"no total", "", FakeReply::stream({body.substr(0, 500), body.substr(500)}, std::chrono::milliseconds(0), "video/mp4"),
         "", ""},
        {"expired", body.substr(0, 10), FakeReply::text(404, "no"), "video source URL has expired", body.substr(0, 10)},
        {"server error", body.substr(0, 10), FakeReply::text(500, "no"), "video request failed: HTTP status 500",
         body.substr(0, 10)},
        // Only a 200 or a 206 carries the video: the part stays untouched.
        {"no content", body.substr(0, 10), FakeReply::text(204, ""), "video request failed: HTTP status 204",
         body.substr(0, 10)},
        {"unfollowed redirect", body.substr(0, 10), FakeReply::text(304, ""), "video request failed: HTTP status 304",
         body.substr(0, 10)},
        // A part that already holds the whole video goes on to the commit; any other 416 starts over.
        {"whole part at 416", body, with_header(FakeReply::text(416, ""), "Content-Range", "bytes */1000"), "", ""},
        {"other 416", body.substr(0, 10), with_header(FakeReply::text(416, ""), "Content-Range", "bytes */1000"),
         "video request failed: HTTP status 416", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "v" + std::to_string(++n);
        server.enqueue("GET", "/" + id, c.reply);
        add_video(id, "/" + id);
        if (!c.part.empty()) write_part(id, c.part);
        const std::string reply = call("start_video_download", {{"attachmentId", id}});
        if (c.said.empty()) {
            EXPECT_FALSE(reply.starts_with("error: ")) << c.name << ": " << reply;
            EXPECT_EQ(attachment_state(id), (test::Rows{{"cached", "complete"}})) << c.name;
            EXPECT_EQ(column(id, "sha256"), crypto::sha256_hex(body)) << c.name;
            continue;
        }
        EXPECT_EQ(reply, "error: " + c.said) << c.name;
        EXPECT_EQ(fs::read_file(part(id)).value_or(""), c.part_after)
            << c.name;
        const Json record = call_json("get_video_download", {{"attachmentId", id}});
        EXPECT_EQ(record["status"], "failed") << c.name;
        EXPECT_EQ(record["errorMessage"], c.said) << c.name;
    }
    EXPECT_EQ(attachment_state("v7"), (test::Rows{{"stale", "failed"}}));
    EXPECT_EQ(attachment_state("v8"), (test::Rows{{"failed", "failed"}}));
}

TEST_F(VideoCommandsTest, RefusalsBeforeAnyWrite) {
    add_attachment("img", "image", "a.png", "image/png", server.url("/x"));
    EXPECT_EQ(call("start_video_download", {{"attachmentId", "img"}}), "error: attachment is not a video");
    add_attachment("ftp", "video", "a.mp4", "video/mp4", "file:///etc/passwd");
    EXPECT_EQ(call("start_video_download", {{"attachmentId", "ftp"}}),
              "error: invalid video path: only HTTP(S) video URLs are accepted");
    add_attachment("nourl", "video", "a.mp4", "video/mp4", std::nullopt);
    EXPECT_EQ(call("start_video_download", {{"attachmentId", "nourl"}}),
              "error: invalid task: video source URL is required");
    add_attachment("bad id", "video", "a.mp4", "video/mp4", server.url("/x"));
    EXPECT_EQ(call("start_video_download", {{"attachmentId", "bad id"}}),
              "error: invalid video path: invalid attachment id");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(VideoCommandsTest, ASlowDownloadShowsProgressAndPausesAndResumes) {
    const std::string body = video_bytes(6 * 1'048'576);
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < body.size(); at += 262'144) chunks.push_back(body.substr(at, 262'144));
    FakeReply slow = FakeReply::stream(chunks, std::chrono::milliseconds(300), "video/mp4");
    slow.headers.push_back({"ETag", "\"slow\""});
    server.enqueue("GET", "/slow", slow);
    add_video("s", "/slow");

    std::promise<ipc::Reply> first;
    dispatcher.handle("start_video_download", {{"attachmentId", "s"}},
                      [&first](ipc::Reply reply) { first.set_value(std::move(reply)); });
    // Progress is stored every MiB, so a running download shows it.
    Json running;
    for (int i = 0; i < 300; ++i) {
        running = call_json("get_video_download", {{"attachmentId", "s"}});
        if (running.is_object() && running["downloadedBytes"].get<std::uint64_t>() >= 1'048'576) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(running["status"], "downloading");
    EXPECT_GE(running["downloadedBytes"].get<std::uint64_t>(), 1'048'576u);
    EXPECT_EQ(call("start_video_download", {{"attachmentId", "s"}}), "error: video download is already running");
    EXPECT_EQ(call("pause_video_download", {{"attachmentId", "s"}}), "true");
    auto answered = first.get_future();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const ipc::Reply paused = answered.get();
    ASSERT_TRUE(paused) << paused.error();
    EXPECT_EQ((*paused)["status"], "paused");
    const std::uint64_t held = stdfs::file_size(part("s"));
    EXPECT_EQ((*paused)["downloadedBytes"], held);
    EXPECT_LT(held, body.size());
    EXPECT_EQ(attachment_state("s"), (test::Rows{{"downloading", "paused"}}));

    server.enqueue("GET", "/slow", partial(body, held, std::to_string(body.size())));
    const Json done = call_json("start_video_download", {{"attachmentId", "s"}});
    EXPECT_EQ(done["status"], "complete");
    const ReceivedRequest resumed = server.requests().back();
    EXPECT_EQ(resumed.header("Range"), fmt::format("bytes={}-", held));
    EXPECT_EQ(resumed.header("If-Range"), "\"slow\"");
    EXPECT_EQ(column("s", "sha256"), crypto::sha256_hex(body));
}

// A run that stops early, cut off by the server or paused, leaves every byte it received in the part file,
// and each count it hands to progress is the part's length at that moment; the next start goes on from
// exactly there.
TEST_F(VideoCommandsTest, AnInterruptedRunKeepsEveryReceivedByteAndResumesFromThePart) {
    const std::string body = video_bytes(3'000'000);
    const std::uint64_t cut_at = 1'882'955;
    const struct {
        const char* name;
        FakeReply reply;
        bool pause_after_first_mib;
    } cases[] = {
        {"cut off", FakeReply::cut(200, body, cut_at, "video/mp4"), false},
        {"paused", FakeReply::text(200, body, "video/mp4"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = c.pause_after_first_mib ? "paused" : "cut";
        server.enqueue("GET", "/" + id, c.reply);
        add_video(id, "/" + id);
        auto attachment = attachment_cache_rows::attachment(*store, id);
        ASSERT_TRUE(attachment);
        std::atomic<bool> pause{false};
        std::vector<std::pair<std::uint64_t, std::uint64_t>> told;  // count, part length
        const VideoDownloadProgress progress = [&](std::uint64_t count, std::optional<std::uint64_t>,
                                                   const std::optional<std::string>&,
                                                   const std::optional<std::string>&) -> VideoCacheResult<void> {
            told.emplace_back(count, stdfs::file_size(part(id)));
            if (c.pause_after_first_mib && count >= 1'048'576) pause = true;
            return {};
        };
        auto outcome = video_cache->download(*attachment, std::nullopt, pause, progress);
        const std::uint64_t held = stdfs::file_size(part(id));
        if (c.pause_after_first_mib) {
            ASSERT_TRUE(outcome);
            ASSERT_TRUE(std::holds_alternative<VideoDownloadPaused>(*outcome));
            EXPECT_EQ(std::get<VideoDownloadPaused>(*outcome).downloaded_bytes, held);
            EXPECT_LT(held, body.size());
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_TRUE(outcome.error().display().starts_with("video request failed: ")) << outcome.error().display();
            EXPECT_EQ(held, cut_at);
        }
        EXPECT_EQ(fs::read_file(part(id)).value_or(""), body.substr(0, held));
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.back().first, held);
        for (const auto& [count, length] : told) EXPECT_EQ(count, length);

        server.enqueue("GET", "/" + id, partial(body, held, std::to_string(body.size())));
        const Json done = call_json("start_video_download", {{"attachmentId", id}});
        EXPECT_EQ(server.requests().back().header("Range"), fmt::format("bytes={}-", held));
        EXPECT_EQ(done["status"], "complete");
        EXPECT_EQ(done["downloadedBytes"], body.size());
        EXPECT_EQ(column(id, "sha256"), crypto::sha256_hex(body));
    }
}

TEST_F(VideoCommandsTest, PlaybackSources) {
    const stdfs::path local = paths.workspaces_dir / "local.mp4";
    ASSERT_TRUE(fs::write_file(local, "mp4"));
    add_attachment("loc", "video", "l.mp4", "video/mp4", server.url("/gone"), local.string());
    EXPECT_EQ(call("get_video_playback_source", {{"attachmentId", "loc"}}),
              fmt::format(R"({{"source":"{}","local":true,"rangeSupported":true}})", local.string()));
    const struct {
        FakeReply reply;
        std::string said;
    } cases[] = {
        {partial("x", 0, "1"), "true"},
        {[] {
             auto r = FakeReply::text(200, "x");
             r.headers.push_back({"Accept-Ranges", "BYTES"});
             return r;
         }(),
         "true"},
        {FakeReply::text(200, "x"), "false"},
        {FakeReply::text(403, "x"), "error: video source URL has expired"},
        {FakeReply::text(416, "x"), "error: video request failed: HTTP status 416"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "p" + std::to_string(++n);
        server.set_default("GET", "/" + id, c.reply);
        add_video(id, "/" + id);
        const std::string reply = call("get_video_playback_source", {{"attachmentId", id}});
        if (c.said.starts_with("error: ")) {
            EXPECT_EQ(reply, c.said);
        } else {
            EXPECT_EQ(reply, fmt::format(R"({{"source":"{}","local":false,"rangeSupported":{}}})", server.url("/" + id),
                                         c.said));
            EXPECT_EQ(server.requests().back().header("Range"), "bytes=0-0");
        }
    }
    EXPECT_EQ(attachment_state("p4"), (test::Rows{{"metadata_only", "remote_only"}}));
    add_attachment("octet", "video", "o.mp4", "application/octet-stream", std::nullopt, local.string());
    EXPECT_EQ(call("get_video_playback_source", {{"attachmentId", "octet"}}), "error: attachment is not a video");
}

TEST_F(VideoCommandsTest, CoversOnlyFromFilesOrHttpSources) {
    const stdfs::path local = paths.workspaces_dir / "clip.mp4";
    ASSERT_TRUE(fs::write_file(local, "mp4"));
    add_attachment("c1", "video", "clip.mp4", "video/mp4", std::nullopt, local.string(), 0, "complete", "../../x");
    const Json cover = call_json("ensure_video_cover", {{"attachmentId", "c1"}});
    // A stored hash that is no hash does not name the cover: the input's text does.
    EXPECT_EQ(cover, (paths.cache_dir / "thumbnails" / "video" / (crypto::sha256_hex(local.string()) + ".jpg")).string());
    EXPECT_EQ(column("c1", "thumbnail_path"), cover.get<std::string>());
    EXPECT_EQ(attachment_state("c1"), (test::Rows{{"preview_ready", "complete"}}));
    const std::string args = *fs::read_file(ffmpeg_log);
    // ffmpeg is given the file opened here, through this process's path of its descriptor.
    const std::string opened = lines(ffmpeg::file_input(fmt::format("/proc/{}/fd/", ::getpid())));
    EXPECT_NE(args.find(opened.substr(0, opened.size() - 1)), std::string::npos) << args;
    EXPECT_EQ(args.find(local.string()), std::string::npos) << args;

    // Reused: ffmpeg is not run again.
    stdfs::remove(ffmpeg_log);
    EXPECT_EQ(call_json("ensure_video_cover", {{"attachmentId", "c1"}}), cover);
    EXPECT_FALSE(stdfs::exists(ffmpeg_log));

    add_attachment("c2", "video", "a.mp4", "video/mp4", "concat:/etc/passwd|/etc/hosts");
    EXPECT_EQ(call("ensure_video_cover", {{"attachmentId", "c2"}}),
              "error: invalid video path: only HTTP(S) video URLs are accepted");
    add_attachment("c3", "video", "a.mp4", "video/mp4", server.url("/remote.mp4"));
    call_json("ensure_video_cover", {{"attachmentId", "c3"}});
    EXPECT_NE(fs::read_file(ffmpeg_log)->find(lines(ffmpeg::url_input(server.url("/remote.mp4")))),
              std::string::npos);

    install_ffmpeg_stub("echo 'moov atom not found' >&2; exit 1");
    add_attachment("c4", "video", "b.mp4", "video/mp4", server.url("/other.mp4"));
    EXPECT_EQ(call("ensure_video_cover", {{"attachmentId", "c4"}}),
              "error: FFmpeg cover generation failed: moov atom not found\n");
    EXPECT_EQ(attachment_state("c4"), (test::Rows{{"metadata_only", "remote_only"}}));
    EXPECT_TRUE(stdfs::is_empty(paths.temp_dir));

    ::setenv("NUVRA_FFMPEG_PATH", (dir_.path() / "missing-ffmpeg").c_str(), 1);
    EXPECT_EQ(call("ensure_video_cover", {{"attachmentId", "c4"}}), "error: FFmpeg is unavailable");
}

TEST_F(VideoCommandsTest, ACoverIsTakenFromTheVideoAndNothingItNames) {
    ::unsetenv("NUVRA_FFMPEG_PATH");  // the real ffmpeg
    const stdfs::path secret = dir_.path() / "elsewhere" / "secret.mp4";
    stdfs::create_directories(secret.parent_path());
    auto made = process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                              "testsrc=size=32x32:rate=5", "-frames:v", "5", secret.string()});
    if (!made || !made->status.success()) GTEST_SKIP() << "ffmpeg is not available";
    const stdfs::path playlist = dir_.path() / "clip.mp4";
    ASSERT_TRUE(fs::write_file(
        playlist,
        fmt::format("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n{}\n#EXT-X-ENDLIST\n", secret.string())));

    AttachmentRecord attachment;
    attachment.id = "playlist";
    attachment.kind = "video";
    attachment.mime_type = "video/mp4";
    attachment.local_path = playlist.string();
    auto cover = video_cache->generate_cover(test::opened(attachment));
    ASSERT_FALSE(cover);
    EXPECT_TRUE(cover.error().display().starts_with("FFmpeg cover generation failed: "))
        << cover.error().display();
    EXPECT_NE(cover.error().display().find("'single-file formats'"), std::string::npos)
        << cover.error().display();
    EXPECT_TRUE(stdfs::is_empty(video_cache->covers_dir()));
    EXPECT_TRUE(stdfs::is_empty(paths.temp_dir));

    attachment.local_path = secret.string();
    cover = video_cache->generate_cover(test::opened(attachment));
    ASSERT_TRUE(cover) << cover.error().display();
    EXPECT_TRUE(stdfs::is_regular_file(*cover));
}

TEST_F(VideoCommandsTest, ACoverRunOutlivingItsLimitIsKilled) {
    auto settings = VideoCacheService::Settings{};
    settings.cover_timeout = std::chrono::milliseconds(1000);
    settings.addresses = sources;
    auto videos = VideoCacheService::create(paths.cache_dir, paths.temp_dir, settings);
    ASSERT_TRUE(videos);
    install_ffmpeg_stub("exec sleep 120");
    AttachmentRecord attachment;
    attachment.id = "slow";
    attachment.kind = "video";
    attachment.mime_type = "video/mp4";
    attachment.source_url = server.url("/slow.mp4");
    const auto started = std::chrono::steady_clock::now();
    auto cover = videos->generate_cover(test::opened(attachment));
    ASSERT_FALSE(cover);
    EXPECT_EQ(cover.error().display(), "FFmpeg cover generation failed: timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_TRUE(stdfs::is_empty(paths.temp_dir));
}

TEST_F(VideoCommandsTest, FormalCopies) {
    const std::string content = "video content";
    const stdfs::path local = paths.workspaces_dir / "clip.mp4";
    ASSERT_TRUE(fs::write_file(local, content));
    std::string upper = crypto::sha256_hex(content);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    add_attachment("f1", "video", "clip.mp4", "video/mp4", std::nullopt, local.string(), 0, "complete", upper);
    const stdfs::path expected = paths.workspaces_dir / "task-1" / "output" / "clip.mp4";
    EXPECT_EQ(call("save_video_to_task", {{"attachmentId", "f1"}, {"taskId", "task-1"}}),
              Json(expected.string()).dump());
    EXPECT_EQ(*fs::read_file(expected), content);
    EXPECT_EQ(call("save_video_to_task", {{"attachmentId", "f1"}, {"taskId", "task-1"}}),
              "error: invalid video path: formal output already exists");
    for (const auto& [task, name] : std::vector<std::pair<std::string, Json>>{
             {"task-1", ""}, {"task-1", "."}, {"task-1", ".."}, {"task-1", "a:b"}, {"task-1", "a/b"},
             {"task-1", std::string(256, 'n')}, {"..", "x.mp4"}, {".", "x.mp4"}, {"a b", "x.mp4"},
             {std::string(129, 't'), "x.mp4"}, {"task-1", std::string("x.mp4\0.txt", 10)}})
        EXPECT_EQ(call("save_video_to_task", {{"attachmentId", "f1"}, {"taskId", task}, {"fileName", name}}),
                  "error: invalid video path: source, task id or file name is invalid")
            << task << " " << name;
    EXPECT_FALSE(stdfs::exists(paths.root / "output"));
    EXPECT_FALSE(stdfs::exists(paths.workspaces_dir / "task-1" / "output" / "x.mp4"));
    // Other control characters are allowed in the name.
    EXPECT_EQ(call("save_video_to_task", {{"attachmentId", "f1"}, {"taskId", "task-1"}, {"fileName", "a\x01b.mp4"}}),
              Json((paths.workspaces_dir / "task-1" / "output" / "a\x01b.mp4").string()).dump());
    EXPECT_TRUE(call("save_video_to_task", {{"attachmentId", "f1"}, {"taskId", "task-1"},
                                            {"fileName", std::string(255, 'n')}})
                    .starts_with("\""));

    add_attachment("f2", "video", "clip.mp4", "video/mp4", std::nullopt, local.string(), 0, "complete",
                   crypto::sha256_hex("other"));
    EXPECT_EQ(call("save_video_to_task", {{"attachmentId", "f2"}, {"taskId", "task-2"}}),
              "error: video cache I/O error: formal copy checksum mismatch");
    EXPECT_FALSE(stdfs::exists(paths.workspaces_dir / "task-2" / "output" / "clip.mp4"));
    add_attachment("f3", "video", "clip.mp4", "video/mp4", std::nullopt, (dir_.path() / "gone.mp4").string());
    EXPECT_EQ(call("save_video_to_task", {{"attachmentId", "f3"}, {"taskId", "task-3"}}),
              "error: video must be downloaded before formal save");
}

TEST_F(VideoCommandsTest, SavingAMessageCachesThumbnailsThenCoversInTheBackground) {
    server.set_default("GET", "/one.png", FakeReply::text(200, test::png_bytes(40, 20), "image/png"));
    server.set_default("GET", "/two.png", FakeReply::text(200, test::png_bytes(20, 40), "image/png"));
    ASSERT_EQ(call("save_expert", {{"expert", {{"id", "e1"}, {"name", "店长"}, {"role", "运营"}, {"description", ""},
                                                 {"avatarLabel", "店"}, {"status", "ready"}}}}),
              "null");
    ASSERT_EQ(call("save_conversation", {{"conversation", {"c1", "e1", "t", 0, 0, false}}}), "null");
    const auto attachment = [&](const std::string& id, const std::string& kind, const std::string& mime,
                                const std::string& path) {
        return Json{{"id", id}, {"kind", kind}, {"name", id}, {"mimeType", mime}, {"sizeBytes", 0},
                    {"sourceUrl", server.url(path)}, {"cacheState", "metadata_only"}, {"downloadStatus", "remote_only"},
                    {"loadPolicy", "thumbnail"}, {"pinned", false}, {"createdAtMs", 1}};
    };
    const Json message = {{"id", "m1"},
                          {"conversationId", "c1"},
                          {"role", "user"},
                          {"kind", "text"},
                          {"content", "看看"},
                          {"status", "sent"},
                          {"createdAtMs", 2},
                          {"attachments",
                           {attachment("img1", "image", "image/png", "/one.png"),
                            attachment("vid1", "video", "video/mp4", "/clip.mp4"),
                            attachment("img2", "image", "image/png", "/two.png"),
                            attachment("doc1", "file", "text/plain", "/doc.txt")}}};
    const std::string saved = call("save_message", {{"message", message}});
    ASSERT_EQ(saved, "null");
    for (int i = 0; i < 300 && column("vid1", "thumbnail_path") == "NULL"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(attachment_state("img1"), (test::Rows{{"thumbnail_ready", "remote_only"}}));
    EXPECT_EQ(attachment_state("img2"), (test::Rows{{"thumbnail_ready", "remote_only"}}));
    EXPECT_EQ(attachment_state("vid1"), (test::Rows{{"preview_ready", "remote_only"}}));
    EXPECT_EQ(attachment_state("doc1"), (test::Rows{{"metadata_only", "remote_only"}}));
    std::vector<std::string> order;
    for (const auto& request : server.requests()) order.push_back(request.path);
    EXPECT_EQ(order, (std::vector<std::string>{"/one.png", "/two.png"}));
    EXPECT_NE(fs::read_file(ffmpeg_log)->find(server.url("/clip.mp4")), std::string::npos);
}

}  // namespace
}  // namespace nuvra
