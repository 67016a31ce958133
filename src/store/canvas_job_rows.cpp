// Canvas job links and the capability document: single-statement jobs on the writer, reads on a
// read connection.

#include "store/canvas_job_rows.hpp"

#include <limits>

#include "common/clock.hpp"
#include "store/row_mapping.hpp"

namespace nuvra {

namespace {

constexpr std::string_view kCapabilityKey = "v1";
constexpr std::string_view kUnknownStatus = "unknown";

// A link's columns in the order of CanvasJobLink's fields; the input and the result are JSON text.
constexpr std::string_view kSelectLink =
    "SELECT local_task_id, client_task_id, job_id, intent, status, attempt, input_json, result_json, created_at_ms, "
    "updated_at_ms FROM canvas_job_links WHERE local_task_id = ?1";

constexpr std::string_view kSelectRecoverable =
    "SELECT local_task_id, client_task_id, job_id, intent, status, attempt, input_json, result_json, created_at_ms, "
    "updated_at_ms FROM canvas_job_links WHERE status IN ('queued', 'pending', 'running', 'retrying', 'cancelling') "
    "ORDER BY updated_at_ms ASC, local_task_id ASC";

// A retry re-points the local task to its new job; the first creation, intent and any result stay.
constexpr std::string_view kSaveLink =
    "INSERT INTO canvas_job_links(local_task_id, client_task_id, job_id, intent, status, attempt, input_json, "
    "result_json, created_at_ms, updated_at_ms) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, ?9) "
    "ON CONFLICT(local_task_id) DO UPDATE SET job_id = excluded.job_id, status = excluded.status, "
    "attempt = excluded.attempt, input_json = excluded.input_json, updated_at_ms = excluded.updated_at_ms";

constexpr std::string_view kUpdateLink =
    "UPDATE canvas_job_links SET status=?1, attempt=COALESCE(?2,attempt), result_json=COALESCE(?3,result_json), "
    "updated_at_ms=?4 WHERE job_id=?5";

constexpr std::string_view kSelectCapability =
    "SELECT etag, payload_json, fetched_at_ms FROM canvas_capability_cache WHERE cache_key = ?1";

constexpr std::string_view kSaveCapability =
    "INSERT INTO canvas_capability_cache(cache_key, etag, payload_json, fetched_at_ms) VALUES(?1, ?2, ?3, ?4) "
    "ON CONFLICT(cache_key) DO UPDATE SET etag = excluded.etag, payload_json = excluded.payload_json, "
    "fetched_at_ms = excluded.fetched_at_ms";

// The capability row as stored: the document is JSON text.
struct StoredCapability {
    std::optional<std::string> etag;
    std::string payload_json;
    std::int64_t fetched_at_ms = 0;

    static constexpr auto row_fields() {
        using C = StoredCapability;
        return std::tuple{&C::etag, &C::payload_json, &C::fetched_at_ms};
    }
};

// The job's "attempt" when it is a whole number from 0 to the largest 32-bit value.
std::optional<std::uint32_t> job_attempt(const json_record::Json& job) {
    if (!job.is_object()) return std::nullopt;
    const auto found = job.find("attempt");
    if (found == job.end()) return std::nullopt;
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(value);
        return std::nullopt;
    }
    if (found->is_number_integer()) {
        const auto value = found->get<std::int64_t>();
        if (value >= 0 && value <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(value);
    }
    return std::nullopt;
}

std::string job_status(const json_record::Json& job) {
    return json_record::string_member(job, "status").value_or(std::string(kUnknownStatus));
}

}  // namespace

namespace canvas_job_rows {

StoreResult<std::optional<CanvasJobLink>> canvas_job_link(const TaskStore& store,
                                                          std::string_view local_task_id) {
    return row_mapping::optional_row<CanvasJobLink>(store, kSelectLink, local_task_id);
}

StoreResult<void> save_canvas_job_link(const TaskStore& store, CanvasJobLink link) {
    auto input_json = task_engine::json_text(link.input);
    if (!input_json) return std::unexpected(std::move(input_json.error()));
    return store.write([&](sqlite::Connection& c) -> StoreResult<void> {
        auto done = c.run(kSaveLink, link.local_task_id, link.client_task_id, link.job_id, link.intent, link.status,
                          link.attempt, *input_json, link.created_at_ms, link.updated_at_ms);
        if (!done) return from_sqlite(done);
        return {};
    });
}

StoreResult<void> update_canvas_job_link(const TaskStore& store, std::string_view job_id,
                                         const json_record::Json& job,
                                         const std::optional<json_record::Json>& result) {
    const std::string status = job_status(job);
    const std::optional<std::uint32_t> attempt = job_attempt(job);
    std::optional<std::string> result_json;
    if (result) {
        auto text = task_engine::json_text(*result);
        if (!text) return std::unexpected(std::move(text.error()));
        result_json = std::move(*text);
    }
    return store.write([&](sqlite::Connection& c) -> StoreResult<void> {
        auto done = c.run(kUpdateLink, status, attempt, result_json, clock::now_ms(), job_id);
        if (!done) return from_sqlite(done);
        if (c.changes() == 0)
            return std::unexpected(TaskStoreError::not_found("canvas job", std::string(job_id)));
        return {};
    });
}

StoreResult<std::vector<CanvasJobLink>> recoverable_canvas_job_links(const TaskStore& store) {
    return row_mapping::all_rows<CanvasJobLink>(store, kSelectRecoverable);
}

StoreResult<std::optional<CanvasCapabilityCache>> canvas_capability_cache(const TaskStore& store) {
    return store.read([](sqlite::Connection& c) -> StoreResult<std::optional<CanvasCapabilityCache>> {
        auto stored = row_mapping::optional_row<StoredCapability>(c, kSelectCapability, kCapabilityKey);
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (!*stored) return std::nullopt;
        // A corrupt document is no error: it reads as null and the next fetch replaces it.
        auto payload = json_record::parse((*stored)->payload_json);
        return CanvasCapabilityCache{std::move((*stored)->etag),
                                     payload ? std::move(*payload) : json_record::Json(nullptr),
                                     (*stored)->fetched_at_ms};
    });
}

StoreResult<void> save_canvas_capability_cache(const TaskStore& store, const std::optional<std::string>& etag,
                                               const json_record::Json& payload) {
    auto payload_json = task_engine::json_text(payload);
    if (!payload_json) return std::unexpected(std::move(payload_json.error()));
    return store.write([&](sqlite::Connection& c) -> StoreResult<void> {
        auto done = c.run(kSaveCapability, kCapabilityKey, etag, *payload_json, clock::now_ms());
        if (!done) return from_sqlite(done);
        return {};
    });
}

}  // namespace canvas_job_rows
}  // namespace nuvra
