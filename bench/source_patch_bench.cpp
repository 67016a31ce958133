// Source-tree patching against a plain copy: update_files::apply_source modifying 1,000 files of 4 KiB
// to 256 KiB (sizes spread evenly on a log scale, fixed seed) against copying the same payload over the
// same files with one fsync per file, both on the same file system with the files in the page cache.
// Prints the best of five rounds of each and their ratio.

#include <fcntl.h>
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

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "update/update_files.hpp"

namespace {

using namespace nuvra;
namespace stdfs = std::filesystem;

constexpr int kFiles = 1'000;
constexpr std::size_t kSmallest = 4 * 1024;
constexpr std::size_t kLargest = 256 * 1024;
constexpr int kRounds = 5;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "source_patch_bench: %s\n", what.c_str());
    std::exit(1);
}

struct Fixture {
    std::vector<std::string> paths;
    std::vector<std::string> old_bytes;
    std::vector<std::string> new_bytes;
    std::uint64_t total = 0;
};

Fixture make_fixture() {
    std::mt19937_64 random(48);
    std::uniform_real_distribution<double> exponent(std::log2(double(kSmallest)), std::log2(double(kLargest)));
    std::string block(2 * kLargest, '\0');
    for (char& c : block) c = static_cast<char>(random());
    Fixture fixture;
    for (int i = 0; i < kFiles; ++i) {
        const auto size = static_cast<std::size_t>(std::exp2(exponent(random)));
        const std::size_t offset = random() % kLargest;
        fixture.paths.push_back(fmt::format("src/dir-{:02}/file-{:04}.js", i % 50, i));
        fixture.old_bytes.push_back(block.substr(offset, size));
        fixture.new_bytes.push_back(block.substr(kLargest - offset, size));
        fixture.total += size;
    }
    return fixture;
}

void write_tree(const stdfs::path& root, const std::vector<std::string>& paths, const std::vector<std::string>& bytes) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
        stdfs::create_directories((root / paths[i]).parent_path());
        if (!fs::write_file(root / paths[i], bytes[i])) fail("cannot write the tree");
    }
}

// The same payload copied over the same files, each flushed to disk.
void raw_copy(const stdfs::path& root, const stdfs::path& payload, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        std::error_code ec;
        stdfs::copy_file(payload / path, root / path, stdfs::copy_options::overwrite_existing, ec);
        if (ec) fail(ec.message());
        const int fd = ::open((root / path).c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) fail("fsync failed");
        ::close(fd);
    }
}

}  // namespace

int main() {
    const stdfs::path dir = stdfs::current_path() / fmt::format("source_patch_bench-{}", ::getpid());
    const Fixture fixture = make_fixture();
    const stdfs::path payload = dir / "payload";
    write_tree(payload, fixture.paths, fixture.new_bytes);
    SourcePatch patch{"1.0.0", {}};
    for (std::size_t i = 0; i < fixture.paths.size(); ++i)
        patch.files.push_back({fixture.paths[i], "modify", crypto::sha256_hex(fixture.old_bytes[i]),
                               crypto::sha256_hex(fixture.new_bytes[i])});

    double best_apply = 1e9;
    double best_copy = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        const stdfs::path tree = dir / fmt::format("tree-{}", round);
        write_tree(tree, fixture.paths, fixture.old_bytes);
        best_apply = std::min(best_apply, nuvra::bench::seconds_of([&] {
                                  auto applied = update_files::apply_source(tree, payload, patch, "1.0.0",
                                                                            dir / fmt::format("backup-{}", round));
                                  if (!applied) fail(applied.error());
                              }));
        const stdfs::path copy = dir / fmt::format("copy-{}", round);
        write_tree(copy, fixture.paths, fixture.old_bytes);
        best_copy = std::min(best_copy, nuvra::bench::seconds_of([&] { raw_copy(copy, payload, fixture.paths); }));
    }
    std::error_code ec;
    stdfs::remove_all(dir, ec);

    const double mib = double(fixture.total) / (1024.0 * 1024.0);
    std::printf("%d modified files, %.1f MiB, best of %d rounds\n", kFiles, mib, kRounds);
    std::printf("  apply_source:                 %8.1f ms\n", best_apply * 1e3);
    std::printf("  copy + fsync per file:        %8.1f ms\n", best_copy * 1e3);
    std::printf("  apply_source / copy:          %8.2fx  [<= 1.5x]\n", best_apply / best_copy);
    return 0;
}
