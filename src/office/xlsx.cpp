#include "office/xlsx.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <xlsxwriter.h>

#include "common/text.hpp"
#include "office/office_files.hpp"
#include "office/office_text.hpp"
#include "office/xlsx_values.hpp"

namespace nuvra::office_generator {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kNotesSheet = "说明";
constexpr std::string_view kFallbackSheet = "表格";
constexpr std::size_t kMaxSheetChars = 31;
constexpr double kHeaderHeight = 28;
constexpr lxw_col_t kLastColumn = 16383;
constexpr std::string_view kApostrophe = "Worksheet name '{}' cannot start or end with an apostrophe.";
constexpr std::string_view kNameUsed = "Worksheet name '{}' has already been used in this workbook.";
constexpr std::string_view kBeyondLimits = "Row or column exceeds Excel's allowed limits (1,048,576 x 16,384).";
constexpr std::string_view kStringTooLong = "String exceeds Excel's limit of 32,767 characters.";

std::string_view strip_backticks(std::string_view t) {
    while (!t.empty() && t.front() == '`') t.remove_prefix(1);
    while (!t.empty() && t.back() == '`') t.remove_suffix(1);
    return t;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string error_text(lxw_error error, std::string_view sheet = {}) {
    switch (error) {
        case LXW_ERROR_SHEETNAME_START_END_APOSTROPHE: return text::fill(kApostrophe, sheet);
        case LXW_ERROR_SHEETNAME_ALREADY_USED: return text::fill(kNameUsed, sheet);
        case LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE: return std::string(kBeyondLimits);
        case LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED: return std::string(kStringTooLong);
        default: return lxw_strerror(error);
    }
}

std::size_t text_width(std::string_view cell) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < cell.size();) {
        const text::Utf8Char c = text::decode_at(cell, i);
        width += c.code_point < 0x80 ? 1 : 2;
        i += c.length;
    }
    return width;
}

}  // namespace

std::string clean_spreadsheet_text(std::string_view input) {
    const std::string cleaned = clean_markdown(input, FormulaStars::Keep);
    std::string_view t = cleaned;
    while (!t.empty() && t.front() == '>') t.remove_prefix(1);
    return std::string(strip_backticks(text::trim(t)));
}

std::string unique_sheet_name(std::string_view wanted, std::set<std::string>& used) {
    const std::string cleaned = clean_spreadsheet_text(wanted);
    std::string spaced;
    for (std::size_t i = 0; i < cleaned.size();) {
        const text::Utf8Char c = text::decode_at(cleaned, i);
        const bool replaced = c.valid && (is_control(c.code_point) ||
                                          std::u32string_view(U"*/:?[\\]").find(c.code_point) != std::u32string_view::npos);
        if (replaced) spaced.push_back(' ');
        else spaced.append(cleaned, i, c.length);
        i += c.length;
    }
    std::string name = collapse_white_space(spaced);
    if (name.empty()) name = kFallbackSheet;
    name = std::string(text::truncate_chars(name, kMaxSheetChars));
    if (used.insert(name).second) return name;
    for (int k = 2; k <= 999; ++k) {
        const std::string suffix = fmt::format(" ({})", k);
        std::string candidate(text::truncate_chars(name, kMaxSheetChars - text::count_chars(suffix)));
        candidate += suffix;
        if (used.insert(candidate).second) return candidate;
    }
    return std::string(kFallbackSheet);
}

std::vector<SpreadsheetSection> spreadsheet_sections(std::string_view title, std::string_view content) {
    const std::vector<std::string_view> lines = split_lines(content);
    std::vector<bool> used_lines(lines.size(), false);
    std::set<std::string> names;
    std::vector<SpreadsheetSection> tables;

    for (std::size_t i = 0; i + 1 < lines.size();) {
        if (lines[i].find('|') == std::string_view::npos || !is_markdown_separator(lines[i + 1])) {
            ++i;
            continue;
        }
        const std::size_t header = i;
        used_lines[i] = used_lines[i + 1] = true;
        // A formula's "*" multiplies.
        std::vector<std::vector<std::string>> rows{split_table_row(lines[i], FormulaStars::Keep)};
        std::size_t j = i + 2;
        while (j < lines.size() && !lines[j].empty() && lines[j].find('|') != std::string_view::npos) {
            rows.push_back(split_table_row(lines[j], FormulaStars::Keep));
            used_lines[j++] = true;
        }
        i = j;
        if (rows.size() < 2) continue;
        std::size_t columns = 0;
        for (const auto& row : rows) columns = std::max(columns, row.size());
        for (auto& row : rows) row.resize(columns);
        std::string_view wanted = title;
        for (std::size_t k = header; k-- > 0;) {
            const std::string_view t = text::trim(lines[k]);
            if (t.starts_with("#") || t.starts_with("**")) {
                wanted = t;
                break;
            }
        }
        tables.push_back({unique_sheet_name(wanted, names), std::move(rows), true});
    }

    std::vector<std::vector<std::string>> notes{{"章节", "内容"}};
    std::string section(title);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (used_lines[i]) continue;
        std::string t = clean_spreadsheet_text(lines[i]);
        if (t.empty() || t.find_first_not_of('-') == std::string::npos) continue;
        if (text::trim_start(lines[i]).starts_with("#")) {
            section = std::move(t);
            continue;
        }
        notes.push_back({section, std::move(t)});
    }

    std::vector<SpreadsheetSection> sections;
    if (notes.size() > 1 || tables.empty())
        sections.push_back({unique_sheet_name(kNotesSheet, names), std::move(notes), false});
    for (auto& table : tables) sections.push_back(std::move(table));
    return sections;
}

std::vector<double> spreadsheet_column_widths(const SpreadsheetSection& section) {
    std::size_t columns = 1;
    if (!section.rows.empty()) {
        columns = 0;
        for (const auto& row : section.rows) columns = std::max(columns, row.size());
    }
    std::vector<double> widths;
    widths.reserve(columns);
    for (std::size_t c = 0; c < columns; ++c) {
        std::size_t widest = 0;
        for (const auto& row : section.rows)
            if (c < row.size()) widest = std::max(widest, text_width(row[c]));
        widths.push_back(static_cast<double>(std::clamp<std::size_t>(widest + 2, 12, 32)));
    }
    return widths;
}

bool is_safe_formula(std::string_view value, std::string* formula) {
    if (!value.starts_with("=")) return false;
    const std::string_view f = text::trim(value.substr(1));
    if (f.empty() || f.find_first_of("[]") != std::string_view::npos || f.find("://") != std::string_view::npos)
        return false;
    // A "|" is how a DDE link names its program (=cmd|' /C calc'!A0): such a cell stays text.
    if (f.find('|') != std::string_view::npos) return false;
    const std::string upper = [&] {
        std::string u(f);
        std::ranges::transform(u, u.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; });
        return u;
    }();
    for (std::string_view banned : {"WEBSERVICE(", "HYPERLINK(", "RTD(", "DDE(", "CALL(", "REGISTER.ID("})
        if (upper.find(banned) != std::string::npos) return false;
    if (formula) *formula = std::string(f);
    return true;
}

namespace {

class Workbook {
  public:
    explicit Workbook(const stdfs::path& path) : book_(workbook_new(path.c_str())) {}
    Workbook(const Workbook&) = delete;
    Workbook& operator=(const Workbook&) = delete;
    ~Workbook() {
        if (book_) lxw_workbook_free(book_);
    }
    lxw_workbook* get() const { return book_; }
    lxw_error close() {
        lxw_workbook* book = std::exchange(book_, nullptr);
        return workbook_close(book);
    }

  private:
    lxw_workbook* book_;
};

// The header and body formats, and their number-format variants made when a number first needs one.
class CellFormats {
  public:
    explicit CellFormats(lxw_workbook* book) : book_(book) {
        header_ = add(true, std::nullopt);
        body_ = add(false, std::nullopt);
    }

    lxw_format* text(bool header) const { return header ? header_ : body_; }

    // The same look, showing the number with exactly `decimals` digits after the point.
    lxw_format* number(bool header, int decimals) {
        lxw_format*& format = numbers_[header ? 1 : 0].at(static_cast<std::size_t>(decimals));
        if (!format) format = add(header, decimals);
        return format;
    }

  private:
    lxw_format* add(bool header, std::optional<int> decimals) const {
        lxw_format* format = workbook_add_format(book_);
        if (header) {
            format_set_bold(format);
            format_set_font_color(format, 0xFFFFFF);
            format_set_pattern(format, LXW_PATTERN_SOLID);
            format_set_bg_color(format, 0x1F4E78);
        } else {
            format_set_text_wrap(format);
        }
        format_set_border(format, LXW_BORDER_THIN);
        if (decimals) {
            const std::string code = *decimals == 0 ? "0" : "0." + std::string(static_cast<std::size_t>(*decimals), '0');
            format_set_num_format(format, code.c_str());
        }
        return format;
    }

    lxw_workbook* book_;
    lxw_format* header_ = nullptr;
    lxw_format* body_ = nullptr;
    std::array<std::array<lxw_format*, kMaxShownDecimals + 1>, 2> numbers_{};  // body, header; by decimals
};

// A cell's text as it is written: trimmed, backticks at both ends removed, trimmed again; then a formula,
// a plain decimal number or text.
CellValue cell_value(std::string_view cell) {
    CellValue value;
    value.text = text::trim(strip_backticks(text::trim(cell)));
    if (is_safe_formula(value.text)) {
        value.kind = CellValue::Kind::Formula;
        value.text = text::trim(value.text.substr(1));
    } else if (const std::optional<PlainNumber> number = plain_number(value.text)) {
        value.kind = CellValue::Kind::Number;
        value.number = *number;
    }
    return value;
}

std::expected<void, std::string> write_sheet(lxw_workbook* book, const SpreadsheetSection& section,
                                             const SheetValues& values, CellFormats& formats) {
    if (lxw_error invalid = workbook_validate_sheet_name(book, section.name.c_str()); invalid != LXW_NO_ERROR)
        return std::unexpected(error_text(invalid, section.name));
    lxw_worksheet* sheet = workbook_add_worksheet(book, section.name.c_str());
    if (!sheet) return std::unexpected(lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED));
    worksheet_freeze_panes(sheet, 1, 0);
    if (lxw_error e = worksheet_set_row(sheet, 0, kHeaderHeight, nullptr); e != LXW_NO_ERROR)
        return std::unexpected(error_text(e));

    const std::vector<double> widths = section.is_table ? spreadsheet_column_widths(section) : std::vector<double>{24, 72};
    for (std::size_t c = 0; c < widths.size(); ++c) {
        if (c > kLastColumn) return std::unexpected(std::string(kBeyondLimits));
        if (lxw_error e = worksheet_set_column(sheet, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c), widths[c],
                                               nullptr);
            e != LXW_NO_ERROR)
            return std::unexpected(error_text(e));
    }

    std::string copy;
    for (std::size_t r = 0; r < values.rows.size(); ++r) {
        const auto& row = values.rows[r];
        for (std::size_t c = 0; c < row.size(); ++c) {
            if (c > kLastColumn) return std::unexpected(std::string(kBeyondLimits));
            const CellValue& value = row[c];
            const auto row_index = static_cast<lxw_row_t>(r);
            const auto col_index = static_cast<lxw_col_t>(c);
            // The writer takes C strings: a value that is its whole cell text is passed as it stands.
            const std::string& cell = section.rows[r][c];
            const char* text = cell.c_str();
            if (value.text.data() != cell.data() || value.text.size() != cell.size()) {
                copy.assign(value.text);
                text = copy.c_str();
            }
            lxw_error e = LXW_NO_ERROR;
            switch (value.kind) {
                case CellValue::Kind::Number:
                    e = worksheet_write_number(sheet, row_index, col_index, value.number.value,
                                               formats.number(r == 0, value.number.decimals));
                    break;
                case CellValue::Kind::Formula:
                    // A formula whose result could not be worked out stores an empty text result: viewers
                    // then compute it on opening instead of showing a stored 0.
                    e = value.result ? worksheet_write_formula_num(sheet, row_index, col_index, text,
                                                                   formats.text(r == 0), *value.result)
                                     : worksheet_write_formula_str(sheet, row_index, col_index, text,
                                                                   formats.text(r == 0), "");
                    break;
                case CellValue::Kind::Text:
                    e = worksheet_write_string(sheet, row_index, col_index, text, formats.text(r == 0));
                    break;
            }
            if (e != LXW_NO_ERROR) return std::unexpected(error_text(e));
        }
    }
    if (section.is_table && section.rows.size() > 1) {
        const std::size_t columns = section.rows.front().size();
        if (lxw_error e = worksheet_autofilter(sheet, 0, 0, static_cast<lxw_row_t>(section.rows.size() - 1),
                                               static_cast<lxw_col_t>(columns - 1));
            e != LXW_NO_ERROR)
            return std::unexpected(error_text(e));
    }
    return {};
}

}  // namespace

std::expected<office_files::WrittenFile, std::string> write_xlsx(const Destination& target, std::string_view title,
                                                                 std::string_view content) {
    auto made = target.new_file();
    if (!made) return std::unexpected(office_files::error_text(made.error()));
    const std::vector<SpreadsheetSection> sections = spreadsheet_sections(title, content);

    // Every cell's value first: a formula may refer to any cell of the workbook.
    std::vector<SheetValues> values;
    values.reserve(sections.size());
    for (const SpreadsheetSection& section : sections) {
        SheetValues& sheet = values.emplace_back(SheetValues{section.name, {}});
        sheet.rows.reserve(section.rows.size());
        for (const auto& row : section.rows) {
            auto& cells = sheet.rows.emplace_back();
            cells.reserve(row.size());
            for (const std::string& cell : row) cells.push_back(cell_value(cell));
        }
    }
    compute_formula_results(values);

    // The workbook writer opens a path: it gets the temporary file opened above, never a name.
    Workbook book(made->file.reopen_path());
    if (!book.get()) return std::unexpected(lxw_strerror(LXW_ERROR_CREATING_XLSX_FILE));
    CellFormats formats(book.get());
    for (std::size_t i = 0; i < sections.size(); ++i)
        if (auto written = write_sheet(book.get(), sections[i], values[i], formats); !written)
            return std::unexpected(written.error());
    if (lxw_error saved = book.close(); saved != LXW_NO_ERROR) return std::unexpected(error_text(saved));
    return office_files::put_written(target, *made);
}

}  // namespace nuvra::office_generator
