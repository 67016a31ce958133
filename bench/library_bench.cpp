// The file library listing (get_local_file_library with limit 500) over a workspaces tree of 100,000
// files in 1,000 folders, against a raw nftw walk of the same tree that reads each entry's metadata.
// Prints the ratio at the end (goal: at most 1.5).

#include <benchmark/benchmark.h>

#include <ftw.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "core/app_paths.hpp"
#include "files/file_tools.hpp"
#include "library/chat_attachment_paths.hpp"
#include "library/library.hpp"
#include "store/task_engine.hpp"

#include "wall_ratio.hpp"

namespace {

using namespace nuvra;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 1'000;
constexpr int kFiles = 100'000;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "library_bench: %s\n", what.c_str());
        std::exit(1);
    }
}

struct Fixture {
    stdfs::path base;
    AppPaths paths;
    std::shared_ptr<TaskStore> store;
    // No attachment rows: the gate, and so the desktop, is never asked.
    AttachmentFilePlaces places;
};

Fixture& fixture() {
    static Fixture f = [] {
        Fixture made;
        made.base = stdfs::temp_directory_path() / fmt::format("nuvra-library-bench-{}", ::getpid());
        made.paths = AppPaths::from_root(made.base / "root");
        for (int folder = 0; folder < kFolders; ++folder)
            stdfs::create_directories(made.paths.workspaces_dir / fmt::format("task-{:04}", folder) / "output");
        for (int i = 0; i < kFiles; ++i) {
            const stdfs::path path = made.paths.workspaces_dir / fmt::format("task-{:04}", i % kFolders) / "output" /
                                     fmt::format("file-{:06}.{}", i, i % 3 == 0 ? "png" : "docx");
            check(fs::write_file(path, "x").has_value(), "write a file");
        }
        auto opened = TaskStore::open(made.paths.database_path);
        check(opened.has_value(), "open the store");
        made.store = *opened;
        auto files = FileToolService::create(made.paths.config_dir, made.paths.workspaces_dir);
        check(files.has_value(), "create the file tool service");
        made.places = AttachmentFilePlaces{nullptr, *files, made.paths.cache_dir};
        return made;
    }();
    return f;
}

std::size_t g_walked = 0;

int count_entry(const char*, const struct stat*, int type, struct FTW*) {
    if (type == FTW_F || type == FTW_SL) ++g_walked;
    return 0;
}

void BM_Listing(benchmark::State& state) {
    auto& f = fixture();
    Clock::duration wall{};
    for (auto _ : state) {
        const auto start = Clock::now();
        auto items = get_local_file_library(*f.store, f.paths, f.places, 500);
        wall += Clock::now() - start;
        check(items && items->size() == 500, items ? "item count" : items.error());
    }
    bench::note(state, "listing", wall);
}

void BM_Nftw(benchmark::State& state) {
    auto& f = fixture();
    Clock::duration wall{};
    for (auto _ : state) {
        g_walked = 0;
        const auto start = Clock::now();
        const int walked = ::nftw(f.paths.workspaces_dir.c_str(), count_entry, 64, FTW_PHYS);
        wall += Clock::now() - start;
        check(walked == 0 && g_walked == kFiles, "nftw");
    }
    bench::note(state, "nftw", wall);
}

BENCHMARK(BM_Nftw)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Listing)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fixture();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::print_ratio("listing", "nftw", "get_local_file_library(500) / nftw");
    fixture().store.reset();
    std::error_code ec;
    stdfs::remove_all(fixture().base, ec);
    return 0;
}
