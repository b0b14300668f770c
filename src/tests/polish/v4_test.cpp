/*
 * Checks the rules that compare a piece of dictated text with its polished answer, from the
 * tokenizer and the word classes up to the full check. Each test is a table of inputs and exact
 * results. An empty code list means the answer is accepted, and the codes are compared in order,
 * so a reordering in check_piece fails here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorvi/polish/guard/filler_sound.h"
#include "sorvi/polish/v4/v4.h"

namespace {

using Codes = std::vector<std::string>;

// Cuts the text at the byte offsets that tokenize returns, with the end exclusive, and copies each
// part so the result does not depend on the view.
std::vector<std::string> tokens(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& t : polish::v4::tokenize(text)) out.emplace_back(text.substr(t.start, t.end - t.start));
    return out;
}

// Hyphens and apostrophes inside a word keep it whole, and a separator between digits keeps a
// number whole. A space always splits, so "12 500" is two tokens, and a full stop with no digit
// after it stands alone, as in "3. mai".
TEST(PieceValidator, Tokenize) {
    struct Case {
        std::string_view text;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"e-post og Slack-kanalen, Kari's", {"e-post", "og", "Slack-kanalen", ",", "Kari's"}},
        {"12 500 kr.", {"12", "500", "kr", "."}},
        {"kl. 14.30, 1,5 og 3:0", {"kl", ".", "14.30", ",", "1,5", "og", "3:0"}},
        {"en 1.5-åring", {"en", "1.5-åring"}},
        {"1.5abc", {"1", ".", "5abc"}},          // one separator before a letter: read as words
        {"1.2.3abc", {"1.2", ".", "3abc"}},      // more: the number ends before its last separator
        {"3. mai", {"3", ".", "mai"}},
        {"«Ja»… [x] €5", {"«", "Ja", "»", "…", "[", "x", "]", "€", "5"}},
        {"x²-y", {"x²-y"}},
        {"  \n ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokens(c.text), c.tokens) << c.text;
}

// The argument must be exactly one character from the accepted set: "«" takes two bytes but is one
// character, while "€" is one character outside the set. Number words match in lower case only,
// and "en", "én" and "ett" do not count although they can mean one.
TEST(PieceValidator, SinglePunctAndNumberWords) {
    EXPECT_EQ(polish::v4::single_punct_char("«"), U'«');
    EXPECT_EQ(polish::v4::single_punct_char("`"), U'`');
    EXPECT_FALSE(polish::v4::single_punct_char("€"));
    EXPECT_FALSE(polish::v4::single_punct_char(".."));
    EXPECT_FALSE(polish::v4::single_punct_char("a"));
    for (auto w : {"3", "tre", "tolv", "halvannen", "millioner", "x²", "①", "١٢"})
        EXPECT_TRUE(polish::v4::is_number_like(w)) << w;
    for (auto w : {"en", "én", "ett", "Tre", "treet", "kr"}) EXPECT_FALSE(polish::v4::is_number_like(w)) << w;
}

// Whole words in lower case only: a longer "ehh" or a capital "Eh" is no match. check_piece below
// still accepts an answer that leaves out a capital "Eh".
TEST(PieceValidator, FillerSounds) {
    for (auto w : {"eh", "hm", "uh", "mm", "ehm", "øh", "hmm", "uhm", "øhm"}) EXPECT_TRUE(polish::guard::is_filler_sound(w)) << w;
    for (auto w : {"Eh", "EHM", "æh", "ehh", "mhm", "", "em"}) EXPECT_FALSE(polish::guard::is_filler_sound(w)) << w;
}

// Fillers and one copy of a repeated phrase may go without a code, but dropping both copies of
// "kan" gives "dropped". A number written another way, "tre" as "3", is a change. A blank answer
// yields only "empty", even with a line break in it, and a bracket is odd even when the piece had
// it.
TEST(PieceValidator, CheckPiece) {
    struct Case {
        std::string_view piece, answer;
        Codes codes;
    };
    const Case cases[] = {
        {"Eh så sa hun ja ehm det tar vi på mandag.", "Så sa hun: «Ja, det tar vi på mandag.»", {}},
        {"kan du kan du sende det", "kan du sende det", {}},
        {"kan du kan du sende det", "du sende det", {"dropped"}},
        {"vi kommer tre", "vi kommer fire", {"changed", "number_changed"}},
        {"vi kommer tre", "vi kommer 3", {"changed", "number_changed"}},
        {"vi kommer", "vi kommer i morgen", {"inserted"}},
        {"vi kommer", "vi kommer 5", {"inserted", "number_changed"}},
        {"kommer du", "Kommer du?", {"question_added"}},
        {"Kommer du?", "kommer du", {"question_dropped"}},
        {"Kommer du? Ja.", "Kommer du? Ja.", {}},
        {"kommer du i dag? ja", "Kommer du i dag? Ja.", {}},
        {"vi ses", "Vi ses...", {"ellipsis"}},
        {"vi ses...", "Vi ses...", {}},
        // "…" is no mark: it also counts as an added word.
        {"vi ses", "Vi ses …", {"ellipsis", "inserted"}},
        {"vi ses i morgen", "Vi ses\ni morgen.", {"newline"}},
        {"vi ses [i] morgen", "Vi ses [i] morgen.", {"odd_char"}},
        {"vi ses", "   \n ", {"empty"}},
        {"hei på deg", "", {"empty"}},
        // Thirteen repeated words are past the repetition window.
        {"a b c d e f g h i j k l m a b c d e f g h i j k l m", "a b c d e f g h i j k l m", {"dropped"}},
        {"a b c d e f g h i j k l a b c d e f g h i j k l", "a b c d e f g h i j k l", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(polish::v4::check_piece(c.piece, c.answer), c.codes) << c.piece << " | " << c.answer;
}

}  // namespace
