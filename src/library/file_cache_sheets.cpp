// Previews of workbooks (xlsx, ods, xls) and CSV files.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <tuple>

#include <fmt/format.h>
#include <freexl.h>
#include <pugixml.hpp>

#include "common/text.hpp"
#include "library/attachments.hpp"
#include "library/file_cache.hpp"
#include "library/file_cache_office_xml.hpp"

namespace nuvra::file_cache {

namespace stdfs = std::filesystem;
using office_xml::local_name;

namespace {

// ---------------------------------------------------------------- cells

// A run of equal cells: `rows` × `columns` cells starting at (row, column), all showing `text`. Workbooks
// that repeat a cell or a row (ods) stay one span however far they repeat.
struct CellSpan {
    std::uint64_t row = 0;
    std::uint64_t column = 0;
    std::uint64_t rows = 1;
    std::uint64_t columns = 1;
    std::string text;
};

using SheetCells = std::vector<CellSpan>;

struct Workbook {
    std::vector<std::string> names;
    // The cells of the sheet at a position; Parse when the reader has no such sheet or cannot read it.
    std::function<FileCacheResult<SheetCells>(std::size_t)> read_sheet;
};

// The shortest decimal form that reads back as the same number, never with an exponent, without a
// fractional part for whole numbers.
std::string number_text(double value) {
    char buffer[400];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buffer, end);
}

// A number as a workbook stores it in text ("3", "0.1", "1E-3"), shown by the cell text rule.
std::string stored_number_text(std::string_view stored) {
    double value = 0;
    const auto [end, ec] = std::from_chars(stored.data(), stored.data() + stored.size(), value);
    if (ec != std::errc() || end != stored.data() + stored.size()) return std::string(stored);
    return number_text(value);
}

using office_xml::append_text;

constexpr unsigned kSheetXml = pugi::parse_default | pugi::parse_ws_pcdata;

// ---------------------------------------------------------------- xlsx

// "A1" -> (0, 0); nothing for a reference of another form.
std::optional<std::pair<std::uint64_t, std::uint64_t>> cell_reference(std::string_view reference) {
    std::uint64_t column = 0;
    std::size_t at = 0;
    while (at < reference.size() && std::isalpha(static_cast<unsigned char>(reference[at]))) {
        column = column * 26 + static_cast<std::uint64_t>(std::toupper(static_cast<unsigned char>(reference[at])) - 'A' + 1);
        if (++at > 3) return std::nullopt;
    }
    std::uint64_t row = 0;
    const auto [end, ec] = std::from_chars(reference.data() + at, reference.data() + reference.size(), row);
    if (at == 0 || ec != std::errc() || end != reference.data() + reference.size() || row == 0) return std::nullopt;
    return std::pair{row - 1, column - 1};
}

// Resolves a relationship target against the folder of the part that names it ("xl/").
std::string package_target(std::string_view base_dir, std::string_view target) {
    std::string joined = target.starts_with('/') ? std::string(target.substr(1)) : std::string(base_dir) + std::string(target);
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= joined.size();) {
        std::size_t slash = joined.find('/', start);
        if (slash == std::string::npos) slash = joined.size();
        const std::string part = joined.substr(start, slash - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    std::string out;
    for (const std::string& part : parts) out += (out.empty() ? "" : "/") + part;
    return out;
}

// Id -> (type, target) of a relationships part; empty when the package has none.
FileCacheResult<std::map<std::string, std::pair<std::string, std::string>>> relationships(
    const zip::ZipReader& package, std::string_view part) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    if (!package.contains(part)) return out;
    auto bytes = office_xml::read_part(package, part);
    if (!bytes) return std::unexpected(bytes.error());
    pugi::xml_document xml;
    if (auto parsed = office_xml::parse(xml, *bytes, pugi::parse_default); !parsed) return std::unexpected(parsed.error());
    for (pugi::xml_node node : xml.document_element().children())
        if (local_name(node) == "Relationship")
            out[node.attribute("Id").value()] = {node.attribute("Type").value(), node.attribute("Target").value()};
    return out;
}

// The text of one shared string item: runs and plain text count; phonetic guides (rPh) do not.
std::string shared_string_text(const pugi::xml_node& item) {
    std::string text;
    office_xml::walk(
        item,
        [&](const pugi::xml_node& node) {
            if (node.type() != pugi::node_element) return false;
            const std::string_view name = local_name(node);
            if (name == "t") {
                append_text(node, text);
                return false;
            }
            return name != "rPh";
        },
        [](const pugi::xml_node&) {});
    return text;
}

// The shared strings of a workbook, inflated and parsed only as far as the cells read so far reach.
class SharedStrings {
  public:
    SharedStrings(const zip::ZipReader& package, std::string part) : package_(package), part_(std::move(part)) {
        complete_ = part_.empty() || !package_.contains(part_);
    }

    // The item at `index` (`raw` as the cell holds it); Parse when the part has no such item.
    FileCacheResult<const std::string*> at(std::size_t index, std::string_view raw) {
        while (index >= strings_.size() && !complete_)
            if (auto more = load_more(); !more) return std::unexpected(std::move(more.error()));
        if (index >= strings_.size())
            return std::unexpected(FileCacheError::parse(fmt::format("invalid shared string index: {}", raw)));
        return &strings_[index];
    }

  private:
    // Inflates more of the part and takes every item it now holds whole.
    FileCacheResult<void> load_more() {
        if (!prefix_) {
            auto opened = office_xml::PartPrefix::open(package_, part_);
            if (!opened) return std::unexpected(std::move(opened.error()));
            prefix_.emplace(std::move(*opened));
        } else if (auto grown = prefix_->grow(); !grown) {
            return std::unexpected(std::move(grown.error()));
        }
        pugi::xml_document xml;
        auto usable = office_xml::parse_prefix(xml, *prefix_, kSheetXml);
        if (!usable) return std::unexpected(std::move(usable.error()));
        if (!*usable) return {};
        std::vector<pugi::xml_node> items;
        for (pugi::xml_node item : xml.document_element().children())
            if (local_name(item) == "si") items.push_back(item);
        if (!prefix_->complete() && !items.empty()) items.pop_back();  // it may be cut
        if (items.size() > strings_.size()) {
            strings_.reserve(items.size());
            for (std::size_t index = strings_.size(); index < items.size(); ++index)
                strings_.push_back(shared_string_text(items[index]));
        }
        complete_ = prefix_->complete();
        return {};
    }

    const zip::ZipReader& package_;
    std::string part_;
    std::optional<office_xml::PartPrefix> prefix_;
    std::vector<std::string> strings_;
    bool complete_ = false;
};

// The used range a sheet declares in its dimension element ("A1:J100", or "A1" for one cell).
struct DeclaredRange {
    std::uint64_t top = 0, left = 0, bottom = 0, right = 0;
};

std::optional<DeclaredRange> declared_range(const pugi::xml_node& worksheet) {
    for (pugi::xml_node child : worksheet.children()) {
        if (local_name(child) != "dimension") continue;
        const std::string_view ref = child.attribute("ref").value();
        const std::size_t colon = ref.find(':');
        const auto first = cell_reference(ref.substr(0, colon));
        const auto last = colon == std::string_view::npos ? first : cell_reference(ref.substr(colon + 1));
        if (!first || !last) return std::nullopt;
        return DeclaredRange{first->first, first->second, last->first, last->second};
    }
    return std::nullopt;
}

// The cells of a parsed sheet, or nothing when `whole` is false and the rows held do not yet settle the
// preview. A cut sheet settles it once a cell lies 100 rows below the first used row while the used range
// read so far has the same first row, first and last column as the range the sheet declares, and holds
// no cell outside it: the rows left, in ascending order and inside the declared range as the format asks,
// can then change neither the shown cells nor the truncation. Rows read out of order, a missing
// dimension or one that disagrees with the cells read mean the sheet is read whole.
FileCacheResult<std::optional<SheetCells>> xlsx_cells(const pugi::xml_document& xml, bool whole, SharedStrings& strings) {
    pugi::xml_node data;
    for (pugi::xml_node child : xml.document_element().children())
        if (local_name(child) == "sheetData") data = child;
    std::vector<pugi::xml_node> rows;
    for (pugi::xml_node row : data.children())
        if (local_name(row) == "row") rows.push_back(row);
    if (!whole && !rows.empty()) rows.pop_back();  // it may be cut
    const std::optional<DeclaredRange> declared = whole ? std::nullopt : declared_range(xml.document_element());

    SheetCells cells;
    std::uint64_t next_row = 0;
    std::uint64_t top = UINT64_MAX;
    std::uint64_t left = UINT64_MAX;
    std::uint64_t right = 0;
    std::uint64_t last_row = 0;
    bool settles = declared.has_value();  // false once a cell read rules the shortcut out
    for (const pugi::xml_node& row : rows) {
        std::uint64_t row_index = next_row;
        if (const char* r = row.attribute("r").value(); *r) {
            std::uint64_t number = 0;
            const std::string_view text(r);
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
            if (ec != std::errc() || number == 0) return std::unexpected(FileCacheError::parse(fmt::format("invalid row number: {}", text)));
            row_index = number - 1;
        }
        next_row = row_index + 1;
        std::uint64_t next_column = 0;
        for (pugi::xml_node cell : row.children()) {
            if (local_name(cell) != "c") continue;
            std::uint64_t column = next_column;
            std::uint64_t cell_row = row_index;
            if (const char* r = cell.attribute("r").value(); *r) {
                auto position = cell_reference(r);
                if (!position) return std::unexpected(FileCacheError::parse(fmt::format("invalid cell reference: {}", r)));
                std::tie(cell_row, column) = *position;
            }
            next_column = column + 1;

            const std::string_view type = cell.attribute("t").value();
            pugi::xml_node value;
            pugi::xml_node inline_string;
            for (pugi::xml_node child : cell.children()) {
                if (local_name(child) == "v") value = child;
                if (local_name(child) == "is") inline_string = child;
            }
            if (type == "inlineStr" ? !inline_string : !value) continue;

            top = std::min(top, cell_row);
            left = std::min(left, column);
            right = std::max(right, column);
            if (settles && (cell_row < last_row || cell_row < declared->top || cell_row > declared->bottom ||
                            column < declared->left || column > declared->right))
                settles = false;
            last_row = cell_row;
            if (settles && cell_row - top >= kRowLimit && top == declared->top && left == declared->left &&
                right == declared->right) {
                // Below every shown row: it counts for the range only.
                cells.push_back(CellSpan{cell_row, column, 1, 1, {}});
                return std::optional(std::move(cells));
            }

            std::string text;
            if (type == "inlineStr") {
                append_text(inline_string, text);
            } else {
                std::string raw;
                append_text(value, raw);
                if (type == "s") {
                    std::size_t index = 0;
                    const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), index);
                    if (ec != std::errc())
                        return std::unexpected(FileCacheError::parse(fmt::format("invalid shared string index: {}", raw)));
                    auto shared = strings.at(index, raw);
                    if (!shared) return std::unexpected(std::move(shared.error()));
                    text = **shared;
                } else if (type == "b") {
                    text = raw == "1" || raw == "true" ? "true" : "false";
                } else if (type == "str" || type == "e" || type == "d") {
                    text = std::move(raw);
                } else {
                    text = stored_number_text(raw);
                }
            }
            cells.push_back(CellSpan{cell_row, column, 1, 1, std::move(text)});
        }
    }
    if (!whole) return std::optional<SheetCells>();
    return std::optional(std::move(cells));
}

// The cells of a sheet part, inflated and parsed only as far as the preview needs.
FileCacheResult<SheetCells> read_xlsx_sheet(const zip::ZipReader& package, const std::string& part, SharedStrings& strings) {
    auto prefix = office_xml::PartPrefix::open(package, part);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    for (;;) {
        pugi::xml_document xml;
        auto usable = office_xml::parse_prefix(xml, *prefix, kSheetXml);
        if (!usable) return std::unexpected(std::move(usable.error()));
        if (*usable) {
            auto cells = xlsx_cells(xml, prefix->complete(), strings);
            if (!cells) return std::unexpected(std::move(cells.error()));
            if (*cells) return std::move(**cells);
        }
        if (auto grown = prefix->grow(); !grown) return std::unexpected(std::move(grown.error()));
    }
}

FileCacheResult<Workbook> open_xlsx(const fs::OpenedFile& file) {
    auto opened = office_xml::open_package(file);
    if (!opened) return std::unexpected(opened.error());
    auto package = std::make_shared<zip::ZipReader>(std::move(*opened));

    constexpr std::string_view kWorkbook = "xl/workbook.xml";
    auto bytes = office_xml::read_part(*package, kWorkbook);
    if (!bytes) return std::unexpected(bytes.error());
    pugi::xml_document xml;
    if (auto parsed = office_xml::parse(xml, *bytes, pugi::parse_default); !parsed) return std::unexpected(parsed.error());
    auto rels = relationships(*package, "xl/_rels/workbook.xml.rels");
    if (!rels) return std::unexpected(rels.error());

    std::string strings_part;
    for (const auto& [id, relation] : *rels)
        if (relation.first.ends_with("/sharedStrings")) strings_part = package_target("xl/", relation.second);
    if (strings_part.empty() && package->contains("xl/sharedStrings.xml")) strings_part = "xl/sharedStrings.xml";

    Workbook book;
    std::vector<std::string> parts;  // "" where the sheet's relationship is missing
    for (pugi::xml_node node : xml.document_element().children()) {
        if (local_name(node) != "sheets") continue;
        for (pugi::xml_node sheet : node.children()) {
            if (local_name(sheet) != "sheet") continue;
            book.names.push_back(sheet.attribute("name").value());
            std::string part;
            for (pugi::xml_attribute attribute : sheet.attributes()) {
                if (local_name(attribute.name()) != "id" || std::string_view(attribute.name()) == "id") continue;
                if (auto found = rels->find(attribute.value()); found != rels->end())
                    part = package_target("xl/", found->second.second);
            }
            parts.push_back(std::move(part));
        }
    }
    // The strings borrow the package: both live as long as the workbook's reader.
    struct Package {
        explicit Package(std::shared_ptr<zip::ZipReader> opened, std::string strings_part)
            : reader(std::move(opened)), strings(*reader, std::move(strings_part)) {}
        std::shared_ptr<zip::ZipReader> reader;
        SharedStrings strings;
    };
    auto state = std::make_shared<Package>(package, strings_part);
    book.read_sheet = [state, parts, names = book.names](std::size_t index) -> FileCacheResult<SheetCells> {
        if (index >= parts.size() || parts[index].empty() || !state->reader->contains(parts[index]))
            return std::unexpected(FileCacheError::parse(fmt::format("worksheet is unavailable: {}", names.at(index))));
        return read_xlsx_sheet(*state->reader, parts[index], state->strings);
    };
    return book;
}

// ---------------------------------------------------------------- ods

// Far beyond any sheet's size, and small enough that spans never overflow.
constexpr std::uint64_t kLargestRepeat = std::uint64_t{1} << 32;

std::uint64_t repeat_count(const pugi::xml_node& node, const char* attribute) {
    const std::uint64_t count = node.attribute(attribute).as_ullong(1);
    return std::clamp<std::uint64_t>(count, 1, kLargestRepeat);
}

// The text of one paragraph of an ods cell: spans, spaces, tabs and line breaks; notes left out.
void ods_paragraph_text(const pugi::xml_node& paragraph, std::string& out) {
    office_xml::walk(
        paragraph,
        [&](const pugi::xml_node& node) {
            if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
                out += node.value();
                return false;
            }
            if (node.type() != pugi::node_element) return false;
            const std::string_view name = node.name();
            if (name == "text:s") {
                out.append(static_cast<std::size_t>(std::min<std::uint64_t>(repeat_count(node, "text:c"), 1000)), ' ');
            } else if (name == "text:tab") {
                out.push_back('\t');
            } else if (name == "text:line-break") {
                out.push_back('\n');
            }
            return name != "office:annotation";
        },
        [](const pugi::xml_node&) {});
}

std::optional<std::string> ods_cell_text(const pugi::xml_node& cell) {
    const std::string_view type = cell.attribute("office:value-type").value();
    if (type.empty()) return std::nullopt;
    if (type == "float" || type == "percentage" || type == "currency")
        return stored_number_text(cell.attribute("office:value").value());
    if (type == "boolean") {
        const std::string_view value = cell.attribute("office:boolean-value").value();
        return std::string(value == "true" || value == "1" ? "true" : "false");
    }
    if (type == "date") return std::string(cell.attribute("office:date-value").value());
    if (type == "time") return std::string(cell.attribute("office:time-value").value());
    std::string text;
    bool first = true;
    for (pugi::xml_node child : cell.children()) {
        if (std::string_view(child.name()) != "text:p") continue;
        if (!first) text.push_back('\n');
        first = false;
        ods_paragraph_text(child, text);
    }
    if (first) text = cell.attribute("office:string-value").value();
    return text;
}

// The cells of a table's rows, row groups and header rows included.
SheetCells ods_cells(const pugi::xml_node& table) {
    SheetCells cells;
    std::uint64_t row = 0;
    office_xml::walk(
        table,
        [&](const pugi::xml_node& node) {
            const std::string_view name = node.name();
            if (name != "table:table-row")
                return name == "table:table-header-rows" || name == "table:table-rows" ||
                       name == "table:table-row-group";
            const std::uint64_t rows = repeat_count(node, "table:number-rows-repeated");
            std::uint64_t column = 0;
            for (pugi::xml_node cell : node.children()) {
                const std::string_view cell_name = cell.name();
                if (cell_name != "table:table-cell" && cell_name != "table:covered-table-cell") continue;
                const std::uint64_t columns = repeat_count(cell, "table:number-columns-repeated");
                if (auto text = ods_cell_text(cell)) cells.push_back(CellSpan{row, column, rows, columns, std::move(*text)});
                column += columns;
            }
            row += rows;
            return false;
        },
        [](const pugi::xml_node&) {});
    return cells;
}

FileCacheResult<Workbook> open_ods(const fs::OpenedFile& file) {
    auto opened = office_xml::open_package(file);
    if (!opened) return std::unexpected(opened.error());
    auto bytes = office_xml::read_part(*opened, "content.xml");
    if (!bytes) return std::unexpected(bytes.error());
    auto xml = std::make_shared<pugi::xml_document>();
    if (auto parsed = office_xml::parse(*xml, *bytes, kSheetXml); !parsed) return std::unexpected(parsed.error());
    auto tables = std::make_shared<std::vector<pugi::xml_node>>();
    const pugi::xml_node spreadsheet = xml->document_element().child("office:body").child("office:spreadsheet");
    for (pugi::xml_node table : spreadsheet.children("table:table")) tables->push_back(table);

    Workbook book;
    for (const pugi::xml_node& table : *tables) book.names.push_back(table.attribute("table:name").value());
    book.read_sheet = [xml, tables](std::size_t index) -> FileCacheResult<SheetCells> {
        return ods_cells(tables->at(index));
    };
    return book;
}

// ---------------------------------------------------------------- xls

std::string freexl_message(int code) { return fmt::format("the xls reader failed with code {}", code); }

struct FreeXlHandle {
    const void* handle = nullptr;
    ~FreeXlHandle() {
        if (handle) freexl_close(handle);
    }
};

FileCacheResult<Workbook> open_xls(const fs::OpenedFile& file) {
    auto xls = std::make_shared<FreeXlHandle>();
    if (const int code = freexl_open(file.reopen_path().c_str(), &xls->handle); code != FREEXL_OK)
        return std::unexpected(FileCacheError::parse(freexl_message(code)));
    unsigned int count = 0;
    if (const int code = freexl_get_info(xls->handle, FREEXL_BIFF_SHEET_COUNT, &count); code != FREEXL_OK)
        return std::unexpected(FileCacheError::parse(freexl_message(code)));
    Workbook book;
    for (unsigned int index = 0; index < count && index <= 0xffff; ++index) {
        const char* name = nullptr;
        if (const int code = freexl_get_worksheet_name(xls->handle, static_cast<unsigned short>(index), &name);
            code != FREEXL_OK)
            return std::unexpected(FileCacheError::parse(freexl_message(code)));
        book.names.emplace_back(name ? name : "");
    }
    book.read_sheet = [xls, names = book.names](std::size_t index) -> FileCacheResult<SheetCells> {
        if (freexl_select_active_worksheet(xls->handle, static_cast<unsigned short>(index)) != FREEXL_OK)
            return std::unexpected(FileCacheError::parse(fmt::format("worksheet is unavailable: {}", names.at(index))));
        unsigned int rows = 0;
        unsigned short columns = 0;
        if (const int code = freexl_worksheet_dimensions(xls->handle, &rows, &columns); code != FREEXL_OK)
            return std::unexpected(FileCacheError::parse(freexl_message(code)));
        SheetCells cells;
        for (unsigned int row = 0; row < rows; ++row) {
            for (unsigned short column = 0; column < columns; ++column) {
                FreeXL_CellValue value;
                if (const int code = freexl_get_cell_value(xls->handle, row, column, &value); code != FREEXL_OK)
                    return std::unexpected(FileCacheError::parse(freexl_message(code)));
                std::string text;
                switch (value.type) {
                    case FREEXL_CELL_NULL: continue;
                    case FREEXL_CELL_INT: text = std::to_string(value.value.int_value); break;
                    case FREEXL_CELL_DOUBLE: text = number_text(value.value.double_value); break;
                    default: text = value.value.text_value ? value.value.text_value : ""; break;
                }
                cells.push_back(CellSpan{row, column, 1, 1, std::move(text)});
            }
        }
        return cells;
    };
    return book;
}

// ---------------------------------------------------------------- choosing the reader

FileCacheResult<Workbook> open_workbook(const fs::OpenedFile& file) {
    const std::string name = file.path.string();
    const auto extension = attachments::extension(name);
    const std::string ext = extension ? text::ascii_lower(*extension) : "";
    if (ext == "xlsx") return open_xlsx(file);
    if (ext == "ods") return open_ods(file);
    if (ext == "xls") return open_xls(file);
    // A cached object has no extension: a ZIP package is xlsx or ods by its parts, anything else xls.
    auto package = zip::ZipReader::open(file.reopen_path());
    if (!package) {
        if (package.error().kind == zip::ZipError::Kind::Open)
            return std::unexpected(FileCacheError::parse(package.error().display()));
        return open_xls(file);
    }
    if (package->contains("content.xml") && !package->contains("xl/workbook.xml")) return open_ods(file);
    return open_xlsx(file);
}

void append_row_text(std::string& text, const std::vector<std::string>& cells) {
    bool first = true;
    for (const std::string& cell : cells) {
        if (!first) text.push_back('\t');
        first = false;
        for (char c : cell) text.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
    }
}

// The preview rows of one sheet: the first 100 rows of its used range, each cut to 30 cells.
std::vector<std::vector<std::string>> preview_rows(const SheetCells& cells, bool& truncated) {
    if (cells.empty()) return {};
    std::uint64_t top = UINT64_MAX, left = UINT64_MAX, bottom = 0, right = 0;
    for (const CellSpan& span : cells) {
        top = std::min(top, span.row);
        left = std::min(left, span.column);
        bottom = std::max(bottom, span.row + span.rows - 1);
        right = std::max(right, span.column + span.columns - 1);
    }
    const std::uint64_t height = bottom - top + 1;
    const std::uint64_t width = right - left + 1;
    if (height > kRowLimit || width > kColumnLimit) truncated = true;
    const auto shown_rows = static_cast<std::size_t>(std::min<std::uint64_t>(height, kRowLimit));
    const auto shown_columns = static_cast<std::size_t>(std::min<std::uint64_t>(width, kColumnLimit));
    std::vector<std::vector<std::string>> rows(shown_rows, std::vector<std::string>(shown_columns));
    for (const CellSpan& span : cells) {
        const std::uint64_t row_end = std::min(span.row + span.rows, top + shown_rows);
        const std::uint64_t column_end = std::min(span.column + span.columns, left + shown_columns);
        for (std::uint64_t row = span.row; row < row_end; ++row)
            for (std::uint64_t column = span.column; column < column_end; ++column)
                rows[static_cast<std::size_t>(row - top)][static_cast<std::size_t>(column - left)] = span.text;
    }
    return rows;
}

}  // namespace

FileCacheResult<DocumentPreview> preview_spreadsheet(const fs::OpenedFile& file, std::string title) {
    auto book = open_workbook(file);
    if (!book) return std::unexpected(book.error());
    if (book->names.empty()) return std::unexpected(FileCacheError::parse("workbook has no worksheet"));

    bool truncated = book->names.size() > kSheetLimit;
    std::string text;
    std::vector<std::vector<std::string>> first_rows;
    const std::size_t sheets = std::min(book->names.size(), kSheetLimit);
    for (std::size_t index = 0; index < sheets; ++index) {
        auto cells = book->read_sheet(index);
        if (!cells) return std::unexpected(cells.error());
        auto rows = preview_rows(*cells, truncated);
        if (!text.empty()) text += "\n\n";
        text += fmt::format("# 工作表：{}\n", book->names[index]);
        for (const auto& row : rows) {
            append_row_text(text, row);
            text.push_back('\n');
        }
        if (index == 0) first_rows = std::move(rows);
    }
    auto [kept, cut] = truncate_text_with_limit(std::move(text), kTableCharacters);
    return DocumentPreview{PreviewKind::Spreadsheet, std::move(title), std::move(kept), std::move(first_rows),
                           truncated || cut};
}

// ---------------------------------------------------------------- CSV

namespace {

// RFC 4180 records read from a file in pieces: fields separated by commas, optionally quoted with double
// quotes ("" inside quotes is one quote), records ended by LF, CR LF or CR. Blank lines are skipped; a
// quote inside an unquoted field is kept as it is. Records may differ in length.
//
// It reads only as far as a preview can show: a record keeps its first kColumnLimit + 1 fields (the one
// more tells that it is wider), and the reading stops, cut(), once the fields kept hold kCsvHeldBytes or
// kCsvReadBytes have been read in all. A field cut there loses a character left incomplete.
class CsvReader {
  public:
    explicit CsvReader(std::FILE* file) : file_(file) {}

    // Whether the reading stopped at one of its bounds before the end of the file.
    bool cut() const { return cut_; }

    // The next record; nothing at the end of the file (or at a bound).
    FileCacheResult<std::optional<std::vector<std::string>>> next() {
        for (;;) {
            int c = get();
            if (c == kEof) return std::optional<std::vector<std::string>>();
            if (c == '\n' || c == '\r') {
                if (c == '\r' && peek() == '\n') get();
                ++line_;
                continue;  // a blank line
            }
            unget(c);
            break;
        }
        ++record_;
        std::vector<std::string> fields;
        std::string field;
        std::size_t index = 0;
        std::optional<std::size_t> invalid;
        // A field ends: checked, then kept while the record has room for it.
        const auto end_field = [&] {
            if (cut_) drop_incomplete_character(field);
            if (!invalid && !text::is_valid_utf8(field)) invalid = index;
            if (fields.size() <= kColumnLimit) {
                held_ += field.size();
                fields.push_back(std::move(field));
            }
            field.clear();
            ++index;
        };
        const auto add = [&](int c) {
            field.push_back(static_cast<char>(c));
            if (fields.size() <= kColumnLimit && held_ + field.size() >= kCsvHeldBytes) cut_ = true;
        };
        bool quoted = false;
        bool at_field_start = true;
        for (;;) {
            const int c = get();
            if (c == kError) return std::unexpected(FileCacheError::parse(fmt::format("CSV read error: {}", std::strerror(errno))));
            if (quoted) {
                if (c == kEof) break;
                if (c == '"') {
                    if (peek() == '"') {
                        get();
                        add('"');
                    } else {
                        quoted = false;
                    }
                } else {
                    if (c == '\n') ++line_;
                    add(c);
                }
                continue;
            }
            if (c == kEof || c == '\n' || c == '\r') {
                if (c == '\r' && peek() == '\n') get();
                if (c != kEof) ++line_;
                break;
            }
            if (c == ',') {
                end_field();
                at_field_start = true;
                continue;
            }
            if (c == '"' && at_field_start) {
                quoted = true;
                at_field_start = false;
                continue;
            }
            at_field_start = false;
            add(c);
        }
        end_field();
        if (invalid)
            return std::unexpected(FileCacheError::parse(
                fmt::format("CSV parse error: record {} (line {}, field: {}): invalid utf-8", record_ - 1, line_, *invalid)));
        return std::optional(std::move(fields));
    }

  private:
    static constexpr int kEof = -1;
    static constexpr int kError = -2;

    // The bytes of a character the cut left unfinished at the end of `field`.
    static void drop_incomplete_character(std::string& field) {
        std::size_t lead = field.size();
        std::size_t continuation = 0;
        while (lead > 0 && continuation < 3 && (static_cast<unsigned char>(field[lead - 1]) & 0xC0) == 0x80) {
            --lead;
            ++continuation;
        }
        if (lead == 0) return;
        const auto first = static_cast<unsigned char>(field[lead - 1]);
        const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
        if (length > continuation + 1) field.resize(lead - 1);
    }

    int get() {
        if (pending_ != kNone) return std::exchange(pending_, kNone);
        if (cut_) return kEof;
        if (at_ == size_) {
            if (read_ >= kCsvReadBytes) {
                cut_ = true;
                return kEof;
            }
            size_ = std::fread(buffer_, 1, std::min(sizeof buffer_, kCsvReadBytes - read_), file_);
            read_ += size_;
            at_ = 0;
            if (size_ == 0) return std::ferror(file_) ? kError : kEof;
            if (first_read_) {
                first_read_ = false;
                // A UTF-8 byte-order mark before the header is no part of it.
                if (size_ >= 3 && std::string_view(buffer_, 3) == "\xEF\xBB\xBF") at_ = 3;
                if (at_ == size_) return get();
            }
        }
        return static_cast<unsigned char>(buffer_[at_++]);
    }
    int peek() {
        const int c = get();
        unget(c);
        return c;
    }
    void unget(int c) { pending_ = c; }

    static constexpr int kNone = -3;
    std::FILE* file_;
    char buffer_[64 * 1024];
    std::size_t size_ = 0;
    std::size_t at_ = 0;
    int pending_ = kNone;
    bool first_read_ = true;
    std::uint64_t line_ = 1;
    std::uint64_t record_ = 0;
    std::size_t read_ = 0;  // bytes taken from the file
    std::size_t held_ = 0;  // bytes of the fields kept
    bool cut_ = false;
};

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::vector<std::string> first_fields(std::vector<std::string> fields, bool& truncated) {
    if (fields.size() > kColumnLimit) {
        truncated = true;
        fields.resize(kColumnLimit);
    }
    return fields;
}

}  // namespace

FileCacheResult<DocumentPreview> preview_csv(const fs::OpenedFile& opened, std::string title) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(opened.reopen_path().c_str(), "rbe"));
    if (!file) return std::unexpected(FileCacheError::parse(fmt::format("CSV read error: {}", std::strerror(errno))));
    auto reader = std::make_unique<CsvReader>(file.get());

    bool truncated = false;
    std::vector<std::vector<std::string>> rows;
    auto header = reader->next();
    if (!header) return std::unexpected(header.error());
    rows.push_back(first_fields(header->value_or(std::vector<std::string>{}), truncated));
    while (rows.size() < kRowLimit) {
        auto record = reader->next();
        if (!record) return std::unexpected(record.error());
        if (!*record) break;
        rows.push_back(first_fields(std::move(**record), truncated));
    }
    if (rows.size() == kRowLimit && !reader->cut()) {
        auto more = reader->next();
        if (!more) return std::unexpected(more.error());
        if (*more) truncated = true;
    }
    if (reader->cut()) truncated = true;

    std::string text;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        if (index > 0) text.push_back('\n');
        append_row_text(text, rows[index]);
    }
    auto [kept, cut] = truncate_text_with_limit(std::move(text), kTableCharacters);
    return DocumentPreview{PreviewKind::Spreadsheet, std::move(title), std::move(kept), std::move(rows), truncated || cut};
}

}  // namespace nuvra::file_cache
