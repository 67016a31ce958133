#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>

#include <pugixml.hpp>
#include <vips/vips.h>

#include "common/fs.hpp"
#include "common/vips.hpp"
#include "office/office_fixture.hpp"
#include "office/office_generator.hpp"
#include "office/xlsx.hpp"
#include "office/xlsx_values.hpp"
#include "support/temp_home.hpp"

namespace nuvra::office_generator {
namespace {

namespace stdfs = std::filesystem;
using office_test::read_zip;
using office_test::zip_parts;

class OfficeGeneration : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = stdfs::temp_directory_path() / ("nuvra-office-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(root_);
        stdfs::create_directories(workspaces());
        stdfs::create_directories(root_ / "objects");
        stdfs::create_directories(root_ / "Desktop");
        places_ = {workspaces(), root_ / "objects", root_ / "Desktop"};
    }
    void TearDown() override { stdfs::remove_all(root_); }

    stdfs::path workspaces() const { return root_ / "workspaces"; }

    // A w × h PNG written with libvips.
    stdfs::path image(const stdfs::path& path, int w, int h) {
        vips::ensure_started();
        VipsImage* black = nullptr;
        vips_black(&black, w, h, "bands", 3, nullptr);
        vips_image_write_to_file(black, path.c_str(), nullptr);
        g_object_unref(black);
        return path;
    }

    GeneratedOfficeFile make(std::string title, std::string content, std::string format,
                             std::vector<std::string> images = {}) {
        auto made = generate(workspaces(), {"task-1", std::move(title), std::move(content), std::move(format), false,
                                            std::move(images)},
                             places_);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        return made ? *made : GeneratedOfficeFile{};
    }

    stdfs::path root_;
    ImagePlaces places_;
};

TEST_F(OfficeGeneration, DocxPackageHoldsTheFixedPartsInOrder) {
    const stdfs::path picture = image(workspaces() / "p.png", 1000, 500);
    const auto file = make("劳动合同", "# 劳动合同范本\n甲方：A & B\n\n\n![图](x.png)\n[[PAGE_BREAK]]\n|a|b|\n|---|---|\n|1|2|",
                           "docx", {picture.string(), picture.string()});
    EXPECT_EQ(file.name, "劳动合同.docx");
    EXPECT_EQ(file.kind, "document");
    EXPECT_FALSE(file.desktop_path);

    const auto entries = read_zip(file.path);
    std::vector<std::string> names;
    for (const auto& e : entries) {
        names.push_back(e.name);
        EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
        EXPECT_EQ(e.dos_date, (1 << 5) | 1) << e.name;
        EXPECT_EQ(e.dos_time, 0) << e.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "docProps/core.xml",
                                               "word/_rels/document.xml.rels", "word/styles.xml", "word/footer1.xml",
                                               "word/document.xml", "word/media/image1.png", "word/media/image2.png"}));
    auto parts = zip_parts(file.path);
    EXPECT_EQ(parts["_rels/.rels"], docx_parts::kPackageRelationships);
    EXPECT_EQ(parts["word/styles.xml"], docx_parts::kStyles);
    EXPECT_EQ(parts["word/footer1.xml"], docx_parts::kFooter);
    EXPECT_EQ(parts["word/_rels/document.xml.rels"], document_relationships(2));
    EXPECT_EQ(parts["[Content_Types].xml"], content_types(2));
    EXPECT_NE(parts["[Content_Types].xml"].find(R"(Extension="png")"), std::string::npos);
    EXPECT_EQ(parts["docProps/core.xml"], core_properties("劳动合同"));
    EXPECT_EQ(parts["word/media/image1.png"].substr(1, 3), "PNG");

    const std::string& document = parts["word/document.xml"];
    pugi::xml_document xml;
    ASSERT_TRUE(xml.load_string(document.c_str()));
    // The repeated title line is dropped; three blank lines give one spacer; picture 1 stands at the
    // marker, picture 2 at the end.
    const std::string expected_body =
        paragraph_xml("劳动合同", ParagraphKind::Title) + paragraph_xml("甲方：A & B", ParagraphKind::Field) +
        std::string(docx_parts::kSpacer) + image_paragraph_xml(1, 1000, 500) + std::string(docx_parts::kPageBreak) +
        table_xml({{"a", "b"}, {"1", "2"}}) + image_paragraph_xml(2, 1000, 500);
    EXPECT_NE(document.find(expected_body), std::string::npos);
    EXPECT_NE(document.find("A &amp; B"), std::string::npos);
}

TEST_F(OfficeGeneration, DocxWithoutPicturesAndTheirPlaces) {
    const auto file = make("通知", "正文", "docx");
    auto parts = zip_parts(file.path);
    EXPECT_EQ(parts.size(), 7u);
    EXPECT_EQ(parts["[Content_Types].xml"].find("png"), std::string::npos);
    EXPECT_EQ(parts["word/_rels/document.xml.rels"], document_relationships(0));

    // Pictures only from the workspaces, the cache objects, or directly on the desktop.
    stdfs::create_directories(root_ / "Desktop" / "sub");
    stdfs::create_directories(root_ / "elsewhere");
    const stdfs::path on_desktop = image(root_ / "Desktop" / "d.png", 4, 4);
    const stdfs::path in_objects = root_ / "objects" / "ab";
    stdfs::rename(image(root_ / "objects" / "ab.png", 4, 4), in_objects);  // cache objects have no extension
    const stdfs::path below_desktop = image(root_ / "Desktop" / "sub" / "s.png", 4, 4);
    const stdfs::path outside = image(root_ / "elsewhere" / "o.png", 4, 4);
    stdfs::create_symlink(outside, workspaces() / "link.png");
    EXPECT_TRUE(generate(workspaces(), {"t", "图", "x", "docx", false, {on_desktop.string(), in_objects.string()}}, places_));
    for (const stdfs::path& refused : {below_desktop, outside, workspaces() / "link.png"}) {
        auto made = generate(workspaces(), {"t", "图", "x", "docx", false, {refused.string()}}, places_);
        ASSERT_FALSE(made) << refused;
        EXPECT_EQ(made.error(), "Office 图片不在Nuvra管理目录中：" + refused.string());
    }
    auto missing = generate(workspaces(), {"t", "图", "x", "docx", false, {(workspaces() / "none.png").string()}}, places_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    // A name ending in "[...]" names that file: no load options, and not the file named without them.
    image(root_ / "Desktop" / "seal.png", 40, 20);
    const stdfs::path bracketed = root_ / "Desktop" / "seal.png[shrink=2]";
    stdfs::rename(image(root_ / "Desktop" / "small.png", 8, 6), bracketed);
    const auto sealed = make("盖章", "正文", "docx", {bracketed.string()});
    EXPECT_NE(zip_parts(sealed.path)["word/document.xml"].find(image_paragraph_xml(1, 8, 6)), std::string::npos);
}

TEST_F(OfficeGeneration, NamesAndLimits) {
    EXPECT_EQ(safe_filename("合同.DOCX", "docx"), "合同");
    EXPECT_EQ(safe_filename("合同.docx", "xlsx"), "合同.docx");
    EXPECT_EQ(safe_filename(".docx", "docx"), "法律顾问文档");
    EXPECT_EQ(safe_filename("a/b:c   d", "docx"), "a b c d");
    EXPECT_EQ(safe_filename("??**", "docx"), "法律顾问文档");
    EXPECT_EQ(safe_filename(std::string(100, 'x'), "docx"), std::string(70, 'x'));
    EXPECT_EQ(safe_segment("任务 2024-01-02"), "2024-01-02");
    EXPECT_EQ(safe_segment("任务"), "legal-task");

    const auto request = [](std::string content, std::string format = "docx") {
        return OfficeGenerateRequest{"t", "题", std::move(content), std::move(format), false, {}};
    };
    std::string most;
    for (int i = 0; i < 120000; ++i) most += "字";
    EXPECT_TRUE(generate(workspaces(), request(most), places_));
    auto too_long = generate(workspaces(), request(most + "字"), places_);
    EXPECT_EQ(too_long.error(), "office content must contain 1 to 120000 characters");
    EXPECT_EQ(generate(workspaces(), request("<p> </p>&nbsp;"), places_).error(),
              "office content is empty after presentation normalization");
    EXPECT_EQ(generate(workspaces(), {" ", "题", "x", "docx", false, {}}, places_).error(), "task id and title are required");
    EXPECT_EQ(generate(workspaces(), request("x", "pdf"), places_).error(), "office format must be docx or xlsx");
    EXPECT_TRUE(stdfs::is_directory(workspaces() / "legal-exports" / "t"));

    // The same title twice: the plain name, then the seconds-stamped one; never a replacement.
    const auto first = make("同名", "x", "xlsx");
    const auto second = make("同名", "y", "xlsx");
    EXPECT_EQ(first.name, "同名.xlsx");
    EXPECT_TRUE(second.name.starts_with("同名-")) << second.name;
    const auto third = make("同名", "z", "xlsx");
    EXPECT_NE(third.path, second.path);
    EXPECT_NE(third.path, first.path);
}

TEST_F(OfficeGeneration, CopiesAndReplacesAllOrNothing) {
    const auto file = make("合同", "x", "docx");
    const auto copy = copy_generated_to_directory(file, root_ / "Desktop");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->name, "合同.docx");
    const auto second = copy_generated_to_directory(file, root_ / "Desktop");
    ASSERT_TRUE(second);
    EXPECT_NE(second->name, "合同.docx");
    EXPECT_EQ(second->size_bytes, file.size_bytes);

    const stdfs::path a = workspaces() / "a.docx";
    const stdfs::path b_dir = workspaces() / "b";
    const stdfs::path b = b_dir / "b.docx";
    stdfs::create_directories(b_dir);
    ASSERT_TRUE(fs::write_file(a, "old a"));
    // Each destination reached below the workspaces, as the command reaches them.
    const auto places = [&](std::initializer_list<stdfs::path> paths) {
        std::vector<Destination> reached;
        for (const stdfs::path& path : paths)
            reached.push_back(*Destination::below(workspaces(), path.lexically_relative(workspaces())));
        return reached;
    };
    // A destination that is a non-empty directory makes the second rename fail.
    stdfs::create_directories(b / "inside");
    auto failed = replace_generated_files(file.path, places({a, b}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(*fs::read_file(a), "old a");
    for (const stdfs::path& dir : {workspaces(), b_dir})
        for (const auto& entry : stdfs::directory_iterator(dir))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".nuvra-office-")) << entry.path();

    stdfs::remove_all(b);
    ASSERT_TRUE(replace_generated_files(file.path, places({a, b})));
    EXPECT_EQ(*fs::read_file(a), *fs::read_file(file.path));
    EXPECT_EQ(*fs::read_file(b), *fs::read_file(file.path));
    EXPECT_TRUE(stdfs::exists(file.path));
    EXPECT_EQ(replace_generated_files(file.path, {}).error(), "at least one replacement destination is required");
    EXPECT_EQ(replace_generated_files(workspaces() / "none", places({a})).error(), "generated office file is missing");
}

// Every Office output, with a leftover under the name its temporary file had before or with a title that
// makes a long name: nothing stops it, and the 70-character stem limit holds where it is the shorter.
TEST_F(OfficeGeneration, LeftoversAndLongTitlesStopNoOutput) {
    std::string chinese, emoji;
    for (int i = 0; i < 80; ++i) chinese += "合";
    for (int i = 0; i < 70; ++i) emoji += "📄";
    const std::string seventy_chinese = chinese.substr(0, 70 * 3);
    const std::string fitting_emoji = emoji.substr(0, 52 * 4);  // 208 bytes, with ".docx" within 255 - 40
    const stdfs::path exports = workspaces() / "legal-exports" / "task-1";
    const stdfs::path desktop = root_ / "Desktop";
    stdfs::create_directories(exports);
    enum class Leftover { None, File, Folder };
    const struct {
        std::string title, format;
        bool copy;          // the desktop copy of the generated file
        Leftover leftover;  // under "<output's name>.part"
        std::string stem;
    } cases[] = {
        {"报告", "docx", true, Leftover::File, "报告"},
        {"清单", "xlsx", true, Leftover::Folder, "清单"},
        {"合同", "docx", false, Leftover::Folder, "合同"},
        {"台账", "xlsx", false, Leftover::Folder, "台账"},
        {chinese, "docx", false, Leftover::None, seventy_chinese},
        {chinese, "xlsx", true, Leftover::None, seventy_chinese},
        {emoji, "docx", true, Leftover::None, fitting_emoji},
        {emoji, "xlsx", false, Leftover::None, fitting_emoji},
    };
    std::set<std::string> planted;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stem + "." + c.format + (c.copy ? " copied" : ""));
        const stdfs::path dir = c.copy ? desktop : exports;
        const stdfs::path leftover = dir / (c.stem + "." + c.format + ".part");
        if (c.leftover == Leftover::File) {
            ASSERT_TRUE(fs::write_file(leftover, "stale"));
        }
        if (c.leftover == Leftover::Folder) stdfs::create_directories(leftover / "inside");
        if (c.leftover != Leftover::None) planted.insert(leftover.filename().string());

        auto made = generate(workspaces(), {"task-1", c.title, "正文", c.format, false, {}}, places_);
        ASSERT_TRUE(made) << made.error();
        GeneratedOfficeFile out = *made;
        if (c.copy) {
            auto copied = copy_generated_to_directory(*made, desktop);
            ASSERT_TRUE(copied) << copied.error();
            EXPECT_EQ(*fs::read_file(copied->path), *fs::read_file(made->path));
            out = *copied;
        }
        EXPECT_EQ(out.name, c.stem + "." + c.format);
        EXPECT_EQ(stdfs::path(out.path), dir / out.name);
        if (c.leftover == Leftover::File) {
            EXPECT_EQ(*fs::read_file(leftover), "stale");
        } else if (c.leftover == Leftover::Folder) {
            EXPECT_TRUE(stdfs::is_directory(leftover / "inside"));
        }
    }
    for (const stdfs::path& dir : {exports, desktop})
        for (const std::string& name : test::names_in(dir))
            EXPECT_TRUE(!name.ends_with(".part") || planted.contains(name)) << "left behind: " << name;
}

// ---------------------------------------------------------------- XLSX, read back

struct Sheet {
    std::string name;
    pugi::xml_document xml;
};

std::vector<std::string> sheet_names(const stdfs::path& path) {
    auto parts = zip_parts(path);
    pugi::xml_document workbook;
    workbook.load_string(parts["xl/workbook.xml"].c_str());
    std::vector<std::string> names;
    for (auto sheet : workbook.select_nodes("//sheet")) names.push_back(sheet.node().attribute("name").value());
    return names;
}

// One cell as a reader of the package sees it: its type, the number format of its style, its stored value
// (shared strings resolved) and its formula.
struct StoredCell {
    std::string type;
    std::string format;
    std::string value;
    std::string formula;
};

std::map<std::string, StoredCell> stored_cells(const stdfs::path& path, const std::string& sheet_part) {
    auto parts = zip_parts(path);
    pugi::xml_document strings_xml, styles_xml, sheet_xml;
    strings_xml.load_string(parts["xl/sharedStrings.xml"].c_str());
    styles_xml.load_string(parts["xl/styles.xml"].c_str());
    sheet_xml.load_string(parts[sheet_part].c_str());
    std::vector<std::string> strings;
    for (auto si : strings_xml.select_nodes("//si")) strings.push_back(si.node().child_value("t"));
    std::map<std::string, std::string> codes{{"0", "General"}, {"1", "0"}, {"2", "0.00"}};
    for (auto fmt : styles_xml.select_nodes("//numFmts/numFmt"))
        codes[fmt.node().attribute("numFmtId").value()] = fmt.node().attribute("formatCode").value();
    std::vector<std::string> style_formats;
    for (auto xf : styles_xml.select_nodes("//cellXfs/xf")) style_formats.push_back(codes[xf.node().attribute("numFmtId").value()]);

    std::map<std::string, StoredCell> cells;
    for (auto c : sheet_xml.select_nodes("//sheetData/row/c")) {
        const pugi::xml_node node = c.node();
        StoredCell cell{node.attribute("t").value(), style_formats.at(node.attribute("s").as_uint()),
                        node.child_value("v"), node.child_value("f")};
        if (cell.type == "s") cell.value = strings.at(std::stoul(cell.value));
        cells[node.attribute("r").value()] = cell;
    }
    return cells;
}

TEST_F(OfficeGeneration, XlsxSheetsNotesAndFormulas) {
    const std::string content =
        "开头说明\n## 费用明细\n| 项目 | 金额 | 公式 |\n|---|---|---|\n| 合同金额 | 1,200 | =SUM(B2:B9) |\n"
        "| x | 0012 | =HYPERLINK(A1) |\n| y | z | =webservice(A1) |\n\n=cmd|' /C calc'!A0\n| a | b |\n|---|---|\n| `=AVERAGE(C2:C5)` | =[B]S!A1 |\n"
        "### 付款\n---\n>\n> 注意\n|只有表头|\n|---|";
    const auto file = make("报价", content, "xlsx");
    EXPECT_EQ(sheet_names(file.path), (std::vector<std::string>{"说明", "费用明细", "费用明细 (2)"}));
    auto parts = zip_parts(file.path);
    const std::string& notes = parts["xl/worksheets/sheet1.xml"];
    const std::string& table = parts["xl/worksheets/sheet2.xml"];
    const std::string& second = parts["xl/worksheets/sheet3.xml"];
    EXPECT_NE(table.find("<f>SUM(B2:B9)</f>"), std::string::npos);
    EXPECT_EQ(table.find("<f>HYPERLINK"), std::string::npos);
    EXPECT_EQ(table.find("<f>webservice"), std::string::npos);
    EXPECT_EQ(notes.find("<f>"), std::string::npos);  // the notes line holding a DDE link stays text
    EXPECT_NE(second.find("<f>AVERAGE(C2:C5)</f>"), std::string::npos);
    EXPECT_EQ(second.find("<f>[B]"), std::string::npos);
    EXPECT_NE(table.find(R"(<autoFilter ref="A1:C4"/>)"), std::string::npos);
    EXPECT_EQ(notes.find("autoFilter"), std::string::npos);
    for (const std::string* sheet : {&notes, &table, &second}) {
        EXPECT_NE(sheet->find(R"(ySplit="1")"), std::string::npos);
        EXPECT_NE(sheet->find(R"(ht="28")"), std::string::npos);
    }
    EXPECT_NE(notes.find(R"(<col min="1" max="1" width="24.7109375")"), std::string::npos);
    const std::string& strings = parts["xl/sharedStrings.xml"];
    for (std::string_view text : {"1,200", "0012", "注意", "开头说明", "=cmd|' /C calc'!A0"})
        EXPECT_NE(strings.find(text), std::string::npos) << text;
    EXPECT_EQ(strings.find("只有表头"), std::string::npos);
}

TEST_F(OfficeGeneration, SheetNamesAndWidths) {
    std::set<std::string> used;
    EXPECT_EQ(unique_sheet_name("**汇总/明细**", used), "汇总 明细");
    const std::string forty(40, 'n');
    EXPECT_EQ(unique_sheet_name(forty, used), std::string(31, 'n'));
    EXPECT_EQ(unique_sheet_name(forty, used), std::string(27, 'n') + " (2)");
    EXPECT_EQ(unique_sheet_name("", used), "表格");
    EXPECT_EQ(unique_sheet_name("## 说明", used), "说明");
    EXPECT_EQ(unique_sheet_name("说明", used), "说明 (2)");

    SpreadsheetSection section{"s", {{"合同金额", std::string(60, 'x')}, {std::string(20 * 3, 'a'), ""}}, true};
    section.rows[1][0].clear();
    for (int i = 0; i < 20; ++i) section.rows[1][0] += "字";
    EXPECT_EQ(spreadsheet_column_widths(section), (std::vector<double>{32, 32}));
    section.rows.pop_back();
    EXPECT_EQ(spreadsheet_column_widths(section), (std::vector<double>{12, 32}));

    const auto only_notes = spreadsheet_sections("题", "# 一\n## 二");
    ASSERT_EQ(only_notes.size(), 1u);
    EXPECT_EQ(only_notes[0].rows.size(), 1u);
    const auto only_table = spreadsheet_sections("题", "|a|\n|---|\n|1|");
    ASSERT_EQ(only_table.size(), 1u);
    EXPECT_EQ(only_table[0].name, "题");
}

TEST_F(OfficeGeneration, XlsxLimitsReportTheWritersTexts) {
    std::string wide = "|";
    for (int i = 0; i < 16385; ++i) wide += "a|";
    std::string separator = "|";
    for (int i = 0; i < 16385; ++i) separator += "---|";
    auto too_wide = write_xlsx(*Destination::below(workspaces(), "w.xlsx"), "题", wide + "\n" + separator + "\n" + wide);
    EXPECT_EQ(too_wide.error(), "Row or column exceeds Excel's allowed limits (1,048,576 x 16,384).");
    auto too_long = write_xlsx(*Destination::below(workspaces(), "l.xlsx"), "题", std::string(32768, 'x'));
    EXPECT_EQ(too_long.error(), "String exceeds Excel's limit of 32,767 characters.");
    auto apostrophe = write_xlsx(*Destination::below(workspaces(), "a.xlsx"), "'题'", "|a|\n|---|\n|1|");
    EXPECT_EQ(apostrophe.error(), "Worksheet name ''题'' cannot start or end with an apostrophe.");
    EXPECT_FALSE(stdfs::exists(workspaces() / "a.xlsx"));
}

// The finance expert's profit table: the amounts are numbers shown as written, so the totals add up in a
// spreadsheet program; codes, dates and percentages stay text; every formula stores its result.
TEST_F(OfficeGeneration, XlsxNumbersAreNumbersAndFormulasStoreTheirResults) {
    const std::string deep = "=" + std::string(5000, '(') + "1" + std::string(5000, ')');
    const std::string content =
        "## 利润表\n| 项目 | 金额 | 备注 |\n|---|---|---|\n| 营业收入 | 100.50 | 00123 |\n| 营业成本 | -40 | 12.5% |\n"
        "| 毛利 | =SUM(B2:B3) | 2024-01-01 |\n| 销售费用 | 20.25 | 1,200 |\n| 净利润 | =B4-B5 | DD20240101001 |\n\n"
        "## 核对\n| 项 | 值 |\n|---|---|\n"
        "| 另表 | =利润表!B6/2 |\n| 引号 | ='利润表'!$B$2 |\n| 平均 | =AVERAGE(利润表!B2:B3) |\n"
        "| 最大 | =MAX(利润表!B2:B6) |\n| 最小 | =min(利润表!B2:B6) |\n| 计数 | =COUNT(利润表!A1:C6) |\n"
        "| 乘积 | =PRODUCT(2, 3) |\n| 符号 | =-2^2 |\n| 括号 | =(1+2)/4 |\n| 文本求和 | =SUM(利润表!C2:C6) |\n"
        "| 在下 | =B13+1 |\n| 下方 | 7 |\n"
        "| 除零 | =B2/0 |\n| 未知函数 | =VLOOKUP(1,A1:B2,2) |\n| 文本运算 | =利润表!C2+1 |\n"
        "| 自指 | =B17 |\n| 依赖未知 | =B15+1 |\n| 无此表 | =别表!A1 |\n| 深 | " + deep + " |\n"
        "| 保护除法 | =IFERROR(B14,0) |\n| 条件 | =IF(利润表!B3<0,-利润表!B3,0) |\n| 不等 | =IF(利润表!B2<>100.5,1,2) |\n"
        "| 空平均 | =IFERROR(AVERAGE(B30:B40),-1) |\n| 假 | =IF(1>=2,3) |\n| 乘法 | **=利润表!B2*2** |";
    const auto file = make("利润", content, "xlsx");
    ASSERT_EQ(sheet_names(file.path), (std::vector<std::string>{"利润表", "核对"}));

    auto profit = stored_cells(file.path, "xl/worksheets/sheet1.xml");
    struct Expected {
        std::string_view cell, type, format, value, formula;
    };
    const Expected profit_cells[] = {
        {"B2", "", "0.00", "100.5", ""},       {"B3", "", "0", "-40", ""},
        {"B4", "", "General", "60.5", "SUM(B2:B3)"},
        {"B5", "", "0.00", "20.25", ""},       {"B6", "", "General", "40.25", "B4-B5"},
        {"B1", "s", "General", "金额", ""},    {"C2", "s", "General", "00123", ""},
        {"C3", "s", "General", "12.5%", ""},   {"C4", "s", "General", "2024-01-01", ""},
        {"C5", "s", "General", "1,200", ""},   {"C6", "s", "General", "DD20240101001", ""},
    };
    for (const Expected& e : profit_cells) {
        const StoredCell& cell = profit[std::string(e.cell)];
        EXPECT_EQ(cell.type, e.type) << e.cell;
        EXPECT_EQ(cell.format, e.format) << e.cell;
        EXPECT_EQ(cell.value, e.value) << e.cell;
        EXPECT_EQ(cell.formula, e.formula) << e.cell;
    }

    // A result that cannot be worked out is stored as empty text, which makes viewers compute it.
    auto checks = stored_cells(file.path, "xl/worksheets/sheet2.xml");
    const std::pair<std::string_view, std::string_view> results[] = {
        {"B2", "20.125"}, {"B3", "100.5"}, {"B4", "30.25"}, {"B5", "100.5"}, {"B6", "-40"}, {"B7", "5"},
        {"B8", "6"},      {"B9", "4"},     {"B10", "0.75"}, {"B11", "0"},    {"B12", "8"},  {"B13", "7"},
        {"B14", ""},      {"B15", ""},     {"B16", ""},     {"B17", ""},     {"B18", ""},   {"B19", ""},
        {"B20", ""},      {"B21", "0"},    {"B22", "40"},   {"B23", "2"},    {"B24", "-1"}, {"B25", ""},
        {"B26", "201"},
    };
    for (const auto& [ref, value] : results) {
        const StoredCell& cell = checks[std::string(ref)];
        EXPECT_EQ(cell.value, value) << ref;
        if (ref != "B13") {
            EXPECT_FALSE(cell.formula.empty()) << ref;
            EXPECT_EQ(cell.type, value.empty() ? "str" : "") << ref;
        }
    }
    // A formula keeps its multiplication sign; the bold marks around it go.
    EXPECT_EQ(checks["B26"].formula, "利润表!B2*2");
}

}  // namespace
}  // namespace nuvra::office_generator

namespace nuvra::office_generator {
namespace {

TEST(PlainNumbers, OnlyPlainDecimalsBecomeNumbersShownAsWritten) {
    struct Case {
        std::string_view text;
        std::optional<double> value;
        int decimals = 0;
    };
    const Case cases[] = {
        {"100", 100},
        {"100.50", 100.5, 2},
        {"-40", -40},
        {"0", 0},
        {"0.00", 0, 2},
        {"-0.25", -0.25, 2},
        {"123456789012345", 123456789012345.0},
        {"0.000000000000001", 1e-15, 15},
        {"1234567890123456", std::nullopt},    // 16 significant digits
        {"100000000000000.0", std::nullopt},   // so is this, counting the shown zeros
        {"0.0000000000000000000000000000001", std::nullopt},  // more decimals than a format shows
        {"00123", std::nullopt},
        {"0012", std::nullopt},
        {"01.5", std::nullopt},
        {"1,200", std::nullopt},
        {"12.5%", std::nullopt},
        {"2024-01-01", std::nullopt},
        {"+5", std::nullopt},
        {".5", std::nullopt},
        {"5.", std::nullopt},
        {"1e5", std::nullopt},
        {"-0", std::nullopt},
        {"-0.00", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"1 000", std::nullopt},
        {"100元", std::nullopt},
        {"¥100", std::nullopt},
        {"１２", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<PlainNumber> number = plain_number(c.text);
        ASSERT_EQ(number.has_value(), c.value.has_value()) << c.text;
        if (!number) continue;
        EXPECT_EQ(number->value, *c.value) << c.text;
        EXPECT_EQ(number->decimals, c.decimals) << c.text;
    }
}

}  // namespace
}  // namespace nuvra::office_generator
