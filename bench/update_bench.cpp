// The updater's file hashing against coreutils: update_manager::sha256_file over 5,000 files of 1 KiB to
// 1 MiB (sizes spread evenly on a log scale, fixed seed), one after another on one thread, against one
// `sha256sum` process given the same files, both with the files in the page cache. Prints the best of
// five rounds of each and their ratio.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "timing.hpp"

#include "common/fs.hpp"
#include "common/process.hpp"
#include "update/update_manager.hpp"

namespace {

using namespace nuvra;
namespace stdfs = std::filesystem;

constexpr int kFiles = 5'000;
constexpr std::size_t kSmallest = 1024;
constexpr std::size_t kLargest = 1024 * 1024;
constexpr int kRounds = 5;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "update_bench: %s\n", what.c_str());
    std::exit(1);
}

std::vector<stdfs::path> make_files(const stdfs::path& dir, std::uint64_t& total) {
    stdfs::create_directories(dir);
    std::mt19937_64 random(47);
    std::uniform_real_distribution<double> exponent(std::log2(double(kSmallest)), std::log2(double(kLargest)));
    std::string block(kLargest, '\0');
    for (char& c : block) c = static_cast<char>(random());
    std::vector<stdfs::path> files;
    total = 0;
    for (int i = 0; i < kFiles; ++i) {
        const auto size = static_cast<std::size_t>(std::exp2(exponent(random)));
        const std::size_t offset = random() % (kLargest - size + 1);
        files.push_back(dir / fmt::format("file-{:04}.bin", i));
        if (!fs::write_file(files.back(), std::string_view(block).substr(offset, size))) fail("cannot write files");
        total += size;
    }
    return files;
}

std::vector<std::string> ours(const std::vector<stdfs::path>& files) {
    std::vector<std::string> digests;
    digests.reserve(files.size());
    for (const stdfs::path& file : files) {
        auto digest = update_manager::sha256_file(file);
        if (!digest) fail(digest.error());
        digests.push_back(std::move(*digest));
    }
    return digests;
}

std::vector<std::string> coreutils(const std::vector<stdfs::path>& files) {
    std::vector<std::string> argv{"sha256sum", "--"};
    for (const stdfs::path& file : files) argv.push_back(file.string());
    auto output = process::run(std::move(argv));
    if (!output || !output->status.success()) fail("sha256sum failed");
    std::vector<std::string> digests;
    for (std::size_t at = 0; at < output->stdout_text.size();) {
        digests.push_back(output->stdout_text.substr(at, 64));
        at = output->stdout_text.find('\n', at);
        if (at == std::string::npos) break;
        ++at;
    }
    return digests;
}

}  // namespace

int main() {
    const stdfs::path dir = stdfs::temp_directory_path() / fmt::format("update_bench-{}", ::getpid());
    std::uint64_t total = 0;
    const auto files = make_files(dir, total);

    // Warm the cache, and check that both agree.
    if (ours(files) != coreutils(files)) fail("the digests differ from sha256sum's");

    double best_ours = 1e9;
    double best_coreutils = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        best_ours = std::min(best_ours, nuvra::bench::seconds_of([&] { ours(files); }));
        best_coreutils = std::min(best_coreutils, nuvra::bench::seconds_of([&] { coreutils(files); }));
    }
    std::error_code ec;
    stdfs::remove_all(dir, ec);

    const double mib = double(total) / (1024.0 * 1024.0);
    std::printf("%d files, %.1f MiB, warm cache, best of %d rounds\n", kFiles, mib, kRounds);
    std::printf("  sha256_file, one thread:     %8.1f ms  (%.0f MiB/s)\n", best_ours * 1e3, mib / best_ours);
    std::printf("  sha256sum, one process:      %8.1f ms  (%.0f MiB/s)\n", best_coreutils * 1e3,
                mib / best_coreutils);
    std::printf("  sha256_file / sha256sum:     %8.2fx  [<= 1.2x]\n", best_ours / best_coreutils);
    return 0;
}
