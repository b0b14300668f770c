/*
 * Tests how render_units writes times, amounts, phone numbers, dates and units in running text,
 * first with one style over a table, then with single style switches turned on. The helpers
 * format_grouped and group_digits and the national id check, whose outcome decides how an 11-digit
 * run is laid out, are tested on their own.
 */
#include <gtest/gtest.h>

#include "sorvi_text/numbers/render.h"

namespace {

using sorvi_text::NumberStyle;
using sorvi_text::numbers::render::format_grouped;
using sorvi_text::numbers::render::group_digits;
using sorvi_text::numbers::render::render_units;

const char* NBSP = "\u00a0";

// The expected text is an owning string because nb() returns a temporary; a const char* into it
// would dangle.
struct Case {
    const char* input;
    std::string expected;
};

// Makes no-break spaces visible in the table: each "_" becomes NBSP, which is two bytes in UTF-8
// and so is appended as a string.
std::string nb(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '_') out += NBSP;
        else out += c;
    }
    return out;
}

// Changes only the space; 0xA0 is the same character as NBSP above, and the two must stay equal
// for the table to hold.
NumberStyle laid_out() {
    NumberStyle s;
    s.space = 0xA0;
    return s;
}

TEST(NumberRender, DefaultStyleTable) {
    // "_" stands for the style's no-break space.
    const Case cases[] = {
        {"Klokka 8 i dag", "kl. 8 i dag"},
        {"klokken 8:30", "kl. 8.30"},
        {"klokken 14.05", "kl. 14.05"},
        {"12000 kroner", nb("12_000 kroner")},
        {"1500000kr", nb("1_500_000kr")},
        {"1234 kr", nb("1_234 kr")},
        {"999 kr", "999 kr"},
        {"ring 81549300", "ring 815 49 300"},
        {"ring 815 49 300", "ring 815 49 300"},
        {"ring 8154 9300", "ring 8154 9300"},
        {"ring 22334455", "ring 22 33 44 55"},
        {"ring 22 33 44 55", "ring 22 33 44 55"},
        {"ring 2233 4455", "ring 2233 4455"},
        {"123456789", "123 456 789"},
        {"123 456 789", "123 456 789"},
        {"nummer 01010100050", "nummer 01010100050"},
        {"nummer 12345678901", "nummer 1234 56 78901"},
        {"2024", "2024"},
        {"100000", nb("100_000")},
        {"12345", nb("12_345")},
        {"mp3 og 3.14 og 10:30", "mp3 og 3.14 og 10:30"},
        // A sentence's closing mark is no part of the number.
        {"ring 47302568.", "ring 47 30 25 68."},
        {"ring 81549300.", "ring 815 49 300."},
        {"Det kostet 125000.", nb("Det kostet 125_000.")},
        {"org nummer 123456789.", "org.nr. 123 456 789."},
        {"ring 47302568, eller 22334455!", "ring 47 30 25 68, eller 22 33 44 55!"},
        {"3.14159 og 12345,5 og 1.000.000", "3.14159 og 12345,5 og 1.000.000"},
        {"5 prosent", nb("5_%")},
        {"5 pst.", nb("5_%")},
        {"5%", nb("5_%")},
        {"til 3.4", "til 3.4."},
        {"til 3.4.2024", "til 3.4.2024"},
        {"til 32.4", "til 32.4"},
        {"fredag 12.6 passer", "fredag 12.6. passer"},
        {"eks moms", "eks. moms"},
        {"EKS. MOMS", "eks. moms"},
        {"org nummer 123456789", "org.nr. 123 456 789"},
        {"5 kilo", "5 kg"},
        {"5 kilogram", "5 kg"},
        {"2 desiliter og 3 kilometer", "2 dl og 3 km"},
        {"5 Kilo", "5 Kilo"},
        {"5 tonn", "5 tonn"},
        // Too large for step 2; the digit-run rule still groups it.
        {"99999999999999999999999 kroner", nb("99_999_999_999_999_999_999_999 kroner")},
        {"", ""},
    };
    // A bare four-digit number such as 2024 stays whole, but "1234 kr" is grouped because a unit
    // follows. Phone numbers and nine-digit numbers get ordinary spaces even in this style.
    // "01010100050" passes the national id check and is left whole, while "12345678901" fails it
    // and is split 4-2-5. "til 3.4" reads as a date and gains a stop; "til 32.4" does not, as no
    // month has a day 32.
    for (const auto& c : cases) EXPECT_EQ(render_units(c.input, laid_out()), c.expected) << c.input;
}

TEST(NumberRender, StyleSwitches) {
    NumberStyle plain;  // ordinary space
    EXPECT_EQ(render_units("100000 og 5 prosent", plain), "100 000 og 5 %");

    // Each style is a fresh copy of the plain one, so only one switch differs from the defaults at
    // a time.
    NumberStyle words = plain;
    words.percent_as_word = true;
    EXPECT_EQ(render_units("5% og 7 pst.", words), "5 prosent og 7 prosent");

    NumberStyle colon = plain;
    colon.time_colon = true;
    EXPECT_EQ(render_units("klokken 14.05 og kl. 9.15", colon), "kl. 14:05 og kl. 9:15");

    NumberStyle three = plain;
    three.phone_three_two_three = true;
    // This switch also regroups a number already spaced in pairs, which the default style leaves
    // as typed.
    EXPECT_EQ(render_units("22 33 44 55", three), "223 34 455");
    EXPECT_EQ(render_units("22334455", three), "223 34 455");
}

TEST(NumberRender, Grouping) {
    EXPECT_EQ(format_grouped(1234567, U' '), "1 234 567");
    EXPECT_EQ(format_grouped(0, U' '), "0");
    EXPECT_EQ(format_grouped(999, U' '), "999");
    EXPECT_EQ(format_grouped(1000, 0xA0), "1\u00a0000");
    EXPECT_EQ(group_digits("", 0, U' '), "");
    // Groups of three count from the right, so "12345" splits after two digits. The next case has
    // a length divisible by three and must not begin with a separator.
    EXPECT_EQ(group_digits("12345", 5, U'.'), "12.345");
    EXPECT_EQ(group_digits("123456", 6, U' '), "123 456");
}

TEST(NumberRender, NationalIdCheck) {
    EXPECT_TRUE(sorvi_text::is_valid_national_id("01010100050"));
    // Differs from the valid number in its last digit only, so the digits themselves are checked
    // and not just their count.
    EXPECT_FALSE(sorvi_text::is_valid_national_id("01010100051"));
    EXPECT_FALSE(sorvi_text::is_valid_national_id("12345678901"));
    EXPECT_FALSE(sorvi_text::is_valid_national_id("0101010005"));
    EXPECT_FALSE(sorvi_text::is_valid_national_id("0101010005x"));
}

}  // namespace
