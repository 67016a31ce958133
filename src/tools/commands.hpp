#pragma once

#include "ipc/command.hpp"

namespace nuvra {

// set_tool_grant, get_granted_tools, get_execution_mode, set_execution_mode, run_system_status_tool and
// validate_employee_execution; all synchronous.
void register_tool_commands(ipc::CommandTable& table);

}  // namespace nuvra
