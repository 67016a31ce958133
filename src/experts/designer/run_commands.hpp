#pragma once

#include "ipc/command.hpp"

namespace nuvra {

// run_ecommerce_design and recover_ecommerce_design_task (asynchronous); get_ecommerce_design_task,
// get_ecommerce_design_tasks, cancel_ecommerce_design_task and get_completed_ecommerce_design_history
// (synchronous).
void register_designer_run_commands(ipc::CommandTable& table);

}  // namespace nuvra
