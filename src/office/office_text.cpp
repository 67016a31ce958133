#include "office/office_text.hpp"

#include "common/text.hpp"

namespace nuvra::office_generator {

namespace {

void remove_all(std::string& text, std::string_view what) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, what.size());
}

bool starts_with_ascii_ci(std::string_view text, std::size_t pos, std::string_view pattern) {
    if (text.size() - pos < pattern.size()) return false;
    return text::ascii_iequals(text.substr(pos, pattern.size()), pattern);
}

bool is_char_boundary(std::string_view text, std::size_t pos) {
    return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

}  // namespace

std::string clean_markdown(std::string_view text, FormulaStars stars) {
    std::string_view t = text::trim(text);
    while (!t.empty() && t.front() == '#') t.remove_prefix(1);
    std::string out(text::trim(t));
    remove_all(out, "**");
    if (stars == FormulaStars::Keep) {
        std::string_view formula = text::trim(out);
        while (!formula.empty() && formula.front() == '`') formula.remove_prefix(1);
        if (formula.starts_with('=')) return out;
    }
    remove_all(out, "*");
    return out;
}

std::vector<std::string> split_table_row(std::string_view line, FormulaStars stars) {
    std::string_view t = text::trim(line);
    while (!t.empty() && t.front() == '|') t.remove_prefix(1);
    while (!t.empty() && t.back() == '|') t.remove_suffix(1);
    std::vector<std::string> cells;
    std::size_t start = 0;
    while (true) {
        const std::size_t bar = t.find('|', start);
        cells.push_back(clean_markdown(t.substr(start, bar == std::string_view::npos ? t.npos : bar - start), stars));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return cells;
}

bool is_markdown_separator(std::string_view line) {
    for (const std::string& cell : split_table_row(line)) {
        std::string_view c = text::trim(cell);
        while (!c.empty() && c.front() == ':') c.remove_prefix(1);
        while (!c.empty() && c.back() == ':') c.remove_suffix(1);
        if (c.size() < 3 || c.find_first_not_of('-') != std::string_view::npos) return false;
    }
    return true;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            switch (byte) {
                case '&': out += "&amp;"; continue;
                case '<': out += "&lt;"; continue;
                case '>': out += "&gt;"; continue;
                case '"': out += "&quot;"; continue;
                case '\'': out += "&apos;"; continue;
                default: break;
            }
            if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') continue;
            out.push_back(static_cast<char>(byte));
            continue;
        }
        const text::Utf8Char c = text::decode_at(text, i);
        if (!(c.valid && (c.code_point == 0xFFFE || c.code_point == 0xFFFF))) out.append(text.substr(i, c.length));
        i += c.length;
    }
    return out;
}

std::string replace_ascii_case_insensitive(std::string_view text, std::string_view pattern, char ch) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!pattern.empty() && starts_with_ascii_ci(text, i, pattern) && is_char_boundary(text, i + pattern.size())) {
            out.push_back(ch);
            i += pattern.size();
            continue;
        }
        const std::size_t len = text::decode_at(text, i).length;
        out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

std::string normalize_presentation_markup(std::string_view input) {
    std::string text = replace_ascii_case_insensitive(input, "&lt;br /&gt;", '\n');
    text = replace_ascii_case_insensitive(text, "&lt;br/&gt;", '\n');
    text = replace_ascii_case_insensitive(text, "&lt;br&gt;", '\n');

    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '<') {
            const std::size_t close = text.find('>', i + 1);
            if (close != std::string::npos) {
                std::string_view inner = text::trim(std::string_view(text).substr(i + 1, close - i - 1));
                const bool closing = !inner.empty() && inner.front() == '/';
                while (!inner.empty() && inner.front() == '/') inner.remove_prefix(1);
                const std::size_t name_end = inner.find_first_of(" \t\n\f\r/");
                const std::string name = text::ascii_lower(inner.substr(0, name_end));
                if (name == "b" || name == "span" || name == "strong") {
                    i = close + 1;
                    continue;
                }
                if (name == "br") {
                    out.push_back('\n');
                    i = close + 1;
                    continue;
                }
                if (name == "p" || name == "div" || name == "center") {
                    if (!out.empty() && (closing || out.back() != '\n')) out.push_back('\n');
                    i = close + 1;
                    continue;
                }
            }
            out.push_back('<');
            ++i;
            continue;
        }
        const std::size_t len = text::decode_at(text, i).length;
        out.append(text, i, len);
        i += len;
    }
    return replace_ascii_case_insensitive(out, "&nbsp;", ' ');
}

namespace {

std::string title_key(std::string_view text) {
    std::string key(text);
    remove_all(key, " ");
    remove_all(key, "\u3000");
    remove_all(key, "模板");
    remove_all(key, "范本");
    remove_all(key, "正文");
    return key;
}

}  // namespace

bool same_document_title(std::string_view a, std::string_view b) {
    const std::string ka = title_key(a);
    const std::string kb = title_key(b);
    if (ka == kb) return true;
    return ka.size() >= 4 && kb.size() >= 4 && (ka.find(kb) != std::string::npos || kb.find(ka) != std::string::npos);
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t lf = text.find('\n', start);
        std::string_view line = text.substr(start, lf == std::string_view::npos ? text.npos : lf - start);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return lines;
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    bool pending_space = false;
    while (i < text.size()) {
        const text::Utf8Char c = text::decode_at(text, i);
        if (c.valid && text::is_white_space(c.code_point)) {
            pending_space = !out.empty();
        } else {
            if (pending_space) out.push_back(' ');
            pending_space = false;
            out.append(text.substr(i, c.length));
        }
        i += c.length;
    }
    return out;
}

}  // namespace nuvra::office_generator
