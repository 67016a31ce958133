#pragma once

// Small PDFs built with qpdf: pages that inherit their attributes from the page tree, with optional
// rotations, outlines and a broken parent chain.

#include "office/pdf_tools.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <qpdf/QPDFWriter.hh>

namespace nuvra::office_test {

struct PdfShape {
    int pages = 1;
    std::string label = "P";
    std::optional<std::string> node_rotate;            // on the page tree root
    std::map<int, std::string> page_rotate;            // page index -> its own /Rotate
    bool outlines = false;
    bool parent_loop = false;                          // page 1's parent is a node whose parent is itself
};

// A small PDF whose pages inherit MediaBox and Resources from the root node; page n shows "<label><n>".
inline void write_pdf(const std::filesystem::path& path, const PdfShape& shape) {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFObjectHandle font = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
    QPDFObjectHandle resources = QPDFObjectHandle::parse("<< /Font << >> >>");
    resources.getKey("/Font").replaceKey("/F1", font);
    QPDFObjectHandle root = pdf.getRoot().getKey("/Pages");
    root.replaceKey("/MediaBox", QPDFObjectHandle::parse("[0 0 300 200]"));
    root.replaceKey("/Resources", pdf.makeIndirectObject(resources));
    if (shape.node_rotate) root.replaceKey("/Rotate", QPDFObjectHandle::parse(*shape.node_rotate));
    QPDFObjectHandle kids = QPDFObjectHandle::newArray();
    QPDFObjectHandle loop = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Pages >>"));
    loop.replaceKey("/Parent", loop);
    for (int n = 1; n <= shape.pages; ++n) {
        QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page >>"));
        page.replaceKey("/Contents", QPDFObjectHandle::newStream(
                                         &pdf, fmt::format("BT /F1 24 Tf 20 100 Td ({}{}) Tj ET", shape.label, n)));
        page.replaceKey("/Parent", shape.parent_loop && n == 1 ? loop : root);
        if (auto own = shape.page_rotate.find(n); own != shape.page_rotate.end())
            page.replaceKey("/Rotate", QPDFObjectHandle::parse(own->second));
        kids.appendItem(page);
    }
    root.replaceKey("/Kids", kids);
    root.replaceKey("/Count", QPDFObjectHandle::newInteger(shape.pages));
    if (shape.outlines)
        pdf.getRoot().replaceKey("/Outlines", pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Outlines /Count 0 >>")));
    QPDFWriter writer(pdf, path.c_str());
    writer.setStaticID(true);
    writer.write();
}

}  // namespace nuvra::office_test
