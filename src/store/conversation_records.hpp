#pragma once

// The chat data the page and the core exchange: experts, conversations, messages and their
// attachments, each at once a database row, a camelCase JSON record and the value the store
// operations take and return.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"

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

}  // namespace nuvra
