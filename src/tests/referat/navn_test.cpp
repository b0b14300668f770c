#include "sorvi/mote/referat/navn.h"

#include <gtest/gtest.h>

#include "sorvi_text/near.h"

namespace {

using namespace sorvi::mote::referat;
using namespace sorvi::mote::referat::navn;

TranscriptLine line(const std::string& text, const std::string& id = "S0042") {
    return {id, "[" + id + " ~01:00] " + text, text};
}

TEST(NameKeys, KeysCodesAndSplits) {
    EXPECT_EQ(name_key("Øystein"), "oystein");
    EXPECT_EQ(name_key("Kari-Anne Sæther"), "kariannesaether");
    EXPECT_EQ(name_key("Tromsø kommune"), "tromsokommune");
    EXPECT_EQ(name_key("Þórðr ÿ ÷ 42"), "orry42");  // þ, ð and ÷ are dropped
    for (auto [key, code] : {std::pair{"nordmann", "N635"}, {"nordman", "N635"}, {"norman", "N655"},
                             {"karinorman", "K656"}, {"karinordmann", "K656"}, {"ashcraft", "A261"},
                             {"tymczak", "T522"}, {"pfister", "P236"}, {"42", ""}, {"", ""}})
        EXPECT_EQ(soundex(key), code) << key;
    auto s = split_punctuation("«Kari,");
    EXPECT_EQ(s.leading, "«");
    EXPECT_EQ(s.core, "Kari");
    EXPECT_EQ(s.trailing, ",");
    auto none = split_punctuation("...");
    EXPECT_EQ(none.core, "");
    EXPECT_EQ(name_candidates({"Kari", "Ås", "Ola Li", "Kari Nordmann"}).size(), 2u);
}

struct FixCase {
    const char* name;
    std::vector<std::string> names;
    std::string text;
    std::string fixed_text;
    std::vector<NameFix> fixes;
};

TEST(NameFixes, EdgeCases) {
    sorvi_text::testing::ScopedKnownWords known({"møtet", "saken", "da"});
    const FixCase cases[] = {
        {"two-word misspelling", {"Kari Nordmann"}, "Da sa Kari Norman at hun tar det.",
         "Da sa Kari Nordmann at hun tar det.", {{"S0042", "Kari Norman", "Kari Nordmann", 0.05}}},
        {"genitive is already right", {"Kari Nordmann"}, "Da sa Kari Nordmanns folk nei.",
         "Da sa Kari Nordmanns folk nei.", {}},
        {"first word of the line, unknown", {"Nordmann"}, "Nordman kom for sent.", "Nordmann kom for sent.",
         {{"S0042", "Nordman", "Nordmann", 0.038}}},
        {"short names never take part", {"Kari", "Ås"}, "Da kom Karri og Aas.", "Da kom Karri og Aas.", {}},
        {"a five-character key takes part", {"Ola Li"}, "Hilsen Olalli herfra.", "Hilsen Ola Li herfra.",
         {{"S0042", "Olalli", "Ola Li", 0.05}}},
        {"comma splits the window", {"Kari Nordmann", "Nordmann"}, "Vi ser Kari, Nordman kommer.",
         "Vi ser Kari, Nordmann kommer.", {{"S0042", "Nordman", "Nordmann", 0.038}}},
        {"a three-character core skips the pair", {"Nordmann"}, "Vi ser Ola Nordman nå.", "Vi ser Ola Nordmann nå.",
         {{"S0042", "Nordman", "Nordmann", 0.038}}},
        {"known word at the sentence start", {"Mødet"}, "Møtet er satt. Saken er klar.",
         "Møtet er satt. Saken er klar.", {}},
        {"a known word mid-sentence is compared", {"Mødet"}, "Vi tok Møtet nå.", "Vi tok Mødet nå.",
         {{"S0042", "Møtet", "Mødet", 0.06}}},
        {"punctuation around the name stays", {"Kari Nordmann"}, "Hei «Kari Norman, du der.",
         "Hei «Kari Nordmann, du der.", {{"S0042", "«Kari Norman,", "Kari Nordmann", 0.05}}},
        {"equal scores: the earlier name wins", {"Hansena", "Hansenb"}, "Vi ringer Hansenc nå.",
         "Vi ringer Hansena nå.", {{"S0042", "Hansenc", "Hansena", 0.043}}},
        {"empty list", {}, "Da sa Kari Norman  ja.", "Da sa Kari Norman  ja.", {}},
    };
    for (const auto& c : cases) {
        auto r = fix_names({line(c.text)}, c.names);
        ASSERT_EQ(r.lines.size(), 1u) << c.name;
        EXPECT_EQ(r.lines[0].text, c.fixed_text) << c.name;
        EXPECT_EQ(r.lines[0].line, "[S0042 ~01:00] " + c.fixed_text) << c.name;
        EXPECT_EQ(r.fixes, c.fixes) << c.name;
    }
}

TEST(NameFixes, ScoreOfExactlyTheLimitIsRefused) {
    // 50-character keys with different sound codes ("b" heard as "k" at the
    // start) and 9 edits in all: 9 / 50 = 0.18 is refused, 8 / 50 accepted.
    const std::string name = "Abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwx";
    std::string heard = name;
    heard[1] = 'k';
    for (std::size_t i = 42; i < 50; ++i) heard[i] = 'z';
    ASSERT_NE(soundex(name_key(name)), soundex(name_key(heard)));
    EXPECT_TRUE(fix_names({line("Vi ser " + heard + " nå.")}, {name}).fixes.empty());
    heard[42] = name[42];
    auto r = fix_names({line("Vi ser " + heard + " nå.")}, {name});
    ASSERT_EQ(r.fixes.size(), 1u);
    EXPECT_EQ(r.fixes[0].score, 0.16);
}

TEST(NameFixes, EveryLineIsRebuilt) {
    auto r = fix_names({line("a   b"), line("", "S0043"), {"S0044", "no bracket", "Kari  Norman"}}, {"Kari Nordmann"});
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[0].line, "[S0042 ~01:00] a b");
    EXPECT_EQ(r.lines[1].line, "[S0043 ~01:00] ");
    EXPECT_EQ(r.lines[2].line, "] Kari Nordmann");
    EXPECT_EQ(r.fixes.at(0).line_id, "S0044");
}

}  // namespace
