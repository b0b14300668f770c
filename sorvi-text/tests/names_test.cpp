/*
 * Checks that capitalize_names gives known names a capital, sets commas between names that follow
 * each other, and leaves a name alone when "_", "/", "@" or a hyphen joins it to other text.
 */
#include <gtest/gtest.h>

#include "stage_case.h"

#include "sorvi_text/typo.h"

namespace {

using sorvi_text::typo::capitalize_names;

using Case = sorvi_text::testing::TextCase;
using sorvi_text::testing::expect_each;

TEST(ProperNames, BuiltInTable) {
    const std::vector<std::string> no_extra;
    const std::unordered_set<std::string> no_user;
    const Case cases[] = {
        {"møte med kari i skien", "møte med Kari i Skien"},
        {"Skien Porsgrunn Bamble", "Skien, Porsgrunn, Bamble"},
        {"fra skien porsgrunn og larvik tønsberg horten", "fra Skien, Porsgrunn og Larvik, Tønsberg, Horten"},
        {"Oslo Kari", "Oslo Kari"},
        {"x_kari og sti/oslo og oslo@firma", "x_kari og sti/oslo og oslo@firma"},
        {"per og finn", "per og finn"},
        {"jeg bruker outlook og spotify i london", "jeg bruker Outlook og Spotify i London"},
        {"nord-kari", "nord-kari"},
        {"Oslo er fint", "Oslo er fint"},
        {"ingen navn her", "ingen navn her"},
    };
    expect_each(cases, [&](const char* t) { return capitalize_names(t, no_extra, no_user); });
}

TEST(ProperNames, UserWordsAndExtraNames) {
    // A user word blocks the capital that the table gives, so "kari" stays as typed while "ola",
    // not in the set, becomes "Ola".
    const std::unordered_set<std::string> user = {"kari", "nordlys"};
    EXPECT_EQ(capitalize_names("hei kari og ola", {}, user), "hei kari og Ola");
    // Both words are in both lists here, and the extra names win over the user words.
    EXPECT_EQ(capitalize_names("hei kari og nordlys", {"kari", "nordlys"}, user), "hei Kari og Nordlys");
    EXPECT_EQ(capitalize_names("møt bjørnar", {"bjørnar"}, {}), "møt Bjørnar");
}

}  // namespace
