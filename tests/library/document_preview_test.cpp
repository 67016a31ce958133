// The preview routines: truncation in characters, PDF page limits, the spreadsheet cell rule and limits,
// CSV records, Word runs and paragraphs, slide order and relationship targets, and package parts that
// inflate beyond their bound.

#include <gtest/gtest.h>

#include "document_fixture.hpp"
#include "common/text.hpp"
#include "library/file_cache.hpp"
#include "office/pdf_fixture.hpp"
#include "support/bytes_read.hpp"
#include "support/temp_home.hpp"

namespace nuvra {
namespace {

namespace fc = file_cache;
using Rows = std::vector<std::vector<std::string>>;

class DocumentPreviews : public ::testing::Test {
  protected:
    std::filesystem::path file(const std::string& name, std::string_view bytes) {
        const auto path = dir.path() / name;
        test::write_bytes(path, bytes);
        return path;
    }
    std::filesystem::path path(const std::string& name) const { return dir.path() / name; }
    // The routines read files opened the way every door opens them.
    static fs::OpenedFile open(const std::filesystem::path& file) {
        auto opened = fs::open_regular(file);
        if (!opened) throw std::runtime_error(file.string() + ": " + opened.error().display());
        return std::move(*opened);
    }

    static std::string error_of(const FileCacheResult<DocumentPreview>& result) {
        return result ? "no error" : result.error().display();
    }

    test::TempDir dir;
};

std::string repeated(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t n = 0; n < count; ++n) out += unit;
    return out;
}

TEST_F(DocumentPreviews, PlainTextIsCutAtTheCharacterLimitNotAtBytes) {
    struct Case {
        std::string bytes;
        std::size_t kept_chars;
        bool truncated;
    };
    const std::vector<Case> cases{
        {repeated("a", 20'000), 20'000, false},
        {repeated("a", 20'001), 20'000, true},
        {repeated("合", 20'000), 20'000, false},  // 60,000 bytes, not cut
        {repeated("合", 20'001), 20'000, true},
    };
    for (const Case& c : cases) {
        auto preview = fc::preview_text_with_limit(open(file("t.txt", c.bytes)), "标题", 20'000);
        ASSERT_TRUE(preview) << preview.error().debug();
        EXPECT_EQ(text::count_chars(preview->text), c.kept_chars);
        EXPECT_EQ(preview->truncated, c.truncated);
        EXPECT_EQ(preview->kind, PreviewKind::Text);
        EXPECT_EQ(preview->title, "标题");
        EXPECT_TRUE(preview->rows.empty());
    }
    // Invalid bytes become U+FFFD, each one character.
    auto lossy = fc::preview_text_with_limit(open(file("bad.txt", "a\xff\xfe" "b")), "t", 3);
    ASSERT_TRUE(lossy);
    EXPECT_EQ(lossy->text, "a\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_TRUE(lossy->truncated);

}

TEST_F(DocumentPreviews, PdfKeepsTheFirstPagesAndSaysWhenItLeftSomeOut) {
    office_test::write_pdf(path("six.pdf"), {.pages = 6, .label = "Page"});
    auto six = fc::preview_pdf_with_limits(open(path("six.pdf")), "six.pdf", 5, 20'000);
    ASSERT_TRUE(six) << six.error().debug();
    EXPECT_EQ(six->kind, PreviewKind::Pdf);
    for (int n = 1; n <= 5; ++n) EXPECT_NE(six->text.find(fmt::format("Page{}", n)), std::string::npos) << n;
    EXPECT_EQ(six->text.find("Page6"), std::string::npos);
    EXPECT_TRUE(six->truncated);  // short text, but a page was left out

    office_test::write_pdf(path("two.pdf"), {.pages = 2, .label = "Page"});
    auto two = fc::preview_pdf_with_limits(open(path("two.pdf")), "two.pdf", 5, 20'000);
    ASSERT_TRUE(two);
    EXPECT_FALSE(two->truncated);
    auto cut = fc::preview_pdf_with_limits(open(path("two.pdf")), "two.pdf", 5, 3);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->text, "Pag");
    EXPECT_TRUE(cut->truncated);

    EXPECT_EQ(error_of(fc::preview_pdf_with_limits(open(file("no.pdf", "not a pdf")), "t", 5, 10)).rfind("document preview failed: ", 0), 0u);
}

TEST_F(DocumentPreviews, SpreadsheetCellsFollowTheCellTextRule) {
    const std::string data =
        R"(<row r="1"><c r="A1"><v>3.0</v></c><c r="B1"><v>0.1</v></c><c r="C1" t="e"><v>#DIV/0!</v></c>)"
        R"(<c r="D1" t="b"><v>1</v></c><c r="E1" t="s"><v>0</v></c><c r="F1" t="inlineStr"><is><t>内联</t></is></c>)"
        R"(<c r="G1"><v>-12</v></c><c r="H1"><v>1E-3</v></c><c r="I1" t="str"><v>公式</v></c></row>)"
        R"(<row r="2"><c r="A2" t="s"><v>1</v></c><c r="C2"><v>45000.5</v></c></row>)";
    test::write_xlsx(path("cells.xlsx"), {{"销售", data}}, {"共享", "两\n行"});
    auto preview = fc::preview_spreadsheet(open(path("cells.xlsx")), "cells.xlsx");
    ASSERT_TRUE(preview) << preview.error().debug();
    EXPECT_EQ(preview->kind, PreviewKind::Spreadsheet);
    EXPECT_EQ(preview->rows, (Rows{{"3", "0.1", "#DIV/0!", "true", "共享", "内联", "-12", "0.001", "公式"},
                                   {"两\n行", "", "45000.5", "", "", "", "", "", ""}}));
    // The line break stays in the cell but is a space in the text.
    EXPECT_EQ(preview->text,
              "# 工作表：销售\n3\t0.1\t#DIV/0!\ttrue\t共享\t内联\t-12\t0.001\t公式\n两 行\t\t45000.5\t\t\t\t\t\t\n");
    EXPECT_FALSE(preview->truncated);
}

TEST_F(DocumentPreviews, SpreadsheetLimitsSheetsRowsAndColumns) {
    struct Case {
        std::size_t rows, columns;
        bool truncated;
    };
    for (const Case& c : {Case{100, 30, false}, Case{101, 30, true}, Case{100, 31, true}}) {
        test::write_xlsx(path("grid.xlsx"), {{"S", test::numeric_grid(c.rows, c.columns)}});
        auto preview = fc::preview_spreadsheet(open(path("grid.xlsx")), "g");
        ASSERT_TRUE(preview) << preview.error().debug();
        EXPECT_EQ(preview->truncated, c.truncated) << c.rows << "x" << c.columns;
        ASSERT_EQ(preview->rows.size(), 100u);
        EXPECT_EQ(preview->rows[0].size(), 30u);
        EXPECT_EQ(preview->rows[99][29], "9929");
    }

    // The used range starts at the first used cell; two sheets are separated by a blank line.
    std::vector<test::XlsxSheet> sheets;
    for (int n = 1; n <= 13; ++n)
        sheets.push_back({fmt::format("S{}", n), fmt::format(R"(<row r="3"><c r="C3"><v>{}</v></c></row>)", n)});
    test::write_xlsx(path("many.xlsx"), sheets);
    auto many = fc::preview_spreadsheet(open(path("many.xlsx")), "m");
    ASSERT_TRUE(many) << many.error().debug();
    EXPECT_TRUE(many->truncated);
    EXPECT_EQ(many->rows, (Rows{{"1"}}));
    EXPECT_TRUE(many->text.starts_with("# 工作表：S1\n1\n\n\n# 工作表：S2\n2\n\n\n"));
    EXPECT_NE(many->text.find("# 工作表：S12\n12\n"), std::string::npos);
    EXPECT_EQ(many->text.find("S13"), std::string::npos);
}

// A long sheet is read only as far as its first 100 rows once the range it declares agrees with the cells
// read; otherwise (no dimension, one that disagrees, cells further down that widen the range) it is read
// whole. Either way the preview is the same as the whole sheet gives.
TEST_F(DocumentPreviews, LongSheetsGiveTheWholeSheetsPreview) {
    constexpr std::size_t kRows = 5000;  // well beyond the first piece inflated of the sheet and its strings
    std::vector<std::string> shared;
    for (std::size_t n = 0; n < kRows * 3; ++n) shared.push_back(fmt::format("文本{}", n));
    // Three shared-string cells a row starting at `first_column`; `extra` adds one cell to row 4000.
    const auto sheet = [&](std::string_view dimension, std::size_t first_column, std::string_view extra) {
        std::string data;
        for (std::size_t r = 1; r <= kRows; ++r) {
            data += fmt::format(R"(<row r="{}">)", r);
            if (r == 4000) data += extra;
            for (std::size_t c = 0; c < 3; ++c)
                data += fmt::format(R"(<c r="{}{}" t="s"><v>{}</v></c>)", test::column_name(first_column + c), r,
                                    (r - 1) * 3 + c);
            data += "</row>";
        }
        const std::string dim = dimension.empty() ? "" : fmt::format(R"(<dimension ref="{}"/>)", dimension);
        return fmt::format(R"(<worksheet xmlns="urn:s">{}<sheetData>{}</sheetData></worksheet>)", dim, data);
    };
    const auto book = [&](const std::string& sheet_xml) {
        std::string strings;
        for (const std::string& s : shared) strings += fmt::format("<si><t>{}</t></si>", s);
        test::write_zip(
            path("long.xlsx"),
            {{"xl/workbook.xml", R"(<workbook xmlns="urn:s" xmlns:r="urn:r"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
             {"xl/_rels/workbook.xml.rels",
              R"(<Relationships xmlns="urn:rels"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
             {"xl/worksheets/sheet1.xml", sheet_xml},
             {"xl/sharedStrings.xml", fmt::format(R"(<sst xmlns="urn:s">{}</sst>)", strings)}});
        return fc::preview_spreadsheet(open(path("long.xlsx")), "l");
    };
    struct Case {
        const char* what;
        std::string dimension;
        std::size_t first_column;
        std::string extra;
        std::size_t width;  // of every preview row
        std::size_t shift;  // empty cells before the first of the three
    };
    const Case cases[] = {
        {"declared", "A1:C5000", 0, "", 3, 0},
        {"no dimension", "", 0, "", 3, 0},
        {"a dimension of one cell", "A1", 0, "", 3, 0},
        {"a wider cell further down", "A1:F5000", 0, R"(<c r="F4000"><v>1</v></c>)", 6, 0},
        {"column A used only further down", "A1:D5000", 1, R"(<c r="A4000"><v>1</v></c>)", 4, 1},
    };
    for (const Case& c : cases) {
        auto preview = book(sheet(c.dimension, c.first_column, c.extra));
        ASSERT_TRUE(preview) << c.what << ": " << preview.error().debug();
        EXPECT_TRUE(preview->truncated) << c.what;
        ASSERT_EQ(preview->rows.size(), 100u) << c.what;
        for (std::size_t r : {std::size_t{0}, std::size_t{99}}) {
            std::vector<std::string> expected(c.width);
            for (std::size_t k = 0; k < 3; ++k) expected[c.shift + k] = shared[r * 3 + k];
            EXPECT_EQ(preview->rows[r], expected) << c.what << ", row " << r;
        }
    }

    // A shared string index beyond the strings part is refused, however far into the part it points.
    std::string bad = sheet("A1:C5000", 0, "");
    bad.replace(bad.find("<v>0</v>"), 8, "<v>99999</v>");
    auto beyond = book(bad);
    EXPECT_EQ(error_of(beyond), "document preview failed: invalid shared string index: 99999");
}

TEST_F(DocumentPreviews, SpreadsheetReadersAndTheirFailures) {
    // ods, with repeated cells and rows, and the value types.
    const std::string content =
        R"(<office:document-content xmlns:office="urn:o" xmlns:table="urn:t" xmlns:text="urn:x"><office:body><office:spreadsheet>)"
        R"(<table:table table:name="表一"><table:table-row table:number-rows-repeated="2">)"
        R"(<table:table-cell office:value-type="float" office:value="2.50"/><table:table-cell table:number-columns-repeated="2" office:value-type="string"><text:p>x<text:s text:c="2"/>y</text:p><text:p>z</text:p></table:table-cell>)"
        R"(<table:table-cell office:value-type="boolean" office:boolean-value="true"/><table:table-cell office:value-type="date" office:date-value="2024-05-01"/></table:table-row>)"
        R"(<table:table-row table:number-rows-repeated="1048570"><table:table-cell table:number-columns-repeated="16384"/></table:table-row>)"
        R"(</table:table></office:spreadsheet></office:body></office:document-content>)";
    test::write_zip(path("book.ods"), {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", content}});
    auto ods = fc::preview_spreadsheet(open(path("book.ods")), "o");
    ASSERT_TRUE(ods) << ods.error().debug();
    const std::vector<std::string> row{"2.5", "x  y\nz", "x  y\nz", "true", "2024-05-01"};
    EXPECT_EQ(ods->rows, (Rows{row, row}));
    EXPECT_FALSE(ods->truncated);

    // A cached object has no extension: the reader is found from the content.
    std::filesystem::copy_file(path("book.ods"), path("object"));
    auto detected = fc::preview_spreadsheet(open(path("object")), "o");
    ASSERT_TRUE(detected) << detected.error().debug();
    EXPECT_EQ(detected->rows, ods->rows);

    test::write_xlsx(path("empty.xlsx"), {});
    EXPECT_EQ(error_of(fc::preview_spreadsheet(open(path("empty.xlsx")), "e")), "document preview failed: workbook has no worksheet");
    // An xlsb package (workbook.bin) is not read.
    test::write_zip(path("binary.xlsx"), {{"xl/workbook.bin", "bin"}});
    EXPECT_EQ(error_of(fc::preview_spreadsheet(open(path("binary.xlsx")), "b")),
              "document preview failed: file not found in archive: xl/workbook.xml");
    EXPECT_EQ(error_of(fc::preview_spreadsheet(open(file("old.xls", "not a workbook")), "x")).rfind("document preview failed: ", 0), 0u);
}

TEST_F(DocumentPreviews, CsvRowsFieldsAndLookAhead) {
    struct Case {
        std::string name;
        std::string bytes;
        Rows rows;
        std::string text;
        bool truncated;
    };
    std::string hundred = "h\n";
    for (int n = 1; n <= 99; ++n) hundred += fmt::format("{}\n", n);
    Rows hundred_rows{{"h"}};
    for (int n = 1; n <= 99; ++n) hundred_rows.push_back({std::to_string(n)});
    std::string wide;
    Rows wide_rows(1);
    for (int n = 0; n < 35; ++n) {
        wide += (n ? "," : "") + std::to_string(n);
        if (n < 30) wide_rows[0].push_back(std::to_string(n));
    }
    const std::vector<Case> cases{
        {"empty", "", {{}}, "", false},
        {"quoted", "\xEF\xBB\xBFname,note\r\n\"a,b\",\"say \"\"hi\"\"\nnext\"\r\n\r\nshort\n", {{"name", "note"}, {"a,b", "say \"hi\"\nnext"}, {"short"}},
         "name\tnote\na,b\tsay \"hi\" next\nshort", false},
        {"hundred", hundred, hundred_rows, "", false},
        {"hundred and one", hundred + "100\n", hundred_rows, "", true},
        {"wide", wide, wide_rows, "", true},
    };
    for (const Case& c : cases) {
        auto preview = fc::preview_csv(open(file("t.csv", c.bytes)), "t.csv");
        ASSERT_TRUE(preview) << c.name << ": " << preview.error().debug();
        EXPECT_EQ(preview->kind, PreviewKind::Spreadsheet) << c.name;
        EXPECT_EQ(preview->rows, c.rows) << c.name;
        if (!c.text.empty() || c.rows == Rows{{}}) {
            EXPECT_EQ(preview->text, c.text) << c.name;
        }
        EXPECT_EQ(preview->truncated, c.truncated) << c.name;
    }
    EXPECT_EQ(error_of(fc::preview_csv(open(file("bad.csv", "a,b\n\xff,1\n")), "b")).rfind("document preview failed: CSV parse error", 0), 0u);
}

// A text or CSV file of a gigabyte costs its preview what a small one does; a CSV field cut at the bound
// keeps whole characters, and lines with nothing in them stop at the bound of what is read.
TEST_F(DocumentPreviews, BigFilesAreReadOnlyAsFarAsThePreviewShows) {
    for (const char* name : {"big.txt", "big.csv"}) {
        SCOPED_TRACE(name);
        const auto big = file(name, "开头,");
        std::filesystem::resize_file(big, 1ull << 30);  // sparse
        const std::uint64_t before = test::bytes_read();
        auto preview = std::string_view(name) == "big.txt" ? fc::preview_text_with_limit(open(big), "t", 20'000)
                                                           : fc::preview_csv(open(big), "t");
        ASSERT_TRUE(preview) << preview.error().debug();
        EXPECT_LT(test::bytes_read() - before, 1u << 20);
        EXPECT_TRUE(preview->text.starts_with("开头"));
        EXPECT_EQ(text::count_chars(preview->text), 20'000u);
        EXPECT_TRUE(preview->truncated);
    }

    auto cut = fc::preview_csv(open(file("wide.csv", "a" + repeated("合", 40'000))), "t");
    ASSERT_TRUE(cut) << cut.error().debug();
    ASSERT_EQ(cut->rows.size(), 1u);
    EXPECT_EQ(cut->rows[0][0], "a" + repeated("合", (fc::kCsvHeldBytes - 1) / 3));
    EXPECT_TRUE(cut->truncated);

    auto blank = fc::preview_csv(open(file("blank.csv", std::string(fc::kCsvReadBytes + 1, '\n') + "late")), "t");
    ASSERT_TRUE(blank) << blank.error().debug();
    EXPECT_EQ(blank->rows, Rows{{}});
    EXPECT_TRUE(blank->truncated);
}

TEST_F(DocumentPreviews, WordRunsParagraphsAndEntities) {
    test::write_docx(path("w.docx"),
                     R"(<w:p><w:r><w:t>Hello</w:t></w:r><w:r><w:t xml:space="preserve"> world</w:t></w:r></w:p>)"
                     R"(<w:p/><w:p></w:p><w:p><w:r><w:t>Q&amp;A &#x4E2D;</w:t></w:r><!-- note --><w:r><w:t><![CDATA[skip]]></w:t></w:r></w:p>)"
                     R"(<w:tbl><w:tc><w:p><w:r><w:t>单元格</w:t></w:r></w:p></w:tc></w:tbl>)");
    auto word = fc::preview_docx_with_limit(open(path("w.docx")), "合同.docx", 20'000);
    ASSERT_TRUE(word) << word.error().debug();
    EXPECT_EQ(word->kind, PreviewKind::Word);
    EXPECT_EQ(word->text, "Helloworld\n\nQ&A 中\n单元格\n");
    EXPECT_FALSE(word->truncated);

    auto cut = fc::preview_docx_with_limit(open(path("w.docx")), "t", 5);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->text, "Hello");
    EXPECT_TRUE(cut->truncated);

    test::write_docx(path("broken.docx"), "<w:p><w:r></w:p>");
    EXPECT_EQ(error_of(fc::preview_docx_with_limit(open(path("broken.docx")), "t", 10)).rfind("document preview failed: ", 0), 0u);
    test::write_zip(path("nodoc.docx"), {{"word/other.xml", "<x/>"}});
    EXPECT_EQ(error_of(fc::preview_docx_with_limit(open(path("nodoc.docx")), "t", 10)),
              "document preview failed: file not found in archive: word/document.xml");
    EXPECT_EQ(error_of(fc::preview_docx_with_limit(open(file("plain.docx", "plain text")), "t", 10)).rfind("document preview failed: ", 0), 0u);
}

TEST_F(DocumentPreviews, PackagePartsAreBoundedByTheBytesTheyInflateTo) {
    // A few hundred kilobytes on disk, 256 MiB and one byte inflated.
    test::write_zip(path("bomb.docx"), {}, std::pair{std::string("word/document.xml"), zip_uint64_t{268'435'457}});
    EXPECT_LT(std::filesystem::file_size(path("bomb.docx")), 2u << 20);
    EXPECT_EQ(error_of(fc::preview_docx_with_limit(open(path("bomb.docx")), "t", 10)),
              "document preview failed: document part exceeds 268435456 bytes: word/document.xml");
    // A sheet is inflated piece by piece under the same bound.
    test::write_zip(
        path("bomb.xlsx"),
        {{"xl/workbook.xml", R"(<workbook xmlns="urn:s" xmlns:r="urn:r"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
         {"xl/_rels/workbook.xml.rels",
          R"(<Relationships xmlns="urn:rels"><Relationship Id="rId1" Type="urn:t/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"}},
        std::pair{std::string("xl/worksheets/sheet1.xml"), zip_uint64_t{268'435'457}});
    EXPECT_EQ(error_of(fc::preview_spreadsheet(open(path("bomb.xlsx")), "t")),
              "document preview failed: document part exceeds 268435456 bytes: xl/worksheets/sheet1.xml");
}

TEST_F(DocumentPreviews, SlidesInPresentationOrderWithResolvedTargets) {
    const std::vector<test::SlideLink> links{{"rA", "slides/slide1.xml", ""},
                                             {"rB", "/ppt/slides/slide2.xml", ""},
                                             {"rC", "../slides/slide3.xml", ""}};
    test::write_zip(path("p.pptx"),
                    {{"ppt/presentation.xml", test::presentation_xml({"rC", "rA", "rB"})},
                     {"ppt/_rels/presentation.xml.rels", test::relationships_xml(links)},
                     {"ppt/slides/slide1.xml", test::slide_xml({"一", "Q&amp;A"})},
                     {"ppt/slides/slide2.xml", test::slide_xml({})},
                     {"slides/slide3.xml", test::slide_xml({"  third  "})}});
    auto deck = fc::preview_pptx(open(path("p.pptx")), "deck");
    ASSERT_TRUE(deck) << deck.error().debug();
    EXPECT_EQ(deck->kind, PreviewKind::Presentation);
    EXPECT_EQ(deck->text, "第 1 页\nthird\n\n第 2 页\n一\nQ&A\n\n第 3 页\n\n\n");
    EXPECT_FALSE(deck->truncated);

    struct Failure {
        std::vector<std::string> ids;
        std::vector<test::SlideLink> links;
        std::string message;
    };
    const std::vector<Failure> failures{
        {{"r1"}, {{"r1", "../../slide4.xml", ""}}, "PPTX 关系路径越界"},
        {{"r1"}, {{"r1", "http://example.com/s.xml", R"(TargetMode="External")"}}, "PPTX 幻灯片不能引用外部文件"},
        {{"r2"}, {{"r1", "slides/slide1.xml", ""}}, "PPTX 幻灯片关系缺失"},
        {{}, {}, "PPTX 不包含可读取的幻灯片"},
    };
    for (const Failure& f : failures) {
        test::write_zip(path("f.pptx"), {{"ppt/presentation.xml", test::presentation_xml(f.ids)},
                                         {"ppt/_rels/presentation.xml.rels", test::relationships_xml(f.links)},
                                         {"ppt/slides/slide1.xml", test::slide_xml({"x"})}});
        EXPECT_EQ(error_of(fc::preview_pptx(open(path("f.pptx")), "f")), "document preview failed: " + f.message);
    }
}

TEST_F(DocumentPreviews, PresentationsStopAfterTwoHundredSlides) {
    for (const auto& [count, truncated] : {std::pair{std::size_t{200}, false}, std::pair{std::size_t{201}, true}}) {
        test::write_pptx(path("deck.pptx"), count);
        auto deck = fc::preview_pptx(open(path("deck.pptx")), "d");
        ASSERT_TRUE(deck) << deck.error().debug();
        EXPECT_EQ(deck->truncated, truncated) << count;
        EXPECT_NE(deck->text.find("第 200 页\nSlide 200\n\n"), std::string::npos);
        EXPECT_EQ(deck->text.find("第 201 页"), std::string::npos);
    }
}

TEST_F(DocumentPreviews, TheExtensionChoosesTheRoutine) {
    file("NOTE.TXT", "hello");
    auto upper = fc::preview_local_document(open(path("NOTE.TXT")), "NOTE.TXT");
    ASSERT_TRUE(upper) << upper.error().debug();
    EXPECT_EQ(upper->kind, PreviewKind::Text);
    EXPECT_EQ(upper->text, "hello");

    for (const auto& [name, message] : {std::pair{"readme.markdown", "preview is unsupported for markdown"},
                                        std::pair{"README", "preview is unsupported for "},
                                        std::pair{"contract.RTF", "preview is unsupported for rtf"}}) {
        file(name, "x");
        EXPECT_EQ(error_of(fc::preview_local_document(open(path(name)), name)), message);
    }
}

}  // namespace
}  // namespace nuvra
