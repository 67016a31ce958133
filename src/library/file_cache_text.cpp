// Previews of plain text and PDF documents.

#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "library/file_cache.hpp"

namespace nuvra::file_cache {

namespace stdfs = std::filesystem;

FileCacheResult<DocumentPreview> preview_text_with_limit(const fs::OpenedFile& file, std::string title,
                                                         std::size_t limit) {
    // A character takes at most four bytes: the first limit + 1 characters lie within (limit + 1) × 4
    // bytes, whole, so a file cut there keeps the same preview and still shows whether more follows.
    const std::size_t look = limit >= SIZE_MAX / 4 - 1 ? SIZE_MAX : (limit + 1) * 4;
    auto bytes = fs::read_prefix(file.fd, look);
    if (!bytes) return std::unexpected(FileCacheError::io(bytes.error().code));
    auto [text, truncated] = truncate_text_with_limit(text::lossy_utf8(*bytes), limit);
    return DocumentPreview{PreviewKind::Text, std::move(title), std::move(text), {}, truncated};
}

namespace {

// Poppler reports damaged files on stderr by default; the preview answers with its own message instead.
void quiet_poppler() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

}  // namespace

FileCacheResult<DocumentPreview> preview_pdf_with_limits(const fs::OpenedFile& file, std::string title,
                                                         std::size_t page_limit, std::size_t limit) {
    quiet_poppler();
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(file.reopen_path()));
    if (!document) return std::unexpected(FileCacheError::parse("the file is no readable PDF document"));
    if (document->is_locked()) return std::unexpected(FileCacheError::parse("the PDF document is encrypted"));

    const int pages = document->pages();
    const std::size_t kept = std::min<std::size_t>(static_cast<std::size_t>(std::max(pages, 0)), page_limit);
    std::string text;
    for (std::size_t index = 0; index < kept; ++index) {
        std::unique_ptr<poppler::page> page(document->create_page(static_cast<int>(index)));
        if (!page) return std::unexpected(FileCacheError::parse(fmt::format("PDF page {} cannot be read", index + 1)));
        const poppler::byte_array utf8 =
            page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        if (index > 0 && !text.empty() && text.back() != '\n') text.push_back('\n');
        text.append(utf8.data(), utf8.size());
        // Once the kept text is longer than the limit, later pages cannot change the preview.
        if (text.size() > limit * 4) break;
    }
    auto [kept_text, cut] = truncate_text_with_limit(std::move(text), limit);
    const bool truncated = cut || static_cast<std::size_t>(std::max(pages, 0)) > page_limit;
    return DocumentPreview{PreviewKind::Pdf, std::move(title), std::move(kept_text), {}, truncated};
}

}  // namespace nuvra::file_cache
