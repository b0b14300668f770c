/*
 * Checks how the final marks of dictated Norwegian sentences are settled, with whole texts run
 * through mark_questions and its helpers called on their own. The table goes through expect_each,
 * which pairs an input with the text it must become. Marks move both ways: a full stop may become
 * a question mark, and a question mark a full stop.
 */
#include <gtest/gtest.h>

#include "sorvi_text/grammar.h"
#include "stage_case.h"

namespace sorvi_text::grammar {
namespace {

// The rows come in near pairs that differ in one feature, so a rule made wider or narrower breaks
// one of the two. "17. mai" and "f.eks." show that a full stop inside a date or an abbreviation
// ends no sentence, and the row with "\n" that spacing between sentences survives.
TEST(QuestionMarks, FinalMarksOfDictatedSentences) {
    const sorvi_text::testing::TextCase cases[] = {
        {"Kommer du i morgen.", "Kommer du i morgen?"},
        {"Du kommer i morgen.", "Du kommer i morgen."},
        {"Hvor er nøkkelen.", "Hvor er nøkkelen?"},
        {"Hvis du kommer.", "Hvis du kommer."},
        {"Jeg lurer på om han kommer?", "Jeg lurer på om han kommer."},
        {"Sjekk om møtet er flyttet?", "Sjekk om møtet er flyttet."},
        {"Det er fint, ikke sant?", "Det er fint, ikke sant?"},
        {"Det blir bra, eller?", "Det blir bra, eller?"},
        {"Vi møtes 17. mai klokken ti.", "Vi møtes 17. mai klokken ti."},
        {"Kommer du 17. mai.", "Kommer du 17. mai?"},
        {"Kari, kommer du.", "Kari, kommer du?"},
        {"Ja, kan du hjelpe meg.", "Ja, kan du hjelpe meg?"},
        {"Hva som helst?", "Hva som helst."},
        {"Hva som helst.", "Hva som helst."},
        {"Vi drar til hytta i helgen?", "Vi drar til hytta i helgen."},
        {"Vi drar i helgen?", "Vi drar i helgen?"},
        {"Hmm...", "Hmm..."},
        {"Se side 4 f.eks.", "Se side 4 f.eks."},
        {"Hei. Kommer du.  Vi ses.\nKan du ringe.", "Hei. Kommer du?  Vi ses.\nKan du ringe?"},
        {"Vi ryddet osv. Kan du komme.", "Vi ryddet osv. Kan du komme?"},
        {"Vi kom kl. Kan du komme.", "Vi kom kl. Kan du komme."},  // no cut after "kl."
        {"Hvis du har tid, kan du se på det.", "Hvis du har tid, kan du se på det."},
        {"Hvor mange kommer.", "Hvor mange kommer?"},
        {"Men hvor er den.", "Men hvor er den?"},
        {"Tror jeg det blir bra.", "Tror jeg det blir bra."},
        {"Kommer Kari i dag.", "Kommer Kari i dag?"},
        {"ingen merker her", "ingen merker her"},
        {"", ""},
    };
    sorvi_text::testing::expect_each(cases, mark_questions);
    // The two opening words and 19 more make 21, one past the length at which a sentence still
    // gets its question mark.
    std::string long_question = "Kan du";
    for (int i = 0; i < 19; ++i) long_question += " ord";
    EXPECT_EQ(mark_questions(long_question + "."), long_question + ".");  // 21 words
    EXPECT_EQ(mark_questions("Kan du ord ord ord ord ord ord ord ord ord ord ord ord ord ord ord ord ord ord."),
              "Kan du ord ord ord ord ord ord ord ord ord ord ord ord ord ord ord ord ord ord?");  // 20 words
}

TEST(QuestionMarks, WordsAndAbbreviations) {
    // Hyphens and full stops both split words, and lower-casing reaches beyond ASCII, so "Ærlig"
    // gives "ærlig".
    EXPECT_EQ(words("Kan-du f.eks Ærlig?"), (std::vector<std::string>{"kan-du", "f", "eks", "ærlig"}));
    EXPECT_TRUE(ends_with_abbreviation("vi kom kl"));
    // The abbreviation test heeds case: "kl" counts and "KL" does not.
    EXPECT_FALSE(ends_with_abbreviation("vi kom KL"));
    EXPECT_FALSE(is_question("Kommer"));
}

}  // namespace
}  // namespace sorvi_text::grammar
