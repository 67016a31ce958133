#pragma once

// The store operations on experts. An expert row is never removed: deleting an expert clears
// everything it owns and keeps the row as a tombstone with lifecycle "deleted".
//
// The id-only operations first hold the id to the record id rule and fail with InvalidTask
// "invalid expert id" without touching the database; a missing (or, for archive and restore, deleted)
// expert is NotFound "expert".
//
// The reads that take a connection instead of the store run inside a write job (or a read), so that what
// they find and what the same job writes are one step.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/conversation_records.hpp"
#include "store/task_engine.hpp"

namespace nuvra::expert_rows {

// Every expert, whatever its lifecycle, oldest first, ties by id.
StoreResult<std::vector<ExpertRecord>> list_experts(const TaskStore& store);
StoreResult<std::vector<ExpertRecord>> list_experts(sqlite::Connection& connection);

// Inserts a new expert with its own lifecycle, or replaces the texts and status of an existing one
// (keeping its lifecycle and creation time).
StoreResult<void> upsert_expert(const TaskStore& store, const ExpertRecord& expert);

// The stored lifecycle, or nothing when there is no row. The id is used unchecked.
StoreResult<std::optional<std::string>> expert_lifecycle(const TaskStore& store, std::string_view expert_id);
StoreResult<std::optional<std::string>> expert_lifecycle(sqlite::Connection& connection, std::string_view expert_id);

// Inside a job: NotFound "expert" when the row is the "deleted" tombstone, so nothing new is stored for an
// expert that no list shows any more. An expert without a row passes (the caller's foreign key answers).
StoreResult<void> check_not_deleted(sqlite::Connection& connection, std::string_view expert_id);

// "archived" when `archived`, else "active"; a deleted expert is not found.
StoreResult<void> set_expert_archived(const TaskStore& store, std::string_view expert_id, bool archived);

// In one transaction: the expert's canvas job links, tasks, tool calls, grants, execution mode, channel
// binding, deliveries, journal rows and conversations go; the row becomes the "deleted" tombstone.
StoreResult<void> delete_expert_state(const TaskStore& store, std::string_view expert_id);

// Asks `decide` inside one write job and transaction and, when it answers a value, deletes the expert's
// state there as delete_expert_state does; the answer is passed on. Nothing written for the expert can
// fall between the decision and the deletion: it lands before, and the decision sees it, or after, and
// finds the expert deleted.
using ExpertDeletionDecision = std::function<StoreResult<std::optional<std::string>>(sqlite::Connection&)>;
StoreResult<std::optional<std::string>> delete_expert_state_if(const TaskStore& store, std::string_view expert_id,
                                                               const ExpertDeletionDecision& decide);

// Whether the expert has a message in one of its conversations, or a task, tool call, visual work
// state, channel binding or delivery.
StoreResult<bool> expert_has_owned_activity(const TaskStore& store, std::string_view expert_id);
StoreResult<bool> expert_has_owned_activity(sqlite::Connection& connection, std::string_view expert_id);

// For a deleted expert only: removes a channel binding, grants and execution mode that reappeared.
StoreResult<void> purge_deleted_expert_tool_state(const TaskStore& store, std::string_view expert_id);

// The expert pass of start-up: every stored expert in list order, purging the tool state of the
// deleted ones. The first error ends the pass.
StoreResult<void> settle_experts_at_startup(const TaskStore& store);

}  // namespace nuvra::expert_rows
