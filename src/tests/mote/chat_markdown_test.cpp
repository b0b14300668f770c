/*
 * Turns hand-built meeting minutes into lists of text lines and compares them whole, so order,
 * blank lines and spacing all count. The second argument of minutes_markdown picks markdown (true)
 * or plain text (false), and the third supplies the headings and fixed words in one language.
 * Records with oppsett set to 2 are shown from their own blocks; the last test leaves oppsett at
 * its default and fills the older fields instead. line() and worked_example() build the input.
 */
#include <gtest/gtest.h>

#include "sorvi/mote/chat/markdown.h"

namespace {

namespace chat = sorvi::mote::chat;
using sorvi::mote::referat::Linje;
using sorvi::mote::referat::Punkt;
using sorvi::mote::referat::Referat;
using sorvi::mote::referat::Seksjon;
using sorvi::mote::referat::Steg;
using Lines = std::vector<std::string>;

// The defaults let a test name only the parts it is about; an empty tidligere or under adds no
// line to the output.
Linje line(std::string tekst, std::string tidligere = {}, std::vector<std::string> under = {}) {
    Linje l;
    l.tekst = std::move(tekst);
    l.tidligere = std::move(tidligere);
    l.under = std::move(under);
    return l;
}

// Pairs a filled and a bare variant of each entry: a decision with an earlier wording and one with
// a sub-line, a task with owner and deadline and one with neither. Of the two section headings,
// "Annet" is known to the labels and becomes "Other" in English, while "Leverandørvalg" passes
// through as it stands.
Referat worked_example() {
    Referat r;
    r.oppsett = 2;
    r.kort = "Teamet valgte leverandør B. Lanseringen flyttes til mai.";
    r.besluttet = {line("Leverandør B velges", "Tidligere: leverandør A"),
                   line("Lansering 15. mai", "", {"Gjelder begge markeder"})};
    r.neste_steg = {Steg{"Salg", "Sende kontrakt", "fredag"}, Steg{"", "Oppdatere prosjektplanen", ""}};
    r.apne = {line("Hvem eier budsjettet?")};
    r.seksjoner = {Seksjon{"Leverandørvalg", {line("Tre tilbud ble vurdert")}},
                   Seksjon{"Annet", {line("Neste møte er tirsdag")}}};
    return r;
}

TEST(MinutesMarkdown, TheWorkedExampleInBothForms) {
    const Lines markdown{"## Kort fortalt",
                         "Teamet valgte leverandør B. Lanseringen flyttes til mai.",
                         "",
                         "## Beslutninger",
                         "- ✓ Leverandør B velges",
                         "  - Før: leverandør A",
                         "- ✓ Lansering 15. mai",
                         "  - Gjelder begge markeder",
                         "",
                         "## Oppgaver",
                         "- [ ] Salg: Sende kontrakt (fredag)",
                         "- [ ] Oppdatere prosjektplanen",
                         "",
                         "## Åpne spørsmål",
                         "- Hvem eier budsjettet?",
                         "",
                         "## Leverandørvalg",
                         "- Tre tilbud ble vurdert",
                         "",
                         "## Annet",
                         "- Neste møte er tirsdag",
                         ""};
    // Plain text drops "## " and "[ ] " but keeps the list dashes, the indents and the ✓. Each
    // block still ends with an empty line, the last one too.
    const Lines plain{"In short",
                      "Teamet valgte leverandør B. Lanseringen flyttes til mai.",
                      "",
                      "Decisions",
                      "- ✓ Leverandør B velges",
                      "  - Before: leverandør A",
                      "- ✓ Lansering 15. mai",
                      "  - Gjelder begge markeder",
                      "",
                      "Tasks",
                      "- Salg: Sende kontrakt (fredag)",
                      "- Oppdatere prosjektplanen",
                      "",
                      "Open questions",
                      "- Hvem eier budsjettet?",
                      "",
                      "Leverandørvalg",
                      "- Tre tilbud ble vurdert",
                      "",
                      "Other",
                      "- Neste møte er tirsdag",
                      ""};
    const Referat r = worked_example();
    EXPECT_EQ(chat::minutes_markdown(r, true, chat::LABELS_NB), markdown);
    EXPECT_EQ(chat::minutes_markdown(r, false, chat::LABELS_EN), plain);
}

// A block goes when its list is empty, not when its entries are blank: "Tom" has no lines and
// disappears, while one decision with empty text still gives "- ✓ ".
TEST(MinutesMarkdown, EmptyPartsLeaveTheirBlocksOut) {
    Referat empty;
    empty.oppsett = 2;
    EXPECT_TRUE(chat::minutes_markdown(empty, true, chat::LABELS_NB).empty());

    Referat r;
    r.oppsett = 2;
    r.besluttet = {line("")};
    r.neste_steg = {Steg{}, Steg{"Kari", "", ""}, Steg{"", "Ringe", "mandag"}};
    // Headings are translated on an exact match only, so the small "a" in "annet" and the space
    // after "Hovedpunkter " leave both unchanged under the English labels.
    r.seksjoner = {Seksjon{"Tom", {}}, Seksjon{"annet", {line("a")}}, Seksjon{"Hovedpunkter ", {line("b")}}};
    EXPECT_EQ(chat::minutes_markdown(r, true, chat::LABELS_EN),
              (Lines{"## Decisions", "- ✓ ", "", "## Tasks", "- [ ] ", "- [ ] Kari: ", "- [ ] Ringe (mandag)", "",
                     "## annet", "- a", "", "## Hovedpunkter ", "- b", ""}));
    // Index 4 is the first task: heading, decision, empty line and task heading come before it.
    EXPECT_EQ(chat::minutes_markdown(r, false, chat::LABELS_NB)[4], "- ");
}

// The leading word is dropped whatever its case, with or without a colon, and the label's own word
// is put in its place. It must be a whole word: "Førstkommende" starts with the same letters and
// is kept. A wording of spaces alone is not empty, so its line appears with nothing after the
// label.
TEST(MinutesMarkdown, EarlierWordingsLoseTheirLeadingWord) {
    struct Case {
        std::string tidligere;
        std::string shown;
    } cases[] = {
        {"Før: leverandør A", "  - Før: leverandør A"},
        {"før leverandør A", "  - Før: leverandør A"},
        {"FØR: leverandør A", "  - Før: leverandør A"},
        {"Tidligere: leverandør A", "  - Før: leverandør A"},
        {"Opprinnelig: leverandør A", "  - Før: leverandør A"},
        {"Førstkommende uke", "  - Før: Førstkommende uke"},
        {"   ", "  - Før: "},
    };
    for (const auto& c : cases) {
        Referat r;
        r.oppsett = 2;
        r.apne = {line("Spørsmål", c.tidligere, {" under "})};
        EXPECT_EQ(chat::minutes_markdown(r, true, chat::LABELS_NB),
                  (Lines{"## Åpne spørsmål", "- Spørsmål", c.shown, "  -  under ", ""}))
            << c.tidligere;
    }
}

TEST(MinutesMarkdown, MinutesFromBeforeTheLayoutAreShownThroughItWithoutChangingTheRecord) {
    Referat old;
    old.sammendrag = "Vi møttes. Alt gikk bra.";
    Punkt p;
    p.tekst = "Budsjettet er lagt";
    old.poeng = {p};
    Punkt d;
    d.tekst = "Vi kjøper";
    old.beslutninger = {d};
    // The copy is taken before the call, so a conversion written back into the record would show
    // in the comparison.
    const Referat before = old;
    auto lines = chat::minutes_markdown(old, true, chat::LABELS_EN);
    EXPECT_EQ(old, before);
    EXPECT_EQ(lines, (Lines{"## In short", "Vi møttes. Alt gikk bra.", "", "## Decisions", "- ✓ Vi kjøper", "",
                            "## Main points", "- Budsjettet er lagt", ""}));
}

}  // namespace
