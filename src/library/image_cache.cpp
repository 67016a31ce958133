#include "library/image_cache.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/http.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "common/vips.hpp"
#include "library/file_cache.hpp"

namespace nuvra {

namespace stdfs = std::filesystem;

namespace {

ImageCacheResult<void> check_image(const AttachmentRecord& attachment) {
    if (attachment.kind != "image" || !attachment.mime_type.starts_with("image/"))
        return std::unexpected(ImageCacheError::not_image());
    return {};
}

ImageCacheResult<std::uint64_t> size_of(const stdfs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = stdfs::file_size(path, ec);
    if (ec) return std::unexpected(ImageCacheError::io(ec));
    return size;
}

// The whole opened file, refused above the size limit before it is read (and if it grew past it since).
ImageCacheResult<std::string> read_limited(const fs::OpenedFile& file) {
    if (file.size > image_cache::kMaxImageBytes) return std::unexpected(ImageCacheError::source_too_large());
    auto bytes = fs::read_prefix(file.fd, image_cache::kMaxImageBytes + 1);
    if (!bytes) return std::unexpected(ImageCacheError::io(bytes.error().code));
    if (bytes->size() > image_cache::kMaxImageBytes) return std::unexpected(ImageCacheError::source_too_large());
    return std::move(*bytes);
}

}  // namespace

std::string ImageCacheError::display() const {
    switch (kind_) {
        case Kind::NotImage: return "attachment is not an image";
        case Kind::SourceMissing: return "image source is unavailable";
        case Kind::SourceExpired: return "image source URL has expired";
        case Kind::SourceTooLarge: return "image exceeds the 100MB cache limit";
        case Kind::InvalidSource: return fmt::format("invalid image source: {}", json_record::shown_plain(detail_));
        case Kind::Io: return fmt::format("image cache I/O error: {}", detail_);
        case Kind::Http: return fmt::format("image download failed: {}", detail_);
        case Kind::Decode: return fmt::format("image decode failed: {}", detail_);
    }
    return detail_;
}

namespace image_cache {

std::string sha256_hex(std::string_view bytes) { return crypto::sha256_hex(bytes); }

ImageCacheResult<void> commit_file(const stdfs::path& temporary, const stdfs::path& target) {
    auto committed = file_cache::commit_staged_file(temporary, target);
    if (committed) return {};
    std::error_code ec;
    stdfs::remove(temporary, ec);
    return std::unexpected(ImageCacheError::io(committed.error()));
}

ImageCacheResult<void> write_thumbnail(std::string_view bytes, const stdfs::path& target) {
    // The header first: the thumbnail decodes every pixel the image declares, shrunk on load where its
    // format allows. The image holds its share of the decoding budget until the thumbnail is written.
    auto image = vips::open_buffer_shrunk(bytes, kThumbnailEdge);
    if (!image) return std::unexpected(ImageCacheError::decode(std::move(image.error())));
    VipsImage* out = nullptr;
    if (vips_thumbnail_image(image->get(), &out, kThumbnailEdge, "height", kThumbnailEdge, nullptr) != 0)
        return std::unexpected(ImageCacheError::decode(vips::take_error()));
    vips::Ref<VipsImage> thumbnail(out);
    if (vips_webpsave(thumbnail.get(), target.c_str(), "lossless", TRUE, nullptr) != 0) {
        std::string message = vips::take_error();
        std::error_code ec;
        stdfs::remove(target, ec);
        return std::unexpected(ImageCacheError::decode(std::move(message)));
    }
    return {};
}

}  // namespace image_cache

ImageCacheResult<ImageCacheService> ImageCacheService::create(const stdfs::path& cache_dir, const stdfs::path& temp_dir,
                                                              Downloads downloads) {
    ImageCacheService service;
    service.objects_dir_ = cache_dir / "objects";
    service.thumbnails_dir_ = cache_dir / "thumbnails";
    service.temp_dir_ = temp_dir;
    service.downloads_ = std::move(downloads);
    if (auto ec = fs::create_directories({service.objects_dir_, service.thumbnails_dir_, service.temp_dir_}))
        return std::unexpected(ImageCacheError::io(ec));
    return service;
}

stdfs::path ImageCacheService::object_path(std::string_view sha256) const {
    return file_cache::object_path(objects_dir_, sha256);
}

stdfs::path ImageCacheService::temporary_path() const {
    return file_cache::staging_path(temp_dir_, "thumbnail", image_cache::TEMP_SEQUENCE, "part");
}

ImageCacheResult<std::string> ImageCacheService::read_source(const OpenedAttachment& attachment) const {
    for (const auto* candidate : {&attachment.source, &attachment.local})
        if (*candidate) return read_limited(**candidate);
    const AttachmentRecord& row = attachment.row;
    if (!row.source_url || row.source_url->empty()) return std::unexpected(ImageCacheError::source_missing());
    const std::string& url = *row.source_url;
    if (!url.starts_with("https://") && !url.starts_with("http://"))
        return std::unexpected(ImageCacheError::invalid_source("only HTTP(S) URLs are accepted"));
    return download(url);
}

ImageCacheResult<std::string> ImageCacheService::download(const std::string& url) const {
    http::Request request = file_cache::source_request(url, downloads_);
    request.timeout = downloads_.timeout;

    std::optional<ImageCacheError> failure;
    std::string body;
    const auto on_head = [&](const http::Response& head) -> bool {
        // Only content is an image: an error, an empty 204 or an unfollowed redirect is answered below.
        if (!head.ok() || head.status == 204) return false;
        if (auto length = head.header("content-length")) {
            std::uint64_t announced = 0;
            const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
            if (ec == std::errc::result_out_of_range || (ec == std::errc() && announced > image_cache::kMaxImageBytes)) {
                failure = ImageCacheError::source_too_large();
                return false;
            }
        }
        return true;
    };
    const auto on_chunk = [&](std::string_view chunk) -> bool {
        if (chunk.size() > image_cache::kMaxImageBytes - body.size()) {
            failure = ImageCacheError::source_too_large();
            return false;
        }
        body.append(chunk);
        return true;
    };
    auto response = http::stream_chunks(request, on_chunk, on_head);
    if (failure) return std::unexpected(*failure);
    if (!response) return std::unexpected(ImageCacheError::http(response.error().display()));
    const long status = response->status;
    if (status == 401 || status == 403 || status == 404 || status == 410)
        return std::unexpected(ImageCacheError::source_expired());
    if (!response->ok() || status == 204)
        return std::unexpected(ImageCacheError::http(fmt::format("HTTP status {}", status)));
    return body;
}

ImageCacheResult<CachedImage> ImageCacheService::ensure_original(const OpenedAttachment& opened) const {
    const AttachmentRecord& attachment = opened.row;
    if (auto checked = check_image(attachment); !checked) return std::unexpected(checked.error());
    if (opened.local) {
        auto bytes = read_limited(*opened.local);
        if (!bytes) return std::unexpected(bytes.error());
        std::string digest = attachment.sha256 && !attachment.sha256->empty() ? *attachment.sha256
                                                                              : image_cache::sha256_hex(*bytes);
        return CachedImage{*attachment.local_path, std::move(digest), bytes->size(), "image"};
    }
    if (attachment.sha256 && crypto::is_sha256_hex(*attachment.sha256)) {
        const stdfs::path object = object_path(*attachment.sha256);
        std::error_code ec;
        if (stdfs::exists(object, ec)) {
            auto size = size_of(object);
            if (!size) return std::unexpected(size.error());
            return CachedImage{object.string(), *attachment.sha256, *size, "image"};
        }
    }
    auto bytes = read_source(opened);
    if (!bytes) return std::unexpected(bytes.error());
    std::string digest = image_cache::sha256_hex(*bytes);
    const stdfs::path object = object_path(digest);
    std::error_code ec;
    if (!stdfs::exists(object, ec)) {
        stdfs::create_directories(object.parent_path(), ec);
        if (ec) return std::unexpected(ImageCacheError::io(ec));
        const stdfs::path temporary =
            file_cache::staging_path(temp_dir_, "image", image_cache::TEMP_SEQUENCE, "part");
        if (auto written = fs::write_file(temporary, *bytes); !written)
            return std::unexpected(ImageCacheError::io(written.error().code));
        if (auto committed = image_cache::commit_file(temporary, object); !committed)
            return std::unexpected(committed.error());
    }
    auto size = size_of(object);
    if (!size) return std::unexpected(size.error());
    return CachedImage{object.string(), std::move(digest), *size, "image"};
}

// The one turn at making the thumbnail of a digest: taken once no other request is making it, given up
// when the request ends.
class ImageCacheService::ThumbnailTurn {
  public:
    ThumbnailTurn(ThumbnailsInProgress& in_progress, std::string digest)
        : in_progress_(in_progress), digest_(std::move(digest)) {
        std::unique_lock lock(in_progress_.mutex);
        in_progress_.ended.wait(lock, [&] { return !in_progress_.digests.contains(digest_); });
        in_progress_.digests.insert(digest_);
    }
    ThumbnailTurn(const ThumbnailTurn&) = delete;
    ThumbnailTurn& operator=(const ThumbnailTurn&) = delete;
    ~ThumbnailTurn() {
        {
            std::lock_guard lock(in_progress_.mutex);
            in_progress_.digests.erase(digest_);
        }
        in_progress_.ended.notify_all();
    }

  private:
    ThumbnailsInProgress& in_progress_;
    std::string digest_;
};

ImageCacheResult<CachedImage> ImageCacheService::ensure_thumbnail(const OpenedAttachment& opened) const {
    const AttachmentRecord& attachment = opened.row;
    if (auto checked = check_image(attachment); !checked) return std::unexpected(checked.error());
    if (attachment.sha256 && !attachment.sha256->empty() && opened.thumbnail)
        return CachedImage{*attachment.thumbnail_path, *attachment.sha256, opened.thumbnail->size, "thumbnail"};
    auto bytes = read_source(opened);
    if (!bytes) return std::unexpected(bytes.error());
    std::string digest = image_cache::sha256_hex(*bytes);
    const stdfs::path thumbnail = thumbnails_dir_ / fmt::format("{}.webp", digest);
    // A thumbnail of the same picture being made elsewhere is awaited, then answered from its file.
    const ThumbnailTurn turn(*in_progress_, digest);
    std::error_code ec;
    if (!stdfs::exists(thumbnail, ec)) {
        const stdfs::path temporary = temporary_path();
        if (auto written = image_cache::write_thumbnail(*bytes, temporary); !written) return std::unexpected(written.error());
        if (auto committed = image_cache::commit_file(temporary, thumbnail); !committed)
            return std::unexpected(committed.error());
    }
    auto size = size_of(thumbnail);
    if (!size) return std::unexpected(size.error());
    return CachedImage{thumbnail.string(), std::move(digest), *size, "thumbnail"};
}

}  // namespace nuvra
