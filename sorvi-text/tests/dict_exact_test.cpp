#include "sorvi_text/dict.h"

#include <gtest/gtest.h>

namespace sorvi_text::dict {
namespace {

Dictionary make(std::vector<DictEntry> entries) { return Dictionary::build(entries); }

TEST(ReplaceExact, ReplacesFreeMatchesOnly) {
    const auto d = make({{{"nordlys"}, "NordLys"}});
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
        const auto r = Dictionary::replace_exact(d.exact_entries(), c.in);
        EXPECT_EQ(r.text, c.out) << c.in;
        EXPECT_EQ(r.count, c.count) << c.in;
    }
}

TEST(ReplaceExact, SpokenFormsAreEscapedAndDisabledEntriesLeftOut) {
    const auto d = make({{{"c plus pluss", "node.js"}, "C++"}, {{"tull"}, "x", false}});
    ASSERT_EQ(d.exact_entries().size(), 2u);  // the disabled entry is left out
    EXPECT_EQ(Dictionary::replace_exact(d.exact_entries(), "i C plus pluss").text, "i C++");
    EXPECT_EQ(Dictionary::replace_exact(d.exact_entries(), "bruk node.js nå").text, "bruk C++ nå");
    EXPECT_EQ(Dictionary::replace_exact(d.exact_entries(), "bruk nodexjs nå").count, 0u);
}

TEST(ReplaceExact, WholeOnlySnippetReplacesOnlyTheWholeDictation) {
    const std::string signature(70, 's');
    const auto d = make({{{"min signatur"}, signature, true, 2}});
    ASSERT_TRUE(d.exact_entries().at(0).whole_only);
    EXPECT_EQ(Dictionary::replace_exact(d.exact_entries(), " Min signatur. ").text, signature);
    EXPECT_EQ(Dictionary::replace_exact(d.exact_entries(), "her er min signatur").text, "her er min signatur");
    const auto short_snippet = make({{{"min signatur"}, "Kari", true, 2}});
    EXPECT_FALSE(short_snippet.exact_entries().at(0).whole_only);
}

TEST(ReplaceExact, LaterEntriesSeeEarlierOutput) {
    const auto d = make({{{"vokra app"}, "Vokra"}, {{"vokra"}, "VOKRA"}});
    const auto r = Dictionary::replace_exact(d.exact_entries(), "vokra app");
    EXPECT_EQ(r.text, "VOKRA");
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(Dictionary::replace_exact({}, "tekst").text, "tekst");
}

}  // namespace
}  // namespace sorvi_text::dict
