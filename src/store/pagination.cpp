// Keyset cursors and page limits of the chat lists.

#include "store/pagination.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "store/task_engine.hpp"

namespace nuvra::pagination {
namespace {

using task_engine::is_valid_record_id;

constexpr std::string_view kInvalidCursor = "invalid pagination cursor";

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

}  // namespace nuvra::pagination
