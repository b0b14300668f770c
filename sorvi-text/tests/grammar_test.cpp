/*
 * Checks two passes over Norwegian phrases that correct easily confused words by looking at their
 * neighbours. Every table mixes corrections with lookalikes that must come back unchanged, and
 * expect_each runs the function under test over it.
 */
#include <gtest/gtest.h>

#include "stage_case.h"

#include "sorvi_text/grammar.h"

namespace {

using Case = sorvi_text::testing::TextCase;
using sorvi_text::testing::expect_each;

TEST(GrammarPhrases, FixPhrases) {
    // Each "og" is judged on its own: in "viktig og gjøre og huske" only the first becomes "å".
    // End marks matter too, since "Vi hentet de i går" is corrected before a stop but not before a
    // question mark.
    const Case cases[] = {
        {"det er viktig og huske", "det er viktig å huske"},
        {"viktig og gjøre og huske", "viktig å gjøre og huske"},
        {"det er lett og glemme og lurt og prøve", "det er lett å glemme og lurt å prøve"},
        {"lett og andre", "lett og andre"},
        {"lett og de", "lett og de"},
        {"jeg og kanskje", "jeg og kanskje"},
        {"når vi var der i går", "da vi var der i går"},
        {"Når vi var der i fjor, var det fint.", "Da vi var der i fjor, var det fint."},
        {"Når vi var små. I går var fint.", "Når vi var små. I går var fint."},
        {"når vi kom forrige uke", "da vi kom forrige uke"},
        {"vi hentet de i går.", "vi hentet dem i går."},
        {"Jeg kjøpte de.", "Jeg kjøpte dem."},
        {"Vi hentet de i går?", "Vi hentet de i går?"},
        {"Dem så vi i går", "Dem så vi i går"},
        {"Dem kommer i morgen", "De kommer i morgen"},
        {"Ja. Dem kommer nå", "Ja. De kommer nå"},
        {"fordi dem kommer", "fordi de kommer"},
        {"at dem har", "at de har"},
        {"", ""},
    };
    expect_each(cases, sorvi_text::grammar::fix_phrases);
}

TEST(GrammarPhrases, StressEn) {
    // "en gang til" is stressed only when it ends the text, apart from a closing mark; "i morgen"
    // after it blocks the change.
    const Case cases[] = {
        {"en eller to", "én eller to"},
        {"en til to", "én til to"},
        {"En til 5", "Én til 5"},
        {"En eller annen", "En eller annen"},
        {"bare en kopp til.", "bare én kopp til."},
        {"kun en gang til", "kun én gang til"},
        {"en gang til?", "én gang til?"},
        {"en gang til i morgen", "en gang til i morgen"},
        {"En gang til", "En gang til"},
    };
    expect_each(cases, sorvi_text::grammar::stress_en);
}

}  // namespace
