// Which left-out dictated words may go, and why the others may not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorvi/polish/helhet/removal.h"

namespace {

using namespace polish::helhet;
using namespace polish::helhet::vakt2;
using RK = RemovalKind;

struct Case {
    std::string_view dictated, polished;
    std::size_t start, end;
    std::vector<RK> kinds;    // accepted with these
    std::string_view reason;  // or refused with this
};

// Expectations derived by hand from the rules, one behaviour per row.
const Case kCases[] = {
    {"ehm jeg kommer", "jeg kommer", 0, 1, {RK::FillerSounds}, ""},
    {"ehm s jeg kommer", "jeg kommer", 0, 2, {RK::OddWords}, ""},
    {"jeg kommer", "jeg kommer", 1, 1, {RK::FillerSounds}, ""},
    // "på en måte" with meaning: a copula before and a content word after, or a clause opener after.
    {"det var på en måte fint", "det var fint", 2, 5, {}, "fyllord_med_mening"},
    {"vi gjorde det på en måte som", "vi gjorde det som", 3, 6, {}, "fyllord_med_mening"},
    {"vi gjorde det på en måte, og", "vi gjorde det, og", 3, 6, {RK::FillerWords}, ""},
    {"leker på liksom", "leker på", 2, 3, {}, "fyllord_med_mening"},
    // A phrase ending the window where the rewrite ends its sentence carries meaning.
    {"det er fint på en måte.", "Det er fint.", 3, 6, {}, "fyllord_med_mening"},
    {"det er fint altså.", "Det er fint.", 3, 4, {RK::FillerWords}, ""},
    {"det er fint liksom.", "Det er fint.", 3, 4, {RK::FillerWords}, ""},
    // "altså" before a verb passes only in a question.
    {"altså kan vi gå nå?", "Kan vi gå nå?", 0, 1, {RK::FillerWords}, ""},
    {"altså er det slik.", "Er det slik.", 0, 1, {}, "fyllord_med_mening"},
    // Single-word repetitions: a stutter, emphasis, grammar.
    {"jeg jeg skal", "jeg skal", 0, 1, {RK::Repetition}, ""},
    {"veldig veldig bra", "veldig bra", 0, 1, {}, "gjentakelse_emfase"},
    {"det det gjelder", "det gjelder", 0, 1, {}, "gjentakelse_grammatikk"},
    {"den er fin, fin", "den er fin", 3, 4, {}, "gjentakelse_emfase"},  // a content word across a comma
    {"vi møtes i morgen i morgen", "vi møtes i morgen", 4, 6, {RK::Repetition}, ""},
    // A reordered repeat after "e", and the same words in their order, which is not one.
    {"det er e er det", "det er", 2, 5, {RK::Repetition}, ""},
    {"det er e det er", "det er", 2, 5, {}, "ord_fjernet"},
    // Corrections.
    {"vi skal møtes, nei, ikke møtes men snakkes", "vi skal snakkes", 2, 7, {RK::Correction}, ""},
    {"på mandag, nei, tirsdag", "på tirsdag", 1, 3, {RK::Correction}, ""},
    {"vi tar toget jeg mener bussen", "vi tar bussen", 2, 5, {RK::Correction}, ""},
    {"vi kommer ikke nei i dag", "vi kommer i dag", 2, 4, {}, "negasjon"},
    // A restart restating the phrase.
    {"jeg vil jeg skal dra hjem", "jeg skal dra hjem", 0, 2, {RK::Restart}, ""},
    {"vi kan gå hjem nå fordi det er sent i dag", "i dag", 0, 9, {}, "omstart_for_lang"},
    {"jeg kommer ikke i dag", "jeg kommer i dag", 2, 3, {}, "negasjon"},
    {"vi kommer tjue personer", "vi kommer personer", 2, 3, {}, "tall"},
    {"jeg unnskyld kommer", "jeg kommer", 1, 2, {}, "merke_uten_rettelse"},
    {"vi gikk hjem til slutt", "vi gikk hjem", 3, 5, {}, "ord_fjernet"},
    // No rule takes the whole, each half is taken: a stutter, then a filler phrase.
    {"vi vi på en måte, gikk hjem", "vi gikk hjem", 1, 5, {RK::Repetition, RK::FillerWords}, ""},
};

TEST(RemovalCheck, Verdicts) {
    for (const auto& c : kCases) {
        auto a = build_alignment(c.dictated, c.polished);
        ASSERT_TRUE(a) << c.dictated;
        const auto v = judge_removal(*a, c.start, c.end, false);
        const std::string what = std::string(c.dictated) + " [" + std::to_string(c.start) + ", " + std::to_string(c.end) + ")";
        EXPECT_EQ(v.ok, c.reason.empty()) << what << ": " << v.reason;
        EXPECT_EQ(v.kinds, c.kinds) << what;
        EXPECT_EQ(v.reason, c.reason) << what;
        EXPECT_EQ(a->window.removal_start, c.start) << what;
    }
}

TEST(RemovalCheck, AcceptedNegatedCorrectionNamesItsNegation) {
    auto a = build_alignment("vi skal møtes, nei, ikke møtes men snakkes", "vi skal snakkes");
    ASSERT_TRUE(a);
    EXPECT_TRUE(judge_removal(*a, 2, 7, false).ok);
    EXPECT_EQ(a->window.removed_negations, (std::set<std::size_t>{4}));
    // A nested call leaves the top-level start alone.
    judge_removal(*a, 0, 1, true);
    EXPECT_EQ(a->window.removal_start, 2u);
}

TEST(RemovalCheck, WordClassesAndVariants) {
    const std::pair<std::string_view, std::string_view> classes[] = {
        {"ett", "num"}, {"tolv", "num"}, {"har", "aux"}, {"dem", "pron"}, {"hvert", "det"},
        {"hvorfor", "konj"}, {"hjem", "prep"}, {"okei", "adv"}, {"bil", "innhold"}};
    for (const auto& [w, cls] : classes) EXPECT_EQ(word_class(w), cls) << w;
    EXPECT_TRUE(is_negation("ingenting"));
    EXPECT_FALSE(is_negation("nei"));
    EXPECT_FALSE(is_content_word("ikke"));
    EXPECT_FALSE(is_content_word("hmm"));
    EXPECT_TRUE(is_discourse_particle("øhm"));
    struct V {
        std::string_view a, b;
        bool variant;
    };
    const V variants[] = {
        {"bil", "bilforhandler", true}, {"bil", "bilen", false},       {"prosjekt", "prosjektet", false},
        {"kjøkken", "kjøkkeninnredning", true}, {"fotball", "fotografi", false}, {"e-post", "e", true},
        {"og", "også", false},          {"tre", "trær", false},        {"butikk", "butik", true},
    };
    for (const auto& v : variants) EXPECT_EQ(is_close_variant(v.a, v.b), v.variant) << v.a << " / " << v.b;
    EXPECT_EQ(classify_removed({"fint", "ikke"}), "negasjon");
    EXPECT_EQ(classify_removed({"ti", "vent"}), "tall");
    EXPECT_EQ(classify_removed({"sorry", "bil"}), "merke_uten_rettelse");
    EXPECT_EQ(classify_removed({}), "ord_fjernet");
}

}  // namespace
