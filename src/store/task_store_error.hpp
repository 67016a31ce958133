#pragma once

// The status that tasks and steps share, and the one error type of every task store operation.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/errors.hpp"
#include "common/json_record.hpp"
#include "store/sqlite.hpp"

namespace nuvra {

// Stored and shown by these exact lower-case names; the numbering is the declaration order.
enum class TaskStatus : std::uint8_t { Queued, Running, WaitingReview, Paused, Completed, Failed, Cancelled };

inline constexpr std::array<TaskStatus, 7> kAllTaskStatuses{
    TaskStatus::Queued,    TaskStatus::Running, TaskStatus::WaitingReview, TaskStatus::Paused,
    TaskStatus::Completed, TaskStatus::Failed,  TaskStatus::Cancelled};

std::string_view task_status_name(TaskStatus status);
std::string to_string(TaskStatus status);

// Whether the status table allows `from` to move to `to`. No status moves to itself.
bool can_transition_to(TaskStatus from, TaskStatus to);

class TaskStoreError;

// Exactly the seven names: no trimming, no case folding; anything else is InvalidStoredStatus.
std::expected<TaskStatus, TaskStoreError> parse_task_status(std::string_view text);

class TaskStoreError {
public:
    enum class Kind : std::uint8_t {
        Database,            // the SQLite (or operating-system) error's own text
        InvalidTransition,   // from, to
        InvalidStoredStatus, // the stored text
        NotFound,            // entity ("task", "task step", …), id
        LockPoisoned,
        InvalidTask,         // a short English message
        WriterStopped,
        WriterResponseType,
        ClaimRefused,        // the claim fence's refusal, as it stands
    };

    // Any SQLite failure is a Database error carrying SQLite's text. Implicit, so that
    // `return std::unexpected(sqlite_result.error());` works in a function returning StoreResult.
    TaskStoreError(const sqlite::Error& error);

    static TaskStoreError database(std::string message, int sqlite_code = 0);
    static TaskStoreError invalid_transition(TaskStatus from, TaskStatus to);
    static TaskStoreError invalid_stored_status(std::string text);
    static TaskStoreError not_found(std::string entity, std::string id);
    static TaskStoreError lock_poisoned();
    static TaskStoreError invalid_task(std::string message);
    static TaskStoreError writer_stopped();
    static TaskStoreError writer_response_type();
    // A write made for a call whose claim another page has taken over since.
    static TaskStoreError claim_refused(std::string refusal);

    Kind kind() const { return kind_; }
    // Database: SQLite's text; InvalidStoredStatus: the text found; InvalidTask: the message;
    // ClaimRefused: the refusal.
    const std::string& message() const { return message_; }
    const std::string& entity() const { return entity_; }  // NotFound
    const std::string& id() const { return id_; }          // NotFound
    TaskStatus from() const { return from_; }              // InvalidTransition
    TaskStatus to() const { return to_; }                  // InvalidTransition
    int sqlite_code() const { return sqlite_code_; }       // Database; 0 when not from SQLite

    // The text callers show, e.g. "task step not found: s-1".
    std::string display() const;

    bool operator==(const TaskStoreError&) const = default;

private:
    explicit TaskStoreError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string message_;
    std::string entity_;
    std::string id_;
    TaskStatus from_ = TaskStatus::Queued;
    TaskStatus to_ = TaskStatus::Queued;
    int sqlite_code_ = 0;
};

std::string to_string(const TaskStoreError& error);

// An InvalidTask error with `message`, for `return invalid_task("...");`.
inline std::unexpected<TaskStoreError> invalid_task(std::string_view message) {
    return std::unexpected(TaskStoreError::invalid_task(std::string(message)));
}

template <class T>
using StoreResult = std::expected<T, TaskStoreError>;

// Converts the SQLite error of a failed call into the store's error, for `return from_sqlite(result);`.
template <class T>
std::unexpected<TaskStoreError> from_sqlite(sqlite::Result<T>& result) {
    return std::unexpected(TaskStoreError(result.error()));
}


}  // namespace nuvra

template <>
struct nuvra::json_record::EnumTraits<nuvra::TaskStatus> {
    static constexpr std::array<std::string_view, 7> names{"queued",    "running", "waiting_review", "paused",
                                                           "completed", "failed",  "cancelled"};
};
