#include <gtest/gtest.h>

#include "office/docx.hpp"
#include "office/office_text.hpp"

namespace nuvra::office_generator {
namespace {

TEST(OfficeText, CleansMarkdownAndSplitsTables) {
    EXPECT_EQ(clean_markdown("  ## **付款** *方式*  "), "付款 方式");
    EXPECT_EQ(clean_markdown("- `a_b` ~~c~~"), "- `a_b` ~~c~~");
    EXPECT_EQ(split_table_row("| a | **b** || c |"), (std::vector<std::string>{"a", "b", "", "c"}));
    const struct {
        std::string_view line;
        bool separator;
    } cases[] = {{"|---|:---|---:|:---:|", true}, {"| -- | --- |", false}, {"|:-:|", false}, {"| --- | |", false}};
    for (const auto& c : cases) EXPECT_EQ(is_markdown_separator(c.line), c.separator) << c.line;
}

TEST(OfficeText, EscapesOnceAndDropsCharactersXmlForbids) {
    EXPECT_EQ(xml_escape("A&B <\"x'>"), "A&amp;B &lt;&quot;x&apos;&gt;");
    EXPECT_EQ(xml_escape("a\x01\x08\x0b\x0c\x1f\tb\n\uFFFE\uFFFFc中"), "a\tb\nc中");
}

TEST(OfficeText, NormalizesPresentationMarkup) {
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"a<br>b", "a\nb"},
        {"<p>x</p><p>y</p>", "x\ny\n"},
        {"<B>粗</B>", "粗"},
        {"a&NBSP;b", "a b"},
        {"<i>x</i>", "<i>x</i>"},
        {"a < b > c", "a  c"},
        {"a&lt;BR /&gt;b", "a\nb"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_presentation_markup(c.in), c.out) << c.in;
}

TEST(OfficeText, SameDocumentTitle) {
    EXPECT_TRUE(same_document_title("劳动合同", "劳动合同范本"));
    EXPECT_TRUE(same_document_title("劳动 合同\u3000模板", "劳动合同正文"));
    EXPECT_TRUE(same_document_title("合同", "采购合同书"));
    EXPECT_FALSE(same_document_title("abc", "abcd"));
    EXPECT_FALSE(same_document_title("约", "约定"));
}

TEST(OfficeText, ParagraphKinds) {
    const struct {
        std::string_view raw;
        ParagraphKind kind;
    } cases[] = {
        {"第十二条 违约责任", ParagraphKind::Heading1}, {"第一章 总则", ParagraphKind::Heading1},
        {"一、合同标的", ParagraphKind::Heading1},       {"## 付款方式", ParagraphKind::Heading1},
        {"十一、其他", ParagraphKind::Body},             {"第三方应当按照约定履行其全部义务", ParagraphKind::Body},
        {"（三）交付", ParagraphKind::Heading2},         {"(三)交付", ParagraphKind::Heading2},
        {"（３）交付", ParagraphKind::Body},             {"合同编号：001", ParagraphKind::Meta},
        {"甲方：某公司", ParagraphKind::Field},          {"统一社会信用代码：____", ParagraphKind::Field},
        {"甲方（盖章）", ParagraphKind::Signature},     {"甲方（盖章）：", ParagraphKind::Field},
        {"甲方代表张三", ParagraphKind::Body},           {"签字日期", ParagraphKind::Signature},
    };
    for (const auto& c : cases) EXPECT_EQ(paragraph_kind(clean_markdown(c.raw), c.raw), c.kind) << c.raw;
}

TEST(OfficeText, PictureSizesKeepTheAspectRatio) {
    const auto extent = [](std::uint32_t w, std::uint32_t h) {
        const std::string xml = image_paragraph_xml(1, w, h);
        const auto at = xml.find("<wp:extent ");
        return xml.substr(at, xml.find("/>", at) - at);
    };
    EXPECT_EQ(extent(1000, 500), R"(<wp:extent cx="4572000" cy="2286000")");
    EXPECT_EQ(extent(3, 7), R"(<wp:extent cx="1959429" cy="4572000")");
    EXPECT_EQ(extent(0, 0), R"(<wp:extent cx="1" cy="1")");
    const std::string xml = image_paragraph_xml(2, 10, 10);
    EXPECT_NE(xml.find(R"(<wp:docPr id="3" name="商品配图 3"/>)"), std::string::npos);
    EXPECT_NE(xml.find(R"(r:embed="rId3")"), std::string::npos);
    EXPECT_EQ(xml.size(), 1030u - 4 * 7 - 2);  // four IMAGE_ID and one REL_ID filled
}

TEST(OfficeText, FixedPartsHaveTheirLengths) {
    EXPECT_EQ(docx_parts::kPackageRelationships.size(), 442u);
    EXPECT_EQ(docx_parts::kStyles.size(), 1790u);
    EXPECT_EQ(docx_parts::kFooter.size(), 852u);
    EXPECT_EQ(docx_parts::kPageBreak.size(), 95u);
    EXPECT_EQ(docx_parts::kSpacer.size(), 82u);
}

}  // namespace
}  // namespace nuvra::office_generator
