// The data tools' ZIP packing and unpacking against the system's archivers on the same 200 MiB tree
// (10,000 small files of a few KiB and four large ones): archive_create against `zip -qr` and
// `bsdtar --format zip`, archive_extract against `unzip -q`. Prints the ratios at the end (goal: at most
// 1.3 each).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/process.hpp"
#include "files/archive.hpp"
#include "files/data_tools.hpp"
#include "files/file_tools.hpp"

#include "wall_ratio.hpp"

namespace {

using namespace nuvra;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "archive_bench: %s\n", what.c_str());
        std::exit(1);
    }
}

constexpr int kSmallFiles = 10'000;
constexpr std::size_t kSmallBytes = 4 * 1024;
constexpr int kLargeFiles = 4;
constexpr std::size_t kLargeBytes = 40 * 1024 * 1024;

// Text of product rows: compressible as real documents are, not a run of one byte.
std::string text_bytes(std::size_t size, std::uint32_t seed) {
    static const char* const kWords[] = {"订单", "sku", "price", "库存", "发货", "review", "2026", "上架", "退款",
                                         "color", "尺码", "shipping", "客服", "套装", "coupon", "满减"};
    std::string out;
    out.reserve(size + 32);
    std::uint32_t state = seed * 2654435761u + 1;
    while (out.size() < size) {
        state = state * 1664525u + 1013904223u;
        out += kWords[(state >> 16) % 16];
        out += (state >> 8) % 7 == 0 ? '\n' : ' ';
        if ((state >> 4) % 5 == 0) out += std::to_string(state % 100000);
    }
    out.resize(size);
    return out;
}

struct Fixture {
    stdfs::path base;  // the data root and the authorized folder
    stdfs::path dir;   // the authorized folder: the tree and every archive
    stdfs::path tree;
    stdfs::path reference;  // the tree packed by `zip -qr`
    std::shared_ptr<FileToolService> files;
};

Fixture& fixture() {
    static Fixture f = [] {
        Fixture made;
        made.base = stdfs::temp_directory_path() / fmt::format("nuvra-archive-bench-{}", ::getpid());
        made.dir = made.base / "work";
        made.tree = made.dir / "tree";
        for (int i = 0; i < kSmallFiles; ++i) {
            const stdfs::path path = made.tree / fmt::format("folder-{:02}", i % 50) / fmt::format("item-{:05}.txt", i);
            stdfs::create_directories(path.parent_path());
            check(fs::write_file(path, text_bytes(kSmallBytes, static_cast<std::uint32_t>(i))).has_value(), "small file");
        }
        for (int i = 0; i < kLargeFiles; ++i)
            check(fs::write_file(made.tree / fmt::format("large-{}.log", i),
                                 text_bytes(kLargeBytes, static_cast<std::uint32_t>(100'000 + i)))
                      .has_value(),
                  "large file");
        auto created = FileToolService::create(made.base / "data" / "config", made.base / "data" / "workspaces");
        check(created.has_value(), "file tool service");
        made.files = *created;
        check(made.files->authorize_root(made.dir).has_value(), "authorize");
        made.reference = made.dir / "reference.zip";
        process::SpawnOptions zip{.argv = {"zip", "-qr", made.reference.string(), "tree"}};
        zip.working_dir = made.dir;
        auto ran = process::run(zip);
        check(ran && ran->status.success(), "zip -qr for the reference archive");
        return made;
    }();
    return f;
}

using bench::note;

void remove_output(const stdfs::path& path) {
    std::error_code ec;
    stdfs::remove_all(path, ec);
}

void run_command(benchmark::State& state, const std::string& kind, std::vector<std::string> argv,
                 const stdfs::path& output) {
    auto& f = fixture();
    Clock::duration wall{};
    for (auto _ : state) {
        remove_output(output);
        process::SpawnOptions options{.argv = argv};
        options.working_dir = f.dir;
        const auto start = Clock::now();
        auto ran = process::run(options);
        wall += Clock::now() - start;
        check(ran && ran->status.success(), kind + ": " + (ran ? ran->stderr_text : ran.error().display()));
    }
    note(state, kind, wall);
}

void BM_ArchiveCreate(benchmark::State& state) {
    auto& f = fixture();
    const stdfs::path out = f.dir / "ours.zip";
    const DataToolService data;
    const DataToolRequest request{"archive_create", {}, std::vector<std::string>{f.tree.string()}, out.string(),
                                  {}, {}, {}, {}};
    Clock::duration wall{};
    for (auto _ : state) {
        remove_output(out);
        const auto start = Clock::now();
        auto packed = data.execute(*f.files, request);
        wall += Clock::now() - start;
        check(packed && packed->count == kSmallFiles + kLargeFiles, packed ? "count" : packed.error().display());
    }
    note(state, "create", wall);
}

void BM_ZipCommand(benchmark::State& state) {
    run_command(state, "zip", {"zip", "-qr", "zip.zip", "tree"}, fixture().dir / "zip.zip");
}

void BM_BsdtarZip(benchmark::State& state) {
    run_command(state, "bsdtar", {"bsdtar", "--format", "zip", "-cf", "bsdtar.zip", "tree"}, fixture().dir / "bsdtar.zip");
}

void BM_ArchiveExtract(benchmark::State& state) {
    auto& f = fixture();
    const stdfs::path out = f.dir / "ours-out";
    const DataToolService data;
    const DataToolRequest request{"archive_extract", f.reference.string(), {}, out.string(), {}, {}, {}, {}};
    Clock::duration wall{};
    for (auto _ : state) {
        remove_output(out);
        const auto start = Clock::now();
        auto unpacked = data.execute(*f.files, request);
        wall += Clock::now() - start;
        check(unpacked.has_value(), unpacked ? "" : unpacked.error().display());
    }
    note(state, "extract", wall);
}

void BM_UnzipCommand(benchmark::State& state) {
    run_command(state, "unzip", {"unzip", "-q", "reference.zip", "-d", "unzip-out"}, fixture().dir / "unzip-out");
}

BENCHMARK(BM_ZipCommand)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BsdtarZip)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ArchiveCreate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UnzipCommand)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ArchiveExtract)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fixture();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::print_ratio("create", "zip", "archive_create / zip -qr");
    bench::print_ratio("create", "bsdtar", "archive_create / bsdtar --format zip");
    bench::print_ratio("extract", "unzip", "archive_extract / unzip -q");
    std::error_code ec;
    stdfs::remove_all(fixture().base, ec);
    return 0;
}
