#pragma once

// The Excel writer: every pipe table of a text becomes a worksheet of its own, every other line a row of
// the notes sheet "说明" beside its section heading. A cell holding a plain decimal number is a number cell
// that shows the same text; every other cell is text, or a formula stored with its result where that can be
// worked out (xlsx_values.hpp).

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_tools.hpp"
#include "office/office_files.hpp"

namespace nuvra::office_generator {

struct SpreadsheetSection {
    std::string name;
    std::vector<std::vector<std::string>> rows;  // row 0 is the header row
    bool is_table = false;
};

// The sheets of a workbook for `title` and `content`, in sheet order: the notes sheet (when there is one)
// first, then one sheet per table with at least one data row.
std::vector<SpreadsheetSection> spreadsheet_sections(std::string_view title, std::string_view content);

// A free sheet name for `wanted` (cleaned, at most 31 characters, " (2)" … " (999)" on repeats), added to
// `used`; "表格" without being added when all are taken.
std::string unique_sheet_name(std::string_view wanted, std::set<std::string>& used);

std::string clean_spreadsheet_text(std::string_view text);

std::vector<double> spreadsheet_column_widths(const SpreadsheetSection& section);

// Whether a cell's text is written as a formula; the formula is the text after "=", trimmed.
bool is_safe_formula(std::string_view value, std::string* formula = nullptr);

// Writes the workbook as a temporary file in the folder of `target` (reached below its root) and puts it
// at `target`'s name, or at the next free numbered form of that name when it is taken: an existing file is
// never replaced.
std::expected<office_files::WrittenFile, std::string> write_xlsx(const Destination& target, std::string_view title,
                                                                 std::string_view content);

}  // namespace nuvra::office_generator
