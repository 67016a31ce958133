#pragma once

#include "ipc/command.hpp"

namespace nuvra {

// route_store_manager_agent and resolve_store_manager_category; both asynchronous.
void register_store_manager_commands(ipc::CommandTable& table);

}  // namespace nuvra
