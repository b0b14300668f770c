/*
 * Checks how a transcript becomes numbered, time-stamped lines and how those lines are later
 * searched, quoted and read back. Most cases build their input with repeat_words, so word counts
 * and expected stamps can be worked out by hand. Text goes through build_lines, whose lines feed
 * the quote index and the excerpt, and in the last test go out as plain text and back through the
 * cursor reader. The size is usually asserted before lines are indexed, so a wrong count ends the
 * test there.
 */
#include "sorvi/mote/referat/tekst.h"

#include <gtest/gtest.h>

#include <string>

#include "sorvi_text/near.h"

namespace {

using namespace sorvi::mote::referat;
using sorvi::mote::lagring::next_transcript_line;
using sorvi::mote::lagring::TranscriptCursor;

// Joins n copies with single spaces and puts `end` on each copy, not just the last: (3, "Ja", ".")
// gives "Ja. Ja. Ja.", three sentences, while an empty `end` gives one unbroken run. Zero copies
// give an empty string.
std::string repeat_words(std::size_t n, const char* word = "ord", const char* end = "") {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += word;
        s += end;
    }
    return s;
}

TEST(TranscriptLines, EmptyOrBlankTextGivesNoLines) {
    EXPECT_TRUE(tekst::build_lines("", {}, 60).empty());
    EXPECT_TRUE(tekst::build_lines(" \n\t ", {{0, 1, 3}}, 60).empty());
}

TEST(TranscriptLines, ShortTextIsOneLine) {
    auto lines = tekst::build_lines("Hei alle sammen. Da starter vi.", {}, 60);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].id, "S0001");
    EXPECT_EQ(lines[0].text, "Hei alle sammen. Da starter vi.");
    EXPECT_EQ(lines[0].line, "[S0001 ~00:00] Hei alle sammen. Da starter vi.");
}

TEST(TranscriptLines, LinesCloseAtThirtyFiveWords) {
    // Forty one-word sentences over 400 s without pieces: the second line
    // starts after 35 words, at 400 x 35 / 40 = 350 s.
    auto lines = tekst::build_lines(repeat_words(40, "Ja", "."), {}, 400);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, repeat_words(35, "Ja", "."));
    EXPECT_EQ(lines[1].text, repeat_words(5, "Ja", "."));
    EXPECT_EQ(lines[1].line, "[S0002 ~05:50] " + repeat_words(5, "Ja", "."));
}

TEST(TranscriptLines, LongSentencesAreCutAtEightyWords) {
    // No sentence mark at all: pieces of 80 words, each closing a line.
    auto lines = tekst::build_lines(repeat_words(200), {}, 200);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, repeat_words(80));
    EXPECT_EQ(lines[1].text, repeat_words(80));
    EXPECT_EQ(lines[2].text, repeat_words(40));
    // The second line starts after 80 of 200 words, so at 200 x 80 / 200 = 80 s.
    EXPECT_EQ(lines[1].line.substr(0, 15), "[S0002 ~01:20] ");
    // A sentence of 80 words stays one line.
    EXPECT_EQ(tekst::build_lines(repeat_words(80) + ".", {}, 10).size(), 1u);
}

TEST(TranscriptLines, TimesComeFromTheWordTable) {
    struct Case {
        const char* name;
        TimedPiece piece;
        const char* second_line_time;
    };
    const Case cases[] = {
        {"end before start stamps the start", {30, 10, 40}, "~00:30"},
        {"negative start stamps 0", {-5, 35, 40}, "~00:35"},
    };
    for (const auto& c : cases) {
        // The length is given as 0, so a stamp other than 00:00 can only come from the piece. The
        // second line starts after 35 of the 40 words.
        auto ls = tekst::build_lines(repeat_words(40, "d", "."), {c.piece}, 0);
        ASSERT_EQ(ls.size(), 2u) << c.name;
        EXPECT_NE(ls[1].line.find(c.second_line_time), std::string::npos) << c.name << ": " << ls[1].line;
    }
}

TEST(TranscriptLines, TablePositionFollowsTheShare) {
    // 100 entries, 200 words; the line that starts after 50 words takes entry 25.
    std::string text = repeat_words(50) + ". " + repeat_words(150) + ".";
    auto lines = tekst::build_lines(text, {{0, 100, 100}}, 0);
    // The first sentence closes a line, being over 35 words. The second has 150 words and is cut
    // at 80, so more than two lines may follow; only the second one's stamp matters here.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1].line.substr(0, 15), "[S0002 ~00:25] ");
    // 100 entries and 100 words: entry 50.
    auto even = tekst::build_lines(repeat_words(50) + ". " + repeat_words(50) + ".", {{0, 100, 100}}, 0);
    EXPECT_EQ(even[1].line.substr(0, 15), "[S0002 ~00:50] ");
}

TEST(TranscriptLines, TimeAndIdForms) {
    // 4503.7 s is 75 x 60 + 3.7: the fraction is dropped, not rounded, and minutes run on past 59
    // instead of becoming hours.
    EXPECT_EQ(tekst::format_time(4503.7), "75:03");
    EXPECT_EQ(tekst::format_time(6000), "100:00");
    EXPECT_EQ(tekst::format_time(-3), "00:00");
    EXPECT_EQ(tekst::line_id(1), "S0001");
    EXPECT_EQ(tekst::line_id(9999), "S9999");
    // Four digits are the least width, not a limit, so ids above 9999 grow and do not sort as
    // text.
    EXPECT_EQ(tekst::line_id(10000), "S10000");
}

TEST(TranscriptLines, MarksInsideNumbersSplitNothing) {
    auto lines = tekst::build_lines("Prisen er 3.5 millioner.  Ok  ja.", {}, 10);
    ASSERT_EQ(lines.size(), 1u);
    // A split at the mark in 3.5 would show as "3. 5", since sentences on one line are joined by a
    // space. Runs of spaces shrink to one.
    EXPECT_EQ(lines[0].text, "Prisen er 3.5 millioner. Ok ja.");
}

TEST(FalseBreaks, RejoinsAfterConjunctions) {
    // The list is in lower case. It holds "oslo", yet Oslo must keep its capital below, so being
    // listed is not enough to lose it.
    sorvi_text::testing::ScopedKnownWords known({"møtet", "saken", "da", "det", "oslo"});
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"Vi var enige, og. Det var bra.", "Vi var enige, og det var bra."},
        {"Men. Nå går vi.", "Men nå går vi."},
        {"Hun sa at. Kari kommer.", "Hun sa at Kari kommer."},
        {"og. I morgen", "og. I morgen"},
        {"Og. Nå går vi videre", "Og nå går vi videre"},
        {"fordi. Saken er klar", "fordi saken er klar"},
        {"Ola og. Oslo kommune", "Ola og Oslo kommune"},  // a proper name keeps its capital
    };
    for (const auto& c : cases) EXPECT_EQ(tekst::rejoin_false_breaks(c.in), c.out) << c.in;
}

TEST(NormalisedWords, MarkersHyphensAndQuotesSplit) {
    // The whole marker goes, id and time both, so its digits never count as spoken words.
    EXPECT_EQ(tekst::words("Se [S0012 ~03:25] Kari-Anne sa «ja» til 3,5"),
              (std::vector<std::string>{"se", "kari", "anne", "sa", "ja", "til", "3", "5"}));
    EXPECT_TRUE(tekst::words(" ... ").empty());
    // The space at each end lets a plain substring search match whole words only, also at the
    // edges of the text.
    EXPECT_EQ(tekst::key_of(tekst::words("Vi er enige.")), " vi er enige ");
}

TEST(NormalisedWords, LongestSharedRun) {
    using V = std::vector<std::string>;
    EXPECT_EQ(tekst::longest_shared_run(V{"er", "vi", "enige"}, " da er vi enige om det "), 3u);
    // "vi" must not match inside "vier", which leaves "enige" alone as the longest run.
    EXPECT_EQ(tekst::longest_shared_run(V{"er", "vi", "enige"}, " vier enige "), 1u);
    // Order counts: the key has "er vi" but not "vi er", so no two neighbouring words match.
    EXPECT_EQ(tekst::longest_shared_run(V{"vi", "er", "enige"}, " da er vi enige om det "), 1u);
    EXPECT_EQ(tekst::longest_shared_run(V{"nei"}, " da er vi enige om det "), 0u);
    EXPECT_EQ(tekst::longest_shared_run(V{}, " a "), 0u);
}

TEST(NormalisedWords, QuoteIndexAndExcerpt) {
    // The 35 one-word sentences fill the first line exactly, which pushes the last two sentences
    // together onto the second.
    auto lines = tekst::build_lines(repeat_words(35, "a", ".") + " Vi er enige. Takk.", {}, 60);
    ASSERT_EQ(lines.size(), 2u);
    auto q = QuoteIndex::build(lines);
    ASSERT_EQ(q.line_keys.size(), 2u);
    // A pair joins two neighbouring lines, so a quote that runs across a line break can still be
    // found. Two lines give one pair, and a single line gives none.
    ASSERT_EQ(q.pair_keys.size(), 1u);
    EXPECT_EQ(q.line_keys[1], " vi er enige takk ");
    EXPECT_TRUE(q.pair_keys[0].ends_with(" a a vi er enige takk "));
    EXPECT_EQ(q.full_key, q.pair_keys[0]);
    EXPECT_TRUE(QuoteIndex::build({lines[0]}).pair_keys.empty());
    // Indexes count from 0 and are followed in the order given, with a newline between lines and
    // none at the end.
    EXPECT_EQ(tekst::excerpt(lines, {1, 0}), lines[1].line + "\n" + lines[0].line);
}

TEST(StoredTranscript, ReadsOnlyTranscriptLines) {
    // One input for the odd forms: a CRLF ending, an empty line, a heading, leading spaces, a
    // marker without a time, and a time with hours and no space after the bracket.
    const std::string text =
        "[S0001 ~00:00] Hei alle sammen.\r\n\n# Møte\n  [S0002] Uten tid\n[S0003 ~1:02:03]Tre deler";
    TranscriptCursor c{text};
    std::vector<TranscriptLine> got;
    while (auto l = next_transcript_line(c)) got.push_back(*l);
    ASSERT_EQ(got.size(), 3u);
    // The stored line loses its carriage return, and the one after it its leading spaces, so both
    // equal what a builder would have written.
    EXPECT_EQ(got[0], (TranscriptLine{"S0001", "[S0001 ~00:00] Hei alle sammen.", "Hei alle sammen."}));
    EXPECT_EQ(got[1], (TranscriptLine{"S0002", "[S0002] Uten tid", "Uten tid"}));
    EXPECT_EQ(got[2].text, "Tre deler");
    // Lines written by the builder read back as they were.
    auto built = tekst::build_lines(repeat_words(70, "x", "."), {}, 100);
    std::string stored;
    for (const auto& l : built) stored += l.line + "\n";
    TranscriptCursor again{stored};
    std::vector<TranscriptLine> back;
    while (auto l = next_transcript_line(again)) back.push_back(*l);
    // Compares whole lines, 35 + 35 words in two of them, so id, stamped line and bare text must
    // all survive storage.
    EXPECT_EQ(back, built);
}

}  // namespace
