// Dictations as the text rules hand them to polish, each with a rewrite a
// local model could give, and what the word guard's sentence pass makes of
// it. Every verdict and reason below was worked out by hand from the guard
// rules (alignment, change groups, the word-level and removal checks, the
// sentence checks and the correction budget) before the code was run; the
// comment on each row names the rule that decides it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvi/polish/helhet/sentence_pass.h"

namespace {

using namespace polish::helhet;
using namespace polish::helhet::vakt2;
using Reasons = std::vector<std::optional<std::string_view>>;
constexpr std::nullopt_t kept = std::nullopt;

struct Row {
    std::string_view dictated, rewrite;
    Reasons reasons;        // per aligned sentence
    std::string_view text;  // the guarded text
    std::vector<polish::VocabularyEntry> terms = {};
    ConfirmedPairs confirmed = {};
};

const polish::VocabularyEntry kTeams{"Microsoft Teams", {"mikrosoft tims"}};
const polish::VocabularyEntry kNav{"NAV", {}};

const Row kCorpus[] = {
    // Accepted: a hesitation sound (dropped at no cost, its own change).
    {"ehm jeg tror vi kan ta det på mandag", "Jeg tror vi kan ta det på mandag.", {kept},
     "Jeg tror vi kan ta det på mandag."},
    // Accepted: a stutter (the removed "jeg" repeats the word before it; a pronoun with nothing before).
    {"jeg jeg sender tilbudet i morgen", "Jeg sender tilbudet i morgen.", {kept}, "Jeg sender tilbudet i morgen."},
    // Accepted: a restart ("vi skal" restated as "vi må": same first word, both second words auxiliaries).
    {"vi skal vi må sende det i dag", "Vi må sende det i dag.", {kept}, "Vi må sende det i dag."},
    // Accepted: a marked correction (single marker "nei", "fredag" has the class of "torsdag").
    {"vi møtes på torsdag, nei, fredag", "Vi møtes på fredag.", {kept}, "Vi møtes på fredag."},
    // Accepted: a negated correction; its "ikke" is let go, so no lost-negation check fails.
    {"jeg kjøper, ikke kjøper men leier bilen", "Jeg leier bilen.", {kept}, "Jeg leier bilen."},
    // Accepted: "liksom" as a filler word (the word before is not "på").
    {"jeg tenker liksom bare at det går", "Jeg tenker bare at det går.", {kept}, "Jeg tenker bare at det går."},
    // Accepted: a joined compound (equal compact joins).
    {"jeg sender en e post i dag", "Jeg sender en epost i dag.", {kept}, "Jeg sender en epost i dag."},
    // Accepted: one written-form change (jobba -> jobbet), within the budget of one.
    {"jeg jobba lenge i går", "Jeg jobbet lenge i går.", {kept}, "Jeg jobbet lenge i går."},
    // Accepted: a swap the second hearing confirms.
    {"jeg har lagt med tilbudet", "Jeg har lagt ved tilbudet.", {kept}, "Jeg har lagt ved tilbudet.", {},
     {{{"med"}, {"ved"}}}},
    // Accepted: a term's spoken form replaced by the term.
    {"vi tar møtet på mikrosoft tims i dag", "Vi tar møtet på Microsoft Teams i dag.", {kept},
     "Vi tar møtet på Microsoft Teams i dag.", {kTeams}},

    // Word level. A pronoun set that differs; only that sentence falls back.
    {"Vi kan ta det i morgen. Jeg sender deg en invitasjon.", "De kan ta det i morgen. Jeg sender deg en invitasjon.",
     {"pronomen_byttet", kept}, "Vi kan ta det i morgen. Jeg sender deg en invitasjon."},
    // Words added where nothing was dictated.
    {"Møtet er flyttet til fredag. Jeg kan komme.", "Møtet er flyttet til fredag. Jeg kan ikke komme.",
     {kept, "ord_lagt_til"}, "Møtet er flyttet til fredag. Jeg kan komme."},
    // A negation among the replaced words.
    {"Jeg kan ikke komme i dag.", "Jeg kan ikkje komme i dag.", {"negation"}, "Jeg kan ikke komme i dag."},
    // A number word in a one-for-one swap.
    {"Vi trenger tjue stoler til møtet.", "Vi trenger 20 stoler til møtet.", {"number_changed"},
     "Vi trenger tjue stoler til møtet."},
    // A term that neither is the dictated words' spoken form nor resembles them.
    {"Vi tar møtet på Zoom i dag.", "Vi tar møtet på Microsoft Teams i dag.", {"changed_term"},
     "Vi tar møtet på Zoom i dag.", {kTeams}},
    // A swap that is no sound-alike, known word or written form.
    {"Prosjektet går bra.", "Prosjektet går dårlig.", {"changed"}, "Prosjektet går bra."},
    // Two words become one unrelated word, and neither end is a removable extra.
    {"Vi må kjøpe ny printer til kontoret.", "Vi må kjøpe skriver til kontoret.", {"dropped"},
     "Vi må kjøpe ny printer til kontoret."},
    // One word becomes two unrelated words.
    {"Send det til sjefen.", "Send det til daglig leder.", {"inserted"}, "Send det til sjefen."},

    // Removals. A filler phrase that carries meaning (copula before, content word after).
    {"Det er på en måte riktig.", "Det er riktig.", {"fyllord_med_mening"}, "Det er på en måte riktig."},
    // A whole sentence of thirteen words left out.
    {"Kunden ringte i går ettermiddag og klaget over den forsinkede leveransen fra lageret. Vi sender en ny pakke.",
     "Vi sender en ny pakke.", {"omstart_for_lang"},
     "Kunden ringte i går ettermiddag og klaget over den forsinkede leveransen fra lageret. Vi sender en ny pakke."},
    // An emphatic repetition (an intensifier).
    {"Det var veldig, veldig bra.", "Det var veldig bra.", {"gjentakelse_emfase"}, "Det var veldig, veldig bra."},
    // A grammatical repetition ("som" just before the first "er").
    {"Det som er er viktig.", "Det som er viktig.", {"gjentakelse_grammatikk"}, "Det som er er viktig."},
    // A negation left out with no rule to take it.
    {"Jeg har ikke fått svar ennå.", "Jeg har fått svar ennå.", {"negasjon"}, "Jeg har ikke fått svar ennå."},
    // A number left out.
    {"Vi har to møter i morgen.", "Vi har møter i morgen.", {"tall"}, "Vi har to møter i morgen."},
    // A correction marker left out without a correction after it.
    {"Send meg rapporten, unnskyld, når du har tid.", "Send meg rapporten når du har tid.", {"merke_uten_rettelse"},
     "Send meg rapporten, unnskyld, når du har tid."},
    // Content words left out: no restart, and neither half alone is removable.
    {"Vi møtes i det store møterommet.", "Vi møtes i møterommet.", {"ord_fjernet"}, "Vi møtes i det store møterommet."},

    // Sentence checks.
    {"Greit, takk.", "«»", {"tomt"}, "Greit, takk."},
    {"Vi møtes i morgen, kanskje på fredag.", "Vi møtes i morgen – kanskje på fredag.", {"tankestrek"},
     "Vi møtes i morgen, kanskje på fredag."},
    {"Han sa at det var greit.", "Han sa at det var \"greit\".", {"rett_anforsel"}, "Han sa at det var greit."},
    {"Jeg vet ikke helt.", "Jeg vet ikke helt...", {"ellipse"}, "Jeg vet ikke helt."},
    {"Husk møtet i morgen.", "Husk møtet [i morgen].", {"rart_tegn"}, "Husk møtet i morgen."},
    // The first sentence's gap gains a line break; the second sentence keeps its rewrite.
    {"Hei Kari. Takk for sist", "Hei Kari.\nTakk for sist.", {"linjeskift", kept}, "Hei Kari. Takk for sist."},
    {"Jeg har sendt søknaden til NAV.", "Jeg har sendt søknaden til Nav.", {"term_borte"},
     "Jeg har sendt søknaden til NAV.", {kNav}},
    // Digit groups held together by a no-break space get a comma between them.
    {"Det koster 12\u00a0500 kroner.", "Det koster 12, 500 kroner.", {"siffergruppe"}, "Det koster 12\u00a0500 kroner."},
    {"Jeg kjøpte en ny iPhone i går.", "Jeg kjøpte en ny Iphone i går.", {"merke_skrivemaate"},
     "Jeg kjøpte en ny iPhone i går."},
    // The hearing confirms the dropped "ikke", yet the sentence may not lose its only negation.
    {"Jeg kan ikke komme.", "Jeg kan komme.", {"negasjon_borte"}, "Jeg kan ikke komme.", {}, {{{"ikke"}, {}}}},
    // Two written-form changes in four words: the budget is one.
    {"vi jobba hele helga", "Vi jobbet hele helgen.", {"for_mange_bytter"}, "vi jobba hele helga"},
};

TEST(GuardCorpus, HandCheckedDictations) {
    for (const auto& row : kCorpus) {
        const auto ctx = make_guard_context(row.terms);
        const auto r = guard_sentences(row.dictated, row.rewrite, ctx, row.confirmed);
        EXPECT_EQ(r.reasons, row.reasons) << row.dictated;
        EXPECT_EQ(r.text, row.text) << row.dictated;
    }
}

// The corpus reaches every reason code of the word-level guard, the removal
// check and the sentence pass.
TEST(GuardCorpus, ReachesEveryReason) {
    const std::string_view codes[] = {
        "pronomen_byttet", "ord_lagt_til", "negation", "number_changed", "changed_term", "changed", "dropped",
        "inserted", "fyllord_med_mening", "omstart_for_lang", "gjentakelse_emfase", "gjentakelse_grammatikk",
        "negasjon", "tall", "merke_uten_rettelse", "ord_fjernet", "tomt", "tankestrek", "rett_anforsel", "ellipse",
        "rart_tegn", "linjeskift", "term_borte", "siffergruppe", "merke_skrivemaate", "negasjon_borte",
        "for_mange_bytter"};
    for (auto code : codes) {
        bool found = false;
        for (const auto& row : kCorpus)
            for (const auto& reason : row.reasons) found = found || reason == code;
        EXPECT_TRUE(found) << code;
    }
}

}  // namespace
