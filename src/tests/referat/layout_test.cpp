/*
 * Checks how the text of a meeting's minutes is cleaned and then laid out. The cleaning half
 * splits text into sentences, drops those that claim decisions or tasks the lists do not back, and
 * folds sections into their neighbours. The layout half turns flat lists into sections, decisions
 * and next steps, brings older layouts up to the current one, limits the number of sections and
 * writes rows as markdown. The tests share no state, only small builders that tag lines with
 * source ids so that their order can be read back.
 */
#include <gtest/gtest.h>

#include "sorvi/mote/referat/oppsett.h"
#include "sorvi/mote/referat/rydd.h"

namespace {

using namespace sorvi::mote::referat;
using V = std::vector<std::string>;

TEST(MinutesCleanUp, Sentences) {
    struct Case {
        const char* text;
        V sentences;
    };
    // A sentence ends at its mark only when white space and a fitting start follow: a capital, an
    // opening quote or a bracket. A digit or small letter does not split, which keeps "kl. 12" and
    // "f.eks. budsjett" whole, and neither does a mark with a closing quote or bracket right
    // behind it. The no-break space counts as white space and is trimmed.
    const Case cases[] = {
        {"Budsjettet ble vedtatt. det var enstemmig.", {"Budsjettet ble vedtatt. det var enstemmig."}},
        {"Budsjettet ble vedtatt. Det var enstemmig.", {"Budsjettet ble vedtatt.", "Det var enstemmig."}},
        {"Han sa «ferdig.» Så gikk vi.", {"Han sa «ferdig.» Så gikk vi."}},
        {"Møtet kl. 12 og f.eks. budsjett", {"Møtet kl. 12 og f.eks. budsjett"}},
        {"Hei... Neste sak", {"Hei...", "Neste sak"}},
        {"Ja! «Nei» sa han? (Kanskje.) Ærlig talt.\u00a0 Øl. ", {"Ja!", "«Nei» sa han?", "(Kanskje.) Ærlig talt.", "Øl."}},
        {"  ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(oppsett::sentences(c.text), c.sentences) << c.text;
}

TEST(MinutesCleanUp, Summary) {
    // Six sentences go in and the first five come out.
    EXPECT_EQ(rydd::clean_summary("A a. B b. C c. D d. E e. F f.", ""), "A a. B b. C c. D d. E e.");
    // Both sentences with figures go, although the 3 also stands in the second text and only 4500
    // differs from it; the sentence without a figure stays.
    EXPECT_EQ(rydd::clean_summary("Vi ble enige om å kjøpe 3 stoler. Prisen ble 4500 kroner. Styret møttes.",
                                  "prisen ble 4000 kroner for 3 stoler"),
              "Styret møttes.");
    EXPECT_EQ(rydd::clean_summary("", "x"), "");
}

TEST(MinutesCleanUp, ClaimGuard) {
    struct Case {
        const char* name;
        const char* sentence;
        V decisions;
        V tasks;
        bool kept;
    };
    // A claim with a number needs at least that many items in the matching list and also words in
    // common with them. "Tre beslutninger" stays with three decisions listed and goes with two,
    // while "to oppgaver" goes even with two tasks listed, because neither task shares its
    // wording.
    const Case cases[] = {
        {"no claim", "Møtet startet klokken ni.", {}, {}, true},
        {"unbacked decision", "Det ble besluttet å utsette saken.", {}, {}, false},
        {"backed decision", "Det ble besluttet å utsette saken.", {"Saken utsettes til neste møte"}, {}, true},
        {"open question claims no decision", "Det er uavklart om vi skal kjøpe ny server.", {}, {}, true},
        {"three decisions, three listed", "Styret fattet tre beslutninger.", {"Styret fattet vedtak", "b", "c"}, {}, true},
        {"three decisions, two listed", "Styret fattet tre beslutninger.", {"Styret fattet vedtak", "b"}, {}, false},
        {"a counted claim must be backed too", "Det ble fordelt to oppgaver.", {}, {"Kari sende rapport", "Ola ringe"}, false},
        {"two tasks, two listed", "Det ble fordelt 2 oppgaver.", {}, {"fordelt oppgaver til Kari", "y"}, true},
        {"two tasks, one listed", "Det ble fordelt 2 oppgaver.", {}, {"fordelt oppgaver til Kari"}, false},
        {"tre saker is no count", "Vi gikk gjennom tre saker.", {}, {}, true},
        {"one stem is never enough", "Det ble vedtatt én ting", {"ting ting"}, {}, false},
        {"clauses checked apart",
         "Styret ble enige om at budsjettet økes og at Kari sender rapporten.",
         {"Budsjettet økes med ti prosent", "Kari sender rapporten til styret"}, {}, true},
        {"one clause unbacked",
         "Styret ble enige om at budsjettet økes og at Kari sender rapporten.",
         {"Budsjettet økes med ti prosent"}, {}, false},
    };
    for (const auto& c : cases) {
        auto r = rydd::drop_unbacked_claims(c.sentence, c.decisions, c.tasks);
        // Each row is a single sentence, so a refused one counts as one removal and leaves an
        // empty text.
        EXPECT_EQ(r.removed, c.kept ? 0u : 1u) << c.name;
        EXPECT_EQ(r.text, c.kept ? std::string(c.sentence) : std::string()) << c.name;
    }
    auto mixed = rydd::drop_unbacked_claims("Styret møttes. Det ble besluttet å utsette saken. Takk.", {}, {});
    EXPECT_EQ(mixed.text, "Styret møttes. Takk.");
    EXPECT_EQ(mixed.removed, 1u);

    // With an empty list nothing is backed. A claim of small words only has nothing to look up, so
    // it passes as soon as the list holds an item, even one without a shared word.
    EXPECT_FALSE(rydd::claim_backed("", {}));
    EXPECT_TRUE(rydd::claim_backed("og det er", {"noe"}));
    // Two items together cover most of the claim.
    const V together = {"budsjett skole sykehjem kirke torg hall", "barnehage vei kirke torg hall sykehus"};
    // The first item covers budsjett and skole, the second barnehage and vei, so together they
    // hold four of the five words and the missing park is tolerated. The first alone covers two of
    // five, which is too few.
    EXPECT_TRUE(rydd::claim_backed("budsjett skole barnehage vei park", together));
    EXPECT_FALSE(rydd::claim_backed("budsjett skole barnehage vei park", {together[0]}));
}

TEST(MinutesCleanUp, SectionsAndEarlierWords) {
    std::vector<Seksjon> s = {{"Budsjett", {{.tekst = "Budsjettet for skolen"}}},
                              {"Skole", {{.tekst = "Skolen trenger budsjett"}}},
                              {"Vei", {{.tekst = "Veien må asfalteres"}}}};
    auto first = rydd::neighbour_likeness(s, 0);
    EXPECT_FALSE(first.previous);
    ASSERT_TRUE(first.next);
    // The two texts share budget and school in different forms, so endings and letter case must
    // not hide the likeness.
    EXPECT_GT(*first.next, 0.5);
    auto last = rydd::neighbour_likeness(s, 2);
    // A neighbour with nothing in common gives 0.0, while a neighbour that does not exist gives no
    // value; callers have to tell the two apart.
    EXPECT_EQ(last.previous, 0.0);
    EXPECT_FALSE(last.next);

    auto a = s;
    // The receiving section keeps its title, and the folded lines go in front of its own so that
    // the reading order holds. Folding into the previous section appends them instead.
    rydd::fold_section(a, 0, rydd::Fold::IntoNext);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].tittel, "Skole");
    EXPECT_EQ(a[0].punkter[0].tekst, "Budsjettet for skolen");
    auto b = s;
    rydd::fold_section(b, 2, rydd::Fold::IntoPrevious);
    EXPECT_EQ(b[1].punkter.back().tekst, "Veien må asfalteres");

    struct Case {
        const char* in;
        const char* out;
    };
    // The prefix goes only when it is a whole word with something left after it. "Førstkommende"
    // merely begins like one, "Før" and "Før: " would leave nothing and are just trimmed, and
    // "opprinnelig:3" has no space after the colon.
    const Case cases[] = {{"Først 45 000 kroner", "45 000 kroner"}, {" Før: 40 000 kroner ", "40 000 kroner"},
                          {"tidligere  mars", "mars"},            {"Førstkommende uke", "Førstkommende uke"},
                          {"Før", "Før"},                          {"Før: ", "Før:"},
                          {"opprinnelig:3", "opprinnelig:3"}};
    for (const auto& c : cases) EXPECT_EQ(sky::strip_earlier_prefix(c.in), c.out) << c.in;
}

Punkt point(std::string tekst, std::string source, Typ t = Typ::Poeng) {
    Punkt p;
    p.type = t;
    p.tekst = std::move(tekst);
    p.kilde_segment = std::move(source);
    return p;
}

Seksjon section(std::string title, std::vector<std::string> sources, bool decision = false) {
    Seksjon s{std::move(title), {}};
    // The source id doubles as the text, so a line can be recognised wherever it ends up.
    for (auto& id : sources) s.punkter.push_back({.tekst = id, .beslutning = decision, .kilde_segment = id});
    return s;
}

std::string sources(const Seksjon& s) {
    std::string out;
    // A line without a source shows as "-", and each entry ends in a space, which is why the
    // expected strings do too.
    for (const auto& l : s.punkter) out += (l.kilde_segment.empty() ? "-" : l.kilde_segment) + " ";
    return out;
}

TEST(MinutesLayout, FromLists) {
    Referat r;
    r.sammendrag = "En. To. Tre. Fire.";
    // Given out of order, with one point lacking a source: the section sorts them by source id and
    // puts that one last.
    r.poeng = {point("b", "S0009"), point("none", ""), point("a", "S0002")};
    r.beslutninger = {point("d", "S0001", Typ::Beslutning)};
    Punkt task = point("t", "S0003", Typ::Oppgave);
    task.hvem = "Kari";
    task.frist = "fredag";
    r.oppgaver = {task};
    oppsett::fra_lister(r, {}, {});
    EXPECT_EQ(r.kort, "En. To. Tre.");
    EXPECT_EQ(r.tldr, "En.");
    ASSERT_EQ(r.seksjoner.size(), 1u);
    EXPECT_EQ(r.seksjoner[0].tittel, "Hovedpunkter");
    EXPECT_EQ(sources(r.seksjoner[0]), "S0002 S0009 - ");
    ASSERT_EQ(r.besluttet.size(), 1u);
    EXPECT_TRUE(r.besluttet[0].beslutning);
    EXPECT_EQ(r.neste_steg.at(0), (Steg{"Kari", "t", "fredag", "S0003", "", ""}));
    EXPECT_EQ(r.oppsett, OPPSETT);

    Referat open = r;
    // The copy already has its Hovedpunkter section. Laying it out again with an open question and
    // no sections clears that section and does not build it anew.
    oppsett::fra_lister(open, {}, {Linje{.tekst = "Hvem betaler?"}});
    EXPECT_TRUE(open.seksjoner.empty());
    EXPECT_EQ(open.apne.size(), 1u);

    Referat empty;
    empty.tldr = "Kort sagt.";
    // Without a summary the short text falls back on the tldr, and no points means no Hovedpunkter
    // section either.
    oppsett::fra_lister(empty, {}, {});
    EXPECT_TRUE(empty.seksjoner.empty());
    EXPECT_EQ(empty.kort, "Kort sagt.");
}

TEST(MinutesLayout, RefreshOfOlderLayouts) {
    Referat old;
    old.tldr = "Kort.";
    // Each section starts with a decision line. The refresh moves these out to the decisions,
    // sorted by source and not by section, so B's S0002 comes before A's S0005.
    old.seksjoner = {section("A", {"S0005"}, true), section("B", {"S0002"}, true), section("C", {"S0007"}, true)};
    old.seksjoner[0].punkter.push_back({.tekst = "x", .kilde_segment = "S0006"});
    old.seksjoner[1].punkter.push_back({.tekst = "y", .kilde_segment = "S0001"});
    oppsett::fyll_oppsett(old);
    ASSERT_EQ(old.seksjoner.size(), 2u);  // C held only a decision
    EXPECT_EQ(sources(old.seksjoner[0]), "S0006 ");
    EXPECT_EQ(sources(old.seksjoner[1]), "S0001 ");
    ASSERT_EQ(old.besluttet.size(), 3u);
    EXPECT_EQ(old.besluttet[0].kilde_segment, "S0002");
    EXPECT_EQ(old.besluttet[2].kilde_segment, "S0007");
    EXPECT_EQ(old.oppsett, 2u);

    Referat bare;
    bare.poeng = {point("p", "S0001")};
    // The old open question is discarded, and it does not keep the points from becoming a section.
    bare.apne = {Linje{.tekst = "stale"}};
    oppsett::fyll_oppsett(bare);
    EXPECT_EQ(bare.seksjoner.at(0).tittel, "Hovedpunkter");
    EXPECT_TRUE(bare.apne.empty());

    Referat current;
    // A layout already at 2 is left alone, even though it has points and no section, so repeated
    // refreshes do not rewrite it.
    current.oppsett = 2;
    current.poeng = {point("p", "S0001")};
    oppsett::fyll_oppsett(current);
    EXPECT_TRUE(current.seksjoner.empty());
}

TEST(MinutesLayout, TidySections) {
    auto many = [](std::size_t n) {
        std::vector<Seksjon> s;
        for (std::size_t i = 0; i < n; ++i)
            s.push_back(section("T" + std::to_string(i), {"S" + std::to_string(100 - i)}));
        return s;
    };
    // Ten sections is the limit. Of twelve, T0 to T8 stay and the last three, S91, S90 and S89,
    // are gathered in "Annet" in sorted order; exactly ten are left as they are.
    auto twelve = oppsett::tidy_sections(many(12));
    ASSERT_EQ(twelve.size(), 10u);
    EXPECT_EQ(twelve[9].tittel, "Annet");
    EXPECT_EQ(sources(twelve[9]), "S89 S90 S91 ");
    EXPECT_EQ(oppsett::tidy_sections(many(10)).size(), 10u);
    EXPECT_EQ(oppsett::tidy_sections(many(10))[9].tittel, "T9");

    auto eleven = many(10);
    // An existing "Annet" moves to the end and takes in the overflow, here T9 with S91. In this
    // merge the line without a source sorts first, unlike in the section built from lists.
    eleven.insert(eleven.begin() + 2, section("Annet", {"S050", ""}));
    auto tidy = oppsett::tidy_sections(eleven);
    ASSERT_EQ(tidy.size(), 10u);
    EXPECT_EQ(tidy[9].tittel, "Annet");
    EXPECT_EQ(sources(tidy[9]), "- S050 S91 ");

    // Only the exact title "Annet" is moved last; "annet" counts as an ordinary section, and the
    // empty one is dropped.
    std::vector<Seksjon> first = {section("Annet", {"S1"}), section("annet", {"S2"}), section("Tom", {})};
    auto moved = oppsett::tidy_sections(first);
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0].tittel, "annet");
    EXPECT_EQ(moved[1].tittel, "Annet");
}

TEST(MinutesLayout, ShortTextsAndMarkdown) {
    EXPECT_EQ(oppsett::short_summary("A. B. C. D. E.", "x"), "A. B. C.");
    EXPECT_EQ(oppsett::short_summary("", "  En setning. "), "En setning.");
    EXPECT_EQ(oppsett::first_sentence(""), "");

    std::vector<std::string> lines;
    // No rows means no heading either, so an empty part leaves no trace.
    oppsett::rows_markdown("## ", "Før", lines, "Beslutninger", {}, "✓ ");
    EXPECT_TRUE(lines.empty());
    // The earlier value already begins with the label "Før", which must appear once in the output.
    // It comes before the lines under the row, and an empty line closes the part.
    Linje row{.tekst = "Budsjettet er vedtatt", .tidligere = "Før: 40 000 kroner", .under = {"Gjelder 2025"}};
    oppsett::rows_markdown("## ", "Før", lines, "Beslutninger", {row}, "✓ ");
    EXPECT_EQ(lines, (V{"## Beslutninger", "- ✓ Budsjettet er vedtatt", "  - Før: 40 000 kroner", "  - Gjelder 2025", ""}));
}

}  // namespace
