#include "jobs/canvas_connector.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "jobs/canvas_fixture.hpp"
#include "store/canvas_job_rows.hpp"
#include "support/fake_clock.hpp"

namespace nuvra {
namespace {

using json_record::Json;
using test::FakeReply;

using CanvasConnectorTest = test::CanvasTest;

http::Response reply(long status, std::string body) {
    http::Response response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

TEST(CanvasReplyMapping, MapsStatusesAndEnvelopes) {
    const struct {
        long status;
        std::string body;
        std::string error;
    } cases[] = {
        {401, R"({"detail":{"code":"X","message":"m"}})", "Nuvra云端登录状态已失效，请在电脑端重新登录后再发送。"},
        {402, R"({"message":"no points"})", "insufficient Nuvra credits: no points"},
        {403, R"({"detail":{"code":"TEAM_MEMBERSHIP_REQUIRED","message":"m"}})",
         "canvas API returned HTTP 403: [TEAM_MEMBERSHIP_REQUIRED] m"},
        {403, R"({"detail":{"code":"team-required","message":"m"}})", "canvas API returned HTTP 403: m"},
        {500, R"({"code":"INSUFFICIENT_BALANCE","message":"m"})", "insufficient Nuvra credits: m"},
        {409, R"({"detail":{"code":"CAPABILITY_UNAVAILABLE"}})",
         R"(canvas capability changed: {"code":"CAPABILITY_UNAVAILABLE"})"},
        {409, R"({"detail":null})", "canvas job is not ready: null"},
        {503, R"({"detail":"busy"})", "canvas API returned HTTP 503: busy"},
        {500, "[]", "canvas API returned HTTP 500: canvas request failed"},
    };
    for (const auto& c : cases) {
        auto mapped = canvas_connector::parse_response(reply(c.status, c.body));
        ASSERT_FALSE(mapped) << c.body;
        EXPECT_EQ(mapped.error().display(), c.error) << c.status << " " << c.body;
    }
    auto html = canvas_connector::parse_response(reply(502, "  <html>down</html> "));
    EXPECT_TRUE(html.error().display().starts_with("canvas API returned HTTP 502: response body is not valid JSON: "));
    EXPECT_TRUE(html.error().display().ends_with("; body=<html>down</html>"));
    auto empty = canvas_connector::parse_response(reply(200, ""));
    EXPECT_EQ(empty.error().status(), 0);
    EXPECT_TRUE(empty.error().display().ends_with("body=<empty>"));
    EXPECT_EQ(*canvas_connector::parse_response(reply(201, R"({"a":1})")), Json({{"a", 1}}));
}

TEST(CanvasConnectorErrors, CloudErrorsBecomeCanvasErrors) {
    EXPECT_EQ(CanvasConnectorError::from_cloud(CloudClientError::session_replaced()).kind(),
              CanvasConnectorError::Kind::AuthRequired);
    EXPECT_EQ(CanvasConnectorError::from_cloud(CloudClientError::offline("x")).display(),
              "canvas dependency unavailable: x");
    EXPECT_EQ(CanvasConnectorError::from_cloud(CloudClientError::api(404, "gone")).display(),
              "canvas API returned HTTP 404: gone");
    EXPECT_EQ(CanvasConnectorError::from_cloud(CloudClientError::credential("locked")).display(),
              "invalid canvas response: locked");
}

TEST_F(CanvasConnectorTest, RequestsCarryTheTokenTheScopeAndOneSlash) {
    scope->set(CloudBillingScope{"team", "t-1", "Team"});
    server.enqueue("GET", "/api/v1/canvas/assistant/templates", FakeReply::json(200, {{"items", Json::array()}}));
    ASSERT_TRUE(connector->assistant_catalog("tok", "templates"));
    scope->set(CloudBillingScope{"team", std::nullopt, std::nullopt});
    // An id from outside stays one path segment: no "../" or "?" re-targets the request.
    std::ignore = connector->assistant_run_status("tok", "a/../b?x");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/api/v1/canvas/assistant/runs/a/../b?x");
    EXPECT_EQ(requests[1].query, "");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(requests[0].header("User-Agent"), "NuvraAI-Canvas-Connector/2.0.0");
    EXPECT_EQ(requests[0].header("X-Nuvra-Team-Id"), "t-1");
    EXPECT_EQ(requests[1].header("X-Nuvra-Billing-Scope"), "team");
    EXPECT_FALSE(requests[1].header("X-Nuvra-Team-Id"));
    // Checks before any traffic.
    EXPECT_EQ(connector->assistant_catalog("tok", "Templates").error().display(),
              "invalid canvas request: invalid canvas catalog kind");
    EXPECT_EQ(connector->confirm_assistant_plan("tok", " ").error().display(),
              "invalid canvas request: canvas plan token is required");
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(CanvasConnectorTest, CapabilitiesAreFreshFor900000MsThenAskedWithTheirEtag) {
    test::FakeClock clock;
    const Json document = {{"capabilities", Json::array()}};
    FakeReply first = FakeReply::json(200, document);
    first.headers = {{"ETag", "\"v1\""}};
    server.enqueue("GET", "/api/v1/canvas/capabilities", first);
    EXPECT_EQ(*connector->capabilities(*store, "tok", false), document);
    clock.advance(std::chrono::milliseconds(899'999));
    EXPECT_EQ(*connector->capabilities(*store, "tok", false), document);
    EXPECT_EQ(server.request_count(), 1u);

    clock.advance(std::chrono::milliseconds(1));
    server.enqueue("GET", "/api/v1/canvas/capabilities", FakeReply::text(304, ""));
    EXPECT_EQ(*connector->capabilities(*store, "tok", false), document);
    EXPECT_EQ(server.requests().back().header("If-None-Match"), "\"v1\"");
    EXPECT_EQ((*canvas_job_rows::canvas_capability_cache(*store))->fetched_at_ms, clock.now_ms());

    // Forced: asked even when fresh.
    server.enqueue("GET", "/api/v1/canvas/capabilities", FakeReply::json(200, {{"capabilities", {1}}}));
    EXPECT_EQ(*connector->capabilities(*store, "tok", true), Json({{"capabilities", {1}}}));
    EXPECT_EQ(server.requests().back().header("If-None-Match"), "\"v1\"");
    EXPECT_EQ((*canvas_job_rows::canvas_capability_cache(*store))->etag, std::nullopt);
}

TEST_F(CanvasConnectorTest, A304WithoutCacheFails) {
    server.enqueue("GET", "/api/v1/canvas/capabilities", FakeReply::text(304, ""));
    EXPECT_EQ(connector->capabilities(*store, "tok", false).error().display(),
              "invalid canvas response: server returned 304 without local cache");
}

TEST_F(CanvasConnectorTest, JobsAreMirroredIntoTheirLinks) {
    CanvasJobRequest request{"local-1", "client-1", "main_image", "1.0", "3", Json::object(), Json::object(), "key-1"};
    server.enqueue("POST", "/api/v1/canvas/jobs", FakeReply::json(200, {{"job_id", "job-1"}, {"attempt", -1}}));
    ASSERT_TRUE(connector->create_job(*store, "tok", request));
    EXPECT_EQ(server.requests().back().header("Idempotency-Key"), "key-1");
    EXPECT_EQ(json_record::parse(server.requests().back().body)->contains("localTaskId"), false);
    auto link = *canvas_job_rows::canvas_job_link(*store, "local-1");
    EXPECT_EQ(link->status, "queued");
    EXPECT_EQ(link->attempt, 1u);

    server.enqueue("GET", "/api/v1/canvas/jobs/job-1", FakeReply::json(200, {{"status", "running"}, {"attempt", 3}}));
    ASSERT_TRUE(connector->get_job(*store, "tok", "job-1"));
    link = *canvas_job_rows::canvas_job_link(*store, "local-1");
    EXPECT_EQ(link->status, "running");
    EXPECT_EQ(link->attempt, 3u);

    request.schema_version = "1.1";
    EXPECT_EQ(connector->create_job(*store, "tok", request).error().display(),
              "invalid canvas request: job request is incomplete");
    server.enqueue("GET", "/api/v1/canvas/jobs/job-9", FakeReply::json(200, {{"status", "running"}}));
    EXPECT_EQ(connector->get_job(*store, "tok", "job-9").error().display(), "canvas job not found: job-9");
}

TEST_F(CanvasConnectorTest, UploadsAreLimitedTo100MiBAndTypedByExtension) {
    const auto path = dir.path() / "photo.JPG";
    { std::ofstream create(path); }
    // Sparse: no 100 MiB are written.
    std::filesystem::resize_file(path, CanvasConnector::kUploadLimit + 1);
    EXPECT_EQ(connector->upload("tok", path, "image").error().display(),
              "invalid canvas request: standard canvas upload is limited to 100MB");
    EXPECT_EQ(server.request_count(), 0u);

    std::filesystem::resize_file(path, 3);
    server.enqueue("POST", "/api/v1/canvas/uploads",
                   FakeReply::json(200, {{"asset_id", "a"}, {"object_key", "k"}, {"filename", "photo.JPG"},
                                         {"mime_type", "image/jpeg"}, {"size_bytes", 3}, {"sha256", "s"}}));
    auto uploaded = connector->upload("tok", path, "image&x=1");
    ASSERT_TRUE(uploaded) << uploaded.error().display();
    EXPECT_EQ(*uploaded, (CanvasUploadResult{"a", "k", "photo.JPG", "image/jpeg", 3, "s"}));
    const auto sent = server.requests().back();
    EXPECT_EQ(sent.query, "asset_type=image%26x%3D1");
    ASSERT_TRUE(sent.part("file"));
    EXPECT_EQ(sent.part("file")->content_type, "image/jpeg");
    EXPECT_EQ(canvas_connector::upload_mime_type("noext"), "application/octet-stream");
}

TEST(CanvasFileNames, AreMadeSafe) {
    const std::pair<std::string, std::string> cases[] = {
        {"a/b:c?.png", "b_c_.png"}, {"..", "result.bin"},        {"", "result.bin"}, {"报告.pdf", "报告.pdf"},
        {"x/./", "x"},              {"a\x01\x7f|\xc2\x85", "a____"},
    };
    for (const auto& [name, safe] : cases) EXPECT_EQ(canvas_connector::safe_filename(name), safe) << name;
    EXPECT_EQ(canvas_connector::safe_task_directory(""), "result.bin");
    // A name from the cloud is cut at a character boundary, its extension kept: at most 255 - 40 bytes.
    std::string long_name;
    for (int i = 0; i < 100; ++i) long_name += "图";
    EXPECT_EQ(canvas_connector::safe_filename(long_name + ".png"), long_name.substr(0, 70 * 3) + ".png");
    EXPECT_EQ(canvas_connector::safe_task_directory(std::string(300, 't')), std::string(215, 't'));
    EXPECT_EQ(canvas_connector::content_range_start("bytes +600-999/1000"), 600u);
    for (std::string_view bad : {"bytes 600", "bytes -1", "items 1-2", "bytes 99999999999999999999-"})
        EXPECT_FALSE(canvas_connector::content_range_start(bad)) << bad;
}

}  // namespace
}  // namespace nuvra
