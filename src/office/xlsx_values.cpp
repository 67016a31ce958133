#include "office/xlsx_values.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "common/text.hpp"

namespace nuvra::office_generator {

namespace {

constexpr std::size_t kMaxSignificantDigits = 15;
constexpr std::uint32_t kMaxColumns = 16384;
constexpr std::uint32_t kMaxRows = 1048576;
// Nested parentheses, calls and formulas waiting for the formulas they refer to, counted together: a
// formula nested deeper gets no stored result (the viewer computes it on opening). This also bounds the
// stack the evaluation uses.
constexpr int kMaxDepth = 128;

bool all_digits(std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) {
    return is_ascii_letter(c) || is_digit(c) || c == '_' || c == '.' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// A rectangle of cells on one sheet, 0-based and inclusive; `range` when written with ":".
struct Area {
    std::size_t sheet = 0;
    std::uint32_t top = 0, left = 0, bottom = 0, right = 0;
    bool range = false;
};

// A value met while working a formula out: a number, TRUE or FALSE (1 or 0), or an error value such as
// #DIV/0!, which IFERROR can catch. An empty Result is a value that cannot be known here.
struct Value {
    enum class Kind : std::uint8_t { Number, Boolean, Error };
    Kind kind = Kind::Number;
    double number = 0;

    static Value of(double number) { return std::isfinite(number) ? Value{Kind::Number, number} : error(); }
    static Value boolean(bool truth) { return {Kind::Boolean, truth ? 1.0 : 0.0}; }
    static Value error() { return {Kind::Error, 0}; }
    bool is_error() const { return kind == Kind::Error; }
};
using Result = std::optional<Value>;

// The numbers a function collects from its arguments.
struct Numbers {
    double sum = 0;
    double product = 1;
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    std::size_t count = 0;

    void add(double value) {
        sum += value;
        product *= value;
        min = std::min(min, value);
        max = std::max(max, value);
        ++count;
    }
};

enum class Operator : std::uint8_t { Add, Subtract, Multiply, Divide, Power };

Result arithmetic(const Result& left, const Result& right, Operator op) {
    if (!left || !right) return std::nullopt;
    if (left->is_error()) return left;
    if (right->is_error()) return right;
    const double x = left->number;
    const double y = right->number;
    switch (op) {
        case Operator::Add: return Value::of(x + y);
        case Operator::Subtract: return Value::of(x - y);
        case Operator::Multiply: return Value::of(x * y);
        case Operator::Divide: return y == 0 ? Value::error() : Value::of(x / y);
        case Operator::Power: return x == 0 && y <= 0 ? Value::error() : Value::of(std::pow(x, y));
    }
    return std::nullopt;
}

enum class Comparison : std::uint8_t { Equal, NotEqual, Less, LessOrEqual, Greater, GreaterOrEqual };

Result compare(const Result& left, const Result& right, Comparison op) {
    if (!left || !right) return std::nullopt;
    if (left->is_error()) return left;
    if (right->is_error()) return right;
    if (left->kind != right->kind) return std::nullopt;  // a number and TRUE/FALSE: ordered by type
    const double x = left->number;
    const double y = right->number;
    switch (op) {
        case Comparison::Equal: return Value::boolean(x == y);
        case Comparison::NotEqual: return Value::boolean(x != y);
        case Comparison::Less: return Value::boolean(x < y);
        case Comparison::LessOrEqual: return Value::boolean(x <= y);
        case Comparison::Greater: return Value::boolean(x > y);
        case Comparison::GreaterOrEqual: return Value::boolean(x >= y);
    }
    return std::nullopt;
}

// "A1", "$B$12": the 0-based row and column, within the sheet's limits.
std::optional<std::pair<std::uint32_t, std::uint32_t>> cell_position(std::string_view ref) {
    std::size_t at = 0;
    if (at < ref.size() && ref[at] == '$') ++at;
    std::uint32_t column = 0;
    const std::size_t letters = at;
    while (at < ref.size() && is_ascii_letter(ref[at])) {
        if (at - letters == 3) return std::nullopt;
        column = column * 26 + static_cast<std::uint32_t>((ref[at] | 0x20) - 'a' + 1);
        ++at;
    }
    if (at == letters) return std::nullopt;
    if (at < ref.size() && ref[at] == '$') ++at;
    const std::string_view digits = ref.substr(at);
    if (digits.empty() || digits.front() == '0' || !all_digits(digits) || digits.size() > 7) return std::nullopt;
    std::uint32_t row = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), row);
    if (column > kMaxColumns || row > kMaxRows) return std::nullopt;
    return std::pair{row - 1, column - 1};
}

class Evaluator {
  public:
    explicit Evaluator(std::vector<SheetValues>& sheets) : sheets_(sheets) {
        for (const SheetValues& sheet : sheets_) {
            std::vector<std::size_t> starts;
            starts.reserve(sheet.rows.size());
            std::size_t cells = 0;
            for (const auto& row : sheet.rows) {
                starts.push_back(cells);
                cells += row.size();
            }
            row_starts_.push_back(std::move(starts));
            work_.emplace_back(cells);
        }
    }

    void run() {
        // In reading order: a formula mostly refers to cells above it or to its left, which are then done.
        for (std::size_t s = 0; s < sheets_.size(); ++s)
            for (std::size_t r = 0; r < sheets_[s].rows.size(); ++r)
                for (std::size_t c = 0; c < sheets_[s].rows[r].size(); ++c)
                    if (sheets_[s].rows[r][c].kind == CellValue::Kind::Formula) (void)formula_value(s, r, c);
    }

  private:
    enum class State : std::uint8_t { Pending, Working, Done };
    struct Work {
        State state = State::Pending;
        Result value;
    };

    struct Cursor {
        std::size_t sheet;
        std::string_view text;
        std::size_t at = 0;

        bool done() const { return at >= text.size(); }
        char peek() const { return done() ? '\0' : text[at]; }
        void skip_spaces() {
            while (!done() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
        }
        bool take(char c) {
            skip_spaces();
            if (peek() != c) return false;
            ++at;
            return true;
        }
        bool take(std::string_view token) {
            skip_spaces();
            if (!text.substr(at).starts_with(token)) return false;
            at += token.size();
            return true;
        }
    };

    // Counts one level of nesting for as long as it lives.
    class Nesting {
      public:
        explicit Nesting(int& depth) : depth_(depth) { ++depth_; }
        ~Nesting() { --depth_; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;
        bool too_deep() const { return depth_ > kMaxDepth; }

      private:
        int& depth_;
    };

    Result formula_value(std::size_t sheet, std::size_t row, std::size_t column) {
        CellValue& formula = sheets_[sheet].rows[row][column];
        Work& work = work_[sheet][row_starts_[sheet][row] + column];
        if (work.state == State::Done) return work.value;
        if (work.state == State::Working) return std::nullopt;  // it refers to itself
        work.state = State::Working;
        Cursor cursor{sheet, formula.text};
        Result value = expression(cursor);
        cursor.skip_spaces();
        if (!cursor.done()) value.reset();
        // Only a number is stored as the cell's result; TRUE/FALSE and error values are left to the viewer.
        if (value && value->kind == Value::Kind::Number) formula.result = value->number;
        work = {State::Done, value};
        return value;
    }

    // The value of a single cell used in a calculation.
    Result cell_value(std::size_t sheet, std::uint32_t row, std::uint32_t column) {
        const auto& rows = sheets_[sheet].rows;
        if (row >= rows.size() || column >= rows[row].size()) return Value::of(0);
        const CellValue& value = rows[row][column];
        switch (value.kind) {
            case CellValue::Kind::Number: return Value::of(value.number.value);
            case CellValue::Kind::Formula: return formula_value(sheet, row, column);
            case CellValue::Kind::Text: break;
        }
        // An empty cell counts as 0; a spreadsheet program reads text its own way (1,200, 12.5%, dates).
        if (value.text.empty()) return Value::of(0);
        return std::nullopt;
    }

    // Adds the numbers of an area as SUM and its kin do: text, empty cells and TRUE/FALSE are skipped; an
    // error value is the result.
    Result collect(const Area& area, Numbers& numbers) {
        const auto& rows = sheets_[area.sheet].rows;
        const std::size_t bottom = std::min<std::size_t>(area.bottom + std::size_t{1}, rows.size());
        for (std::size_t r = area.top; r < bottom; ++r) {
            const std::size_t right = std::min<std::size_t>(area.right + std::size_t{1}, rows[r].size());
            for (std::size_t c = area.left; c < right; ++c) {
                const CellValue& value = rows[r][c];
                if (value.kind == CellValue::Kind::Number) {
                    numbers.add(value.number.value);
                } else if (value.kind == CellValue::Kind::Formula) {
                    const Result result = formula_value(area.sheet, r, c);
                    if (!result || result->is_error()) return result;
                    if (result->kind == Value::Kind::Number) numbers.add(result->number);
                }
            }
        }
        return Value::of(0);
    }

    // Comparisons bind least: =A1-B1>0 compares the difference.
    Result expression(Cursor& cursor) {
        Result value = sum(cursor);
        while (value) {
            // Two-character operators first, so that "<=" is not read as "<".
            static constexpr std::pair<std::string_view, Comparison> kComparisons[] = {
                {"<>", Comparison::NotEqual}, {"<=", Comparison::LessOrEqual}, {">=", Comparison::GreaterOrEqual},
                {"=", Comparison::Equal},     {"<", Comparison::Less},         {">", Comparison::Greater}};
            const auto op = std::ranges::find_if(kComparisons, [&](const auto& entry) { return cursor.take(entry.first); });
            if (op == std::end(kComparisons)) break;
            value = compare(value, sum(cursor), op->second);
        }
        return value;
    }

    Result sum(Cursor& cursor) {
        Result value = product(cursor);
        while (value) {
            if (cursor.take('+')) value = arithmetic(value, product(cursor), Operator::Add);
            else if (cursor.take('-')) value = arithmetic(value, product(cursor), Operator::Subtract);
            else break;
        }
        return value;
    }

    Result product(Cursor& cursor) {
        Result value = power(cursor);
        while (value) {
            if (cursor.take('*')) value = arithmetic(value, power(cursor), Operator::Multiply);
            else if (cursor.take('/')) value = arithmetic(value, power(cursor), Operator::Divide);
            else break;
        }
        return value;
    }

    // "^" binds tighter than "*" and less tightly than a sign, left to right: -2^2 is 4, 2^3^2 is 64.
    Result power(Cursor& cursor) {
        Result value = unary(cursor);
        while (value && cursor.take('^')) value = arithmetic(value, unary(cursor), Operator::Power);
        return value;
    }

    Result unary(Cursor& cursor) {
        const Nesting nesting(depth_);
        if (nesting.too_deep()) return std::nullopt;
        if (cursor.take('-')) return arithmetic(Value::of(0), unary(cursor), Operator::Subtract);
        if (cursor.take('+')) return unary(cursor);
        return primary(cursor);
    }

    Result primary(Cursor& cursor) {
        cursor.skip_spaces();
        if (cursor.take('(')) {
            const Result value = expression(cursor);
            return value && cursor.take(')') ? value : std::nullopt;
        }
        if (is_digit(cursor.peek()) || cursor.peek() == '.') return number(cursor);
        const std::size_t start = cursor.at;
        if (cursor.peek() != '\'') {
            std::size_t end = start;
            while (end < cursor.text.size() && is_name_char(cursor.text[end])) ++end;
            if (end < cursor.text.size() && cursor.text[end] == '(') {
                cursor.at = end + 1;
                return call(cursor, cursor.text.substr(start, end - start));
            }
        }
        const std::optional<Area> area = reference(cursor);
        if (!area || area->range) return std::nullopt;
        return cell_value(area->sheet, area->top, area->left);
    }

    Result number(Cursor& cursor) {
        const std::size_t start = cursor.at;
        std::size_t end = start;
        while (end < cursor.text.size() && (is_digit(cursor.text[end]) || cursor.text[end] == '.')) ++end;
        if (end < cursor.text.size() && (cursor.text[end] == 'e' || cursor.text[end] == 'E')) {
            std::size_t exponent = end + 1;
            if (exponent < cursor.text.size() && (cursor.text[exponent] == '+' || cursor.text[exponent] == '-')) ++exponent;
            if (exponent < cursor.text.size() && is_digit(cursor.text[exponent])) {
                end = exponent;
                while (end < cursor.text.size() && is_digit(cursor.text[end])) ++end;
            }
        }
        double value = 0;
        const char* first = cursor.text.data() + start;
        const char* last = cursor.text.data() + end;
        const auto [parsed, error] = std::from_chars(first, last, value);
        if (error != std::errc() || parsed != last || !std::isfinite(value)) return std::nullopt;
        cursor.at = end;
        return Value::of(value);
    }

    // "A1", "$A$1:B9", "Sheet!A1", "'Sheet name'!A1:B9"; the sheet must be one of the workbook's.
    std::optional<Area> reference(Cursor& cursor) {
        Area area{cursor.sheet};
        const std::string_view text = cursor.text;
        std::size_t at = cursor.at;
        auto name_run = [&] {
            const std::size_t start = at;
            while (at < text.size() && is_name_char(text[at])) ++at;
            return text.substr(start, at - start);
        };
        std::string quoted;
        std::string_view first;
        if (at < text.size() && text[at] == '\'') {
            for (++at;; ++at) {
                if (at >= text.size()) return std::nullopt;
                if (text[at] == '\'') {
                    if (at + 1 < text.size() && text[at + 1] == '\'') {
                        quoted.push_back('\'');
                        ++at;
                        continue;
                    }
                    ++at;
                    break;
                }
                quoted.push_back(text[at]);
            }
            if (at >= text.size() || text[at] != '!') return std::nullopt;
        } else {
            first = name_run();
        }
        if (at < text.size() && text[at] == '!') {
            const std::string_view sheet_name = quoted.empty() ? first : std::string_view(quoted);
            if (sheet_name.empty() || sheet_name.find('$') != std::string_view::npos) return std::nullopt;
            const auto found = std::ranges::find_if(
                sheets_, [&](const SheetValues& sheet) { return text::ascii_iequals(sheet.name, sheet_name); });
            if (found == sheets_.end()) return std::nullopt;
            area.sheet = static_cast<std::size_t>(found - sheets_.begin());
            ++at;
            first = name_run();
        }
        const auto top_left = cell_position(first);
        if (!top_left) return std::nullopt;
        std::tie(area.top, area.left) = *top_left;
        std::tie(area.bottom, area.right) = *top_left;
        if (at < text.size() && text[at] == ':') {
            ++at;
            const auto other = cell_position(name_run());
            if (!other) return std::nullopt;
            area.top = std::min(area.top, other->first);
            area.bottom = std::max(area.bottom, other->first);
            area.left = std::min(area.left, other->second);
            area.right = std::max(area.right, other->second);
            area.range = true;
        }
        cursor.at = at;
        return area;
    }

    // One argument of a call: a reference standing alone, or the value of an expression.
    struct Argument {
        std::optional<Area> area;
        Result value;
    };

    std::optional<std::vector<Argument>> arguments(Cursor& cursor) {
        std::vector<Argument> list;
        do {
            cursor.skip_spaces();
            const std::size_t start = cursor.at;
            if (std::optional<Area> area = reference(cursor)) {
                cursor.skip_spaces();
                if (cursor.peek() == ',' || cursor.peek() == ')') {
                    list.push_back({area, std::nullopt});
                    continue;
                }
                cursor.at = start;
            }
            Result value = expression(cursor);
            if (!value) return std::nullopt;
            list.push_back({std::nullopt, value});
        } while (cursor.take(','));
        if (!cursor.take(')')) return std::nullopt;
        return list;
    }

    // The value of an argument that must be one value: a reference to one cell gives that cell's value.
    Result single(const Argument& argument) {
        if (!argument.area) return argument.value;
        if (argument.area->range) return std::nullopt;
        return cell_value(argument.area->sheet, argument.area->top, argument.area->left);
    }

    Result call(Cursor& cursor, std::string_view name) {
        enum class Function : std::uint8_t { Sum, Average, Min, Max, Count, Product, If, IfError };
        static constexpr std::pair<std::string_view, Function> kFunctions[] = {
            {"SUM", Function::Sum},         {"AVERAGE", Function::Average}, {"MIN", Function::Min},
            {"MAX", Function::Max},         {"COUNT", Function::Count},     {"PRODUCT", Function::Product},
            {"IF", Function::If},           {"IFERROR", Function::IfError}};
        const auto known = std::ranges::find_if(kFunctions, [&](const auto& entry) { return text::ascii_iequals(entry.first, name); });
        if (known == std::end(kFunctions)) return std::nullopt;
        const std::optional<std::vector<Argument>> args = arguments(cursor);
        if (!args) return std::nullopt;

        if (known->second == Function::If) {
            if (args->size() < 2 || args->size() > 3) return std::nullopt;
            const Result condition = single((*args)[0]);
            if (!condition || condition->is_error()) return condition;
            if (condition->number != 0) return single((*args)[1]);
            return args->size() == 3 ? single((*args)[2]) : Value::boolean(false);
        }
        if (known->second == Function::IfError) {
            if (args->size() != 2) return std::nullopt;
            const Result value = single((*args)[0]);
            return value && value->is_error() ? single((*args)[1]) : value;
        }

        Numbers numbers;
        for (const Argument& argument : *args) {
            if (argument.area) {
                if (const Result collected = collect(*argument.area, numbers); !collected || collected->is_error())
                    return collected;
            } else {
                if (argument.value->is_error()) return argument.value;
                numbers.add(argument.value->number);  // TRUE and FALSE given directly count as 1 and 0
            }
        }
        switch (known->second) {
            case Function::Sum: return Value::of(numbers.sum);
            case Function::Average:
                if (numbers.count == 0) return Value::error();
                return Value::of(numbers.sum / static_cast<double>(numbers.count));
            case Function::Min: return Value::of(numbers.count == 0 ? 0.0 : numbers.min);
            case Function::Max: return Value::of(numbers.count == 0 ? 0.0 : numbers.max);
            case Function::Count: return Value::of(static_cast<double>(numbers.count));
            case Function::Product: return Value::of(numbers.count == 0 ? 0.0 : numbers.product);
            case Function::If:
            case Function::IfError: break;
        }
        return std::nullopt;
    }

    std::vector<SheetValues>& sheets_;
    std::vector<std::vector<std::size_t>> row_starts_;
    std::vector<std::vector<Work>> work_;
    int depth_ = 0;
};

}  // namespace

std::optional<PlainNumber> plain_number(std::string_view text) {
    std::string_view digits = text;
    const bool negative = digits.starts_with('-');
    if (negative) digits.remove_prefix(1);
    const std::size_t point = digits.find('.');
    const std::string_view whole = digits.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : digits.substr(point + 1);
    if (whole.empty() || !all_digits(whole) || !all_digits(fraction)) return std::nullopt;
    if (point != std::string_view::npos && fraction.empty()) return std::nullopt;
    if (whole.size() > 1 && whole.front() == '0') return std::nullopt;
    if (fraction.size() > kMaxShownDecimals) return std::nullopt;

    std::size_t significant = whole.size() + fraction.size();
    if (whole == "0") {
        const std::size_t leading = fraction.find_first_not_of('0');
        significant = leading == std::string_view::npos ? 0 : fraction.size() - leading;
    }
    if (significant > kMaxSignificantDigits || (negative && significant == 0)) return std::nullopt;

    PlainNumber number{0, static_cast<int>(fraction.size())};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number.value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

void compute_formula_results(std::vector<SheetValues>& sheets) {
    const bool any = std::ranges::any_of(sheets, [](const SheetValues& sheet) {
        return std::ranges::any_of(sheet.rows, [](const auto& row) {
            return std::ranges::any_of(row, [](const CellValue& cell) { return cell.kind == CellValue::Kind::Formula; });
        });
    });
    if (any) Evaluator(sheets).run();
}

}  // namespace nuvra::office_generator
