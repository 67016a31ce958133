#pragma once

#include "experts/legal/legal_agent.hpp"
#include "ipc/command.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {

// route_legal_agent, get_legal_document_preview, create_legal_task, advance_legal_task, complete_legal_task,
// get_legal_task.
void register_legal_commands(ipc::CommandTable& table);

// The audit error of a failed legal routing: its code by the failure's kind, never retryable.
ToolError legal_route_tool_error(const LegalAgentError& error);

}  // namespace nuvra
