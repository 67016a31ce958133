#pragma once

// What the Excel writer puts in a cell besides text: plain decimal numbers, shown exactly as written, and
// the stored results of formulas, so that a viewer that shows stored results (and our own preview) sees the
// same totals a spreadsheet program computes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace nuvra::office_generator {

// The most digits a number format shows after the point.
inline constexpr std::size_t kMaxShownDecimals = 30;

// A cell text that a number cell shows unchanged: the value, and the digits shown after the point.
struct PlainNumber {
    double value = 0;
    int decimals = 0;
};

// Whether the whole text is a plain decimal number: an optional "-", digits without a leading zero before
// another digit, an optional "." with digits after it, at most 15 significant digits (the digits from the
// first non-zero one on, trailing zeros included, so the value survives a double exactly) and at most 30
// after the point (the most a number format shows). A negative zero stays text: its cell would show no
// sign. Anything else (00123, 1,200, 12.5%, 2024-01-01, +5, .5, 1e5) is not a plain number.
std::optional<PlainNumber> plain_number(std::string_view text);

// One cell as the workbook holds it. The texts point into the sheet's own cell texts.
struct CellValue {
    enum class Kind : std::uint8_t { Text, Number, Formula };
    Kind kind = Kind::Text;
    std::string_view text;         // Text: the text; Formula: the formula without "="
    PlainNumber number;            // Number only
    std::optional<double> result;  // Formula only: its result, when it could be worked out
};

struct SheetValues {
    std::string_view name;
    std::vector<std::vector<CellValue>> rows;
};

// Works out the result of every formula of the workbook that uses only numbers, cell and range
// references (on its own sheet or another sheet of the workbook), + - * / ^, comparisons, parentheses and
// SUM, AVERAGE, MIN, MAX, COUNT, PRODUCT, IF and IFERROR, the way a spreadsheet program does: empty cells
// count as 0, the functions skip text in ranges, a division by zero is an error value that IFERROR catches.
// A formula that uses anything else, does arithmetic on text, refers to itself or ends in an error value
// or TRUE/FALSE gets no result; viewers compute it when they open the workbook.
void compute_formula_results(std::vector<SheetValues>& sheets);

}  // namespace nuvra::office_generator
