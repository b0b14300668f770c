/*
 * Checks that subtitle credits are told from ordinary speech, and that credit sentences are
 * removed from the end of a text but not from its start.
 */
#include "sorvi_text/credits.h"

#include <gtest/gtest.h>

namespace sorvi_text {
namespace {

// After "av" the name must look like one: two capitalised words pass, while lower case or five
// words fail. Signs alone count as a credit, but empty or blank text does not.
TEST(SubtitleCredit, Table) {
    const struct {
        const char* text;
        bool credit;
    } cases[] = {
        {"", false},
        {"   ", false},
        {"...", true},
        {"- ! _ -", true},
        {"Takk for at du så på videoen min.", true},
        {"takk for at dere har sett på", true},
        {"Takk for at du så på!", true},
        {"Abonner på kanalen. Lik og abonner!", true},
        {"Teksting av Nordisk Tekst", true},
        {"Teksting av Nordisk Tekst.", true},
        {"teksting av nordisk tekst", false},
        {"Tekstet av Studio Nord Vest Sør Øst", false},
        {"Tekstet av 2 Studio", true},
        {"Tekst NRK", true},
        {"nrk teksting tv 2", true},
        {"Takk for at du så på huset i går", false},
        {"husk å abonnere på kanalen vår", true},
        {"Jeg liker kanalen", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_subtitle_credit(c.text), c.credit) << '"' << c.text << '"';
}

TEST(SubtitleCredit, StripDropsTrailingCreditSentences) {
    EXPECT_EQ(strip_subtitle_credits("  Takk for at du så på.  "), "");
    // Two credits are taken off the end, one after the other, until an ordinary sentence stops the
    // search.
    EXPECT_EQ(strip_subtitle_credits("Vi sees i morgen. Takk for at du så på. Tekst NRK"), "Vi sees i morgen.");
    EXPECT_EQ(strip_subtitle_credits("Takk for at du så på. Vi sees i morgen."),
              "Takk for at du så på. Vi sees i morgen.");
    EXPECT_EQ(strip_subtitle_credits(""), "");
}

}  // namespace
}  // namespace sorvi_text
