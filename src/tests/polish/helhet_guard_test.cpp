// The guard driver: what the second hearing confirms, and the full stops
// taken out after a conjunction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorvi/polish/helhet/guard.h"

namespace {

using namespace polish::helhet;

TEST(GuardDriver, TheHearingConfirmsShortChanges) {
    struct Case {
        std::string_view dictated, polished, hearing;
        std::string_view text;
        std::uint64_t heard;
    };
    // Expectations derived by hand from the rules.
    const Case cases[] = {
        {"jeg har lagt med tilbudet", "Jeg har lagt ved tilbudet.", "Jeg har lagt ved tilbudet",
         "Jeg har lagt ved tilbudet.", 1},
        {"jeg har lagt med tilbudet", "Jeg har lagt ved tilbudet.", "Jeg har lagt med tilbudet",
         "Jeg har lagt med tilbudet.", 0},
        {"jeg har lagt med tilbudet", "Jeg har lagt ved tilbudet.", "", "Jeg har lagt med tilbudet.", 0},
        // Negations are never taken from the hearing.
        {"jeg kan ikke komme", "Jeg kan ikkje komme.", "jeg kan ikkje komme", "Jeg kan ikke komme.", 0},
        // A deletion needs both neighbours side by side in the hearing.
        {"vi går vel hjem", "Vi går hjem.", "vi går hjem", "Vi går hjem.", 1},
        {"vel vi går", "Vi går.", "vi går", "Vel vi går.", 0},
        // Insertions of up to three words, read with the words around them.
        {"vi møtes i dag", "Vi møtes her på kontoret i dag.", "vi møtes her på kontoret i dag",
         "Vi møtes her på kontoret i dag.", 1},
        {"vi møtes i dag", "Vi møtes her på det kontoret i dag.", "vi møtes her på det kontoret i dag",
         "Vi møtes i dag.", 0},
    };
    const auto ctx = make_guard_context({});
    for (const auto& c : cases) {
        const auto v = guard_text(c.dictated, c.polished, ctx, {"vokra"}, c.hearing, !c.hearing.empty());
        EXPECT_EQ(v.text, c.text) << c.dictated << " / " << c.hearing;
        EXPECT_EQ(v.heard, c.heard) << c.dictated << " / " << c.hearing;
    }
}

// Words the model added after the dictation are refused, and the rebuilt
// sentence ends as the dictated one did, or with the model's own mark for it.
TEST(GuardDriver, RefusedAdditionsTakeTheirEndMarksWithThem) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        // A sentence of its own, after a full stop.
        {"Hei verden. Jeg heter Kari.", "Hei verden. Jeg heter Kari. Hvordan kan jeg hjelpe deg?"},
        {"Jeg heter Kari Nordman.", "Jeg heter Kari Nordmann. Hvordan kan jeg hjelpe deg?"},
        // Joined by a comma: still no question.
        {"Jeg heter Kari.", "Jeg heter Kari, hva heter du egentlig?"},
        {"Det regner i dag.", "Det regner i dag, ikke sant?"},
    };
    const auto ctx = make_guard_context({});
    for (const auto& [dictated, polished] : cases) {
        const auto v = guard_text(dictated, polished, ctx, {"vokra"}, "", false);
        EXPECT_EQ(v.text, dictated) << polished;
    }
    // An end mark the dictation lacked is still the model's to set.
    EXPECT_EQ(guard_text("vi sees i morgen", "Vi sees i morgen da.", ctx, {"vokra"}, "", false).text,
              "Vi sees i morgen.");
}

// Where the guards refuse a rewrite, the dictated text keeps every end mark
// it has, of its kind and in its place: a statement does not become a
// question nor a question a statement, an exclamation keeps its "!", no stop
// goes mid-text and the last one stays. What the guards accept still changes.
TEST(GuardDriver, ARefusedRewriteLeavesTheDictatedMarksInPlace) {
    const struct {
        std::string_view dictated, polished, text;
    } cases[] = {
        // Words reordered into a question, or out of one.
        {"Du har sendt fakturaen.", "Har du sendt fakturaen?", "Du har sendt fakturaen."},
        {"Har du sendt fakturaen?", "Du har sendt fakturaen.", "Har du sendt fakturaen?"},
        {"Kan du sende meg tilbudet?", "Send meg tilbudet.", "Kan du sende meg tilbudet?"},
        {"Så gøy!", "Det var så gøy.", "Så gøy!"},
        {"Du har sendt fakturaen. Takk for det.", "Har du sendt fakturaen? Takk for det.",
         "Du har sendt fakturaen. Takk for det."},
        {"Har du sendt den? Jeg trenger den i dag.", "Du har sendt den. Jeg trenger den i dag.",
         "Har du sendt den? Jeg trenger den i dag."},
        // A reply in place of the dictation.
        {"Jeg kommer i morgen. Vi ses da.", "Jeg kommer i morgen, og vi ses da, ha det bra!",
         "Jeg kommer i morgen. Vi ses da."},
        {"Kan du ringe meg i morgen?", "Ja, jeg kan ringe deg i morgen.", "Kan du ringe meg i morgen?"},
        // A Markdown answer.
        {"Du har sendt fakturaen.", "**Svar:** Du har sendt fakturaen", "Du har sendt fakturaen."},
        {"Du har sendt fakturaen.", "- Du har sendt fakturaen", "Du har sendt fakturaen."},
        {"Vi møtes på mandag. Ta med rapporten.", "# Møte\n\n- Vi møtes på mandag\n- Ta med rapporten",
         "Vi møtes på mandag. Ta med rapporten."},
        // Accepted: only what the guards let through changes.
        {"jeg tror jeg tror at det går bra", "Jeg tror at det går bra.", "Jeg tror at det går bra."},
        {"Du har sendt fakturaen. Eh vi ses i morgen.", "Har du sendt fakturaen? Vi ses i morgen.",
         "Du har sendt fakturaen. Vi ses i morgen."},
    };
    const auto ctx = make_guard_context({});
    for (const auto& c : cases) {
        EXPECT_EQ(guard_text(c.dictated, c.polished, ctx, {"vokra"}, "", false).text, c.text) << c.polished;
        EXPECT_EQ(guard_text(c.dictated, c.polished, ctx, {"vokra"}, c.dictated, true).text, c.text)
            << c.polished << " (with a hearing as dictated)";
    }
}

TEST(GuardDriver, ProtectedWords) {
    const auto ctx = make_guard_context({{"Kari Nordmann", {}}});
    for (std::string_view w : {"ett", "12", "tjue", "intet", "verken", "kari", "nordmann"})
        EXPECT_TRUE(is_protected_word(ctx, w)) << w;
    EXPECT_FALSE(is_protected_word(ctx, "hus"));
    const auto [l, r] = vakt5::neighbours({"a", "b", "c"}, {0});
    EXPECT_FALSE(l);
    EXPECT_EQ(r, "b");
}

TEST(GuardDriver, FullStopsAfterAConjunction) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Jeg tror at. Det går fint.", "Jeg tror at det går fint."},
        {"Vi rydder i dag og. Så maler vi.", "Vi rydder i dag og så maler vi."},
        {"Han sa at. NRK meldte det.", "Han sa at NRK meldte det."},
        {"Jeg ringer når. Kari kommer, og du kan hilse Kari.", "Jeg ringer når Kari kommer, og du kan hilse Kari."},
        {"Vi tar det og. 5 stk til.", "Vi tar det og. 5 stk til."},
        {"Vi tar det og.Det går.", "Vi tar det og.Det går."},
        {"Vi tar det så. Det går.", "Vi tar det så. Det går."},
        {"Vi ringer Vokra og. Vokra svarer.", "Vi ringer Vokra og Vokra svarer."},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        std::string text(in);
        const auto repairs = repair_split_sentences(text, {"vokra"});
        EXPECT_EQ(text, out) << in;
        EXPECT_EQ(repairs, in == out ? 0u : 1u) << in;
    }
}

}  // namespace
