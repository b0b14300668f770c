/*
 * Checks the rules that resolve a spoken correction, where a marker such as "nei vent" stands
 * between the old wording and the new. Most rules take a line and a RestartTally, return the
 * rewritten line and count in the tally what they resolved. The value patterns are instead
 * searched directly, with the new value in group 1. Rows whose text must come back unchanged guard
 * against cutting words the speaker meant to keep.
 */
#include <gtest/gtest.h>

#include "sorvi_text/pattern.h"
#include "sorvi_text/restart.h"
#include "stage_case.h"

namespace sorvi_text::restart {
namespace {

using sorvi_text::testing::TextCase;

// The new wording has to repeat a word of the old, which shows where to cut: "på mandag, nei vent,
// på tirsdag" restarts at "på". With "mandag, nei vent, tirsdag" nothing is repeated and the line
// stays.
TEST(SelfCorrections, Table) {
    const TextCase cases[] = {
        {"Vi møtes på mandag, nei vent, på tirsdag.", "Vi møtes på tirsdag."},
        {"Send den til Per, nei vent, til Kari.", "Send den til Kari."},
        {"Vi ses i morgen tidlig, unnskyld, i morgen kveld", "Vi ses i morgen kveld"},
        {"Vi møtes mandag, nei, vi møtes tirsdag.", "Vi møtes tirsdag."},
        {"På mandag, nei vent, på tirsdag.", "På tirsdag."},
        {"Vi sees på mandag! Nei vent, på tirsdag!", "Vi sees på tirsdag."},
        {"Vi møtes mandag, nei vent, tirsdag.", "Vi møtes mandag, nei vent, tirsdag."},
        {"Nei vent, det stemmer", "Nei vent, det stemmer"},
        {"det stemmer, nei vent", "det stemmer, nei vent"},
        {"klokka tre... nei vent, klokka fire", "klokka tre... nei vent, klokka fire"},
        {"Jeg kommer klokka tre, nei vent, klokka fire", "Jeg kommer klokka tre, nei vent, klokka fire"},
        {"Klokka tre, nei vent, klokka fire passer", "Klokka fire passer"},
        {"vi drar til Oslo unnskyld til Bergen", "vi drar til Bergen"},
        {"vi drar til Oslo beklager til Bergen", "vi drar til Oslo beklager til Bergen"},
    };
    // One tally serves all rows, as this table compares texts alone; the counts are checked in the
    // next test.
    RestartTally tally;
    sorvi_text::testing::expect_each(cases, [&](const char* t) { return apply_self_corrections(t, tally); });
}

TEST(SelfCorrections, CountsAndLimit) {
    RestartTally tally;
    EXPECT_EQ(apply_self_corrections("til A, nei vent, til B", tally), "til B");
    EXPECT_EQ(tally.count, 1u);
    EXPECT_TRUE(tally.changed);

    // Builds "på a, nei vent, på b, nei vent, ... på z" with eight corrections in a row. Six are
    // resolved and then the rule stops, so a marker must still be found in the output.
    std::string line;
    for (int i = 0; i < 8; ++i) line += "på " + std::string(1, static_cast<char>('a' + i)) + ", nei vent, ";
    line += "på z";
    RestartTally limited;
    const std::string out = apply_self_corrections(line, limited);
    EXPECT_EQ(limited.count, 6u);
    EXPECT_NE(out.find("nei vent"), std::string::npos);
}

TEST(SelfCorrections, GapText) {
    // The three escaped bytes are U+E000 in UTF-8. It vanishes from the gap, and each run of
    // spaces shrinks to one, also on both sides of the comma.
    const std::string text = "a  \xEE\x80\x80  ,  b";
    EXPECT_EQ(gap_text(text, 1, text.size() - 1), " , ");
}

}  // namespace
}  // namespace sorvi_text::restart

namespace sorvi_text::restart {
namespace {

struct Row {
    const char* line;
    const char* expected;
    std::uint32_t count;
};

// Taking the array by reference lets N be deduced, so a table can grow without a length to keep in
// step.
template <std::size_t N>
void expect_rows(const Row (&rows)[N], std::string (*rule)(std::string_view, RestartTally&)) {
    for (const Row& r : rows) {
        // A fresh tally for each row makes the count that row's own.
        RestartTally tally;
        EXPECT_EQ(rule(r.line, tally), r.expected);
        EXPECT_EQ(tally.count, r.count) << r.line;
    }
}

// The instruction edits the sentence before it and then disappears. The old value must match in
// case and as a whole word, so neither "oslo" nor "Os" finds "Oslo", while the full stop inside
// "3.5" does not split the sentence. Double spaces between sentences shrink to one even when
// nothing is corrected, with a count of 0.
TEST(SentenceCorrections, InsteadOfAndEchoedPair) {
    const Row instead[] = {
        {"Møtet er i Oslo. Nei vent, skriv Bergen i stedet for Oslo.", "Møtet er i Bergen.", 1},
        {"Nei vent, skriv Bergen i stedet for Oslo.", "Nei vent, skriv Bergen i stedet for Oslo.", 0},
        // An instruction whose old value is not in the sentence before stays as spoken.
        {"Møtet er i Oslo. Nei vent, skriv Bergen i stedet for oslo.",
         "Møtet er i Oslo. Nei vent, skriv Bergen i stedet for oslo.", 0},
        {"Møtet er i Oslo. Nei vent, skriv Bergen i stedet for Os.",
         "Møtet er i Oslo. Nei vent, skriv Bergen i stedet for Os.", 0},
        {"Vi tar 3.5. Nei vent, skriv 4.5 i stedet for 3.5.", "Vi tar 4.5.", 1},
        {"Hei.  Hvordan går det?", "Hei. Hvordan går det?", 0},
    };
    expect_rows(instead, apply_instead_of);
    // The two halves must be the same words apart from case. One changed or added word keeps both,
    // and a sentence before them is left alone.
    const Row echoed[] = {
        {"Send den, nei vent, send den.", "Send den.", 1},
        {"Send den, nei vent, slett den.", "Send den, nei vent, slett den.", 0},
        {"Send den, nei vent, send den nå.", "Send den, nei vent, send den nå.", 0},
        {"Ja. Send den, jeg mener, send den.", "Ja. Send den.", 1},
        {"", "", 0},
    };
    expect_rows(echoed, collapse_echoed_pair);
}

TEST(SentenceCorrections, ValueSlotPatterns) {
    const auto& slots = value_corrections();
    // The order of the list is part of what callers rely on: the checks below pick patterns by
    // index, so a wrong size has to end the test first.
    ASSERT_EQ(slots.size(), 5u);
    const auto date = slots[1]->find("3. mai, nei vent, 4. mai");
    ASSERT_TRUE(date.has_value());
    EXPECT_EQ((*date)[1], "4. mai");
    EXPECT_TRUE(slots[0]->is_match("mandag, altså tirsdag"));
    // "altså" links two weekdays as a correction in slot 0, but between two names in slot 4 it
    // does not.
    EXPECT_FALSE(slots[4]->is_match("Per, altså Pål"));
    EXPECT_TRUE(slots[2]->is_match("kl. 14, nei vent, kl. 15"));
}

}  // namespace
}  // namespace sorvi_text::restart
