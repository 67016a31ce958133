// The experience commands through the dispatcher: their arguments, the settings, the immediate push of
// feedback and metrics of uploaded cases, and the deletion of the user's data.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cloud/experience_endpoints.hpp"
#include "experience/collection_window.hpp"
#include "experience/commands.hpp"
#include "experience_fixture.hpp"
#include "ipc/dispatcher.hpp"
#include "support/dispatch.hpp"
#include "support/fake_shell.hpp"

namespace nuvra {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::FakeReply;

class ExperienceCommandsTest : public test::ExperienceTest {
  protected:
    void SetUp() override {
        ExperienceTest::SetUp();
        register_experience_commands(table);
        state.manage(store);
        state.manage(cloud);
        state.manage(std::make_shared<ExperienceCollectionWindow>());
    }
    std::string call(const std::string& name, const Json& args = Json::object()) {
        return test::dispatch(dispatcher, name, args);
    }
    // The candidate marked uploaded, as a claim would after the cloud accepted it.
    void upload(const std::string& task) {
        ASSERT_TRUE(experience_rows::mark_experience_cases_uploaded(*store, {case_id(task)}, clock.now_ms()));
    }

    ipc::CommandTable table;
    AppState state;
    test::FakeShell shell;
    ipc::Runtime runtime{2, 2};
    ipc::Dispatcher dispatcher{table, state, shell, runtime};
};

TEST_F(ExperienceCommandsTest, ArgumentsAreCheckedBeforeAnythingIsStored) {
    const Json candidate{{"taskId", "t1"}, {"userId", "u1"}, {"expertId", "e1"}, {"employeeRole", "legal"},
                         {"draft", Json::parse(experience::draft_json(test::sample_draft()))}};
    EXPECT_EQ(call("stage_experience_candidate", {{"candidate", candidate}}), "null");
    // Feedback and metrics need a terminal candidate: none yet.
    EXPECT_EQ(call("record_experience_feedback", {{"taskId", "t1"}, {"feedback", "accepted"}}), "false");
    EXPECT_EQ(call("record_experience_metric",
                   {{"taskId", "t1"}, {"metricName", "sales"}, {"metricBucket", "low"}, {"periodDays", 7}}),
              "false");
    EXPECT_EQ(call("record_experience_task_outcome", {{"taskId", "t1"}, {"outcome", "success"}}), "true");
    EXPECT_EQ(call("attach_experience_cloud_job", {{"taskId", "t1"}, {"jobId", "job-1"}}), "true");
    EXPECT_EQ(call("attach_experience_cloud_job", {{"taskId", "t1"}, {"jobId", "job-1"}}), "false");

    const auto metric = [](Json period, std::string bucket) {
        return Json{{"taskId", "t1"}, {"metricName", "impressions"}, {"metricBucket", bucket}, {"periodDays", period}};
    };
    struct Case {
        std::string command;
        Json args;
        std::string answer;
    };
    const std::vector<Case> cases{
        {"record_experience_metric", metric(0, "low"), "error: invalid task: invalid experience metric"},
        {"record_experience_metric", metric(367, "low"), "error: invalid task: invalid experience metric"},
        {"record_experience_metric", metric(7, "LOW"), "error: invalid task: invalid experience metric"},
        {"record_experience_metric", metric(366, "very_high"), "true"},
        {"record_experience_metric", metric(1.5, "low"),
         "error: invalid args `periodDays` for command `record_experience_metric`: invalid type: floating point `1.5`, "
         "expected i64"},
        {"record_experience_feedback", {{"taskId", "t1"}, {"feedback", "revised"}},
         "error: invalid task: revised experience feedback requires a summary"},
        {"record_experience_feedback", {{"taskId", "t1"}, {"feedback", "revised"}, {"revisionSummary", "  "}},
         "error: invalid task: revised experience feedback requires a summary"},
        {"record_experience_feedback", {{"taskId", "t1"}, {"feedback", "revised"}, {"revisionSummary", "改了标题"}},
         "true"},
        {"record_experience_task_outcome", {{"taskId", "t1"}, {"outcome", "failed"}, {"failureReason", "张三拒收"}},
         "error: invalid task: experience failure reason must be a safe product code"},
        {"attach_experience_cloud_job", {{"taskId", "t1"}, {"jobId", ""}},
         "error: invalid task: experience jobId must contain 1 to 512 characters"},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
    EXPECT_TRUE(call("record_experience_feedback", {{"taskId", "t1"}, {"feedback", "Accepted"}})
                    .starts_with("error: invalid args `feedback` for command `record_experience_feedback`: "));
    // Nothing was pushed: the candidate is not uploaded.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ExperienceCommandsTest, LocalMediaMustBeAManagedComposerDraft) {
    stage("t1");
    ASSERT_TRUE(fs::write_file(drafts() / "photo.png", "png"));
    ASSERT_TRUE(fs::write_file(dir_.path() / "outside.png", "png"));
    std::filesystem::create_directories(drafts() / "folder");
    std::filesystem::create_symlink(dir_.path() / "outside.png", drafts() / "link.png");
    const std::string refused = std::string(experience_commands::kMediaOutsideText);
    struct Case {
        std::filesystem::path source;
        std::string kind;
        std::string answer;
    };
    const std::vector<Case> cases{
        {drafts() / "photo.png", "image", "true"},
        {drafts() / "folder" / ".." / "photo.png", "image", "false"},  // the same file, by its canonical path
        {drafts() / "photo.png", "audio", "invalid task: experience media kind must be image or video"},
        {drafts() / "photo.png", "Image", "invalid task: experience media kind must be image or video"},
        {dir_.path() / "outside.png", "image", refused},
        {drafts() / "link.png", "image", refused},
        {drafts() / ".." / ".." / "outside.png", "image", refused},
        {drafts() / "folder", "image", refused},
        {drafts() / "missing.png", "image", refused},
        {dir_.path() / "outside.png", "audio", refused},  // the path is checked first
    };
    for (const Case& c : cases) {
        auto attached = experience_commands::attach_local_media(*store, drafts(), "t1", c.source.string(), c.kind);
        EXPECT_EQ(attached ? (*attached ? "true" : "false") : attached.error(), c.answer) << c.source;
    }
    EXPECT_EQ(rows("SELECT source_path, kind FROM experience_candidate_local_media"),
              (test::Rows{{std::filesystem::canonical(drafts() / "photo.png").string(), "image"}}));
}

TEST_F(ExperienceCommandsTest, SettingsAreReadAndChangedInTheCloud) {
    server.enqueue("GET", "/api/app/experience/settings", FakeReply::json(200, {{"enabled", true}}));
    EXPECT_EQ(call("get_experience_settings"), R"({"enabled":true,"agreementVersion":null,"enabledAt":null})");
    server.enqueue("PUT", "/api/app/experience/settings",
                   FakeReply::json(200, {{"enabled", false}, {"agreementVersion", "2026-08-v2"}, {"enabledAt", nullptr}}));
    EXPECT_EQ(call("set_experience_settings", {{"enabled", false}}),
              R"({"enabled":false,"agreementVersion":"2026-08-v2","enabledAt":null})");
    EXPECT_EQ(Json::parse(server.requests().back().body), (Json{{"agreement_version", "2026-08-v2"}, {"enabled", false}}));

    ASSERT_TRUE(credentials->remove(CloudClient::kCredentialService, CloudClient::kCredentialAccount));
    EXPECT_EQ(call("get_experience_settings"), "error: not logged in to Nuvra Cloud");
}

TEST_F(ExperienceCommandsTest, TheSynchronousSettingsReadGivesUpOnAStalledCloud) {
    // The read blocks the caller's thread, so a stall ends as the offline error once the bound has passed.
    server.enqueue("GET", "/api/app/experience/settings",
                   FakeReply::delayed(5s, FakeReply::json(200, {{"enabled", true}})));
    const auto read = experience_endpoints::experience_settings_within(*cloud, 300ms);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), CloudClientError::Kind::Offline);
    EXPECT_TRUE(read.error().display().starts_with("Nuvra Cloud is unreachable: ")) << read.error().display();
    EXPECT_EQ(experience_commands::kSettingsReadLimit, 15s);
}

TEST_F(ExperienceCommandsTest, FeedbackAndMetricsOfAnUploadedCaseArePushedAtOnce) {
    eligible("t1");
    upload("t1");
    const std::string id = case_id("t1");
    const std::string feedback_path = "/api/app/experience/cases/" + id + "/feedback";
    const std::string metrics_path = "/api/app/experience/cases/" + id + "/metrics";
    server.enqueue("PUT", feedback_path, FakeReply::json(200, {{"updated", true}}));
    server.enqueue("PUT", metrics_path, FakeReply::json(200, {{"updated", true}}));

    EXPECT_EQ(call("record_experience_feedback", {{"taskId", "t1"}, {"feedback", "revised"}, {"revisionSummary", " 改了标题 "}}),
              "true");
    EXPECT_EQ(call("record_experience_metric",
                   {{"taskId", "t1"}, {"metricName", "click_rate"}, {"metricBucket", "high"}, {"periodDays", 30}}),
              "true");
    ASSERT_EQ(server.request_count(), 2u);
    const auto requests = server.requests();
    EXPECT_EQ(requests[0].path, feedback_path);
    EXPECT_EQ(Json::parse(requests[0].body), (Json{{"decision", "revised"}, {"revision_summary", "改了标题"}}));
    EXPECT_EQ(requests[1].path, metrics_path);
    EXPECT_EQ(Json::parse(requests[1].body),
              (Json{{"metrics", Json::array({{{"bucket", "high"}, {"name", "click_rate"}, {"period_days", 30}}})}}));
    EXPECT_EQ(value("SELECT feedback_synced_at_ms IS NOT NULL AND feedback_sync_error IS NULL FROM experience_candidates"), "1");
    EXPECT_EQ(value("SELECT synced_at_ms IS NOT NULL FROM experience_candidate_metrics"), "1");
    EXPECT_TRUE(experience_rows::pending_experience_feedback_sync(*store)->empty());

    // A refused push is only marked: the answer is still that the case took the value.
    server.enqueue("PUT", feedback_path, FakeReply::json(503, {{"message", "busy"}}));
    server.enqueue("PUT", metrics_path, FakeReply::json(503, {{"message", "busy"}}));
    EXPECT_EQ(call("record_experience_feedback", {{"taskId", "t1"}, {"feedback", "rejected"}}), "true");
    EXPECT_EQ(call("record_experience_metric",
                   {{"taskId", "t1"}, {"metricName", "click_rate"}, {"metricBucket", "low"}, {"periodDays", 30}}),
              "true");
    EXPECT_EQ(rows("SELECT feedback, feedback_synced_at_ms, feedback_sync_error FROM experience_candidates"),
              (test::Rows{{"rejected", "NULL", "cloud_sync_failed"}}));
    EXPECT_EQ(rows("SELECT metric_bucket, synced_at_ms, sync_error FROM experience_candidate_metrics"),
              (test::Rows{{"low", "NULL", "cloud_sync_failed"}}));
}

TEST_F(ExperienceCommandsTest, DeletionEmptiesTheCloudFirstThenTheStore) {
    eligible("t1");
    server.enqueue("DELETE", "/api/app/experience/data", FakeReply::json(503, {{"message", "busy"}}));
    EXPECT_EQ(call("delete_experience_data"), "error: Nuvra Cloud API returned HTTP 503: busy");
    EXPECT_EQ(value("SELECT count(*) FROM experience_candidates"), "1");

    server.enqueue("DELETE", "/api/app/experience/data", FakeReply::json(200, {{"deleted", true}}));
    EXPECT_EQ(call("delete_experience_data"), "null");
    EXPECT_EQ(value("SELECT count(*) FROM experience_candidates"), "0");
}

}  // namespace
}  // namespace nuvra
