#pragma once

// Small documents for the preview tests: ZIP packages (docx, pptx, xlsx, ods) written with libzip, a
// package part that inflates far beyond its stored size, and text files.

#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace nuvra::test {

using Parts = std::vector<std::pair<std::string, std::string>>;

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A stream of `size` zero bytes, produced as libzip asks for it, never held whole.
struct ZeroSource {
    zip_uint64_t size = 0;
    zip_uint64_t offset = 0;

    static zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
        auto* self = static_cast<ZeroSource*>(state);
        switch (command) {
            case ZIP_SOURCE_OPEN: self->offset = 0; return 0;
            case ZIP_SOURCE_READ: {
                const zip_uint64_t take = std::min(length, self->size - self->offset);
                std::memset(data, 0, static_cast<std::size_t>(take));
                self->offset += take;
                return static_cast<zip_int64_t>(take);
            }
            case ZIP_SOURCE_CLOSE: return 0;
            case ZIP_SOURCE_STAT: {
                auto* st = static_cast<zip_stat_t*>(data);
                zip_stat_init(st);
                st->valid = ZIP_STAT_SIZE;
                st->size = self->size;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR: return 2 * sizeof(int);
            case ZIP_SOURCE_FREE: return 0;
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                      ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
            default: return -1;
        }
    }
};

// A ZIP archive of the parts, in order; `zeros` adds one part of that many zero bytes.
inline void write_zip(const std::filesystem::path& path, const Parts& parts,
                      std::optional<std::pair<std::string, zip_uint64_t>> zeros = std::nullopt) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error("zip_open failed");
    for (const auto& [name, content] : parts) {
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0)
            throw std::runtime_error("zip_file_add failed");
    }
    ZeroSource zero_state;
    if (zeros) {
        zero_state.size = zeros->second;
        zip_source_t* source = zip_source_function(archive, &ZeroSource::callback, &zero_state);
        if (!source || zip_file_add(archive, zeros->first.c_str(), source, ZIP_FL_ENC_UTF_8) < 0)
            throw std::runtime_error("zip_file_add failed");
    }
    if (zip_close(archive) < 0) throw std::runtime_error(zip_strerror(archive));
}

// ---------------------------------------------------------------- Word

inline std::string word_document(std::string_view body) {
    return fmt::format(
        R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
        R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>{}</w:body></w:document>)",
        body);
}

inline void write_docx(const std::filesystem::path& path, std::string_view body) {
    write_zip(path, {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", word_document(body)}});
}

// ---------------------------------------------------------------- PowerPoint

struct SlideLink {
    std::string id;
    std::string target;
    std::string extra;  // more attributes, e.g. TargetMode="External"
};

inline std::string presentation_xml(const std::vector<std::string>& ids) {
    std::string list;
    for (std::size_t n = 0; n < ids.size(); ++n) list += fmt::format(R"(<p:sldId id="{}" r:id="{}"/>)", 256 + n, ids[n]);
    return fmt::format(
        R"(<?xml version="1.0" encoding="UTF-8"?><p:presentation xmlns:p="urn:p" xmlns:r="urn:r">)"
        R"(<p:sldIdLst>{}</p:sldIdLst></p:presentation>)",
        list);
}

inline std::string relationships_xml(const std::vector<SlideLink>& links) {
    std::string list;
    for (const SlideLink& link : links)
        list += fmt::format(
            R"(<Relationship Id="{}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide" Target="{}" {}/>)",
            link.id, link.target, link.extra);
    return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="urn:rels">{}</Relationships>)",
                       list);
}

inline std::string slide_xml(const std::vector<std::string>& texts) {
    std::string shapes;
    for (const std::string& text : texts) shapes += fmt::format("<p:sp><a:p><a:r><a:t>{}</a:t></a:r></a:p></p:sp>", text);
    return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><p:sld xmlns:p="urn:p" xmlns:a="urn:a">{}</p:sld>)",
                       shapes);
}

// A presentation of `count` slides in order, slide n saying "Slide n".
inline void write_pptx(const std::filesystem::path& path, std::size_t count) {
    std::vector<std::string> ids;
    std::vector<SlideLink> links;
    Parts parts;
    for (std::size_t n = 1; n <= count; ++n) {
        ids.push_back(fmt::format("rId{}", n));
        links.push_back({ids.back(), fmt::format("slides/slide{}.xml", n), ""});
        parts.emplace_back(fmt::format("ppt/slides/slide{}.xml", n), slide_xml({fmt::format("Slide {}", n)}));
    }
    parts.emplace_back("ppt/presentation.xml", presentation_xml(ids));
    parts.emplace_back("ppt/_rels/presentation.xml.rels", relationships_xml(links));
    write_zip(path, parts);
}

// ---------------------------------------------------------------- Excel

// One sheet's <sheetData> content and its name.
struct XlsxSheet {
    std::string name;
    std::string data;
};

inline void write_xlsx(const std::filesystem::path& path, const std::vector<XlsxSheet>& sheets,
                       const std::vector<std::string>& shared = {}) {
    std::string list, rels;
    Parts parts;
    for (std::size_t n = 1; n <= sheets.size(); ++n) {
        list += fmt::format(R"(<sheet name="{}" sheetId="{}" r:id="rId{}"/>)", sheets[n - 1].name, n, n);
        rels += fmt::format(
            R"(<Relationship Id="rId{}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet{}.xml"/>)",
            n, n);
        parts.emplace_back(fmt::format("xl/worksheets/sheet{}.xml", n),
                           fmt::format(R"(<worksheet xmlns="urn:s"><sheetData>{}</sheetData></worksheet>)",
                                       sheets[n - 1].data));
    }
    std::string strings;
    for (const std::string& s : shared) strings += fmt::format("<si><t xml:space=\"preserve\">{}</t></si>", s);
    parts.emplace_back("xl/workbook.xml",
                       fmt::format(R"(<workbook xmlns="urn:s" xmlns:r="urn:r"><sheets>{}</sheets></workbook>)", list));
    parts.emplace_back("xl/_rels/workbook.xml.rels", fmt::format(R"(<Relationships xmlns="urn:rels">{}</Relationships>)", rels));
    parts.emplace_back("xl/sharedStrings.xml", fmt::format(R"(<sst xmlns="urn:s">{}</sst>)", strings));
    write_zip(path, parts);
}

// Column letters of a zero-based index ("A", "Z", "AA").
inline std::string column_name(std::size_t index) {
    std::string name;
    for (++index; index > 0; index = (index - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (index - 1) % 26));
    return name;
}

// A grid of numeric cells, rows × columns, cell (r, c) holding r * 100 + c.
inline std::string numeric_grid(std::size_t rows, std::size_t columns) {
    std::string data;
    for (std::size_t r = 0; r < rows; ++r) {
        data += fmt::format(R"(<row r="{}">)", r + 1);
        for (std::size_t c = 0; c < columns; ++c)
            data += fmt::format(R"(<c r="{}{}"><v>{}</v></c>)", column_name(c), r + 1, r * 100 + c);
        data += "</row>";
    }
    return data;
}

}  // namespace nuvra::test
