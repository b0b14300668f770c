// The sentence pass: which sentences keep the rewrite, and the guarded text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorvi/polish/helhet/sentence_pass.h"

namespace {

using namespace polish::helhet;
using namespace polish::helhet::vakt2;
using Reasons = std::vector<std::optional<std::string_view>>;

struct Case {
    std::string_view dictated, polished;
    std::string_view text;
    Reasons reasons;
};

TEST(SentencePass, GuardedTexts) {
    const auto ctx = make_guard_context({{"Oslo", {}}});
    // Expectations derived by hand from the rules.
    const Case cases[] = {
        {"", "Hei.", "", {}},
        {"  \n ", "Hei.", "  \n ", {}},
        {"hei", "...", "hei", {"tomt"}},
        {" vi går nå ", "Vi går nå.", " Vi går nå. ", {std::nullopt}},
        // Marks the dictated sentence lacks; typographic quotes are fine.
        {"vi går nå", "Vi går – nå.", "vi går nå", {"tankestrek"}},
        {"vi går nå", "Vi går \"nå\".", "vi går nå", {"rett_anforsel"}},
        {"vi går nå", "Vi går nå...", "vi går nå", {"ellipse"}},
        {"vi går nå", "Vi går «nå».", "Vi går «nå».", {std::nullopt}},
        {"vi går nå", "Vi går [nå].", "vi går nå", {"rart_tegn"}},
        {"vi går nå", "Vi går\nnå.", "vi går nå", {"linjeskift"}},
        // A term lost in its spelling; a brand's capitals.
        {"vi drar til Oslo i dag", "Vi drar til oslo i dag.", "vi drar til Oslo i dag", {"term_borte"}},
        {"les en eBok i dag", "Les en Ebok i dag.", "les en eBok i dag", {"merke_skrivemaate"}},
        {"les en ABC i dag", "Les en Abc i dag.", "Les en Abc i dag.", {std::nullopt}},
        // A negation let go inside an accepted correction.
        {"vi skal møtes, nei, ikke møtes men snakkes", "Vi skal snakkes.", "Vi skal snakkes.", {std::nullopt}},
        // The first refused change gives the sentence's reason.
        {"jeg liker katter og har to hunder", "Jeg hater katter og har tre hunder.",
         "jeg liker katter og har to hunder", {"changed"}},
        // Only the refused sentence falls back.
        {"det er kaldt. vi går inn nå", "Det er kaldt. Vi går ikke inn nå.", "Det er kaldt. vi går inn nå",
         {std::nullopt, "ord_lagt_til"}},
        // A short closing line without punctuation gets no period.
        {"hei Kari\nvennlig hilsen", "Hei Kari.\nVennlig hilsen.", "Hei Kari.\nVennlig hilsen",
         {std::nullopt, std::nullopt}},
        // Sound-alike swaps beyond the budget (one per 25 words, at least one).
        {"jeg har ei hytte på fjellet. hun leser boka hver dag", "Jeg har ei hytta på fjellet. Hun leser boken hver dag.",
         "Jeg har ei hytta på fjellet. hun leser boka hver dag", {std::nullopt, "for_mange_bytter"}},
        {"jeg har ei hytte og boka", "Jeg har ei hytta og boken.", "jeg har ei hytte og boka", {"for_mange_bytter"}},
    };
    for (const auto& c : cases) {
        const auto r = guard_sentences(c.dictated, c.polished, ctx, {});
        EXPECT_EQ(r.text, c.text) << c.dictated;
        EXPECT_EQ(r.reasons, c.reasons) << c.dictated;
        std::uint64_t kept = 0;
        for (auto k : r.kept) kept += k;
        EXPECT_EQ(r.sentences_total, c.reasons.size()) << c.dictated;
        EXPECT_EQ(r.sentences_kept, kept) << c.dictated;
    }
}

TEST(SentencePass, BudgetGrowsWithTheText) {
    // 50 words: two sound-alike swaps fit.
    std::string dictated = "jeg har ei hytte og leser boka";
    std::string polished = "Jeg har ei hytta og leser boken";
    for (int i = 0; i < 43; ++i) {
        dictated += " ord";
        polished += " ord";
    }
    const auto r = guard_sentences(dictated, polished + ".", make_guard_context({}), {});
    EXPECT_EQ(r.reasons, (Reasons{std::nullopt})) << r.text;
}

TEST(SentencePass, Helpers) {
    EXPECT_EQ(count_negations("Ikke nå, aldri. Ingen"), 3u);
    EXPECT_TRUE(has_odd_char("a`b"));
    EXPECT_FALSE(has_odd_char("a (b) «c»"));
    EXPECT_EQ(min_score({}), std::numeric_limits<double>::infinity());
    EXPECT_EQ(min_score({{0.7, 1}, {0.6, 2}}), 0.6);
    auto a = build_alignment("Det er kaldt. Vi går inn.", "Det er kaldt. Vi går inn nå.");
    ASSERT_TRUE(a);
    EXPECT_EQ(sentence_texts(*a, 0), (std::pair<std::string_view, std::string_view>{"Det er kaldt. ", "Det er kaldt. "}));
    EXPECT_EQ(sentence_texts(*a, 1), (std::pair<std::string_view, std::string_view>{"Vi går inn.", "Vi går inn nå."}));
}

}  // namespace
