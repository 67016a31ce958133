#pragma once

#include "ipc/command.hpp"

namespace nuvra {

// get_authorized_file_roots, authorize_file_root and revoke_file_root; all synchronous.
void register_file_commands(ipc::CommandTable& table);

}  // namespace nuvra
