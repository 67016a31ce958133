#pragma once

// The copywriter's short-video capture: the controlled browser opens a Douyin or Xiaohongshu video page
// in the expert's own profile and downloads the real video into the task's capture folder under the
// workspaces; on request a verified copy goes to the desktop. An audited run of
// "nuvra.short_video_capture".

#include <filesystem>
#include <string>
#include <string_view>

#include "ipc/command.hpp"
#include "tools/gated_call.hpp"

namespace nuvra::short_video_capture {

// ASCII letters, digits, "-", "." and "_" kept, every other character "_", cut to 96 characters.
std::string safe_component(std::string_view id);
// workspaces/short-video-captures/<task id's safe component>, or ".../task" when that is empty, "." or "..".
std::filesystem::path capture_folder(const std::filesystem::path& workspaces_dir, std::string_view task_id);
// "short-video-<expert id's safe component>".
std::string profile_id(std::string_view expert_id);

// run_short_video_capture's body.
ipc::Reply run(const ipc::CommandContext& ctx, gated_call::Caller caller, std::string source_url,
               bool save_to_desktop);

}  // namespace nuvra::short_video_capture
