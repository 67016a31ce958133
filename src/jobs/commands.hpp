#pragma once

#include "common/thread_pool.hpp"
#include "core/app_state.hpp"
#include "ipc/command.hpp"

namespace nuvra {

// get_canvas_capabilities and the five canvas assistant commands; all asynchronous.
void register_canvas_commands(ipc::CommandTable& table);

// The canvas job commands: upload_canvas_asset, the gated run_canvas_job, the four job calls, the
// result download (all asynchronous) and the two synchronous link reads.
void register_canvas_job_commands(ipc::CommandTable& table);

// run_video_job (gated), get_video_job and download_video_result; all asynchronous.
void register_video_job_commands(ipc::CommandTable& table);

// Fills the capability cache on the blocking pool without waiting for it: nothing happens when nobody
// is signed in, and the outcome is dropped. `force` asks the service even when the cache is fresh.
void refresh_canvas_capabilities_in_background(AppState& state, ThreadPool& blocking_pool, bool force);

}  // namespace nuvra
