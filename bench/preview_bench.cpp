// The PDF preview of a 100-page PDF (the legal limits: 100 pages, 120,000 characters) against
// `pdftotext -f 1 -l 100` on the same file. Prints the ratio at the end (goal: at most 1.2).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

// qpdf's smart pointers in their final form (std::shared_ptr), without its transition warning.
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include "common/process.hpp"
#include "library/file_cache.hpp"

#include "wall_ratio.hpp"

namespace {

using namespace nuvra;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 100;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "preview_bench: %s\n", what.c_str());
        std::exit(1);
    }
}

// 100 pages of 20 lines each (about 110,000 characters, under the preview's limit, so the preview reads
// every page, as pdftotext does), one shared font.
void write_pdf(const stdfs::path& path) {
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
    for (int n = 1; n <= kPages; ++n) {
        QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page >>"));
        std::string text;
        for (int line = 0; line < 20; ++line)
            text += fmt::format("BT /F1 10 Tf 40 {} Td (Clause {}.{}: the supplier delivers the goods on time) Tj ET\n",
                                800 - line * 36, n, line);
        page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, text));
        page.replaceKey("/Parent", root);
        kids.appendItem(page);
    }
    root.replaceKey("/Kids", kids);
    root.replaceKey("/Count", QPDFObjectHandle::newInteger(kPages));
    QPDFWriter writer(pdf, path.c_str());
    writer.write();
}

struct Files {
    stdfs::path dir;
    stdfs::path pdf;
    Files() {
        dir = stdfs::temp_directory_path() / fmt::format("nuvra-preview-bench-{}", ::getpid());
        stdfs::remove_all(dir);
        stdfs::create_directories(dir);
        pdf = dir / "contract.pdf";
        write_pdf(pdf);
    }
    ~Files() { stdfs::remove_all(dir); }
};

Files& files() {
    static Files shared;
    return shared;
}

using bench::note;

void BM_PdfPreview(benchmark::State& state) {
    auto& f = files();
    Clock::duration wall{};
    for (auto _ : state) {
        const auto start = Clock::now();
        auto pdf = fs::open_regular(f.pdf);
        check(bool(pdf), "open the PDF");
        auto preview = file_cache::preview_pdf_with_limits(*pdf, "contract.pdf", kPages, 120'000);
        wall += Clock::now() - start;
        check(preview && preview->text.find("Clause 100.19") != std::string::npos,
              preview ? "text incomplete" : preview.error().display());
    }
    note(state, "preview", wall);
}

void BM_PdftotextCommand(benchmark::State& state) {
    auto& f = files();
    const stdfs::path out = f.dir / "contract.txt";
    const std::vector<std::string> argv{"pdftotext", "-f", "1", "-l", std::to_string(kPages), f.pdf.string(), out.string()};
    Clock::duration wall{};
    for (auto _ : state) {
        const auto start = Clock::now();
        auto ran = process::run(argv);
        wall += Clock::now() - start;
        check(ran && ran->status.success(), ran ? ran->stderr_text : ran.error().display());
    }
    note(state, "pdftotext", wall);
}

BENCHMARK(BM_PdftotextCommand)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_PdfPreview)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    files();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::print_ratio("preview", "pdftotext", "PDF preview / pdftotext -f 1 -l 100");
    return 0;
}
