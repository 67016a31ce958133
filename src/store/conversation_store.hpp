#pragma once

// The chat data the page and the core exchange: experts, conversations, messages and their
// attachments, each at once a database row, a camelCase JSON record and the value the store
// operations take and return. Also the keyset cursors that page through conversations and messages,
// the attachment row mapping and the cache index upsert that other row families build on, and the
// conversation and message store operations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"
#include "store/sqlite.hpp"
#include "store/task_engine.hpp"
#include "store/task_store_error.hpp"

namespace nuvra {

namespace conversation_store {
// The lifecycle of an expert that arrives without one: "active".
std::string default_expert_lifecycle();
}  // namespace conversation_store

// An AI employee. `status` is "ready", "busy" or "offline"; `lifecycle` "active", "archived" or "deleted".
struct ExpertRecord {
    std::string id;
    std::string name;
    std::string role;
    std::string description;
    std::string avatar_label;
    std::string status;
    std::string lifecycle = conversation_store::default_expert_lifecycle();

    bool operator==(const ExpertRecord&) const = default;

    static constexpr std::string_view record_name = "ExpertRecord";
    static constexpr auto record_fields() {
        using json_record::field;
        return std::tuple{
            field("id", &ExpertRecord::id),
            field("name", &ExpertRecord::name),
            field("role", &ExpertRecord::role),
            field("description", &ExpertRecord::description),
            field("avatarLabel", &ExpertRecord::avatar_label),
            field("status", &ExpertRecord::status),
            field("lifecycle", &ExpertRecord::lifecycle,
                  json_record::defaulted([] { return conversation_store::default_expert_lifecycle(); })),
        };
    }
};

// One conversation with an expert. The row's created/updated times are not part of the record.
struct ConversationRecord {
    std::string id;
    std::string expert_id;
    std::string title;
    std::int64_t last_message_at_ms = 0;
    std::uint32_t unread_count = 0;
    bool pinned = false;

    bool operator==(const ConversationRecord&) const = default;

    static constexpr std::string_view record_name = "ConversationRecord";
    static constexpr auto record_fields() {
        using json_record::field;
        return std::tuple{
            field("id", &ConversationRecord::id),
            field("expertId", &ConversationRecord::expert_id),
            field("title", &ConversationRecord::title),
            field("lastMessageAtMs", &ConversationRecord::last_message_at_ms),
            field("unreadCount", &ConversationRecord::unread_count),
            field("pinned", &ConversationRecord::pinned),
        };
    }
};

// A file attached to a message. The field order is also the column order of every attachment SELECT
// and INSERT. `cache_state`, `download_status` and `load_policy` have no CHECK list in the schema:
// validate_message is their only guard.
struct AttachmentRecord {
    std::string id;
    std::optional<std::string> message_id;
    std::string kind;
    std::string name;
    std::string mime_type;
    std::int64_t size_bytes = 0;
    std::optional<std::string> source_url;
    std::optional<std::string> asset_id;
    std::optional<std::string> object_key;
    std::optional<std::string> source_path;
    std::optional<std::string> local_path;
    std::optional<std::string> preview_path;
    std::optional<std::string> thumbnail_path;
    std::optional<std::string> sha256;
    std::string cache_state;
    std::string download_status;
    std::string load_policy;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::uint64_t> duration_ms;
    bool pinned = false;
    std::int64_t created_at_ms = 0;
    std::optional<std::int64_t> last_accessed_at_ms;
    std::optional<std::int64_t> checksum_verified_at_ms;

    bool operator==(const AttachmentRecord&) const = default;

    static constexpr std::string_view record_name = "AttachmentRecord";
    static constexpr auto record_fields() {
        using json_record::field;
        using A = AttachmentRecord;
        return std::tuple{
            field("id", &A::id),
            field("messageId", &A::message_id),
            field("kind", &A::kind),
            field("name", &A::name),
            field("mimeType", &A::mime_type),
            field("sizeBytes", &A::size_bytes),
            field("sourceUrl", &A::source_url),
            field("assetId", &A::asset_id),
            field("objectKey", &A::object_key),
            field("sourcePath", &A::source_path),
            field("localPath", &A::local_path),
            field("previewPath", &A::preview_path),
            field("thumbnailPath", &A::thumbnail_path),
            field("sha256", &A::sha256),
            field("cacheState", &A::cache_state),
            field("downloadStatus", &A::download_status),
            field("loadPolicy", &A::load_policy),
            field("width", &A::width),
            field("height", &A::height),
            field("durationMs", &A::duration_ms),
            field("pinned", &A::pinned),
            field("createdAtMs", &A::created_at_ms),
            field("lastAccessedAtMs", &A::last_accessed_at_ms),
            field("checksumVerifiedAtMs", &A::checksum_verified_at_ms),
        };
    }
};

// One chat message with its attachments.
struct MessageRecord {
    std::string id;
    std::string conversation_id;
    std::string role;
    std::string kind;
    std::string content;
    std::string status;
    std::optional<std::string> task_id;  // required (non-empty) for a "task_card"
    std::int64_t created_at_ms = 0;
    std::vector<AttachmentRecord> attachments;

    bool operator==(const MessageRecord&) const = default;

    static constexpr std::string_view record_name = "MessageRecord";
    static constexpr auto record_fields() {
        using json_record::field;
        using M = MessageRecord;
        return std::tuple{
            field("id", &M::id),
            field("conversationId", &M::conversation_id),
            field("role", &M::role),
            field("kind", &M::kind),
            field("content", &M::content),
            field("status", &M::status),
            field("taskId", &M::task_id),
            field("createdAtMs", &M::created_at_ms),
            field("attachments", &M::attachments),
        };
    }
};

// One page of a keyset-paged list. `next_cursor` names the page's last row in query order and is
// present exactly when `has_more` is true.
template <class Item>
struct CursorPage {
    std::vector<Item> items;
    std::optional<std::string> next_cursor;
    bool has_more = false;

    bool operator==(const CursorPage&) const = default;

    static constexpr std::string_view record_name = "CursorPage";
    static constexpr auto record_fields() {
        using json_record::field;
        return std::tuple{field("items", &CursorPage::items), field("nextCursor", &CursorPage::next_cursor),
                          field("hasMore", &CursorPage::has_more)};
    }
};

// One cache file to enter into the cache index.
struct CacheIndexRecord {
    std::string content_sha256;
    std::string category;
    std::string path;
    std::int64_t size_bytes = 0;

    bool operator==(const CacheIndexRecord&) const = default;
};

namespace conversation_store {

// --- record checks: InvalidTask with "invalid expert record", "invalid conversation record",
// "invalid message record" or "invalid attachment record"; the record is never changed.

StoreResult<void> validate_expert(const ExpertRecord& expert);
StoreResult<void> validate_conversation(const ConversationRecord& conversation);
StoreResult<void> validate_message(const MessageRecord& message);

// --- keyset cursors: "{created_at_ms}|{id}" for messages, "{0|1}|{last_message_at_ms}|{id}" for
// conversations. Malformed text gives InvalidTask "invalid pagination cursor".

struct MessageCursor {
    std::int64_t created_at_ms = 0;
    std::string id;
    bool operator==(const MessageCursor&) const = default;
};

struct ConversationCursor {
    bool pinned = false;
    std::int64_t last_message_at_ms = 0;
    std::string id;
    bool operator==(const ConversationCursor&) const = default;
};

std::string message_cursor(std::int64_t created_at_ms, std::string_view message_id);
std::string conversation_cursor(const ConversationRecord& conversation);
StoreResult<MessageCursor> parse_message_cursor(std::string_view cursor);
StoreResult<ConversationCursor> parse_conversation_cursor(std::string_view cursor);

inline constexpr std::uint64_t kDefaultMessagePageLimit = 50;
inline constexpr std::uint64_t kDefaultConversationPageLimit = 30;
inline constexpr std::uint64_t kMaxPageLimit = 100;

// The default when absent; otherwise clamped to 1..100.
std::uint64_t page_limit(std::optional<std::uint64_t> requested, std::uint64_t fallback);

// --- attachment rows and the cache index. These run on the caller's connection (inside a read or a
// write job) and return SQLite's own errors.

// The 24 attachment columns in record order, for every SELECT whose rows become AttachmentRecords.
inline constexpr std::string_view kAttachmentColumns =
    "id, message_id, kind, name, mime_type, size_bytes, source_url, asset_id, object_key, source_path, "
    "local_path, preview_path, thumbnail_path, sha256, cache_state, download_status, load_policy, width, "
    "height, duration_ms, pinned, created_at_ms, last_accessed_at_ms, checksum_verified_at_ms";

// Maps a row whose columns are kAttachmentColumns, by position.
sqlite::Result<AttachmentRecord> attachment_from_row(const sqlite::Statement& row);
// Inserts one attachment under `message_id` (not the record's own messageId); no conflict clause.
sqlite::Result<void> insert_attachment(sqlite::Connection& connection, std::string_view message_id,
                                       const AttachmentRecord& attachment);
// A message's attachments, oldest first, ties by id.
sqlite::Result<std::vector<AttachmentRecord>> load_attachments(sqlite::Connection& connection,
                                                               std::string_view message_id);

// The stored form of a cache or library path: "\\?\UNC\x" becomes "\\x", "\\?\x" becomes "x".
std::string canonical_cache_path(std::string_view path);
// The verbatim-prefixed form of a canonical path.
std::string verbatim_cache_path(std::string_view canonical);

// Enters a cache file: drops every other entry holding the same path (compared through SQLite's lower
// function, with and without the verbatim prefix), then inserts or moves the entry of (content, category).
sqlite::Result<void> upsert_cache_index_record(sqlite::Connection& connection, std::string_view content_sha256,
                                               std::string_view category, std::string_view path,
                                               std::int64_t size_bytes, std::int64_t now_ms);

// --- conversations

// One expert's conversations, pinned first, then most recent, ties by larger id. Limit 30 by default.
StoreResult<CursorPage<ConversationRecord>> list_conversations(const TaskStore& store, std::string_view expert_id,
                                                               const std::optional<std::string>& cursor,
                                                               std::optional<std::uint64_t> limit);
// Inserts a new conversation; an existing id or an unknown expert is a Database error.
StoreResult<void> create_conversation(const TaskStore& store, const ConversationRecord& conversation);

// --- messages

// Inserts the message and its attachments and raises the conversation's last-message time, in one
// transaction; a missing conversation row is NotFound "conversation".
StoreResult<void> append_message(const TaskStore& store, const MessageRecord& message);
// A page of one conversation's history, oldest first; the cursor leads to older messages. Limit 50 by default.
StoreResult<CursorPage<MessageRecord>> list_messages(const TaskStore& store, std::string_view conversation_id,
                                                     const std::optional<std::string>& cursor,
                                                     std::optional<std::uint64_t> limit);
// Writes a system task card without attachments, replacing a stored card of the same id unless the
// stored one is newer. An id held by any other kind of message is refused with InvalidTask
// "invalid internal task snapshot".
StoreResult<void> upsert_internal_task_snapshot(const TaskStore& store, const MessageRecord& message);

}  // namespace conversation_store
}  // namespace nuvra
