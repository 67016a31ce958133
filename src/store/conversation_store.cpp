// Record checks and keyset cursors of the chat records.

#include "store/conversation_store.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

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

constexpr std::string_view kInvalidCursor = "invalid pagination cursor";

bool valid_attachment(const AttachmentRecord& a) {
    return is_valid_record_id(a.id) && text::one_of(a.kind, kAttachmentKinds) && !text::is_blank(a.name) &&
           !text::is_blank(a.mime_type) && a.size_bytes >= 0 && text::one_of(a.cache_state, kCacheStates) &&
           text::one_of(a.download_status, kDownloadStatuses) && text::one_of(a.load_policy, kLoadPolicies);
}

// An optional sign and one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_decimal_time(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // from_chars takes a minus sign but not a plus sign.
    const std::string_view number = text.front() == '+' ? digits : text;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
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

std::string message_cursor(std::int64_t created_at_ms, std::string_view message_id) {
    return fmt::format("{}|{}", created_at_ms, message_id);
}

std::string conversation_cursor(const ConversationRecord& conversation) {
    return fmt::format("{}|{}|{}", conversation.pinned ? 1 : 0, conversation.last_message_at_ms, conversation.id);
}

StoreResult<MessageCursor> parse_message_cursor(std::string_view cursor) {
    const std::size_t bar = cursor.find('|');
    if (bar == std::string_view::npos || bar == 0) return invalid_task(kInvalidCursor);
    const auto time = parse_decimal_time(cursor.substr(0, bar));
    // The id runs to the end, so a further bar makes it invalid.
    const std::string_view id = cursor.substr(bar + 1);
    if (!time || !is_valid_record_id(id)) return invalid_task(kInvalidCursor);
    return MessageCursor{*time, std::string(id)};
}

StoreResult<ConversationCursor> parse_conversation_cursor(std::string_view cursor) {
    const std::size_t first = cursor.find('|');
    if (first == std::string_view::npos) return invalid_task(kInvalidCursor);
    const std::string_view flag = cursor.substr(0, first);
    if (flag != "0" && flag != "1") return invalid_task(kInvalidCursor);
    const std::size_t second = cursor.find('|', first + 1);
    if (second == std::string_view::npos) return invalid_task(kInvalidCursor);
    const auto time = parse_decimal_time(cursor.substr(first + 1, second - first - 1));
    const std::string_view id = cursor.substr(second + 1);
    if (!time || !is_valid_record_id(id)) return invalid_task(kInvalidCursor);
    return ConversationCursor{flag == "1", *time, std::string(id)};
}

std::uint64_t page_limit(std::optional<std::uint64_t> requested, std::uint64_t fallback) {
    if (!requested) return fallback;
    return std::clamp<std::uint64_t>(*requested, 1, kMaxPageLimit);
}

}  // namespace nuvra::conversation_store
