/*
 * Checks the rule that drops a word when the speaker goes on to replace it with a longer compound
 * that begins with it, as "møte" gives way to "møterommet". Whole lines go through
 * fix_reformulations, and gap_text, which reads the text between two offsets, is tested by itself.
 */
#include <gtest/gtest.h>

#include "stage_case.h"

#include "sorvi_text/restart.h"

namespace {

using Case = sorvi_text::testing::TextCase;
using sorvi_text::testing::expect_each;

// A sentence end, a line break or too many words after the marker keeps the text as spoken, and so
// does a mere inflection such as "møtene". In "Møte, altså møterommet" the capital passes to the
// word that stays.
TEST(Reformulations, Table) {
    const Case cases[] = {
        {"vi sees i møte, altså møterommet", "vi sees i møterommet"},
        {"Møte, altså møterommet er ledig", "Møterommet er ledig"},
        {"ta buss, det vil si den bussholdeplassen", "ta den bussholdeplassen"},
        {"på kontor, hva heter det, kontorlokalet vårt", "på kontorlokalet vårt"},
        {"og kontor er det som kontorlokalet", "og kontorlokalet"},
        {"hele kontor er det som kontorlokalet", "hele kontor er det som kontorlokalet"},
        {"møte, altså rommet", "møte, altså rommet"},
        {"møte, altså møtene", "møte, altså møtene"},
        {"bil, altså bilverkstedet", "bil, altså bilverkstedet"},
        {"å male, altså malerkosten", "å male, altså malerkosten"},
        {"møte. Altså møterommet", "møte. Altså møterommet"},
        {"møte, altså\nmøterommet", "møte, altså\nmøterommet"},
        {"møte, altså en to tre møterommet", "møte, altså en to tre møterommet"},
        {"et Møte, altså møterommet", "et Møte, altså møterommet"},
        {"møte, altså møterommet og buss, altså bussen", "møterommet og buss, altså bussen"},
        {"buss, altså bussholdeplassen og møte, altså møterommet", "bussholdeplassen og møterommet"},
        {"", ""},
    };
    expect_each(cases, sorvi_text::restart::fix_reformulations);
}

TEST(Reformulations, GapText) {
    EXPECT_EQ(sorvi_text::restart::gap_text("ja. Nei", 2, 4), ". ");
    EXPECT_EQ(sorvi_text::restart::gap_text("ja", 2, 2), "");
    // Bytes 1 to 8 hold two spaces, the three bytes of U+E000 and two more spaces. The mark is
    // dropped and the spaces around it become one.
    EXPECT_EQ(sorvi_text::restart::gap_text("a  \uE000  b", 1, 8), " ");
}

}  // namespace
