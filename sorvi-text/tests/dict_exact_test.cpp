/*
 * Checks the step that swaps a spoken snippet for its written text. The entries are built through
 * the same state as in the clean pass, then handed to the static replace function, which returns
 * the new text and the number of replacements.
 */
#include <gtest/gtest.h>

#include "dict_fixture.h"
#include "sorvi_text/dict.h"

namespace sorvi_text::dict {
namespace {

using sorvi_text::testing::ord;
using sorvi_text::testing::state_of;
using sorvi_text::testing::tekstbit;

// The exact step's entries: the spoken forms of the text snippets only.
std::vector<ExactEntry> exact(std::vector<DictEntry> entries) { return state_of(std::move(entries)).exact_entries; }

// A match is free when it is not part of something larger. A further ending, a hyphen in front or
// an @ after it blocks the replacement and leaves the count at 0. Case is ignored when matching.
TEST(ReplaceExact, ReplacesFreeMatchesOnly) {
    const auto entries = exact({tekstbit("NordLys", {"nordlys"})});
    const struct {
        const char* in;
        const char* out;
        std::uint32_t count;
    } cases[] = {
        {"hei nordlys.", "hei NordLys.", 1},
        {"nordlyset", "nordlyset", 0},
        {"Nordlys og NORDLYS", "NordLys og NordLys", 2},
        {"mail nordlys@firma.no", "mail nordlys@firma.no", 0},
        {"x-nordlys", "x-nordlys", 0},
        {"", "", 0},
    };
    for (const auto& c : cases) {
        const auto r = Dictionary::replace_exact(entries, c.in);
        EXPECT_EQ(r.text, c.out) << c.in;
        EXPECT_EQ(r.count, c.count) << c.in;
    }
}

TEST(ReplaceExact, OnlySnippetsAndEnabledEntries) {
    // Each spoken form becomes an entry of its own, so the first snippet alone accounts for both.
    const auto entries = exact({tekstbit("C++", {"c plus pluss", "node.js"}), tekstbit("x", {"tull"}, false),
                                ord("NordLys", {"nordlys"})});
    ASSERT_EQ(entries.size(), 2u);  // the disabled snippet and the word entry are left out
    EXPECT_EQ(Dictionary::replace_exact(entries, "i C plus pluss").text, "i C++");
    // A space in the spoken form also matches a hyphen in the text.
    EXPECT_EQ(Dictionary::replace_exact(entries, "i c plus-pluss").text, "i C++");
    EXPECT_EQ(Dictionary::replace_exact(entries, "bruk node.js nå").text, "bruk C++ nå");
    // The dot in "node.js" is a literal dot, not any character.
    EXPECT_EQ(Dictionary::replace_exact(entries, "bruk nodexjs nå").count, 0u);
}

TEST(ReplaceExact, LongOrMultiLineSnippetReplacesOnlyTheWholeDictation) {
    // 61 characters is the shortest written text that is held back; the 60-character one below is
    // still replaced inside a sentence.
    const std::string signature(61, 's');
    const auto entries = exact({tekstbit(signature, {"min signatur"})});
    ASSERT_TRUE(entries.at(0).whole_only);
    // Outer spaces, case and the closing full stop do not keep a dictation from being the whole
    // spoken form.
    EXPECT_EQ(Dictionary::replace_exact(entries, " Min signatur. ").text, signature);
    EXPECT_EQ(Dictionary::replace_exact(entries, "her er min signatur").text, "her er min signatur");
    EXPECT_FALSE(exact({tekstbit(std::string(60, 's'), {"min signatur"})}).at(0).whole_only);
    EXPECT_TRUE(exact({tekstbit("Kari\nNordmann", {"min signatur"})}).at(0).whole_only);
}

TEST(ReplaceExact, LaterEntriesSeeEarlierOutput) {
    const auto entries = exact({tekstbit("VOKRA", {"vokra"}), tekstbit("Vokra", {"vokra app"})});
    // "vokra app" first becomes "Vokra", which the shorter form then turns into "VOKRA", hence a
    // count of 2.
    const auto r = Dictionary::replace_exact(entries, "vokra app");  // the longer form comes first
    EXPECT_EQ(r.text, "VOKRA");
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(Dictionary::replace_exact({}, "tekst").text, "tekst");
}

}  // namespace
}  // namespace sorvi_text::dict
