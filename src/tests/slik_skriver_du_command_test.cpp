/*
 * Exercises the command pair that stores and returns the "slik skriver du" style choices, using
 * the settings behind the fixture's run->host. A set takes a JSON object of style names and writes
 * them into the per-category style rows, and the get builds the four choices again from there.
 * Between the two the tests read the stored settings directly, to see which rows moved and that a
 * refused set leaves the record equal to what it was.
 */
#include "sorvi/text_settings/commands.h"

#include <gtest/gtest.h>

#include "settings_support.h"

using nlohmann::json;
using namespace sorvi::text_settings;
using SlikSkriverDuCommand = settings_test::SettingsFixture;

namespace {

TEST_F(SlikSkriverDuCommand, StoresTheChoicesInTheRowsAndReadsThemBack) {
    ASSERT_TRUE(settings::update_settings(run->host, [](settings::AppSettings& s) {
        // Both seeds must survive the set: chat has no key in the JSON sent below, and annet gets
        // a new style but should keep its level.
        s.sorvi.text.per_category.chat.style = TextStyle::Formell;
        s.sorvi.text.per_category.annet.level = TextLevel::L2;
    }));
    auto set = set_slik_skriver_du_command(
        run->host, json{{"meldinger", "helt_uformell"}, {"jobbchat", "uformell"}, {"epost", "formell"},
                        {"ki_og_andre", "noytral"}});
    ASSERT_TRUE(set) << set.error();

    const auto stored = settings::get_settings(run->host).sorvi.text;
    EXPECT_TRUE(stored.slik_skriver_du_valgt);
    EXPECT_EQ(stored.per_category.meldinger.style, TextStyle::HeltUformell);
    // The ki_og_andre choice lands in the annet row: style becomes Noytral, the seeded L2 stays
    // beside it and the third field remains unset.
    EXPECT_EQ(stored.per_category.annet, (CategoryOverride{TextLevel::L2, TextStyle::Noytral, std::nullopt}));
    EXPECT_EQ(stored.per_category.chat.style, TextStyle::Formell);
    auto got = get_slik_skriver_du_command(run->host);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (SlikSkriverDu{TextStyle::HeltUformell, TextStyle::Uformell, TextStyle::Formell,
                                   TextStyle::Noytral}));
}

TEST_F(SlikSkriverDuCommand, RefusedChoicesStoreNothing) {
    // Taken once, before the loop, so a write by the first case would show in the second as well.
    const auto before = settings::get_settings(run->host);
    const std::pair<json, const char*> cases[] = {
        {json{{"meldinger", "noytral"}, {"jobbchat", "noytral"}, {"epost", "helt_uformell"}, {"ki_og_andre", "noytral"}},
         "helt_uformell is only for meldinger, not epost"},
        {json{{"meldinger", "noytral"}, {"jobbchat", "noytral"}, {"epost", "noytral"}}, "missing field `ki_og_andre`"},
    };
    for (const auto& [choices, message] : cases) {
        auto r = set_slik_skriver_du_command(run->host, choices);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), message);
        EXPECT_EQ(settings::get_settings(run->host), before);
    }
}

}  // namespace
