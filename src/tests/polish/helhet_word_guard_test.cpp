// The word-level guard's verdict on each change of a rewrite.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorvi/polish/helhet/word_guard.h"

namespace {

using namespace polish::helhet;
using namespace polish::helhet::vakt2;

struct Case {
    WordList dictated, polished;
    std::string_view reason;  // empty: accepted
    std::uint64_t count = 0;
    double score = 1.0;
};

TEST(WordGuard, Replacements) {
    const auto ctx = make_guard_context({{"Vokra AS", {"våkra as"}}});
    // Expectations derived by hand from the rules.
    const Case cases[] = {
        {{"e", "post"}, {"e-post"}, ""},
        {{"e", "post"}, {"epost"}, ""},
        {{"epost"}, {"e", "post"}, "", 1, 1.0},  // not a join; one word longer, same sound
        {{"jobba"}, {"jobbet"}, "", 1, similarity("jobba", "jobbet")},
        {{"boka"}, {"boken"}, "", 1, similarity("boka", "boken")},
        {{"kasta"}, {"kaster"}, "", 1, similarity("kasta", "kaster")},
        {{"ikke"}, {"ikkje"}, "negation"},
        {{"tjue"}, {"20"}, "number_changed"},
        {{"bil"}, {"sykkel"}, "changed"},
        {{"bil", "tjue"}, {"sykkel", "20"}, "changed"},  // the first pair's reason wins
        {{"bil", "ikke"}, {"sykkel", "ikke"}, "negation"},
        {{"kake"}, {"ka", "me"}, "", 1, 0.75},               // sequence similarity exactly 0.75
        {{"tak"}, {"ta", "m"}, "inserted"},                  // two thirds
        {{"ta", "m"}, {"tak"}, "dropped"},
        {{"tre", "hus"}, {"hus"}, "number_changed"},
        // Known terms: the spoken form, a resemblance, or neither.
        {{"våkra", "as"}, {"vokra", "as"}, ""},
        {{"vokra", "aks"}, {"vokra", "as"}, ""},
        {{"hund"}, {"vokra", "as"}, "changed_term"},
        {{"våkra"}, {"vokra"}, ""},  // a word of a term, close enough
        {{}, {"nå"}, "ord_lagt_til"},
    };
    for (const auto& c : cases) {
        const auto v = judge_replacement(c.dictated, c.polished, ctx);
        const std::string what = compact_join(c.dictated) + " -> " + compact_join(c.polished);
        EXPECT_EQ(v.ok, c.reason.empty()) << what;
        EXPECT_EQ(v.reason.value_or(""), c.reason) << what;
        EXPECT_EQ(v.count, c.count) << what;
        EXPECT_DOUBLE_EQ(v.score, c.score) << what;
    }
}

TEST(WordGuard, PronounSwaps) {
    EXPECT_TRUE(pronoun_swapped({"vi"}, {"de"}));
    EXPECT_FALSE(pronoun_swapped({"vi", "drar"}, {"drar"}));
    EXPECT_FALSE(pronoun_swapped({"Vi"}, {"vi"}));
    EXPECT_TRUE(pronoun_swapped({"drar"}, {"vi", "drar"}));
}

TEST(WordGuard, EachChangeOfARewrite) {
    struct Row {
        std::string_view dictated, polished;
        ConfirmedPairs confirmed;
        std::vector<std::string_view> reasons;  // one per change, "" accepted
    };
    const Row rows[] = {
        {"vi kommer", "de kommer", {}, {"pronomen_byttet"}},
        {"vi kommer", "de kommer", {{{"vi"}, {"de"}}}, {""}},  // the hearing's word holds first
        {"eh jeg kommer", "jeg kommer", {}, {""}},
        {"jeg kommer", "jeg kommer nå", {}, {"ord_lagt_til"}},
        {"jeg kommer ikke i dag", "jeg kommer i dag", {}, {"negasjon"}},
        {"jeg jobba i går og hun kasta ballen", "jeg jobbet i går og hun kastet ballen", {}, {"", ""}},
        {"jeg kommer", "jeg kommer", {}, {}},
    };
    const auto ctx = make_guard_context({});
    for (const auto& r : rows) {
        auto a = build_alignment(r.dictated, r.polished);
        ASSERT_TRUE(a);
        std::vector<std::string_view> got;
        for (const auto& v : judge_changes(*a, ctx, r.confirmed)) got.push_back(v.reason.value_or(""));
        EXPECT_EQ(got, r.reasons) << r.dictated << " -> " << r.polished;
    }
}

TEST(WordGuard, SurplusDictatedWordsGoAsARemoval) {
    // "jeg jeg jobba" against "jeg jobbet": one change [jeg jobba] -> [jobbet];
    // the stutter is removed and the rest is a written-form change.
    auto a = build_alignment("jeg jeg jobba i dag", "jeg jobbet i dag");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->changes.size(), 1u);
    EXPECT_EQ(a->changes[0].dictated, (std::vector<std::size_t>{1, 2}));
    const auto v = judge_changes(*a, make_guard_context({}), {});
    ASSERT_EQ(v.size(), 1u);
    EXPECT_TRUE(v[0].ok) << v[0].reason.value_or("");
    EXPECT_EQ(v[0].count, 1u);
    EXPECT_DOUBLE_EQ(v[0].score, similarity("jobba", "jobbet"));
    // Without an acceptable removal the replacement's own verdict stands.
    auto b = build_alignment("jeg huset jobba i dag", "jeg jobbet i dag");
    ASSERT_TRUE(b);
    const auto w = judge_changes(*b, make_guard_context({}), {});
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].reason.value_or(""), "dropped");
}

}  // namespace
