#pragma once

#include "ipc/command.hpp"

namespace nuvra {

// The copywriter's commands: route_copywriter_agent (asynchronous) and
// retire_empty_copywriter_seed_duplicate (synchronous); its own tools fetch_douyin_hot_topic_search and
// fetch_douyin_hot_topic_videos and run_short_video_capture (asynchronous, audited), save_xiaohongshu_text,
// save_xiaohongshu_material_package and save_short_video_material_package (synchronous, skill-switched).
void register_copywriter_commands(ipc::CommandTable& table);

}  // namespace nuvra
