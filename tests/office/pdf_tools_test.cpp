#include <gtest/gtest.h>

#include "office/pdf_tools.hpp"

#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "common/process.hpp"
#include "common/text.hpp"
#include "pdf_fixture.hpp"

namespace nuvra::pdf_tools {
namespace {

using office_test::PdfShape;
using office_test::write_pdf;

namespace stdfs = std::filesystem;

std::string run(std::vector<std::string> argv) {
    auto ran = process::run(std::move(argv));
    return ran ? ran->stdout_text : std::string("<failed>");
}

class PdfTools : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = stdfs::temp_directory_path() / ("nuvra-pdf-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(root_);
        stdfs::create_directories(ws());
        ws_ = stdfs::canonical(ws());
    }
    void TearDown() override { stdfs::remove_all(root_); }
    stdfs::path ws() const { return root_ / "workspaces"; }
    stdfs::path pdf(std::string name, const PdfShape& shape) {
        const stdfs::path path = ws() / name;
        write_pdf(path, shape);
        return path;
    }
    // An output in the workspaces, reached below them.
    Destination output(const char* name) const { return *Destination::below(ws(), name); }

    stdfs::path root_;
    stdfs::path ws_;
};

TEST_F(PdfTools, MergeFlattensPagesPushesAttributesAndDropsOutlines) {
    const auto a = pdf("a.pdf", {.pages = 2, .label = "A", .node_rotate = "180", .page_rotate = {{1, "90"}}, .outlines = true});
    const auto b = pdf("b.pdf", {.pages = 3, .label = "B"});
    auto merged = merge_documents({a, b}, output("m.pdf"));
    ASSERT_TRUE(merged) << merged.error();

    QPDF out;
    out.processFile(merged->path.c_str());
    EXPECT_EQ(out.getPDFVersion(), "1.5");
    EXPECT_FALSE(out.getRoot().hasKey("/Outlines"));
    QPDFObjectHandle tree = out.getRoot().getKey("/Pages");
    EXPECT_EQ(tree.getKey("/Count").getIntValue(), 5);
    EXPECT_FALSE(tree.hasKey("/MediaBox"));
    auto pages = QPDFPageDocumentHelper(out).getAllPages();
    ASSERT_EQ(pages.size(), 5u);
    for (auto& page : pages) {
        QPDFObjectHandle dict = page.getObjectHandle();
        EXPECT_TRUE(dict.getKey("/MediaBox").isArray());
        EXPECT_TRUE(dict.getKey("/Resources").isDictionary());
        EXPECT_TRUE(dict.getKey("/Parent").getObjGen() == tree.getObjGen());
    }
    EXPECT_EQ(pages[0].getObjectHandle().getKey("/Rotate").getIntValue(), 90);
    EXPECT_EQ(pages[1].getObjectHandle().getKey("/Rotate").getIntValue(), 180);
    EXPECT_FALSE(pages[2].getObjectHandle().hasKey("/Rotate"));

    EXPECT_TRUE(process::run({"qpdf", "--check", merged->path.string()})->status.success());
    const std::string text = run({"pdftotext", merged->path.string(), "-"});
    EXPECT_LT(text.find("A1"), text.find("A2"));
    EXPECT_LT(text.find("A2"), text.find("B1"));
    EXPECT_LT(text.find("B1"), text.find("B3"));

    // The same file twice doubles its pages; a taken output name is never overwritten.
    auto twice = merge_documents({b, b}, output("m.pdf"));
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->path.filename(), "m-2.pdf");
    EXPECT_EQ(*page_count(twice->path), 6u);
}

TEST_F(PdfTools, SplitAndRotate) {
    const auto source = pdf("s.pdf", {.pages = 3, .label = "S", .node_rotate = "90", .page_rotate = {{2, "270"}}});
    auto split = split_document(source, output("one.pdf"), 2, 2);
    ASSERT_TRUE(split);
    EXPECT_EQ(*page_count(split->path), 1u);
    EXPECT_NE(run({"pdftotext", split->path.string(), "-"}).find("S2"), std::string::npos);
    EXPECT_EQ(run({"pdftotext", split->path.string(), "-"}).find("S1"), std::string::npos);

    auto rotated = rotate_document(source, output("r.pdf"), 270);
    ASSERT_TRUE(rotated);
    QPDF out;
    out.processFile(rotated->path.c_str());
    auto pages = QPDFPageDocumentHelper(out).getAllPages();
    EXPECT_EQ(pages[0].getObjectHandle().getKey("/Rotate").getIntValue(), 0);    // inherited 90 + 270
    EXPECT_EQ(pages[1].getObjectHandle().getKey("/Rotate").getIntValue(), 180);  // own 270 + 270
    EXPECT_NE(run({"pdfinfo", rotated->path.string()}).find("Pages:           3\n"), std::string::npos);

    const auto real = pdf("real.pdf", {.pages = 1, .page_rotate = {{1, "90.0"}}});
    auto refused = rotate_document(real, output("real-out.pdf"), 90);
    EXPECT_EQ(refused.error(), "An object does not have the expected type");
    EXPECT_FALSE(stdfs::exists(ws() / "real-out.pdf"));
}

TEST_F(PdfTools, AParentLoopIsReported) {
    const auto looped = pdf("loop.pdf", {.pages = 1, .parent_loop = true});
    QPDF in;
    in.processFile(looped.c_str());
    QPDFObjectHandle page = in.getRoot().getKey("/Pages").getKey("/Kids").getArrayItem(0);
    auto value = inherited_page_value(in, page.getObjGen(), "/MediaBox");
    EXPECT_EQ(value.error(), "PDF 页面树存在循环引用");
    EXPECT_EQ(rotate_document(looped, output("x.pdf"), 90).error(), "PDF 页面树存在循环引用");
}

TEST_F(PdfTools, ProcessNamesChecksAndRanges) {
    pdf("a.pdf", {.pages = 2});
    pdf("b.pdf", {.pages = 3});
    const std::string a = (ws() / "a.pdf").string();
    const std::string b = (ws() / "b.pdf").string();
    const auto request = [&](PdfAction action, std::vector<std::string> sources, std::vector<PdfPageRange> ranges = {},
                             std::optional<std::int32_t> angle = {}, std::optional<std::string> title = {}) {
        return PdfProcessRequest{"t1", action, std::move(sources), std::move(ranges), angle, std::move(title), false};
    };
    auto merged = process(ws(), request(PdfAction::Merge, {a, b}, {}, {}, "季度报告"));
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(merged->front().name, "季度报告.pdf");
    EXPECT_EQ(merged->front().path, (ws() / "document-pdf" / "t1" / "季度报告.pdf").string());
    auto again = process(ws(), request(PdfAction::Merge, {a, b}, {}, {}, "季度报告"));
    EXPECT_TRUE(again->front().name.starts_with("季度报告-"));

    auto parts = process(ws(), request(PdfAction::MergeSplit, {a, b}, {{1, 2}, {3, 5}}));
    ASSERT_TRUE(parts) << parts.error();
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[0].name, "PDF处理结果-完整.pdf");
    EXPECT_EQ((*parts)[2].name, "PDF处理结果-3-5.pdf");
    EXPECT_EQ(*page_count((*parts)[2].path), 3u);

    const struct {
        PdfProcessRequest request;
        std::string error;
    } refusals[] = {
        {request(PdfAction::Merge, {a}), "PDF 合并至少需要两个来源文件"},
        {request(PdfAction::MergeSplit, {a, b}), "PDF 合并后拆分需要至少两个来源文件和页码范围"},
        {request(PdfAction::MergeSplit, {a, b}, {{3, 9}}), "页码范围 3-9 超出合并文档页数 5"},
        {request(PdfAction::Split, {a, b}, {{1, 1}}), "PDF 拆分需要一个来源文件和至少一个页码范围"},
        {request(PdfAction::Split, {b}, {{0, 2}}), "页码范围 0-2 超出文档页数 3"},
        {request(PdfAction::Split, {b}, {{3, 2}}), "页码范围 3-2 超出文档页数 3"},
        {request(PdfAction::Rotate, {a, b}, {}, 90), "PDF 旋转需要一个来源文件"},
        {request(PdfAction::Rotate, {a}), "PDF 旋转缺少角度"},
        {request(PdfAction::Rotate, {a}, {}, -90), "PDF 旋转角度只支持 90、180 或 270 度"},
        {request(PdfAction::Rotate, {(ws() / ".." / "other.pdf").string()}, {}, 90), "PDF 来源必须位于Nuvra托管工作区"},
    };
    write_pdf(root_ / "other.pdf", {});
    for (const auto& c : refusals) {
        auto result = process(ws(), c.request);
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error(), c.error);
    }
    stdfs::copy_file(ws() / "a.pdf", ws() / "x.PDF");
    EXPECT_TRUE(process(ws(), request(PdfAction::Rotate, {(ws() / "x.PDF").string()}, {}, 90, "a/b:c?")));
    EXPECT_TRUE(stdfs::exists(ws() / "document-pdf" / "t1" / "a_b_c_-旋转90度.pdf"));
    stdfs::copy_file(ws() / "a.pdf", ws() / "x.pdf.txt");
    EXPECT_EQ(process(ws(), request(PdfAction::Rotate, {(ws() / "x.pdf.txt").string()}, {}, 90)).error(),
              "PDF 工具只接受 PDF 来源");

    EXPECT_EQ(safe_component("../a:b"), "_a_b");
    EXPECT_EQ(safe_component(".."), "");
    EXPECT_EQ(safe_component(" 报告. "), "报告");

    std::vector<GeneratedPdfFile> files = *merged;
    ASSERT_TRUE(copy_to_directory(files, root_ / "Desktop"));
    ASSERT_TRUE(copy_to_directory(files, root_ / "Desktop"));
    EXPECT_NE(*files[0].desktop_path, (root_ / "Desktop" / "季度报告.pdf").string());
}

// An 80-character Chinese title, the longest the cleaning keeps, makes 240 bytes: every output name built
// on it, the stamped name of a taken one and its desktop copy included, is cut to stay within 255 bytes.
TEST_F(PdfTools, LongTitlesMakeNamesThatFit) {
    pdf("a.pdf", {.pages = 2});
    pdf("b.pdf", {.pages = 3});
    const std::string a = (ws() / "a.pdf").string();
    const std::string b = (ws() / "b.pdf").string();
    std::string title;
    for (int i = 0; i < 90; ++i) title += "报";
    const struct {
        PdfAction action;
        std::vector<std::string> sources;
        std::vector<PdfPageRange> ranges;
        std::optional<std::int32_t> angle;
        std::size_t outputs;
    } cases[] = {
        {PdfAction::Merge, {a, b}, {}, {}, 1},
        {PdfAction::Merge, {a, b}, {}, {}, 1},  // the name is taken now: the stamped one
        {PdfAction::MergeSplit, {a, b}, {{1, 2}, {3, 5}}, {}, 3},
        {PdfAction::Split, {b}, {{1, 3}}, {}, 1},
        {PdfAction::Rotate, {a}, {}, 270, 1},
    };
    for (const auto& c : cases) {
        auto files =
            process(ws(), PdfProcessRequest{"t1", c.action, c.sources, c.ranges, c.angle, title, false});
        ASSERT_TRUE(files) << files.error();
        ASSERT_EQ(files->size(), c.outputs);
        ASSERT_TRUE(copy_to_directory(*files, root_ / "Desktop"));
        ASSERT_TRUE(copy_to_directory(*files, root_ / "Desktop"));  // the second copy takes a stamped name
        for (const GeneratedPdfFile& file : *files) {
            for (const std::string& path : {file.path, *file.desktop_path}) {
                const std::string name = stdfs::path(path).filename().string();
                EXPECT_LE(name.size(), 255u) << name;
                EXPECT_TRUE(text::is_valid_utf8(name)) << name;
                EXPECT_TRUE(name.starts_with(title.substr(0, 60 * 3))) << name;
                EXPECT_TRUE(stdfs::is_regular_file(path)) << path;
            }
        }
    }
    EXPECT_EQ(safe_component(title), title.substr(0, 71 * 3));
}

}  // namespace
}  // namespace nuvra::pdf_tools
