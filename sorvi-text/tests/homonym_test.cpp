/*
 * Checks when a common word in running text gives way to a similar name from the user's
 * dictionary, judged by the words around it. The first test sends whole sentences through
 * Dictionary::apply. The second builds Context objects by hand over one text: each combines the
 * text, its word spans, the position of one word and the dictionary's index, so its answers hold
 * only while these four agree.
 */
#include <gtest/gtest.h>

#include "dict_fixture.h"
#include "sorvi_text/dict.h"
#include "sorvi_text/homonym.h"
#include "sorvi_text/near.h"
#include "sorvi_text/tokens.h"
#include "stage_case.h"

namespace sorvi_text::homonym {
namespace {

// «Vennli» pairs with the common word «vennlig»; «Kompis» is a name word,
// «rizar» is not.
TEST(Homonyms, NeighboursDecide) {
    const sorvi_text::testing::ScopedKnownWords words{"vennlig"};
    const dict::Dictionary d({sorvi_text::testing::ord("Vennli"), sorvi_text::testing::ord("Kompis")});
    // Near-identical rows show what tips the choice: "vennlig krasjer hele tiden" gives the name,
    // but with "du" after the verb the word stands. The whole dictionary runs, so "kompis" gets
    // its written form in the same pass.
    const sorvi_text::testing::TextCase cases[] = {
        {"vi har testet vennlig i dag", "vi har testet vennlig i dag"},
        {"jeg har sammenlignet vennlig med rizar", "jeg har sammenlignet Vennli med rizar"},
        {"vi testet vennlig mot rizar i går", "vi testet Vennli mot rizar i går"},
        {"vi testet vennlig eller rizar", "vi testet vennlig eller rizar"},  // "eller" is no comparison here
        {"kan du åpne vennlig.", "kan du åpne Vennli."},
        {"åpne vennlig og skriv", "åpne vennlig og skriv"},
        {"Takk. Lukk vennlig nå", "Takk. Lukk Vennli nå"},
        {"vennlig krasjer hele tiden", "Vennli krasjer hele tiden"},
        {"vennlig krasjer du", "vennlig krasjer du"},
        {"vennlig er et fint program", "Vennli er et fint program"},
        {"jeg tror vennlig er en god notatapp", "jeg tror Vennli er en god notatapp"},
        {"vennlig er i orden", "vennlig er i orden"},
        {"vennlig skrev hele teksten", "Vennli skrev hele teksten"},
        {"vennlig skrev du", "vennlig skrev du"},
        {"vennlig sliter med å transkribere", "Vennli sliter med å transkribere"},
        {"vi bruker vennlig daglig.", "vi bruker Vennli daglig."},
        {"vi bruker vennlig hver dag", "vi bruker Vennli hver dag"},
        {"vi lastet ned vennlig", "vi lastet ned Vennli"},
        {"vennlig sine regler", "Vennli sine regler"},
        {"bare med vennlig sitt", "bare med Vennli sitt"},
        {"vennlig mot kompis", "Vennli mot Kompis"},
        {"kompis og vennlig", "Kompis og Vennli"},
        {"Kompis mot Vennlig", "Kompis mot Vennli"},
        {"en vennlig mann", "en vennlig mann"},
        {"vennlig", "vennlig"},
    };
    sorvi_text::testing::expect_each(cases, [&](const char* t) { return d.apply(t); });
}

TEST(Homonyms, ContextWords) {
    const dict::Dictionary d({sorvi_text::testing::ord("Kompis")});
    const std::string_view text = "vi  bruker x, \"kompis\" i dag";
    // Half-open byte ranges, one per word, without punctuation: "bruker" is {4, 10} after the
    // double space, and "kompis" is {15, 21} inside its quotes. A change to the text means
    // recounting these.
    const WordSpan spans[] = {{0, 2}, {4, 10}, {11, 12}, {15, 21}, {23, 24}, {25, 28}};
    const Context at_bruker{text, spans, 1, d.index()};
    EXPECT_FALSE(at_bruker.prev_word(1));  // two spaces
    EXPECT_EQ(at_bruker.next_word(1), "x");
    const Context at_x{text, spans, 2, d.index()};
    EXPECT_EQ(at_x.prev_word(1), "bruker");
    EXPECT_FALSE(at_x.prev_word(2));
    EXPECT_FALSE(at_x.next_word(1));  // ", \""
    EXPECT_TRUE(at_x.clause_ends_after(0));
    const Context at_kompis{text, spans, 3, d.index()};
    // is_name_word_at takes an index into spans, so -1 is out of range and gives false. next_word
    // and prev_word count from the Context's own word instead.
    EXPECT_TRUE(at_kompis.is_name_word_at(3));
    EXPECT_FALSE(at_kompis.is_name_word_at(-1));
    EXPECT_FALSE(at_kompis.next_word(1));            // "\" " is no single space
    EXPECT_FALSE(at_kompis.clause_ends_after(0));    // the quote is passed over, then "i"
    EXPECT_EQ(Context(text, spans, 4, d.index()).next_word(1), "dag");
    EXPECT_TRUE(Context(text, spans, 1, d.index()).product_word_two_ahead());
    EXPECT_TRUE(is_recognition_verb("tolke"));
}

TEST(Homonyms, CapitalizeFirst) {
    EXPECT_EQ(tokens::capitalize_first("øl"), "Øl");
    // Upper-casing can change the number of letters: one "ß" becomes two.
    EXPECT_EQ(tokens::capitalize_first("ßx"), "SSx");
    EXPECT_EQ(tokens::capitalize_first(""), "");
}

}  // namespace
}  // namespace sorvi_text::homonym
