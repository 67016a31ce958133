#pragma once

#include "ipc/command.hpp"

namespace nuvra {

// get_authorized_file_roots, authorize_file_root and revoke_file_root (synchronous); run_file_tool and
// run_data_tool (asynchronous), each one gated call of a file or data tool; run_api_read (asynchronous), one
// gated read of a public HTTPS API.
void register_file_commands(ipc::CommandTable& table);

}  // namespace nuvra
