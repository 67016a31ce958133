#include "store/task_store_error.hpp"

#include <utility>

#include "common/text.hpp"

namespace nuvra {

std::string_view task_status_name(TaskStatus status) { return json_record::enum_name(status); }

std::string to_string(TaskStatus status) { return std::string(task_status_name(status)); }

bool can_transition_to(TaskStatus from, TaskStatus to) {
    using enum TaskStatus;
    switch (from) {
        case Queued: return to == Running || to == Paused || to == Cancelled;
        case Running: return to == WaitingReview || to == Paused || to == Completed || to == Failed || to == Cancelled;
        case WaitingReview: return to == Running || to == Paused || to == Completed || to == Failed || to == Cancelled;
        case Paused: return to == Queued || to == Cancelled;
        case Completed:
        case Failed:
        case Cancelled: return false;
    }
    return false;
}

std::expected<TaskStatus, TaskStoreError> parse_task_status(std::string_view text) {
    if (auto status = json_record::enum_from_name<TaskStatus>(text)) return *status;
    return std::unexpected(TaskStoreError::invalid_stored_status(std::string(text)));
}

TaskStoreError::TaskStoreError(const sqlite::Error& error) : kind_(Kind::Database) {
    message_ = error.message;
    sqlite_code_ = error.code;
}

TaskStoreError TaskStoreError::database(std::string message, int sqlite_code) {
    TaskStoreError error(Kind::Database);
    error.message_ = std::move(message);
    error.sqlite_code_ = sqlite_code;
    return error;
}

TaskStoreError TaskStoreError::invalid_transition(TaskStatus from, TaskStatus to) {
    TaskStoreError error(Kind::InvalidTransition);
    error.from_ = from;
    error.to_ = to;
    return error;
}

TaskStoreError TaskStoreError::invalid_stored_status(std::string text) {
    TaskStoreError error(Kind::InvalidStoredStatus);
    error.message_ = std::move(text);
    return error;
}

TaskStoreError TaskStoreError::not_found(std::string entity, std::string id) {
    TaskStoreError error(Kind::NotFound);
    error.entity_ = std::move(entity);
    error.id_ = std::move(id);
    return error;
}

TaskStoreError TaskStoreError::lock_poisoned() { return TaskStoreError(Kind::LockPoisoned); }

TaskStoreError TaskStoreError::invalid_task(std::string message) {
    TaskStoreError error(Kind::InvalidTask);
    error.message_ = std::move(message);
    return error;
}

TaskStoreError TaskStoreError::writer_stopped() { return TaskStoreError(Kind::WriterStopped); }

TaskStoreError TaskStoreError::writer_response_type() { return TaskStoreError(Kind::WriterResponseType); }

TaskStoreError TaskStoreError::claim_refused(std::string refusal) {
    TaskStoreError error(Kind::ClaimRefused);
    error.message_ = std::move(refusal);
    return error;
}

std::string TaskStoreError::display() const {
    switch (kind_) {
        case Kind::Database: return text::fill("database error: {}", message_);
        case Kind::InvalidTransition:
            return text::fill("invalid task state transition: {} -> {}", task_status_name(from_), task_status_name(to_));
        case Kind::InvalidStoredStatus: return text::fill("invalid stored status: {}", message_);
        case Kind::NotFound: return text::fill("{} not found: {}", entity_, json_record::shown_plain(id_));
        case Kind::LockPoisoned: return "task database lock is poisoned";
        case Kind::InvalidTask: return text::fill("invalid task: {}", message_);
        case Kind::WriterStopped: return "SQLite writer has stopped";
        case Kind::WriterResponseType: return "SQLite writer returned an invalid response";
        case Kind::ClaimRefused: return message_;
    }
    return {};
}

std::string to_string(const TaskStoreError& error) { return error.display(); }

}  // namespace nuvra
