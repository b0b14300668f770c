/*
 * Exercises the text rules for minutes items on small Norwegian samples, without a model or a
 * file. Rules for a single text come first, then rules that compare, drop and sort items, and last
 * the transcript side, where an answer item is matched with the line its quote came from. Many
 * samples sit just on either side of a limit, so a changed limit turns a row here.
 */
#include "sorvi/mote/referat/regler.h"

#include <gtest/gtest.h>

namespace {

using namespace sorvi::mote::referat;
using namespace sorvi::mote::referat::regler;

// An ending is cut only if enough of the word is left: "møtene" loses just its last letter, since
// cutting "ene" would leave "møt". Short and common words vanish, so "Vi ble enige om budsjettet"
// keeps one stem, but numbers stay even at two digits.
TEST(MinutesRules, Stems) {
    struct Case {
        const char* text;
        StemSet stems;
    };
    const Case cases[] = {
        {"rapporten", {"rapport"}},
        {"budsjettet", {"budsjett"}},
        {"møtene", {"møten"}},
        {"2024 12 ja", {"2024", "12"}},
        {"Vi ble enige om budsjettet", {"budsjett"}},
        {"bilene hytta", {"bilen", "hytt"}},  // "ene" would leave three characters
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(stems(c.text), c.stems) << c.text;
}

TEST(MinutesRules, QuoteStatus) {
    // The transcript becomes one normalised key, which is why "Er vi enige?" matches in spite of
    // its capital and question mark.
    const std::string key = tekst::key_of(tekst::words(
        "da er vi enige om at budsjettet for neste år blir vedtatt slik det står i saken og moter"));
    struct Case {
        const char* quote;
        QuoteStatus status;
    };
    // Under three words a quote is Kort, whether or not it occurs. In the rows of nine words a run
    // of five gives Delvis, while the same words with a run of four are not found. A share alone
    // is not enough: in the last row "i saken og" matches three words of four and the quote still
    // counts as not found, because words are compared whole.
    const Case cases[] = {
        {"", QuoteStatus::Kort},
        {"er vi", QuoteStatus::Kort},
        {"er vi enige", QuoteStatus::Eksakt},
        {"Er vi enige?", QuoteStatus::Eksakt},
        {"er vi uenige", QuoteStatus::IkkeFunnet},
        // nine words, a run of five: floor(5.4) = 5
        {"budsjettet for neste år blir aldri noen gang endret", QuoteStatus::Delvis},
        {"budsjettet for neste år aldri noen gang blir endret", QuoteStatus::IkkeFunnet},
        {"i saken og mote", QuoteStatus::IkkeFunnet},  // "mote" only inside "moter"
    };
    for (const auto& c : cases) EXPECT_EQ(quote_status(key, c.quote), c.status) << c.quote;
}

TEST(MinutesRules, LengthDecisionNumbersTitles) {
    // Three sentences are too long however short they are. By words the limit is 45: w45 ends in a
    // space, so the added "ord" becomes word 46.
    EXPECT_TRUE(too_long("Ja. Nei. Kanskje."));
    EXPECT_FALSE(too_long("Ja. Nei."));
    std::string w45;
    for (int i = 0; i < 45; ++i) w45 += "ord ";
    EXPECT_FALSE(too_long(w45));
    EXPECT_TRUE(too_long(w45 + "ord"));

    // A decision must stand in the main clause. In the second sentence "vedtatt" sits in the
    // clause that starts with "som", so it does not count.
    EXPECT_TRUE(is_decided("Budsjettet ble vedtatt."));
    EXPECT_FALSE(is_decided("Budsjettet som er vedtatt må følges."));
    EXPECT_EQ(main_clause("Kari sa at hun kommer"), "Kari sa");
    EXPECT_EQ(main_clause("Kari kommer"), "Kari kommer");

    EXPECT_EQ(number_flags("Prisen er 1200 kroner for 3 stoler", "prisen er tolv hundre kroner for tre stoler"),
              (std::vector<std::string>{"sjekk tallet: 1200", "sjekk tallet: 3"}));
    EXPECT_TRUE(number_flags("1 og 500 og 1", "det koster 1500").empty());
    EXPECT_EQ(number_flags("3,5 og 3,5", "").size(), 1u);

    // Trailing marks and spaces go and the first letter is raised, also when it is ø. topic_title
    // gives no value for a sentence with "Vi", for seven words, or when nothing is left after
    // cleaning.
    EXPECT_EQ(topic_title("Budsjett for 2025:"), "Budsjett for 2025");
    EXPECT_EQ(clean_title("  budsjett.: "), "Budsjett");
    EXPECT_EQ(clean_title("ønsker"), "Ønsker");
    EXPECT_FALSE(topic_title("Vi diskuterte budsjettet"));
    EXPECT_FALSE(topic_title("En to tre fire fem seks sju"));
    EXPECT_FALSE(topic_title(" .: "));
}

// The result is a number, not a yes or no. A farewell alone gives 0, the same farewell followed by
// a sum of money gives 2, and the date of the next meeting gives 1.
TEST(MinutesRules, TalkKinds) {
    EXPECT_EQ(rydd::talk_kind("God helg, vi sees"), 0);
    EXPECT_EQ(rydd::talk_kind("God helg, og husk 200 kroner"), 2);
    EXPECT_EQ(rydd::talk_kind("Neste møte blir 12. mars"), 1);
    EXPECT_EQ(rydd::talk_kind("Agendaen er sendt ut"), 0);
}

// The quote comes before the text in the arguments. The tests below use the text mostly as a short
// label for reading the result.
Punkt item(Typ t, std::optional<std::size_t> seg, std::string sitat = "", std::string tekst = "") {
    Punkt p;
    p.type = t;
    p.seg = seg;
    p.sitat = std::move(sitat);
    p.tekst = std::move(tekst);
    return p;
}

TEST(MinutesRules, RepeatsAndOrders) {
    const std::vector<Punkt> items = {
        item(Typ::Poeng, 1, "vi sender tilbudet i dag", "A"),
        item(Typ::Poeng, 2, "vi sender tilbudet i dag", "B"),    // other line: kept
        item(Typ::Poeng, std::nullopt, "vi sender tilbudet", "C"),  // no line: kept
        item(Typ::Poeng, 1, "tilbudet sender vi", "D"),           // same line, shares half: dropped
        item(Typ::Poeng, 1, "helt annet innhold her", "E"),       // kept
    };
    std::string kept;
    // Joining the labels checks both which items stay and in what order. Of two repeats the
    // earlier one stays: D has the same line as A and reuses its words in another order.
    for (const auto& p : drop_repeats(items)) kept += p.tekst;
    EXPECT_EQ(kept, "ABCE");

    std::vector<Punkt> list = {item(Typ::Poeng, 5, "", "P1"), item(Typ::Oppgave, 9, "", "T"),
                               item(Typ::Beslutning, std::nullopt, "", "Dn"), item(Typ::Beslutning, 3, "", "D3"),
                               item(Typ::Poeng, 1, "", "P2")};
    order_items(list);
    std::string order;
    for (const auto& p : list) order += p.tekst + " ";
    EXPECT_EQ(order, "D3 Dn T P1 P2 ");

    std::vector<std::size_t> idx = {0, 1, 2, 3};
    // Index 2 has position 2 and comes first. Indexes 1 and 3 share position 7 and keep their
    // order, and index 0 has no position and goes last.
    order_by_position(idx, {std::nullopt, 7, 2, 7});
    EXPECT_EQ(idx, (std::vector<std::size_t>{2, 1, 3, 0}));

    // Three shared quote words of five make two items the same; two of five with different texts
    // do not.
    EXPECT_TRUE(same_item(item(Typ::Poeng, 1, "a b c d e"), item(Typ::Poeng, 1, "a b c x y")));
    EXPECT_FALSE(same_item(item(Typ::Poeng, 1, "a b c d e", "x"), item(Typ::Poeng, 1, "a b x y z", "y")));
    // Word order does not matter, but three shared stems are needed, so even two identical texts
    // of two stems give false.
    EXPECT_TRUE(same_content("Budsjettet for skolen og barnehagen økes", "Skolen barnehagen budsjettet"));
    EXPECT_FALSE(same_content("budsjettet skolen", "budsjettet skolen"));  // only two stems
    EXPECT_TRUE(shares_stem("rapporten", "rapportere rapport"));
}

TEST(MinutesRules, WindowsBlocksAndContext) {
    std::vector<TranscriptLine> lines;
    for (int i = 0; i < 5; ++i) lines.push_back({"S", "", "l" + std::to_string(i)});
    EXPECT_EQ(tekst::window_text(lines, 0, 2), "l0 l1");
    EXPECT_EQ(tekst::window_text(lines, 4, 2), "l2 l3 l4");
    EXPECT_EQ(tekst::window_text(lines, 2, 2), "l0 l1 l2 l3");
    EXPECT_EQ(tekst::window_text(lines, std::nullopt, 2), "");
    EXPECT_EQ(tekst::window_text({}, 0, 2), "");

    // Each block opens with an empty entry that separates it from the one before. An empty list
    // gets "ingen" on the heading line instead of a count.
    std::vector<std::string> block;
    push_list_block(block, "Beslutninger", {"A", "B"});
    push_list_block(block, "Oppgaver", {});
    EXPECT_EQ(block, (std::vector<std::string>{"", "Beslutninger (2):", "- A", "- B", "", "Oppgaver: ingen"}));

    // The title line is there even with an empty title, while the other sections appear only when
    // filled. An empty role still leaves the colon and space.
    MinutesContext c;
    EXPECT_EQ(context_block(c), "Møte: ");
    c.tittel = "Styremøte";
    c.deltakere = {{"Kari Nordmann", "leder"}, {"Ola Nordmann", ""}};
    EXPECT_EQ(context_block(c), "Møte: Styremøte\nDeltakere (fra innkallingen):\n- Kari Nordmann: leder\n- Ola Nordmann: ");
    c.steder = {"Oslo", "Bergen"};
    c.saker = {"Budsjett"};
    EXPECT_TRUE(context_block(c).ends_with("\nSteder: Oslo; Bergen\nSaker: Budsjett"));

    // The second field holds whole words, the third beginnings of words: "nordm" matches
    // "nordmanns", but "ola" does not match "olav". Hits come in group order, and the words in
    // text order with repeats kept.
    const std::vector<KeywordGroup> groups = {{"Kari", {"kari"}, {"nordm"}}, {"Ola", {"ola"}, {}},
                                              {"Per", {"per"}, {}}};
    auto hits = name_hits("Kari og Nordmanns folk, kari igjen, Per", groups);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].group->name, "Kari");
    EXPECT_EQ(hits[0].words, (std::vector<std::string>{"kari", "nordmanns", "kari"}));
    EXPECT_EQ(hits[1].group->name, "Per");
    EXPECT_TRUE(hits_group(groups[0], {"nordm"}));
    EXPECT_FALSE(hits_group(groups[1], {"olav"}));
}

TEST(MinutesRules, ReadingAnswerItems) {
    auto lines = tekst::build_lines(
        "Da starter vi møtet nå og ser på saken om budsjettet for neste år med alle tallene. "
        "Kari sa at hun sender tilbudet til kommunen innen fredag neste uke slik vi har avtalt tidligere i dag. "
        "Ola tar kontakt med leverandøren.",
        {}, 60);
    ASSERT_EQ(lines.size(), 2u);
    auto index = QuoteIndex::build(lines);
    // The deadline is a number on purpose: a field of the wrong type reads as empty and the rest
    // of the item is kept.
    auto p = tekst::read_answer_item(index,
                                     nlohmann::json{{"tekst", "Sende tilbudet"},
                                                    {"sitat", "hun sender tilbudet til kommunen"},
                                                    {"hvem", "Kari"},
                                                    {"frist", 5}},
                                     tekst::AnswerKind::Task);
    EXPECT_EQ(p.type, Typ::Oppgave);
    EXPECT_EQ(p.hvem, "Kari");
    EXPECT_EQ(p.frist, "");
    EXPECT_EQ(p.sitat_status, QuoteStatus::Eksakt);
    EXPECT_EQ(p.seg, 0u);
    // Across the two lines: only the pair holds the whole quote.
    auto across = tekst::read_answer_item(index, {{"sitat", "i dag Ola tar kontakt"}}, tekst::AnswerKind::Point);
    // A quote found only in a pair of lines is given the first line of the pair.
    EXPECT_EQ(across.seg, 0u);
    EXPECT_EQ(across.sitat_status, QuoteStatus::Eksakt);
    auto second = tekst::read_answer_item(index, {{"sitat", "Ola tar kontakt med"}}, tekst::AnswerKind::Decision);
    EXPECT_EQ(second.type, Typ::Beslutning);
    EXPECT_EQ(second.seg, 1u);
    // Two words are too few to place a quote, so no line is set although the words stand in the
    // transcript.
    auto two = tekst::read_answer_item(index, {{"sitat", "Ola tar"}}, tekst::AnswerKind::Point);
    EXPECT_EQ(two.sitat_status, QuoteStatus::Kort);
    EXPECT_FALSE(two.seg);
    // An answer item that is no object gives an empty item instead of an exception.
    auto not_object = tekst::read_answer_item(index, nlohmann::json::array({1}), tekst::AnswerKind::Point);
    EXPECT_EQ(not_object.tekst, "");
    EXPECT_FALSE(not_object.seg);
}

}  // namespace
