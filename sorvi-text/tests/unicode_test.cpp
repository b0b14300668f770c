#include "sorvi_text/unicode.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <string>
#include <utility>
#include <vector>

namespace sorvi_text {
namespace {

TEST(Unicode, CountsAndCutsByCharacters) {
    const std::string s = "blåbær😀x";
    EXPECT_EQ(char_count(s), 8u);
    EXPECT_EQ(char_prefix(s, 3), "blå");
    EXPECT_EQ(char_substr(s, 5, 2), "r😀");
    EXPECT_EQ(char_substr(s, 7, 10), "x");
    EXPECT_EQ(char_prefix(s, 100), s);
    EXPECT_EQ(byte_offset_of_char(s, 3), 4u);
    EXPECT_EQ(last_char(s), U'x');
    EXPECT_EQ(first_char("æ"), U'æ');
    EXPECT_FALSE(first_char(""));
    EXPECT_EQ(prev_char_start(s, s.size() - 1), s.size() - 5);
    // A stray byte is one character.
    EXPECT_EQ(char_count("a\xFF" "b"), 3u);
}

TEST(Unicode, ValidUtf8IsWellFormedUtf8) {
    const std::pair<std::string, bool> cases[] = {
        {"", true}, {"plain ASCII text", true}, {"bl\xC3\xA5" "b\xC3\xA6r", true}, {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x98\x80", true}, {"\xF4\x8F\xBF\xBF", true}, {"\xEF\xBF\xBF", true}, {"\xED\x9F\xBF", true},
        {"\xFF", false}, {"\x80", false}, {"a\xC3", false}, {"\xC0\x80", false}, {"\xC1\xBF", false},
        {"\xE0\x80\x80", false}, {"\xE0\x9F\xBF", false}, {"\xED\xA0\x80", false},  // overlong, surrogate
        {"\xF0\x8F\xBF\xBF", false}, {"\xF4\x90\x80\x80", false}, {"\xF5\x80\x80\x80", false},
        {"\xE2\x82", false}, {"\xE2\x28\xA1", false}, {"\xF0\x9F\x98", false}, {"\xC3\xA5\xA5", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
    // The ASCII blocks read eight bytes at a time: a bad byte at any place in
    // or after one is found, and a sequence may straddle a block's end.
    const std::string ascii(40, 'a');
    for (std::size_t at = 0; at <= ascii.size(); ++at) {
        std::string bad = ascii, good = ascii;
        bad.insert(at, "\xC3");
        good.insert(at, "\xC3\xB8");
        EXPECT_FALSE(is_valid_utf8(bad)) << at;
        EXPECT_TRUE(is_valid_utf8(good)) << at;
    }
}

TEST(Unicode, CaseMappingIsFullUnicode) {
    EXPECT_EQ(to_lower("ÆØÅ Oslo"), "æøå oslo");
    EXPECT_EQ(to_upper("straße"), "STRASSE");
    EXPECT_EQ(to_lower("İ"), "i\xCC\x87");  // full lower-casing, not Turkish
    EXPECT_EQ(to_lower("ΣΟΦΟΣ ΟΔΟΣ."), "σοφος οδος.");  // final sigma at each word's end
    EXPECT_EQ(to_upper("ŉ ǅ"), "ʼN Ǆ");                  // one character to two; title case
    EXPECT_EQ(to_lower("ǅ"), "ǆ");
    EXPECT_EQ(to_upper("æ中ßﬀ"), "Æ中SSFF");
    EXPECT_EQ(to_lower("A\xFF" "B"), "a\xEF\xBF\xBD" "b");  // a stray byte becomes U+FFFD
    EXPECT_TRUE(equals_lower("ÆRE", "ære"));
    EXPECT_EQ(nfc("e\xCC\x81"), "é");
}

// The characters the case tables answer for, and the blocks taken as
// having no case, map between letters as ICU maps the whole text.
TEST(Unicode, TableCaseMappingAgreesWithIcu) {
    const auto by_icu = [](const std::string& text, bool upper) {
        auto u = icu::UnicodeString::fromUTF8(text);
        upper ? u.toUpper(icu::Locale::getRoot()) : u.toLower(icu::Locale::getRoot());
        std::string out;
        return u.toUTF8String(out);
    };
    std::vector<char32_t> chars;
    for (char32_t c = 1; c < 0x800; ++c) chars.push_back(c);
    for (const auto& [from, to] : {std::pair<char32_t, char32_t>{0x2000, 0x206F}, {0x20A0, 0x20CF}, {0xE000, 0xF8FF},
                                   {0x1F300, 0x1FAFF}})
        for (char32_t c = from; c <= to; ++c) chars.push_back(c);
    for (const char32_t c : chars) {
        const std::string text = "Ab" + utf8(c) + "Cd";
        ASSERT_EQ(to_lower(text), by_icu(text, false)) << std::hex << static_cast<unsigned>(c);
        ASSERT_EQ(to_upper(text), by_icu(text, true)) << std::hex << static_cast<unsigned>(c);
        // Amid runs of ASCII long enough to be mapped eight bytes at a time,
        // with the signs just outside A..Z.
        const std::string long_text = "@ABCDEFGHIJKLMN" + utf8(c) + "OPQRSTUVWXYZ[`az{" + utf8(c) + "0123456789AZ";
        ASSERT_EQ(to_lower(long_text), by_icu(long_text, false)) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(Unicode, Properties) {
    using Pred = bool (*)(char32_t);
    const struct {
        Pred pred;
        char32_t c;
        bool expected;
        const char* what;
    } cases[] = {
        {is_alphabetic, U'ø', true, "alphabetic ø"},     {is_alphabetic, U'²', false, "alphabetic ²"},
        {is_numeric, U'²', true, "numeric ²"},           {is_alphanumeric, U'7', true, "alphanumeric 7"},
        {is_uppercase, U'Å', true, "uppercase Å"},       {is_lowercase, U'ß', true, "lowercase ß"},
        {is_whitespace, U'\u00A0', true, "space NBSP"},  {is_whitespace, U'\u202F', true, "space NNBSP"},
        {is_word_char, U'\u0301', true, "word accent"},  {is_word_char, U'²', false, "word ²"},
        {is_word_char, U'_', true, "word _"},            {is_letter, U'\u0301', false, "letter accent"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.pred(c.c), c.expected) << c.what;
}

TEST(Unicode, TrimAndSplitAtWhiteSpace) {
    EXPECT_EQ(trim("\u00A0 hei\t\n"), "hei");
    EXPECT_EQ(trim_start("  a "), "a ");
    EXPECT_EQ(trim_end("  a "), "  a");
    const auto words = split_whitespace(" en\u00A0to  tre ");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[1], "to");
    EXPECT_EQ(trim_non_alphanumeric("«Oslo»."), "Oslo");
    EXPECT_EQ(trim_non_alphanumeric("..."), "");
    EXPECT_FALSE(has_alphanumeric_char(" ,.!"));
    EXPECT_TRUE(has_alphanumeric_char(" ,2"));
}

// The count agrees with the split, at every kind of White_Space and beside
// characters that are none (the separators U+001C..U+001F, a zero-width
// space, an invalid byte).
TEST(Unicode, CountsWordsAsTheSplitFindsThem) {
    const struct {
        std::string text;
        std::size_t words;
    } cases[] = {
        {"", 0},
        {"   ", 0},
        {"en", 1},
        {" en to\ttre\nfire\r\n", 4},
        {"a\u00A0b\u0085c\u1680d\u2003e\u2028f\u202Fg\u205Fh\u3000i", 9},
        {"a\x1C" "b\x1F" "c", 1},
        {"a\u200Bb c", 2},
        {"a\xFF b \xC3", 3},
        {"!?. ,; -", 3},
        {"ærlig  øl\v\få", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(whitespace_word_count(c.text), c.words) << c.text;
        EXPECT_EQ(whitespace_word_count(c.text), split_whitespace(c.text).size()) << c.text;
        const auto words = split_whitespace(c.text);
        EXPECT_EQ(first_whitespace_word(c.text), words.empty() ? std::string_view() : words.front()) << c.text;
    }
}

}  // namespace
}  // namespace sorvi_text
