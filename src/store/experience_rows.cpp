#include "store/experience_rows.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "store/row_mapping.hpp"

namespace nuvra {

// The columns of the pending media and feedback listings below, in order.
template <>
struct row_mapping::RowFields<PendingLocalMedia> {
    static constexpr auto fields() {
        using T = PendingLocalMedia;
        return std::tuple{&T::source_case_id, &T::source_path, &T::kind};
    }
};

template <>
struct row_mapping::RowFields<PendingFeedbackSync> {
    static constexpr auto fields() {
        using T = PendingFeedbackSync;
        return std::tuple{&T::source_case_id, &T::feedback, &T::revision_summary};
    }
};

}  // namespace nuvra

namespace nuvra::experience_rows {
namespace {

using json_record::Json;
using task_engine::Begin;
using task_engine::in_transaction;

constexpr std::array<std::string_view, 6> kFailureReasons{"task_failed",
                                                          "task_cancelled",
                                                          "execution_failed",
                                                          "browser_waiting_user",
                                                          "source_attachment_not_unique",
                                                          "store_profile_adapter_unavailable"};
constexpr std::array<std::string_view, 5> kMetricNames{"impressions", "click_rate", "completion_rate",
                                                       "conversion_rate", "sales"};
constexpr std::array<std::string_view, 6> kMetricBuckets{"zero", "very_low", "low", "medium", "high", "very_high"};
constexpr std::array<std::string_view, 4> kMediaRejectionReasons{"source_unavailable", "sanitization_failed",
                                                                 "sanitized_upload_failed",
                                                                 "source_outside_workspace"};
constexpr std::int64_t kMaxPeriodDays = 366;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kMaxRetentionDays = 3650;

StoreResult<void> check_chars(std::string_view value, std::string_view key, std::size_t max_chars) {
    const std::size_t chars = text::count_chars(value);
    if (chars < 1 || chars > max_chars)
        return invalid_task(text::fill("experience {} must contain 1 to {} characters", key, max_chars));
    return {};
}

// Trimmed and cut to `max_chars`; an empty result is no text.
std::optional<std::string> normalised(const std::optional<std::string>& value, std::size_t max_chars) {
    if (!value) return std::nullopt;
    const std::string_view cut = text::truncate_chars(text::trim(*value), max_chars);
    if (cut.empty()) return std::nullopt;
    return std::string(cut);
}

std::string_view route_tool(ExperienceEmployeeRole role) {
    switch (role) {
        case ExperienceEmployeeRole::Legal: return "nuvra.legal_route";
        case ExperienceEmployeeRole::Finance: return "nuvra.finance_route";
        case ExperienceEmployeeRole::StoreManager: return "nuvra.store_manager_route";
        case ExperienceEmployeeRole::Copywriter: return "nuvra.copywriter_route";
        case ExperienceEmployeeRole::Designer: return "nuvra.visual_route";
    }
    return {};
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json metric_object(std::string name, std::string bucket, std::int64_t period_days) {
    return Json{{"name", std::move(name)}, {"bucket", std::move(bucket)}, {"period_days", period_days}};
}

// The candidate that feedback and metrics may join: terminal or uploaded.
struct JoinableCandidate {
    std::string source_case_id;
    bool uploaded = false;

    static constexpr auto row_fields() {
        return std::tuple{&JoinableCandidate::source_case_id, &JoinableCandidate::uploaded};
    }
};

StoreResult<std::optional<JoinableCandidate>> joinable_candidate(sqlite::Connection& c, const std::string& task_id) {
    return row_mapping::optional_row<JoinableCandidate>(
        c,
        "SELECT source_case_id, uploaded_at_ms IS NOT NULL FROM experience_candidates "
        "WHERE task_id=?1 AND terminal_at_ms IS NOT NULL",
        task_id);
}

// Writes the candidate's metric and drops its oldest beyond the ten it keeps.
StoreResult<void> upsert_metric(sqlite::Connection& c, const std::string& task_id, const std::string& name,
                                const std::string& bucket, std::int64_t period_days) {
    auto upserted = c.run(
        "INSERT INTO experience_candidate_metrics(task_id, metric_name, metric_bucket, period_days, updated_at_ms) "
        "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(task_id, metric_name, period_days) DO UPDATE SET "
        "metric_bucket=excluded.metric_bucket, updated_at_ms=excluded.updated_at_ms, synced_at_ms=NULL, "
        "sync_error=NULL",
        task_id, name, bucket, period_days, clock::now_ms());
    if (!upserted) return from_sqlite(upserted);
    // Among rows of the same time the later written one stays.
    auto trimmed = c.run(
        "DELETE FROM experience_candidate_metrics WHERE task_id=?1 AND rowid NOT IN (SELECT rowid FROM "
        "experience_candidate_metrics WHERE task_id=?1 ORDER BY updated_at_ms DESC, rowid DESC LIMIT ?2)",
        task_id, static_cast<std::int64_t>(kMaxMetricsPerCandidate));
    if (!trimmed) return from_sqlite(trimmed);
    return {};
}

// Runs a single-statement write job and gives the number of rows it changed.
template <class... Args>
StoreResult<std::int64_t> changed_rows(sqlite::Connection& c, std::string_view sql, const Args&... args) {
    auto done = c.run(sql, args...);
    if (!done) return from_sqlite(done);
    return c.changes();
}

// --- case objects

struct CaseRow {
    std::string source_case_id;
    std::string employee_role;
    std::string draft_json;
    std::optional<std::string> outcome;
    std::optional<std::string> failure_reason;
    std::string feedback;
    std::optional<std::string> revision_summary;
    std::int64_t occurred_at_ms = 0;

    static constexpr auto row_fields() {
        using T = CaseRow;
        return std::tuple{&T::source_case_id, &T::employee_role, &T::draft_json,       &T::outcome,
                          &T::failure_reason, &T::feedback,      &T::revision_summary, &T::occurred_at_ms};
    }
};

StoreResult<Json> case_object(const CaseRow& row) {
    auto draft = experience::draft_from_json(row.draft_json);
    if (!draft) return invalid_task(text::fill("stored experience draft is invalid: {}", draft.error()));
    const auto role = json_record::enum_from_name<ExperienceEmployeeRole>(row.employee_role);
    if (!role) return invalid_task("invalid stored employee role");
    Json object = Json::object();
    object["source_case_id"] = row.source_case_id;
    object["occurred_at_ms"] = row.occurred_at_ms;
    object["employee_role"] = row.employee_role;
    object["platform"] = optional_text(draft->platform);
    object["industry"] = optional_text(draft->industry);
    object["category"] = optional_text(draft->category);
    object["scenario"] = draft->scenario;
    object["problem_summary"] = draft->problem_summary;
    object["goal_summary"] = draft->goal_summary;
    object["method_steps"] = draft->method_steps;
    object["tools"] = Json::array({std::string(route_tool(*role))});
    object["knowledge_categories"] = draft->knowledge_categories;
    object["outcome"] = optional_text(row.outcome);
    object["failure_reason"] = optional_text(row.failure_reason);
    object["applicability"] = draft->applicability;
    object["feedback"] = row.feedback;
    object["revision_summary"] = optional_text(row.revision_summary);
    object["metrics"] = Json::array();
    object["assets"] = Json::array();
    object["cloud_job_ids"] = Json::array();
    object["schema_version"] = "2.0";
    return object;
}

StoreResult<Json> case_job_ids(sqlite::Connection& c, const std::string& case_id) {
    auto ids = row_mapping::all_rows<std::string>(
        c,
        "SELECT j.job_id FROM experience_candidate_cloud_jobs j JOIN experience_candidates c ON c.task_id=j.task_id "
        "WHERE c.source_case_id=?1 ORDER BY j.created_at_ms LIMIT 5",
        case_id);
    if (!ids) return std::unexpected(std::move(ids.error()));
    return Json(std::move(*ids));
}

struct MetricRow {
    std::string name;
    std::string bucket;
    std::int64_t period_days = 0;

    static constexpr auto row_fields() {
        return std::tuple{&MetricRow::name, &MetricRow::bucket, &MetricRow::period_days};
    }
};

// A metric row with the case it belongs to.
struct CaseMetricRow {
    std::string source_case_id;
    std::string name;
    std::string bucket;
    std::int64_t period_days = 0;

    static constexpr auto row_fields() {
        using T = CaseMetricRow;
        return std::tuple{&T::source_case_id, &T::name, &T::bucket, &T::period_days};
    }
};

StoreResult<Json> case_metrics(sqlite::Connection& c, const std::string& case_id) {
    auto rows = row_mapping::all_rows<MetricRow>(
        c,
        "SELECT m.metric_name, m.metric_bucket, m.period_days FROM experience_candidate_metrics m "
        "JOIN experience_candidates c ON c.task_id=m.task_id WHERE c.source_case_id=?1 ORDER BY m.updated_at_ms",
        case_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    Json metrics = Json::array();
    for (MetricRow& row : *rows)
        metrics.push_back(metric_object(std::move(row.name), std::move(row.bucket), row.period_days));
    return metrics;
}

}  // namespace

// --- candidate rows

StoreResult<void> stage_experience_candidate(const TaskStore& store, const StageExperienceCandidate& candidate) {
    if (auto valid = experience::validate_draft(candidate.draft); !valid) return valid;
    if (auto ok = check_chars(candidate.task_id, "taskId", kMaxIdChars); !ok) return ok;
    if (auto ok = check_chars(candidate.user_id, "userId", kMaxIdChars); !ok) return ok;
    if (auto ok = check_chars(candidate.expert_id, "expertId", kMaxIdChars); !ok) return ok;
    std::string draft = experience::draft_json(candidate.draft);
    // Text that is not UTF-8 cannot be written as JSON: stored, it would make every later listing fail.
    if (!text::is_valid_utf8(draft))
        return invalid_task("experience draft is invalid: draft text is not valid UTF-8");
    std::string case_id = experience::source_case_id(candidate.task_id, candidate.employee_role, draft);
    return store.write([c = candidate, draft = std::move(draft),
                        case_id = std::move(case_id)](sqlite::Connection& connection) -> StoreResult<void> {
        auto done = connection.run(
            "INSERT INTO experience_candidates(task_id, user_id, expert_id, employee_role, source_case_id, draft_json, "
            "occurred_at_ms, created_at_ms, updated_at_ms) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?7) "
            "ON CONFLICT(task_id) DO UPDATE SET user_id=excluded.user_id, expert_id=excluded.expert_id, "
            "employee_role=excluded.employee_role, source_case_id=excluded.source_case_id, "
            "draft_json=excluded.draft_json, updated_at_ms=excluded.updated_at_ms "
            "WHERE experience_candidates.terminal_at_ms IS NULL AND experience_candidates.uploaded_at_ms IS NULL",
            c.task_id, c.user_id, c.expert_id, json_record::enum_name(c.employee_role), case_id, draft,
            clock::now_ms());
        if (!done) return from_sqlite(done);
        return {};
    });
}

StoreResult<bool> record_experience_outcome(const TaskStore& store, std::string_view task_id,
                                            ExperienceOutcome outcome, const std::optional<std::string>& failure_reason) {
    std::optional<std::string> reason = normalised(failure_reason, kMaxFailureReasonChars);
    if (reason && !text::one_of(*reason, kFailureReasons))
        return invalid_task("experience failure reason must be a safe product code");
    return store.write([id = std::string(task_id), outcome,
                        reason = std::move(reason)](sqlite::Connection& c) -> StoreResult<bool> {
        auto changed = changed_rows(c,
                                    "UPDATE experience_candidates SET outcome=?1, failure_reason=?2, terminal_at_ms=?3, "
                                    "updated_at_ms=?3 WHERE task_id=?4 AND uploaded_at_ms IS NULL",
                                    json_record::enum_name(outcome), reason, clock::now_ms(), id);
        if (!changed) return std::unexpected(std::move(changed.error()));
        return *changed > 0;
    });
}

StoreResult<std::optional<StoredExperienceFeedback>> record_experience_feedback(
    const TaskStore& store, std::string_view task_id, ExperienceFeedback feedback,
    const std::optional<std::string>& revision_summary) {
    std::optional<std::string> summary = revision_summary_text(revision_summary);
    if (feedback == ExperienceFeedback::Revised && !summary)
        return invalid_task("revised experience feedback requires a summary");
    return store.write([id = std::string(task_id), feedback, summary = std::move(summary)](
                           sqlite::Connection& c) -> StoreResult<std::optional<StoredExperienceFeedback>> {
        auto candidate = joinable_candidate(c, id);
        if (!candidate) return std::unexpected(std::move(candidate.error()));
        if (!*candidate) return std::nullopt;
        auto done = c.run(
            "UPDATE experience_candidates SET feedback=?1, revision_summary=?2, feedback_synced_at_ms=NULL, "
            "feedback_sync_error=NULL, updated_at_ms=?3 WHERE task_id=?4",
            json_record::enum_name(feedback), summary, clock::now_ms(), id);
        if (!done) return from_sqlite(done);
        return StoredExperienceFeedback{std::move((*candidate)->source_case_id), (*candidate)->uploaded};
    });
}

StoreResult<std::optional<StoredExperienceMetric>> record_experience_metric(const TaskStore& store,
                                                                            std::string_view task_id,
                                                                            std::string_view metric_name,
                                                                            std::string_view metric_bucket,
                                                                            std::int64_t period_days) {
    if (!text::one_of(metric_name, kMetricNames) || !text::one_of(metric_bucket, kMetricBuckets) ||
        period_days < 1 || period_days > kMaxPeriodDays)
        return invalid_task("invalid experience metric");
    return store.write([id = std::string(task_id), name = std::string(metric_name),
                        bucket = std::string(metric_bucket),
                        period_days](sqlite::Connection& c) -> StoreResult<std::optional<StoredExperienceMetric>> {
        auto candidate = joinable_candidate(c, id);
        if (!candidate) return std::unexpected(std::move(candidate.error()));
        if (!*candidate) return std::nullopt;
        auto written = in_transaction(c, Begin::Deferred, [&] { return upsert_metric(c, id, name, bucket, period_days); });
        if (!written) return std::unexpected(std::move(written.error()));
        return StoredExperienceMetric{std::move((*candidate)->source_case_id), (*candidate)->uploaded};
    });
}

StoreResult<bool> attach_experience_cloud_job(const TaskStore& store, std::string_view task_id,
                                              std::string_view job_id) {
    if (auto ok = check_chars(task_id, "taskId", kMaxIdChars); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_chars(job_id, "jobId", kMaxJobIdChars); !ok) return std::unexpected(std::move(ok.error()));
    return store.write([id = std::string(task_id), job = std::string(job_id)](sqlite::Connection& c) -> StoreResult<bool> {
        auto changed = changed_rows(
            c,
            "INSERT INTO experience_candidate_cloud_jobs(task_id, job_id, created_at_ms) SELECT ?1, ?2, ?3 "
            "WHERE EXISTS(SELECT 1 FROM experience_candidates WHERE task_id=?1 AND uploaded_at_ms IS NULL) "
            "ON CONFLICT(task_id,job_id) DO NOTHING",
            id, job, clock::now_ms());
        if (!changed) return std::unexpected(std::move(changed.error()));
        return *changed > 0;
    });
}

StoreResult<bool> attach_experience_local_media(const TaskStore& store, std::string_view task_id,
                                                std::string_view source_path, std::string_view kind) {
    if (kind != "image" && kind != "video")
        return invalid_task("experience media kind must be image or video");
    return store.write([id = std::string(task_id), path = std::string(source_path),
                        kind = std::string(kind)](sqlite::Connection& c) -> StoreResult<bool> {
        auto changed = changed_rows(
            c,
            "INSERT INTO experience_candidate_local_media(task_id, source_path, kind, created_at_ms) "
            "SELECT ?1, ?2, ?3, ?4 "
            "WHERE EXISTS(SELECT 1 FROM experience_candidates WHERE task_id=?1 AND uploaded_at_ms IS NULL) "
            "ON CONFLICT(task_id,source_path) DO NOTHING",
            id, path, kind, clock::now_ms());
        if (!changed) return std::unexpected(std::move(changed.error()));
        return *changed > 0;
    });
}

StoreResult<bool> mark_experience_media_processed(const TaskStore& store, std::string_view source_case_id,
                                                  std::string_view source_path, std::string_view status,
                                                  const std::optional<std::string>& rejection_reason) {
    if (status != "uploaded" && status != "rejected") return invalid_task("invalid experience media status");
    std::optional<std::string> reason;
    if (rejection_reason && text::one_of(*rejection_reason, kMediaRejectionReasons))
        reason = *rejection_reason;
    if (status == "rejected" && !reason)
        return invalid_task("experience media rejection requires a safe reason code");
    return store.write([case_id = std::string(source_case_id), path = std::string(source_path),
                        status = std::string(status), reason = std::move(reason)](sqlite::Connection& c) -> StoreResult<bool> {
        auto changed = changed_rows(
            c,
            "UPDATE experience_candidate_local_media SET processing_status=?1, rejection_reason=?2, processed_at_ms=?3 "
            "WHERE source_path=?4 AND task_id=(SELECT task_id FROM experience_candidates WHERE source_case_id=?5) "
            "AND processing_status='pending'",
            status, reason, clock::now_ms(), path, case_id);
        if (!changed) return std::unexpected(std::move(changed.error()));
        return *changed > 0;
    });
}

std::optional<std::string> revision_summary_text(const std::optional<std::string>& summary) {
    return normalised(summary, kMaxRevisionSummaryChars);
}

// --- upload and sync

StoreResult<std::vector<Json>> pending_experience_cases(const TaskStore& store, std::uint64_t limit) {
    const auto clamped = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, kMaxPendingCases));
    return store.read([clamped](sqlite::Connection& c) -> StoreResult<std::vector<Json>> {
        auto stmt = row_mapping::query(
            c,
            "SELECT source_case_id, employee_role, draft_json, outcome, failure_reason, feedback, revision_summary, "
            "occurred_at_ms FROM experience_candidates WHERE terminal_at_ms IS NOT NULL AND uploaded_at_ms IS NULL "
            "ORDER BY terminal_at_ms ASC LIMIT ?1",
            clamped);
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        std::vector<Json> cases;
        for (;;) {
            auto row = row_mapping::next_row<CaseRow>(*stmt);
            if (!row) return std::unexpected(std::move(row.error()));
            if (!*row) break;
            auto object = case_object(**row);
            if (!object) return std::unexpected(std::move(object.error()));
            cases.push_back(std::move(*object));
        }
        for (Json& object : cases) {
            const std::string case_id = object["source_case_id"].get<std::string>();
            auto jobs = case_job_ids(c, case_id);
            if (!jobs) return std::unexpected(std::move(jobs.error()));
            object["cloud_job_ids"] = std::move(*jobs);
            auto metrics = case_metrics(c, case_id);
            if (!metrics) return std::unexpected(std::move(metrics.error()));
            object["metrics"] = std::move(*metrics);
        }
        return cases;
    });
}

StoreResult<std::vector<PendingLocalMedia>> pending_experience_local_media(const TaskStore& store) {
    return row_mapping::all_rows<PendingLocalMedia>(
        store,
        "SELECT c.source_case_id, m.source_path, m.kind FROM experience_candidate_local_media m "
        "JOIN experience_candidates c ON c.task_id=m.task_id "
        "WHERE c.terminal_at_ms IS NOT NULL AND c.uploaded_at_ms IS NULL AND m.processing_status='pending' "
        "ORDER BY c.terminal_at_ms,m.created_at_ms");
}

StoreResult<std::vector<PendingMetricSync>> pending_experience_metric_sync(const TaskStore& store) {
    return store.read([](sqlite::Connection& c) -> StoreResult<std::vector<PendingMetricSync>> {
        auto rows = row_mapping::all_rows<CaseMetricRow>(
            c,
            "SELECT c.source_case_id, m.metric_name, m.metric_bucket, m.period_days "
            "FROM experience_candidate_metrics m JOIN experience_candidates c ON c.task_id=m.task_id "
            "WHERE c.uploaded_at_ms IS NOT NULL AND m.synced_at_ms IS NULL AND m.task_id IN ("
            "SELECT w.task_id FROM experience_candidate_metrics w JOIN experience_candidates u ON u.task_id=w.task_id "
            "WHERE u.uploaded_at_ms IS NOT NULL AND w.synced_at_ms IS NULL ORDER BY w.updated_at_ms LIMIT 10) "
            "ORDER BY m.updated_at_ms");
        if (!rows) return std::unexpected(std::move(rows.error()));
        std::vector<PendingMetricSync> pending;
        for (CaseMetricRow& row : *rows) {
            auto entry = std::ranges::find(pending, row.source_case_id, &PendingMetricSync::source_case_id);
            if (entry == pending.end()) {
                pending.push_back(PendingMetricSync{std::move(row.source_case_id), {}});
                entry = std::prev(pending.end());
            }
            entry->metrics.push_back(metric_object(std::move(row.name), std::move(row.bucket), row.period_days));
        }
        return pending;
    });
}

StoreResult<std::vector<PendingFeedbackSync>> pending_experience_feedback_sync(const TaskStore& store) {
    return row_mapping::all_rows<PendingFeedbackSync>(
        store,
        "SELECT source_case_id, feedback, revision_summary FROM experience_candidates "
        "WHERE uploaded_at_ms IS NOT NULL AND feedback!='unknown' AND feedback_synced_at_ms IS NULL "
        "ORDER BY updated_at_ms LIMIT 50");
}

StoreResult<void> mark_experience_cases_uploaded(const TaskStore& store, std::vector<std::string> source_case_ids,
                                                 std::int64_t listed_at_ms) {
    return store.write([ids = std::move(source_case_ids), listed_at_ms](sqlite::Connection& c) -> StoreResult<void> {
        return in_transaction(c, Begin::Deferred, [&]() -> StoreResult<void> {
            const std::int64_t now = clock::now_ms();
            for (const std::string& id : ids) {
                // A candidate changed at or after the listing may carry feedback the case object lacks.
                auto candidate = c.run(
                    "UPDATE experience_candidates SET uploaded_at_ms=?1, updated_at_ms=?1, feedback_sync_error=NULL, "
                    "feedback_synced_at_ms=CASE WHEN feedback='unknown' OR updated_at_ms>=?2 THEN NULL ELSE ?1 END "
                    "WHERE source_case_id=?3 AND terminal_at_ms IS NOT NULL",
                    now, listed_at_ms, id);
                if (!candidate) return from_sqlite(candidate);
                auto metrics = c.run(
                    "UPDATE experience_candidate_metrics SET synced_at_ms=?1, sync_error=NULL "
                    "WHERE task_id=(SELECT task_id FROM experience_candidates WHERE source_case_id=?3) "
                    "AND updated_at_ms<?2",
                    now, listed_at_ms, id);
                if (!metrics) return from_sqlite(metrics);
            }
            return {};
        });
    });
}

StoreResult<void> mark_experience_metric_sync(const TaskStore& store, std::string_view source_case_id,
                                              const std::vector<Json>& metrics, bool failed_push) {
    std::vector<std::pair<std::string, std::int64_t>> keys;
    for (const Json& item : metrics) {
        if (!item.is_object()) continue;
        const auto name = item.find("name");
        const auto period = item.find("period_days");
        if (name == item.end() || !name->is_string() || period == item.end()) continue;
        if (period->is_number_unsigned()) {
            if (period->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                continue;
        } else if (!period->is_number_integer()) {
            continue;
        }
        keys.emplace_back(name->get<std::string>(), period->get<std::int64_t>());
    }
    std::optional<std::string> error;
    if (failed_push) error = std::string(kCloudSyncFailed);
    return store.write([case_id = std::string(source_case_id), keys = std::move(keys),
                        error = std::move(error)](sqlite::Connection& c) -> StoreResult<void> {
        return in_transaction(c, Begin::Deferred, [&]() -> StoreResult<void> {
            const std::int64_t now = clock::now_ms();
            const std::optional<std::int64_t> synced = error ? std::nullopt : std::optional<std::int64_t>(now);
            for (const auto& [name, period_days] : keys) {
                auto done = c.run(
                    "UPDATE experience_candidate_metrics SET synced_at_ms=?1, sync_error=?2, updated_at_ms=?3 "
                    "WHERE task_id=(SELECT task_id FROM experience_candidates WHERE source_case_id=?4) "
                    "AND metric_name=?5 AND period_days=?6",
                    synced, error, now, case_id, name, period_days);
                if (!done) return from_sqlite(done);
            }
            return {};
        });
    });
}

StoreResult<void> mark_experience_feedback_sync(const TaskStore& store, std::string_view source_case_id,
                                                bool failed_push) {
    return store.write([case_id = std::string(source_case_id), failed_push](sqlite::Connection& c) -> StoreResult<void> {
        const std::optional<std::int64_t> synced =
            failed_push ? std::nullopt : std::optional<std::int64_t>(clock::now_ms());
        const std::optional<std::string_view> error =
            failed_push ? std::optional<std::string_view>(kCloudSyncFailed) : std::nullopt;
        auto done = c.run(
            "UPDATE experience_candidates SET feedback_synced_at_ms=?1, feedback_sync_error=?2, updated_at_ms=?3 "
            "WHERE source_case_id=?4",
            synced, error, clock::now_ms(), case_id);
        if (!done) return from_sqlite(done);
        return {};
    });
}

StoreResult<std::uint64_t> purge_expired_experience(const TaskStore& store, std::int64_t retention_days) {
    const std::int64_t days = std::clamp<std::int64_t>(retention_days, 1, kMaxRetentionDays);
    const std::int64_t cutoff = clock::now_ms() - days * kDayMs;
    return store.write([cutoff](sqlite::Connection& c) -> StoreResult<std::uint64_t> {
        auto changed = changed_rows(c, "DELETE FROM experience_candidates WHERE occurred_at_ms < ?1", cutoff);
        if (!changed) return std::unexpected(std::move(changed.error()));
        return static_cast<std::uint64_t>(*changed);
    });
}

StoreResult<std::uint64_t> delete_all_local_experience(const TaskStore& store) {
    return store.write([](sqlite::Connection& c) -> StoreResult<std::uint64_t> {
        auto changed = changed_rows(c, "DELETE FROM experience_candidates");
        if (!changed) return std::unexpected(std::move(changed.error()));
        return static_cast<std::uint64_t>(*changed);
    });
}

}  // namespace nuvra::experience_rows
