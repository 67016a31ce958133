#pragma once

// The conversation and message store operations, and the checks of the chat records
// (conversation_records.hpp) they take.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "store/conversation_records.hpp"
#include "store/pagination.hpp"
#include "store/task_engine.hpp"
#include "store/task_store_error.hpp"

namespace nuvra::conversation_store {

// --- record checks: InvalidTask with "invalid expert record", "invalid conversation record",
// "invalid message record" or "invalid attachment record"; the record is never changed.

StoreResult<void> validate_expert(const ExpertRecord& expert);
StoreResult<void> validate_conversation(const ConversationRecord& conversation);
StoreResult<void> validate_message(const MessageRecord& message);

// --- conversations

// One expert's conversations, pinned first, then most recent, ties by larger id. Limit 30 by default.
StoreResult<CursorPage<ConversationRecord>> list_conversations(const TaskStore& store, std::string_view expert_id,
                                                               const std::optional<std::string>& cursor,
                                                               std::optional<std::uint64_t> limit);
// Inserts a new conversation; an existing id or an unknown expert is a Database error, a deleted expert
// NotFound "expert". The record is moved into the write, and its title bound where it stands.
StoreResult<void> create_conversation(const TaskStore& store, ConversationRecord conversation);

// --- messages

// Inserts the message and its attachments and raises the conversation's last-message time, in one
// transaction; a missing conversation row is NotFound "conversation", a conversation of a deleted expert
// NotFound "expert". Attachment local, preview and thumbnail paths are stored resolved
// (attachment_rows::resolved_cache_path). An attachment saved as "cached", "thumbnail_ready" or
// "preview_ready" loses each of those paths that names no file, and its states are recomputed as when
// the cache clean-up forgets a removed file (a missing local file: "metadata_only" and "remote_only"
// with a source, "missing" and "failed" without). A file below `cache_dir` (the cache, whose clean-up may
// remove it meanwhile) is looked at inside the write; any other before it, so that a file on a mount that
// does not answer never holds up the store's writer. The record is moved into the write and its text bound
// where it stands: a long message is held once here, not copied on its way into SQLite.
StoreResult<void> append_message(const TaskStore& store, MessageRecord message,
                                 const std::filesystem::path& cache_dir = {});

// A message checked and made ready to be appended inside another write of the store (a task's end and
// what it delivered, stored as one): its attachment paths resolved, and the files it names outside
// `cache_dir` looked at now, as append_message does.
struct PreparedMessage {
    MessageRecord record;
    std::set<std::string> missing;
    std::string cache;
};
StoreResult<PreparedMessage> prepare_message(MessageRecord message, const std::filesystem::path& cache_dir = {});
// Appends a prepared message on the writer's connection, inside the caller's transaction; the errors of
// append_message, the conversation checked before anything is written.
StoreResult<void> append_prepared_message(sqlite::Connection& c, const PreparedMessage& message);
// A page of one conversation's history, oldest first; the cursor leads to older messages. Limit 50 by default.
StoreResult<CursorPage<MessageRecord>> list_messages(const TaskStore& store, std::string_view conversation_id,
                                                     const std::optional<std::string>& cursor,
                                                     std::optional<std::uint64_t> limit);
// Writes a system task card without attachments, replacing a stored card of the same id unless the
// stored one is newer. An id held by any other kind of message is refused with InvalidTask
// "invalid internal task snapshot"; a missing conversation is NotFound "conversation", one of a deleted
// expert NotFound "expert".
StoreResult<void> upsert_internal_task_snapshot(const TaskStore& store, const MessageRecord& message);

}  // namespace nuvra::conversation_store
