#pragma once

#include "experts/visual/errors.hpp"
#include "ipc/command.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {

// route_visual_agent (asynchronous); save_visual_work_state, get_visual_work_state and
// clear_visual_work_state (synchronous).
void register_visual_commands(ipc::CommandTable& table);

// The audit error of a failed visual route: its text, and the code and retry flag of its kind.
ToolError visual_route_tool_error(const VisualAgentError& error);

}  // namespace nuvra
