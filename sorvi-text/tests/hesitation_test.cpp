/*
 * Checks the removal of hesitation sounds and the commas around them, in the general form and in
 * the one that runs before spoken numbers are rendered. The two differ over units: "mm" can be a
 * sound or a measure. has_hesitation answers only whether such a sound is present. Removal does
 * not restore capitals, so a sentence may come out starting in lower case.
 */
#include <gtest/gtest.h>

#include "stage_case.h"

#include "sorvi_text/clean.h"
#include "sorvi_text/token_tests.h"

namespace {

using sorvi_text::clean::has_hesitation;
using sorvi_text::clean::remove_hesitations;

using Case = sorvi_text::testing::TextCase;
using sorvi_text::testing::expect_each;

TEST(Hesitation, Removal) {
    // Commas depend on the neighbours: "vi, eh, jeg tror" keeps one, "på, eh, mandag" loses both.
    // A lone "m" goes only when set off, so "ja, m, greit" changes and "jeg m skal" does not.
    const Case cases[] = {
        // commas around a sound between two words
        {"vi, eh, jeg tror", "vi, jeg tror"},
        {"jeg tror, eh, jeg", "jeg tror jeg"},
        {"på, eh, mandag", "på mandag"},
        {"møtet, eh, kunden sa", "møtet, kunden sa"},
        {"ja, eh, ja", "ja, ja"},
        {"ja, m, greit", "ja greit"},
        {"a, eh, b, eh, c", "a b c"},
        {"kommer du spørsmålstegn, eh, jeg venter", "kommer du spørsmålstegn jeg venter"},
        // chains, sentence starts, anywhere
        {"det var eh-eh-m bra", "det var bra"},
        {"Eh, jeg kommer.", "jeg kommer."},
        {"Eh. Øh. Jeg kommer", "Jeg kommer"},
        {"Ja.\nEhm jeg kommer", "Ja.\njeg kommer"},
        {"jeg skal eh se", "jeg skal se"},
        {"det var alt, eh.", "det var alt."},
        {"eh, hm...", ".."},
        // what stays
        {"2 mm", "2 mm"},
        {"kl. 3, eh", "kl. 3, eh"},
        {"en ehm-lyd", "en ehm-lyd"},
        {"jeg m skal", "jeg m skal"},
        {"en eeeeeeeh lyd", "en eeeeeeeh lyd"},
        {"helt vanlig tekst", "helt vanlig tekst"},
        // nothing but a sound
        {"Ehm.", ""},
        {"Eh, eh.", ""},
    };
    expect_each(cases, remove_hesitations);
}

// Before the numbers are rendered a unit stays after a number word as
// after digits; every other sound goes as always.
TEST(Hesitation, RemovalBeforeTheNumbers) {
    const Case cases[] = {
        {"skruen er fem mm lang", "skruen er fem mm lang"},
        {"skruen er 5 mm lang", "skruen er 5 mm lang"},
        {"fire sju eh tre tre", "fire sju tre tre"},
        {"fire sju, eh, tre", "fire sju tre"},
        {"det var mm bra", "det var bra"},
        {"jeg kommer eh komma men", "jeg kommer komma men"},
    };
    expect_each(cases, sorvi_text::clean::remove_hesitations_before_numbers);
    // The contrast that makes the order matter: the general form sees no digit before "mm" and
    // drops the unit, leaving "fem lang".
    EXPECT_EQ(remove_hesitations("skruen er fem mm lang"), "skruen er fem lang");
}

TEST(Hesitation, Gate) {
    EXPECT_TRUE(has_hesitation("jeg eh tror"));
    EXPECT_TRUE(has_hesitation("ja, m, greit"));
    EXPECT_TRUE(has_hesitation("Ehmm."));
    EXPECT_FALSE(has_hesitation("eeeeeeeh"));  // longer than 6 bytes
    EXPECT_FALSE(has_hesitation("hemmelig ehmer"));
    EXPECT_FALSE(has_hesitation(""));
}

// Letters outside ASCII count as well, so "ø" must pass; a plain byte test for a to z would miss
// it.
TEST(Hesitation, HasAlphanumeric) {
    EXPECT_TRUE(sorvi_text::tokens::has_alphanumeric("..a"));
    EXPECT_TRUE(sorvi_text::tokens::has_alphanumeric("ø"));
    EXPECT_TRUE(sorvi_text::tokens::has_alphanumeric("3"));
    EXPECT_FALSE(sorvi_text::tokens::has_alphanumeric(".. !"));
    EXPECT_FALSE(sorvi_text::tokens::has_alphanumeric(""));
}

}  // namespace
