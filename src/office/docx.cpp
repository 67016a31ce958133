#include "office/docx.hpp"

#include <cmath>
#include <mutex>

#include <vips/vips.h>
#include <zip.h>

#include "common/c_handle.hpp"
#include "common/errors.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/vips.hpp"
#include "office/office_files.hpp"
#include "office/office_text.hpp"

namespace nuvra::office_generator {

namespace stdfs = std::filesystem;

namespace docx_parts {

const std::string_view kPackageRelationships =
    R"x(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/></Relationships>)x";

const std::string_view kStyles =
    R"x(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)x"
    R"x(<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Times New Roman" w:hAnsi="Times New Roman" w:eastAsia="宋体"/><w:sz w:val="24"/><w:szCs w:val="24"/><w:lang w:val="en-US" w:eastAsia="zh-CN"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:widowControl/><w:suppressAutoHyphens/><w:spacing w:line="360" w:lineRule="auto"/><w:jc w:val="both"/></w:pPr></w:pPrDefault></w:docDefaults>)x"
    R"x(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="正文"/><w:qFormat/><w:pPr><w:widowControl/><w:spacing w:line="360" w:lineRule="auto"/></w:pPr></w:style>)x"
    R"x(<w:style w:type="paragraph" w:styleId="Title"><w:name w:val="标题"/><w:qFormat/><w:basedOn w:val="Normal"/><w:pPr><w:jc w:val="center"/><w:spacing w:before="0" w:after="480" w:line="480" w:lineRule="exact"/><w:keepNext/></w:pPr><w:rPr><w:rFonts w:ascii="Arial" w:hAnsi="Arial" w:eastAsia="黑体"/><w:b/><w:sz w:val="40"/><w:szCs w:val="40"/></w:rPr></w:style>)x"
    R"x(<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="一级条款"/><w:qFormat/><w:basedOn w:val="Normal"/><w:pPr><w:spacing w:before="240" w:after="100" w:line="360" w:lineRule="auto"/><w:keepNext/><w:outlineLvl w:val="0"/></w:pPr><w:rPr><w:rFonts w:ascii="Arial" w:hAnsi="Arial" w:eastAsia="黑体"/><w:b/><w:sz w:val="26"/><w:szCs w:val="26"/></w:rPr></w:style>)x"
    R"x(<w:style w:type="paragraph" w:styleId="Heading2"><w:name w:val="二级条款"/><w:qFormat/><w:basedOn w:val="Normal"/><w:pPr><w:ind w:left="480"/><w:spacing w:before="120" w:after="60" w:line="360" w:lineRule="auto"/><w:keepNext/></w:pPr><w:rPr><w:rFonts w:eastAsia="宋体"/><w:b/><w:sz w:val="24"/><w:szCs w:val="24"/></w:rPr></w:style>)x"
    R"x(</w:styles>)x";

const std::string_view kFooter =
    R"x(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:ftr xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:p><w:pPr><w:jc w:val="center"/><w:spacing w:before="120"/></w:pPr>)x"
    R"x(<w:r><w:rPr><w:rFonts w:ascii="Times New Roman" w:hAnsi="Times New Roman" w:eastAsia="宋体"/><w:color w:val="666666"/><w:sz w:val="18"/><w:szCs w:val="18"/></w:rPr><w:t>第 </w:t></w:r>)x"
    R"x(<w:r><w:rPr><w:rFonts w:ascii="Times New Roman" w:hAnsi="Times New Roman" w:eastAsia="宋体"/><w:color w:val="666666"/><w:sz w:val="18"/><w:szCs w:val="18"/></w:rPr><w:fldChar w:fldCharType="begin"/></w:r>)x"
    R"x(<w:r><w:instrText xml:space="preserve"> PAGE </w:instrText></w:r>)x"
    R"x(<w:r><w:fldChar w:fldCharType="end"/></w:r>)x"
    R"x(<w:r><w:rPr><w:rFonts w:eastAsia="宋体"/><w:color w:val="666666"/><w:sz w:val="18"/><w:szCs w:val="18"/></w:rPr><w:t> 页</w:t></w:r></w:p></w:ftr>)x";

const std::string_view kPageBreak =
    R"x(<w:p><w:pPr><w:spacing w:before="0" w:after="0"/></w:pPr><w:r><w:br w:type="page"/></w:r></w:p>)x";

const std::string_view kSpacer =
    R"x(<w:p><w:pPr><w:spacing w:after="0" w:line="120" w:lineRule="exact"/></w:pPr></w:p>)x";

}  // namespace docx_parts

namespace {

constexpr std::string_view kXmlHeader = R"x(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)x";

constexpr std::string_view kPicture =
    R"x(<w:p><w:pPr><w:jc w:val="center"/><w:spacing w:before="120" w:after="120"/></w:pPr><w:r><w:drawing><wp:inline xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" distT="0" distB="0" distL="0" distR="0">)x"
    R"x(<wp:extent cx="4572000" cy="4572000"/><wp:docPr id="IMAGE_ID" name="商品配图 IMAGE_ID"/>)x"
    R"x(<a:graphic xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:nvPicPr><pic:cNvPr id="IMAGE_ID" name="imageIMAGE_ID.png"/><pic:cNvPicPr/></pic:nvPicPr>)x"
    R"x(<pic:blipFill><a:blip r:embed="REL_ID" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>)x"
    R"x(<pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="4572000" cy="4572000"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>)x";

constexpr std::string_view kTableHead =
    R"x(<w:tbl><w:tblPr><w:tblW w:w="5000" w:type="pct"/><w:jc w:val="center"/><w:tblBorders><w:top w:val="single" w:sz="6" w:color="9EADBA"/><w:left w:val="single" w:sz="6" w:color="9EADBA"/><w:bottom w:val="single" w:sz="6" w:color="9EADBA"/><w:right w:val="single" w:sz="6" w:color="9EADBA"/><w:insideH w:val="single" w:sz="4" w:color="C8D1D9"/><w:insideV w:val="single" w:sz="4" w:color="C8D1D9"/></w:tblBorders><w:tblCellMar><w:top w:w="35" w:type="dxa"/><w:left w:w="90" w:type="dxa"/><w:bottom w:w="35" w:type="dxa"/><w:right w:w="90" w:type="dxa"/></w:tblCellMar></w:tblPr><w:tblGrid>)x";
constexpr std::string_view kHeaderShading = R"x(<w:shd w:val="clear" w:color="auto" w:fill="1F4E78"/>)x";
constexpr std::string_view kStripeShading = R"x(<w:shd w:val="clear" w:color="auto" w:fill="F3F6F9"/>)x";
constexpr std::string_view kHeaderRun =
    R"x(<w:r><w:rPr><w:rFonts w:eastAsia="黑体"/><w:b/><w:color w:val="FFFFFF"/><w:sz w:val="20"/><w:szCs w:val="20"/></w:rPr><w:t xml:space="preserve">)x";
constexpr std::string_view kBodyRun =
    R"x(<w:r><w:rPr><w:rFonts w:ascii="Times New Roman" w:hAnsi="Times New Roman" w:eastAsia="宋体"/><w:sz w:val="20"/><w:szCs w:val="20"/></w:rPr><w:t xml:space="preserve">)x";

struct KindParts {
    std::string_view style;
    std::string_view paragraph;
    std::string_view run;
};

KindParts kind_parts(ParagraphKind kind) {
    switch (kind) {
        case ParagraphKind::Title:
            return {"Title",
                    R"x(<w:jc w:val="center"/><w:spacing w:after="480" w:line="480" w:lineRule="exact"/><w:keepNext/>)x",
                    R"x(<w:rFonts w:ascii="Arial" w:hAnsi="Arial" w:eastAsia="黑体"/><w:b/><w:sz w:val="40"/><w:szCs w:val="40"/>)x"};
        case ParagraphKind::Meta:
            return {"Normal", R"x(<w:jc w:val="right"/><w:spacing w:after="100" w:line="360" w:lineRule="auto"/>)x",
                    R"x(<w:rFonts w:eastAsia="宋体"/><w:sz w:val="21"/><w:szCs w:val="21"/>)x"};
        case ParagraphKind::Heading1:
            return {"Heading1",
                    R"x(<w:spacing w:before="240" w:after="100" w:line="360" w:lineRule="auto"/><w:keepNext/>)x",
                    R"x(<w:rFonts w:ascii="Arial" w:hAnsi="Arial" w:eastAsia="黑体"/><w:b/><w:sz w:val="26"/><w:szCs w:val="26"/>)x"};
        case ParagraphKind::Heading2:
            return {"Heading2",
                    R"x(<w:ind w:left="480"/><w:spacing w:before="120" w:after="60" w:line="360" w:lineRule="auto"/><w:keepNext/>)x",
                    R"x(<w:rFonts w:eastAsia="宋体"/><w:b/><w:sz w:val="24"/><w:szCs w:val="24"/>)x"};
        case ParagraphKind::Field:
            return {"Normal", R"x(<w:spacing w:after="100" w:line="360" w:lineRule="auto"/>)x",
                    R"x(<w:rFonts w:eastAsia="宋体"/><w:sz w:val="24"/><w:szCs w:val="24"/>)x"};
        case ParagraphKind::Body:
            return {"Normal",
                    R"x(<w:jc w:val="both"/><w:ind w:firstLine="480"/><w:spacing w:after="80" w:line="360" w:lineRule="auto"/>)x",
                    R"x(<w:rFonts w:ascii="Times New Roman" w:hAnsi="Times New Roman" w:eastAsia="宋体"/><w:sz w:val="24"/><w:szCs w:val="24"/>)x"};
        case ParagraphKind::Signature:
            return {"Normal",
                    R"x(<w:spacing w:before="240" w:after="100" w:line="360" w:lineRule="auto"/><w:keepNext/>)x",
                    R"x(<w:rFonts w:eastAsia="宋体"/><w:b/><w:sz w:val="24"/><w:szCs w:val="24"/>)x"};
    }
    return kind_parts(ParagraphKind::Body);
}

// The first `count` characters of `t`.
std::string_view first_chars(std::string_view t, std::size_t count) { return text::truncate_chars(t, count); }

bool starts_with_any(std::string_view t, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view p : prefixes)
        if (t.starts_with(p)) return true;
    return false;
}

bool is_page_break(std::string_view line) {
    const std::string_view t = text::trim(line);
    return t.size() == 14 && text::ascii_iequals(t, "[[page_break]]");
}

bool is_image_marker(std::string_view line) {
    const std::string_view t = text::trim(line);
    return t.size() > 1 && t.starts_with("![") && t.find("](") != std::string_view::npos && t.ends_with(")");
}

}  // namespace

std::string paragraph_xml(std::string_view text, ParagraphKind kind) {
    const KindParts parts = kind_parts(kind);
    std::string out = R"x(<w:p><w:pPr><w:pStyle w:val=")x";
    out += parts.style;
    out += R"x("/>)x";
    out += parts.paragraph;
    out += "</w:pPr><w:r><w:rPr>";
    out += parts.run;
    out += R"x(</w:rPr><w:t xml:space="preserve">)x";
    out += xml_escape(text);
    out += "</w:t></w:r></w:p>";
    return out;
}

std::string image_paragraph_xml(std::size_t number, std::uint32_t width, std::uint32_t height) {
    const std::string id = std::to_string(number + 1);
    const double longer = std::max(width, height) == 0 ? 1.0 : static_cast<double>(std::max(width, height));
    const double scale = 4572000.0 / longer;
    const auto emu = [&](std::uint32_t pixels) {
        return std::max<long long>(1, std::llround(static_cast<double>(pixels) * scale));
    };
    std::string out(kPicture);
    text::replace_all(out, "IMAGE_ID", id);
    text::replace_all(out, "REL_ID", "rId" + id);
    text::replace_all(out, R"x(cx="4572000")x", fmt::format(R"x(cx="{}")x", emu(width)));
    text::replace_all(out, R"x(cy="4572000")x", fmt::format(R"x(cy="{}")x", emu(height)));
    return out;
}

std::string table_xml(std::vector<std::vector<std::string>> rows) {
    std::size_t columns = 1;
    for (const auto& row : rows) columns = std::max(columns, row.size());
    for (auto& row : rows) row.resize(columns);
    std::string out(kTableHead);
    const std::string grid = fmt::format(R"x(<w:gridCol w:w="{}"/>)x", 8844 / columns);
    for (std::size_t c = 0; c < columns; ++c) out += grid;
    out += "</w:tblGrid>";
    const std::size_t cell_width = 5000 / columns;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        out += "<w:tr><w:trPr>";
        if (r == 0) out += "<w:tblHeader/>";
        out += "<w:cantSplit/></w:trPr>";
        const std::string_view shading = r == 0 ? kHeaderShading : (r % 2 == 0 ? kStripeShading : std::string_view{});
        const std::string_view run = r == 0 ? kHeaderRun : kBodyRun;
        for (const std::string& cell : rows[r]) {
            out += fmt::format(R"x(<w:tc><w:tcPr><w:tcW w:w="{}" w:type="pct"/>)x", cell_width);
            out += shading;
            out += R"x(<w:vAlign w:val="center"/></w:tcPr><w:p><w:pPr><w:jc w:val="center"/><w:spacing w:before="0" w:after="0" w:line="240" w:lineRule="exact"/></w:pPr>)x";
            out += run;
            out += xml_escape(cell);
            out += "</w:t></w:r></w:p></w:tc>";
        }
        out += "</w:tr>";
    }
    out += "</w:tbl>";
    return out;
}

std::string document_relationships(std::size_t image_count) {
    std::string out(kXmlHeader);
    out += R"x(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/footer" Target="footer1.xml"/>)x";
    for (std::size_t n = 1; n <= image_count; ++n)
        out += fmt::format(
            R"x(<Relationship Id="rId{}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/image{}.png"/>)x",
            n + 1, n);
    out += "</Relationships>";
    return out;
}

std::string content_types(std::size_t image_count) {
    std::string out(kXmlHeader);
    out += R"x(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>)x";
    if (image_count > 0) out += R"x(<Default Extension="png" ContentType="image/png"/>)x";
    out += R"x(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/><Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/><Override PartName="/word/footer1.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml"/><Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/></Types>)x";
    return out;
}

std::string core_properties(std::string_view title) {
    std::string out(kXmlHeader);
    out += R"x(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>)x";
    out += xml_escape(title);
    out += "</dc:title><dc:creator>Nuvra AI</dc:creator></cp:coreProperties>";
    return out;
}

ParagraphKind paragraph_kind(std::string_view t, std::string_view raw) {
    if (text::trim_start(raw).starts_with("#")) return ParagraphKind::Heading1;
    if (t.starts_with("第")) {
        const std::string_view head = first_chars(t, 12);
        if (head.find("条") != std::string_view::npos || head.find("章") != std::string_view::npos ||
            head.find("节") != std::string_view::npos)
            return ParagraphKind::Heading1;
    }
    if (starts_with_any(t, {"一", "二", "三", "四", "五", "六", "七", "八", "九", "十"})) {
        const std::string_view rest = t.substr(3);  // every numeral is three bytes
        if (rest.starts_with("、") || rest.starts_with("．")) return ParagraphKind::Heading1;
    }
    for (std::string_view numeral : {"一", "二", "三", "四", "五", "六", "七", "八", "九", "十"}) {
        if (t.starts_with(fmt::format("（{}）", numeral)) || t.starts_with(fmt::format("({})", numeral)))
            return ParagraphKind::Heading2;
    }
    if (starts_with_any(t, {"合同编号", "文书编号", "编号", "签订地点", "签订日期"})) return ParagraphKind::Meta;
    if (starts_with_any(t, {"甲方", "乙方", "丙方", "用人单位", "劳动者", "统一社会信用代码", "身份证号码", "住所",
                            "住址", "法定代表人", "联系人", "联系电话", "紧急联系人"}) &&
        (t.find("：") != std::string_view::npos || t.find(':') != std::string_view::npos ||
         t.find('_') != std::string_view::npos))
        return ParagraphKind::Field;
    if (t.find("盖章") != std::string_view::npos || t.starts_with("签署") || t.starts_with("签字"))
        return ParagraphKind::Signature;
    return ParagraphKind::Body;
}

std::string document_xml_with_images(std::string_view title, std::string_view content,
                                     const std::vector<std::pair<std::uint32_t, std::uint32_t>>& images) {
    std::string body = paragraph_xml(title, ParagraphKind::Title);
    const std::vector<std::string_view> lines = split_lines(content);
    bool started = false;
    bool spacer = false;
    std::size_t next_image = 0;
    const auto place_image = [&] {
        body += image_paragraph_xml(next_image + 1, images[next_image].first, images[next_image].second);
        ++next_image;
    };
    std::size_t i = 0;
    while (i < lines.size()) {
        const std::string_view line = lines[i];
        if (is_page_break(line)) {
            body += docx_parts::kPageBreak;
            started = true;
            spacer = false;
            ++i;
            continue;
        }
        if (text::trim_start(line).starts_with(">")) {
            ++i;
            continue;
        }
        if (is_image_marker(line)) {
            if (next_image < images.size()) {
                place_image();
                started = true;
                spacer = false;
            }
            ++i;
            continue;
        }
        if (line.find('|') != std::string_view::npos && i + 1 < lines.size() && is_markdown_separator(lines[i + 1])) {
            std::vector<std::vector<std::string>> rows{split_table_row(line)};
            std::size_t j = i + 2;
            while (j < lines.size() && !lines[j].empty() && lines[j].find('|') != std::string_view::npos)
                rows.push_back(split_table_row(lines[j++]));
            body += table_xml(std::move(rows));
            started = true;
            spacer = false;
            i = j;
            continue;
        }
        const std::string t = clean_markdown(line);
        ++i;
        if (t.empty()) {
            if (started && !spacer) {
                body += docx_parts::kSpacer;
                spacer = true;
            }
            continue;
        }
        if (!started && same_document_title(title, t)) {
            started = true;
            spacer = false;
            continue;
        }
        body += paragraph_xml(t, paragraph_kind(t, line));
        started = true;
        spacer = false;
    }
    while (next_image < images.size()) place_image();

    std::string out(kXmlHeader);
    out += R"x(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><w:body>)x";
    out += body;
    out += R"x(<w:sectPr><w:footerReference w:type="default" r:id="rId1"/><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1701" w:right="1531" w:bottom="1701" w:left="1531" w:header="720" w:footer="720"/></w:sectPr></w:body></w:document>)x";
    return out;
}

namespace {

struct LoadedImage {
    std::string png;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

bool inside_places(const stdfs::path& canonical, const ImagePlaces& places) {
    std::error_code ec;
    for (const stdfs::path* root : {&places.workspaces, &places.cache_objects}) {
        const stdfs::path resolved = stdfs::canonical(*root, ec);
        if (!ec && fs::is_inside(canonical, resolved)) return true;
    }
    if (places.desktop) {
        const stdfs::path desktop = stdfs::canonical(*places.desktop, ec);
        if (!ec && canonical.parent_path() == desktop) return true;
    }
    return false;
}

std::expected<LoadedImage, std::string> load_image(const std::string& path, const ImagePlaces& places) {
    auto resolved = fs::canonical(stdfs::path(path));
    if (!resolved) return std::unexpected(office_files::error_text(resolved.error().code));
    const stdfs::path& canonical = *resolved;
    if (!inside_places(canonical, places)) return std::unexpected(text::fill(kImageOutsidePlaces, path));

    // The format comes from the file's first bytes; a picture over the decoding limit is refused from its
    // header before it is decoded.
    auto image = vips::open_file(canonical);
    if (!image) return std::unexpected(std::move(image.error()));
    void* buffer = nullptr;
    std::size_t size = 0;
    if (vips_image_write_to_buffer(image->get(), ".png", &buffer, &size, nullptr) != 0)
        return std::unexpected(vips::take_error());
    LoadedImage loaded;
    loaded.width = static_cast<std::uint32_t>(vips_image_get_width(image->get()));
    loaded.height = static_cast<std::uint32_t>(vips_image_get_height(image->get()));
    loaded.png.assign(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return loaded;
}

class ZipWriter {
  public:
    explicit ZipWriter(zip_t* archive) : archive_(archive) {}
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;
    ~ZipWriter() {
        if (archive_) zip_discard(archive_);
    }

    std::expected<void, std::string> add(const std::string& name, std::string_view bytes) {
        zip_source_t* source = zip_source_buffer(archive_, bytes.data(), bytes.size(), 0);
        if (!source) return std::unexpected(error());
        const zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            return std::unexpected(error());
        }
        const auto entry = static_cast<zip_uint64_t>(index);
        // 1980-01-01 00:00:00 in MS-DOS form: date (0 << 9) | (1 << 5) | 1, time 0.
        if (zip_set_file_compression(archive_, entry, ZIP_CM_DEFLATE, 6) < 0 ||
            zip_file_set_dostime(archive_, entry, 0, (1 << 5) | 1, 0) < 0)
            return std::unexpected(error());
        return {};
    }

    std::expected<void, std::string> close() {
        zip_t* archive = std::exchange(archive_, nullptr);
        if (zip_close(archive) < 0) {
            std::string message = zip_error_strerror(zip_get_error(archive));
            zip_discard(archive);
            return std::unexpected(message);
        }
        return {};
    }

  private:
    std::string error() const { return zip_error_strerror(zip_get_error(archive_)); }
    zip_t* archive_;
};

// The package's bytes, built in memory; the buffers must outlive close(), which reads them.
std::expected<std::string, std::string> package_bytes(std::string_view title, std::string_view content,
                                                      const std::vector<LoadedImage>& images) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = memory ? zip_open_from_source(memory, ZIP_TRUNCATE, &error) : nullptr;
    if (!archive) {
        std::string message = zip_error_strerror(&error);
        if (memory) zip_source_free(memory);
        zip_error_fini(&error);
        return std::unexpected(message);
    }
    zip_error_fini(&error);
    // Kept past the archive's close, which writes the package into it.
    zip_source_keep(memory);
    const CHandle<zip_source_t, zip_source_free> kept(memory);
    ZipWriter zip(archive);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    for (const LoadedImage& image : images) sizes.emplace_back(image.width, image.height);

    const std::string types = content_types(images.size());
    const std::string core = core_properties(title);
    const std::string relationships = document_relationships(images.size());
    const std::string document = document_xml_with_images(title, content, sizes);
    const std::pair<std::string, std::string_view> parts[] = {
        {"[Content_Types].xml", types},
        {"_rels/.rels", docx_parts::kPackageRelationships},
        {"docProps/core.xml", core},
        {"word/_rels/document.xml.rels", relationships},
        {"word/styles.xml", docx_parts::kStyles},
        {"word/footer1.xml", docx_parts::kFooter},
        {"word/document.xml", document},
    };
    for (const auto& [name, bytes] : parts)
        if (auto added = zip.add(name, bytes); !added) return std::unexpected(std::move(added.error()));
    for (std::size_t n = 0; n < images.size(); ++n)
        if (auto added = zip.add(fmt::format("word/media/image{}.png", n + 1), images[n].png); !added)
            return std::unexpected(std::move(added.error()));
    if (auto closed = zip.close(); !closed) return std::unexpected(std::move(closed.error()));

    const auto source_error = [&] { return std::unexpected(std::string(zip_error_strerror(zip_source_error(memory)))); };
    if (zip_source_open(memory) < 0) return source_error();
    std::string bytes;
    char chunk[64 * 1024];
    for (zip_int64_t got; (got = zip_source_read(memory, chunk, sizeof chunk)) != 0;) {
        if (got < 0) {
            zip_source_close(memory);
            return source_error();
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    zip_source_close(memory);
    return bytes;
}

}  // namespace

std::expected<office_files::WrittenFile, std::string> write_docx(const Destination& target, std::string_view title,
                                                                 std::string_view content,
                                                                 const std::vector<std::string>& image_paths,
                                                                 const ImagePlaces& places) {
    std::vector<LoadedImage> images;
    images.reserve(image_paths.size());
    for (const std::string& path : image_paths) {
        auto loaded = load_image(path, places);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        images.push_back(std::move(*loaded));
    }
    // Made first, so an unwritable folder reports the system's own text.
    auto made = target.new_file();
    if (!made) return std::unexpected(office_files::error_text(made.error()));
    auto bytes = package_bytes(title, content, images);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!fs::write_all(made->file.fd().get(), *bytes))
        return std::unexpected(office_files::error_text(fs::FsError::io_errno(errno)));
    return office_files::put_written(target, *made);
}

}  // namespace nuvra::office_generator
