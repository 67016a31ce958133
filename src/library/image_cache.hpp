#pragma once

// The image cache: a full-size copy of every image attachment in the content-addressed object store
// (cache/objects) and a lossless WebP thumbnail that fits 512 × 512 pixels (cache/thumbnails), both named
// by the SHA-256 of the image's content.
//
// Every operation blocks; callers run it on the blocking pool. The service never touches the database:
// recording results is the callers' work (attachment_cache).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include "common/errors.hpp"
#include "common/http.hpp"
#include "common/json_record.hpp"
#include "library/opened_attachment.hpp"
#include "store/conversation_records.hpp"

namespace nuvra {

class ImageCacheError {
  public:
    enum class Kind { NotImage, SourceMissing, SourceExpired, SourceTooLarge, InvalidSource, Io, Http, Decode };

    static ImageCacheError not_image() { return {Kind::NotImage, {}}; }
    static ImageCacheError source_missing() { return {Kind::SourceMissing, {}}; }
    static ImageCacheError source_expired() { return {Kind::SourceExpired, {}}; }
    static ImageCacheError source_too_large() { return {Kind::SourceTooLarge, {}}; }
    static ImageCacheError invalid_source(std::string detail) { return {Kind::InvalidSource, std::move(detail)}; }
    static ImageCacheError io(std::error_code code) { return {Kind::Io, IoError::os(code).display()}; }
    static ImageCacheError http(std::string message) { return {Kind::Http, std::move(message)}; }
    static ImageCacheError decode(std::string message) { return {Kind::Decode, std::move(message)}; }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::string display() const;

  private:
    ImageCacheError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

template <typename T>
using ImageCacheResult = std::expected<T, ImageCacheError>;

// A cached image file: the full-size copy ("image") or its thumbnail ("thumbnail").
struct CachedImage {
    std::string path;
    std::string sha256;  // of the full-size content, for a thumbnail too
    std::uint64_t size_bytes = 0;
    std::string category;

    bool operator==(const CachedImage&) const = default;

    static constexpr std::string_view record_name = "CachedImage";
    static constexpr auto record_fields() {
        using json_record::field;
        using C = CachedImage;
        return std::tuple{field("path", &C::path), field("sha256", &C::sha256), field("sizeBytes", &C::size_bytes),
                          field("category", &C::category)};
    }
};

namespace image_cache {
inline constexpr std::uint64_t kMaxImageBytes = 104'857'600;  // 100 MiB
inline constexpr int kThumbnailEdge = 512;
// The counter of temporary names of the image cache; its first value is 1.
inline std::atomic<std::uint64_t> TEMP_SEQUENCE{1};

// Lower-case hexadecimal SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);
// Moves a temporary file onto `target`; when that fails with no file at the target, the temporary
// file is removed and the error answered.
ImageCacheResult<void> commit_file(const std::filesystem::path& temporary, const std::filesystem::path& target);
// A lossless WebP thumbnail of image bytes (PNG, JPEG, GIF or WebP), fitting 512 × 512, written to `target`;
// an image over the decoding limit is refused from its header.
ImageCacheResult<void> write_thumbnail(std::string_view bytes, const std::filesystem::path& target);

struct Downloads {
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds timeout{120'000};
    std::filesystem::path extra_ca_file;  // tests: a loopback HTTPS source's certificate
    // Where a source URL may lead: public addresses only, unless the origin is trusted (the cloud's).
    http::AddressRule addresses;
};
}  // namespace image_cache

class ImageCacheService {
  public:
    using Downloads = image_cache::Downloads;

    // Creates cache/objects, cache/thumbnails and the temporary directory.
    static ImageCacheResult<ImageCacheService> create(const std::filesystem::path& cache_dir,
                                                      const std::filesystem::path& temp_dir, Downloads downloads = {});

    const std::filesystem::path& objects_dir() const { return objects_dir_; }
    const std::filesystem::path& thumbnails_dir() const { return thumbnails_dir_; }

    // Each reads only the attachment's opened files (gated_attachment), never their names again.
    ImageCacheResult<CachedImage> ensure_original(const OpenedAttachment& attachment) const;
    ImageCacheResult<CachedImage> ensure_thumbnail(const OpenedAttachment& attachment) const;
    // The image's bytes: its opened source or local file, else its HTTP(S) source URL.
    ImageCacheResult<std::string> read_source(const OpenedAttachment& attachment) const;
    std::filesystem::path object_path(std::string_view sha256) const;
    std::filesystem::path temporary_path() const;

  private:
    ImageCacheResult<std::string> download(const std::string& url) const;

    // The thumbnails being made, by the digest of their picture: a second request for one waits for the
    // first to end instead of decoding the same picture again.
    struct ThumbnailsInProgress {
        std::mutex mutex;
        std::condition_variable ended;
        std::set<std::string, std::less<>> digests;
    };
    class ThumbnailTurn;

    std::filesystem::path objects_dir_;
    std::filesystem::path thumbnails_dir_;
    std::filesystem::path temp_dir_;
    Downloads downloads_;
    std::shared_ptr<ThumbnailsInProgress> in_progress_ = std::make_shared<ThumbnailsInProgress>();
};

}  // namespace nuvra
