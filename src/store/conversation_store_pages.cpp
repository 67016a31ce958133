// Conversations and messages: creation, appends, task-card snapshots and the keyset-paged lists.
//
// Each list has two statements, one for the first page and one that continues after a cursor. The
// continuation compares the whole sort key as a row value, which SQLite turns into a seek on the list's
// index, so a page deep in the history costs what the first page costs.

#include <algorithm>
#include <array>
#include <set>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "store/attachment_rows.hpp"
#include "store/conversation_store.hpp"
#include "store/expert_rows.hpp"
#include "store/row_mapping.hpp"

namespace nuvra {

// A message row holds everything but the attachments, which are read by message id.
template <>
struct row_mapping::RowFields<MessageRecord> {
    static constexpr auto fields() {
        using M = MessageRecord;
        return std::tuple{&M::id,      &M::conversation_id, &M::role,    &M::kind,
                          &M::content, &M::status,          &M::task_id, &M::created_at_ms};
    }
};

namespace conversation_store {
namespace {

using attachment_rows::insert_attachment;
using attachment_rows::load_attachments;
using pagination::ConversationCursor;
using pagination::MessageCursor;
using task_engine::Begin;
using task_engine::in_transaction;

constexpr std::string_view kFirstConversations =
    "SELECT id, expert_id, title, last_message_at_ms, unread_count, pinned FROM conversations "
    "WHERE expert_id = ?1 ORDER BY pinned DESC, last_message_at_ms DESC, id DESC LIMIT ?2";
constexpr std::string_view kConversationsAfter =
    "SELECT id, expert_id, title, last_message_at_ms, unread_count, pinned FROM conversations "
    "WHERE expert_id = ?1 AND (pinned, last_message_at_ms, id) < (?2, ?3, ?4) "
    "ORDER BY pinned DESC, last_message_at_ms DESC, id DESC LIMIT ?5";

constexpr std::string_view kFirstMessages =
    "SELECT id, conversation_id, role, kind, content, status, task_id, created_at_ms FROM messages "
    "WHERE conversation_id = ?1 ORDER BY created_at_ms DESC, id DESC LIMIT ?2";
constexpr std::string_view kMessagesAfter =
    "SELECT id, conversation_id, role, kind, content, status, task_id, created_at_ms FROM messages "
    "WHERE conversation_id = ?1 AND (created_at_ms, id) < (?2, ?3) "
    "ORDER BY created_at_ms DESC, id DESC LIMIT ?4";

constexpr std::string_view kInsertMessage =
    "INSERT INTO messages(id, conversation_id, role, kind, content, status, task_id, created_at_ms) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kUpsertTaskCard =
    "INSERT INTO messages(id, conversation_id, role, kind, content, status, task_id, created_at_ms) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT(id) DO UPDATE SET conversation_id = excluded.conversation_id, role = excluded.role, "
    "kind = excluded.kind, content = excluded.content, status = excluded.status, task_id = excluded.task_id, "
    "created_at_ms = excluded.created_at_ms WHERE excluded.created_at_ms >= messages.created_at_ms";
constexpr std::string_view kTouchConversation =
    "UPDATE conversations SET last_message_at_ms = MAX(last_message_at_ms, ?1), updated_at_ms = ?2 WHERE id = ?3";

// Keeps `limit` rows; a further row means there is a next page, named by the last row kept.
template <class Item, class CursorOf>
CursorPage<Item> cut_page(std::vector<Item> rows, std::uint64_t limit, CursorOf cursor_of) {
    CursorPage<Item> page;
    if (rows.size() > limit) {
        rows.resize(limit);
        page.has_more = true;
        page.next_cursor = cursor_of(rows.back());
    }
    page.items = std::move(rows);
    return page;
}

StoreResult<void> touch_conversation(sqlite::Connection& c, std::string_view conversation_id,
                                     std::int64_t message_created_at_ms, std::int64_t now_ms) {
    if (auto done = c.run(kTouchConversation, message_created_at_ms, now_ms, conversation_id); !done)
        return from_sqlite(done);
    if (c.changes() == 0) return std::unexpected(TaskStoreError::not_found("conversation", std::string(conversation_id)));
    return {};
}

// A message goes only to a conversation that exists, of an expert that is not deleted.
StoreResult<void> check_conversation_expert(sqlite::Connection& c, std::string_view conversation_id) {
    auto expert_id =
        row_mapping::optional_row<std::string>(c, "SELECT expert_id FROM conversations WHERE id = ?1", conversation_id);
    if (!expert_id) return std::unexpected(std::move(expert_id.error()));
    if (!*expert_id) return std::unexpected(TaskStoreError::not_found("conversation", std::string(conversation_id)));
    return expert_rows::check_not_deleted(c, **expert_id);
}

// Only a system task card may be replaced by a snapshot: any other message that holds the id stays.
StoreResult<void> check_snapshot_target(sqlite::Connection& c, std::string_view message_id) {
    auto is_card = row_mapping::optional_row<bool>(
        c, "SELECT role = 'system' AND kind = 'task_card' FROM messages WHERE id = ?1", message_id);
    if (!is_card) return std::unexpected(std::move(is_card.error()));
    if (!*is_card) return {};
    if (!**is_card) return std::unexpected(TaskStoreError::invalid_task("invalid internal task snapshot"));
    return {};
}

// The cache states that say a file of the attachment is there.
constexpr std::array<std::string_view, 3> kStatesHoldingAFile{"cached", "thumbnail_ready", "preview_ready"};

// The files of an attachment that says it holds them (cached, or with its thumbnail or preview ready).
std::vector<std::string> held_files(const AttachmentRecord& attachment) {
    std::vector<std::string> files;
    if (!text::one_of(attachment.cache_state, kStatesHoldingAFile)) return files;
    for (const auto* path : {&attachment.local_path, &attachment.preview_path, &attachment.thumbnail_path})
        if (*path) files.push_back(**path);
    return files;
}

// Whether `path` lies below `folder` (given in the same resolved form).
bool below(const std::string& path, const std::string& folder) {
    return !folder.empty() && path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// An attachment just inserted as holding a file keeps none of its files that are not there: each is
// forgotten as the cache clean-up forgets a file it removed. A file of the cache, which a clean-up may
// remove at any moment, is looked at inside the write, so that no clean-up comes between the look and the
// row; any other file was looked at before the write (`missing`), so that a file on a mount that does not
// answer holds up this call alone and never the store's writer.
sqlite::Result<void> forget_missing_files(sqlite::Connection& c, const AttachmentRecord& attachment,
                                          const std::set<std::string>& missing, const std::string& cache_dir) {
    const std::int64_t row = c.last_insert_rowid();
    sqlite::StatementWork work;
    for (const std::string& path : held_files(attachment)) {
        const bool gone = below(path, cache_dir) ? fs::names_nothing(path) : missing.contains(path);
        if (!gone) continue;
        if (auto forgotten = attachment_rows::forget_file_of_row(c, path, row, work); !forgotten) return forgotten;
    }
    return {};
}

template <class Statement>
Statement& bind_message_row(Statement& stmt, const MessageRecord& m) {
    return stmt.bind_all(m.id, m.conversation_id, m.role, m.kind, sqlite::InPlace{m.content}, m.status, m.task_id,
                         m.created_at_ms);
}

}  // namespace

StoreResult<CursorPage<ConversationRecord>> list_conversations(const TaskStore& store, std::string_view expert_id,
                                                               const std::optional<std::string>& cursor,
                                                               std::optional<std::uint64_t> limit) {
    const std::uint64_t page_size = pagination::page_limit(limit, pagination::kDefaultConversationPageLimit);
    std::optional<ConversationCursor> after;
    if (cursor) {
        auto parsed = pagination::parse_conversation_cursor(*cursor);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        after = std::move(*parsed);
    }
    auto rows = store.read([&](sqlite::Connection& c) -> StoreResult<std::vector<ConversationRecord>> {
        auto stmt = c.cached(after ? kConversationsAfter : kFirstConversations);
        if (!stmt) return from_sqlite(stmt);
        if (after) {
            stmt->bind_all(expert_id, std::int64_t{after->pinned ? 1 : 0}, after->last_message_at_ms, after->id,
                           page_size + 1);
        } else {
            stmt->bind_all(expert_id, page_size + 1);
        }
        return row_mapping::all_rows<ConversationRecord>(*stmt);
    });
    if (!rows) return std::unexpected(std::move(rows.error()));
    return cut_page(std::move(*rows), page_size,
                    [](const ConversationRecord& last) { return pagination::conversation_cursor(last); });
}

StoreResult<void> create_conversation(const TaskStore& store, ConversationRecord conversation) {
    if (auto valid = validate_conversation(conversation); !valid) return valid;
    return store.write([record = std::move(conversation)](sqlite::Connection& c) -> StoreResult<void> {
        return in_transaction(c, Begin::Deferred, [&]() -> StoreResult<void> {
            if (auto live = expert_rows::check_not_deleted(c, record.expert_id); !live) return live;
            auto done = c.run(
                "INSERT INTO conversations(id, expert_id, title, last_message_at_ms, unread_count, pinned, "
                "created_at_ms, updated_at_ms) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
                record.id, record.expert_id, sqlite::InPlace{record.title}, record.last_message_at_ms, record.unread_count,
                std::int64_t{record.pinned ? 1 : 0}, clock::now_ms());
            if (!done) return from_sqlite(done);
            return {};
        });
    });
}

StoreResult<PreparedMessage> prepare_message(MessageRecord message, const std::filesystem::path& cache_dir) {
    if (auto valid = validate_message(message); !valid) return std::unexpected(std::move(valid.error()));
    PreparedMessage prepared{.record = std::move(message), .missing = {}, .cache = {}};
    for (AttachmentRecord& attachment : prepared.record.attachments) attachment_rows::resolve_cache_paths(attachment);
    prepared.cache = cache_dir.empty() ? std::string() : fs::resolved_folder_path(cache_dir).native();
    for (const AttachmentRecord& attachment : prepared.record.attachments)
        for (const std::string& path : held_files(attachment))
            if (!below(path, prepared.cache) && fs::names_nothing(path)) prepared.missing.insert(path);
    return prepared;
}

StoreResult<void> append_prepared_message(sqlite::Connection& c, const PreparedMessage& message) {
    const MessageRecord& record = message.record;
    if (auto live = check_conversation_expert(c, record.conversation_id); !live) return live;
    auto stmt = c.cached(kInsertMessage);
    if (!stmt) return from_sqlite(stmt);
    if (auto done = bind_message_row(*stmt, record).run(); !done) return from_sqlite(done);
    for (const AttachmentRecord& attachment : record.attachments) {
        if (auto done = insert_attachment(c, record.id, attachment); !done) return from_sqlite(done);
        if (auto done = forget_missing_files(c, attachment, message.missing, message.cache); !done) return from_sqlite(done);
    }
    return touch_conversation(c, record.conversation_id, record.created_at_ms, clock::now_ms());
}

StoreResult<void> append_message(const TaskStore& store, MessageRecord message,
                                 const std::filesystem::path& cache_dir) {
    auto prepared = prepare_message(std::move(message), cache_dir);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return store.write([prepared = std::move(*prepared)](sqlite::Connection& c) -> StoreResult<void> {
        return in_transaction(c, Begin::Deferred, [&] { return append_prepared_message(c, prepared); });
    });
}

StoreResult<CursorPage<MessageRecord>> list_messages(const TaskStore& store, std::string_view conversation_id,
                                                     const std::optional<std::string>& cursor,
                                                     std::optional<std::uint64_t> limit) {
    const std::uint64_t page_size = pagination::page_limit(limit, pagination::kDefaultMessagePageLimit);
    std::optional<MessageCursor> after;
    if (cursor) {
        auto parsed = pagination::parse_message_cursor(*cursor);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        after = std::move(*parsed);
    }
    // Messages and their attachments are read under one lock, so they come from one state.
    return store.read([&](sqlite::Connection& c) -> StoreResult<CursorPage<MessageRecord>> {
        auto stmt = c.cached(after ? kMessagesAfter : kFirstMessages);
        if (!stmt) return from_sqlite(stmt);
        if (after) {
            stmt->bind_all(conversation_id, after->created_at_ms, after->id, page_size + 1);
        } else {
            stmt->bind_all(conversation_id, page_size + 1);
        }
        auto rows = row_mapping::all_rows<MessageRecord>(*stmt);
        if (!rows) return std::unexpected(std::move(rows.error()));
        auto page = cut_page(std::move(*rows), page_size, [](const MessageRecord& oldest) {
            return pagination::message_cursor(oldest.created_at_ms, oldest.id);
        });
        for (MessageRecord& message : page.items) {
            auto attachments = load_attachments(c, message.id);
            if (!attachments) return std::unexpected(std::move(attachments.error()));
            message.attachments = std::move(*attachments);
        }
        std::ranges::reverse(page.items);
        return page;
    });
}

StoreResult<void> upsert_internal_task_snapshot(const TaskStore& store, const MessageRecord& message) {
    if (auto valid = validate_message(message); !valid) return valid;
    if (message.role != "system" || message.kind != "task_card" || !message.task_id || message.task_id->empty() ||
        !message.attachments.empty())
        return std::unexpected(TaskStoreError::invalid_task("invalid internal task snapshot"));
    return store.write([record = message](sqlite::Connection& c) -> StoreResult<void> {
        return in_transaction(c, Begin::Deferred, [&]() -> StoreResult<void> {
            if (auto live = check_conversation_expert(c, record.conversation_id); !live) return live;
            if (auto target = check_snapshot_target(c, record.id); !target) return target;
            auto stmt = c.cached(kUpsertTaskCard);
            if (!stmt) return from_sqlite(stmt);
            if (auto done = bind_message_row(*stmt, record).run(); !done) return from_sqlite(done);
            // Also when an older snapshot left the stored card as it was.
            return touch_conversation(c, record.conversation_id, record.created_at_ms, clock::now_ms());
        });
    });
}

}  // namespace conversation_store
}  // namespace nuvra
