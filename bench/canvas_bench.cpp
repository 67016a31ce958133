// The cost of CanvasConnector::download_one for a 64 MiB result (stream to the staging file, flush to disk,
// size and SHA-256 check, rename into place), next to a bare libcurl GET of the same file into a file
// followed by sha256_file_hex. Both fetch from the same loopback HTTP server in this process.
//
// Run from the build tree: ./bench/canvas_bench (use the release preset for meaningful numbers).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "cloud/cloud_client.hpp"
#include "common/crypto.hpp"
#include "jobs/canvas_connector.hpp"

namespace {

constexpr std::size_t kFileBytes = std::size_t{64} * 1024 * 1024;

struct Setup {
    std::filesystem::path dir;
    std::string blob;
    std::string digest;
    httplib::Server server;
    std::thread serving;
    std::string url;
    std::shared_ptr<nuvra::CanvasConnector> connector;
};

Setup& setup() {
    static Setup* instance = [] {
        auto* s = new Setup;
        std::string pattern = (std::filesystem::temp_directory_path() / "nuvra-canvas-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("no temporary directory");
        s->dir = pattern;

        s->blob.resize(kFileBytes);
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (char& c : s->blob) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x);
        }
        s->digest = nuvra::crypto::sha256_hex(s->blob);

        s->server.Get("/result.bin", [s](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(s->blob.size(), "application/octet-stream",
                                          [s](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                              return sink.write(s->blob.data() + offset,
                                                                std::min<std::size_t>(length, 1 << 20));
                                          });
        });
        const int port = s->server.bind_to_any_port("127.0.0.1");
        if (port <= 0) throw std::runtime_error("cannot listen");
        s->serving = std::thread([s] { s->server.listen_after_bind(); });
        s->url = "http://127.0.0.1:" + std::to_string(port) + "/result.bin";

        // A canvas base on another origin: the result link gets no token, as a storage link would not.
        auto connector = nuvra::CanvasConnector::with_base_and_scope(
            "https://canvas.invalid/api/v1/canvas", s->dir / "temp", s->dir / "workspaces",
            std::make_shared<nuvra::SharedBillingScope>());
        if (!connector) throw std::runtime_error(connector.error().display());
        s->connector = *connector;
        return s;
    }();
    return *instance;
}

void BM_DownloadOne(benchmark::State& state) {
    Setup& s = setup();
    const auto staging = s.dir / "temp" / "bench.part";
    const auto target = s.dir / "downloaded.bin";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(target);
        state.ResumeTiming();
        auto done = s.connector->download_one("", s.url, staging, *nuvra::Destination::below(s.dir, target.filename()),
                                              kFileBytes, s.digest);
        if (!done) {
            state.SkipWithError(done.error().display().c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_DownloadOne)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t write_file(char* data, std::size_t size, std::size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

void BM_BareCurlThenSha256(benchmark::State& state) {
    Setup& s = setup();
    const auto target = s.dir / "bare.bin";
    CURL* curl = curl_easy_init();
    for (auto _ : state) {
        std::FILE* file = std::fopen(target.c_str(), "wb");
        curl_easy_setopt(curl, CURLOPT_URL, s.url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_file);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
        const CURLcode code = curl_easy_perform(curl);
        std::fclose(file);
        auto digest = nuvra::crypto::sha256_file_hex(target);
        if (code != CURLE_OK || !digest || *digest != s.digest) {
            state.SkipWithError("bare download failed");
            break;
        }
    }
    curl_easy_cleanup(curl);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_BareCurlThenSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
