#pragma once

// Long values of a JSON text read whole, for nlohmann's lexer, which reads and copies a string one
// character at a time and makes a value of each number of a list (a file's worth of Base64 sent as one
// string took seconds and several times its size in memory that way; the same file as a list of byte
// values took a hundred times its size and minutes).
//
// The lexer reads the text through begin()..end(). At the opening quote of a string of at least
// `long_from` characters, the walk reads the string itself and steps to its closing quote: the lexer sees
// an empty string, and the builder of the document takes the string's value here. A value that is Base64
// text (crypto::base64_decode's rules, with no escape but "\/") is decoded as it is read and becomes its
// bytes (a binary value of subtype kDecodedBase64); any other such string, and such a key, is built in one
// piece, at its size, when its characters are printable ASCII and whole UTF-8 sequences and its escapes
// are those the lexer takes. Every other string is left to the lexer, which refuses it.
//
// Lists go the same way: at the opening bracket of a list whose text between the brackets has at least
// `long_from` characters and holds nothing but integers 0 to 255 as JSON writes them (no sign, fraction,
// exponent or leading zero), commas and white space, the walk reads the list and steps to its closing
// bracket: the lexer sees an empty list, and the builder takes its bytes (a binary value of subtype
// kByteList). Such a list of more than `max_list_bytes` values refuses the text (TooLarge). Every other
// list is left to the lexer.

#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.hpp"

namespace nuvra::json_record {

// A text refused for what reading it would build: why, and the offset of the character it stopped at.
struct TooLarge {
    std::string message;
    std::size_t at = 0;
};

class LongValues {
  public:
    LongValues(std::string_view text, std::size_t long_from,
               std::size_t max_list_bytes = std::numeric_limits<std::size_t>::max())
        : text_(text), long_from_(long_from), max_list_bytes_(max_list_bytes) {}
    LongValues(const LongValues&) = delete;
    LongValues& operator=(const LongValues&) = delete;

    // A position in the text as the lexer reads it.
    class Walk {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = char;

        Walk() = default;
        Walk(LongValues* values, std::size_t at) : values_(values), at_(at) {}

        char operator*() const { return values_->text_[at_]; }
        Walk& operator++() {
            at_ = values_->step(at_);
            return *this;
        }
        Walk operator++(int) {
            Walk before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Walk& other) const { return at_ == other.at_; }

      private:
        LongValues* values_ = nullptr;
        std::size_t at_ = 0;
    };

    Walk begin() { return {this, 0}; }
    Walk end() { return {this, text_.size()}; }

    // The value of the long string the lexer has just read as "", once; nothing after any other string.
    std::optional<Json> take_value();
    // The same for a key.
    std::optional<std::string> take_key();
    // The bytes of the list the lexer has just read as [], once; nothing after any other opening bracket.
    std::optional<Json> take_list();

    // The offset of the character the lexer read last.
    std::size_t last_read() const { return last_read_; }

  private:
    // Where the character after the one at `at` is, once the lexer has read the one at `at`.
    std::size_t step(std::size_t at);
    // Reads the string whose first character is at `begin`, if it is long and plain; its closing quote.
    std::optional<std::size_t> read(std::size_t begin);
    // Reads the list whose first character after the bracket is at `begin`, if it is long and holds byte
    // values alone; its closing bracket.
    std::optional<std::size_t> read_list(std::size_t begin);

    std::string_view text_;
    std::size_t long_from_;
    std::size_t max_list_bytes_;
    std::size_t last_read_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
    std::optional<Json> value_;
    std::optional<std::string> key_;
    std::optional<Json> list_;
};

}  // namespace nuvra::json_record
