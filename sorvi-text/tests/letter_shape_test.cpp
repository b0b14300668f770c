/*
 * Checks the stages that shape a finished letter or message: splitting long text into paragraphs,
 * setting greeting and sign-off on lines of their own, and restyling punctuation and capitals. The
 * paragraph tests build their input with words(), which gives them exact word counts. The last
 * test also pins a small-word profile and the number-rendering patterns, down to the source of the
 * regular expressions.
 */
#include <gtest/gtest.h>

#include <string>

#include "sorvi_text/layout/message.h"
#include "sorvi_text/symbols.h"
#include "stage_case.h"

namespace sorvi_text::layout {
namespace {

using sorvi_text::testing::TextCase;

// UTF-8 for U+E000, a private-use code point. It marks where two pieces of text meet and must not
// survive into the output.
const std::string kSeam = "\xEE\x80\x80";

// `n` words "ordN" ending in a full stop.
std::string words(int n, const std::string& stem = "ord") {
    // Numbering starts at 0 and the stop is glued to the last word: words(3) is "ord0 ord1 ord2.".
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + stem + std::to_string(i);
    return out + ".";
}

TEST(Paragraphs, ShortTextsAndListsOnlyLoseTheirSeams) {
    const std::string sixty = "Ja " + words(59);
    EXPECT_EQ(paragraph_long_text(sixty.substr(0, 3) + kSeam + sixty.substr(3)), sixty);
    // Over 200 words, yet the list line keeps the text from being split. Only the seam's own bytes
    // go, so the spaces on both sides stay and "punkt" is followed by two.
    const std::string listed = words(100) + "\n- punkt " + kSeam + " " + words(100);
    EXPECT_EQ(paragraph_long_text(listed), words(100) + "\n- punkt  " + words(100));
}

TEST(Paragraphs, TopicShiftsAndSeams) {
    const std::string head = "Vi " + words(29);  // 30 words in the paragraph
    const std::string tail = "Resten " + words(39);
    // A topic phrase with enough text after it opens a paragraph.
    EXPECT_EQ(paragraph_long_text(head + "  Forresten, " + words(8) + "\n" + tail),
              head + "\n\nForresten, " + words(8) + " " + tail);
    // The same sentence at the end, with 7 words, does not.
    const std::string last = "Forresten, " + words(5);
    EXPECT_EQ(paragraph_long_text(head + " " + tail + " " + last), head + " " + tail + " " + last);
    // Exactly the phrase is no topic shift.
    EXPECT_EQ(paragraph_long_text(head + " Videre. " + tail), head + " Videre. " + tail);
    // A seam after a sentence end starts a paragraph; inside a sentence it joins.
    EXPECT_EQ(paragraph_long_text(head + " " + kSeam + " " + tail), head + "\n\n" + tail);
    // The substr drops the stop that words() adds, so the seam falls in an unfinished sentence.
    // Here the spaces around it shrink to one, unlike in the list case above.
    EXPECT_EQ(paragraph_long_text("Vi " + words(29).substr(0, words(29).size() - 1) + " vi må se på " + kSeam +
                                  " budsjettet. " + tail),
              "Vi " + words(29).substr(0, words(29).size() - 1) + " vi må se på budsjettet. " + tail);
}

TEST(FinishGreeting, Table) {
    const TextCase cases[] = {
        {"Hei Kari, takk for møtet i går. Jeg sender referatet i morgen. Mvh ola",
         "Hei, Kari\n\nTakk for møtet i går. Jeg sender referatet i morgen.\n\nMvh.\nOla"},
        {"Takk for i dag. Ha en fin helg! Mvh Kari", "Takk for i dag.\n\nHa en fin helg!\n\nMvh.\nKari"},
        {"Husk å sende en hilsen Kari", "Husk å sende en hilsen Kari"},
        {"Takk. Hilsen Kari", "Takk. Hilsen Kari"},
        {"Hei alle sammen, møtet er flyttet til torsdag klokka ti.",
         "Hei, alle sammen\n\nMøtet er flyttet til torsdag klokka ti."},
        {"Hei, alle sammen er invitert", "Hei, alle sammen er invitert"},
        {"Hei, det er Ola", "Hei, det er Ola"},
        {"Kjære Kari, takk for sist og god tur videre i ferien",
         "Kjære Kari\n\nTakk for sist og god tur videre i ferien"},
        {"Hei! Kari, kan du sende meg rapporten i dag", "Hei, Kari!\n\nKan du sende meg rapporten i dag"},
        {"Hei, rapport.pdf ligger i mappa som vi snakket om i går",
         "Hei, rapport.pdf ligger i mappa som vi snakket om i går"},
        {"", ""},
    };
    sorvi_text::testing::expect_each(cases, finish_greeting);
}

TEST(SymbolStyle, StyleProfileAndPatterns) {
    pipeline::CleanOptions o;
    o.style = 0;
    EXPECT_EQ(innebygd::apply_symbol_style("Hei!! Takk!", o), "Hei.. Takk.");
    o.style = 1;
    EXPECT_EQ(innebygd::apply_symbol_style("Hei!! Takk!", o), "Hei!! Takk!");
    o.style = 2;
    o.layout_kind = 2;
    o.chat_lowercase = 1;
    EXPECT_EQ(innebygd::apply_symbol_style("Hei på deg", o), "hei på deg");
    // chat_lowercase is still 1 here, so layout_kind alone decides that the capital stays.
    o.layout_kind = 1;
    EXPECT_EQ(innebygd::apply_symbol_style("Hei på deg", o), "Hei på deg");

    auto profile = [](const char* t) { return pipeline::small_word_profile(t); };
    // One "ikke" gives 0 in slot 12 and two give 1 below, so the slot is no plain count of the
    // word.
    EXPECT_EQ(profile("Det er ikke sant")[12], 0u);
    EXPECT_EQ(profile("Det er ikke sant at jeg ikke kan")[12], 1u);
    EXPECT_EQ(profile("Det er ikke sant at jeg ikke kan")[17], 1u);
    EXPECT_EQ(profile("IKKE ikkje ikke-røyker")[12], 2u);

    using namespace numbers::render;
    const auto m = weekday_date_pattern().find("Tirsdag 4.5 kl. 10");
    // Stops the test when nothing matched, because reading *m from an empty optional is undefined.
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ((*m)[1], "Tirsdag");
    EXPECT_EQ((*m)[2], "4");
    EXPECT_EQ((*m)[3], "5");
    EXPECT_EQ((*m)[5], "kl.");
    EXPECT_EQ(clock_word("KL."), " kl.");
    EXPECT_EQ((*unit_word_pattern().find("3 kilogram"))[2], "kilogram");
    EXPECT_EQ(unit_word_pattern().source(),
              R"((\d) (centiliter|centimeter|milliliter|millimeter|desiliter|kilometer|milligram|kilogram|liter|meter|gram|kilo)\b)");
    // Longer words come first, measured in characters, and equal lengths are alphabetical:
    // "lørdag" has 7 bytes but 6 letters, so it stands after "fredag".
    EXPECT_TRUE(weekday_date_pattern().source().starts_with(
        R"((?i)\b(laurdag|tirsdag|torsdag|fredag|lørdag|mandag|måndag|onsdag|sundag|søndag|tysdag|den))"));
}

}  // namespace
}  // namespace sorvi_text::layout
