#pragma once

// Whether a legal request's conversation, attachments and source message belong to the expert asking:
// the check before a legal routing, after it on the sources the decision chose, and before a legal
// document is read.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/task_engine.hpp"

namespace nuvra {

inline constexpr std::string_view kLegalConversationNotOwned = "法律任务会话不属于当前员工。";
inline constexpr std::string_view kLegalAttachmentNotOwned = "法律资料不属于当前任务会话，请重新引用目标附件。";
inline constexpr std::string_view kLegalMessageNotOwned = "法律任务引用的原消息不属于当前会话。";

// In one read of the store: the conversation is the expert's; each attachment, in order, belongs to a
// message of the conversation; the message, when given, is a user or assistant message of it. The first
// failure's text; "poisoned lock: another task failed inside" for a poisoned store, or the database
// error's text.
std::expected<void, std::string> validate_legal_resource_ownership(const TaskStore& store,
                                                                   std::string_view expert_id,
                                                                   std::string_view conversation_id,
                                                                   const std::vector<std::string>& attachment_ids,
                                                                   const std::optional<std::string>& source_message_id);

}  // namespace nuvra
