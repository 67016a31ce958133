#pragma once

// Experience candidates: one de-identified case per task, staged by the page, made terminal by the
// task's outcome, joined over its life by feedback, metrics, cloud job ids and local media, and uploaded
// by the collection window, after which changed metrics and feedback are synced on their own.
//
// A candidate is staged (no terminal time), terminal (terminal time, not uploaded) or uploaded.
// Argument errors are InvalidTask and send no job.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.hpp"
#include "experience/experience.hpp"
#include "store/task_engine.hpp"

namespace nuvra::experience_rows {

inline constexpr std::size_t kMaxIdChars = 160;
inline constexpr std::size_t kMaxJobIdChars = 512;
inline constexpr std::size_t kMaxFailureReasonChars = 600;
inline constexpr std::size_t kMaxRevisionSummaryChars = 800;
inline constexpr std::size_t kMaxMetricsPerCandidate = 10;
inline constexpr std::uint64_t kMaxPendingCases = 50;
inline constexpr std::string_view kCloudSyncFailed = "cloud_sync_failed";

// --- candidate rows

// Inserts the candidate, or replaces the draft (and with it the case id), user, expert and role of a
// candidate that is still only staged; a terminal or uploaded candidate stays as it is.
StoreResult<void> stage_experience_candidate(const TaskStore& store, const StageExperienceCandidate& candidate);

// Makes a not yet uploaded candidate terminal (again, with a new terminal time). The reason, trimmed and
// cut to 600 characters, must be a failure reason code when given. True when a row changed.
StoreResult<bool> record_experience_outcome(const TaskStore& store, std::string_view task_id,
                                            ExperienceOutcome outcome, const std::optional<std::string>& failure_reason);

// Sets the feedback of a terminal or uploaded candidate and marks it unsynced; nothing without one.
// "revised" needs a summary (trimmed, cut to 800 characters).
StoreResult<std::optional<StoredExperienceFeedback>> record_experience_feedback(
    const TaskStore& store, std::string_view task_id, ExperienceFeedback feedback,
    const std::optional<std::string>& revision_summary);

// A revision summary as the store keeps it: trimmed and cut to 800 characters; nothing when empty.
std::optional<std::string> revision_summary_text(const std::optional<std::string>& summary);

// Upserts one metric of a terminal or uploaded candidate, unsynced, keeping its ten newest metrics;
// nothing without such a candidate.
StoreResult<std::optional<StoredExperienceMetric>> record_experience_metric(const TaskStore& store,
                                                                            std::string_view task_id,
                                                                            std::string_view metric_name,
                                                                            std::string_view metric_bucket,
                                                                            std::int64_t period_days);

// Links a cloud job to a candidate not yet uploaded; true when the link is new.
StoreResult<bool> attach_experience_cloud_job(const TaskStore& store, std::string_view task_id,
                                              std::string_view job_id);

// Adds a pending media file ("image" or "video") to a candidate not yet uploaded; true when new.
StoreResult<bool> attach_experience_local_media(const TaskStore& store, std::string_view task_id,
                                                std::string_view source_path, std::string_view kind);

// Moves a pending media file to "uploaded" or "rejected" (which needs a rejection reason code; other
// reason texts are dropped). True when a row changed.
StoreResult<bool> mark_experience_media_processed(const TaskStore& store, std::string_view source_case_id,
                                                  std::string_view source_path, std::string_view status,
                                                  const std::optional<std::string>& rejection_reason);

// --- upload and sync

// The terminal candidates not yet uploaded, oldest terminal time first, as case objects (sorted keys),
// at most `limit` (clamped to 1..50), with their five oldest cloud job ids and their metrics.
StoreResult<std::vector<json_record::Json>> pending_experience_cases(const TaskStore& store, std::uint64_t limit);

// The pending media files of the candidates that pending_experience_cases lists.
StoreResult<std::vector<PendingLocalMedia>> pending_experience_local_media(const TaskStore& store);

// Unsynced metrics of uploaded candidates, grouped by case: every unsynced metric of the candidates
// that own the ten oldest unsynced metric rows of uploaded candidates. Candidates not yet uploaded
// never take a place in that window.
StoreResult<std::vector<PendingMetricSync>> pending_experience_metric_sync(const TaskStore& store);

// Unsynced known feedback of uploaded candidates, oldest change first, at most 50.
StoreResult<std::vector<PendingFeedbackSync>> pending_experience_feedback_sync(const TaskStore& store);

// Marks the submitted cases uploaded. `listed_at_ms` is the clock reading taken before the cases were
// listed: the feedback and the metrics travelled inside the case objects and are marked synced, except
// those changed at or after that time, which the later sync sends.
StoreResult<void> mark_experience_cases_uploaded(const TaskStore& store, std::vector<std::string> source_case_ids,
                                                 std::int64_t listed_at_ms);

// Marks the pushed metric objects (items without a text "name" and an integer "period_days" are
// skipped) synced, or failed with "cloud_sync_failed".
StoreResult<void> mark_experience_metric_sync(const TaskStore& store, std::string_view source_case_id,
                                              const std::vector<json_record::Json>& metrics, bool failed);

StoreResult<void> mark_experience_feedback_sync(const TaskStore& store, std::string_view source_case_id, bool failed);

// Deletes the candidates (with their links, media and metrics) that occurred more than `retention_days`
// (clamped to 1..3650) ago; the number of candidates deleted.
StoreResult<std::uint64_t> purge_expired_experience(const TaskStore& store, std::int64_t retention_days);

StoreResult<std::uint64_t> delete_all_local_experience(const TaskStore& store);

}  // namespace nuvra::experience_rows
