#pragma once

#include "ipc/command.hpp"

namespace nuvra {

// Composer staging (save_chat_attachment, stage_chat_attachments), the file library listing, desktop
// candidates and deletion, and opening or revealing attachments, library items and the data directory.
void register_library_commands(ipc::CommandTable& table);

}  // namespace nuvra
