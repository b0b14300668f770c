/*
 * Checks how dictated Norwegian number words become digits, at two levels. Whole texts go through
 * render_numbers with a style, where the words around a number decide whether it is rewritten and
 * in what form. Below that, parse_number classifies a single written word, and group_terms adds a
 * list of already classified terms up into numbers. The three tests on whole texts show which
 * numbers stay in words; the parser test shows the values and flags by themselves, so a failure
 * there points at the arithmetic rather than at the wording rules.
 */
#include <gtest/gtest.h>

#include "sorvi_text/numbers/parse.h"
#include "sorvi_text/numbers/render.h"
#include "stage_case.h"

namespace sorvi_text::numbers {
namespace {

// The default style gives what the tables expect: a period in clock times ("kl. 03.30"), an
// ordinary space between thousands ("20 000") and no grouping of four digits ("2500").
NumberStyle plain_style() { return NumberStyle{}; }

// A small number alone stays a word ("tolv"), while 13 and up turns into digits. A measure after
// it or a label before it brings digits for small ones too, as in "5 kroner" and "side 3".
// Multipliers build up in steps: "to millioner fem hundre tusen" is 2 × 1 000 000 + 5 × 100 × 1000
// = 2 500 000, whereas "nitten åttifire" sets 19 and 84 side by side as 1984.
TEST(SpokenNumbers, DigitsWhereWrittenNorwegianUsesThem) {
    // Several rows come in pairs that mark a limit. Three single digits in a row join to "456" but
    // two stay words; "klokka tre tretti" is a time, but "klokka tretti" is left alone since 30 is
    // no hour; "tre komma" without a decimal after it keeps its comma word.
    const sorvi_text::testing::TextCase cases[] = {
        {"vi var tolv", "vi var tolv"},
        {"vi var tretten", "vi var 13"},
        {"det koster fem kroner", "det koster 5 kroner"},
        {"det koster kr fem", "det koster kr 5"},
        {"se side tre", "se side 3"},
        {"en bil og ett hus og hundre ting og tusen takk", "en bil og ett hus og hundre ting og tusen takk"},
        {"en million", "en million"},
        {"to millioner", "2 millioner"},
        {"tre millioner kroner", "3 millioner kroner"},
        {"to millioner fem hundre tusen", "2 500 000"},
        {"tjue tusen", "20 000"},
        {"to tusen fem hundre", "2500"},
        {"nitten åttifire kroner", "1984 kroner"},
        {"femte mai", "5. mai"},
        {"femte Mai", "5. mai"},
        {"trettiførste mai og femte i mai", "31. mai og femte i mai"},
        {"klokka tre", "klokka tre"},
        {"klokka tre tretti", "kl. 03.30"},
        {"klokken fjorten", "kl. 14"},
        {"klokka tretti", "klokka tretti"},
        {"tre komma fire fem", "3,45"},
        {"tre komma fjorten", "3,14"},
        {"tre punkt fem", "3.5"},
        {"tre komma", "tre komma"},
        {"fire fem seks", "456"},
        {"fire fem", "fire fem"},
        {"fire og fem seks", "fire og fem seks"},
        {"to og en halv million", "2,5 millioner"},
        {"tre og en halv milliard", "3,5 milliarder"},
        {"en liter melk", "1 liter melk"},
        {"en krone", "en krone"},
        {"kroner femti", "kr 50"},
        {"tohundreogfemti gjester", "250 gjester"},
        {"tjue Kroner", "20 Kroner"},
        {"femten-tallet", "femten-tallet"},
        {"vi var tretten.", "vi var 13."},          // the word walk drops the trailing period from the token
        {"kl. tre tretti", "kl. 03.30"},           // and keeps the one of "kl."
        {"ingen tall her", "ingen tall her"},
        {"", ""},
    };
    sorvi_text::testing::expect_each(cases, [](const char* t) { return render::render_numbers(t, plain_style()); });
}

// An "og" can add or separate, and the sizes on both sides decide. "fem og tjue" is 5 + 20 = 25,
// but "ti og tjue" is two numbers, 10 and 20. "hundre og tjuefem tusen" is (100 + 25) × 1000 = 125
// 000, while "fem hundre og seks hundre" has a second "hundre" and so splits into 500 and 600.
TEST(SpokenNumbers, TwoNumbersJoinedByOgEllerOrTil) {
    const sorvi_text::testing::TextCase cases[] = {
        // An "og" no number takes stays between the two numbers.
        {"mellom tjue og tretti personer", "mellom 20 og 30 personer"},
        {"tjuefem og tretti", "25 og 30"},
        {"hundre og tjue og tretti", "120 og 30"},
        // The older order is a unit word before a tens word, never 10 to 19.
        {"mellom femten og tjue kilo", "mellom 15 og 20 kilo"},
        {"fem og tjue kroner", "25 kroner"},
        {"nitten hundre og tretti", "1930"},
        // A pair is written alike, the measure after it counting for both.
        {"tre og fire kroner", "3 og 4 kroner"},
        {"ti og tjue kroner", "10 og 20 kroner"},
        {"to eller tre liter", "2 eller 3 liter"},
        {"side tre eller fire", "side 3 eller 4"},
        {"fem og seks personer", "fem og seks personer"},
        {"fra to til tre uker", "fra to til tre uker"},
        {"en til to liter", "en til 2 liter"},
        // A lone scale word pairs too; a word after "og" that counts the scale again is a number of its own.
        {"mellom nitti og hundre år", "mellom 90 og 100 år"},
        {"mellom hundre og to hundre gjester", "mellom 100 og 200 gjester"},
        {"fem hundre og seks hundre kroner", "500 og 600 kroner"},
        {"to tusen og tre tusen kroner", "2000 og 3000 kroner"},
        {"hundre og tjuefem tusen", "125 000"},
        {"tusen og fem hundre kroner", "1500 kroner"},
        {"totusen og to hundre kroner", "2200 kroner"},
        // A clock time takes no minute across an "og".
        {"klokka ti og tretti", "klokka ti og tretti"},
    };
    sorvi_text::testing::expect_each(cases, [](const char* t) { return render::render_numbers(t, plain_style()); });
}

// One style object is changed step by step, so each expectation also depends on the settings made
// above it; moving a line changes what is tested.
TEST(SpokenNumbers, StyleAndLabels) {
    NumberStyle style;
    style.time_colon = true;
    EXPECT_EQ(render::render_numbers("klokka tre tretti", style), "kl. 03:30");
    // From here on the thousands are separated by a no-break space, which keeps a number from
    // being broken across lines.
    style.space = U'\u00A0';
    EXPECT_EQ(render::render_numbers("tjue tusen", style), "20\u00A0000");
    // Grouping four digits uses the separator set above, so 2500 becomes 2, no-break space, 500.
    style.group_four_digits = true;
    EXPECT_EQ(render::render_numbers("to tusen fem hundre", style), "2\u00A0500");
    // A number spoken as two pairs, 19 and 84, reads as a year and stays ungrouped even with
    // four-digit grouping on.
    EXPECT_EQ(render::render_numbers("nitten åttifire", style), "1984");
    // A lone "en" after a label: a numeral at a sentence start or before a small word.
    EXPECT_EQ(render::render_numbers("Side en er klar", plain_style()), "Side 1 er klar");
    // The end of the text after "en" also lets it count as a numeral.
    EXPECT_EQ(render::render_numbers("vi leser side en", plain_style()), "vi leser side 1");
    // "en sammen" follows a label in this row and the next, yet "del en" stays in words where
    // "side en" becomes "side 1", so the label matters as well as the word after.
    EXPECT_EQ(render::render_numbers("vi tar del en sammen", plain_style()), "vi tar del en sammen");
    EXPECT_EQ(render::render_numbers("se på side en sammen", plain_style()), "se på side 1 sammen");
}

// The flag is true for round tens such as 20 and 60, and for compounds spoken in the manner of
// years. It follows the wording and not the size: "tjuetjue" (2020) has it, "totusenogtjuefire"
// (2024) does not.
TEST(NumberParsing, ComposedWordsAndGroups) {
    using parse::NumberKind;
    // An empty expected value means the word must be refused, as with "tifem", where a unit
    // follows 10, or "tjue en", which holds a space.
    const struct {
        const char* word;
        std::optional<parse::ParsedNumber> expected;
    } cases[] = {
        {"tohundreogfemti", parse::ParsedNumber{NumberKind::Compound, false, 250}},
        {"totusenogtjuefire", parse::ParsedNumber{NumberKind::Compound, false, 2024}},
        {"hundreogfemti", parse::ParsedNumber{NumberKind::Compound, false, 150}},
        {"nittenåttifem", parse::ParsedNumber{NumberKind::Compound, true, 1985}},
        {"nittenfemogåtti", parse::ParsedNumber{NumberKind::Compound, true, 1985}},
        {"tjuetjue", parse::ParsedNumber{NumberKind::Compound, true, 2020}},
        {"nittenhundre", parse::ParsedNumber{NumberKind::Compound, true, 1900}},
        {"tjueen", parse::ParsedNumber{NumberKind::Number, false, 21}},
        {"Tjueen", parse::ParsedNumber{NumberKind::Number, false, 21}},
        {"enogtjue", parse::ParsedNumber{NumberKind::Number, false, 21}},
        {"tjue", parse::ParsedNumber{NumberKind::Number, true, 20}},
        {"en", parse::ParsedNumber{NumberKind::Number, false, 1}},
        {"ett", parse::ParsedNumber{NumberKind::Number, false, 1}},
        {"null", parse::ParsedNumber{NumberKind::Number, false, 0}},
        {"seksti", parse::ParsedNumber{NumberKind::Number, true, 60}},
        {"femti", parse::ParsedNumber{NumberKind::Number, true, 50}},
        {"hundre", parse::ParsedNumber{NumberKind::Scale, false, 100}},
        {"tusen", parse::ParsedNumber{NumberKind::Scale, false, 1000}},
        {"millioner", parse::ParsedNumber{NumberKind::Scale, false, 1000000}},
        {"første", parse::ParsedNumber{NumberKind::Ordinal, false, 1}},
        {"tjueførste", parse::ParsedNumber{NumberKind::Ordinal, false, 21}},
        {"og", parse::ParsedNumber{NumberKind::And, false, 0}},
        {"tjue en", std::nullopt},
        {"tusentusen", std::nullopt},
        {"femhundreogførste", std::nullopt},
        {"tifem", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse::parse_number(c.word);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.word;
        // Rows that expect a refusal arrive here without a value, so the fields may be read only
        // inside this check.
        if (got) {
            EXPECT_EQ(got->kind, c.expected->kind) << c.word;
            EXPECT_EQ(got->value, c.expected->value) << c.word;
            EXPECT_EQ(got->flag, c.expected->flag) << c.word;
        }
    }
    using T = parse::Term;
    // The running sum is 2 × 1 000 000, then 5 × 100 × 1000, then 4, which makes 2 500 004 from
    // six terms. The last 5 finds the units place taken by the 4 and opens a group of its own.
    const T terms[] = {{T::Kind::Word, 2}, {T::Kind::Scale, 1000000}, {T::Kind::Word, 5}, {T::Kind::Scale, 100},
                       {T::Kind::Scale, 1000}, {T::Kind::Word, 4}, {T::Kind::Word, 5}};
    const auto groups = parse::group_terms(terms);
    // The size is asserted, not just expected, because the lines below index into the result.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].value, 2'500'004u);  // to millioner fem hundre tusen fire
    EXPECT_EQ(groups[0].consumed, 6u);
    EXPECT_TRUE(groups[0].scaled);
    EXPECT_EQ(groups[1].value, 5u);
    EXPECT_TRUE(groups[1].one_digit);
    // A term no number takes lies between two groups.
    const T pair[] = {{T::Kind::Word, 20, true}, {T::Kind::And}, {T::Kind::Word, 30, true}};
    // 20 and 30 cannot be added, so the "og" at index 1 belongs to neither group: they start at 0
    // and 2, and a caller can tell from the gap that a term was left over.
    const auto two = parse::group_terms(pair);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].first, 0u);
    EXPECT_EQ(two[1].first, 2u);
    EXPECT_EQ(two[1].value, 30u);
}

}  // namespace
}  // namespace sorvi_text::numbers
