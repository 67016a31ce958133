#include "library/file_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/http.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "library/attachments.hpp"

namespace nuvra {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kWriteChunk = 131'072;  // 128 KiB

std::string_view kind_name(FileCacheError::Kind kind) {
    using K = FileCacheError::Kind;
    switch (kind) {
        case K::NotFile: return "NotFile";
        case K::SourceMissing: return "SourceMissing";
        case K::SourceExpired: return "SourceExpired";
        case K::SourceTooLarge: return "SourceTooLarge";
        case K::UnsupportedPreview: return "UnsupportedPreview";
        case K::InvalidSource: return "InvalidSource";
        case K::Parse: return "Parse";
        case K::Io: return "Io";
        case K::Http: return "Http";
    }
    return "?";
}

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

// ---------------------------------------------------------------- errors

std::string FileCacheError::display() const {
    switch (kind_) {
        case Kind::NotFile: return "attachment is not a document";
        case Kind::SourceMissing: return "document source is unavailable";
        case Kind::SourceExpired: return "document source URL has expired";
        case Kind::SourceTooLarge: return "document exceeds the 1GB cache limit";
        case Kind::UnsupportedPreview: return fmt::format("preview is unsupported for {}", detail_);
        case Kind::InvalidSource: return fmt::format("invalid document source: {}", json_record::shown_plain(detail_));
        case Kind::Parse: return fmt::format("document preview failed: {}", detail_);
        case Kind::Io: return fmt::format("document cache I/O error: {}", detail_);
        case Kind::Http: return fmt::format("document download failed: {}", detail_);
    }
    return detail_;
}

std::string FileCacheError::debug() const {
    if (detail_.empty()) return std::string(kind_name(kind_));
    return fmt::format("{}({})", kind_name(kind_), detail_);
}

// ---------------------------------------------------------------- shared helpers

namespace file_cache {

stdfs::path object_path(const stdfs::path& objects_dir, std::string_view sha256) {
    return objects_dir / std::string(sha256.substr(0, 2)) / std::string(sha256);
}

stdfs::path staging_path(const stdfs::path& temp_dir, std::string_view prefix) {
    return staging_path(temp_dir, prefix, TEMP_SEQUENCE, "part");
}

stdfs::path staging_path(const stdfs::path& temp_dir, std::string_view prefix, std::atomic<std::uint64_t>& sequence,
                         std::string_view extension) {
    const std::uint64_t value = sequence.fetch_add(1, std::memory_order_seq_cst);
    return temp_dir / fmt::format("{}-{}-{}.{}", prefix, ::getpid(), value, extension);
}

std::expected<void, std::error_code> commit_staged_file(const stdfs::path& staged, const stdfs::path& target) {
    // Never over an existing object: the same name means the same content, and a reader may hold it.
    auto moved = fs::rename_no_replace(staged, target);
    if (moved) return {};
    std::error_code ec;
    if (stdfs::is_regular_file(target, ec)) {
        stdfs::remove(staged, ec);
        return {};
    }
    return std::unexpected(moved.error().code);
}

FileCacheResult<void> commit_file(const stdfs::path& staged, const stdfs::path& target) {
    if (auto committed = commit_staged_file(staged, target); !committed)
        return std::unexpected(FileCacheError::io(committed.error()));
    return {};
}

FileCacheResult<std::string> sha256_file(const stdfs::path& path) {
    auto digest = crypto::sha256_file_hex(path);
    if (!digest) return std::unexpected(FileCacheError::io(digest.error().code));
    return std::move(*digest);
}

std::pair<std::string, bool> truncate_text_with_limit(std::string text, std::size_t limit) {
    const std::size_t kept = text::truncate_chars(text, limit).size();
    const bool truncated = kept < text.size();
    text.resize(kept);
    return {std::move(text), truncated};
}

namespace {

// The lower-cased last extension of the name's final component, when it has one in UTF-8.
std::optional<std::string> lowered_extension(std::string_view name) {
    const auto extension = attachments::extension(name);
    if (!extension || !text::is_valid_utf8(*extension)) return std::nullopt;
    return text::ascii_lower(*extension);
}

}  // namespace

FileCacheResult<DocumentPreview> preview_by_extension(std::string_view name, const fs::OpenedFile& file,
                                                      std::string title, const PreviewLimits& limits) {
    const auto extension = lowered_extension(name);
    if (!extension) return std::unexpected(FileCacheError::unsupported_preview(""));
    const std::string_view ext = *extension;
    if (ext == "md" || ext == "json" || ext == "txt" || ext == "log")
        return preview_text_with_limit(file, std::move(title), limits.characters);
    if (ext == "pdf") return preview_pdf_with_limits(file, std::move(title), limits.pages, limits.characters);
    if (ext == "xlsx" || ext == "xls" || ext == "ods") return preview_spreadsheet(file, std::move(title));
    if (ext == "csv") return preview_csv(file, std::move(title));
    if (ext == "docx") return preview_docx_with_limit(file, std::move(title), limits.characters);
    if (ext == "pptx") return preview_pptx(file, std::move(title));
    return std::unexpected(FileCacheError::unsupported_preview(std::string(ext)));
}

FileCacheResult<DocumentPreview> preview_local_document(const fs::OpenedFile& file, std::string title) {
    return preview_by_extension(file.path.string(), file, std::move(title), kStandardLimits);
}

bool supports_preview(const AttachmentRecord& attachment) {
    static constexpr std::array<std::string_view, 11> kPreviewable{"md",  "docx", "pptx", "xlsx", "json", "pdf",
                                                                   "xls", "ods",  "csv",  "txt",  "log"};
    const auto extension = lowered_extension(attachment.name);
    return extension && text::one_of(*extension, kPreviewable);
}

}  // namespace file_cache

// ---------------------------------------------------------------- the service

FileCacheResult<FileCacheService> FileCacheService::create(const stdfs::path& cache_dir, const stdfs::path& temp_dir,
                                                           Downloads downloads) {
    FileCacheService service;
    service.objects_dir_ = cache_dir / "objects";
    service.previews_dir_ = cache_dir / "previews";
    service.temp_dir_ = temp_dir;
    service.downloads_ = std::move(downloads);
    if (auto ec = fs::create_directories({service.objects_dir_, service.previews_dir_, service.temp_dir_}))
        return std::unexpected(FileCacheError::io(ec));
    return service;
}

stdfs::path FileCacheService::object_path(std::string_view sha256) const {
    return file_cache::object_path(objects_dir_, sha256);
}

std::shared_ptr<const fs::OpenedFile> FileCacheService::cached_object(const AttachmentRecord& attachment) const {
    // The stored hash comes from the page: it names files only when it has the form of a digest.
    if (!attachment.sha256 || !crypto::is_sha256_hex(*attachment.sha256)) return nullptr;
    auto object = fs::open_regular(object_path(*attachment.sha256), fs::Links::FinalRefused);
    if (!object) return nullptr;
    return std::make_shared<const fs::OpenedFile>(std::move(*object));
}

FileCacheResult<OpenedDocument> FileCacheService::ensure_document(const OpenedAttachment& attachment) const {
    const AttachmentRecord& row = attachment.row;
    if (row.kind != "file") return std::unexpected(FileCacheError::not_file());
    const std::optional<std::string> stored =
        row.sha256 && crypto::is_sha256_hex(*row.sha256) ? row.sha256 : std::nullopt;

    if (attachment.local) {
        auto computed = file_cache::sha256_file(attachment.local->reopen_path());
        if (!computed) return std::unexpected(computed.error());
        return OpenedDocument{CachedDocument{*row.local_path, stored.value_or(*computed), attachment.local->size},
                              attachment.local};
    }
    if (auto object = cached_object(row))
        return OpenedDocument{CachedDocument{object->path.string(), *stored, object->size}, std::move(object)};

    const stdfs::path staging = file_cache::staging_path(temp_dir_, "document");

    if (attachment.source) {
        if (attachment.source->size > downloads_.max_bytes) return std::unexpected(FileCacheError::source_too_large());
        fs::Descriptor copy(::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (copy.get() < 0) return std::unexpected(FileCacheError::io(last_error()));
        auto copied = fs::copy_into(attachment.source->fd, copy);
        if (!copied || copy.close() != 0) {
            const std::error_code code = copied ? last_error() : copied.error().code;
            std::error_code ignored;
            stdfs::remove(staging, ignored);
            return std::unexpected(FileCacheError::io(code));
        }
        return commit_staged(staging);
    }

    if (!row.source_url) return std::unexpected(FileCacheError::source_missing());
    const std::string& url = *row.source_url;
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return std::unexpected(FileCacheError::invalid_source("only HTTP(S) URLs are accepted"));
    if (auto downloaded = download(url, staging); !downloaded) return std::unexpected(downloaded.error());
    return commit_staged(staging);
}

FileCacheResult<void> FileCacheService::download(const std::string& url, const stdfs::path& staging) const {
    http::Request request = file_cache::source_request(url, downloads_);
    request.timeout = downloads_.timeout;

    const std::uint64_t limit = downloads_.max_bytes;
    std::optional<FileCacheError> failure;
    fs::Descriptor file;
    std::string buffer;
    std::uint64_t total = 0;

    const auto flush = [&]() -> bool {
        if (!fs::write_all(file.get(), buffer)) {
            failure = FileCacheError::io(last_error());
            return false;
        }
        buffer.clear();
        return true;
    };
    const auto on_head = [&](const http::Response& head) -> bool {
        if (!head.ok() || head.status == 204) return false;  // answered below from the status
        if (auto length = head.header("content-length")) {
            std::uint64_t announced = 0;
            const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
            if (ec == std::errc::result_out_of_range || (ec == std::errc() && announced > limit)) {
                failure = FileCacheError::source_too_large();
                return false;
            }
        }
        file = fs::Descriptor(::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (file.get() < 0) {
            failure = FileCacheError::io(last_error());
            return false;
        }
        buffer.reserve(kWriteChunk);
        return true;
    };
    const auto on_chunk = [&](std::string_view chunk) -> bool {
        total = chunk.size() > UINT64_MAX - total ? UINT64_MAX : total + chunk.size();
        if (total > limit) {
            file = fs::Descriptor();
            std::error_code ec;
            stdfs::remove(staging, ec);
            failure = FileCacheError::source_too_large();
            return false;
        }
        while (!chunk.empty()) {
            const std::size_t take = std::min(chunk.size(), kWriteChunk - buffer.size());
            buffer.append(chunk.substr(0, take));
            chunk.remove_prefix(take);
            if (buffer.size() == kWriteChunk && !flush()) return false;
        }
        return true;
    };

    auto response = http::stream_chunks(request, on_chunk, on_head);
    if (failure) return std::unexpected(*failure);
    if (!response) return std::unexpected(FileCacheError::http(response.error().display()));
    const long status = response->status;
    if (status == 401 || status == 403 || status == 404 || status == 410)
        return std::unexpected(FileCacheError::source_expired());
    // Only content is a document: an error, an empty 204 or a redirect that led nowhere is not.
    if (!response->ok() || status == 204)
        return std::unexpected(FileCacheError::http(fmt::format("HTTP status {}", status)));
    if (!flush()) return std::unexpected(*failure);
    if (::fdatasync(file.get()) != 0 || file.close() != 0) return std::unexpected(FileCacheError::io(last_error()));
    return {};
}

FileCacheResult<OpenedDocument> FileCacheService::commit_staged(const stdfs::path& staging) const {
    auto digest = file_cache::sha256_file(staging);
    if (!digest) return std::unexpected(digest.error());
    const stdfs::path object = object_path(*digest);
    std::error_code ec;
    stdfs::create_directories(object.parent_path(), ec);
    if (ec) return std::unexpected(FileCacheError::io(ec));
    if (auto committed = file_cache::commit_file(staging, object); !committed)
        return std::unexpected(committed.error());
    auto opened = fs::open_regular(object, fs::Links::FinalRefused);
    if (!opened) return std::unexpected(FileCacheError::io(opened.error().code));
    const std::uint64_t size = opened->size;
    return OpenedDocument{CachedDocument{object.string(), std::move(*digest), size},
                          std::make_shared<const fs::OpenedFile>(std::move(*opened))};
}

FileCacheResult<PreviewArtifact> FileCacheService::create_preview(const OpenedAttachment& attachment,
                                                                  const OpenedDocument& document) const {
    const AttachmentRecord& row = attachment.row;
    if (attachment.preview) {
        auto bytes = fs::read_prefix(attachment.preview->fd, std::numeric_limits<std::size_t>::max());
        if (!bytes) return std::unexpected(FileCacheError::io(bytes.error().code));
        auto stored = json_record::object_from_text<DocumentPreview>(*bytes);
        if (!stored) return std::unexpected(FileCacheError::parse(std::move(stored.error())));
        return PreviewArtifact{std::move(*stored), *row.preview_path, crypto::sha256_hex(*bytes), bytes->size()};
    }

    auto preview = file_cache::preview_by_extension(row.name, *document.file, row.name, file_cache::kStandardLimits);
    if (!preview) return std::unexpected(preview.error());
    std::string bytes = json_record::to_text(*preview);
    std::string digest = crypto::sha256_hex(bytes);

    // The preview is named after the document's digest; a hash of any other form never names a file.
    std::string name = document.record.sha256;
    if (!crypto::is_sha256_hex(name)) {
        auto computed = file_cache::sha256_file(document.file->reopen_path());
        if (!computed) return std::unexpected(computed.error());
        name = std::move(*computed);
    }
    const stdfs::path target = previews_dir_ / fmt::format("{}.json", name);
    std::error_code ec;
    if (!stdfs::is_regular_file(target, ec)) {
        const stdfs::path staging = file_cache::staging_path(temp_dir_, "preview");
        if (auto written = fs::write_file(staging, bytes); !written)
            return std::unexpected(FileCacheError::io(written.error().code));
        if (auto committed = file_cache::commit_file(staging, target); !committed)
            return std::unexpected(committed.error());
    }
    const std::uint64_t size = bytes.size();
    return PreviewArtifact{std::move(*preview), target, std::move(digest), size};
}

const fs::OpenedFile* FileCacheService::file_read_from_disk(const OpenedAttachment& attachment) const {
    if (attachment.row.kind != "file") return nullptr;
    if (attachment.local) return attachment.local.get();
    if (cached_object(attachment.row)) return nullptr;
    return attachment.source.get();
}

FileCacheResult<DocumentPreview> FileCacheService::read_legal_document(const OpenedAttachment& attachment) const {
    const auto too_large = [] {
        return std::unexpected(FileCacheError::parse(std::string(file_cache::kLegalTooLarge)));
    };
    // A file on disk would be hashed, or copied into the cache, whole before its size is known: one over
    // the limit is refused first.
    if (const fs::OpenedFile* file = file_read_from_disk(attachment); file && file->size > file_cache::kMaxLegalDocumentBytes)
        return too_large();
    auto document = ensure_document(attachment);
    if (!document) return std::unexpected(document.error());
    if (document->record.size_bytes > file_cache::kMaxLegalDocumentBytes) return too_large();
    return file_cache::preview_by_extension(attachment.row.name, *document->file, attachment.row.name,
                                            file_cache::kLegalLimits);
}

}  // namespace nuvra
