// The Office and PDF writers against their libraries used directly: the PDF merge of four 250-page files
// against `qpdf --empty --pages … --` on the same files, and `write_xlsx` of a 100,000-row table against
// the same cells, formats and widths written through raw libxlsxwriter. Prints both ratios at the end
// (goal: at most 1.2 each).

#include "office/pdf_tools.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <qpdf/QPDFWriter.hh>

#include "common/process.hpp"
#include "office/xlsx.hpp"

#include "wall_ratio.hpp"

namespace {

using namespace nuvra;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "office_bench: %s\n", what.c_str());
        std::exit(1);
    }
}

constexpr int kSources = 4;
constexpr int kPagesPerSource = 250;
constexpr int kRows = 100'000;

// A PDF of `pages` pages sharing one font, each with its own text stream and inherited MediaBox.
void write_source(const stdfs::path& path, int pages, int source) {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFObjectHandle font =
        pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
    QPDFObjectHandle resources = QPDFObjectHandle::parse("<< /Font << >> >>");
    resources.getKey("/Font").replaceKey("/F1", font);
    QPDFObjectHandle root = pdf.getRoot().getKey("/Pages");
    root.replaceKey("/MediaBox", QPDFObjectHandle::parse("[0 0 595 842]"));
    root.replaceKey("/Resources", pdf.makeIndirectObject(resources));
    QPDFObjectHandle kids = QPDFObjectHandle::newArray();
    for (int n = 1; n <= pages; ++n) {
        QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page >>"));
        std::string text;
        for (int line = 0; line < 40; ++line)
            text += fmt::format("BT /F1 10 Tf 40 {} Td (Source {} page {} line {} of the merged report) Tj ET\n",
                                800 - line * 18, source, n, line);
        page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, text));
        page.replaceKey("/Parent", root);
        kids.appendItem(page);
    }
    root.replaceKey("/Kids", kids);
    root.replaceKey("/Count", QPDFObjectHandle::newInteger(pages));
    QPDFWriter writer(pdf, path.c_str());
    writer.write();
}

struct Files {
    stdfs::path dir;
    std::vector<stdfs::path> sources;
    std::string table;  // the 100,000-row pipe table
    std::vector<std::vector<std::string>> cells;

    Files() {
        dir = stdfs::temp_directory_path() / fmt::format("nuvra-office-bench-{}", ::getpid());
        stdfs::remove_all(dir);
        stdfs::create_directories(dir);
        for (int i = 0; i < kSources; ++i) {
            sources.push_back(dir / fmt::format("source-{}.pdf", i));
            write_source(sources.back(), kPagesPerSource, i);
        }
        cells.push_back({"订单号", "商品", "数量", "金额", "备注"});
        for (int r = 1; r <= kRows; ++r)
            cells.push_back({fmt::format("DD{:08}", r), fmt::format("商品-{}", r % 977), std::to_string(r % 13 + 1),
                             fmt::format("{}.{:02}", r % 5000, r % 100), r % 7 == 0 ? "加急" : "普通"});
        table = "| 订单号 | 商品 | 数量 | 金额 | 备注 |\n|---|---|---|---|---|\n";
        for (std::size_t r = 1; r < cells.size(); ++r)
            table += fmt::format("| {} | {} | {} | {} | {} |\n", cells[r][0], cells[r][1], cells[r][2], cells[r][3],
                                 cells[r][4]);
    }
    ~Files() { stdfs::remove_all(dir); }
};

Files& files() {
    static Files shared;
    return shared;
}

using bench::note;

void remove_output(const stdfs::path& path) {
    std::error_code ec;
    stdfs::remove(path, ec);
}

void BM_PdfMerge(benchmark::State& state) {
    auto& f = files();
    const stdfs::path out = f.dir / "merged.pdf";
    Clock::duration wall{};
    for (auto _ : state) {
        remove_output(out);
        const auto start = Clock::now();
        auto merged = pdf_tools::merge_documents(f.sources, *Destination::below(f.dir, out.filename()));
        wall += Clock::now() - start;
        check(merged && merged->path == out, merged ? merged->path.string() : merged.error());
    }
    note(state, "merge", wall);
}

void BM_QpdfCommandMerge(benchmark::State& state) {
    auto& f = files();
    const stdfs::path out = f.dir / "qpdf-merged.pdf";
    std::vector<std::string> argv{"qpdf", "--empty", "--pages"};
    for (const auto& source : f.sources) argv.push_back(source.string());
    argv.push_back("--");
    argv.push_back(out.string());
    Clock::duration wall{};
    for (auto _ : state) {
        remove_output(out);
        const auto start = Clock::now();
        auto ran = process::run(argv);
        wall += Clock::now() - start;
        check(ran && ran->status.success(), ran ? ran->stderr_text : ran.error().display());
    }
    note(state, "qpdf", wall);
}

void BM_WriteXlsx(benchmark::State& state) {
    auto& f = files();
    const stdfs::path out = f.dir / "table.xlsx";
    Clock::duration wall{};
    for (auto _ : state) {
        remove_output(out);
        const auto start = Clock::now();
        auto written = office_generator::write_xlsx(*Destination::below(f.dir, out.filename()), "订单明细", f.table);
        wall += Clock::now() - start;
        check(written && written->path == out, written ? written->path.string() : written.error());
    }
    note(state, "xlsx", wall);
}

// Only the reading of the table text into sheets, the part of write_xlsx that raw libxlsxwriter skips.
void BM_SpreadsheetSections(benchmark::State& state) {
    auto& f = files();
    for (auto _ : state) {
        auto sections = office_generator::spreadsheet_sections("订单明细", f.table);
        check(sections.size() == 1 && sections[0].rows.size() == f.cells.size(), "sections");
        benchmark::DoNotOptimize(sections);
    }
}

// The same cells (numbers as numbers), header and body formats, frozen header row, its height, column
// widths and autofilter, straight through libxlsxwriter.
void BM_RawLibxlsxwriter(benchmark::State& state) {
    auto& f = files();
    const stdfs::path out = f.dir / "raw.xlsx";
    Clock::duration wall{};
    for (auto _ : state) {
        remove_output(out);
        const auto start = Clock::now();
        lxw_workbook* book = workbook_new(out.c_str());
        lxw_format* header = workbook_add_format(book);
        format_set_bold(header);
        format_set_font_color(header, 0xFFFFFF);
        format_set_pattern(header, LXW_PATTERN_SOLID);
        format_set_bg_color(header, 0x1F4E78);
        format_set_border(header, LXW_BORDER_THIN);
        lxw_format* body = workbook_add_format(book);
        format_set_text_wrap(body);
        format_set_border(body, LXW_BORDER_THIN);
        // The quantity and amount columns hold plain numbers, written as numbers shown as written.
        lxw_format* whole = workbook_add_format(book);
        format_set_text_wrap(whole);
        format_set_border(whole, LXW_BORDER_THIN);
        format_set_num_format(whole, "0");
        lxw_format* cents = workbook_add_format(book);
        format_set_text_wrap(cents);
        format_set_border(cents, LXW_BORDER_THIN);
        format_set_num_format(cents, "0.00");
        lxw_worksheet* sheet = workbook_add_worksheet(book, "订单明细");
        worksheet_freeze_panes(sheet, 1, 0);
        worksheet_set_row(sheet, 0, 28, nullptr);
        for (lxw_col_t c = 0; c < 5; ++c) worksheet_set_column(sheet, c, c, 16, nullptr);
        for (std::size_t r = 0; r < f.cells.size(); ++r)
            for (std::size_t c = 0; c < f.cells[r].size(); ++c) {
                const auto row = static_cast<lxw_row_t>(r);
                const auto col = static_cast<lxw_col_t>(c);
                if (r > 0 && (c == 2 || c == 3))
                    worksheet_write_number(sheet, row, col, std::strtod(f.cells[r][c].c_str(), nullptr),
                                           c == 2 ? whole : cents);
                else
                    worksheet_write_string(sheet, row, col, f.cells[r][c].c_str(), r == 0 ? header : body);
            }
        worksheet_autofilter(sheet, 0, 0, static_cast<lxw_row_t>(f.cells.size() - 1), 4);
        const lxw_error closed = workbook_close(book);
        wall += Clock::now() - start;
        check(closed == LXW_NO_ERROR, lxw_strerror(closed));
    }
    note(state, "raw-xlsx", wall);
}

BENCHMARK(BM_QpdfCommandMerge)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_PdfMerge)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_RawLibxlsxwriter)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_WriteXlsx)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SpreadsheetSections)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    files();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::print_ratio("merge", "qpdf", "PDF merge / qpdf --empty --pages");
    bench::print_ratio("xlsx", "raw-xlsx", "write_xlsx / raw libxlsxwriter (100,000 rows)");
    return 0;
}
