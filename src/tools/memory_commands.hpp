#pragma once

#include "ipc/command.hpp"

namespace nuvra {

// remember_employee_exchange, search_employee_memory, get_memories, delete_memory, clear_memories and
// memory_health; all synchronous.
void register_memory_commands(ipc::CommandTable& table);

}  // namespace nuvra
