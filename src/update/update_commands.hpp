#pragma once

#include "ipc/command.hpp"

namespace nuvra {

// get_update_config, check_for_update, stage_update_package, build_update_install_plan and
// check_simple_update.
void register_update_commands(ipc::CommandTable& table);

}  // namespace nuvra
