#pragma once

#include "ipc/command.hpp"

namespace nuvra {

// route_legal_agent, create_legal_task, advance_legal_task, complete_legal_task, get_legal_task.
void register_legal_commands(ipc::CommandTable& table);

}  // namespace nuvra
