// One claim of the collection window against a fake cloud: what it sends, in which order, and what it
// leaves marked in the store.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "experience/collection_window.hpp"
#include "experience_fixture.hpp"

namespace nuvra {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::FakeReply;

constexpr std::string_view kCurrent = "/api/app/experience/windows/current";
const Json kOpenWindow{{"window", {{"id", "win-1"}, {"token", "wt-1"}}}};

class CollectionWindowTest : public test::ExperienceTest {
  protected:
    std::expected<Json, std::string> claim() {
        return collection_window::claim(window, *store, *cloud, places());
    }
    collection_window::MediaPlaces places() const {
        return {drafts(), {"ffmpeg", temp(), experience_media::kSanitizeTimeLimit}};
    }
    void open_window() { server.enqueue("GET", std::string(kCurrent), FakeReply::json(200, kOpenWindow)); }
    // A media row as the attach command would add it, without its checks.
    void media_row(const std::string& task, const std::string& path, const std::string& kind = "image") {
        ASSERT_TRUE(experience_rows::attach_experience_local_media(*store, task, path, kind));
    }
    Json last_body(std::string_view path) const {
        for (const auto& request : server.requests())
            if (request.path == path) return Json::parse(request.body);
        return nullptr;
    }

    ExperienceCollectionWindow window;
};

TEST(SubmissionKey, HashesTheDomainTheWindowAndEachCaseSeparatedByNul) {
    using namespace std::string_literals;
    EXPECT_EQ(collection_window::submission_key("win-1", {"a", "b"}),
              crypto::sha256_hex("nuvra-experience-submission-v1\0win-1\0a\0b"s));
    EXPECT_EQ(collection_window::submission_key("win-1", {}), crypto::sha256_hex("nuvra-experience-submission-v1\0win-1"s));
    // The separators keep ("ab") and ("a", "b") apart.
    EXPECT_NE(collection_window::submission_key("w", {"ab"}), collection_window::submission_key("w", {"a", "b"}));
}

TEST_F(CollectionWindowTest, WithoutAWindowOnlyThePurgeAndOneRequestHappen) {
    stage("old");
    terminal("old");
    clock.advance(std::chrono::days(91));
    eligible("t1");
    ASSERT_TRUE(experience_rows::mark_experience_cases_uploaded(*store, {case_id("t1")}, clock.now_ms()));
    ASSERT_TRUE(experience_rows::record_experience_feedback(*store, "t1", ExperienceFeedback::Accepted, std::nullopt));
    eligible("t2");

    for (const Json& reply : {Json{{"window", nullptr}}, Json::object()}) {
        server.enqueue("GET", std::string(kCurrent), FakeReply::json(200, reply));
        auto claimed = claim();
        ASSERT_TRUE(claimed) << claimed.error();
        EXPECT_EQ(*claimed, reply);
    }
    EXPECT_EQ(paths(), (std::vector<std::string>{"GET /api/app/experience/windows/current",
                                                 "GET /api/app/experience/windows/current"}));
    EXPECT_EQ(rows("SELECT task_id FROM experience_candidates ORDER BY task_id"), (test::Rows{{"t1"}, {"t2"}}));
    EXPECT_EQ(uploaded("t2"), "0");

    server.enqueue("GET", std::string(kCurrent), FakeReply::json(200, {{"window", {{"id", 7}}}}));
    EXPECT_EQ(claim().error(), "invalid Nuvra Cloud response: experience window needs a text id and token");
}

TEST_F(CollectionWindowTest, AWindowWithNothingToSendIsRejected) {
    stage("staged-only");  // not terminal: not eligible
    open_window();
    server.enqueue("POST", "/api/app/experience/windows/win-1/reject", FakeReply::json(200, {{"status", "rejected"}}));
    auto claimed = claim();
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(*claimed, (Json{{"status", "rejected"}}));
    EXPECT_EQ(last_body("/api/app/experience/windows/win-1/reject"),
              (Json{{"reason", "no_eligible_data"}, {"window_token", "wt-1"}}));
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(CollectionWindowTest, MediaAreSanitisedUploadedAndMarkedThenTheCasesSubmitted) {
    const bool have_ffmpeg = test::make_picture(drafts() / "good.png", 120, 80);
    if (!have_ffmpeg) GTEST_SKIP() << "ffmpeg is not available";
    ASSERT_TRUE(test::make_picture(drafts() / "refused.png", 64, 64));
    ASSERT_TRUE(fs::write_file(drafts() / "broken.png", "not a picture"));
    ASSERT_TRUE(fs::write_file(dir_.path() / "outside.png", "png"));
    eligible("t1");
    eligible("t2");
    ASSERT_TRUE(experience_rows::attach_experience_cloud_job(*store, "t1", "job-9"));
    media_row("t1", (drafts() / "good.png").string());
    media_row("t1", (drafts() / "missing.png").string());
    media_row("t1", (dir_.path() / "outside.png").string());
    media_row("t2", (drafts() / "broken.png").string());
    media_row("t2", (drafts() / "refused.png").string());

    open_window();
    const std::string assets = "/api/app/experience/windows/win-1/assets";
    server.enqueue("POST", assets, FakeReply::json(200, {{"asset_id", "a1"}}));
    server.enqueue("POST", assets, FakeReply::json(500, {{"message", "disk full"}}));
    server.enqueue("POST", "/api/app/experience/windows/win-1/cases", FakeReply::json(200, {{"accepted", 2}}));
    auto claimed = claim();
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(*claimed, (Json{{"accepted", 2}}));

    EXPECT_EQ(rows("SELECT task_id, replace(source_path, ?1, ''), processing_status, rejection_reason "
                   "FROM experience_candidate_local_media ORDER BY task_id, source_path",
                   dir_.path().string()),
              (test::Rows{{"t1", "/outside.png", "rejected", "source_outside_workspace"},
                          {"t1", "/workspaces/composer-drafts/good.png", "uploaded", "NULL"},
                          {"t1", "/workspaces/composer-drafts/missing.png", "rejected", "source_unavailable"},
                          {"t2", "/workspaces/composer-drafts/broken.png", "rejected", "sanitization_failed"},
                          {"t2", "/workspaces/composer-drafts/refused.png", "rejected", "sanitized_upload_failed"}}));

    const auto uploads = server.requests();
    const auto& upload = *std::find_if(uploads.begin(), uploads.end(), [&](const auto& r) { return r.path == assets; });
    ASSERT_NE(upload.part("file"), nullptr);
    EXPECT_EQ(upload.part("file")->content_type, "image/png");
    EXPECT_EQ(upload.part("file")->filename, "sanitized.png");
    EXPECT_EQ(upload.part("source_case_id")->content, case_id("t1"));
    EXPECT_EQ(upload.part("sanitization_version")->content, "pixelate-16-noaudio-v1");
    const std::string& bytes = upload.part("file")->content;

    const Json body = last_body("/api/app/experience/windows/win-1/cases");
    ASSERT_EQ(body["cases"].size(), 2u);
    EXPECT_EQ(body["window_token"], "wt-1");
    EXPECT_EQ(body["submission_key"], collection_window::submission_key("win-1", {case_id("t1"), case_id("t2")}));
    const Json& first = body["cases"][0];
    EXPECT_EQ(first["source_case_id"], case_id("t1"));
    EXPECT_EQ(first["cloud_job_ids"], Json::array({"job-9"}));
    EXPECT_EQ(first["assets"], Json::array({{{"kind", "image"},
                                             {"mime", "image/png"},
                                             {"sanitization_version", "pixelate-16-noaudio-v1"},
                                             {"sha256", crypto::sha256_hex(bytes)},
                                             {"size", bytes.size()}}}));
    EXPECT_EQ(body["cases"][1]["assets"], Json::array());
    EXPECT_EQ(uploaded("t1"), "1");
    EXPECT_EQ(uploaded("t2"), "1");
    // The sanitising folders are gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp()), std::filesystem::directory_iterator()), 0);
}

TEST_F(CollectionWindowTest, ARefusedSubmissionLeavesTheCasesPending) {
    eligible("t1");
    open_window();
    server.enqueue("POST", "/api/app/experience/windows/win-1/cases", FakeReply::json(409, {{"message", "window closed"}}));
    EXPECT_EQ(claim().error(), "Nuvra Cloud API returned HTTP 409: window closed");
    EXPECT_EQ(uploaded("t1"), "0");
    EXPECT_EQ(experience_rows::pending_experience_cases(*store, 50)->size(), 1u);
}

TEST_F(CollectionWindowTest, PendingUpdatesAreSyncedBeforeTheCasesAreListed) {
    eligible("done");
    ASSERT_TRUE(experience_rows::mark_experience_cases_uploaded(*store, {case_id("done")}, clock.now_ms()));
    clock.advance(1s);
    ASSERT_TRUE(experience_rows::record_experience_feedback(*store, "done", ExperienceFeedback::Revised,
                                                            std::string("换了主图")));
    ASSERT_TRUE(experience_rows::record_experience_metric(*store, "done", "sales", "medium", 7));
    eligible("new");

    const std::string done = case_id("done");
    open_window();
    server.enqueue("PUT", "/api/app/experience/cases/" + done + "/feedback", FakeReply::json(500, {{"message", "no"}}));
    server.enqueue("PUT", "/api/app/experience/cases/" + done + "/metrics", FakeReply::json(200, {{"updated", true}}));
    server.enqueue("POST", "/api/app/experience/windows/win-1/cases", FakeReply::json(200, {{"accepted", 1}}));
    ASSERT_TRUE(claim());
    EXPECT_EQ(paths(), (std::vector<std::string>{"GET /api/app/experience/windows/current",
                                                 "PUT /api/app/experience/cases/" + done + "/feedback",
                                                 "PUT /api/app/experience/cases/" + done + "/metrics",
                                                 "POST /api/app/experience/windows/win-1/cases"}));
    EXPECT_EQ(last_body("/api/app/experience/cases/" + done + "/metrics"),
              (Json{{"metrics", Json::array({{{"bucket", "medium"}, {"name", "sales"}, {"period_days", 7}}})}}));
    // Only the new case was submitted; the failed feedback stays listed for the next window.
    const Json body = last_body("/api/app/experience/windows/win-1/cases");
    ASSERT_EQ(body["cases"].size(), 1u);
    EXPECT_EQ(body["cases"][0]["source_case_id"], case_id("new"));
    EXPECT_EQ(value("SELECT feedback_sync_error FROM experience_candidates WHERE task_id='done'"), "cloud_sync_failed");
    EXPECT_EQ(experience_rows::pending_experience_feedback_sync(*store)->size(), 1u);
    EXPECT_TRUE(experience_rows::pending_experience_metric_sync(*store)->empty());
}

TEST_F(CollectionWindowTest, OneClaimAtATime) {
    eligible("t1");
    {
        const auto running = window.try_claim();
        ASSERT_TRUE(running);
        EXPECT_EQ(claim().error(), collection_window::kBusyText);
        EXPECT_EQ(server.request_count(), 0u);
    }
    // Once the first ends, the next one runs.
    server.enqueue("GET", std::string(kCurrent), FakeReply::json(200, {{"window", nullptr}}));
    EXPECT_TRUE(claim());
    EXPECT_TRUE(window.try_claim());
}

}  // namespace
}  // namespace nuvra
