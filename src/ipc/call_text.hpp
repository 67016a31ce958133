#pragma once

// A call's arguments as the page sends them, read from their JSON text (the headless host's request body,
// the window's message around them) at a cost bounded by the text's size: a body built to make the reader
// build a value per byte or two is refused before it grows, while a file's worth of bytes, as one Base64
// text or as one list of byte values, is read straight into those bytes.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nuvra::ipc {

// The most values one list of byte values in a call may hold: the largest file a call stages.
inline constexpr std::size_t kMaxCallListBytes = 104'857'600;

// Reads the JSON text of a call with json_record::parse_external_bulk: at most json_record::kMaxBulkValues
// values (a list read into bytes counting as one), lists of byte values of at most kMaxCallListBytes.
std::expected<nlohmann::json, std::string> parse_call_text(std::string_view text);

// Why a call's arguments were not taken, as the page is told.
struct ArgumentsRefusal {
    std::string text;
    bool too_large = false;  // the text would build more than a call may
};

// For a parse_call_text error, or for an empty `parse_error` when the text was JSON but no object.
ArgumentsRefusal refused_arguments(std::string_view parse_error);

}  // namespace nuvra::ipc
