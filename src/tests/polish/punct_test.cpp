/*
 * Checks how punctuation and capitals are carried from an answer onto a piece while the piece
 * keeps its own words. Both texts are split into words and gaps, the words are aligned, and
 * salvage_punctuation then decides gap by gap what to take over. The helper salvage() runs these
 * steps in that order for the table of cases; the predicates and the number rules are tested by
 * themselves.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sorvi/polish/punct/punct.h"

namespace {

using namespace polish::punct;
using Words = std::vector<std::string>;

// There is one gap more than there are words: gap i stands before word i and the last gap ends the
// text. Text without words is a single gap.
TEST(PunctTransfer, SplitWordsAndGaps) {
    const auto s = split_words_and_gaps("Hei, du!");
    EXPECT_EQ(s.words, (Words{"Hei", "du"}));
    EXPECT_EQ(s.gaps, (Words{"", ", ", "!"}));
    const auto empty = split_words_and_gaps(" ... ");
    EXPECT_TRUE(empty.words.empty());
    EXPECT_EQ(empty.gaps, (Words{" ... "}));
}

TEST(PunctTransfer, AlignWords) {
    // Entry i is the answer's index for word i of the piece, or nullopt where it has no partner,
    // as "i" here. Case is ignored. In the tie below, "a" and "b" cannot both be matched, so "a"
    // is passed over and "b" gets index 0.
    const Alignment a = align_words({"Ja", "vi", "ses", "i", "morgen"}, {"ja", "Vi", "ses", "morgen"});
    EXPECT_EQ(a, (Alignment{0u, 1u, 2u, std::nullopt, 3u}));
    // Ties advance the piece.
    EXPECT_EQ(align_words({"a", "b"}, {"b", "a"}), (Alignment{std::nullopt, 0u}));
}

std::string salvage(std::string_view piece, std::string_view answer, const std::set<std::string>& protect = {},
                    SalvageMode mode = SalvageMode::Normal) {
    const auto p = split_words_and_gaps(piece), a = split_words_and_gaps(answer);
    return salvage_punctuation(p.words, p.gaps, a.words, a.gaps, align_words(p.words, a.words), protect, mode);
}

TEST(PunctTransfer, Salvage) {
    struct Case {
        std::string_view piece, answer, result;
        // Words in lower case whose capital must survive. When the stop before "Per" becomes a
        // comma, the protected name stays "Per", while the unprotected "Ola" follows the answer to
        // "ola".
        std::set<std::string> protect = {};
    };
    // A line break is taken after "!" but turns into a plain space after a comma, as the two "hei
    // du hvor er du" rows show.
    const Case cases[] = {
        {"ja vi ses i morgen", "Ja, vi ses i morgen.", "Ja, vi ses i morgen."},
        {"kommer du i dag", "Kommer du, i dag?", "Kommer du, i dag"},         // an added "?" is refused
        {"vi ses. i morgen", "vi ses... i morgen", "vi ses. i morgen"},       // no ellipsis for a stop
        {"vi ses i morgen", "vi ses – i morgen", "vi ses – i morgen"},        // a dash with spaces
        {"vi ses i morgen", "vi ses–i morgen", "vi ses i morgen"},            // white space on one side only
        {"vi ses i morgen", "vi ses. I morgen", "vi ses. I morgen"},
        {"vi ses i morgen", "vi ses. i morgen", "vi ses i morgen"},           // next word still lower case
        {"Jeg så Per. Per kom", "Jeg så Per, per kom", "Jeg så Per, Per kom", {"per"}},
        {"Jeg så Per. Ola kom", "Jeg så Per, ola kom", "Jeg så Per, ola kom"},
        {"vi ses i morgen", "vi ses i morgen", "vi ses i morgen"},            // no final full stop
        {"hei du hvor er du", "Hei du!\n\nHvor er du.", "Hei du!\n\nHvor er du."},
        {"hei du hvor er du", "Hei du,\nhvor er du?", "Hei du, hvor er du"},
        {"hei du", "Hei du x!", "Hei du"},                                    // unaligned last gap
        {"si hei", "Si: «hei»", "Si: «hei"},                                 // the closing quote is refused
    };
    for (const auto& c : cases) EXPECT_EQ(salvage(c.piece, c.answer, c.protect), c.result) << c.piece << " | " << c.answer;
    // The quotes go but the marks around them stay: ": «" becomes ": " and "»." becomes ".".
    EXPECT_EQ(salvage("han sa ja takk", "Han sa: «ja takk».", {}, SalvageMode::WithoutQuotes), "Han sa: ja takk.");
}

TEST(PunctTransfer, SmallTests) {
    EXPECT_TRUE(quotes_balanced("«Hei», sa han (smilende)"));
    // A straight quote looks the same on both sides, so one alone leaves a quotation open.
    EXPECT_FALSE(quotes_balanced("han sa \"hei"));
    EXPECT_FALSE(quotes_balanced("“hei"));

    EXPECT_TRUE(starts_sentence("", true));
    EXPECT_TRUE(starts_sentence("«", true));
    EXPECT_FALSE(starts_sentence(" ", false));
    EXPECT_TRUE(starts_sentence(".» ", false));
    // A line break starts a sentence even after a comma; a colon needs an opening quote as the end
    // of the gap.
    EXPECT_TRUE(starts_sentence(",\n", false));
    EXPECT_TRUE(starts_sentence(": «", false));
    EXPECT_FALSE(starts_sentence(": «x", false));
    EXPECT_FALSE(starts_sentence(", ", false));

    EXPECT_TRUE(has_inner_capital("iPhone"));
    EXPECT_TRUE(has_inner_capital("McÉ"));
    EXPECT_FALSE(has_inner_capital("Oslo"));
    // One letter in two bytes: the second byte must not count as an inner letter.
    EXPECT_FALSE(has_inner_capital("Å"));

    EXPECT_TRUE(differs_in_first_letter_case("per", "Per"));
    EXPECT_TRUE(differs_in_first_letter_case("ærlig", "Ærlig"));
    EXPECT_FALSE(differs_in_first_letter_case("per", "per"));
    // The rest of the word must match exactly, and here the second letter differs too.
    EXPECT_FALSE(differs_in_first_letter_case("per", "PEr"));
    EXPECT_FALSE(differs_in_first_letter_case("", "a"));

    EXPECT_TRUE(ends_sentence("ok.»"));
    EXPECT_TRUE(ends_sentence("ok?\n"));
    // One line break may follow the mark, but not two.
    EXPECT_FALSE(ends_sentence("ok.\n\n"));
    EXPECT_FALSE(ends_sentence("ok:"));
    EXPECT_TRUE(has_sentence_break("a.) b"));
    EXPECT_FALSE(has_sentence_break("a.b"));
    // Positions are in bytes: from 1, past closers of 2, 1 and 3 bytes, to 7.
    EXPECT_EQ(skip_closers("a»)” b", 1), std::string_view("a»)”").size());

    EXPECT_EQ(collapse_white_space("a \t\n b\u00A0\u00A0c"), "a b c");
    // Digits and spelled numbers are kept, lower-cased and sorted as text, so "10" comes before
    // "2,5". Repeats would matter to a comparison, hence a list and not a set.
    EXPECT_EQ(number_words_sorted("Tre av 10 kom, 2,5 og fire"), (Words{"10", "2,5", "fire", "tre"}));
}

TEST(PunctTransfer, GroupedNumbers) {
    const std::string nb = "\u00A0";
    EXPECT_TRUE(keeps_grouped_numbers("5 000", "5,000"));                    // no no-break space
    // The no-break space makes "5" and "000" one number, which the added comma would split.
    EXPECT_FALSE(keeps_grouped_numbers("5" + nb + "000", "5, 000"));
    EXPECT_TRUE(keeps_grouped_numbers("5" + nb + "000", "5 000"));
    // Not kept as two neighbouring words: not judged here.
    EXPECT_TRUE(keeps_grouped_numbers("5" + nb + "000", "5,000"));

    // Both plain spaces lie between words that were joined in the piece, so both are turned back;
    // the new full stop stays.
    EXPECT_EQ(restore_no_break_spaces("5" + nb + "000" + nb + "kr", "5 000 kr."), "5" + nb + "000" + nb + "kr.");
    // The gap is no longer a single plain space, so it is left alone.
    EXPECT_EQ(restore_no_break_spaces("5" + nb + "000", "5, 000"), "5, 000");
    EXPECT_EQ(restore_no_break_spaces("5 000", "5  000"), "5  000");
    EXPECT_EQ(restore_no_break_spaces("5" + nb + "000", ""), "");
}

}  // namespace
