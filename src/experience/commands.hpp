#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ipc/command.hpp"
#include "store/task_engine.hpp"

namespace nuvra {

// The ten experience commands: get_experience_settings, stage_experience_candidate,
// record_experience_task_outcome, attach_experience_cloud_job and attach_experience_local_media
// (synchronous); set_experience_settings, record_experience_feedback, record_experience_metric,
// delete_experience_data and claim_experience_collection_window (asynchronous).
void register_experience_commands(ipc::CommandTable& table);

namespace experience_commands {

// The experience agreement the settings update accepts.
inline constexpr std::string_view kAgreementVersion = "2026-08-v2";
// The settings read runs on the thread that delivers the page's call: a stalled network must not hold
// the window for the cloud client's full request time-out.
inline constexpr std::chrono::milliseconds kSettingsReadLimit{15'000};
inline constexpr std::string_view kMediaOutsideText = "经验素材必须来自用户当前任务的托管附件";

// Queues a media file of the task's candidate for sanitising: only a regular file whose canonical path
// lies inside the canonical `drafts_dir` is passed on, by that canonical path. True when it is new.
std::expected<bool, std::string> attach_local_media(const TaskStore& store, const std::filesystem::path& drafts_dir,
                                                    std::string_view task_id, std::string_view source_path,
                                                    std::string_view kind);

}  // namespace experience_commands
}  // namespace nuvra
