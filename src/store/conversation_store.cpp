// Record checks of the chat records.

#include "store/conversation_store.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"

namespace nuvra::conversation_store {
namespace {

using task_engine::is_valid_record_id;

constexpr std::array<std::string_view, 3> kExpertStatuses{"ready", "busy", "offline"};
constexpr std::array<std::string_view, 3> kExpertLifecycles{"active", "archived", "deleted"};
constexpr std::array<std::string_view, 4> kMessageRoles{"user", "assistant", "system", "tool"};
constexpr std::array<std::string_view, 8> kMessageKinds{"text",  "image",       "video",     "audio",
                                                        "file",  "tool_result", "task_card", "system_event"};
constexpr std::array<std::string_view, 3> kMessageStatuses{"sending", "sent", "failed"};
constexpr std::array<std::string_view, 4> kAttachmentKinds{"image", "video", "audio", "file"};
constexpr std::array<std::string_view, 8> kCacheStates{"stale",       "cached",        "failed",
                                                       "missing",     "downloading",   "metadata_only",
                                                       "preview_ready", "thumbnail_ready"};
constexpr std::array<std::string_view, 6> kDownloadStatuses{"queued",   "paused",      "failed",
                                                            "complete", "remote_only", "downloading"};
constexpr std::array<std::string_view, 4> kLoadPolicies{"preview", "metadata", "thumbnail", "full_on_demand"};

bool valid_attachment(const AttachmentRecord& a) {
    return is_valid_record_id(a.id) && text::one_of(a.kind, kAttachmentKinds) && !text::is_blank(a.name) &&
           !text::is_blank(a.mime_type) && a.size_bytes >= 0 && text::one_of(a.cache_state, kCacheStates) &&
           text::one_of(a.download_status, kDownloadStatuses) && text::one_of(a.load_policy, kLoadPolicies);
}

}  // namespace

std::string default_expert_lifecycle() { return "active"; }

StoreResult<void> validate_expert(const ExpertRecord& expert) {
    if (!is_valid_record_id(expert.id) || text::is_blank(expert.name) || text::is_blank(expert.role) ||
        !text::one_of(expert.status, kExpertStatuses) || !text::one_of(expert.lifecycle, kExpertLifecycles))
        return invalid_task("invalid expert record");
    return {};
}

StoreResult<void> validate_conversation(const ConversationRecord& conversation) {
    if (!is_valid_record_id(conversation.id) || !is_valid_record_id(conversation.expert_id) ||
        text::is_blank(conversation.title) || conversation.last_message_at_ms < 0)
        return invalid_task("invalid conversation record");
    return {};
}

StoreResult<void> validate_message(const MessageRecord& message) {
    constexpr std::string_view kInvalidMessage = "invalid message record";
    if (!is_valid_record_id(message.id) || !is_valid_record_id(message.conversation_id))
        return invalid_task(kInvalidMessage);
    if (!text::one_of(message.role, kMessageRoles) || !text::one_of(message.kind, kMessageKinds) ||
        !text::one_of(message.status, kMessageStatuses))
        return invalid_task(kInvalidMessage);
    // White space counts as content here: only an absent or empty task id is refused.
    if (message.kind == "task_card" && (!message.task_id || message.task_id->empty()))
        return invalid_task(kInvalidMessage);
    if (message.created_at_ms < 0) return invalid_task(kInvalidMessage);
    if (!std::ranges::all_of(message.attachments, valid_attachment))
        return invalid_task("invalid attachment record");
    return {};
}

}  // namespace nuvra::conversation_store
