// The Office and PDF commands in the real program (headless host, in-memory credentials): a Word file
// with a picture and its desktop copy, an Excel file, an attached Word file rewritten in place together
// with its desktop twin, and PDFs merged, split and rotated. Every file is read back by outside tools. Word
// pictures that declare too many pixels or bytes, or are of a format the program does not read, are refused.

#include <gtest/gtest.h>

#include <vips/vips.h>

#include "pdf_fixture.hpp"

#include "cloud/cloud_fixture.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"
#include "store/sqlite.hpp"
#include "support/picture_bombs.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

// Opens the package with Python's zipfile, tests every member's CRC and parses every XML part; answers
// "ok" followed by the part names, or what failed.
std::string python_package_check(const stdfs::path& path) {
    static constexpr std::string_view kScript = R"(
import sys, zipfile, xml.etree.ElementTree as ET
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad: sys.exit('bad member ' + bad)
    names = z.namelist()
    for name in names:
        if name.endswith('.xml') or name.endswith('.rels'):
            ET.fromstring(z.read(name))
    print('ok ' + ' '.join(sorted(names)))
)";
    auto ran = process::run({"python3", "-c", std::string(kScript), path.string()});
    if (!ran) return ran.error().display();
    if (!ran->status.success()) return ran->status.display() + ": " + ran->stderr_text;
    return ran->stdout_text;
}

// The text of one XML part, as Python reads it.
std::string python_part(const stdfs::path& path, std::string_view part) {
    auto ran = process::run({"python3", "-c",
                             "import sys, zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]).decode())",
                             path.string(), std::string(part)});
    return ran && ran->status.success() ? ran->stdout_text : "<unreadable>";
}

struct PdfRead {
    bool checked = false;
    std::string info;
    std::string text;
};

PdfRead read_pdf(const stdfs::path& path) {
    PdfRead read;
    auto check = process::run({"qpdf", "--check", path.string()});
    read.checked = check && check->status.success();
    if (auto info = process::run({"pdfinfo", path.string()}); info && info->status.success()) read.info = info->stdout_text;
    if (auto text = process::run({"pdftotext", path.string(), "-"}); text && text->status.success())
        read.text = text->stdout_text;
    return read;
}

std::string info_line(const std::string& info, std::string_view key) {
    const auto at = info.find(std::string(key) + ":");
    if (at == std::string::npos) return {};
    const auto end = info.find('\n', at);
    std::string value = info.substr(at + key.size() + 1, end - at - key.size() - 1);
    value.erase(0, value.find_first_not_of(' '));
    return value;
}

TEST(OfficeProcess, OfficeFilesAndPdfsThroughTheHeadlessHost) {
    test::TempDir home;
    const stdfs::path desktop = home.path() / "Desktop";
    stdfs::create_directories(desktop);
    test::LocalCloud cloud;
    test::HeadlessProgram program(home.path(), cloud.origin());
    const stdfs::path data_root = home.path() / "Library/Application Support/OrvaneEcommerceAssistant";
    const stdfs::path workspaces = data_root / "workspaces";

    // Reading the grants seeds each expert's defaults: the Office tools for everyone, the PDF skill and
    // tool and the Office skill for the document expert.
    const Json legal_grants = program.call("get_granted_tools", {{"expertId", "legal"}});
    ASSERT_EQ(legal_grants["value"]["office.docx.generate"], true) << legal_grants.dump();
    ASSERT_EQ(legal_grants["value"]["office.xlsx.generate"], true);
    const Json document_grants = program.call("get_granted_tools", {{"expertId", "document"}});
    ASSERT_EQ(document_grants["value"]["nuvra.pdf.process"], true) << document_grants.dump();

    // A Word file with a picture from the workspaces, copied to the desktop.
    const stdfs::path picture = workspaces / "legal-images" / "seal.png";
    stdfs::create_directories(picture.parent_path());
    VipsImage* black = nullptr;
    ASSERT_EQ(vips_black(&black, 40, 20, "bands", 3, nullptr), 0);
    ASSERT_EQ(vips_image_write_to_file(black, picture.c_str(), nullptr), 0);
    g_object_unref(black);
    const Json docx = program.call(
        "generate_legal_office_file",
        {{"expertId", "legal"},
         {"request",
          {{"taskId", "legal-answer-1"}, {"title", "劳动合同"},
           {"content", "# 劳动合同\n甲方：A & B\n\n| 条款 | 内容 |\n|---|---|\n| 期限 | 一年 |\n\n![公章](seal.png)"},
           {"format", "docx"}, {"imagePaths", {picture.string()}}, {"saveToDesktop", true}}}});
    ASSERT_EQ(docx["ok"], true) << docx.dump();
    const stdfs::path docx_path = docx["value"]["path"].get<std::string>();
    const stdfs::path docx_copy = docx["value"]["desktopPath"].get<std::string>();
    EXPECT_TRUE(docx_path.string().starts_with((workspaces / "legal-exports").string())) << docx_path;
    EXPECT_EQ(docx_copy.parent_path(), desktop);
    EXPECT_EQ(fs::read_file(docx_copy).value_or("-"), fs::read_file(docx_path).value_or("+"));
    EXPECT_EQ(docx["value"]["mimeType"], "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    for (const stdfs::path& file : {docx_path, docx_copy}) {
        const std::string checked = python_package_check(file);
        EXPECT_TRUE(checked.starts_with("ok ")) << checked;
        EXPECT_NE(checked.find("word/media/image1.png"), std::string::npos) << checked;
    }
    const std::string body = python_part(docx_path, "word/document.xml");
    for (std::string_view expected : {"劳动合同", "甲方：A &amp; B", "<w:tbl>", "一年", "r:embed=\"rId"})
        EXPECT_NE(body.find(expected), std::string::npos) << expected;

    // An Excel file of the same task.
    const Json xlsx = program.call(
        "generate_legal_office_file",
        {{"expertId", "legal"},
         {"request",
          {{"taskId", "legal-answer-1"}, {"title", "费用清单"}, {"content", "| 项目 | 金额 |\n|---|---|\n| 律师费 | 5000 |"},
           {"format", "xlsx"}}}});
    ASSERT_EQ(xlsx["ok"], true) << xlsx.dump();
    EXPECT_EQ(xlsx["value"]["desktopPath"], nullptr);
    const stdfs::path xlsx_path = xlsx["value"]["path"].get<std::string>();
    const std::string sheet_check = python_package_check(xlsx_path);
    EXPECT_TRUE(sheet_check.starts_with("ok ")) << sheet_check;
    EXPECT_NE(sheet_check.find("xl/worksheets/sheet1.xml"), std::string::npos);
    const std::string strings = python_part(xlsx_path, "xl/sharedStrings.xml");
    EXPECT_NE(strings.find("律师费"), std::string::npos) << strings;

    // An attached Word file in the workspaces with an identical desktop twin: both are rewritten.
    const stdfs::path attached = workspaces / "uploads" / "合同.docx";
    stdfs::create_directories(attached.parent_path());
    stdfs::copy_file(docx_path, attached);
    stdfs::copy_file(attached, desktop / "合同.docx");
    {
        auto connection = sqlite::Connection::open(data_root / "data/nuvra.db");
        ASSERT_TRUE(connection);
        for (const char* sql :
             {"INSERT OR IGNORE INTO experts(id, name, role, description, avatar_label, status, created_at_ms, "
              "updated_at_ms) VALUES('legal', 'n', 'r', 'd', 'a', 'ready', 0, 0)",
             "INSERT INTO conversations(id, expert_id, title, last_message_at_ms, created_at_ms, updated_at_ms) "
              "VALUES('c-office', 'legal', 't', 0, 0, 0)",
              "INSERT INTO messages(id, conversation_id, role, kind, content, status, created_at_ms) "
              "VALUES('m-office', 'c-office', 'user', 'file', '', 'sent', 0)"})
            ASSERT_TRUE(connection->run(sql)) << sql;
        ASSERT_TRUE(connection->run(
            "INSERT INTO attachments(id, message_id, kind, name, mime_type, size_bytes, local_path, cache_state, "
            "download_status, load_policy, created_at_ms) VALUES('att-1', 'm-office', 'file', '合同.docx', 'x/y', 1, ?1, "
            "'cached', 'complete', 'eager', 0)",
            attached.string()));
    }
    const Json replaced = program.call(
        "replace_legal_office_file",
        {{"expertId", "legal"},
         {"sourceAttachmentId", "att-1"},
         {"request",
          {{"taskId", "legal-answer-2"}, {"title", "劳动合同"}, {"content", "# 劳动合同（修订）\n乙方：C"},
           {"format", "docx"}, {"saveToDesktop", true}}}});
    ASSERT_EQ(replaced["ok"], true) << replaced.dump();
    EXPECT_EQ(replaced["value"]["path"], attached.string());
    EXPECT_EQ(replaced["value"]["desktopPath"], (desktop / "合同.docx").string());
    EXPECT_EQ(replaced["value"]["sizeBytes"], stdfs::file_size(attached));
    EXPECT_EQ(fs::read_file(desktop / "合同.docx").value_or("-"), fs::read_file(attached).value_or("+"));
    EXPECT_TRUE(python_package_check(attached).starts_with("ok "));
    EXPECT_NE(python_part(attached, "word/document.xml").find("乙方：C"), std::string::npos);
    EXPECT_EQ(python_part(attached, "word/document.xml").find("甲方"), std::string::npos);
    EXPECT_FALSE(stdfs::exists(workspaces / "legal-exports" / "legal-answer-2" / "劳动合同.docx"));
    std::size_t on_desktop = 0;
    for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(desktop)) ++on_desktop;
    EXPECT_EQ(on_desktop, 2u);  // the generated copy and the twin, nothing more

    // PDFs: merge two sources, split one, rotate one.
    const stdfs::path a = workspaces / "pdf-in" / "a.pdf";
    const stdfs::path b = workspaces / "pdf-in" / "b.pdf";
    stdfs::create_directories(a.parent_path());
    office_test::write_pdf(a, {.pages = 2, .label = "A", .node_rotate = "90", .outlines = true});
    office_test::write_pdf(b, {.pages = 3, .label = "B"});
    const auto pdf_call = [&](Json request) {
        request["taskId"] = "doc-1";
        if (!request.contains("rotationDegrees")) request["rotationDegrees"] = nullptr;
        if (!request.contains("title")) request["title"] = nullptr;
        return program.call("process_document_pdf", {{"expertId", "document"}, {"request", request}});
    };
    const Json merged = pdf_call({{"action", "merge"}, {"sourcePaths", {a.string(), b.string()}}, {"title", "合并"},
                                  {"saveToDesktop", true}});
    ASSERT_EQ(merged["ok"], true) << merged.dump();
    ASSERT_EQ(merged["value"].size(), 1u);
    const PdfRead whole = read_pdf(merged["value"][0]["path"].get<std::string>());
    EXPECT_TRUE(whole.checked);
    EXPECT_EQ(info_line(whole.info, "Pages"), "5");
    EXPECT_EQ(info_line(whole.info, "PDF version"), "1.5");
    EXPECT_LT(whole.text.find("A2"), whole.text.find("B1"));
    EXPECT_EQ(fs::read_file(merged["value"][0]["desktopPath"].get<std::string>()).value_or("-"),
              fs::read_file(merged["value"][0]["path"].get<std::string>()).value_or("+"));

    const Json split = pdf_call({{"action", "split"}, {"sourcePaths", {b.string()}},
                                 {"pageRanges", {{{"start", 1}, {"end", 1}}, {{"start", 2}, {"end", 3}}}}});
    ASSERT_EQ(split["ok"], true) << split.dump();
    ASSERT_EQ(split["value"].size(), 2u);
    const PdfRead first = read_pdf(split["value"][0]["path"].get<std::string>());
    const PdfRead rest = read_pdf(split["value"][1]["path"].get<std::string>());
    EXPECT_TRUE(first.checked && rest.checked);
    EXPECT_EQ(info_line(first.info, "Pages"), "1");
    EXPECT_EQ(info_line(rest.info, "Pages"), "2");
    EXPECT_NE(first.text.find("B1"), std::string::npos);
    EXPECT_EQ(first.text.find("B2"), std::string::npos);
    EXPECT_NE(rest.text.find("B3"), std::string::npos);
    EXPECT_EQ(split["value"][0]["desktopPath"], nullptr);

    const Json rotated = pdf_call({{"action", "rotate"}, {"sourcePaths", {a.string()}}, {"rotationDegrees", 90}});
    ASSERT_EQ(rotated["ok"], true) << rotated.dump();
    const stdfs::path rotated_path = rotated["value"][0]["path"].get<std::string>();
    const PdfRead turned = read_pdf(rotated_path);
    EXPECT_TRUE(turned.checked);
    EXPECT_EQ(info_line(turned.info, "Pages"), "2");
    EXPECT_NE(turned.text.find("A1"), std::string::npos);
    // Every page turns by the inherited 90 plus 90, as the viewer sees it.
    auto pages = process::run({"pdfinfo", "-f", "1", "-l", "2", rotated_path.string()});
    ASSERT_TRUE(pages && pages->status.success());
    EXPECT_EQ(info_line(pages->stdout_text, "Page    1 rot"), "180");
    EXPECT_EQ(info_line(pages->stdout_text, "Page    2 rot"), "180");

    // A source outside the workspaces is refused.
    office_test::write_pdf(home.path() / "x.pdf", {});
    const Json outside = pdf_call({{"action", "rotate"}, {"sourcePaths", {(home.path() / "x.pdf").string()}},
                                   {"rotationDegrees", 90}});
    EXPECT_EQ(outside, Json::parse(R"({"ok":false,"error":"PDF 来源必须位于Nuvra托管工作区"})"));
}

// Word pictures whose header declares far more pixels than the file holds, whose samples would take
// gigabytes, or whose format the program does not read, are refused before they are decoded or embedded;
// no document is left behind and the program's memory does not grow with them.
TEST(OfficeProcess, WordRefusesPictureBombs) {
    test::TempDir home;
    test::LocalCloud cloud;
    test::HeadlessProgram program(home.path(), cloud.origin());
    const stdfs::path workspaces = home.path() / "Library/Application Support/OrvaneEcommerceAssistant/workspaces";
    ASSERT_EQ(program.call("get_granted_tools", {{"expertId", "legal"}})["value"]["office.docx.generate"], true);
    std::vector<test::CostlyPicture> pictures = test::costly_pictures();
    for (const auto& bomb : test::picture_bombs())
        pictures.push_back({bomb.name, bomb.bytes, test::over_limit_text(bomb.side)});
    const std::uint64_t peak_before = program.peak_memory();
    for (const auto& [name, bytes, refusal] : pictures) {
        const stdfs::path picture = workspaces / "legal-images" / (name + ".png");
        stdfs::create_directories(picture.parent_path());
        ASSERT_TRUE(fs::write_file(picture, bytes));
        const Json docx = program.call(
            "generate_legal_office_file",
            {{"expertId", "legal"},
             {"request",
              {{"taskId", "legal-bomb-" + name}, {"title", "合同"}, {"content", "# 合同\n![图](x.png)"},
               {"format", "docx"}, {"imagePaths", {picture.string()}}, {"saveToDesktop", false}}}});
        EXPECT_EQ(docx, (Json{{"ok", false}, {"error", refusal}})) << name;
        const stdfs::path folder = workspaces / "legal-exports" / ("legal-bomb-" + name);
        EXPECT_TRUE(!stdfs::exists(folder) || stdfs::is_empty(folder)) << name;
    }
    EXPECT_LT(program.peak_memory() - peak_before, std::uint64_t{100} << 20);
}

}  // namespace
}  // namespace nuvra
