#pragma once

// The caches, their manager and the cache commands over a fresh store, with a loopback HTTP source and a
// stand-in ffmpeg that copies a fixed JPEG to its output and logs its arguments.

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "common/fs.hpp"
#include "common/vips.hpp"
#include "core/app_paths.hpp"
#include "files/file_tools.hpp"
#include "ipc/dispatcher.hpp"
#include "library/cache_commands.hpp"
#include "library/cache_manager.hpp"
#include "library/file_cache.hpp"
#include "library/image_cache.hpp"
#include "library/video_cache.hpp"
#include "store/commands.hpp"
#include "store/store_fixture.hpp"
#include "support/dispatch.hpp"
#include "support/fake_https_server.hpp"
#include "support/fake_shell.hpp"

namespace nuvra::test {

// PNG bytes of a black image.
inline std::string png_bytes(int width, int height) {
    vips::ensure_started();
    VipsImage* out = nullptr;
    EXPECT_EQ(vips_black(&out, width, height, nullptr), 0);
    vips::Ref<VipsImage> image(out);
    void* buffer = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(vips_pngsave_buffer(image.get(), &buffer, &size, nullptr), 0);
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

class CacheCommandsTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        paths = AppPaths::from_root(dir_.path() / "root");
        ASSERT_TRUE(paths.ensure());
        // The loopback source stands where the cloud's origin does: trusted. The same server under
        // another name is a loopback address like any other.
        sources.trusted_origins = {server.origin()};
        auto images = ImageCacheService::create(paths.cache_dir, paths.temp_dir, {.addresses = sources});
        ASSERT_TRUE(images);
        VideoCacheService::Settings settings;
        settings.cover_timeout = cover_timeout;
        settings.addresses = sources;
        auto videos = VideoCacheService::create(paths.cache_dir, paths.temp_dir, settings);
        ASSERT_TRUE(videos);
        auto documents = FileCacheService::create(paths.cache_dir, paths.temp_dir, {.addresses = sources});
        ASSERT_TRUE(documents);
        auto created_files = FileToolService::create(paths.config_dir, paths.workspaces_dir);
        ASSERT_TRUE(created_files);
        files = std::move(*created_files);
        desktop = dir_.path() / "Desktop";
        std::filesystem::create_directories(desktop);
        shell.desktop = desktop;
        auto manager = CacheManager::create(paths.cache_dir, paths.config_dir, [this](const std::filesystem::path&) {
            return std::expected<std::uint64_t, std::error_code>(available);
        });
        ASSERT_TRUE(manager);
        video_cache = std::make_shared<VideoCacheService>(std::move(*videos));
        state.manage(store);
        state.manage(std::make_shared<ImageCacheService>(std::move(*images)));
        state.manage(video_cache);
        state.manage(std::make_shared<FileCacheService>(std::move(*documents)));
        state.manage(std::make_shared<CacheManager>(std::move(*manager)));
        state.manage(downloads);
        state.manage(std::make_shared<AppPaths>(paths));
        state.manage(files);
        register_cache_commands(table);
        register_conversation_commands(table);
        install_ffmpeg_stub("cp \"$JPEG\" \"$out\"");
    }

    void TearDown() override {
        runtime.async_pool.shutdown();
        runtime.blocking_pool.shutdown();
        ::unsetenv("NUVRA_FFMPEG_PATH");
    }

    // A shell script standing in for ffmpeg: logs its arguments, one a line, then runs `body` with $out
    // set to its last argument.
    void install_ffmpeg_stub(const std::string& body) {
        const std::filesystem::path jpeg = dir_.path() / "cover.jpg";
        ASSERT_TRUE(fs::write_file(jpeg, "\xFF\xD8\xFF\xE0 cover \xFF\xD9"));
        ffmpeg_log = dir_.path() / "ffmpeg.log";
        ffmpeg = dir_.path() / "ffmpeg";
        ASSERT_TRUE(fs::write_file(ffmpeg, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" + ffmpeg_log.string() +
                                               "'; out=\"$a\"; done\nJPEG='" + jpeg.string() + "'\n" + body + "\n"));
        std::filesystem::permissions(ffmpeg, std::filesystem::perms::owner_all);
        ::setenv("NUVRA_FFMPEG_PATH", ffmpeg.c_str(), 1);
    }

    void add_attachment(const std::string& id, const std::string& kind, const std::string& name,
                        const std::string& mime, std::optional<std::string> source_url,
                        std::optional<std::string> local_path = std::nullopt, std::int64_t size = 0,
                        const std::string& download_status = "remote_only",
                        std::optional<std::string> sha256 = std::nullopt) {
        ASSERT_TRUE(exec("INSERT INTO attachments(id, kind, name, mime_type, size_bytes, source_url, local_path, sha256, "
                         "cache_state, download_status, load_policy, created_at_ms) "
                         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'metadata_only', ?9, 'lazy', 1)",
                         id, kind, name, mime, size, source_url, local_path, sha256, download_status));
    }

    Rows attachment_state(const std::string& id) {
        return rows("SELECT cache_state, download_status FROM attachments WHERE id = ?1", id);
    }
    std::string column(const std::string& id, const std::string& name) {
        return value("SELECT " + name + " FROM attachments WHERE id = ?1", id);
    }

    std::string call(const std::string& name, const nlohmann::json& args) {
        return dispatch(dispatcher, name, args);
    }
    nlohmann::json call_json(const std::string& name, const nlohmann::json& args) {
        const std::string reply = call(name, args);
        EXPECT_FALSE(reply.starts_with("error: ")) << name << ": " << reply;
        return reply.starts_with("error: ") ? nlohmann::json() : nlohmann::json::parse(reply);
    }

    std::chrono::milliseconds cover_timeout{60'000};
    std::uint64_t available = 100ull * 1'073'741'824;
    AppPaths paths;
    FakeHttpsServer server{FakeHttpsServer::Scheme::Http};
    http::AddressRule sources;
    std::shared_ptr<FileToolService> files;
    std::filesystem::path desktop;
    std::shared_ptr<VideoCacheService> video_cache;
    std::shared_ptr<VideoDownloadManager> downloads = std::make_shared<VideoDownloadManager>();
    std::filesystem::path ffmpeg;
    std::filesystem::path ffmpeg_log;
    AppState state;
    ipc::CommandTable table;
    FakeShell shell;
    ipc::Runtime runtime{4, 4};
    ipc::Dispatcher dispatcher{table, state, shell, runtime};
};

}  // namespace nuvra::test
