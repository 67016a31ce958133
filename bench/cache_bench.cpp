// The caches against their plainest baselines, in one run:
//  - ensure_thumbnail of a 24-megapixel JPEG vs the vipsthumbnail command (goal: at most 1.2);
//  - cleanup of 100,000 cache entries vs a raw walk that unlinks the same files (goal: at most 1.5), and
//    the same clean-up beside 20,000 attachment rows that name half of them, against both;
//  - local_storage_stats over 100,000 files vs nftw (goal: at most 1.5);
//  - a 256 MiB loopback video download vs bare libcurl writing the same body to a file (goal: at most 1.2).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vips/vips.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/process.hpp"
#include "common/vips.hpp"
#include "library/cache_manager.hpp"
#include "library/image_cache.hpp"
#include "library/video_cache.hpp"
#include "store/sqlite.hpp"
#include "store/task_engine.hpp"

#include "wall_ratio.hpp"

namespace {

using namespace nuvra;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 100'000;
constexpr int kAttachments = 20'000;
constexpr std::size_t kVideoBytes = 256u * 1024 * 1024;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "cache_bench: %s\n", what.c_str());
        std::exit(1);
    }
}

struct Files {
    stdfs::path dir = stdfs::temp_directory_path() / fmt::format("nuvra-cache-bench-{}", ::getpid());
    stdfs::path jpeg = dir / "photo.jpg";
    Files() {
        stdfs::remove_all(dir);
        stdfs::create_directories(dir);
        vips::ensure_started();
        VipsImage* noise = nullptr;
        check(vips_gaussnoise(&noise, 6000, 4000, "mean", 128.0, "sigma", 40.0, nullptr) == 0, "noise");
        vips::Ref<VipsImage> n(noise);
        VipsImage* bytes = nullptr;
        check(vips_cast_uchar(n.get(), &bytes, nullptr) == 0, "cast");
        vips::Ref<VipsImage> b(bytes);
        VipsImage* rgb = nullptr;
        check(vips_bandjoin_const1(b.get(), &rgb, 90.0, nullptr) == 0, "bands");
        vips::Ref<VipsImage> two(rgb);
        VipsImage* three = nullptr;
        check(vips_bandjoin_const1(two.get(), &three, 200.0, nullptr) == 0, "bands");
        vips::Ref<VipsImage> image(three);
        check(vips_jpegsave(image.get(), jpeg.c_str(), "Q", 90, nullptr) == 0, vips::take_error());
    }
    ~Files() { stdfs::remove_all(dir); }
};

Files& files() {
    static Files shared;
    return shared;
}

using bench::note;

// ---------------------------------------------------------------- thumbnails

void BM_EnsureThumbnail(benchmark::State& state) {
    auto& f = files();
    auto service = ImageCacheService::create(f.dir / "cache", f.dir / "temp");
    check(bool(service), "image cache");
    AttachmentRecord attachment;
    attachment.id = "photo";
    attachment.kind = "image";
    attachment.mime_type = "image/jpeg";
    attachment.local_path = f.jpeg.string();
    Clock::duration wall{};
    for (auto _ : state) {
        stdfs::remove_all(service->thumbnails_dir());
        stdfs::create_directories(service->thumbnails_dir());
        const auto start = Clock::now();
        auto source = fs::open_regular(f.jpeg);
        check(bool(source), "open the picture");
        auto thumbnail = service->ensure_thumbnail(
            OpenedAttachment{attachment, std::make_shared<const fs::OpenedFile>(std::move(*source))});
        wall += Clock::now() - start;
        check(bool(thumbnail), thumbnail ? "" : thumbnail.error().display());
    }
    note(state, "thumbnail", wall);
}

void BM_VipsthumbnailCommand(benchmark::State& state) {
    auto& f = files();
    const std::string out = (f.dir / "vt.webp").string() + "[lossless]";
    Clock::duration wall{};
    for (auto _ : state) {
        const auto start = Clock::now();
        auto ran = process::run({"vipsthumbnail", f.jpeg.string(), "-s", "512x512", "-o", out});
        wall += Clock::now() - start;
        check(ran && ran->status.success(), ran ? ran->stderr_text : ran.error().display());
    }
    note(state, "vipsthumbnail", wall);
}

// ---------------------------------------------------------------- clean-up and storage walk

void make_files(const stdfs::path& root) {
    for (int i = 0; i < kEntries; ++i) {
        const stdfs::path dir = root / fmt::format("{:02x}", i % 256);
        if (i < 256) stdfs::create_directories(dir);
        check(bool(fs::write_file(dir / fmt::format("entry-{}", i), "x")), "write entry");
    }
}

void index_files(TaskStore& store, const stdfs::path& root) {
    auto written = store.write([&](sqlite::Connection& c) -> StoreResult<void> {
        if (auto begun = c.run("BEGIN"); !begun) return std::unexpected(TaskStoreError(begun.error()));
        for (int i = 0; i < kEntries; ++i) {
            const std::string path = (root / fmt::format("{:02x}", i % 256) / fmt::format("entry-{}", i)).string();
            auto done = c.run("INSERT INTO cache_entries(content_sha256, category, path, size_bytes, created_at_ms, "
                              "last_accessed_at_ms, pinned, lease_count) VALUES(?1, 'image', ?2, 1, 0, ?3, 0, 0)",
                              fmt::format("{:064x}", i), path, static_cast<std::int64_t>(i));
            if (!done) return std::unexpected(TaskStoreError(done.error()));
        }
        if (auto committed = c.run("COMMIT"); !committed) return std::unexpected(TaskStoreError(committed.error()));
        return {};
    });
    check(bool(written), written ? "" : written.error().display());
}

// Attachments beside the index: the first ones name an entry's file, as a local copy or a thumbnail, the
// rest name files outside the cache. Laid anew before each clean-up, which forgets the entries' paths.
void point_attachments(TaskStore& store, const stdfs::path& root, int count) {
    auto written = store.write([&](sqlite::Connection& c) -> StoreResult<void> {
        auto done = c.execute_script("DELETE FROM attachments;");
        if (done)
            done = c.run(
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
                "INSERT INTO attachments(id, kind, name, mime_type, size_bytes, source_url, local_path, "
                "thumbnail_path, cache_state, download_status, load_policy, created_at_ms) "
                "SELECT printf('a%d', i), 'image', 'n.png', 'image/png', 1, printf('https://x/%d', i), "
                "CASE WHEN i % 2 = 0 THEN printf('%s/%02x/entry-%d', ?2, i % 256, i) "
                "ELSE printf('/elsewhere/%d.png', i) END, "
                "CASE WHEN i % 2 = 1 THEN printf('%s/%02x/entry-%d', ?2, i % 256, i) END, "
                "'cached', 'complete', 'thumbnail', i FROM n",
                count, root.string());
        if (!done) return std::unexpected(TaskStoreError(done.error()));
        return {};
    });
    check(bool(written), written ? "" : written.error().display());
}

// A clean-up of every entry in a store holding `attachments` attachment rows, noted as `kind`.
void run_cleanup(benchmark::State& state, const std::string& kind, int attachments) {
    auto& f = files();
    auto store = TaskStore::open(f.dir / fmt::format("{}.db", attachments));
    check(bool(store), "store");
    const stdfs::path cache = f.dir / "cleanup-cache";
    auto manager = CacheManager::create(cache, f.dir / "config");
    check(bool(manager), "manager");
    Clock::duration wall{};
    for (auto _ : state) {
        make_files(cache / "objects");
        index_files(**store, manager->cache_root() / "objects");
        if (attachments > 0) point_attachments(**store, manager->cache_root() / "objects", attachments);
        const auto start = Clock::now();
        auto cleaned = manager->cleanup(**store, true);
        wall += Clock::now() - start;
        check(cleaned && cleaned->removed_entries == kEntries, cleaned ? "count" : cleaned.error().display());
    }
    note(state, kind, wall);
}

void BM_Cleanup(benchmark::State& state) { run_cleanup(state, "cleanup", 0); }

void BM_CleanupBesideAttachments(benchmark::State& state) {
    run_cleanup(state, "cleanup with attachments", kAttachments);
}

void BM_RawUnlinkWalk(benchmark::State& state) {
    auto& f = files();
    const stdfs::path root = f.dir / "raw";
    Clock::duration wall{};
    for (auto _ : state) {
        make_files(root);
        const auto start = Clock::now();
        const int walked = ::nftw(
            root.c_str(),
            [](const char* path, const struct stat*, int type, struct FTW*) { return type == FTW_F ? ::unlink(path) : 0; },
            64, FTW_PHYS);
        wall += Clock::now() - start;
        check(walked == 0, "raw walk");
        stdfs::remove_all(root);
    }
    note(state, "unlink walk", wall);
}

std::atomic<std::uint64_t> g_walked_bytes{0};

void BM_LocalStorageStats(benchmark::State& state) {
    auto& f = files();
    auto store = TaskStore::open(f.dir / "stats.db");
    check(bool(store), "store");
    auto manager = CacheManager::create(f.dir / "stats-cache", f.dir / "config");
    check(bool(manager), "manager");
    const stdfs::path workspaces = f.dir / "workspaces";
    if (!stdfs::exists(workspaces)) make_files(workspaces);
    Clock::duration wall{};
    for (auto _ : state) {
        const auto start = Clock::now();
        auto stats = manager->local_storage_stats(**store, workspaces);
        wall += Clock::now() - start;
        check(stats && stats->workspace_files == kEntries, stats ? "count" : stats.error().display());
    }
    note(state, "storage stats", wall);
}

void BM_Nftw(benchmark::State& state) {
    auto& f = files();
    const stdfs::path workspaces = f.dir / "workspaces";
    if (!stdfs::exists(workspaces)) make_files(workspaces);
    Clock::duration wall{};
    for (auto _ : state) {
        g_walked_bytes = 0;
        const auto start = Clock::now();
        ::nftw(
            workspaces.c_str(),
            [](const char*, const struct stat* info, int type, struct FTW*) {
                if (type == FTW_F) g_walked_bytes += static_cast<std::uint64_t>(info->st_size);
                return 0;
            },
            64, FTW_PHYS);
        wall += Clock::now() - start;
        check(g_walked_bytes == kEntries, "nftw count");
    }
    note(state, "nftw", wall);
}

// ---------------------------------------------------------------- download

// A loopback HTTP/1.1 server answering every request with the same 256 MiB body.
class BodyServer {
  public:
    BodyServer() : body_(kVideoBytes, 'v') {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        check(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        check(::listen(listener_, 8) == 0, "listen");
        thread_ = std::thread([this] { serve(); });
    }
    ~BodyServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/video.mp4", port_); }

  private:
    void serve() {
        for (;;) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            char request[4096];
            std::string seen;
            while (seen.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::read(client, request, sizeof request);
                if (got <= 0) break;
                seen.append(request, static_cast<std::size_t>(got));
            }
            const std::string head = fmt::format(
                "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                body_.size());
            std::string_view out = head;
            for (std::string_view part : {std::string_view(head), std::string_view(body_)}) {
                out = part;
                while (!out.empty()) {
                    const ssize_t sent = ::send(client, out.data(), out.size(), MSG_NOSIGNAL);
                    if (sent <= 0) break;
                    out.remove_prefix(static_cast<std::size_t>(sent));
                }
            }
            ::close(client);
        }
    }

    std::string body_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

BodyServer& server() {
    static BodyServer shared;
    return shared;
}

void BM_VideoDownload(benchmark::State& state) {
    auto& f = files();
    // The loopback server stands where the cloud's origin does.
    VideoCacheService::Settings settings;
    settings.addresses.trusted_origins = {server().url()};
    auto service = VideoCacheService::create(f.dir / "video-cache", f.dir / "temp", settings);
    check(bool(service), "video cache");
    AttachmentRecord attachment;
    attachment.id = "video";
    attachment.kind = "video";
    attachment.mime_type = "video/mp4";
    attachment.source_url = server().url();
    const std::atomic<bool> flag{false};
    const VideoDownloadProgress progress = [](std::uint64_t, std::optional<std::uint64_t>, const std::optional<std::string>&,
                                              const std::optional<std::string>&) -> VideoCacheResult<void> { return {}; };
    Clock::duration wall{};
    for (auto _ : state) {
        stdfs::remove_all(f.dir / "video-cache" / "objects");
        const auto start = Clock::now();
        auto outcome = service->download(attachment, std::nullopt, flag, progress);
        wall += Clock::now() - start;
        check(outcome && std::holds_alternative<VideoDownloadCompleted>(*outcome),
              outcome ? "not completed" : outcome.error().display());
    }
    note(state, "download", wall);
}

void BM_BareCurl(benchmark::State& state) {
    auto& f = files();
    const stdfs::path out = f.dir / "curl.bin";
    Clock::duration wall{};
    for (auto _ : state) {
        const auto start = Clock::now();
        FILE* file = std::fopen(out.c_str(), "wb");
        CURL* easy = curl_easy_init();
        const std::string url = server().url();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, file);
        const CURLcode code = curl_easy_perform(easy);
        curl_easy_cleanup(easy);
        std::fclose(file);
        wall += Clock::now() - start;
        check(code == CURLE_OK && stdfs::file_size(out) == kVideoBytes, "curl");
    }
    note(state, "curl", wall);
}

BENCHMARK(BM_VipsthumbnailCommand)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_EnsureThumbnail)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_RawUnlinkWalk)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Cleanup)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CleanupBesideAttachments)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Nftw)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LocalStorageStats)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_BareCurl)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_VideoDownload)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    files();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::print_ratio("thumbnail", "vipsthumbnail", "ensure_thumbnail / vipsthumbnail (24 MP JPEG)");
    bench::print_ratio("cleanup", "unlink walk", "cleanup / raw unlinking walk (100,000 entries)");
    bench::print_ratio("cleanup with attachments", "unlink walk",
                       "cleanup beside 20,000 attachments / raw unlinking walk (100,000 entries)");
    bench::print_ratio("cleanup with attachments", "cleanup",
                       "cleanup beside 20,000 attachments / cleanup beside none (100,000 entries)");
    bench::print_ratio("storage stats", "nftw", "local_storage_stats / nftw (100,000 files)");
    bench::print_ratio("download", "curl", "video download / bare libcurl (256 MiB loopback)");
    return 0;
}
