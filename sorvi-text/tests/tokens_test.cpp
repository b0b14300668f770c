#include "sorvi_text/tokens.h"

#include <gtest/gtest.h>

namespace sorvi_text::tokens {
namespace {

TEST(Tokens, TouchesWordBlocksDifferentlyOnEachSide) {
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

TEST(Tokens, RestorePlaceholder) {
    const std::vector<std::string> saved = {"første", "andre"};
    EXPECT_EQ(restore_placeholder(saved, 0xE100), "første");
    EXPECT_EQ(restore_placeholder(saved, 0xE101), "andre");
    EXPECT_EQ(restore_placeholder(saved, 0xE105), "\xEE\x84\x85");
    EXPECT_EQ(restore_placeholder(saved, U'a'), "a");
}

TEST(Tokens, CapitalizeFirst) {
    EXPECT_EQ(capitalize_first("øl er godt"), "Øl er godt");
    EXPECT_EQ(capitalize_first("ßx"), "SSx");
    EXPECT_EQ(capitalize_first(""), "");
    EXPECT_EQ(capitalize_first("1a"), "1a");
}

TEST(Tokens, SplitSentences) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split_sentences("Hei. Slett det. Ha det."), (V{"Hei.", "Slett det.", "Ha det."}));
    EXPECT_EQ(split_sentences("kl. 8 i dag. Øyvind kom"), (V{"kl. 8 i dag.", "Øyvind kom"}));
    EXPECT_EQ(split_sentences("Hva?! Ja"), (V{"Hva?!", "Ja"}));
    EXPECT_EQ(split_sentences("3.5 er. ikke"), (V{"3.5 er. ikke"}));
    EXPECT_EQ(split_sentences(""), V{});
}

TEST(Tokens, TechnicalTokens) {
    for (const char* w : {"-v", "https://x", "vokra.no", "src/main.rs", "a.b"}) EXPECT_TRUE(is_technical_token(w)) << w;
    for (const char* w : {"jeg", ".bashrc", "slutt.", "f.eks.", ""}) EXPECT_FALSE(is_technical_token(w)) << w;
}

}  // namespace
}  // namespace sorvi_text::tokens
