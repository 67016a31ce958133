#pragma once

// Caching one attachment and recording the outcome: the write admission of the cache manager, the
// recorders that put a cached image or document on the attachment and into the cache index, and the
// caching operations the commands and the background job of a saved message run.
//
// The operations block (file, network, process and store work); commands run each one as a single job
// on the blocking pool, and the background job of a saved message runs them one after the other.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_state.hpp"
#include "library/chat_attachment_paths.hpp"
#include "library/file_cache.hpp"
#include "library/image_cache.hpp"
#include "store/conversation_records.hpp"

namespace nuvra {

class CacheManager;
class ImageCacheService;
class VideoCacheService;
class VideoDownloadManager;
class TaskStore;
struct VideoDownloadRecord;

// The services the caching operations reach, taken from the application state once, and the places
// the files an attachment names may be read from.
struct CacheServices {
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<CacheManager> manager;
    std::shared_ptr<FileCacheService> documents;
    std::shared_ptr<ImageCacheService> images;
    std::shared_ptr<VideoCacheService> videos;
    AttachmentFilePlaces places;

    // Every service, or the text naming the first one that is not held.
    static std::expected<CacheServices, std::string> from(const AppState& state, Shell& shell);
};

namespace attachment_cache {

// Admits a cache write of `bytes` (a negative attachment size counts as 0): the cache manager's
// prepare_write against the store, answered as its error text.
std::expected<void, std::string> prepare_cache_write(const CacheServices& services, std::int64_t bytes);

// Records a full-size image ("cached", "complete", its local path) or a thumbnail ("thumbnail_ready",
// the given record's download status, its thumbnail path) with one index row.
std::expected<void, std::string> apply_image_cache_result(const CacheServices& services,
                                                          const AttachmentRecord& attachment,
                                                          const CachedImage& image, bool thumbnail);
// Records a cached document with its preview, and both index rows.
std::expected<void, std::string> apply_document_cache_result(const CacheServices& services,
                                                             const AttachmentRecord& attachment,
                                                             const CachedDocument& document,
                                                             const PreviewArtifact& artifact);

// Every operation reads the files the attachment names only through gated_attachment: a row naming a
// file outside the places is refused before anything is written or marked.

// The thumbnail of an image attachment: admitted, made or found, recorded. A cache failure marks the
// attachment "stale" (expired source) or "failed".
std::expected<CachedImage, std::string> cache_image_thumbnail(const CacheServices& services,
                                                              const AttachmentRecord& attachment);
// The full-size copy of an image attachment, recorded the same way.
std::expected<CachedImage, std::string> download_image_original(const CacheServices& services,
                                                                std::string_view attachment_id);
// The cover of a video attachment, recorded on the attachment; a failure records nothing.
std::expected<std::string, std::string> cache_video_cover(const CacheServices& services,
                                                          const AttachmentRecord& attachment);
// The document and its preview, read from the row, admitted, cached and recorded.
std::expected<std::pair<CachedDocument, PreviewArtifact>, std::string> cache_document_and_preview(
    const CacheServices& services, std::string_view attachment_id);
// The document alone when its type has no preview, else with its preview; answers the document.
std::expected<CachedDocument, std::string> download_document(const CacheServices& services,
                                                             std::string_view attachment_id);

// Starts or resumes the resumable download of a video attachment and runs it to its end (complete,
// paused or failed), answering the stored download record. A download already running for the
// attachment is refused before anything is written; a completed one whose file is still there is
// answered as it is.
std::expected<VideoDownloadRecord, std::string> start_video_download(const CacheServices& services,
                                                                     VideoDownloadManager& downloads,
                                                                     const std::string& attachment_id);
// Signals the running download (true), or marks the stored one paused (false).
std::expected<bool, std::string> pause_video_download(const CacheServices& services, VideoDownloadManager& downloads,
                                                      const std::string& attachment_id);

// The background work of a saved message: the thumbnails of its images, then the covers of its videos,
// one at a time, every outcome discarded. Nothing when the message has neither.
struct BackgroundCaching {
    std::vector<AttachmentRecord> images;
    std::vector<AttachmentRecord> videos;
    bool empty() const { return images.empty() && videos.empty(); }
};
BackgroundCaching background_caching_for(const MessageRecord& message);
void run_background_caching(const CacheServices& services, const BackgroundCaching& work);

}  // namespace attachment_cache
}  // namespace nuvra
