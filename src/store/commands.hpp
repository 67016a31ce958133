#pragma once

#include "ipc/command.hpp"

namespace nuvra {

// The expert, conversation and message commands of the page: get_experts, save_expert, archive_expert,
// restore_expert, delete_expert, get_conversations, save_conversation, get_messages, save_message,
// save_internal_task_snapshot and get_legacy_task_tool_summary. They take the TaskStore (and, to
// archive or delete an expert, the ChannelConnectorService) from the application state.
void register_conversation_commands(ipc::CommandTable& table);

}  // namespace nuvra
