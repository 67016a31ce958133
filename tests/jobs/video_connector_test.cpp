#include "jobs/video_connector.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "store/canvas_job_rows.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_https_server.hpp"
#include "support/temp_home.hpp"

namespace nuvra {
namespace {

using json_record::Json;
using test::FakeReply;
namespace stdfs = std::filesystem;

constexpr std::string_view kVideos = "/v1/videos";
constexpr std::string_view kUpload = "/api/cloud/assets/upload";

http::Response reply(long status, std::string body) {
    http::Response response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

CanvasJobRequest video_request(Json inputs) {
    return {"task-1", "client-1", "video_generate", "1.0", "2026-06-01", std::move(inputs), Json::object(), "key-1"};
}

class VideoConnectorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = TaskStore::open(dir.path() / "nuvra.db");
        ASSERT_TRUE(opened) << opened.error().display();
        store = *opened;
        auto created = VideoConnector::with_base(server.url("/api/v1//"), workspaces, test::FakeHttpsServer::ca_file());
        ASSERT_TRUE(created) << created.error().display();
        connector = *created;
    }

    // A link for `job_id`, as create_job leaves it.
    void link(std::string_view local_task_id, std::string_view job_id) {
        CanvasJobLink row;
        row.local_task_id = local_task_id;
        row.client_task_id = std::string(local_task_id) + "-client";
        row.job_id = job_id;
        row.intent = "video_generate";
        row.status = "queued";
        row.input = Json::object();
        ASSERT_TRUE(canvas_job_rows::save_canvas_job_link(*store, row));
    }

    std::string job_path(std::string_view id) const { return fmt::format("{}/{}", kVideos, id); }

    // The body create_job sends for `inputs`, or the error text.
    std::string sent_body(Json inputs) {
        server.enqueue("POST", std::string(kVideos), FakeReply::json(200, {{"id", "v-1"}}));
        const std::size_t before = server.request_count();
        auto created = connector->create_job(*store, "tok", video_request(std::move(inputs)));
        if (!created) return "error: " + created.error().display();
        EXPECT_EQ(server.request_count(), before + 1);
        return server.requests().back().body;
    }

    test::TempDir dir;
    stdfs::path workspaces = dir.path() / "workspaces";
    test::FakeHttpsServer server;
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<VideoConnector> connector;
};

TEST(VideoConnectorBases, JobsAndUploadsHangUnderTheirOwnBases) {
    test::TempDir dir;
    const struct {
        std::string base, video, asset;
    } cases[] = {
        {"https://cloud.example/api/v1", "https://cloud.example/v1", "https://cloud.example/api"},
        {"https://cloud.example/api/v1///", "https://cloud.example/v1", "https://cloud.example/api"},
        {"https://cloud.example/gw/v1", "https://cloud.example/gw/v1", "https://cloud.example/gw"},
        {"https://cloud.example/other", "https://cloud.example/other", "https://cloud.example/other"},
    };
    for (const auto& c : cases) {
        auto connector = VideoConnector::with_base(c.base, dir.path() / "w");
        ASSERT_TRUE(connector);
        EXPECT_EQ((*connector)->video_api_base(), c.video) << c.base;
        EXPECT_EQ((*connector)->asset_api_base(), c.asset) << c.base;
    }
}

TEST(VideoReplyMapping, ChoosesTheServiceMessage) {
    const std::string long_text(1'300, 'x');
    const struct {
        long status;
        std::string body;
        std::string error;
    } cases[] = {
        {400, R"({"error":{"message":"bad prompt"},"message":"ignored"})", "bad prompt"},
        {400, R"({"error":"quota"})", "quota"},
        {400, R"({"error":{"code":1},"message":"not consulted"})", R"({"error":{"code":1},"message":"not consulted"})"},
        {422, R"({"detail":"too long"})", "too long"},
        {422, R"({"message":"  ","detail":"unused"})", R"({"message":"  ","detail":"unused"})"},
        {500, "  plain failure \n", "plain failure"},
        {500, "  " + long_text + "yyy", long_text.substr(0, 1'200)},
        {500, "", "video API request failed"},
        {503, "   ", "video API request failed"},
    };
    for (const auto& c : cases) {
        auto mapped = video_connector::parse_response(reply(c.status, c.body));
        ASSERT_FALSE(mapped) << c.body;
        EXPECT_EQ(mapped.error().kind(), CanvasConnectorError::Kind::Api);
        EXPECT_EQ(mapped.error().status(), c.status);
        EXPECT_EQ(mapped.error().detail(), c.error) << c.body;
    }
    // 2xx: text that is not JSON is a success of its own.
    EXPECT_EQ(*video_connector::parse_response(reply(200, "ok")), Json({{"message", "ok"}}));
    EXPECT_EQ(*video_connector::parse_response(reply(201, R"([1])")), Json::array({1}));
}

TEST(VideoReferenceMime, ByTheLowerCasedName) {
    EXPECT_EQ(video_connector::reference_mime_type("photo.PNG"), "image/png");
    EXPECT_EQ(video_connector::reference_mime_type("clip.webp"), "image/webp");
    EXPECT_EQ(video_connector::reference_mime_type("a.gif"), "image/jpeg");
    EXPECT_EQ(video_connector::reference_mime_type(""), "image/jpeg");
}

TEST_F(VideoConnectorTest, CreationSendsDefaultsAndLinksTheJob) {
    server.enqueue("POST", std::string(kVideos), FakeReply::json(200, {{"id", "v-1"}, {"status", "pending"}}));
    auto created = connector->create_job(*store, "tok", video_request({{"prompt", "  保温杯开箱  "}, {"model", 3}}));
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(*created, Json({{"job_id", "v-1"}, {"status", "pending"}, {"client_task_id", "client-1"}}));

    const auto sent = server.requests().back();
    EXPECT_EQ(sent.path, kVideos);
    EXPECT_EQ(sent.header("Idempotency-Key"), "key-1");
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok");
    EXPECT_EQ(sent.header("User-Agent"), "NuvraAI-Video-Connector/2.0.0");
    EXPECT_FALSE(sent.header("X-Nuvra-Billing-Scope"));
    const Json body = Json::parse(sent.body);
    EXPECT_EQ(body, Json({{"model", "minimax-h3"},
                          {"prompt", "保温杯开箱"},
                          {"duration", 5},
                          {"seconds", 5},
                          {"resolution", "2K"},
                          {"aspect_ratio", "9:16"},
                          {"ratio", "9:16"},
                          {"task_id", "task-1"}}));

    auto row = **canvas_job_rows::canvas_job_link(*store, "task-1");
    EXPECT_EQ(row.job_id, "v-1");
    EXPECT_EQ(row.client_task_id, "client-1");
    EXPECT_EQ(row.intent, "video_generate");
    EXPECT_EQ(row.status, "pending");
    EXPECT_EQ(row.attempt, 1u);
    EXPECT_EQ(row.input, body);
    EXPECT_EQ(row.result, std::nullopt);
}

TEST_F(VideoConnectorTest, DurationsAndReferenceMediaAsSent) {
    const Json media_entry = {{"type", "reference_image"}, {"asset_id", "a"}};
    const struct {
        const char* label;
        Json extra;
        std::optional<int> duration;        // nullopt: not looked at
        std::optional<Json> input;          // the body's `input`, or absent
    } cases[] = {
        {"duration 2", {{"duration", 2}}, 5, std::nullopt},
        {"duration 8", {{"duration", 8}}, 8, std::nullopt},
        {"duration 30", {{"duration", 30}}, 13, std::nullopt},
        {"float beside seconds", {{"duration", 7.5}, {"seconds", 10}}, 10, std::nullopt},
        {"negative and text", {{"duration", -3}, {"seconds", "9"}}, 5, std::nullopt},
        {"empty media", {{"input", {{"media", Json::array()}, {"note", 1}}}}, std::nullopt,
         Json{{"media", Json::array()}, {"note", 1}}},
        {"string media", {{"input", {{"media", "a"}}}}, std::nullopt, std::nullopt},
        {"no media", {{"input", {{"other", 1}}}}, std::nullopt, std::nullopt},
        {"input not an object", {{"input", "x"}}, std::nullopt, std::nullopt},
        {"nine media", {{"input", {{"media", Json::array({media_entry, media_entry, media_entry, media_entry,
                                                         media_entry, media_entry, media_entry, media_entry,
                                                         media_entry})}}}},
         std::nullopt, Json{{"media", Json(9, media_entry)}}},
        {"allowed ratio", {{"aspect_ratio", "21:9"}, {"resolution", "2K"}, {"model", "minimax-h3"}}, 5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Json inputs = {{"prompt", "p"}};
        inputs.update(c.extra);
        const std::string sent = sent_body(inputs);
        ASSERT_FALSE(sent.starts_with("error: ")) << sent;
        const Json body = Json::parse(sent);
        if (c.duration) {
            EXPECT_EQ(body["duration"], *c.duration);
            EXPECT_EQ(body["seconds"], *c.duration);
        }
        if (c.input)
            EXPECT_EQ(body["input"], *c.input);
        else
            EXPECT_FALSE(body.contains("input"));
    }
}

TEST_F(VideoConnectorTest, RefusesIncompleteRequestsBeforeAnyTraffic) {
    const auto ten = Json(10, Json{{"type", "reference_image"}, {"asset_id", "a"}});
    const struct {
        const char* label;
        CanvasJobRequest request;
        const char* error;
    } cases[] = {
        {"reverse intent", [] { auto r = video_request({{"prompt", "p"}}); r.intent = "video_reverse"; return r; }(),
         "direct video request is incomplete"},
        {"blank task", [] { auto r = video_request({{"prompt", "p"}}); r.local_task_id = " "; return r; }(),
         "direct video request is incomplete"},
        {"blank key", [] { auto r = video_request({{"prompt", "p"}}); r.idempotency_key = "\t"; return r; }(),
         "direct video request is incomplete"},
        {"inputs array", video_request(Json::array()), "video inputs must be an object"},
        {"no prompt", video_request(Json::object()), "video prompt is required"},
        {"blank prompt", video_request({{"prompt", "  "}}), "video prompt is required"},
        {"capital model", video_request({{"prompt", "p"}, {"model", "MiniMax-H3"}}),
         "direct video currently requires minimax-h3"},
        {"1080p", video_request({{"prompt", "p"}, {"resolution", "1080p"}, {"aspect_ratio", "16:9"}}),
         "invalid minimax-h3 resolution or aspect ratio"},
        {"2k", video_request({{"prompt", "p"}, {"resolution", "2k"}}), "invalid minimax-h3 resolution or aspect ratio"},
        {"4:5", video_request({{"prompt", "p"}, {"aspect_ratio", "4:5"}}),
         "invalid minimax-h3 resolution or aspect ratio"},
        {"ten media", video_request({{"prompt", "p"}, {"input", {{"media", ten}}}}), "视频参考素材最多允许 9 项"},
    };
    for (const auto& c : cases) {
        auto created = connector->create_job(*store, "tok", c.request);
        ASSERT_FALSE(created) << c.label;
        EXPECT_EQ(created.error().display(), fmt::format("invalid canvas request: {}", c.error)) << c.label;
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(VideoConnectorTest, TheJobIdComesFromTheFirstKeyPresent) {
    const auto request = video_request({{"prompt", "p"}});
    server.enqueue("POST", std::string(kVideos), FakeReply::json(200, {{"task_id", "t-9"}}));
    EXPECT_EQ(*connector->create_job(*store, "tok", request),
              Json({{"job_id", "t-9"}, {"status", "queued"}, {"client_task_id", "client-1"}}));
    EXPECT_EQ((*canvas_job_rows::canvas_job_link(*store, "task-1"))->status, "queued");

    server.enqueue("POST", std::string(kVideos), FakeReply::json(200, {{"id", 5}, {"job_id", "j"}}));
    EXPECT_EQ(connector->create_job(*store, "tok", request).error().display(),
              "invalid canvas response: video response has no task id");
    server.enqueue("POST", std::string(kVideos), FakeReply::text(200, "accepted"));
    EXPECT_EQ(connector->create_job(*store, "tok", request).error().display(),
              "invalid canvas response: video response has no task id");
    server.enqueue("POST", std::string(kVideos), FakeReply::json(402, {{"error", {{"message", "no credits"}}}}));
    EXPECT_EQ(connector->create_job(*store, "tok", request).error().display(),
              "canvas API returned HTTP 402: no credits");
    // The failed creations left the first link as it was.
    EXPECT_EQ((*canvas_job_rows::canvas_job_link(*store, "task-1"))->job_id, "t-9");
}

TEST_F(VideoConnectorTest, ReadsRetryOnlyOnGatewayErrorsAfterTwoSeconds) {
    test::FakeClock clock;
    link("task-1", "v-1");
    const std::string path = job_path("v-1");

    server.enqueue("GET", path, FakeReply::json(503, {{"message", "busy"}}));
    server.enqueue("GET", path, FakeReply::json(200, {{"status", "running"}, {"attempt", 2}}));
    EXPECT_EQ(*connector->get_job(*store, "tok", "v-1"), Json({{"status", "running"}, {"attempt", 2}}));
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)});
    auto row = **canvas_job_rows::canvas_job_link(*store, "task-1");
    EXPECT_EQ(row.status, "running");
    EXPECT_EQ(row.attempt, 2u);

    for (int i = 0; i < 3; ++i) server.enqueue("GET", path, FakeReply::json(502, {{"detail", fmt::format("down {}", i)}}));
    EXPECT_EQ(connector->get_job(*store, "tok", "v-1").error().display(), "canvas API returned HTTP 502: down 2");
    EXPECT_EQ(clock.sleeps().size(), 3u);

    server.enqueue("GET", path, FakeReply::json(500, {{"message", "broken"}}));
    server.enqueue("GET", path, FakeReply::json(200, {{"status", "running"}}));
    EXPECT_EQ(connector->get_job(*store, "tok", "v-1").error().display(), "canvas API returned HTTP 500: broken");
    EXPECT_EQ(clock.sleeps().size(), 3u);
    EXPECT_EQ(server.request_count(), 6u);
}

TEST_F(VideoConnectorTest, FinishedProviderStatusesBecomeCompleted) {
    link("task-1", "v-1");
    server.enqueue("GET", job_path("v-1"),
                   FakeReply::json(200, {{"status", "processing"}, {"provider_status", "success"}, {"progress", 80}}));
    EXPECT_EQ(*connector->get_job(*store, "tok", "v-1"),
              Json({{"status", "completed"}, {"provider_status", "success"}, {"progress", 100}}));
    EXPECT_EQ((*canvas_job_rows::canvas_job_link(*store, "task-1"))->status, "completed");

    server.enqueue("GET", job_path("v-1"), FakeReply::json(200, {{"status", "processing"}, {"provider_status", "Success"}}));
    EXPECT_EQ((*connector->get_job(*store, "tok", "v-1"))["status"], "processing");

    // A job the cloud knows but no local link holds.
    server.enqueue("GET", job_path("v-2"), FakeReply::json(200, {{"status", "running"}}));
    EXPECT_EQ(connector->get_job(*store, "tok", "v-2").error().display(), "canvas job not found: v-2");
}

TEST_F(VideoConnectorTest, AnIdFromThePageStaysOnePathSegment) {
    link("task-1", "../admin?x");
    server.set_default("GET", "/v1/videos/../admin?x", FakeReply::json(200, {{"status", "queued"}}));
    ASSERT_TRUE(connector->get_job(*store, "tok", "../admin?x"));
    EXPECT_EQ(server.requests().back().path, "/v1/videos/../admin?x");
    EXPECT_EQ(server.requests().back().query, "");
}

TEST_F(VideoConnectorTest, RedirectsAreFollowedWithoutTheToken) {
    test::FakeHttpsServer elsewhere;
    link("task-1", "v-1");
    server.enqueue("GET", job_path("v-1"), FakeReply::redirect(302, elsewhere.url("/mirror/v-1")));
    elsewhere.enqueue("GET", "/mirror/v-1", FakeReply::json(200, {{"status", "running"}}));
    ASSERT_TRUE(connector->get_job(*store, "tok", "v-1"));
    ASSERT_EQ(elsewhere.request_count(), 1u);
    EXPECT_FALSE(elsewhere.requests()[0].header("Authorization"));
    EXPECT_EQ(elsewhere.requests()[0].header("User-Agent"), "NuvraAI-Video-Connector/2.0.0");
}

TEST_F(VideoConnectorTest, UploadsOneReferencePicture) {
    const stdfs::path picture = dir.path() / "photo.PNG";
    std::ofstream(picture, std::ios::binary) << "png-bytes";
    server.enqueue("POST", std::string(kUpload), FakeReply::json(200, {{"asset", {{"id", "asset-7"}}}}));
    EXPECT_EQ(*connector->upload_reference("tok", picture, "task:1&x=y"), "asset-7");
    const auto sent = server.requests().back();
    EXPECT_EQ(sent.query, "asset_type=image&task_id=task%3A1%26x%3Dy");
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok");
    const auto* part = sent.part("file");
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->filename, "photo.PNG");
    EXPECT_EQ(part->content_type, "image/png");
    EXPECT_EQ(part->content, "png-bytes");

    const struct {
        Json reply;
        const char* error;
    } replies[] = {
        {{{"asset_id", "top-level"}}, "invalid canvas response: asset upload response has no asset"},
        {{{"asset", {{"asset_id", " "}, {"id", "unused"}}}}, "invalid canvas response: asset upload response has no asset_id"},
        {{{"asset", {{"asset_id", 3}}}}, "invalid canvas response: asset upload response has no asset_id"},
    };
    for (const auto& r : replies) {
        server.enqueue("POST", std::string(kUpload), FakeReply::json(200, r.reply));
        EXPECT_EQ(connector->upload_reference("tok", picture, "t").error().display(), r.error) << r.reply.dump();
    }
    server.enqueue("POST", std::string(kUpload), FakeReply::json(200, {{"asset", {{"asset_id", " a-1 "}}}}));
    EXPECT_EQ(*connector->upload_reference("tok", picture, "t"), " a-1 ");
}

TEST_F(VideoConnectorTest, RefusesEmptyOversizedAndMissingReferencesBeforeSending) {
    const stdfs::path empty = dir.path() / "empty.jpg";
    std::ofstream(empty, std::ios::binary).flush();
    const stdfs::path big = dir.path() / "big.jpg";
    {
        std::ofstream out(big, std::ios::binary);
        out.seekp(VideoConnector::kReferenceLimit);
        out.put('x');
    }
    ASSERT_EQ(stdfs::file_size(big), 33'554'433u);
    const std::string size_error = "invalid canvas request: video reference must be between 1 byte and 32MB";
    EXPECT_EQ(connector->upload_reference("tok", empty, "t").error().display(), size_error);
    EXPECT_EQ(connector->upload_reference("tok", big, "t").error().display(), size_error);
    EXPECT_EQ(connector->upload_reference("tok", dir.path(), "t").error().display(),
              "invalid canvas request: video reference must be a file");
    EXPECT_EQ(connector->upload_reference("tok", dir.path() / "missing.png", "t").error().display(),
              "invalid canvas request: video reference must be a file");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(VideoConnectorTest, DownloadsAFinishedVideoOnceIntoTheTaskOutput) {
    link("task:1", "v-1");
    server.set_default("GET", job_path("v-1"), FakeReply::json(200, {{"status", "succeeded"}}));
    server.enqueue("GET", job_path("v-1") + "/content", FakeReply::text(200, "mp4-bytes", "video/mp4"));

    auto saved = connector->download_result(*store, "tok", "task:1", "v-1");
    ASSERT_TRUE(saved) << saved.error().display();
    const stdfs::path target = workspaces / "task_1" / "output" / "generated-video.mp4";
    EXPECT_EQ(*saved, std::vector<std::string>{target.string()});
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mp4-bytes");
    EXPECT_EQ((*canvas_job_rows::canvas_job_link(*store, "task:1"))->status, "succeeded");

    // A second call reads the job again but neither fetches nor writes the video.
    EXPECT_EQ(*connector->download_result(*store, "tok", "task:1", "v-1"), *saved);
    std::size_t content_fetches = 0;
    for (const auto& request : server.requests()) content_fetches += request.path.ends_with("/content");
    EXPECT_EQ(content_fetches, 1u);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(target.parent_path()), stdfs::directory_iterator()), 1);
}

TEST_F(VideoConnectorTest, FailedDownloadsLeaveNoFile) {
    link("task-1", "v-1");
    const std::string content = job_path("v-1") + "/content";
    server.enqueue("GET", job_path("v-1"), FakeReply::json(200, {{"status", "running"}, {"progress", 50}}));
    EXPECT_EQ(connector->download_result(*store, "tok", "task-1", "v-1").error().display(),
              R"(canvas job is not ready: {"progress":50,"status":"running"})");

    server.set_default("GET", job_path("v-1"), FakeReply::json(200, {{"provider_status", "done"}}));
    server.enqueue("GET", content, FakeReply::json(404, {{"message", "gone"}}));
    EXPECT_EQ(connector->download_result(*store, "tok", "task-1", "v-1").error().display(),
              "canvas API returned HTTP 404: result download failed");
    server.enqueue("GET", content, FakeReply::text(200, ""));
    EXPECT_EQ(connector->download_result(*store, "tok", "task-1", "v-1").error().display(),
              "invalid canvas response: completed video is empty");
    const stdfs::path output = workspaces / "task-1" / "output";
    EXPECT_TRUE(!stdfs::exists(output) || stdfs::is_empty(output));
}

TEST_F(VideoConnectorTest, RefusesTaskIdsThatWouldLeaveTheWorkspaces) {
    for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "../x", "a\nb", "a\x7f"}) {
        auto saved = connector->download_result(*store, "tok", id, "v-1");
        ASSERT_FALSE(saved) << id;
        EXPECT_EQ(saved.error().display(), "invalid canvas request: invalid local task id") << id;
    }
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(video_connector::task_directory(":.:"), "_._");
    EXPECT_EQ(video_connector::task_directory("任务:1"), "任务_1");
}

TEST_F(VideoConnectorTest, OfTwoDownloadsAtOnceTheFirstToFinishKeepsTheName) {
    link("task-1", "v-1");
    server.set_default("GET", job_path("v-1"), FakeReply::json(200, {{"status", "completed"}}));
    // Both calls are sent before either answer comes; the later answer must not replace the earlier file.
    const std::string content = job_path("v-1") + "/content";
    server.enqueue("GET", content, FakeReply::delayed(std::chrono::seconds(2), FakeReply::text(200, "first")));
    server.enqueue("GET", content, FakeReply::delayed(std::chrono::seconds(5), FakeReply::text(200, "second")));
    auto one = std::async(std::launch::async, [&] { return connector->download_result(*store, "tok", "task-1", "v-1"); });
    auto two = std::async(std::launch::async, [&] { return connector->download_result(*store, "tok", "task-1", "v-1"); });
    auto first = one.get();
    auto second = two.get();
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(*first, *second);
    const stdfs::path output = workspaces / "task-1" / "output";
    std::ifstream in(output / "generated-video.mp4", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(output), stdfs::directory_iterator()), 1);
}

}  // namespace
}  // namespace nuvra
