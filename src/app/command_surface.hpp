#pragma once

#include "ipc/command.hpp"

namespace nuvra {

// Every command of the application, registered with the table.
void register_all_commands(ipc::CommandTable& table);

}  // namespace nuvra
