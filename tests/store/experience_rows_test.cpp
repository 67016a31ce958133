#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/experience_rows.hpp"
#include "store_fixture.hpp"

namespace nuvra {
namespace {

using namespace std::chrono_literals;
using json_record::Json;

ExperienceDraft draft(std::string scenario = "退款纠纷") {
    return ExperienceDraft{std::move(scenario), "买家要求退款", "保住评分", {"核对订单", "协商补偿"}, "小件商品",
                           std::nullopt, "服饰", std::nullopt, {"售后"}};
}

class ExperienceRowsTest : public test::StoreTest {
protected:
    void stage(const std::string& task, ExperienceDraft d = draft(),
               ExperienceEmployeeRole role = ExperienceEmployeeRole::Legal) {
        auto staged = experience_rows::stage_experience_candidate(*store, {task, "u1", "e1", role, std::move(d)});
        ASSERT_TRUE(staged) << staged.error().display();
    }
    void terminal(const std::string& task) {
        ASSERT_TRUE(experience_rows::record_experience_outcome(*store, task, ExperienceOutcome::Success, std::nullopt).value());
    }
    void metric(const std::string& task, const std::string& name, std::int64_t days, const std::string& bucket = "low") {
        ASSERT_TRUE(experience_rows::record_experience_metric(*store, task, name, bucket, days).value().has_value());
    }
    std::string case_id(const std::string& task) {
        return value("SELECT source_case_id FROM experience_candidates WHERE task_id=?1", task);
    }
    std::string now() { return std::to_string(clock.now_ms()); }
    static std::string error_of(const auto& result) { return result ? "(succeeded)" : result.error().display(); }
};

TEST_F(ExperienceRowsTest, StagingChecksItsInputAndRestagesOnlyBeforeTheOutcome) {
    ExperienceDraft bad = draft();
    bad.scenario.clear();
    const std::string long_id(161, 'x');
    struct Case {
        StageExperienceCandidate candidate;
        const char* error;
    };
    const std::vector<Case> cases{
        {{long_id, "u", "e", ExperienceEmployeeRole::Legal, bad}, "invalid task: experience scenario must contain 1 to 160 characters"},
        {{long_id, "", "e", ExperienceEmployeeRole::Legal, draft()}, "invalid task: experience taskId must contain 1 to 160 characters"},
        {{"t", "", "e", ExperienceEmployeeRole::Legal, draft()}, "invalid task: experience userId must contain 1 to 160 characters"},
        {{"t", "u", long_id, ExperienceEmployeeRole::Legal, draft()}, "invalid task: experience expertId must contain 1 to 160 characters"},
        {{"t", "u", "e", ExperienceEmployeeRole::Legal, draft("\xff")}, "invalid task: experience draft is invalid: draft text is not valid UTF-8"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(experience_rows::stage_experience_candidate(*store, c.candidate)), c.error);

    stage("t1");
    const std::string first_id = case_id("t1");
    const std::string first_time = now();
    EXPECT_EQ(first_id, experience::source_case_id("t1", ExperienceEmployeeRole::Legal, experience::draft_json(draft())));
    clock.advance(5ms);
    stage("t1", draft("换了场景"), ExperienceEmployeeRole::Designer);
    EXPECT_EQ(rows("SELECT employee_role, occurred_at_ms, created_at_ms, updated_at_ms FROM experience_candidates"),
              (test::Rows{{"designer", first_time, first_time, now()}}));
    EXPECT_NE(case_id("t1"), first_id);

    terminal("t1");
    const test::Rows before = rows("SELECT * FROM experience_candidates");
    clock.advance(5ms);
    stage("t1", draft("再换"));
    EXPECT_EQ(rows("SELECT * FROM experience_candidates"), before);
}

TEST_F(ExperienceRowsTest, OutcomeTakesOnlySafeReasonCodesAndStopsAtTheUpload) {
    EXPECT_FALSE(experience_rows::record_experience_outcome(*store, "none", ExperienceOutcome::Failed, std::nullopt).value());
    stage("t1");
    for (const char* reason : {"TASK_FAILED", "leaked customer name"}) {
        EXPECT_EQ(error_of(experience_rows::record_experience_outcome(*store, "t1", ExperienceOutcome::Failed, reason)),
                  "invalid task: experience failure reason must be a safe product code");
    }
    EXPECT_TRUE(experience_rows::record_experience_outcome(*store, "t1", ExperienceOutcome::Failed, "  task_failed\n").value());
    EXPECT_EQ(rows("SELECT outcome, failure_reason, terminal_at_ms FROM experience_candidates"),
              (test::Rows{{"failed", "task_failed", now()}}));
    clock.advance(3ms);
    EXPECT_TRUE(experience_rows::record_experience_outcome(*store, "t1", ExperienceOutcome::Success, "   ").value());
    EXPECT_EQ(rows("SELECT outcome, failure_reason, terminal_at_ms FROM experience_candidates"),
              (test::Rows{{"success", "NULL", now()}}));

    ASSERT_TRUE(experience_rows::mark_experience_cases_uploaded(*store, {case_id("t1")}, clock.now_ms() + 1));
    EXPECT_FALSE(experience_rows::record_experience_outcome(*store, "t1", ExperienceOutcome::Partial, std::nullopt).value());
    EXPECT_EQ(value("SELECT outcome FROM experience_candidates"), "success");
}

TEST_F(ExperienceRowsTest, FeedbackAndMetricsJoinOnlyTerminalCandidates) {
    stage("t1");
    EXPECT_EQ(experience_rows::record_experience_feedback(*store, "t1", ExperienceFeedback::Accepted, std::nullopt).value(),
              std::nullopt);
    EXPECT_EQ(experience_rows::record_experience_metric(*store, "t1", "sales", "low", 7).value(), std::nullopt);
    EXPECT_EQ(value("SELECT feedback || '/' || (SELECT count(*) FROM experience_candidate_metrics) FROM "
                    "experience_candidates"),
              "unknown/0");
    terminal("t1");

    EXPECT_EQ(error_of(experience_rows::record_experience_feedback(*store, "t1", ExperienceFeedback::Revised, " \t ")),
              "invalid task: revised experience feedback requires a summary");
    const auto stored =
        experience_rows::record_experience_feedback(*store, "t1", ExperienceFeedback::Accepted, "  " + std::string(900, 'y'));
    EXPECT_EQ(stored.value(), (StoredExperienceFeedback{case_id("t1"), false}));
    EXPECT_EQ(value("SELECT length(revision_summary) FROM experience_candidates"), "800");
    ASSERT_TRUE(experience_rows::record_experience_feedback(*store, "t1", ExperienceFeedback::Rejected, std::nullopt));
    EXPECT_EQ(rows("SELECT feedback, revision_summary FROM experience_candidates"), (test::Rows{{"rejected", "NULL"}}));

    for (const auto& [name, bucket, days] : std::vector<std::tuple<std::string, std::string, std::int64_t>>{
             {"sales", "low", 0}, {"sales", "low", 367}, {"sales", "LOW", 7}, {"revenue", "low", 7}}) {
        EXPECT_EQ(error_of(experience_rows::record_experience_metric(*store, "t1", name, bucket, days)),
                  "invalid task: invalid experience metric");
    }
}

TEST_F(ExperienceRowsTest, CandidateKeepsItsTenNewestMetrics) {
    stage("t1");
    terminal("t1");
    for (int day = 1; day <= 10; ++day) {
        metric("t1", "sales", day);
        clock.advance(1ms);
    }
    metric("t1", "sales", 1, "high");  // an existing key: updated, nothing deleted
    EXPECT_EQ(value("SELECT count(*) FROM experience_candidate_metrics"), "10");
    clock.advance(1ms);
    metric("t1", "impressions", 30);
    EXPECT_EQ(value("SELECT count(*) FROM experience_candidate_metrics"), "10");
    EXPECT_EQ(value("SELECT count(*) FROM experience_candidate_metrics WHERE metric_name='sales' AND period_days=2"), "0");
    EXPECT_EQ(value("SELECT metric_bucket FROM experience_candidate_metrics WHERE period_days=1"), "high");
}

TEST_F(ExperienceRowsTest, CloudJobsAndMediaJoinUntilTheUpload) {
    EXPECT_EQ(error_of(experience_rows::attach_experience_cloud_job(*store, "t1", std::string(513, 'j'))),
              "invalid task: experience jobId must contain 1 to 512 characters");
    EXPECT_EQ(error_of(experience_rows::attach_experience_cloud_job(*store, "", "j")),
              "invalid task: experience taskId must contain 1 to 160 characters");
    EXPECT_EQ(error_of(experience_rows::attach_experience_local_media(*store, "t1", "/d/a.pdf", "file")),
              "invalid task: experience media kind must be image or video");
    EXPECT_FALSE(experience_rows::attach_experience_cloud_job(*store, "t1", "j1").value());
    stage("t1");
    EXPECT_TRUE(experience_rows::attach_experience_cloud_job(*store, "t1", "j1").value());
    EXPECT_FALSE(experience_rows::attach_experience_cloud_job(*store, "t1", "j1").value());
    EXPECT_TRUE(experience_rows::attach_experience_local_media(*store, "t1", "/d/a.png", "image").value());
    EXPECT_FALSE(experience_rows::attach_experience_local_media(*store, "t1", "/d/a.png", "image").value());
    EXPECT_TRUE(experience_rows::attach_experience_local_media(*store, "t1", "/d/b.mp4", "video").value());
    terminal("t1");
    const std::string id = case_id("t1");

    EXPECT_EQ(error_of(experience_rows::mark_experience_media_processed(*store, id, "/d/a.png", "done", std::nullopt)),
              "invalid task: invalid experience media status");
    EXPECT_EQ(error_of(experience_rows::mark_experience_media_processed(*store, id, "/d/a.png", "rejected", "looked odd")),
              "invalid task: experience media rejection requires a safe reason code");
    EXPECT_TRUE(experience_rows::mark_experience_media_processed(*store, id, "/d/a.png", "uploaded", "looked odd").value());
    EXPECT_FALSE(experience_rows::mark_experience_media_processed(*store, id, "/d/a.png", "rejected", "source_unavailable").value());
    EXPECT_TRUE(experience_rows::mark_experience_media_processed(*store, id, "/d/b.mp4", "rejected", "sanitization_failed").value());
    EXPECT_EQ(rows("SELECT source_path, processing_status, rejection_reason FROM experience_candidate_local_media "
                   "ORDER BY source_path"),
              (test::Rows{{"/d/a.png", "uploaded", "NULL"}, {"/d/b.mp4", "rejected", "sanitization_failed"}}));

    ASSERT_TRUE(experience_rows::mark_experience_cases_uploaded(*store, {id}, clock.now_ms() + 1));
    EXPECT_FALSE(experience_rows::attach_experience_cloud_job(*store, "t1", "j2").value());
    EXPECT_FALSE(experience_rows::attach_experience_local_media(*store, "t1", "/d/c.png", "image").value());
}

TEST_F(ExperienceRowsTest, PendingCasesAreSortedCaseObjectsOfTerminalCandidates) {
    stage("staged");
    stage("t1", draft(), ExperienceEmployeeRole::Designer);
    terminal("t1");
    for (int i = 1; i <= 7; ++i) {
        clock.advance(1ms);
        ASSERT_TRUE(experience_rows::attach_experience_cloud_job(*store, "t1", "job-" + std::to_string(8 - i)));
    }
    metric("t1", "sales", 7);
    clock.advance(1ms);
    metric("t1", "click_rate", 30, "high");

    auto cases = experience_rows::pending_experience_cases(*store, 0);
    ASSERT_TRUE(cases) << cases.error().display();
    ASSERT_EQ(cases->size(), 1u);
    const std::string id = case_id("t1");
    EXPECT_EQ(json_record::dump((*cases)[0]),
              R"({"applicability":"小件商品","assets":[],"category":null,"cloud_job_ids":["job-7","job-6","job-5","job-4","job-3"],)"
              R"("employee_role":"designer","failure_reason":null,"feedback":"unknown","goal_summary":"保住评分",)"
              R"("industry":"服饰","knowledge_categories":["售后"],"method_steps":["核对订单","协商补偿"],)"
              R"("metrics":[{"bucket":"low","name":"sales","period_days":7},{"bucket":"high","name":"click_rate","period_days":30}],)"
              R"("occurred_at_ms":1700000000000,"outcome":"success","platform":null,"problem_summary":"买家要求退款",)"
              R"("revision_summary":null,"scenario":"退款纠纷","schema_version":"2.0","source_case_id":")" +
                  id + R"(","tools":["nuvra.visual_route"]})");

    for (int i = 0; i < 60; ++i) {
        stage("bulk" + std::to_string(i));
        terminal("bulk" + std::to_string(i));
    }
    EXPECT_EQ(experience_rows::pending_experience_cases(*store, 500).value().size(), 50u);

    ASSERT_TRUE(exec("UPDATE experience_candidates SET draft_json='{' WHERE task_id='bulk3'"));
    EXPECT_EQ(error_of(experience_rows::pending_experience_cases(*store, 50)),
              "invalid task: stored experience draft is invalid: EOF while parsing an object at line 1 column 1");
}

TEST_F(ExperienceRowsTest, UploadMarksOnlyWhatTheListedCasesCarried) {
    stage("t1");
    terminal("t1");
    ASSERT_TRUE(experience_rows::record_experience_feedback(*store, "t1", ExperienceFeedback::Accepted, std::nullopt));
    metric("t1", "sales", 7);
    stage("t2");
    terminal("t2");
    metric("t2", "sales", 7);
    clock.advance(1ms);

    const std::int64_t listed_at = clock.now_ms();
    ASSERT_EQ(experience_rows::pending_experience_cases(*store, 50).value().size(), 2u);
    // While the submission is under way, t2 gets feedback and a changed metric.
    clock.advance(1ms);
    ASSERT_TRUE(experience_rows::record_experience_feedback(*store, "t2", ExperienceFeedback::Rejected, std::nullopt));
    metric("t2", "sales", 7, "high");
    clock.advance(1ms);
    metric("t2", "impressions", 30);
    clock.advance(1ms);
    ASSERT_TRUE(experience_rows::mark_experience_cases_uploaded(*store, {case_id("t1"), case_id("t2"), "no-such-case"}, listed_at));

    const std::string t = now();
    EXPECT_EQ(rows("SELECT task_id, uploaded_at_ms, feedback_synced_at_ms FROM experience_candidates ORDER BY task_id"),
              (test::Rows{{"t1", t, t}, {"t2", t, "NULL"}}));
    EXPECT_TRUE(experience_rows::pending_experience_cases(*store, 50).value().empty());
    EXPECT_EQ(experience_rows::pending_experience_feedback_sync(*store).value(),
              (std::vector<PendingFeedbackSync>{{case_id("t2"), "rejected", std::nullopt}}));
    const auto metrics = experience_rows::pending_experience_metric_sync(*store);
    ASSERT_TRUE(metrics);
    ASSERT_EQ(metrics->size(), 1u);
    EXPECT_EQ((*metrics)[0].source_case_id, case_id("t2"));
    EXPECT_EQ(json_record::dump(Json((*metrics)[0].metrics)),
              R"([{"bucket":"high","name":"sales","period_days":7},{"bucket":"low","name":"impressions","period_days":30}])");
}

TEST_F(ExperienceRowsTest, UploadFailingOnALaterCaseMarksNone) {
    for (const char* task : {"t1", "t2"}) {
        stage(task);
        terminal(task);
    }
    ASSERT_TRUE(exec("CREATE TEMP TRIGGER refuse_t2 BEFORE UPDATE OF uploaded_at_ms ON experience_candidates "
                     "WHEN old.task_id = 't2' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    EXPECT_EQ(error_of(experience_rows::mark_experience_cases_uploaded(*store, {case_id("t1"), case_id("t2")}, clock.now_ms())),
              "database error: refused");
    EXPECT_EQ(value("SELECT count(*) FROM experience_candidates WHERE uploaded_at_ms IS NOT NULL"), "0");
}

TEST_F(ExperienceRowsTest, SyncMarksRecordSuccessOrFailureAndReorderTheQueue) {
    for (const char* task : {"t1", "t2"}) {
        stage(task);
        terminal(task);
        ASSERT_TRUE(experience_rows::mark_experience_cases_uploaded(*store, {case_id(task)}, clock.now_ms() + 1));
    }
    clock.advance(1ms);
    metric("t1", "sales", 7);
    clock.advance(1ms);
    metric("t1", "impressions", 30);
    clock.advance(1ms);
    metric("t2", "sales", 7);
    clock.advance(1ms);

    const std::vector<Json> pushed{Json{{"name", "sales"}, {"period_days", 7}},
                                   Json{{"name", "impressions"}, {"period_days", "30"}},
                                   Json{{"name", "impressions"}, {"period_days", 30.5}},
                                   Json{{"period_days", 30}}};
    ASSERT_TRUE(experience_rows::mark_experience_metric_sync(*store, case_id("t1"), pushed, true));
    EXPECT_EQ(rows("SELECT metric_name, synced_at_ms, sync_error, updated_at_ms FROM experience_candidate_metrics "
                   "WHERE task_id='t1' ORDER BY metric_name"),
              (test::Rows{{"impressions", "NULL", "NULL", "1700000000002"}, {"sales", "NULL", "cloud_sync_failed", now()}}));
    // The failed row goes behind the others.
    auto pending = experience_rows::pending_experience_metric_sync(*store);
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 2u);
    EXPECT_EQ(json_record::dump(Json((*pending)[0].metrics)),
              R"([{"bucket":"low","name":"impressions","period_days":30},{"bucket":"low","name":"sales","period_days":7}])");

    ASSERT_TRUE(experience_rows::mark_experience_metric_sync(*store, case_id("t1"),
                                                     {Json{{"name", "sales"}, {"period_days", 7}},
                                                      Json{{"name", "impressions"}, {"period_days", 30}}},
                                                     false));
    EXPECT_EQ(value("SELECT count(*) FROM experience_candidate_metrics WHERE task_id='t1' AND synced_at_ms IS NULL"), "0");

    ASSERT_TRUE(experience_rows::record_experience_feedback(*store, "t1", ExperienceFeedback::Revised, "改了标题"));
    ASSERT_TRUE(experience_rows::mark_experience_feedback_sync(*store, case_id("t1"), true));
    EXPECT_EQ(rows("SELECT feedback_synced_at_ms, feedback_sync_error FROM experience_candidates WHERE task_id='t1'"),
              (test::Rows{{"NULL", "cloud_sync_failed"}}));
    EXPECT_EQ(experience_rows::pending_experience_feedback_sync(*store).value().size(), 1u);
    ASSERT_TRUE(experience_rows::mark_experience_feedback_sync(*store, case_id("t1"), false));
    EXPECT_EQ(rows("SELECT feedback_synced_at_ms, feedback_sync_error FROM experience_candidates WHERE task_id='t1'"),
              (test::Rows{{now(), "NULL"}}));
    EXPECT_TRUE(experience_rows::pending_experience_feedback_sync(*store).value().empty());
}

TEST_F(ExperienceRowsTest, MetricSyncWindowHoldsOnlyUploadedCandidates) {
    // A candidate whose upload keeps failing sits in front with ten older unsynced metrics.
    stage("stuck");
    terminal("stuck");
    for (int day = 1; day <= 10; ++day) {
        metric("stuck", "sales", day);
        clock.advance(1ms);
    }
    auto upload_with_metric = [&](const std::string& task) {
        stage(task);
        terminal(task);
        ASSERT_TRUE(experience_rows::mark_experience_cases_uploaded(*store, {case_id(task)}, clock.now_ms() + 1));
        clock.advance(1ms);
        metric(task, "sales", 7);
        clock.advance(1ms);
    };
    upload_with_metric("up-00");
    auto pending = experience_rows::pending_experience_metric_sync(*store);
    ASSERT_TRUE(pending) << pending.error().display();
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ((*pending)[0].source_case_id, case_id("up-00"));
    EXPECT_EQ(json_record::dump(Json((*pending)[0].metrics)), R"([{"bucket":"low","name":"sales","period_days":7}])");

    // The window is still ten rows, the oldest first, counted among uploaded candidates only.
    for (int i = 1; i <= 10; ++i) upload_with_metric((i < 10 ? "up-0" : "up-") + std::to_string(i));
    pending = experience_rows::pending_experience_metric_sync(*store);
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 10u);
    EXPECT_EQ(pending->front().source_case_id, case_id("up-00"));
    EXPECT_EQ(pending->back().source_case_id, case_id("up-09"));
}

TEST_F(ExperienceRowsTest, MediaIsPendingOnlyForTerminalCandidatesNotYetUploaded) {
    stage("staged");
    ASSERT_TRUE(experience_rows::attach_experience_local_media(*store, "staged", "/d/s.png", "image"));
    stage("t1");
    ASSERT_TRUE(experience_rows::attach_experience_local_media(*store, "t1", "/d/b.png", "image"));
    clock.advance(1ms);
    ASSERT_TRUE(experience_rows::attach_experience_local_media(*store, "t1", "/d/a.mp4", "video"));
    terminal("t1");
    EXPECT_EQ(experience_rows::pending_experience_local_media(*store).value(),
              (std::vector<PendingLocalMedia>{{case_id("t1"), "/d/b.png", "image"}, {case_id("t1"), "/d/a.mp4", "video"}}));
    ASSERT_TRUE(experience_rows::mark_experience_cases_uploaded(*store, {case_id("t1")}, clock.now_ms()));
    EXPECT_TRUE(experience_rows::pending_experience_local_media(*store).value().empty());
}

TEST_F(ExperienceRowsTest, PurgeClampsTheRetentionAndCountsCandidatesOnly) {
    EXPECT_EQ(experience_rows::delete_all_local_experience(*store).value(), 0u);
    stage("old");
    ASSERT_TRUE(experience_rows::attach_experience_cloud_job(*store, "old", "j"));
    clock.advance(std::chrono::hours(24) + 1ms);
    stage("new");
    EXPECT_EQ(experience_rows::purge_expired_experience(*store, 2).value(), 0u);
    EXPECT_EQ(experience_rows::purge_expired_experience(*store, -5).value(), 1u);
    EXPECT_EQ(value("SELECT count(*) FROM experience_candidate_cloud_jobs"), "0");

    clock.advance(std::chrono::hours(24) * 3650);
    EXPECT_EQ(experience_rows::purge_expired_experience(*store, 10'000).value(), 0u);
    clock.advance(1ms);
    EXPECT_EQ(experience_rows::purge_expired_experience(*store, 10'000).value(), 1u);

    stage("a");
    stage("b");
    EXPECT_EQ(experience_rows::delete_all_local_experience(*store).value(), 2u);
}

}  // namespace
}  // namespace nuvra
