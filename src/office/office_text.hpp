#pragma once

// The markdown-like text that experts write for Word and Excel files, and the helpers both writers share.

#include <string>
#include <string_view>
#include <vector>

namespace nuvra::office_generator {

// What "*" means in a text that is a spreadsheet formula: a mark like anywhere else (Word), or the
// formula's multiplication sign (Excel).
enum class FormulaStars { Remove, Keep };

// Trimmed, leading "#" removed, trimmed again, then every "**" and every remaining "*" removed; with
// FormulaStars::Keep, a text that then begins with "=" (inside backticks or not) keeps its single "*".
std::string clean_markdown(std::string_view text, FormulaStars stars = FormulaStars::Remove);

// The cells of one pipe-table line: trimmed, outer "|" removed, split at "|", each cell cleaned.
std::vector<std::string> split_table_row(std::string_view line, FormulaStars stars = FormulaStars::Remove);

// Whether the line is the separator under a table header: every cell is three or more dashes, with at
// most one colon on either side.
bool is_markdown_separator(std::string_view line);

// Escaped for XML character data and attribute values. Characters XML 1.0 does not allow (C0 controls
// other than tab, line feed and carriage return, U+FFFE and U+FFFF) are dropped: a document holding one
// would not open.
std::string xml_escape(std::string_view text);

// Every match of `pattern` (ASCII letters without regard to case) replaced by `ch`, left to right.
std::string replace_ascii_case_insensitive(std::string_view text, std::string_view pattern, char ch);

// Line-break, paragraph and emphasis tags turned into plain lines; "&nbsp;" becomes a space.
std::string normalize_presentation_markup(std::string_view text);

// Whether two titles name the same document (spaces and the words 模板, 范本, 正文 ignored).
bool same_document_title(std::string_view a, std::string_view b);

// The text split at line feeds, a carriage return before a line feed dropped with it.
std::vector<std::string_view> split_lines(std::string_view text);

// Runs of white space joined by one space, trimmed.
std::string collapse_white_space(std::string_view text);

}  // namespace nuvra::office_generator
