#pragma once

// Keyset pagination of the chat lists: the page record, the cursors that continue a list after its
// last row, and the page limits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"
#include "store/conversation_records.hpp"
#include "store/task_store_error.hpp"

namespace nuvra {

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

namespace pagination {

// Keyset cursors: "{created_at_ms}|{id}" for messages, "{0|1}|{last_message_at_ms}|{id}" for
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

}  // namespace pagination
}  // namespace nuvra
