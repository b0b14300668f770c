/*
 * Runs normalize_typography over whole texts: it trims spaces, reduces runs of marks and blank
 * lines, and capitalises line and sentence starts unless a file name, list dash or abbreviation
 * stands there.
 */
#include <gtest/gtest.h>

#include "sorvi_text/typography.h"
#include "stage_case.h"

namespace sorvi_text::typo {
namespace {

using sorvi_text::testing::TextCase;

TEST(NormalizeTypography, Table) {
    // In a run of marks a stop beats a comma, but "?" beats a later stop: "hva?." gives "Hva?".
    // After "ca." the word "Tre" is lowered while "Oslo" keeps its capital.
    const TextCase cases[] = {
        {"", ""},
        {" \t \n ", ""},
        {", , hei", "Hei"},
        {"Hei , kom hit !", "Hei, kom hit!"},
        {"ja,,, nei", "Ja, nei"},
        {"ferdig,.", "Ferdig."},
        {"hva?.", "Hva?"},
        {"vent...", "Vent."},
        {"linje en \n \n \n \n linje to", "Linje en\n\nLinje to"},
        {"Liste:\n- punkt", "Liste:\n- punkt"},
        {"Liste:\n2. punkt", "Liste:\n2. Punkt"},
        {"Liste:\npunkt", "Liste:\nPunkt"},
        {"Møtet er 17. mai. det går bra", "Møtet er 17. mai. Det går bra"},
        {"Kl. 10 kl. to", "Kl. 10 kl. to"},
        {"ok. rapport.pdf er vedlagt", "Ok. rapport.pdf er vedlagt"},
        {"rapport.pdf er vedlagt", "rapport.pdf er vedlagt"},
        {"Vi tar f.eks. Det", "Vi tar f.eks. det"},
        {"Det koster ca. Tre", "Det koster ca. tre"},
        {"Vi drar ca. Oslo", "Vi drar ca. Oslo"},
        {"Det koster inkl. Det", "Det koster inkl. Det"},
        {"ja! nei? æ", "Ja! Nei? Æ"},
    };
    sorvi_text::testing::expect_each(cases, normalize_typography);
}

}  // namespace
}  // namespace sorvi_text::typo
