#pragma once

// An attachment row with the files it names opened once for reading (gated_attachment): the caches read
// and hash only these descriptors, never the stored names again, so what they read is what was checked.

#include <memory>

#include "common/fs.hpp"
#include "store/conversation_records.hpp"

namespace nuvra {

struct OpenedAttachment {
    // The row, each stored path that was opened replaced by where the opened file lies.
    AttachmentRecord row;
    // The regular files the row's paths name; empty where a path names nothing or no regular file, which
    // the caches take as absent.
    std::shared_ptr<const fs::OpenedFile> local;      // local_path
    std::shared_ptr<const fs::OpenedFile> source;     // source_path
    std::shared_ptr<const fs::OpenedFile> preview;    // preview_path
    std::shared_ptr<const fs::OpenedFile> thumbnail;  // thumbnail_path
};

}  // namespace nuvra
