#pragma once

#include "ipc/command.hpp"

namespace nuvra {

// route_copywriter_agent (asynchronous) and retire_empty_copywriter_seed_duplicate (synchronous).
void register_copywriter_commands(ipc::CommandTable& table);

}  // namespace nuvra
