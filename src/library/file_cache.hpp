#pragma once

// The document cache: every document attachment made readable from a local file (its own file where it
// lies, or one content-addressed copy under cache/objects of a file from elsewhere or of an HTTP(S)
// source), and bounded text previews of PDF, Word, PowerPoint, spreadsheets, CSV and plain text.
//
// Every operation blocks; callers run it on the blocking pool. The service never touches the database:
// recording results on the attachment and in the cache index is the callers' work.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/fs.hpp"
#include "common/http.hpp"
#include "common/json_record.hpp"
#include "library/opened_attachment.hpp"
#include "store/conversation_records.hpp"

namespace nuvra {

namespace zip {
class ZipReader;
}

enum class PreviewKind : std::uint8_t { Pdf, Word, Presentation, Spreadsheet, Text };

template <>
struct json_record::EnumTraits<PreviewKind> {
    static constexpr std::array<std::string_view, 5> names{"pdf", "word", "presentation", "spreadsheet", "text"};
    static constexpr bool object_form = false;
};

// A bounded text rendering of one document.
struct DocumentPreview {
    PreviewKind kind = PreviewKind::Text;
    std::string title;
    std::string text;
    std::vector<std::vector<std::string>> rows;  // spreadsheets and CSV only
    bool truncated = false;                      // something was left out of text or rows

    bool operator==(const DocumentPreview&) const = default;

    static constexpr std::string_view record_name = "DocumentPreview";
    static constexpr auto record_fields() {
        using json_record::field;
        using P = DocumentPreview;
        return std::tuple{field("kind", &P::kind), field("title", &P::title), field("text", &P::text),
                          field("rows", &P::rows), field("truncated", &P::truncated)};
    }
};

class FileCacheError {
  public:
    enum class Kind {
        NotFile,
        SourceMissing,
        SourceExpired,
        SourceTooLarge,
        UnsupportedPreview,
        InvalidSource,
        Parse,
        Io,
        Http,
    };

    static FileCacheError not_file() { return {Kind::NotFile, {}}; }
    static FileCacheError source_missing() { return {Kind::SourceMissing, {}}; }
    static FileCacheError source_expired() { return {Kind::SourceExpired, {}}; }
    static FileCacheError source_too_large() { return {Kind::SourceTooLarge, {}}; }
    static FileCacheError unsupported_preview(std::string extension) { return {Kind::UnsupportedPreview, std::move(extension)}; }
    static FileCacheError invalid_source(std::string detail) { return {Kind::InvalidSource, std::move(detail)}; }
    static FileCacheError parse(std::string message) { return {Kind::Parse, std::move(message)}; }
    static FileCacheError io(const IoError& error) { return {Kind::Io, error.display()}; }
    static FileCacheError io(std::error_code code) { return io(IoError::os(code)); }
    static FileCacheError http(std::string message) { return {Kind::Http, std::move(message)}; }

    Kind kind() const { return kind_; }
    // The payload: the extension, the detail, the reader's message, the I/O or HTTP error's text.
    const std::string& detail() const { return detail_; }
    std::string display() const;
    // The variant's name with its payload, for test failures.
    std::string debug() const;

    bool operator==(const FileCacheError&) const = default;

  private:
    FileCacheError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

template <typename T>
using FileCacheResult = std::expected<T, FileCacheError>;

// A document readable from a local file; also the reply of the document download.
struct CachedDocument {
    std::string path;    // the attachment's own local file, or the cached object
    std::string sha256;  // 64 hexadecimal digits
    std::uint64_t size_bytes = 0;

    bool operator==(const CachedDocument&) const = default;

    static constexpr std::string_view record_name = "CachedDocument";
    static constexpr auto record_fields() {
        using json_record::field;
        using C = CachedDocument;
        return std::tuple{field("path", &C::path), field("sha256", &C::sha256), field("sizeBytes", &C::size_bytes)};
    }
};

// A document made readable (ensure_document): its record, and its file opened for reading, which the
// preview reads.
struct OpenedDocument {
    CachedDocument record;
    std::shared_ptr<const fs::OpenedFile> file;
};

// A preview and the file it is stored in.
struct PreviewArtifact {
    DocumentPreview preview;
    std::filesystem::path path;
    std::string sha256;  // of the preview file's bytes
    std::uint64_t size_bytes = 0;
};

namespace file_cache {

inline constexpr std::uint64_t kMaxDocumentBytes = 1'073'741'824;  // 1 GiB
inline constexpr std::uint64_t kMaxLegalDocumentBytes = 33'554'432;  // 32 MiB
// The user agent of every cache's source downloads.
inline constexpr std::string_view kUserAgent = "NuvraAI-Local-Assistant/0.1";
inline constexpr std::string_view kLegalTooLarge = "法律资料超过 32MB，请拆分后读取";

// The counter of staging names, shared by documents and previews; its first value is 1.
inline std::atomic<std::uint64_t> TEMP_SEQUENCE{1};

struct PreviewLimits {
    std::size_t characters = 0;
    std::size_t pages = 0;  // PDF only
};
inline constexpr PreviewLimits kStandardLimits{20'000, 5};
inline constexpr PreviewLimits kLegalLimits{120'000, 100};

// Fixed limits of the spreadsheet and CSV routines.
inline constexpr std::size_t kSheetLimit = 12;
inline constexpr std::size_t kRowLimit = 100;
inline constexpr std::size_t kColumnLimit = 30;
inline constexpr std::size_t kTableCharacters = 20'000;
// How far the CSV routine reads: the fields it keeps hold at most kCsvHeldBytes (the four bytes of a
// character for each one the preview's text can show, and one more), and it reads at most kCsvReadBytes in
// all (separators and the fields past the 30th included). Past either it stops, marked truncated.
inline constexpr std::size_t kCsvHeldBytes = (kTableCharacters + 1) * 4;
inline constexpr std::size_t kCsvReadBytes = 4 * 1024 * 1024;
// Fixed limits of the presentation routine.
inline constexpr std::size_t kSlideLimit = 200;
inline constexpr std::size_t kPresentationCharacters = 20'000;

// A GET of a cached attachment's source with the caches' user agent and a cache's download `settings`
// (connect timeout, extra CA file, address rule). Redirects are followed anywhere the address rule lets
// every hop go: the request carries no credentials to leak. The caller sets the time limit.
template <class Settings>
http::Request source_request(const std::string& url, const Settings& settings) {
    http::Request request(http::Method::Get, url);
    request.user_agent = std::string(kUserAgent);
    request.connect_timeout = settings.connect_timeout;
    request.redirects = http::RedirectPolicy::Any;
    request.extra_ca_file = settings.extra_ca_file;
    request.addresses = settings.addresses;
    return request;
}

// Where a cache keeps the object whose SHA-256 is `sha256`: "{objects_dir}/{its first two digits}/{sha256}".
std::filesystem::path object_path(const std::filesystem::path& objects_dir, std::string_view sha256);

// The staging file "{prefix}-{pid}-{next TEMP_SEQUENCE}.part" in `temp_dir`.
std::filesystem::path staging_path(const std::filesystem::path& temp_dir, std::string_view prefix);
// The temporary name "{prefix}-{pid}-{next value of `sequence`}.{extension}" in `temp_dir`: each cache
// counts its own temporary files.
std::filesystem::path staging_path(const std::filesystem::path& temp_dir, std::string_view prefix,
                                   std::atomic<std::uint64_t>& sequence, std::string_view extension);

// Moves a staged file onto `target`, never over an existing one. When the target already holds a regular
// file (another job committed the same content first), the staged file is removed and the move counts as
// done. Otherwise the rename's error, the staged file left where it is.
std::expected<void, std::error_code> commit_staged_file(const std::filesystem::path& staged,
                                                        const std::filesystem::path& target);
// commit_staged_file as the document cache reports it.
FileCacheResult<void> commit_file(const std::filesystem::path& staged, const std::filesystem::path& target);

// Lower-case hexadecimal SHA-256 of the file, read in 1 MiB pieces.
FileCacheResult<std::string> sha256_file(const std::filesystem::path& path);

// The first `limit` characters (Unicode scalar values) and whether anything followed.
std::pair<std::string, bool> truncate_text_with_limit(std::string text, std::size_t limit);

// Preview routines: each reads the opened file (fs::open_regular) through its descriptor only, and writes
// nothing. Plain text is read only as far as the preview shows: the first (limit + 1) × 4 bytes, which
// hold the limit's characters and one more; a CSV file up to its 101st record, within the bounds below.
FileCacheResult<DocumentPreview> preview_text_with_limit(const fs::OpenedFile& file, std::string title,
                                                         std::size_t limit);
FileCacheResult<DocumentPreview> preview_pdf_with_limits(const fs::OpenedFile& file, std::string title,
                                                         std::size_t page_limit, std::size_t limit);
// xlsx, xls and ods: the format by the file's extension, or tried in turn for a file without one.
FileCacheResult<DocumentPreview> preview_spreadsheet(const fs::OpenedFile& file, std::string title);
FileCacheResult<DocumentPreview> preview_csv(const fs::OpenedFile& file, std::string title);
FileCacheResult<DocumentPreview> preview_docx_with_limit(const fs::OpenedFile& file, std::string title,
                                                         std::size_t limit);
FileCacheResult<DocumentPreview> preview_pptx(const fs::OpenedFile& file, std::string title);
// The slide part names of an open presentation, in slide order (all of them).
FileCacheResult<std::vector<std::string>> ordered_presentation_parts(const zip::ZipReader& package);

// Chooses the routine by the extension of `name` (ASCII lower-cased): UnsupportedPreview with the
// extension, or with nothing when there is none.
FileCacheResult<DocumentPreview> preview_by_extension(std::string_view name, const fs::OpenedFile& file,
                                                      std::string title, const PreviewLimits& limits);

// A preview of an opened local file chosen by its own extension, with the standard limits; stores nothing.
FileCacheResult<DocumentPreview> preview_local_document(const fs::OpenedFile& file, std::string title);

// Whether a preview routine exists for the attachment's name.
bool supports_preview(const AttachmentRecord& attachment);

// How documents are fetched from their HTTP(S) sources, and how large they may be.
struct Downloads {
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds timeout{300'000};
    std::uint64_t max_bytes = kMaxDocumentBytes;
    std::filesystem::path extra_ca_file;  // tests: a loopback HTTPS source's certificate
    // Where a source URL may lead: public addresses only, unless the origin is trusted (the cloud's).
    http::AddressRule addresses;
};

}  // namespace file_cache

class FileCacheService {
  public:
    using Downloads = file_cache::Downloads;

    // Creates cache/objects, cache/previews and the temporary directory.
    static FileCacheResult<FileCacheService> create(const std::filesystem::path& cache_dir,
                                                    const std::filesystem::path& temp_dir, Downloads downloads = {});

    const std::filesystem::path& objects_dir() const { return objects_dir_; }
    const std::filesystem::path& previews_dir() const { return previews_dir_; }
    const std::filesystem::path& temp_dir() const { return temp_dir_; }

    // objects_dir / the hash's first two characters / the hash.
    std::filesystem::path object_path(std::string_view sha256) const;

    // Makes the document's content available locally: the attachment's opened local file, else a cached
    // object (the opened source file copied, or the source URL downloaded). Reads only the opened files.
    FileCacheResult<OpenedDocument> ensure_document(const OpenedAttachment& attachment) const;
    static bool supports_preview(const AttachmentRecord& attachment) { return file_cache::supports_preview(attachment); }
    // The stored preview (the attachment's opened preview file), or a new one made from the document's
    // opened file, stored under previews_dir and returned.
    FileCacheResult<PreviewArtifact> create_preview(const OpenedAttachment& attachment,
                                                    const OpenedDocument& document) const;
    // The legal expert's larger preview (documents of at most 32 MiB); stores no preview.
    FileCacheResult<DocumentPreview> read_legal_document(const OpenedAttachment& attachment) const;

  private:
    FileCacheResult<OpenedDocument> commit_staged(const std::filesystem::path& staging) const;
    FileCacheResult<void> download(const std::string& url, const std::filesystem::path& staging) const;
    // The cached object the stored digest names, opened, when there is one.
    std::shared_ptr<const fs::OpenedFile> cached_object(const AttachmentRecord& attachment) const;
    // The file on disk that ensure_document would hash or copy, if any: the local file, else (when no
    // cached object answers the stored digest) the source file.
    const fs::OpenedFile* file_read_from_disk(const OpenedAttachment& attachment) const;

    std::filesystem::path objects_dir_;
    std::filesystem::path previews_dir_;
    std::filesystem::path temp_dir_;
    Downloads downloads_;
};

}  // namespace nuvra
