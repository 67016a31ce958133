// The data tools against their raw baselines in one run: csv_write and xlsx_write of 100,000 rows × 10
// cells against a plain fwrite loop of the same bytes and bare libxlsxwriter calls (goal: at most 1.5),
// document_preview of those two tables against reading their first 100 rows directly (goal: at most
// 1.5) and against the same preview of tables holding only those 100 rows, and image_resize of a 4000 × 3000 JPEG to 1000 × 750 against `vips resize` (goal: at most 1.3).

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <vips/vips.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "common/process.hpp"
#include "common/vips.hpp"
#include "common/zip_reader.hpp"
#include "files/data_tools.hpp"
#include "files/file_tools.hpp"

#include "wall_ratio.hpp"

namespace {

using namespace nuvra;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Rows = std::vector<std::vector<std::string>>;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "data_tools_bench: %s\n", what.c_str());
        std::exit(1);
    }
}

struct Setup {
    stdfs::path dir;
    std::shared_ptr<FileToolService> files;
    Rows rows;
    stdfs::path csv, xlsx, jpeg;
    stdfs::path short_csv, short_xlsx;  // the first 100 rows alone

    Setup() {
        dir = stdfs::temp_directory_path() / fmt::format("nuvra-data-bench-{}", ::getpid());
        stdfs::remove_all(dir);
        stdfs::create_directories(dir / "root");
        auto created = FileToolService::create(dir / "data" / "config", dir / "data" / "workspaces", nullptr);
        check(created.has_value(), "cannot create the file tool service");
        files = *created;
        check(files->authorize_root(dir / "root").has_value(), "cannot authorize the folder");
        rows.assign(100'000, {});
        for (std::size_t r = 0; r < rows.size(); ++r)
            for (int c = 0; c < 10; ++c) rows[r].push_back(fmt::format("r{}c{}-商品", r, c));
        csv = dir / "root" / "table.csv";
        xlsx = dir / "root" / "table.xlsx";
        DataToolService data;
        check(data.execute(*files, {.operation = "csv_write", .destination = csv.string(), .rows = rows}).has_value(),
              "cannot write the CSV table");
        check(data.execute(*files, {.operation = "xlsx_write", .destination = xlsx.string(), .rows = rows}).has_value(),
              "cannot write the XLSX table");
        const Rows first(rows.begin(), rows.begin() + 100);
        short_csv = dir / "root" / "short.csv";
        short_xlsx = dir / "root" / "short.xlsx";
        check(data.execute(*files, {.operation = "csv_write", .destination = short_csv.string(), .rows = first}).has_value(),
              "cannot write the short CSV table");
        check(data.execute(*files, {.operation = "xlsx_write", .destination = short_xlsx.string(), .rows = first}).has_value(),
              "cannot write the short XLSX table");
        jpeg = dir / "root" / "photo.jpg";
        vips::ensure_started();
        VipsImage* noise = nullptr;
        check(vips_gaussnoise(&noise, 4000, 3000, "mean", 128.0, "sigma", 40.0, nullptr) == 0, "gaussnoise");
        vips::Ref<VipsImage> grey(noise);
        VipsImage* joined = nullptr;
        VipsImage* bands[] = {grey.get(), grey.get(), grey.get()};
        check(vips_bandjoin(bands, &joined, 3, nullptr) == 0, "bandjoin");
        vips::Ref<VipsImage> colour(joined);
        VipsImage* cast = nullptr;
        check(vips_cast_uchar(colour.get(), &cast, nullptr) == 0, "cast");
        vips::Ref<VipsImage> image(cast);
        check(vips_jpegsave(image.get(), jpeg.c_str(), nullptr) == 0, "jpegsave");
    }
    ~Setup() { stdfs::remove_all(dir); }

    stdfs::path fresh(const char* name) {
        const stdfs::path path = dir / "root" / "out" / name;
        stdfs::remove_all(path.parent_path());
        return path;
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

void run_data(benchmark::State& state, const char* kind, DataToolRequest request, bool fresh_destination) {
    Setup& s = setup();
    DataToolService data;
    // A reading operation runs once untimed first, as its raw side does: the first large allocation after
    // the write benchmarks consolidates the heap they left behind, which is no cost of the preview.
    if (!fresh_destination) check(data.execute(*s.files, request).has_value(), "warm-up run");
    Clock::duration wall{};
    for (auto _ : state) {
        if (fresh_destination) request.destination = s.fresh(stdfs::path(*request.destination).filename().c_str()).string();
        const auto start = Clock::now();
        auto done = data.execute(*s.files, request);
        wall += Clock::now() - start;
        check(done.has_value(), done ? "" : done.error().display());
    }
    bench::note(state, kind, wall);
}

void BM_CsvWrite(benchmark::State& state) {
    run_data(state, "csv", {.operation = "csv_write", .destination = "out.csv", .rows = setup().rows}, true);
}

void BM_CsvRaw(benchmark::State& state) {
    Setup& s = setup();
    Clock::duration wall{};
    for (auto _ : state) {
        const stdfs::path path = s.fresh("raw.csv");
        stdfs::create_directories(path.parent_path());
        const auto start = Clock::now();
        std::FILE* file = std::fopen(path.c_str(), "wb");
        for (const auto& row : s.rows) {
            for (std::size_t c = 0; c < row.size(); ++c) {
                if (c > 0) std::fputc(',', file);
                std::fwrite(row[c].data(), 1, row[c].size(), file);
            }
            std::fputc('\n', file);
        }
        std::fclose(file);
        wall += Clock::now() - start;
    }
    bench::note(state, "csv raw", wall);
}

void BM_XlsxWrite(benchmark::State& state) {
    run_data(state, "xlsx", {.operation = "xlsx_write", .destination = "out.xlsx", .rows = setup().rows}, true);
}

void BM_XlsxRaw(benchmark::State& state) {
    Setup& s = setup();
    Clock::duration wall{};
    for (auto _ : state) {
        const stdfs::path path = s.fresh("raw.xlsx");
        stdfs::create_directories(path.parent_path());
        const auto start = Clock::now();
        lxw_workbook* workbook = workbook_new(path.c_str());
        lxw_worksheet* sheet = workbook_add_worksheet(workbook, nullptr);
        for (std::size_t r = 0; r < s.rows.size(); ++r)
            for (std::size_t c = 0; c < s.rows[r].size(); ++c)
                worksheet_write_string(sheet, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), s.rows[r][c].c_str(),
                                       nullptr);
        check(workbook_close(workbook) == LXW_NO_ERROR, "raw workbook");
        wall += Clock::now() - start;
    }
    bench::note(state, "xlsx raw", wall);
}

void BM_PreviewCsv(benchmark::State& state) {
    run_data(state, "preview csv", {.operation = "document_preview", .source = setup().csv.string()}, false);
}

// The same previews of tables holding only those 100 rows: what stopping early can at best come to.
void BM_PreviewCsvShort(benchmark::State& state) {
    run_data(state, "preview csv short", {.operation = "document_preview", .source = setup().short_csv.string()}, false);
}

void BM_PreviewXlsxShort(benchmark::State& state) {
    run_data(state, "preview xlsx short", {.operation = "document_preview", .source = setup().short_xlsx.string()}, false);
}

void BM_PreviewCsvRaw(benchmark::State& state) {
    Setup& s = setup();
    const auto first_lines = [&] {
        std::FILE* file = std::fopen(s.csv.c_str(), "rb");
        char line[4096];
        int lines = 0;
        while (lines < 100 && std::fgets(line, sizeof line, file)) ++lines;
        std::fclose(file);
        benchmark::DoNotOptimize(lines);
    };
    first_lines();  // untimed, as the preview's first run
    Clock::duration wall{};
    for (auto _ : state) {
        const auto start = Clock::now();
        first_lines();
        wall += Clock::now() - start;
    }
    bench::note(state, "preview csv raw", wall);
}

void BM_PreviewXlsx(benchmark::State& state) {
    run_data(state, "preview xlsx", {.operation = "document_preview", .source = setup().xlsx.string()}, false);
}

// The first 100 rows of the sheet read directly: the sheet part inflated until the 101st row begins, and
// the shared strings part until the 1,000th item ends (the text of those rows' 1,000 cells lives there).
void BM_PreviewXlsxRaw(benchmark::State& state) {
    Setup& s = setup();
    const auto inflate_until = [](const zip::ZipReader& package, const char* part, const std::string& mark, int count) {
        auto entry = package.open_entry(part);
        check(entry.has_value(), std::string("raw open ") + part);
        std::string bytes;
        std::size_t from = 0;
        int seen = 0;
        for (;;) {
            auto got = entry->read_some(bytes, 64 * 1024);
            check(got && *got > 0, std::string("raw read ") + part);
            for (std::size_t at = bytes.find(mark, from); at != std::string::npos; at = bytes.find(mark, at + 1))
                if (++seen == count) return at;
            from = bytes.size() - std::min(bytes.size(), mark.size());
        }
    };
    const auto first_rows = [&] {
        auto package = zip::ZipReader::open(s.xlsx);
        check(package.has_value(), "raw open");
        benchmark::DoNotOptimize(inflate_until(*package, "xl/worksheets/sheet1.xml", "<row r=\"101\"", 1));
        benchmark::DoNotOptimize(inflate_until(*package, "xl/sharedStrings.xml", "</si>", 1000));
    };
    first_rows();  // untimed, as the preview's first run
    Clock::duration wall{};
    for (auto _ : state) {
        const auto start = Clock::now();
        first_rows();
        wall += Clock::now() - start;
    }
    bench::note(state, "preview xlsx raw", wall);
}

void BM_Resize(benchmark::State& state) {
    run_data(state, "resize",
             {.operation = "image_resize", .source = setup().jpeg.string(), .destination = "small.jpg", .width = 1000,
              .height = 1000},
             true);
}

void BM_ResizeVips(benchmark::State& state) {
    Setup& s = setup();
    Clock::duration wall{};
    for (auto _ : state) {
        const stdfs::path path = s.fresh("vips.jpg");
        stdfs::create_directories(path.parent_path());
        const auto start = Clock::now();
        auto ran = process::run({"vips", "resize", s.jpeg.string(), path.string(), "0.25", "--kernel", "lanczos3"});
        wall += Clock::now() - start;
        check(ran && ran->status.success(), "vips resize");
    }
    bench::note(state, "resize vips", wall);
}

BENCHMARK(BM_CsvWrite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CsvRaw)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_XlsxWrite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_XlsxRaw)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PreviewCsv)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PreviewCsvRaw)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PreviewXlsx)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PreviewXlsxRaw)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PreviewCsvShort)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PreviewXlsxShort)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Resize)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ResizeVips)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    nuvra::bench::print_ratio("csv", "csv raw", "csv_write, 100,000 x 10 cells vs fwrite");
    nuvra::bench::print_ratio("xlsx", "xlsx raw", "xlsx_write, 100,000 x 10 cells vs libxlsxwriter");
    nuvra::bench::print_ratio("preview csv", "preview csv raw", "document_preview CSV vs first 100 lines");
    nuvra::bench::print_ratio("preview xlsx", "preview xlsx raw", "document_preview XLSX vs its first 100 rows");
    nuvra::bench::print_ratio("preview csv", "preview csv short", "document_preview CSV vs the same of a 100-row CSV");
    nuvra::bench::print_ratio("preview xlsx", "preview xlsx short", "document_preview XLSX vs the same of a 100-row XLSX");
    nuvra::bench::print_ratio("resize", "resize vips", "image_resize 4000x3000 -> 1000x750 vs vips resize");
    return 0;
}
