// The cost of snapshot_image for a 100 MiB source image (metadata, the codec's header read for the
// dimensions, SHA-256 in 256 KiB reads) next to sha256_file_hex of the same file. The file is a PNG header
// followed by random bytes up to 100 MiB. Goal: the snapshot takes at most 1.1 times the bare hash.
//
// Run from the build tree: ./bench/designer_bench (use the release preset for meaningful numbers).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/crypto.hpp"
#include "experts/designer/snapshot.hpp"

namespace {

std::string big_endian(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string chunk(const std::string& type, const std::string& data) {
    return big_endian(static_cast<std::uint32_t>(data.size())) + type + data + big_endian(crc32(type + data));
}

const std::filesystem::path& source() {
    static const std::filesystem::path path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "nuvra-designer-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("no temporary directory");
        const std::filesystem::path file = std::filesystem::path(pattern) / "source.png";
        std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) +
                            chunk("IHDR", big_endian(4096) + big_endian(4096) + std::string("\x08\x02\x00\x00\x00", 5)) +
                            chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
        bytes.resize(nuvra::ecommerce_designer::kMaxSourceBytes);
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (std::size_t i = 64; i < bytes.size(); ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            bytes[i] = static_cast<char>(x);
        }
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }();
    return path;
}

void BM_SnapshotImage(benchmark::State& state) {
    for (auto _ : state) {
        auto snapshot = nuvra::ecommerce_designer::snapshot_image(source());
        if (!snapshot) state.SkipWithError(snapshot.error().display().c_str());
        benchmark::DoNotOptimize(snapshot);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(nuvra::ecommerce_designer::kMaxSourceBytes));
}

void BM_Sha256FileBaseline(benchmark::State& state) {
    for (auto _ : state) {
        auto digest = nuvra::crypto::sha256_file_hex(source());
        if (!digest) state.SkipWithError("hash failed");
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(nuvra::ecommerce_designer::kMaxSourceBytes));
}

BENCHMARK(BM_Sha256FileBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotImage)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(source().parent_path());
    return 0;
}
