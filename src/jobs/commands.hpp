#pragma once

#include "app/app_state.hpp"
#include "common/thread_pool.hpp"
#include "ipc/command.hpp"

namespace nuvra {

// get_canvas_capabilities and the five canvas assistant commands; all asynchronous.
void register_canvas_commands(ipc::CommandTable& table);

// Fills the capability cache on the blocking pool without waiting for it: nothing happens when nobody
// is signed in, and the outcome is dropped. `force` asks the service even when the cache is fresh.
void refresh_canvas_capabilities_in_background(AppState& state, ThreadPool& blocking_pool, bool force);

}  // namespace nuvra
