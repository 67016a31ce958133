#pragma once

#include "ipc/command.hpp"

namespace nuvra {

// The cache and download commands: get_cache_stats, get_local_storage_stats, preview_cache_cleanup,
// set_cache_quota, clean_cache and reset_attachment_download (the local space view); download_document
// and get_document_preview; ensure_image_thumbnail and download_image_original; get_video_playback_source,
// ensure_video_cover, start_video_download, pause_video_download, get_video_download and
// save_video_to_task.
void register_cache_commands(ipc::CommandTable& table);

}  // namespace nuvra
