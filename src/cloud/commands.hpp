#pragma once

#include "ipc/command.hpp"

namespace nuvra {

// get_cloud_session, has_cloud_session, cloud_logout and get_cloud_account, on the managed CloudClient.
void register_cloud_session_commands(ipc::CommandTable& table);

}  // namespace nuvra
