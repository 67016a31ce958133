#pragma once

// Links of local tasks to cloud canvas and video jobs, and the cached capability document of the
// canvas service.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"
#include "store/sqlite.hpp"
#include "store/task_engine.hpp"

namespace nuvra {

// One local task's cloud job. `status` is the cloud service's own text, or "unknown".
struct CanvasJobLink {
    std::string local_task_id;
    std::string client_task_id;
    std::string job_id;
    std::string intent;
    std::string status;
    std::uint32_t attempt = 1;
    json_record::Json input;
    std::optional<json_record::Json> result;
    std::int64_t created_at_ms = 0;
    std::int64_t updated_at_ms = 0;

    bool operator==(const CanvasJobLink&) const = default;

    static constexpr std::string_view record_name = "CanvasJobLink";
    static constexpr auto record_fields() {
        using json_record::field;
        using L = CanvasJobLink;
        return std::tuple{
            field("localTaskId", &L::local_task_id),
            field("clientTaskId", &L::client_task_id),
            field("jobId", &L::job_id),
            field("intent", &L::intent),
            field("status", &L::status),
            field("attempt", &L::attempt),
            field("input", &L::input),
            field("result", &L::result),
            field("createdAtMs", &L::created_at_ms),
            field("updatedAtMs", &L::updated_at_ms),
        };
    }
};

// The last capability document of the canvas service.
struct CanvasCapabilityCache {
    std::optional<std::string> etag;
    json_record::Json payload;
    std::int64_t fetched_at_ms = 0;

    bool operator==(const CanvasCapabilityCache&) const = default;
};

namespace canvas_job_rows {

// The statuses of a job still in flight, whose link is followed again after a restart.
inline constexpr std::array<std::string_view, 5> kRecoverableStatuses{"queued", "pending", "running", "retrying",
                                                                      "cancelling"};

StoreResult<std::optional<CanvasJobLink>> canvas_job_link(const TaskStore& store,
                                                          std::string_view local_task_id);
StoreResult<void> save_canvas_job_link(const TaskStore& store, CanvasJobLink link);
// Follows one status of the cloud job `job_id`; NotFound "canvas job" when no link holds it.
StoreResult<void> update_canvas_job_link(const TaskStore& store, std::string_view job_id,
                                         const json_record::Json& job,
                                         const std::optional<json_record::Json>& result);
// Links still in flight, least recently updated first.
StoreResult<std::vector<CanvasJobLink>> recoverable_canvas_job_links(const TaskStore& store);
StoreResult<std::optional<CanvasCapabilityCache>> canvas_capability_cache(const TaskStore& store);
StoreResult<void> save_canvas_capability_cache(const TaskStore& store, const std::optional<std::string>& etag,
                                               const json_record::Json& payload);

}  // namespace canvas_job_rows
}  // namespace nuvra
