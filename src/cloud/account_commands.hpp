#pragma once

#include "ipc/command.hpp"

namespace nuvra {

// Sign-in (password, registration, browser ticket, hand-off code), the session watch, teams and child
// accounts, and the cloud data reads, on the managed CloudClient.
void register_cloud_account_commands(ipc::CommandTable& table);

}  // namespace nuvra
