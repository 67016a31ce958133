#pragma once

// Long strings of a JSON text read whole, for nlohmann's lexer, which reads and copies a string one
// character at a time (a file's worth of Base64 sent as one string took seconds and several times its
// size in memory that way).
//
// The lexer reads the text through begin()..end(). At the opening quote of a string of at least
// `long_from` characters that holds no escape but "\/", the walk reads the string itself and steps to its
// closing quote: the lexer sees an empty string, and the builder of the document takes the string's value
// here. A value that is Base64 text (crypto::base64_decode's rules) is decoded as it is read and becomes
// its bytes (a binary value of subtype kDecodedBase64); any other such string, and such a key, is built in
// one piece when its characters are printable ASCII and whole UTF-8 sequences, as the lexer would take
// them. Every other string is left to the lexer.

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.hpp"

namespace nuvra::json_record {

class LongStrings {
  public:
    LongStrings(std::string_view text, std::size_t long_from) : text_(text), long_from_(long_from) {}
    LongStrings(const LongStrings&) = delete;
    LongStrings& operator=(const LongStrings&) = delete;

    // A position in the text as the lexer reads it.
    class Walk {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = char;

        Walk() = default;
        Walk(LongStrings* strings, std::size_t at) : strings_(strings), at_(at) {}

        char operator*() const { return strings_->text_[at_]; }
        Walk& operator++() {
            at_ = strings_->step(at_);
            return *this;
        }
        Walk operator++(int) {
            Walk before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Walk& other) const { return at_ == other.at_; }

      private:
        LongStrings* strings_ = nullptr;
        std::size_t at_ = 0;
    };

    Walk begin() { return {this, 0}; }
    Walk end() { return {this, text_.size()}; }

    // The value of the long string the lexer has just read as "", once; nothing after any other string.
    std::optional<Json> take_value();
    // The same for a key.
    std::optional<std::string> take_key();

  private:
    // Where the character after the one at `at` is, once the lexer has read the one at `at`.
    std::size_t step(std::size_t at);
    // Reads the string whose first character is at `begin`, if it is long and plain; its closing quote.
    std::optional<std::size_t> read(std::size_t begin);

    std::string_view text_;
    std::size_t long_from_;
    bool in_string_ = false;
    bool escaped_ = false;
    std::optional<Json> value_;
    std::optional<std::string> key_;
};

}  // namespace nuvra::json_record
