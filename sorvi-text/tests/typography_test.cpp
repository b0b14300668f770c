/*
 * Checks the typographic rules for written Norwegian, each as a function from text to text, along
 * with the line tests for lists, greetings and sign-offs. Most tables hold rows that change beside
 * rows that must come back untouched, and the latter mark the limits of a rule. The rules are
 * called one at a time here, so a row shows a rule's own result and may look unfinished, for
 * instance with a small first letter.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include "sorvi_text/layout.h"
#include "sorvi_text/pipeline/rules.h"

namespace sorvi_text::pipeline {
namespace {

struct Case {
    std::string in;
    std::string out;
};

// Serves rules that take the text alone; tests whose rule needs more arguments loop over their own
// table.
template <class F>
void expect_cases(F rule, std::initializer_list<Case> cases) {
    for (const auto& c : cases) EXPECT_EQ(rule(c.in), c.out) << c.in;
}

// The second argument picks the quotation marks: 1 turns straight quotes into « » and ‘ ’, and 0
// turns those back into straight ones. Dashes become a spaced en dash either way. A quotation that
// runs over a line break is left as it is.
TEST(Typography, QuotesAndDashes) {
    const Case letter[] = {
        {"sa \"ja\" til", "sa «ja» til"},
        {"a - b", "a – b"},
        {"a—b", "a – b"},
        {"a -- b", "a – b"},
        {"\"hun sa 'nei' da\"", "«hun sa ‘nei’ da»"},
        {"\"åpen\nlinje\"", "\"åpen\nlinje\""},
    };
    for (const auto& c : letter) EXPECT_EQ(quotes_and_dashes(c.in, 1), c.out) << c.in;
    const Case plain[] = {
        {"«ja»", "\"ja\""},
        {"‘x’", "'x'"},
        {"a - b", "a – b"},
        {"a — b", "a – b"},
    };
    for (const auto& c : plain) EXPECT_EQ(quotes_and_dashes(c.in, 0), c.out) << c.in;
}

TEST(Typography, Abbreviations) {
    // The capital of the first letter survives but later ones do not, so "BL A" becomes "Bl.a.".
    // Not just any two letters qualify: "o s" stays.
    expect_cases(letter_pair_abbreviations, {
        {"bl a", "bl.a."}, {"F eks", "F.eks."}, {"t o", "t.o."}, {"o s", "o s"},
        {"m. fl.", "m.fl."}, {"BL A", "Bl.a."},
    });
    // An abbreviation that already has its period gets no second one, and "ca" at the start of
    // "cabin" is no match.
    expect_cases(single_abbreviations, {{"ca 5", "ca. 5"}, {"ca. 5", "ca. 5"}, {"mvh", "mvh"}, {"osv", "osv."}, {"cabin", "cabin"}});
}

// A capital is kept where a sentence or a new line begins, as after "Slutt." or "Hei:". The
// periods in "3. Mai" and "kl. Fredag" end no sentence, so the word after them is lowered.
TEST(Typography, CalendarWordsInLowerCase) {
    expect_cases(calendar_words_lower, {
        {"Møte på Mandag", "Møte på mandag"},
        {"Slutt. Mandag passer", "Slutt. Mandag passer"},
        {"den 3. Mai", "den 3. mai"},
        {"kl. Fredag", "kl. fredag"},
        {"Mandag passer", "mandag passer"},  // the first letter gets its capital later
        {"Hei:\nMandag", "Hei:\nMandag"},
        {"vi snakker Norsk", "vi snakker norsk"},
        {"møt vår Daglig Leder i Påsken", "møt vår daglig leder i påsken"},
        {"ring Rørleggeren på Tysdag", "ring rørleggeren på tysdag"},
        {"vi ansetter en Direktør", "vi ansetter en Direktør"},  // not one of the words
        {"på mandag", "på mandag"},
    });
    // 86 words, longest first, then in byte order: «Daglig Leder» matches whole.
    const Pattern& p = calendar_title_words();
    // Counting the bars counts the words, since 86 alternatives have 85 bars between them; adding
    // a word to the list means raising this number.
    EXPECT_EQ(std::count(p.source().begin(), p.source().end(), '|'), 85);
    // The order matters because alternation takes the first alternative that fits, so a short word
    // placed before a longer one starting the same way could win too early.
    EXPECT_TRUE(p.source().starts_with(R"(\b(Regnskapsføreren|Prosjektlederen|)"));
    for (const char* whole : {"Daglig Leder", "Daglig leder", "Mandag"}) {
        const auto m = p.find(std::string("en ") + whole);
        ASSERT_TRUE(m) << whole;
        EXPECT_EQ((*m)[0], whole);
    }
    // The pattern is case-sensitive, so words already in lower case are not matched at all.
    EXPECT_FALSE(p.is_match("mandag"));
}

// With unpunctuated input a plain last line gets a period at kind 2. Punctuated input gets one
// only if an earlier sentence has its mark, and not after a dangling "og". Existing marks, a
// closing quote and a trailing U+E000 placeholder block the period, and in the letter the
// signature "Kari.." loses both of its periods.
TEST(Typography, ClosingStop) {
    const struct {
        std::string in;
        std::uint8_t kind;
        bool unpunctuated;
        std::string out;
    } cases[] = {
        {"Hva?", 1, false, "Hva?"},
        {"Liste:", 1, false, "Liste:"},
        {"«sitat»", 1, false, "«sitat»"},
        {"vent \xEE\x80\x80", 1, true, "vent \xEE\x80\x80"},
        {"dette er fint", 2, true, "dette er fint."},
        {"Handleliste:\n- melk", 2, true, "Handleliste:\n- melk"},  // ends with a list line
        {"Det går bra. Vi ses i morgen", 2, false, "Det går bra. Vi ses i morgen."},
        {"Jeg kommer i morgen", 2, false, "Jeg kommer i morgen"},  // punctuated input without a mark
        {"Det går bra. Vi ses i morgen og", 2, false, "Det går bra. Vi ses i morgen og"},
        {"Takk.\n\nMed vennlig hilsen\nKari..", 1, false, "Takk.\n\nMed vennlig hilsen\nKari"},
        {"Hei Kari", 1, true, "Hei Kari"},
        {"Hei Kari", 2, true, "Hei Kari."},
    };
    for (const auto& c : cases) EXPECT_EQ(closing_stop(c.in, c.kind, c.unpunctuated), c.out) << c.in;
}

// The last line is left alone in each row; closing it is the task of closing_stop. Greetings,
// sign-offs and headings above a list get no period either.
TEST(Typography, LineStops) {
    expect_cases(line_stops, {
        {"hei Kari\ndette er fint\nha det", "hei Kari.\ndette er fint.\nha det"},  // "hei" is no greeting word
        {"Hei Kari\ndette er fint\nha det", "Hei Kari\ndette er fint.\nha det"},
        {"Handleliste\n- melk\n- brød", "Handleliste\n- melk\n- brød"},
        {"takk\n\nHilsen\nKari", "takk.\n\nHilsen\nKari"},
        {"ja,\nnei", "ja,\nnei"},
    });
}

// A comma at a line end is dropped after a greeting, and becomes a period where the next line
// starts with a capital or a blank line follows. Before a small letter, as in "og så,", the
// sentence goes on and the comma stays, and list lines are not touched.
TEST(Typography, LineCommas) {
    expect_cases(line_commas, {
        {"Hei Kari,\nTakk for sist", "Hei Kari\nTakk for sist"},
        {"Takk for sist,\nVi ses", "Takk for sist.\nVi ses"},
        {"Takk for sist,\n\nvi ses", "Takk for sist.\n\nVi ses"},
        {"og så,\nvidere", "og så,\nvidere"},
        {"- melk,\nBrød", "- melk,\nBrød"},
        {"ingen linjeskift,", "ingen linjeskift,"},
    });
}

// The sign-off is moved to a paragraph of its own with the name on the line below, and the text
// before it is closed with a period unless it already has a mark such as "!". "hilsen" in the
// middle of a sentence does not count.
TEST(Typography, SignoffLayout) {
    expect_cases(signoff_layout, {
        {"Takk for sist Med vennlig hilsen\nTeam Nord", "Takk for sist.\n\nMed vennlig hilsen\nTeam Nord"},
        {"mvh Nord", "Mvh.\nNord"},
        {"Vi ses!\n\nhilsen Kari", "Vi ses!\n\nHilsen\nKari"},
        {"Takk,\n\nMVH.\nOla Nordmann", "Takk.\n\nMvh.\nOla Nordmann"},
        {"ingen hilsen her", "ingen hilsen her"},
    });
}

TEST(LayoutLines, ListGreetingAndStopTests) {
    using namespace layout;
    for (const char* l : {"- melk", "12. melk", "12"}) EXPECT_TRUE(is_list_line(l)) << l;
    for (const char* l : {". melk", "", "1a. melk", "-melk"}) EXPECT_FALSE(is_list_line(l)) << l;
    // This looks at the last line of a text with at least one line break. An empty last line
    // counts as well, although is_list_line refuses an empty string, and "- melk" without a break
    // does not.
    EXPECT_TRUE(ends_with_list_line("Handleliste:\n2. brød"));
    EXPECT_TRUE(ends_with_list_line("tekst\n"));
    EXPECT_FALSE(ends_with_list_line("- melk"));
    for (const char* g : {"Hei, Kari", "Hei alle sammen", "Hei Kari og mamma", "Kjære kollegaer"})
        EXPECT_TRUE(is_greeting_line(g)) << g;
    for (const char* g : {"Hei kari", "Hei, Kari.", "hei Kari", "Hei Kari,"}) EXPECT_FALSE(is_greeting_line(g)) << g;
    EXPECT_FALSE(wants_stop(""));
    // A greeting that runs on in the same line wants no stop, but a full greeting line with text
    // below it does.
    EXPECT_FALSE(wants_stop("Hei Kari, takk for sist"));
    EXPECT_TRUE(wants_stop("Hei Kari\nTakk for sist"));
    EXPECT_FALSE(wants_stop("Hei\nTakk for sist"));
    EXPECT_TRUE(wants_stop("Hei på deg\nTakk for sist"));
    EXPECT_TRUE(wants_stop("Det går bra. Vi ses kl"));
    // Different short forms end up as the same "Mvh.", whatever their case or closing period.
    EXPECT_EQ(normalize_signoff("MVH."), "Mvh.");
    EXPECT_EQ(normalize_signoff("mdh"), "Mvh.");
    EXPECT_EQ(normalize_signoff("hilsen"), "Hilsen");
}

}  // namespace
}  // namespace sorvi_text::pipeline
