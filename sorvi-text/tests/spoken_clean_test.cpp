/*
 * Checks the cleaning of dictated speech, from the full clean_spoken pass down to the single rules
 * it is tested alongside. Stages that resolve corrections take a RestartTally and go through
 * run_table, which compares the text, the count and the changed flag. The phrase and compound
 * rules take only the text, so their tables are compared in plain loops. Many rows expect no
 * change and mark the border of a rule, so a widened rule shows up there first.
 */
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <utility>

#include "sorvi_text/clean.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/restart.h"

namespace {

using sorvi_text::RestartTally;

// In tables for functions without a tally the count is written as 0 and not read.
struct Case {
    const char* input;
    const char* expected;
    unsigned count;  // corrections and restarts the stage resolved
};

// Plain pointers to the ends let one function run tables of any length. The stage is a function
// pointer, so it must have exactly this signature.
void run_table(const Case* begin, const Case* end, std::string (*stage)(std::string_view, RestartTally&)) {
    for (const Case* c = begin; c != end; ++c) {
        // The stages add to the tally they are given, so each row needs its own.
        RestartTally tally;
        EXPECT_EQ(stage(c->input, tally), c->expected) << c->input;
        EXPECT_EQ(tally.count, c->count) << c->input;
        // The flag follows the count, not the text: "Okei, vi starter" loses its first word, yet
        // with a count of 0 the flag must stay false.
        EXPECT_EQ(tally.changed, c->count > 0) << c->input;
    }
}

TEST(SpokenClean, DiscourseWordsAndCorrections) {
    // Dropping an opening word hands its capital to the next one, as in "Vi starter"; a lower-case
    // "okei" is kept. "Så," goes at the start of the text but not after "Hei.", while "Altså,"
    // also goes at the start of a later line. When commas enclose the correction both are removed,
    // giving "på tirsdag klokka ti"; without the first comma the second one stays. After a
    // cut-off, "denne saken" becomes "saken" unless "her" follows, and that loss adds nothing to
    // the count.
    const Case cases[] = {
        {"Okei, vi starter", "Vi starter", 0},
        {"OK så vi starter", "Vi starter", 0},
        {"okei, vi starter", "okei, vi starter", 0},
        {"Ok da, vi kjører", "Vi kjører", 0},
        {"Altså, vi kjører", "Vi kjører", 0},
        {"Hei.\nAltså, det går", "Hei.\nDet går", 0},
        {"Så, vi drar", "Vi drar", 0},
        {"Hei. Så, vi drar", "Hei. Så, vi drar", 0},
        {"det var, typ, bra", "det var bra", 0},
        {"jeg tror, liksom, at", "jeg tror, at", 0},
        {"du må liksom gjøre det", "du må gjøre det", 0},
        {"det er liksom en greie", "det er liksom en greie", 0},
        {"det er på en måte bra, men dyrt", "det er på en måte bra, men dyrt", 0},
        {"det er på en måte bra", "det er bra", 0},
        {"jeg tror liksom kanskje", "jeg tror kanskje", 0},
        {"jeg tror liksom at", "jeg tror liksom at", 0},
        // value corrections
        {"det var ikke mandag, nei, tirsdag", "det var ikke mandag, nei, tirsdag", 0},
        {"på mandag, nei vent, tirsdag, klokka ti", "på tirsdag klokka ti", 1},
        {"på mandag nei vent tirsdag, klokka ti", "på tirsdag, klokka ti", 1},
        {"møtet er på mandag. Nei vent, tirsdag", "møtet er på tirsdag", 1},
        {"PÅ MANDAG NEI VENT TIRSDAG", "PÅ TIRSDAG", 1},
        {"Hei mandag. Nei vent", "Hei mandag. Nei vent", 0},
        {"den 3. mai, nei vent, 4. mai", "den 4. mai", 1},
        {"kl. 14, nei vent, kl. 15 passer", "kl. 15 passer", 1},
        {"send til Per, nei vent, Kari", "send til Kari", 1},
        // self-corrections within a line
        {"Vi møtes på mandag, nei vent, på tirsdag.", "Vi møtes på tirsdag.", 1},
        {"Vi ses i morgen tidlig, unnskyld, i morgen kveld", "Vi ses i morgen kveld", 1},
        // cut-offs and the demonstrative after them
        {"gå-- kjøre", "kjøre", 1},
        {"og-- altså men", "men", 1},
        {"prosj-- altså prosjektet og denne saken", "prosjektet og saken", 1},
        {"prosj-- prosjektet og denne saken her", "prosjektet og denne saken her", 1},
        {"denne saken", "denne saken", 0},
        {"et ord- med bindestrek", "et ord- med bindestrek", 0},
    };
    run_table(std::begin(cases), std::end(cases), &sorvi_text::clean::clean_spoken);
}

TEST(SpokenClean, ReplaceInstructionsAndEitherOr) {
    // With the old value twice in the sentence before, just the first is replaced: "tirsdag og
    // tirsdag" becomes "onsdag og tirsdag".
    const Case instead[] = {
        {"Møtet er på tirsdag. Nei vent, skriv onsdag i stedet for tirsdag.", "Møtet er på onsdag.", 1},
        {"Nei vent, skriv onsdag i stedet for tirsdag.", "Nei vent, skriv onsdag i stedet for tirsdag.", 0},
        {"Send den til Ola. Nei vent, skriv Kari i stedet for ola.",
         "Send den til Ola. Nei vent, skriv Kari i stedet for ola.", 0},
        {"Vi tar tirsdag og tirsdag. Nei vent, skriv onsdag i stedet for tirsdag.", "Vi tar onsdag og tirsdag.", 1},
        {"Hei.   Hvordan går det?", "Hei. Hvordan går det?", 0},
        {"", "", 0},
    };
    run_table(std::begin(instead), std::end(instead), &sorvi_text::restart::apply_instead_of);

    // Where the first half is dropped, the second repeats its two opening words, "vi møtes" or "vi
    // drar". "Jeg tror" and "jeg vet" share one word, so both halves stay.
    const Case either[] = {
        {"Vi møtes i dag, eller nei, vi møtes i morgen.", "Vi møtes i morgen.", 1},
        {"Jeg tror, eller nei, jeg vet det.", "Jeg tror, eller nei, jeg vet det.", 0},
        {"Vi drar, jeg mener, vi drar ikke.", "Vi drar ikke.", 1},
        {"Ja, eller nei, ja.", "Ja, eller nei, ja.", 0},
    };
    run_table(std::begin(either), std::end(either), &sorvi_text::restart::resolve_either_or);

    RestartTally tally;
    // An instruction looks for its old value among the sentences before it. On the first line
    // there is none, so it stays and the line break with it, and the one on the second line is
    // carried out. The tally covers the whole text, hence 1.
    EXPECT_EQ(sorvi_text::clean::clean_spoken(
                  "Nei vent, skriv onsdag i stedet for tirsdag.\nMøtet er på tirsdag. Nei vent, skriv onsdag i stedet for tirsdag.",
                  tally),
              "Nei vent, skriv onsdag i stedet for tirsdag.\nMøtet er på onsdag.");
    EXPECT_EQ(tally.count, 1u);
}

TEST(SpokenClean, ValueCorrectionPatterns) {
    const auto& list = sorvi_text::restart::value_corrections();
    ASSERT_EQ(list.size(), 5u);  // weekday, date, time, number, name
    // Names a pattern by its place in the list, a text to search and what group 1 must hold.
    struct Hit {
        std::size_t row;
        const char* text;
        const char* corrected;  // group 1, or nullptr for no match
    };
    // The markers a pattern accepts depend on the kind of value. A bare "nei" corrects a time or a
    // number but not a name, and "altså" corrects a weekday but neither a number nor a name. A
    // clock time spoken with the weekday belongs to the value, so it is replaced along with it.
    const Hit hits[] = {
        {0, "mandag, altså tirsdag", "tirsdag"},
        {0, "fredag klokka ti, nei vent, lørdag klokka elleve", "lørdag klokka elleve"},
        {1, "3. mai, nei vent, 4. mai", "4. mai"},
        {2, "kl. 14, nei, kl. 15.30", "kl. 15.30"},
        {3, "5 kroner, nei, 7 kroner", "7 kroner"},
        {3, "5 kroner, altså 7 kroner", nullptr},
        {4, "Per, nei vent, Pål", "Pål"},
        {4, "Per, altså Pål", nullptr},
        {4, "Per, nei, Pål", nullptr},
    };
    for (const auto& h : hits) {
        const auto m = list[h.row]->find(h.text);
        if (!h.corrected) {
            EXPECT_FALSE(m.has_value()) << h.text;
            // There is no match to read a group from, so the row ends here.
            continue;
        }
        // Stops the test on a missing match, since the next line dereferences it.
        ASSERT_TRUE(m.has_value()) << h.text;
        EXPECT_EQ((*m)[1], h.corrected) << h.text;
    }
}

TEST(SpokenClean, SelfCorrectionsWithinALine) {
    // A marker with nothing before it or nothing after it corrects nothing. "klokka" is repeated
    // in two rows, but the cut is made just where it opens the line; after "Jeg kommer" the text
    // stays. "unnskyld" works without commas where "beklager" does not, and a corrected
    // exclamation ends in a full stop.
    const Case cases[] = {
        {"Send den til Per, nei vent, til Kari.", "Send den til Kari.", 1},
        {"Vi møtes mandag, nei, vi møtes tirsdag.", "Vi møtes tirsdag.", 1},
        {"På mandag, nei vent, på tirsdag.", "På tirsdag.", 1},
        {"Vi sees på mandag! Nei vent, på tirsdag!", "Vi sees på tirsdag.", 1},
        {"Vi møtes mandag, nei vent, tirsdag.", "Vi møtes mandag, nei vent, tirsdag.", 0},
        {"Nei vent, det stemmer", "Nei vent, det stemmer", 0},
        {"det stemmer, nei vent", "det stemmer, nei vent", 0},
        {"klokka tre... nei vent, klokka fire", "klokka tre... nei vent, klokka fire", 0},
        {"Jeg kommer klokka tre, nei vent, klokka fire", "Jeg kommer klokka tre, nei vent, klokka fire", 0},
        {"Klokka tre, nei vent, klokka fire passer", "Klokka fire passer", 1},
        {"vi drar til Oslo unnskyld til Bergen", "vi drar til Bergen", 1},
        {"vi drar til Oslo beklager til Bergen", "vi drar til Oslo beklager til Bergen", 0},
    };
    run_table(std::begin(cases), std::end(cases), &sorvi_text::restart::resolve_line);
}

TEST(SpokenClean, RepeatsStuttersFragments) {
    // A run counts once however long it is: "på, på, på" gives 1. With "jeg må, jeg skal" the
    // later start wins, but a change of subject to "du" keeps both. "det det" may be meant and
    // stays, while three in a row collapse. Repeated numbers stay, yet "A4 A4" becomes one. A
    // fragment goes when the next word begins with it, as "ka kanskje", unless it is a word
    // itself, as "kan".
    const Case cases[] = {
        {"skal vi, vi skal gå", "skal vi gå", 1},
        {"det er, det er bra", "det er bra", 1},
        {"jeg tror, jeg vet", "jeg tror, jeg vet", 0},
        {"Jeg, jeg skal", "jeg skal", 1},
        {"på, på", "på", 1},
        // The comma rule folds ASCII only; the stutter rule (full lower-casing) then takes it.
        {"Å, å", "Å", 1},
        {"vi, vi", "vi", 1},
        {"vi skal, vi skal", "vi skal", 1},
        {"vi skal, vi må", "vi må", 1},
        {"jeg må, jeg skal", "jeg skal", 1},
        {"jeg må, du skal", "jeg må, du skal", 0},
        {"jeg jeg jeg skal", "jeg skal", 1},
        {"og, og så", "og så", 1},
        {"at det det var", "at det det var", 0},
        {"det det det", "det", 1},
        {"bra, bra", "bra, bra", 0},
        {"på, på, på", "på", 1},
        {"12 12", "12 12", 0},
        {"A4 A4", "A4", 1},
        {"jeg tror jeg tror at det", "jeg tror at det", 1},
        {"Jeg tror at. Jeg tror at det går bra.", "Jeg tror at det går bra.", 1},
        {"det går bra, men. Men jeg vet ikke", "det går bra, men jeg vet ikke", 1},
        {"de dere skal", "dere skal", 1},
        {"De dere skal", "Dere skal", 1},
        {"er de dere", "er de dere", 0},
        {"alle de dere", "alle de dere", 0},
        {"ok okei", "ok okei", 0},
        {"ka kanskje", "kanskje", 1},
        {"vi må p planlegge", "vi må planlegge", 1},
        {"sk skriver", "skriver", 1},
        {"Sk skriver", "Sk skriver", 0},
        {"kan kanskje", "kan kanskje", 0},
        {"et møte, altså møterommet", "et møterommet", 1},
    };
    run_table(std::begin(cases), std::end(cases), &sorvi_text::clean::steps::repeats_and_fragments);
}

TEST(SpokenClean, CollapseRepeatedPhrases) {
    // A doubled phrase needs words after it to be collapsed, so "jeg tror, jeg tror." stays.
    // Repeated numbers stay too, since "10 20 10 20" may be four values. The first copy's capital
    // is kept, and three copies become one in a single call.
    const Case cases[] = {
        {"Jeg tror, jeg tror at det", "Jeg tror at det", 0},
        {"jeg tror, jeg tror.", "jeg tror, jeg tror.", 0},
        {"Vi sa vi sa vi sa det", "Vi sa det", 0},
        {"10 20 10 20", "10 20 10 20", 0},
        {"Ja. Ja det", "Ja. Ja det", 0},
        {"Men. Men jeg vet ikke", "Men. Men jeg vet ikke", 0},
        {"Vi skal. Vi skal dra.", "Vi skal. Vi skal dra.", 0},
        {"Og så og så gikk vi", "Og så gikk vi", 0},
    };
    // This function takes no tally, so run_table does not fit and only the texts are compared.
    for (const auto& c : cases) EXPECT_EQ(sorvi_text::clean::collapse_repeated_phrases(c.input), c.expected) << c.input;
}

TEST(SpokenClean, CollapseRepeatedPhrasesFarApartInALongText) {
    // Repeats of each kind, in turn, with plain sentences between them: each
    // is collapsed as it is alone, wherever the others lie.
    const std::pair<std::string_view, std::string_view> pieces[] = {
        {"Jeg tror at. Jeg tror at det går bra.", "Jeg tror at det går bra."},
        {"Det går bra, og. og vi drar.", "Det går bra, og vi drar."},
        {"Jeg tror, jeg tror at det går.", "Jeg tror at det går."},
        {"Han og. Han og hun kom.", "Han og hun kom."},
        {"Det var fint.", "Det var fint."},
    };
    // Forty sentences of 25 bytes put 1000 bytes between one repeat and the next.
    std::string filler;
    for (int k = 0; k < 40; ++k) filler += " Vi var der lenge i går.";
    for (std::size_t order = 0; order < std::size(pieces); ++order) {
        std::string input, expected;
        for (std::size_t k = 0; k < 12; ++k) {
            // The steps grow by one each time, so the order is uneven: from 0 the indexes run 0,
            // 1, 3, 1, 0, 0, 1, 3 and so on. That puts different kinds side by side as well as two
            // of the same kind. Indexes 2 and 4 do not come up from that start, and the outer
            // loop's other starts bring them in.
            const auto& piece = pieces[(order + k * (k + 1) / 2) % std::size(pieces)];
            input += std::string(piece.first) + filler + " ";
            expected += std::string(piece.second) + filler + " ";
        }
        EXPECT_EQ(sorvi_text::clean::collapse_repeated_phrases(input), expected) << order;
    }
}

TEST(SpokenClean, CollapseRepeatedPhrasesStopsAfterItsLastEdit) {
    // 64 edits a text: from the 65th repeated group on the groups are left,
    // and the repeated openings, whose rule is tried after the groups', all are.
    const std::string piece = "Vi sa vi sa det. Jeg tror at. Jeg tror at vi drar. ";
    const std::string collapsed = "Vi sa det. Jeg tror at. Jeg tror at vi drar. ";
    std::string input, expected;
    // Each piece has one repeated group, so pieces 0 to 63 use up the 64 edits and the last six
    // come back as they were.
    for (int k = 0; k < 70; ++k) {
        input += piece;
        expected += k < 64 ? collapsed : piece;
    }
    EXPECT_EQ(sorvi_text::clean::collapse_repeated_phrases(input), expected);
}

TEST(SpokenClean, CompoundsHyphensWordForms) {
    // "er" is both a plural ending and the verb "is", so "PC er" gets its hyphen after a quantity
    // such as "mange", "to" or "3", and "PC er billig" is left. Capitals before a word are joined
    // to it with a hyphen, but "AS" is not. Joining carries on through a chain, so "kunde service
    // leder" becomes one word, while a capital first letter or a double space prevents it.
    const Case cases[] = {
        {"ekskl moms og X moms og EKS. MOMS", "eks. moms og eks. moms og eks. moms", 0},
        {"Teams møtet i IT avdelingen", "Teams-møtet i IT-avdelingen", 0},
        {"Firma AS avdelingen", "Firma AS avdelingen", 0},
        {"ASA en", "ASA en", 0},
        {"PC er billig", "PC er billig", 0},
        {"mange PC er og to PC er og 3 PC er", "mange PC-er og to PC-er og 3 PC-er", 0},
        {"pdf filen", "pdf filen", 0},
        {"pdf en og PDF en og sms ene", "pdf-en og PDF-en og sms-ene", 0},
        {"e post og E postadressen", "e-post og E-postadressen", 0},
        {"kunde service", "kundeservice", 0},
        {"Kunde service", "Kunde service", 0},
        {"prosjekt leder", "prosjektleder", 0},
        {"prosjekt ledelse", "prosjekt ledelse", 0},
        {"kunde  service", "kunde  service", 0},
        {"kunde service leder", "kundeserviceleder", 0},
        {"fået ud og Ud", "fått ut og Ud", 0},
    };
    // The step is called by itself, so no other cleaning rule can hide or cause a difference.
    for (const auto& c : cases) EXPECT_EQ(sorvi_text::clean::steps::compounds_and_forms(c.input), c.expected) << c.input;
}

}  // namespace
