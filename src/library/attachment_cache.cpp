#include "library/attachment_cache.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "library/cache_manager.hpp"
#include "library/image_cache.hpp"
#include "library/video_cache.hpp"
#include "store/attachment_cache_rows.hpp"
#include "store/task_engine.hpp"
#include "store/video_download_rows.hpp"

namespace nuvra {

namespace {

constexpr std::string_view kDownloadRunning = "video download is already running";

template <class T>
std::expected<std::shared_ptr<T>, std::string> held(const AppState& state) {
    return state.get<T>();
}

}  // namespace

std::expected<CacheServices, std::string> CacheServices::from(const AppState& state, Shell& shell) {
    CacheServices services;
    auto places = AttachmentFilePlaces::from(state, shell);
    if (!places) return std::unexpected(std::move(places.error()));
    services.places = std::move(*places);
    auto store = held<TaskStore>(state);
    if (!store) return std::unexpected(std::move(store.error()));
    auto manager = held<CacheManager>(state);
    if (!manager) return std::unexpected(std::move(manager.error()));
    auto documents = held<FileCacheService>(state);
    if (!documents) return std::unexpected(std::move(documents.error()));
    auto images = held<ImageCacheService>(state);
    if (!images) return std::unexpected(std::move(images.error()));
    auto videos = held<VideoCacheService>(state);
    if (!videos) return std::unexpected(std::move(videos.error()));
    services.store = std::move(*store);
    services.manager = std::move(*manager);
    services.documents = std::move(*documents);
    services.images = std::move(*images);
    services.videos = std::move(*videos);
    return services;
}

namespace attachment_cache {

namespace {

// The stored row, its files gated and opened.
std::expected<OpenedAttachment, std::string> read_gated(const CacheServices& services, std::string_view attachment_id) {
    auto attachment = shown(attachment_cache_rows::attachment(*services.store, attachment_id));
    if (!attachment) return std::unexpected(std::move(attachment.error()));
    return gated_attachment(std::move(*attachment), services.places);
}

}  // namespace

std::expected<void, std::string> prepare_cache_write(const CacheServices& services, std::int64_t bytes) {
    const std::uint64_t incoming = bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
    if (auto admitted = services.manager->prepare_write(*services.store, incoming); !admitted)
        return std::unexpected(admitted.error().display());
    return {};
}

std::expected<void, std::string> apply_image_cache_result(const CacheServices& services,
                                                          const AttachmentRecord& attachment,
                                                          const CachedImage& image, bool thumbnail) {
    const std::string path = text::path_text(image.path);
    AttachmentCacheUpdate update;
    update.attachment_id = attachment.id;
    update.sha256 = image.sha256;
    update.index_records.push_back(
        CacheIndexRecord{image.sha256, image.category, path, static_cast<std::int64_t>(image.size_bytes)});
    if (thumbnail) {
        update.cache_state = "thumbnail_ready";
        update.download_status = attachment.download_status;
        update.thumbnail_path = path;
    } else {
        update.cache_state = "cached";
        update.download_status = "complete";
        update.local_path = path;
        update.checksum_verified = true;
    }
    return shown(attachment_cache_rows::apply_attachment_cache_update(*services.store, std::move(update)));
}

std::expected<void, std::string> apply_document_cache_result(const CacheServices& services,
                                                             const AttachmentRecord& attachment,
                                                             const CachedDocument& document,
                                                             const PreviewArtifact& artifact) {
    DocumentCacheUpdate update;
    update.attachment_id = attachment.id;
    update.sha256 = document.sha256;
    update.local_path = text::path_text(document.path);
    update.size_bytes = static_cast<std::int64_t>(document.size_bytes);
    update.preview_sha256 = artifact.sha256;
    update.preview_path = text::path_text(artifact.path);
    update.preview_size_bytes = static_cast<std::int64_t>(artifact.size_bytes);
    return shown(attachment_cache_rows::apply_document_cache_update(*services.store, std::move(update)));
}

std::expected<CachedImage, std::string> cache_image_thumbnail(const CacheServices& services,
                                                              const AttachmentRecord& given) {
    auto gated = gated_attachment(given, services.places);
    if (!gated) return std::unexpected(std::move(gated.error()));
    const AttachmentRecord& attachment = gated->row;
    if (auto admitted = prepare_cache_write(services, attachment.size_bytes); !admitted)
        return std::unexpected(std::move(admitted.error()));
    auto thumbnail = services.images->ensure_thumbnail(*gated);
    if (!thumbnail) {
        const bool stale = thumbnail.error().kind() == ImageCacheError::Kind::SourceExpired;
        (void)attachment_cache_rows::mark_attachment_cache_failure(*services.store, attachment.id, stale);
        return std::unexpected(thumbnail.error().display());
    }
    if (auto recorded = apply_image_cache_result(services, attachment, *thumbnail, true); !recorded)
        return std::unexpected(std::move(recorded.error()));
    return std::move(*thumbnail);
}

std::expected<CachedImage, std::string> download_image_original(const CacheServices& services,
                                                                std::string_view attachment_id) {
    auto gated = read_gated(services, attachment_id);
    if (!gated) return std::unexpected(std::move(gated.error()));
    const AttachmentRecord& attachment = gated->row;
    if (auto admitted = prepare_cache_write(services, attachment.size_bytes); !admitted)
        return std::unexpected(std::move(admitted.error()));
    auto original = services.images->ensure_original(*gated);
    if (!original) {
        const bool stale = original.error().kind() == ImageCacheError::Kind::SourceExpired;
        (void)attachment_cache_rows::mark_attachment_cache_failure(*services.store, attachment.id, stale);
        return std::unexpected(original.error().display());
    }
    if (auto recorded = apply_image_cache_result(services, attachment, *original, false); !recorded)
        return std::unexpected(std::move(recorded.error()));
    return std::move(*original);
}

std::expected<std::string, std::string> cache_video_cover(const CacheServices& services,
                                                          const AttachmentRecord& given) {
    auto attachment = gated_attachment(given, services.places);
    if (!attachment) return std::unexpected(std::move(attachment.error()));
    auto cover = services.videos->generate_cover(*attachment);
    if (!cover) return std::unexpected(cover.error().display());
    if (auto recorded = shown(video_download_rows::apply_video_cover(*services.store, attachment->row.id, *cover));
        !recorded)
        return std::unexpected(std::move(recorded.error()));
    return text::path_text(*cover);
}

std::expected<std::pair<CachedDocument, PreviewArtifact>, std::string> cache_document_and_preview(
    const CacheServices& services, std::string_view attachment_id) {
    auto gated = read_gated(services, attachment_id);
    if (!gated) return std::unexpected(std::move(gated.error()));
    const AttachmentRecord& attachment = gated->row;
    if (auto admitted = prepare_cache_write(services, attachment.size_bytes); !admitted)
        return std::unexpected(std::move(admitted.error()));
    const auto fail = [&](const FileCacheError& error) {
        const bool stale = error.kind() == FileCacheError::Kind::SourceExpired;
        (void)attachment_cache_rows::mark_attachment_cache_failure(*services.store, attachment.id, stale);
        return std::unexpected(error.display());
    };
    auto document = services.documents->ensure_document(*gated);
    if (!document) return fail(document.error());
    auto artifact = services.documents->create_preview(*gated, *document);
    if (!artifact) return fail(artifact.error());
    if (auto recorded = apply_document_cache_result(services, attachment, document->record, *artifact); !recorded)
        return std::unexpected(std::move(recorded.error()));
    return std::pair{std::move(document->record), std::move(*artifact)};
}

std::expected<CachedDocument, std::string> download_document(const CacheServices& services,
                                                             std::string_view attachment_id) {
    auto gated = read_gated(services, attachment_id);
    if (!gated) return std::unexpected(std::move(gated.error()));
    const AttachmentRecord& attachment = gated->row;
    if (auto admitted = prepare_cache_write(services, attachment.size_bytes); !admitted)
        return std::unexpected(std::move(admitted.error()));
    if (FileCacheService::supports_preview(attachment)) {
        auto both = cache_document_and_preview(services, attachment_id);
        if (!both) return std::unexpected(std::move(both.error()));
        return std::move(both->first);
    }
    auto opened = services.documents->ensure_document(*gated);
    if (!opened) {
        const bool stale = opened.error().kind() == FileCacheError::Kind::SourceExpired;
        (void)attachment_cache_rows::mark_attachment_cache_failure(*services.store, attachment.id, stale);
        return std::unexpected(opened.error().display());
    }
    CachedDocument& document = opened->record;
    const std::string path = text::path_text(document.path);
    AttachmentCacheUpdate update;
    update.attachment_id = attachment.id;
    update.sha256 = document.sha256;
    update.cache_state = "cached";
    update.download_status = "complete";
    update.local_path = path;
    update.checksum_verified = true;
    update.index_records.push_back(
        CacheIndexRecord{document.sha256, "document", path, static_cast<std::int64_t>(document.size_bytes)});
    if (auto recorded = shown(attachment_cache_rows::apply_attachment_cache_update(*services.store, std::move(update)));
        !recorded)
        return std::unexpected(std::move(recorded.error()));
    return std::move(document);
}

std::expected<VideoDownloadRecord, std::string> start_video_download(const CacheServices& services,
                                                                     VideoDownloadManager& downloads,
                                                                     const std::string& attachment_id) {
    const TaskStore& store = *services.store;
    auto attachment = shown(attachment_cache_rows::attachment(store, attachment_id));
    if (!attachment) return std::unexpected(std::move(attachment.error()));
    // A completed download stays complete while its file is there: no new request.
    if (auto stored = video_download_rows::video_download(store, attachment_id);
        stored && stored->status == "complete" && attachment->local_path) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(*attachment->local_path, ec)) return std::move(*stored);
    }
    if (auto admitted = prepare_cache_write(services, attachment->size_bytes); !admitted)
        return std::unexpected(std::move(admitted.error()));
    const VideoCacheService& videos = *services.videos;
    auto part = videos.part_path(attachment_id);
    if (!part) return std::unexpected(part.error().display());

    // One download per attachment: the running one owns the part file.
    VideoDownloadManager::Flag flag = downloads.try_begin(attachment_id);
    if (!flag) return std::unexpected(std::string(kDownloadRunning));
    struct Unregister {
        VideoDownloadManager& downloads;
        const std::string& id;
        ~Unregister() { downloads.finish(id); }
    } unregister{downloads, attachment_id};

    if (auto begun = shown(video_download_rows::begin_video_download(store, *attachment, *part)); !begun)
        return std::unexpected(std::move(begun.error()));
    auto row = shown(video_download_rows::video_download(store, attachment_id));
    if (!row) return std::unexpected(std::move(row.error()));
    const std::optional<std::string> validator = row->etag ? row->etag : row->last_modified;

    std::uint64_t last_stored = row->downloaded_bytes;
    // The validator of the bytes in the part is stored as soon as it is new, so that a download cut off
    // before its first MiB still resumes only onto the same content.
    std::optional<std::string> stored_etag = row->etag;
    std::optional<std::string> stored_modified = row->last_modified;
    const VideoDownloadProgress progress = [&](std::uint64_t count, std::optional<std::uint64_t> total,
                                               const std::optional<std::string>& etag,
                                               const std::optional<std::string>& last_modified) -> VideoCacheResult<void> {
        const std::uint64_t ahead = count > last_stored ? count - last_stored : 0;
        const bool new_validator = (etag && etag != stored_etag) || (last_modified && last_modified != stored_modified);
        if (ahead < video_cache::kProgressStep && !(total && count == *total) && !new_validator) return {};
        if (auto stored = video_download_rows::update_video_download_progress(store, attachment_id, count, total, etag,
                                                                             last_modified);
            !stored)
            return std::unexpected(
                VideoCacheError::io_text(fmt::format("cannot store download progress: {}", stored.error().display())));
        last_stored = count;
        if (etag) stored_etag = etag;
        if (last_modified) stored_modified = last_modified;
        return {};
    };
    auto outcome = videos.download(*attachment, validator, *flag, progress);
    if (!outcome) {
        const VideoCacheError& error = outcome.error();
        (void)video_download_rows::set_video_download_status(store, attachment_id, "failed", error.display());
        if (error.kind() == VideoCacheError::Kind::SourceExpired)
            (void)attachment_cache_rows::mark_attachment_cache_failure(store, attachment_id, true);
        return std::unexpected(error.display());
    }
    if (auto* completed = std::get_if<VideoDownloadCompleted>(&*outcome)) {
        if (auto stored = shown(video_download_rows::complete_video_download(
                store, attachment_id, CompletedVideo{completed->path, completed->sha256, completed->size_bytes}));
            !stored)
            return std::unexpected(std::move(stored.error()));
    } else {
        const auto& paused = std::get<VideoDownloadPaused>(*outcome);
        if (auto stored = shown(video_download_rows::update_video_download_progress(
                store, attachment_id, paused.downloaded_bytes, paused.total_bytes, std::nullopt, std::nullopt));
            !stored)
            return std::unexpected(std::move(stored.error()));
        if (auto stored = shown(video_download_rows::set_video_download_status(store, attachment_id, "paused", std::nullopt));
            !stored)
            return std::unexpected(std::move(stored.error()));
    }
    return shown(video_download_rows::video_download(store, attachment_id));
}

std::expected<bool, std::string> pause_video_download(const CacheServices& services, VideoDownloadManager& downloads,
                                                      const std::string& attachment_id) {
    if (downloads.pause(attachment_id)) return true;
    if (auto stored = shown(video_download_rows::set_video_download_status(*services.store, attachment_id, "paused",
                                                                          std::nullopt));
        !stored)
        return std::unexpected(std::move(stored.error()));
    return false;
}

BackgroundCaching background_caching_for(const MessageRecord& message) {
    BackgroundCaching work;
    for (const AttachmentRecord& attachment : message.attachments) {
        if (attachment.kind == "image") work.images.push_back(attachment);
        if (attachment.kind == "video") work.videos.push_back(attachment);
    }
    return work;
}

void run_background_caching(const CacheServices& services, const BackgroundCaching& work) {
    // Outcomes are discarded: the rows the operations record are what the page reads later.
    for (const AttachmentRecord& image : work.images) (void)cache_image_thumbnail(services, image);
    for (const AttachmentRecord& video : work.videos) (void)cache_video_cover(services, video);
}

}  // namespace attachment_cache
}  // namespace nuvra
