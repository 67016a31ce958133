// Canvas job links and the capability document: single-statement jobs on the writer, reads on a
// read connection.

#include "store/canvas_job_rows.hpp"

#include <limits>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "store/row_mapping.hpp"

namespace nuvra {

namespace {

constexpr std::string_view kCapabilityKey = "v1";
constexpr std::string_view kUnknownStatus = "unknown";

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

// A link row as stored: the input and the result are JSON text.
struct StoredLink {
    std::string local_task_id;
    std::string client_task_id;
    std::string job_id;
    std::string intent;
    std::string status;
    std::uint32_t attempt = 1;
    std::string input_json;
    std::optional<std::string> result_json;
    std::int64_t created_at_ms = 0;
    std::int64_t updated_at_ms = 0;

    static constexpr auto row_fields() {
        using L = StoredLink;
        return std::tuple{&L::local_task_id, &L::client_task_id, &L::job_id,     &L::intent,
                          &L::status,        &L::attempt,        &L::input_json, &L::result_json,
                          &L::created_at_ms, &L::updated_at_ms};
    }
};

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

StoreResult<json_record::Json> json_column(int column, std::string_view name, const std::string& text) {
    auto parsed = json_record::parse(text);
    if (!parsed)
        return std::unexpected(TaskStoreError(
            sqlite::Error{0, fmt::format("column {} ({}) does not hold JSON: {}", column, name, parsed.error())}));
    return std::move(*parsed);
}

// The input's error comes before the result's.
StoreResult<CanvasJobLink> link_from_stored(StoredLink stored) {
    auto input = json_column(6, "input_json", stored.input_json);
    if (!input) return std::unexpected(std::move(input.error()));
    std::optional<json_record::Json> result;
    if (stored.result_json) {
        auto parsed = json_column(7, "result_json", *stored.result_json);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        result = std::move(*parsed);
    }
    return CanvasJobLink{std::move(stored.local_task_id),
                         std::move(stored.client_task_id),
                         std::move(stored.job_id),
                         std::move(stored.intent),
                         std::move(stored.status),
                         stored.attempt,
                         std::move(*input),
                         std::move(result),
                         stored.created_at_ms,
                         stored.updated_at_ms};
}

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
    return store.read([local_task_id](sqlite::Connection& c) -> StoreResult<std::optional<CanvasJobLink>> {
        auto stored = row_mapping::optional_row<StoredLink>(c, kSelectLink, local_task_id);
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (!*stored) return std::nullopt;
        return link_from_stored(std::move(**stored));
    });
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
    return store.read([](sqlite::Connection& c) -> StoreResult<std::vector<CanvasJobLink>> {
        auto stmt = row_mapping::query(c, kSelectRecoverable);
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        std::vector<CanvasJobLink> links;
        for (;;) {
            auto stored = row_mapping::next_row<StoredLink>(*stmt);
            if (!stored) return std::unexpected(std::move(stored.error()));
            if (!*stored) return links;
            auto link = link_from_stored(std::move(**stored));
            if (!link) return std::unexpected(std::move(link.error()));
            links.push_back(std::move(*link));
        }
    });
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
