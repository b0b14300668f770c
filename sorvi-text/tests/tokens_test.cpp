/*
 * Checks the helpers that decide where a word, number, sentence or technical token begins and ends
 * in UTF-8 text. Two boundary tests take a text and a span in bytes and tell whether the span is
 * part of something longer; the one for words and the one for numbers treat the same neighbouring
 * sign differently. The remaining tests cover restoring saved text from placeholder characters,
 * capitalizing, splitting into sentences and recognizing technical tokens.
 */
#include "sorvi_text/tokens.h"
#include "sorvi_text/token_tests.h"

#include <gtest/gtest.h>

namespace sorvi_text::tokens {
namespace {

// The two sides follow different rules: a hyphen or period before the span makes it part of a
// longer word, but after it leaves it free.
TEST(Tokens, TouchesWordBlocksDifferentlyOnEachSide) {
    // The offset counts bytes. In "æ nordlys ø" the word starts at 3, since "æ" takes two bytes
    // and the space one.
    struct Case {
        std::string text;
        std::string span;
        std::size_t at;
        bool touches;
    } cases[] = {
        {"nr-2", "nr", 0, false},         // "-" after a span is free
        {"nr-2", "2", 3, true},           // "-" before a span touches
        {"ola@firma.no", "ola", 0, true}, // "@" after touches
        {"Oslo.", "Oslo", 0, false},
        {"Oslo-", "Oslo", 0, false},
        {"a.Oslo", "Oslo", 2, true},
        {"nordlys", "nordlys", 0, false}, // the whole text is always free
        {"xnordlys", "nordlys", 1, true},
        {"nordlys_", "nordlys", 0, true},
        {"æ nordlys ø", "nordlys", 3, false},
        {"ønordlys", "nordlys", 2, true},  // a letter before, not a byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(touches_word(c.text, c.at, c.at + c.span.size()), c.touches) << c.text << " / " << c.span;
}

// The digit guard of the number stages: a sentence's closing full stop or
// comma leaves a number free; one with a digit after it joins a decimal,
// a version or an address.
TEST(Tokens, TouchesTokenOnlyWhereTheNumberGoesOn) {
    struct Case {
        std::string text;
        std::string span;
        bool touches;
    } cases[] = {
        {"ring 47302568.", "47302568", false},
        {"Det kostet 125000.", "125000", false},
        {"ring 47302568, eller", "47302568", false},
        {"ring 47302568! Nå", "47302568", false},
        {"ring 47302568?", "47302568", false},
        {"ring 47302568: nå", "47302568", false},
        {"3.14", "3", true},
        {"3.14", "14", true},
        {"2,5 prosent", "2", true},
        {"192.168.1.1", "168", true},
        {"versjon 1.2.3.", "3", true},
        {"10:30", "30", true},
        {"mp3", "3", true},
        {"3d", "3", true},
        {"+4712345678", "4712345678", true},
        {"rom 12-14", "12", true},
        {"rom 12-14", "14", true},
        {"x_12345", "12345", true},
        {"#12345", "12345", true},
        {"12345@firma.no", "12345", true},
        {"12345.", "12345", false},
        {"12345", "12345", false},
    };
    for (const auto& c : cases) {
        // The first occurrence is taken, so a span has to appear first at the place the row means.
        // In "versjon 1.2.3." the 3 touches because of the period before it, which follows a
        // digit; the closing period would leave it free.
        const auto at = c.text.find(c.span);
        ASSERT_NE(at, std::string::npos) << c.text;
        EXPECT_EQ(touches_token(c.text, at, at + c.span.size()), c.touches) << c.text << " / " << c.span;
    }
}

// A placeholder's index is its code point minus 0xE100, so 0xE101 gives the second entry. 0xE105
// would be index 5 of a list of two and comes back as its own UTF-8 bytes, as does an ordinary
// letter.
TEST(Tokens, RestorePlaceholder) {
    const std::vector<std::string> saved = {"første", "andre"};
    EXPECT_EQ(restore_placeholder(saved, 0xE100), "første");
    EXPECT_EQ(restore_placeholder(saved, 0xE101), "andre");
    EXPECT_EQ(restore_placeholder(saved, 0xE105), "\xEE\x84\x85");
    EXPECT_EQ(restore_placeholder(saved, U'a'), "a");
}

// Upper-casing may lengthen the text, as "ß" becomes "SS", so the first character cannot be
// overwritten in place.
TEST(Tokens, CapitalizeFirst) {
    EXPECT_EQ(capitalize_first("øl er godt"), "Øl er godt");
    EXPECT_EQ(capitalize_first("ßx"), "SSx");
    EXPECT_EQ(capitalize_first(""), "");
    EXPECT_EQ(capitalize_first("1a"), "1a");
}

// A sentence ends at a closing mark followed by a space and a capital letter. "kl. 8" goes on
// because a digit follows and "er. ikke" because of the small letter, while "Ø" counts as a
// capital like any other.
TEST(Tokens, SplitSentences) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split_sentences("Hei. Slett det. Ha det."), (V{"Hei.", "Slett det.", "Ha det."}));
    EXPECT_EQ(split_sentences("kl. 8 i dag. Øyvind kom"), (V{"kl. 8 i dag.", "Øyvind kom"}));
    EXPECT_EQ(split_sentences("Hva?! Ja"), (V{"Hva?!", "Ja"}));
    EXPECT_EQ(split_sentences("3.5 er. ikke"), (V{"3.5 er. ikke"}));
    EXPECT_EQ(split_sentences(""), V{});
}

// A period inside a word marks it as technical, but one at the end does not, so "a.b" and
// "rapport.pdf" pass while "slutt." and "f.eks." are plain words. A leading period is not enough
// either, as ".bashrc" shows.
TEST(Tokens, TechnicalTokens) {
    for (const char* w : {"-v", "https://x", "vokra.no", "src/main.rs", "a.b", "https", "a/b", "x=1", "ola@firma",
                          "snake_case", "a\\b", "`ls`", "rapport.pdf", "3.5"})
        EXPECT_TRUE(is_technical_token(w)) << w;
    for (const char* w : {"jeg", ".bashrc", "slutt.", "f.eks.", "", "hei", "ferdig.", "...", "e.g.", "htt"})
        EXPECT_FALSE(is_technical_token(w)) << w;
}

}  // namespace
}  // namespace sorvi_text::tokens
