#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nuvra::text {
namespace {

using namespace std::string_view_literals;

TEST(TextFill, FillsPlaceholdersInOrder) {
    EXPECT_EQ(fill("{} not found: {}", "task", 42), "task not found: 42");
    EXPECT_EQ(fill("无法定位受管工作区：{}", "No such file or directory"),
              "无法定位受管工作区：No such file or directory");
}

TEST(TextFill, MalformedTemplateComesBackUnfilled) {
    EXPECT_EQ(fill("broken {", 1), "broken {");
    EXPECT_EQ(fill("{} and {}", 1), "{} and {}");
}

// What a replacement wrote is never replaced again: a replacement that holds what it replaces ends.
TEST(TextReplaceAll, ReplacesEachOccurrenceOnce) {
    const struct {
        std::string_view text, from, to, replaced;
    } cases[] = {
        {"a-b-c", "-", "+", "a+b+c"},
        {"/proc/1/fd/5/x.mp4 failed", "/proc/1/fd/5/x.mp4", "/shop/out/proc/1/fd/5/x.mp4",
         "/shop/out/proc/1/fd/5/x.mp4 failed"},
        {"aaa", "a", "aa", "aaaaaa"},
        {"none here", "x", "y", "none here"},
        {"kept", "", "z", "kept"},
    };
    for (const auto& c : cases) {
        std::string text(c.text);
        replace_all(text, c.from, c.to);
        EXPECT_EQ(text, c.replaced) << c.text;
    }
}

TEST(TextTrim, RemovesEveryUnicodeWhiteSpaceCharacter) {
    std::string_view const white_space[] = {
        "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
        "\u2000", "\u2005", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
    };
    for (auto const ws : white_space) {
        std::string const padded = std::string(ws) + "a b" + std::string(ws);
        EXPECT_EQ(trim(padded), "a b") << testing::PrintToString(ws);
        EXPECT_TRUE(is_blank(ws));
    }
}

TEST(TextTrim, KeepsZeroWidthSpaceAndByteOrderMark) {
    EXPECT_EQ(trim("\u200B x \u200B"), "\u200B x \u200B");
    EXPECT_EQ(trim("\uFEFFx\uFEFF"), "\uFEFFx\uFEFF");
    EXPECT_FALSE(is_blank("\u200B"));
}

TEST(TextTrim, OneSidedAndEdgeInputs) {
    EXPECT_EQ(trim_start(" \u3000a \u3000"), "a \u3000");
    EXPECT_EQ(trim_end(" \u3000a \u3000"), " \u3000a");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim(" \t\u00A0 "), "");
    EXPECT_TRUE(is_blank(""));
    EXPECT_FALSE(is_blank(" x "));
    // A lone continuation byte or a cut sequence is data, not white space.
    EXPECT_EQ(trim(" \x80 "), "\x80");
    EXPECT_EQ(trim(" a\xE3\x80"), "a\xE3\x80");
    // The last bytes of U+3000 alone must not be taken for a shorter white-space character.
    EXPECT_EQ(trim_end("\x80\x80"), "\x80\x80");
}

TEST(TextChars, CountsScalarValuesNotBytes) {
    struct Case {
        std::string_view text;
        std::size_t chars;
    } const cases[] = {
        {"", 0},          {"abc", 3},     {"电商助手", 4}, {"a😀b", 3},
        {"é", 1},         {"e\u0301", 2}, {"\xFF\xFE", 2},  // invalid bytes count one each
        {"a\xE4\xB8", 3},                                   // a cut sequence too
    };
    for (auto const& c : cases) EXPECT_EQ(count_chars(c.text), c.chars) << c.text;
}

TEST(TextChars, TruncateNeverSplitsACharacter) {
    EXPECT_EQ(truncate_chars("电商助手", 2), "电商");
    EXPECT_EQ(truncate_chars("a😀b", 2), "a😀");
    EXPECT_EQ(truncate_chars("abc", 0), "");
    EXPECT_EQ(truncate_chars("abc", 10), "abc");
    EXPECT_EQ(truncate_chars("", 3), "");

    EXPECT_EQ(truncate_bytes("电商助手", 7), "电商");
    EXPECT_EQ(truncate_bytes("电商助手", 6), "电商");
    EXPECT_EQ(truncate_bytes("a😀b", 4), "a");
    EXPECT_EQ(truncate_bytes("a😀b", 5), "a😀");
    EXPECT_EQ(truncate_bytes("abc", 0), "");
    EXPECT_EQ(truncate_bytes("abc", 10), "abc");
    EXPECT_EQ(truncate_bytes("a\xE7\x94", 2), "a\xE7");  // a malformed sequence is cut byte by byte
}

TEST(TextUtf8, ValidationIsStrict) {
    struct Case {
        std::string_view bytes;
        bool valid;
    } const cases[] = {
        {"", true},
        {"plain", true},
        {"\0inside"sv, true},
        {"\u00E9\u4E2D\U0001F600\U0010FFFF", true},
        {"\xC0\x80", false},          // overlong NUL
        {"\xE0\x80\xAF", false},      // overlong "/"
        {"\xED\xA0\x80", false},      // surrogate U+D800
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE4\xB8", false},          // cut short
        {"\x80", false},              // stray continuation
        {"\xF8\x88\x80\x80\x80", false},
    };
    for (auto const& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(TextUtf8, DecodesOneCharacterOrTheMalformedPartToReplace) {
    struct Case {
        std::string_view bytes;
        char32_t code_point;
        std::size_t length;
        bool valid;
    } const cases[] = {
        {"a", U'a', 1, true},
        {"\0"sv, 0, 1, true},
        {"\u00E9x", 0xE9, 2, true},
        {"\U0001F600", 0x1F600, 4, true},
        {"\U0010FFFF", 0x10FFFF, 4, true},
        {"\xFF", 0xFFFD, 1, false},
        {"\x80\x80", 0xFFFD, 1, false},       // stray continuation bytes, one at a time
        {"\xC0\x80", 0xFFFD, 1, false},       // a lead byte that only makes overlong forms
        {"\xE4\xB8", 0xFFFD, 2, false},       // cut at the end of the text
        {"\xE4\xB8x", 0xFFFD, 2, false},      // cut by another character
        {"\xF0\x9F\x98 ", 0xFFFD, 3, false},
        {"\xE0\x80\xA0", 0xFFFD, 1, false},   // overlong space
        {"\xED\xA0\x80", 0xFFFD, 1, false},   // surrogate
        {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
    };
    for (auto const& c : cases) {
        auto const read = decode_at(c.bytes, 0);
        EXPECT_EQ(read.code_point, c.code_point) << testing::PrintToString(c.bytes);
        EXPECT_EQ(read.length, c.length) << testing::PrintToString(c.bytes);
        EXPECT_EQ(read.valid, c.valid) << testing::PrintToString(c.bytes);
    }
}

TEST(TextUtf8, EncodesWhatItDecodes) {
    for (char32_t const code_point : {U'\0', U'a', U'\u00E9', U'\u07FF', U'\u0800', U'\u4E2D', U'\uFFFD',
                                      U'\U00010000', U'\U0001F600', U'\U0010FFFF'}) {
        std::string bytes;
        append_utf8(bytes, code_point);
        auto const read = decode_at(bytes, 0);
        EXPECT_TRUE(read.valid && read.length == bytes.size() && read.code_point == code_point)
            << static_cast<std::uint32_t>(code_point);
    }
}

TEST(TextUtf8, LossyCopyReplacesEachMalformedSequenceOnce) {
    EXPECT_EQ(lossy_utf8("a\xFF" "b\xE4\xB8" "c\xED\xA0\x80"), "a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(lossy_utf8("电商助手", 2), "电商");
    EXPECT_EQ(lossy_utf8("\xFF\xFF\xFF", 2), "\uFFFD\uFFFD");
    EXPECT_EQ(lossy_utf8(""), "");
}

TEST(TextDebugQuoted, EscapesQuotesBackslashesAndControls) {
    struct Case {
        std::string_view text;
        std::string_view quoted;
    } const cases[] = {
        {"", R"("")"},
        {"电商 é", R"("电商 é")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t\0"sv, R"("\n\r\t\0")"},
        {"\x01\x1F\x7F", R"("\u{1}\u{1f}\u{7f}")"},
        {"\u0080\u009F\u00A0", "\"\\u{80}\\u{9f}\u00A0\""},  // C1 controls, then no-break space as it is
        {"a\xFF\xE4\xB8", "\"a\xFF\xE4\xB8\""},               // malformed bytes are copied
    };
    for (auto const& c : cases) {
        std::string out = "string ";
        append_debug_quoted(out, c.text);
        EXPECT_EQ(out, "string " + std::string(c.quoted)) << testing::PrintToString(c.text);
    }
}

TEST(TextCase, LowerCasesAllOfUnicode) {
    EXPECT_EQ(to_lower("ÀÉÎ ÕÜ ABC"), "àéî õü abc");
    EXPECT_EQ(to_lower("ΣΟΦΙΑ"), "σοφια");
    EXPECT_EQ(to_lower("ＡＢＣ"), "ａｂｃ");
    // Special casing: capital I with dot above becomes "i" and a combining dot.
    EXPECT_EQ(to_lower("İ"), "i\u0307");
    EXPECT_EQ(to_lower("电商"), "电商");
    EXPECT_EQ(to_lower("A\0B"sv), "a\0b"sv);
    // Invalid input is lower-cased in ASCII only and keeps its bytes.
    EXPECT_EQ(to_lower("AB\xFF\xC3\x80"), "ab\xFF\xC3\x80");
}

TEST(TextCase, AsciiHelpersLeaveOtherBytesAlone) {
    EXPECT_EQ(ascii_lower("PNG Ä"), "png Ä");
    EXPECT_TRUE(ascii_iequals("Image.PNG", "image.png"));
    EXPECT_FALSE(ascii_iequals("Ä", "ä"));
    EXPECT_FALSE(ascii_iequals("png", "pngx"));
}

}  // namespace
}  // namespace nuvra::text
