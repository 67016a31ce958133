#include "experts/legal/ownership.hpp"

#include "store/row_mapping.hpp"

namespace nuvra {

namespace {

constexpr std::string_view kConversationOwned =
    "SELECT EXISTS(SELECT 1 FROM conversations WHERE id=?1 AND expert_id=?2)";
constexpr std::string_view kAttachmentOwned =
    "SELECT EXISTS(SELECT 1 FROM attachments a JOIN messages m ON m.id=a.message_id\n"
    "             WHERE a.id=?1 AND m.conversation_id=?2)";
constexpr std::string_view kMessageOwned =
    "SELECT EXISTS(SELECT 1 FROM messages WHERE id=?1 AND conversation_id=?2 AND role IN ('user','assistant'))";

// What the read found: nothing wrong, or the refusal.
using Finding = std::optional<std::string_view>;

}  // namespace

std::expected<void, std::string> validate_legal_resource_ownership(const TaskStore& store,
                                                                   std::string_view expert_id,
                                                                   std::string_view conversation_id,
                                                                   const std::vector<std::string>& attachment_ids,
                                                                   const std::optional<std::string>& source_message_id) {
    auto found = store.read([&](sqlite::Connection& c) -> StoreResult<Finding> {
        auto conversation = row_mapping::one_row<bool>(c, kConversationOwned, conversation_id, expert_id);
        if (!conversation) return std::unexpected(std::move(conversation.error()));
        if (!*conversation) return Finding(kLegalConversationNotOwned);
        for (const std::string& attachment_id : attachment_ids) {
            auto attachment = row_mapping::one_row<bool>(c, kAttachmentOwned, attachment_id, conversation_id);
            if (!attachment) return std::unexpected(std::move(attachment.error()));
            if (!*attachment) return Finding(kLegalAttachmentNotOwned);
        }
        if (source_message_id) {
            auto message = row_mapping::one_row<bool>(c, kMessageOwned, *source_message_id, conversation_id);
            if (!message) return std::unexpected(std::move(message.error()));
            if (!*message) return Finding(kLegalMessageNotOwned);
        }
        return Finding();
    });
    if (!found) {
        if (found.error().kind() == TaskStoreError::Kind::LockPoisoned)
            return std::unexpected(std::string("poisoned lock: another task failed inside"));
        return std::unexpected(found.error().display());
    }
    if (*found) return std::unexpected(std::string(**found));
    return {};
}

}  // namespace nuvra
