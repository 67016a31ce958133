#include "host/host.hpp"

namespace nuvra::host {

namespace {

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// An absolute URL: a scheme (a letter, then letters, digits, "+", "-" or ".") and a colon.
bool is_absolute_url(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_ascii_letter(text[0])) return false;
    for (char c : text.substr(1, colon - 1)) {
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> url_arguments(const std::vector<std::string>& args) {
    std::vector<std::string> urls;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (is_absolute_url(args[i])) urls.push_back(args[i]);
    }
    return urls;
}

}  // namespace nuvra::host
