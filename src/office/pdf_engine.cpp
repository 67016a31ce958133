// The page engine: merge, split and rotation over qpdf. The writer keeps streams as they were read, builds
// no object streams and writes every object as a plain indirect object. qpdf's writer leaves out objects
// nothing refers to any more (a source's document information, say); nothing reads them.

#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <set>

#include "office/pdf_tools.hpp"

#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "common/text.hpp"
#include "office/office_files.hpp"
#include "office/pdf_tools.hpp"

namespace nuvra::pdf_tools {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kParentLoop = "PDF 页面树存在循环引用";
constexpr std::string_view kWrongType = "An object does not have the expected type";
constexpr std::string_view kNoPagesRoot = "PDF 缺少 Pages 根节点";
constexpr std::string_view kNoCatalog = "PDF 缺少 Catalog 根节点";
constexpr std::array<std::string_view, 4> kInherited{"/Resources", "/MediaBox", "/CropBox", "/Rotate"};

// Thrown inside this file only, for the engine's own refusals; caught at each entry point.
struct EngineError {
    std::string text;
};

std::unique_ptr<QPDF> open_pdf(const stdfs::path& path) {
    auto pdf = std::make_unique<QPDF>();
    pdf->setSuppressWarnings(true);
    pdf->processFile(path.c_str());
    return pdf;
}

template <class Work>
auto guarded(Work work) -> std::expected<decltype(work()), std::string> {
    try {
        return work();
    } catch (const EngineError& e) {
        return std::unexpected(e.text);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

QPDFObjectHandle page_dictionary(QPDF& pdf, QPDFObjGen og) {
    QPDFObjectHandle page = pdf.getObject(og);
    if (!page.isDictionary()) throw EngineError{std::string(kWrongType)};
    return page;
}

// Writes `pdf` as a new file at `output` (or the next free name), below the folder that holds it; a write
// that fails leaves nothing.
office_files::WrittenFile write_exclusive(QPDF& pdf, const Destination& output, bool force_version) {
    auto made = output.new_file();
    if (!made) throw EngineError{office_files::error_text(made.error())};
    // The stream owns a duplicate; the temporary file keeps its own descriptor.
    const int fd = ::dup(made->file.fd().get());
    FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (!file) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        throw EngineError{office_files::error_text(std::error_code(error, std::system_category()))};
    }
    const std::string shown = output.path.string();
    QPDFWriter writer(pdf);
    writer.setOutputFile(shown.c_str(), file, true);
    writer.setObjectStreamMode(qpdf_o_disable);
    writer.setStreamDataMode(qpdf_s_preserve);
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setCompressStreams(false);
    if (force_version) writer.forcePDFVersion("1.5");
    writer.write();
    auto written = office_files::put_written(output, *made);
    if (!written) throw EngineError{std::move(written.error())};
    return std::move(*written);
}

}  // namespace

std::expected<std::optional<QPDFObjectHandle>, std::string> inherited_page_value(QPDF& pdf, QPDFObjGen page,
                                                                                 std::string_view key) {
    try {
        std::set<QPDFObjGen> visited;
        QPDFObjGen current = page;
        const std::string name(key);
        while (true) {
            if (!visited.insert(current).second) return std::unexpected(std::string(kParentLoop));
            QPDFObjectHandle node = pdf.getObject(current);
            if (node.isNull())
                return std::unexpected(fmt::format("PDF object {} {} R does not exist", current.getObj(), current.getGen()));
            if (!node.isDictionary()) return std::unexpected(std::string(kWrongType));
            if (node.hasKey(name)) {
                QPDFObjectHandle value = node.getKey(name);
                // getKey resolves references; a copy of an indirect object is a direct one.
                if (value.isIndirect()) return std::optional<QPDFObjectHandle>(value.shallowCopy());
                return std::optional<QPDFObjectHandle>(value);
            }
            if (!node.hasKey("/Parent")) return std::optional<QPDFObjectHandle>();
            QPDFObjectHandle parent = node.getKey("/Parent");
            if (!parent.isIndirect()) return std::unexpected(std::string(kWrongType));
            current = parent.getObjGen();
        }
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

namespace {

QPDFObjectHandle inherited_or_throw(QPDF& pdf, QPDFObjGen page, std::string_view key, bool& found) {
    auto value = inherited_page_value(pdf, page, key);
    if (!value) throw EngineError{std::move(value.error())};
    found = value->has_value();
    return found ? **value : QPDFObjectHandle::newNull();
}

}  // namespace

std::expected<office_files::WrittenFile, std::string> merge_documents(const std::vector<stdfs::path>& sources,
                                                                      const Destination& output) {
    return guarded([&]() -> office_files::WrittenFile {
        QPDF merged;
        merged.emptyPDF();
        QPDFPageDocumentHelper merged_pages(merged);
        std::vector<std::unique_ptr<QPDF>> opened;
        QPDFObjectHandle catalog;  // the first source's, copied once its pages are in
        for (const stdfs::path& path : sources) {
            opened.push_back(open_pdf(path));
            QPDF& source = *opened.back();
            std::vector<QPDFObjectHandle> pages;
            for (QPDFPageObjectHelper& helper : QPDFPageDocumentHelper(source).getAllPages()) {
                QPDFObjectHandle page = page_dictionary(source, helper.getObjectHandle().getObjGen());
                std::vector<std::pair<std::string_view, QPDFObjectHandle>> values;
                for (std::string_view key : kInherited) {
                    bool found = false;
                    QPDFObjectHandle value = inherited_or_throw(source, page.getObjGen(), key, found);
                    if (found) values.emplace_back(key, value);
                }
                for (auto& [key, value] : values) page.replaceKey(std::string(key), value);
                pages.push_back(page);
            }
            // Pages go into one flat tree; their old parents are not carried over.
            for (QPDFObjectHandle& page : pages) {
                page.removeKey("/Parent");
                merged_pages.addPage(page, false);
            }
            if (!catalog.isInitialized()) {
                QPDFObjectHandle root = source.getTrailer().getKey("/Root");
                if (root.isNull()) throw EngineError{std::string(kNoCatalog)};
                if (!root.isDictionary()) throw EngineError{std::string(kWrongType)};
                if (!root.hasKey("/Pages")) throw EngineError{std::string(kNoPagesRoot)};
                root.removeKey("/Pages");
                root.removeKey("/Outlines");
                catalog = merged.copyForeignObject(root);
            }
        }
        if (sources.empty()) throw EngineError{std::string(kNoPagesRoot)};
        QPDFObjectHandle merged_root = merged.getRoot();
        for (const std::string& key : catalog.getKeys())
            if (key != "/Pages" && key != "/Outlines") merged_root.replaceKey(key, catalog.getKey(key));
        return write_exclusive(merged, output, true);
    });
}

std::expected<office_files::WrittenFile, std::string> split_document(const stdfs::path& source,
                                                                     const Destination& output, std::uint32_t start,
                                                                     std::uint32_t end) {
    return guarded([&]() -> office_files::WrittenFile {
        auto pdf = open_pdf(source);
        QPDFPageDocumentHelper pages(*pdf);
        std::vector<QPDFPageObjectHelper> all = pages.getAllPages();
        for (std::size_t i = 0; i < all.size(); ++i) {
            const std::size_t number = i + 1;
            if (number < start || number > end) pages.removePage(all[i]);
        }
        return write_exclusive(*pdf, output, false);
    });
}

std::expected<office_files::WrittenFile, std::string> rotate_document(const stdfs::path& source,
                                                                      const Destination& output,
                                                                      std::int32_t degrees) {
    return guarded([&]() -> office_files::WrittenFile {
        auto pdf = open_pdf(source);
        for (QPDFPageObjectHelper& helper : QPDFPageDocumentHelper(*pdf).getAllPages()) {
            const QPDFObjGen og = helper.getObjectHandle().getObjGen();
            bool found = false;
            QPDFObjectHandle value = inherited_or_throw(*pdf, og, "/Rotate", found);
            std::int64_t current = 0;
            if (found) {
                if (!value.isInteger()) throw EngineError{std::string(kWrongType)};
                current = value.getIntValue();
            }
            std::int64_t angle = (current + degrees) % 360;
            if (angle < 0) angle += 360;
            QPDFObjectHandle page = page_dictionary(*pdf, og);
            page.replaceKey("/Rotate", QPDFObjectHandle::newInteger(angle));
        }
        return write_exclusive(*pdf, output, false);
    });
}

std::expected<std::size_t, std::string> page_count(const stdfs::path& path) {
    try {
        auto pdf = open_pdf(path);
        return QPDFPageDocumentHelper(*pdf).getAllPages().size();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace nuvra::pdf_tools
