#pragma once

#include "experts/store_manager/errors.hpp"
#include "ipc/command.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {

// route_store_manager_agent and resolve_store_manager_category; both asynchronous.
void register_store_manager_commands(ipc::CommandTable& table);

namespace store_manager_agent {

// The tool error of a failed route: the error's text as message and user message, the code and retry
// flag by its kind (and, for a cloud error, by the cloud error's kind and status).
ToolError route_tool_error(const StoreManagerAgentError& error);

}  // namespace store_manager_agent
}  // namespace nuvra
