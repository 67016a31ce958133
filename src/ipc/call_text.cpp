#include "ipc/call_text.hpp"

#include <fmt/format.h>

#include "common/json_record.hpp"

namespace nuvra::ipc {

std::expected<nlohmann::json, std::string> parse_call_text(std::string_view text) {
    return json_record::parse_external_bulk(text, {.max_list_bytes = kMaxCallListBytes});
}

ArgumentsRefusal refused_arguments(std::string_view parse_error) {
    if (parse_error.starts_with(json_record::kTooManyValues) || parse_error.starts_with(json_record::kListTooLong) ||
        parse_error.starts_with(json_record::kNumberTooLong))
        return {fmt::format("the call's arguments are too large: {}", parse_error), true};
    if (parse_error.starts_with(json_record::kNumberOutOfRange))
        return {fmt::format("the call's arguments hold a {}", parse_error), false};
    std::string text("the arguments must be one JSON object");
    // Nesting too deep is said as such; other syntax errors keep the plain text.
    if (parse_error.starts_with(json_record::kRecursionLimitExceeded)) text += fmt::format(": {}", parse_error);
    return {std::move(text), false};
}

}  // namespace nuvra::ipc
