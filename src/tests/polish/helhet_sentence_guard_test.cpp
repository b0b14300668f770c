// The sentence-level guard: rebuilt sentences, their gaps and capitals, and
// one-word terms put back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorvi/polish/helhet/sentence_guard.h"

namespace {

using namespace polish::helhet;
using namespace polish::helhet::vakt2;

struct Case {
    std::string_view dictated, polished;
    std::string_view text;
    std::uint64_t salvaged;
};

TEST(SentenceGuard, Salvage) {
    const auto ctx = make_guard_context({{"Vokra", {"våkra"}}});
    // Expectations derived by hand from the rules.
    const Case cases[] = {
        {"vi går nå", "Vi går nå.", "Vi går nå.", 0},
        // All changes refused: the sentence's own words with the rewrite's punctuation.
        {"jeg liker katter og har to hunder", "Jeg hater katter, og har tre hunder.", "Jeg liker katter, og har to hunder.", 1},
        // Too many swaps with strict off; strict on keeps the dictated words.
        {"jeg har ei hytte og boka", "Jeg har ei hytta og boken.", "Jeg har ei hytte og boka.", 1},
        // Only the refused change goes back; the accepted one stays.
        {"eh jeg liker katter", "Jeg hater katter.", "Jeg liker katter.", 1},
        // A one-word term the rewrite wrote in its spoken form is put back.
        {"jeg bruker vokra", "Jeg bruker våkra.", "Jeg bruker Vokra.", 0},
    };
    for (const auto& c : cases) {
        const auto r = sentence_guard(c.dictated, c.polished, ctx, {});
        EXPECT_EQ(r.text, c.text) << c.dictated;
        EXPECT_EQ(r.salvaged, c.salvaged) << c.dictated;
    }
}

TEST(SentenceGuard, Gaps) {
    auto ws = words("ca. ti kl. Ti");
    auto [gaps, dots] = strip_abbreviation_dots(ws, polish::helhet::gaps("ca. ti kl. Ti", ws));
    EXPECT_EQ(gaps, (std::vector<std::string>{" ", " ", ". ", ""}));
    EXPECT_EQ(dots, (std::set<std::size_t>{0}));
    auto bare = words("ca.ti");
    EXPECT_EQ(strip_abbreviation_dots(bare, polish::helhet::gaps("ca.ti", bare)).first,
              (std::vector<std::string>{" ", ""}));
    EXPECT_EQ(demote_gap(". ", " "), " ");
    EXPECT_EQ(demote_gap(". ", ". "), ". ");
    EXPECT_EQ(demote_gap("", ". "), " ");
    EXPECT_EQ(demote_gap("\n", " "), "\n");
    EXPECT_EQ(keep_spacing("", " "), " ");
    EXPECT_EQ(keep_spacing(", ", "\n"), ", ");
    EXPECT_EQ(keep_spacing("", ""), "");
    using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
    EXPECT_EQ(word_spans("e-post og snakk_sammen -x"), (Spans{{0, 6}, {7, 9}, {10, 22}, {24, 25}}));
    EXPECT_EQ(span_lower_words("Hei, Ærlig"), (WordList{"hei", "ærlig"}));
}

TEST(SentenceGuard, CleanWindowsLetGoOnlyFillersAndRepeats) {
    // The longest acceptable window first: the two halves of "jeg jeg eh" each repeat the other.
    auto a = build_alignment("jeg jeg eh går hjem", "går hjem");
    ASSERT_TRUE(a);
    EXPECT_EQ(clean_windows(*a, 0, 3), (std::set<std::size_t>{0, 1, 2}));
    auto c = build_alignment("jeg eh går hjem", "går hjem");
    ASSERT_TRUE(c);
    EXPECT_EQ(clean_windows(*c, 0, 2), (std::set<std::size_t>{1}));
    auto b = build_alignment("jeg liker hunder", "hunder");
    ASSERT_TRUE(b);
    EXPECT_EQ(clean_windows(*b, 0, 2), std::set<std::size_t>{});
}

}  // namespace
