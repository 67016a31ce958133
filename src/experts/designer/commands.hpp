#pragma once

#include "ipc/command.hpp"

namespace nuvra {

// preview_ecommerce_design (asynchronous), restore_ecommerce_design_preview and
// get_ecommerce_designer_profile (synchronous).
void register_ecommerce_designer_commands(ipc::CommandTable& table);

}  // namespace nuvra
