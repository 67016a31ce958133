#pragma once

#include <string_view>

#include "host/shell.hpp"
#include "ipc/command.hpp"
#include "store/conversation_records.hpp"

namespace nuvra {

// The expert, conversation and message commands of the page: get_experts, save_expert, archive_expert,
// restore_expert, delete_expert, get_conversations, save_conversation, get_messages, save_message,
// save_internal_task_snapshot and get_legacy_task_tool_summary; and renew_task_claims and get_task_claims,
// which tell the pages which of them runs a task. They take the TaskStore (to archive or delete an expert,
// also the ChannelConnectorService; for the claims, the TaskClaims) from the application state. A stored
// message or task card is told to every page (tell_conversation_changed).
void register_conversation_commands(ipc::CommandTable& table);

// Tells every page that a message or a task card of the conversation was stored, by whichever page: the
// event "conversation-changed" ({conversationId}), so that each page showing the conversation shows a
// turn another page begins in it.
void tell_conversation_changed(Shell& shell, std::string_view conversation_id);

// What follows a message stored in a conversation, by a page or by the program's own run: every page is
// told, and the thumbnails of its images and the covers of its videos are made in the background.
void message_stored(const ipc::CommandContext& ctx, const MessageRecord& message);

}  // namespace nuvra
