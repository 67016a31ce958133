#pragma once

#include <expected>
#include <functional>
#include <string>

#include "ipc/command.hpp"

namespace nuvra {

// get_update_config, check_for_update, stage_update_package, build_update_install_plan,
// check_simple_update, download_simple_update, get_simple_download_status, install_simple_update,
// apply_simple_source_update, last_simple_update_result and acknowledge_update_startup.
void register_update_commands(ipc::CommandTable& table);

namespace update_commands {

// Fails while any task is running.
std::expected<void, std::string> ensure_idle(const AppState& state);
// After a handed-over install: stops the channel connectors and module sidecars, then exits with 0.
void after_install(AppState& state, const std::function<void(int)>& exit_process);

}  // namespace update_commands

}  // namespace nuvra
