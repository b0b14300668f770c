/*
 * Table-driven tests that pin how a raw answer in Norwegian becomes finished text: unwrapping,
 * full cleaning, stress accents on "en", question marks, and the character helpers. The first four
 * tests run rows of input and exact expected output through one function apiece, while the last
 * checks helpers directly. Rows that come out unchanged matter as much as the others, since they
 * mark where a rule must stop. The tests share no state, so their order is free.
 */
#include <gtest/gtest.h>

#include <string>

#include "sorvi/polish/chars.h"
#include "sorvi/polish/text/clean.h"

namespace {

using namespace polish::text;

// Views suffice because the rows are built from string literals, which live for the whole program.
// A row built from a temporary std::string would dangle.
struct Case {
    std::string_view in, out;
};

// Wrappers can be stacked: the first row loses its think block, then the "Svar:" label, then the
// outer spaces, leaving "Hei.". A think block after real text stays, and "«»" is kept rather than
// reduced to nothing.
TEST(AnswerClean, Unwrap) {
    const Case cases[] = {
        {"  <think>hmm\nok</think>\n Svar: Hei. ", "Hei."},
        {"<tekst>\nVi ses.\n</tekst>", "Vi ses."},
        {"Ferdig tekst : «Vi ses.»", "Vi ses."},
        {"«Han sa «ja».»", "«Han sa «ja».»"},  // two opening guillemets stay
        {"«»", "«»"},
        {"tekst:Hei", "Hei"},
        {"Hei <think>x</think>", "Hei <think>x</think>"},
    };
    // EXPECT_EQ doesn't stop the loop, so one run reports every failing row, and the streamed
    // input tells which row it was.
    for (const auto& c : cases) EXPECT_EQ(unwrap_answer(c.in), c.out) << c.in;
}

// Rows check the combined result, so one input may exercise several rules: "3 Gram mel" gets its
// unit shortened and a final period. Context decides the numbers: "i 2 025" joins to a year, but a
// following "kr" keeps it an amount. A name under a sign-off loses its period.
TEST(AnswerClean, CleanAnswer) {
    const Case cases[] = {
        {"Eh, vi ses i morgen.", "vi ses i morgen."},
        {"Hm", "Hm."},
        {"Hei.\n\nEhm jeg kommer.", "Hei.\n\njeg kommer."},
        {"Vi ses… Ha det.", "Vi ses. Ha det."},
        {"Vi... ses", "Vi ses."},
        {"Vi ses...", "Vi ses."},
        {"3 Gram mel", "3 g mel."},
        {"5 kilo og 2 desiliter", "5 kg og 2 dl."},
        {"2 kilogrammet", "2 kilogrammet."},
        {"Fase tre.", "Fase 3."},
        {"del en av planen", "del en av planen."},
        {"kapittel ett.", "kapittel 1."},
        {"Test en og to", "Test 1 og to."},
        {"Det var runde en.", "Det var runde 1."},
        {"runde en starter nå", "runde en starter nå."},
        {"uke to og tre", "uke 2 og tre."},
        {"på fredag to ganger", "på fredag to ganger."},
        {"i 2 025", "i 2025."},
        {"fra 2 019 til 2 021", "fra 2019 til 2021."},
        {"i 2 025 kr", "i 2 025 kr."},
        {"i 2 025 kroner", "i 2 025 kroner."},
        {"i 2 150", "i 2 150."},
        {"* melk\n• brød", "- melk\n- brød."},
        {"Takk for sist.\nHilsen\nKari.", "Takk for sist.\nHilsen\nKari"},
        {"Takk.\nMvh.\nKari.\n", "Takk.\nMvh.\nKari"},
        {"Hilsen\n\nKari", "Hilsen\nKari."},
        {"Ses snart", "Ses snart."},
        {"A — B", "A – B."},
        {"Se her:", "Se her:"},
        {"(ja)", "(ja)"},
        {"«ja»", "«ja»"},
        {"", ""},
        {"Kan du sende tilbudet", "Kan du sende tilbudet?"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_answer(c.in), c.out) << c.in;
}

// Neighbouring words decide the accent: "en til tre" is a range and changes, "en til toppen"
// doesn't. All-capital "EN" becomes "Én", not "ÉN".
TEST(AnswerClean, StressedOne) {
    const Case cases[] = {
        {"en eller to", "én eller to"},
        {"En til tre", "Én til tre"},
        {"en til toppen", "en til toppen"},
        {"en av dem", "én av dem"},
        {"en av kundene", "én av kundene"},
        {"en av bilene", "en av bilene"},
        {"én og en", "én og én"},
        {"en og en", "én og én"},
        {"én og enig", "én og enig"},
        {"EN eller to", "Én eller to"},
        {"Bare en gang", "Bare én gang"},
        {"mer enn en time", "mer enn én time"},
        {"kun en.", "kun én."},
        {"minst en bil", "minst en bil"},
        {"bare enkelt", "bare enkelt"},
        {"ta bare en", "ta bare én"},
        {"noen eller to", "noen eller to"},
    };
    for (const auto& c : cases) EXPECT_EQ(mark_stressed_one(c.in), c.out) << c.in;
}

// Marks are corrected both ways, added to questions and removed from statements. "Kan du." is left
// alone, as is an ellipsis. In the last row the double space after the changed sentence must
// survive.
TEST(AnswerClean, QuestionMarks) {
    const Case cases[] = {
        {"Kan du sende tilbudet.", "Kan du sende tilbudet?"},
        {"Kan du.", "Kan du."},
        {"Jeg lurer på om du kan komme?", "Jeg lurer på om du kan komme."},
        {"Send meg tilbudet?", "Send meg tilbudet."},
        {"Jeg tror det, ikke sant?", "Jeg tror det, ikke sant?"},
        {"Ja, kan du komme.", "Ja, kan du komme?"},
        {"Kari, kan du komme.", "Kari, kan du komme?"},
        {"Gjør det nå.", "Gjør det nå?"},
        {"Gjør ferdig nå?", "Gjør ferdig nå."},
        {"Kan Claude lese filen.", "Kan Claude lese filen?"},
        {"Hvor er du.", "Hvor er du?"},
        {"Hvor vi bor.", "Hvor vi bor."},
        {"Hva vi gjør nå.", "Hva vi gjør nå?"},
        {"Kan du komme...", "Kan du komme..."},
        {"Vi ses kl. 14. Kan du komme da.  Takk!", "Vi ses kl. 14. Kan du komme da?  Takk!"},
    };
    for (const auto& c : cases) EXPECT_EQ(fix_question_marks(c.in), c.out) << c.in;
}

TEST(AnswerClean, TextHelpers) {
    EXPECT_TRUE(at_word_start("fredag to", 0));
    EXPECT_FALSE(at_word_start("fredag to", 3));
    // A hyphen doesn't open a new word here, yet the "KR-beløp" check below accepts one as the end
    // of a word.
    EXPECT_FALSE(at_word_start("e-post", 2));
    // The result is a length in bytes, not letters: "ÆRLIG" is 6 in UTF-8, since Æ takes two.
    EXPECT_EQ(strip_prefix_ignore_case("ÆRLIG talt", "ærlig"), std::string_view("ÆRLIG").size());
    EXPECT_FALSE(strip_prefix_ignore_case("ær", "ærlig"));
    EXPECT_TRUE(starts_with_word_ignore_case("KR-beløp", "kr"));
    EXPECT_FALSE(starts_with_word_ignore_case("kroner", "kr"));
    EXPECT_TRUE(lacks_final_punctuation("ja"));
    EXPECT_FALSE(lacks_final_punctuation("ja»"));
    // Empty text counts as not lacking punctuation, which fits clean_answer returning "" for ""
    // instead of a lone period.
    EXPECT_FALSE(lacks_final_punctuation(""));
    EXPECT_EQ(polish::chars::count_words("  a b\n\nc "), 3u);
    // The literal is split because a hex escape takes every hex digit that follows, so "\x1fb"
    // would swallow the b.
    EXPECT_EQ(polish::chars::count_words("a\x1f""b"), 1u);
    EXPECT_EQ(polish::chars::count_words("a\x1f""b", true), 2u);
    EXPECT_TRUE(is_decimal_digit(U'٣'));
    EXPECT_FALSE(is_decimal_digit(U'²'));
}

}  // namespace
