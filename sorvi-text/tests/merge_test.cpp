/*
 * Checks how dictated pieces become finished sentences, and how a partner text of the same speech
 * lends them punctuation and capitals. merge_pieces takes pieces with their pauses and gives one
 * text for each; merge_pair handles a single window with or without a partner. align_marks exposes
 * the pairing of words with the marks that follow them, and the last test covers the helpers that
 * normalise and compare words.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorvi_text/clean.h"
#include "sorvi_text/merge.h"

namespace sorvi_text::merge {
namespace {

using Texts = std::vector<std::string>;

Texts merged(std::vector<Piece> pieces) { return merge_pieces(pieces); }

TEST(MergePieces, SeamsFillersAndCapitals) {
    EXPECT_EQ(merged({}), Texts{});
    // An empty piece still yields an empty text, so results line up with pieces by index.
    EXPECT_EQ(merged({{"", std::nullopt, 0}}), Texts{""});
    // The number is the pause before the piece. At 300 the stop after "til" goes and "butikken"
    // stays in lower case; at 800 both sentences stand. An opener such as "jeg" or a question mark
    // keeps the break despite a short pause. In the filler row the 900 before the fillers is not
    // carried over: the 300 before "butikken" decides, so the cut is still joined.
    const struct {
        const char* name;
        std::vector<Piece> pieces;
        Texts expected;
    } cases[] = {
        {"a cut inside a sentence loses its stop",
         {{"vi gikk til.", std::nullopt, 0}, {"butikken i går", std::nullopt, 300}},
         {"Vi gikk til", "butikken i går."}},
        {"a long pause keeps it", {{"vi gikk til.", std::nullopt, 0}, {"butikken i går", std::nullopt, 800}},
         {"Vi gikk til.", "Butikken i går."}},
        {"so does an opener", {{"vi gikk til butikken i går.", std::nullopt, 0}, {"jeg kjøpte melk der", std::nullopt, 300}},
         {"Vi gikk til butikken i går.", "Jeg kjøpte melk der."}},
        {"a question mark stays", {{"det går bra, ikke sant?", std::nullopt, 0}, {"vi ses", std::nullopt, 100}},
         {"Det går bra, ikke sant?", "Vi ses."}},
        {"a piece of fillers yields nothing and takes no part",
         {{"vi gikk til.", std::nullopt, 0}, {"Ehm. Mhm, øh", std::nullopt, 900}, {"butikken i går", std::nullopt, 300}},
         {"Vi gikk til", "", "butikken i går."}},
        {"abbreviations end no sentence", {{"vi var der ca. kl. 10", std::nullopt, 0}}, {"Vi var der ca. kl. 10."}},
        {"a trailing comma becomes a stop", {{"hei,", std::nullopt, 0}}, {"Hei."}},
        {"capitals carry over", {{"det regner!", std::nullopt, 0}, {"vi går inn", std::nullopt, 100}}, {"Det regner!", "Vi går inn."}},
    };
    for (const auto& c : cases) EXPECT_EQ(merged(c.pieces), c.expected) << c.name;
}

TEST(MergePair, OneWindowWithOrWithoutPartner) {
    EXPECT_EQ(merge_pair("ja det er riktig", std::nullopt), "Ja det er riktig.");
    // The capital comes from the partner: "oslo" is dictated, "Oslo" is written.
    EXPECT_EQ(merge_pair("jeg var i oslo i går", "Jeg var i Oslo i går."), "Jeg var i Oslo i går.");
    EXPECT_EQ(merge_pair("ok så gjør vi det", "Ok. Så gjør vi det."), "Ok. Så gjør vi det.");
    // With nothing dictated, the partner's text stands alone.
    EXPECT_EQ(merge_pair("", "Hei."), "Hei.");
    EXPECT_EQ(merge_pair("ehm", std::nullopt), "");
}

// A filler the partner wrote, whether the dictation model heard it or not,
// leaves no word and takes its commas as the filler stage takes them from
// the partner's text alone.
TEST(MergePair, APartnersFillerTakesItsCommasAsTheFillerStageDoes) {
    // Both commas go where the sentence runs on: "Vi må, eh, ringe" gives "Vi må ringe". One stays
    // where the two sides do not run together, as in "Møtet, kunden sa nei".
    const struct {
        const char* words;
        const char* marks;
        const char* merged;
    } cases[] = {
        {"vi må eh ringe kunden i dag", "Vi må, eh, ringe kunden i dag.", "Vi må ringe kunden i dag."},
        {"vi må ringe kunden i dag", "Vi må, eh, ringe kunden i dag.", "Vi må ringe kunden i dag."},
        {"vi må ringe kunden i dag", "Vi må, ehm, ringe kunden i dag.", "Vi må ringe kunden i dag."},
        {"vi eh jeg tror det", "Vi, eh, jeg tror det.", "Vi, jeg tror det."},
        {"jeg tror eh jeg kommer", "Jeg tror, eh, jeg kommer.", "Jeg tror jeg kommer."},
        {"ja eh ja", "Ja, eh, ja.", "Ja, ja."},
        {"møtet eh kunden sa nei", "Møtet, eh, kunden sa nei.", "Møtet, kunden sa nei."},
        {"vi kommer på eh mandag", "Vi kommer på, eh, mandag.", "Vi kommer på mandag."},
        {"vi må eh hm ringe", "Vi må, eh, hm, ringe.", "Vi må ringe."},
        {"vi må eh ringe", "Vi må, eh ringe.", "Vi må ringe."},
        {"det var alt eh", "Det var alt, eh.", "Det var alt."},
        {"det var alt eh", "Det var alt, eh,", "Det var alt."},
        // A comma of the sentence itself, after a word both heard, stays.
        {"hei alle sammen", "Hei, alle sammen.", "Hei, alle sammen."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(merge_pair(c.words, c.marks), c.merged) << c.words << " | " << c.marks;
        // Skips the row whose marks end in a comma: the stop in its expected text is added by
        // merge_pair, not written by the partner.
        if (std::string_view(c.marks).ends_with('.')) {
            EXPECT_EQ(clean::remove_hesitations(c.marks), c.merged) << "the filler stage on " << c.marks;
        }
    }
}

TEST(AlignMarks, PartnerPunctuationOnDictatedWords) {
    using Tokens = std::vector<Token>;
    // A capital at a sentence start is not taken from the partner, but one inside a sentence is,
    // as in "Oslo". Where the partner spells a word otherwise, the dictated spelling stays. A stop
    // after an extra partner word moves back: "alt takk." puts it on "alt". When the dictation is
    // nothing but fillers, the partner's words come through instead.
    const struct {
        const char* words;
        const char* marks;
        Tokens expected;
    } cases[] = {
        {"vi møtes på mandag", "Vi møtes på mandag.", {{"vi", ""}, {"møtes", ""}, {"på", ""}, {"mandag", "."}}},
        {"jeg var i oslo i går", "Jeg var i Oslo i går.",
         {{"jeg", ""}, {"var", ""}, {"i", ""}, {"Oslo", ""}, {"i", ""}, {"går", "."}}},
        {"vi bruker chatgbt nå", "Vi bruker ChatGPT nå.", {{"vi", ""}, {"bruker", ""}, {"Chatgbt", ""}, {"nå", "."}}},
        {"ok så gjør vi det", "Ok. Så gjør vi det.", {{"ok", "."}, {"så", ""}, {"gjør", ""}, {"vi", ""}, {"det", "."}}},
        {"det var alt", "Det var alt. Ehm.", {{"det", ""}, {"var", ""}, {"alt", "."}}},
        {"det var alt", "Det var alt takk.", {{"det", ""}, {"var", ""}, {"alt", "."}}},
        {"ehm mm", "Hei, alle sammen.", {{"hei", ","}, {"alle", ""}, {"sammen", "."}}},
        {"vi ses, Kari.", "", {{"vi", ""}, {"ses", ","}, {"Kari", "."}}},
        {"det var ca. Ola Nordmann", "Det var ca. Ola Nordmann.",
         {{"det", ""}, {"var", ""}, {"ca", "."}, {"Ola", ""}, {"Nordmann", "."}}},
        {"og og så", "Og og så.", {{"og", ""}, {"og", ""}, {"så", "."}}},
    };
    for (const auto& c : cases) EXPECT_EQ(align_marks(c.words, c.marks), c.expected) << c.words << " | " << c.marks;
}

TEST(MergeWords, NormalisedWordsAndRepeatedTails) {
    EXPECT_EQ(norm_word("Ærlig,"), "ærlig");
    // Underscores and digits count as part of a word; hyphens do not.
    EXPECT_EQ(norm_word("A_B-1"), "a_b1");
    EXPECT_EQ(norm_word("Kl.13"), "kl13");
    // Only the final stop is split off, and the closing quote stays with the word.
    EXPECT_EQ(split_trailing_marks("«Oslo»."), (std::pair<std::string_view, std::string_view>{"«Oslo»", "."}));
    EXPECT_TRUE(is_filler("Ehm,"));
    EXPECT_FALSE(is_filler("emne"));
    using V = std::vector<std::string_view>;
    // The tail's four words stand twice in a row at the end of the text. Standing there once is
    // not enough, nor are three repeated words behind a filler.
    EXPECT_TRUE(has_repeated_tail(V{"jeg tror at vi jeg tror at vi"}, V{"jeg", "tror", "at", "vi"}));
    EXPECT_FALSE(has_repeated_tail(V{"jeg tror at vi skal"}, V{"jeg", "tror", "at", "vi"}));
    EXPECT_FALSE(has_repeated_tail(V{"jeg tror at jeg tror at"}, V{"ehm", "jeg", "tror", "at"}));
}

}  // namespace
}  // namespace sorvi_text::merge
