#include <gtest/gtest.h>

#include <thread>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "jobs/canvas_fixture.hpp"
#include "store/canvas_job_rows.hpp"

namespace nuvra {
namespace {

using json_record::Json;
using test::FakeReply;
namespace stdfs = std::filesystem;

class CanvasDownloadsTest : public test::CanvasTest {
  protected:
    std::string body = std::string(600, 'a') + std::string(400, 'b');
    stdfs::path staging() const { return staged_path("task", "asset"); }
    stdfs::path target() const { return dir.path() / "result.png"; }
    // The target as the connector reaches it, below its folder.
    Destination place() const { return *Destination::below(dir.path(), "result.png"); }

    CanvasResult<void> fetch(std::optional<std::uint64_t> size = 1000, std::string sha = "") {
        return connector->download_one("tok", server.url("/files/r.png"), staging(), place(), size, sha);
    }
};

TEST_F(CanvasDownloadsTest, ResumesVerifiesOrStartsOver) {
    const std::string sha = crypto::sha256_hex(body);
    // The whole body, streamed, so that the server sends it as given whatever range was asked for.
    auto whole_as = [&](int status, std::string content_range) {
        FakeReply reply = FakeReply::stream({body}, std::chrono::milliseconds(0), "application/octet-stream");
        reply.status = status;
        if (!content_range.empty()) reply.headers.emplace_back("Content-Range", std::move(content_range));
        return reply;
    };
    const struct {
        std::string label;
        std::optional<std::string> staged;
        FakeReply reply;
        std::optional<std::string> sent_range;
        std::string error;  // empty: saved
        bool staging_left;
    } cases[] = {
        {"overlong staging restarts", std::string(1500, 'x'), FakeReply::text(200, body), std::nullopt, "", false},
        {"good 206 appends", body.substr(0, 600), FakeReply::ranged(body), "bytes=600-", "", false},
        {"206 from the start drops staging", body.substr(0, 600), whole_as(206, "bytes 0-999/1000"), "bytes=600-",
         "invalid canvas response: result server returned an invalid Content-Range", false},
        {"200 over a range starts over", body.substr(0, 600), whole_as(200, ""), "bytes=600-", "", false},
        {"416 when complete verifies", body, FakeReply::text(416, ""), "bytes=1000-", "", false},
        {"416 otherwise", body.substr(0, 10), FakeReply::text(416, ""), "bytes=10-",
         "canvas API returned HTTP 416: result download range is no longer valid", false},
        {"short body stays to resume", std::nullopt, FakeReply::text(200, body.substr(0, 700)), std::nullopt,
         "invalid canvas response: result size mismatch: expected 1000, got 700", true},
        {"long body is dropped", std::nullopt, FakeReply::text(200, body + "zz"), std::nullopt,
         "invalid canvas response: result size mismatch: expected 1000, got 1002", false},
        {"server error keeps staging", std::string(), FakeReply::text(500, "x"), std::nullopt,
         "canvas API returned HTTP 500: result download failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        stdfs::remove(target());
        stdfs::remove(staging());
        if (c.staged) {
            ASSERT_TRUE(fs::write_file(staging(), *c.staged));
        }
        server.enqueue("GET", "/files/r.png", c.reply);
        auto fetched = fetch(1000, sha);
        EXPECT_EQ(server.requests().back().header("range"), c.sent_range);
        if (c.error.empty()) {
            ASSERT_TRUE(fetched) << fetched.error().display();
            EXPECT_EQ(*fs::read_file(target()), body);
        } else {
            ASSERT_FALSE(fetched);
            EXPECT_EQ(fetched.error().display(), c.error);
        }
        EXPECT_EQ(stdfs::exists(staging()), c.staging_left);
    }
}

TEST_F(CanvasDownloadsTest, DigestsCompareWithoutCaseAndAMismatchLeavesNothing) {
    std::string upper = crypto::sha256_hex(body);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    server.enqueue("GET", "/files/r.png", FakeReply::text(200, body));
    ASSERT_TRUE(fetch(1000, upper));
    stdfs::remove(target());
    server.enqueue("GET", "/files/r.png", FakeReply::text(200, body));
    auto mismatch = fetch(std::nullopt, std::string(64, '0'));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().kind(), CanvasConnectorError::Kind::Checksum);
    EXPECT_FALSE(stdfs::exists(staging()));
    EXPECT_FALSE(stdfs::exists(target()));
}

TEST_F(CanvasDownloadsTest, AnExistingTargetIsNeverReplaced) {
    ASSERT_TRUE(fs::write_file(target(), "mine"));
    server.enqueue("GET", "/files/r.png", FakeReply::text(200, body));
    auto fetched = fetch();
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().display(), "canvas request conflict: result already exists: " + target().string());
    EXPECT_EQ(*fs::read_file(target()), "mine");
}

TEST_F(CanvasDownloadsTest, TheTokenGoesOnlyToTheServiceApi) {
    for (const auto& [path, authenticated] : {std::pair{"/api/files/1.png", true}, std::pair{"/files/1.png", false}}) {
        server.enqueue("GET", path, FakeReply::text(200, "x"));
        stdfs::remove(target());
        ASSERT_TRUE(connector->download_one("tok", server.url(path), staging(), place(), std::nullopt, ""));
        EXPECT_EQ(server.requests().back().header("Authorization").has_value(), authenticated) << path;
    }
    EXPECT_EQ(connector->download_one("tok", "ftp://x/y", staging(), place(), std::nullopt, "").error().display(),
              "invalid canvas response: result URL is not absolute");
}

TEST_F(CanvasDownloadsTest, RunResultsResumeAcrossCallsAndRefuseOtherFiles) {
    const std::string second = "second-bytes";
    const Json results = {
        {"assets",
         {{{"asset_id", "1"}, {"url", server.url("/files/1.png")}, {"filename", "1.png"},
           {"sha256", crypto::sha256_hex(body)}, {"size_bytes", 1000}},
          {{"asset_id", "2"}, {"url", server.url("/files/2.png")}, {"filename", "2.png"},
           {"sha256", crypto::sha256_hex(second)}, {"size_bytes", second.size()}}}}};
    server.set_default("GET", "/api/v1/canvas/assistant/runs/run-1/results", FakeReply::json(200, results));
    server.enqueue("GET", "/files/1.png", FakeReply::text(200, body));
    server.enqueue("GET", "/files/2.png", FakeReply::text(200, second.substr(0, 4)));
    auto first_try = connector->download_assistant_run_results("tok", "task", "run-1");
    ASSERT_FALSE(first_try);
    EXPECT_EQ(first_try.error().display(), "invalid canvas response: result size mismatch: expected 12, got 4");

    server.enqueue("GET", "/files/2.png", FakeReply::ranged(second));
    auto retried = connector->download_assistant_run_results("tok", "task", "run-1");
    ASSERT_TRUE(retried) << retried.error().display();
    const stdfs::path output = dir.path() / "workspaces/task/output";
    EXPECT_EQ(*retried, (std::vector<std::string>{(output / "1.png").string(), (output / "2.png").string()}));
    EXPECT_EQ(*fs::read_file(output / "2.png"), second);
    EXPECT_EQ(server.requests().back().header("range"), "bytes=4-");

    // A different file under the name is a conflict.
    ASSERT_TRUE(fs::write_file(output / "1.png", "other"));
    EXPECT_EQ(connector->download_assistant_run_results("tok", "task", "run-1").error().kind(),
              CanvasConnectorError::Kind::Conflict);
}

TEST_F(CanvasDownloadsTest, TwoDownloadsOfOneAssetTakeTurnsOnItsStagingFile) {
    const Json results = {{"assets",
                           {{{"asset_id", "1"}, {"url", server.url("/files/1.png")}, {"filename", "1.png"},
                             {"sha256", crypto::sha256_hex(body)}, {"size_bytes", 1000}}}}};
    server.set_default("GET", "/api/v1/canvas/assistant/runs/run-1/results", FakeReply::json(200, results));
    // The first download is held until the second call has asked for the file too, or for half a second
    // when the second call waits for its turn instead.
    server.set_handler("GET", "/files/1.png", [&](const test::ReceivedRequest&) {
        server.wait_for_requests(4, std::chrono::milliseconds(500));
        return FakeReply::stream({body.substr(0, 500), body.substr(500)}, std::chrono::milliseconds(20),
                                 "application/octet-stream");
    });
    CanvasResult<std::vector<std::string>> first, second;
    std::thread a([&] { first = connector->download_assistant_run_results("tok", "task", "run-1"); });
    ASSERT_TRUE(server.wait_for_requests(2));
    std::thread b([&] { second = connector->download_assistant_run_results("tok", "task", "run-1"); });
    a.join();
    b.join();

    const stdfs::path saved = dir.path() / "workspaces/task/output/1.png";
    for (const auto* result : {&first, &second}) {
        ASSERT_TRUE(*result) << result->error().display();
        EXPECT_EQ(**result, std::vector<std::string>{saved.string()});
    }
    EXPECT_EQ(*fs::read_file(saved), body);
    std::size_t fetched = 0;
    for (const auto& request : server.requests()) fetched += request.path == "/files/1.png";
    EXPECT_EQ(fetched, 1u);
    EXPECT_FALSE(stdfs::exists(staged_path("task", "1")));
}

TEST_F(CanvasDownloadsTest, AnExpiredJobLinkIsFetchedOnceMoreFromFreshResults) {
    ASSERT_TRUE(canvas_job_rows::save_canvas_job_link(
        *store, {.local_task_id = "task", .client_task_id = "c", .job_id = "job-1", .intent = "main_image",
                 .status = "running", .input = Json::object()}));
    auto results = [&](std::string_view link) {
        return FakeReply::json(200, {{"assets",
                                      {{{"asset_id", "a1"}, {"url", server.url(link)}, {"filename", "r.png"},
                                        {"sha256", crypto::sha256_hex(body)}, {"size_bytes", 1000}}}}});
    };
    const std::string results_path = "/api/v1/canvas/jobs/job-1/results";
    server.enqueue("GET", results_path, results("/signed/old.png"));
    server.enqueue("GET", "/signed/old.png", FakeReply::text(403, "expired"));
    server.enqueue("GET", results_path, results("/signed/new.png"));
    server.enqueue("GET", "/signed/new.png", FakeReply::text(200, body));
    auto saved = connector->download_results(*store, "tok", "task", "job-1");
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(*fs::read_file(dir.path() / "workspaces/task/output/r.png"), body);

    // A second 403 after the refresh is the answer.
    stdfs::remove(dir.path() / "workspaces/task/output/r.png");
    server.enqueue("GET", results_path, results("/signed/old.png"));
    server.enqueue("GET", "/signed/old.png", FakeReply::text(403, "expired"));
    server.enqueue("GET", results_path, results("/signed/new.png"));
    server.enqueue("GET", "/signed/new.png", FakeReply::text(403, "expired"));
    auto refused = connector->download_results(*store, "tok", "task", "job-1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "canvas API returned HTTP 403: result download failed");
}

}  // namespace
}  // namespace nuvra
