#pragma once

// An attachment row with its files opened the way the attachment gate opens them (fs::open_regular), for
// tests of the caches, which read only opened files. No place is checked here; a path that names no
// regular file stays unopened, as the gate leaves it.

#include <memory>
#include <optional>
#include <string>

#include "common/fs.hpp"
#include "library/opened_attachment.hpp"

namespace nuvra::test {

inline std::shared_ptr<const fs::OpenedFile> open_stored(const std::optional<std::string>& path) {
    if (!path || path->empty()) return nullptr;
    auto file = fs::open_regular(*path);
    return file ? std::make_shared<const fs::OpenedFile>(std::move(*file)) : nullptr;
}

inline OpenedAttachment opened(const AttachmentRecord& row) {
    return OpenedAttachment{row, open_stored(row.local_path), open_stored(row.source_path),
                            open_stored(row.preview_path), open_stored(row.thumbnail_path)};
}

}  // namespace nuvra::test
