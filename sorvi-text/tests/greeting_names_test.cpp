/*
 * Checks how names are recognised around a greeting and when a text gets a closing full stop. Word
 * tests come first, since the list and leading-name functions turn on whether a word can be a
 * name. Functions that may find nothing return an optional, and a null pointer in a table stands
 * for that outcome. The last two tests cover list lines, greeting lines and the final stop.
 */
#include <gtest/gtest.h>

#include "sorvi_text/layout.h"
#include "sorvi_text/layout/message.h"
#include "sorvi_text/layout/names.h"
#include "sorvi_text/near.h"
#include "sorvi_text/pattern.h"

namespace sorvi_text::layout {
namespace {

TEST(GreetingNames, WordTests) {
    struct Row {
        const char* word;
        bool filler, name;
    };
    // The two answers are independent: "hmm" is both a filler and a possible name, "bil" is
    // neither, and the empty word is a filler only.
    const Row rows[] = {
        {"hmm", true, true},  {"øh", true, false},   {"", true, false},     {"ehmm", true, true},
        {"æææ", false, true},  {"Ola", false, true},  {"du", false, false},  {"bil", false, false},
        {"Zyx", false, true},  {"deg", false, false}, {"Bo", false, true},   {"xy", false, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(is_filler_word(r.word), r.filler) << r.word;
        EXPECT_EQ(looks_like_name(r.word), r.name) << r.word;
    }
    EXPECT_EQ(name_case("MAMMA"), "mamma");
    EXPECT_EQ(name_case("per"), "Per");
    EXPECT_TRUE(is_family_word("Kolleger"));
    EXPECT_FALSE(is_family_word("Kari"));
    // Exact membership: no lower-casing.
    EXPECT_TRUE(is_dictionary_word("bil"));
    EXPECT_FALSE(is_dictionary_word("Bil"));
    // The words come as one string with "|" between them; "mamma|pappa" is its first 11 bytes.
    EXPECT_EQ(family_words().substr(0, 11), "mamma|pappa");
}

TEST(GreetingNames, KnownWordStripsOneEnding) {
    EXPECT_TRUE(near::is_known_word("bilene"));
    EXPECT_TRUE(near::is_known_word("hyggelig"));
    EXPECT_TRUE(near::is_known_word("dage"));
    EXPECT_FALSE(near::is_known_word("xyzer"));
}

// Reads further names after a first one. Lower-case names are capitalised, but family words such
// as "mamma" stay lower-case.
TEST(GreetingNames, MoreNames) {
    struct Row {
        const char* text;
        const char* names;  // nullptr: no list
        std::size_t used;
    };
    // used is the number of bytes taken from the front, without the mark that follows: " og
    // mamma!" gives 9, and ", Kari og ola" gives 13. The caller can continue at that offset. A
    // comma with a single name is no list.
    const Row rows[] = {
        {" og Kari", " og Kari", 8},
        {", Kari", nullptr, 0},
        {" og mamma!", " og mamma", 9},
        {" og Kari kommer", nullptr, 0},
        {" og hyggelig", nullptr, 0},
        {", Kari og ola, takk", ", Kari og Ola", 13},
        {" og Kari, takk", " og Kari", 8},
        {" og Kari takk", " og Kari", 8},
        {" og du", nullptr, 0},
    };
    for (const Row& r : rows) {
        const auto got = more_names(r.text);
        if (!r.names) {
            EXPECT_FALSE(got.has_value()) << r.text;
            continue;
        }
        // Stops the test on an empty result, because the lines below dereference got.
        ASSERT_TRUE(got.has_value()) << r.text;
        EXPECT_EQ(got->names, r.names);
        EXPECT_EQ(got->used, r.used) << r.text;
    }
}

TEST(GreetingNames, LeadingName) {
    struct Row {
        const char* text;
        const char* name;  // nullptr: none
        const char* rest;
    };
    // The name must be followed by a single mark and some text. After a comma that text must start
    // in lower case, so "Kari, Har du tid?" is refused, while after "!" both "Vi" and "vi" could
    // follow a name. The rest comes back capitalised.
    const Row rows[] = {
        {"Kari, har du tid?", "Kari", "Har du tid?"},
        {"Kari, Har du tid?", nullptr, nullptr},
        {"Takk! Det var fint", nullptr, nullptr},
        {"Kari", nullptr, nullptr},
        {"kari! vi ses", "Kari", "Vi ses"},
        {"Kari!! Vi ses", nullptr, nullptr},
        {"K. Vi ses", nullptr, nullptr},
        {"Kari vi ses", nullptr, nullptr},
        {"Kari.  ", nullptr, nullptr},
    };
    for (const Row& r : rows) {
        const auto got = leading_name(r.text);
        if (!r.name) {
            EXPECT_FALSE(got.has_value()) << r.text;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << r.text;
        EXPECT_EQ(got->name, r.name);
        EXPECT_EQ(got->rest, r.rest);
    }
}

TEST(GreetingNames, ListPatterns) {
    EXPECT_TRUE(name_list_pattern().is_match("Per, Kari og mamma."));
    // A lower-case "kari" breaks the list, although the lower-case family word "mamma" is
    // accepted.
    EXPECT_FALSE(name_list_pattern().is_match("Per, kari"));
    const auto m = greeting_opening_pattern().find("Hei Per, Kari og mamma! Vi ses");
    ASSERT_TRUE(m.has_value());
    // Callers read these groups by number: 2 holds the names, 3 the closing mark and 4 the text
    // after it. Adding a group to the pattern would shift them.
    EXPECT_EQ((*m)[2], "Per, Kari og mamma");
    EXPECT_EQ((*m)[3], "!");
    EXPECT_EQ((*m)[4], "Vi ses");
    EXPECT_EQ(tokens::lowercase_first("Ærlig talt"), "ærlig talt");
    EXPECT_EQ(tokens::lowercase_first(""), "");
}

// The final-full-stop and list-line tests.
TEST(FinalStop, ListLines) {
    struct Row {
        const char* line;
        bool list;
    };
    // A number counts with its stop or alone on the line, but not with a letter attached, as in
    // "1a.".
    const Row lines[] = {{"- melk", true}, {"12. melk", true}, {"12", true},
                         {". melk", false}, {"", false},       {"1a. melk", false}};
    for (const Row& r : lines) EXPECT_EQ(is_list_line(r.line), r.list) << r.line;
    // This check needs a line break first, so a lone "- melk" is refused. It is also looser than
    // is_list_line: an empty last line passes, and so does ". b".
    const Row texts[] = {{"Handleliste:\n- melk", true}, {"Handleliste:\n2. brød", true},
                         {"Handleliste:\n", true},       {"- melk", false},
                         {"A\n. b", true}};
    for (const Row& r : texts) EXPECT_EQ(ends_with_list_line(r.line), r.list) << r.line;
}

TEST(FinalStop, WantsFullStopAndGreetingLine) {
    struct Row {
        const char* text;
        bool wants;
    };
    // A single sentence such as "Jeg kommer i morgen" gets no stop, but the same words after a
    // greeting line or an earlier sentence do. A bare "Hei" line is not enough, and a text ending
    // in "og" is left open as unfinished.
    const Row rows[] = {
        {"", false},
        {"Hei Kari, takk for sist", false},
        {"Hei Kari\nTakk for sist", true},
        {"Hei\nTakk for sist", false},
        {"Hei på deg\nTakk for sist", true},
        {"Hei Per\nJeg kommer i morgen", true},
        {"Jeg kommer i morgen", false},
        {"Det går bra. Vi ses i morgen", true},
        {"Det går bra. Vi ses kl", true},
        {"Det går bra. Vi ses i morgen og", false},
        {"Det går bra. Vi ses og.", false},
    };
    for (const Row& r : rows) EXPECT_EQ(wants_final_period(r.text), r.wants) << r.text;
    std::string text = "Vi ses";
    push_full_stop(text);
    EXPECT_EQ(text, "Vi ses.");
    // Row is reused here; wants now says whether the line is a greeting.
    const Row greetings[] = {{"Hei, Kari", true},          {"Hei alle sammen", true}, {"Hei Kari og mamma", true},
                             {"Hei kari", false},          {"Hei, Kari.", false}};
    for (const Row& r : greetings) EXPECT_EQ(is_greeting_line(r.text), r.wants) << r.text;
}

}  // namespace
}  // namespace sorvi_text::layout
