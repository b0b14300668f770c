/*
 * Follows the search that picks meeting excerpts for a chat question, from reducing words to
 * stems, through cutting minutes, notes and transcripts into blocks, to scoring the blocks and
 * filling a bounded selection. A hit names its meeting by index into the vector given to rank, so
 * the order of that vector matters to the expected values. The current time is passed in as an
 * argument, which lets scores be checked against formulas worked out by hand. One test stands
 * apart and reads the chat's folder names from a damaged list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/base/private_file.h"
#include "platform/testing/temp_dir.h"
#include "sorvi/mote/chat/app.h"
#include "sorvi/mote/chat/sok.h"
#include "sorvi_text/unicode.h"

namespace {

namespace sok = sorvi::mote::chat::sok;
using sorvi::mote::chat::MoteTekst;
using sok::BlokkArt;
using Strings = std::vector<std::string>;

// The folders' names the chat gives its meetings: each that still reads of
// a damaged list (cut inside the third, the second garbled, a bad byte).
TEST(ChatFolders, EveryFolderThatStillReadsIsNamed) {
    platform::testing::TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "moter");
    // The first case ends after "Ku", so the third name is unfinished and not reported. The second
    // overwrites the 12 bytes that open the m2 object with quotes and closing brackets, which must
    // not end the reading before m3. In the third the bad byte comes back as U+FFFD and the folder
    // keeps its place.
    const std::string whole = R"([{"id":"m1","navn":"Salg"},{"id":"m2","navn":"Drift"},{"id":"m3","navn":"Kunder"}])";
    const struct {
        std::string text;
        Strings names;
    } cases[] = {
        {whole.substr(0, whole.find("Kunder") + 2), {"Salg", "Drift"}},
        {std::string(whole).replace(whole.find("{\"id\":\"m2\""), 12, "\x01#}]\"{x\x01#}]\""), {"Salg", "Kunder"}},
        {std::string(whole).replace(whole.find("Drift") + 1, 1, "\xFF"), {"Salg", "D\xEF\xBF\xBD" "ift", "Kunder"}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(platform::write_private_file(tmp.path() / "moter" / "mapper.json", c.text));
        Strings names;
        for (const auto& m : sorvi::mote::chat::read_folders(tmp.path())) names.push_back(m.navn);
        EXPECT_EQ(names, c.names) << c.text;
    }
}

// Inflected forms must meet at one stem, since blocks and questions are matched by it: arbeidet,
// arbeidene, arbeider and arbeidets all give "arbeid". Short words keep their endings: "bilene"
// may shrink to "bil", but "ålen" stays whole rather than become "ål". "årets" loses only its s
// and so meets "året".
TEST(ChatWords, StemsFollowTheEndingsTable) {
    struct Case {
        const char* word;
        const char* stem;
    } cases[] = {
        {"muligheten", "mulig"},  {"kjærlighetens", "kjærlig"}, {"lønnsomhet", "lønnsom"}, {"beslutningene", "beslutning"},
        {"kundenes", "kund"},     {"prosjektets", "prosjekt"},   {"ansvaret", "ansvar"},     {"budsjettet", "budsjett"},
        {"avtaler", "avtal"},     {"økonomien", "økonomi"},      {"bilene", "bil"},          {"heter", "het"},
        {"hetenes", "het"},       {"ansatte", "ansat"},          {"kommune", "kommun"},      {"årets", "året"},
        {"markeds", "marked"},    {"salgs", "salg"},             {"status", "status"},       {"prosess", "prosess"},
        {"buss", "buss"},         {"kurs", "kurs"},              {"tas", "tas"},             {"ede", "ede"},
        {"planlegging", "planlegging"}, {"arbeid", "arbeid"},    {"arbeidet", "arbeid"},     {"arbeidene", "arbeid"},
        {"arbeider", "arbeid"},   {"arbeidets", "arbeid"},       {"avgjørelse", "avgjørels"}, {"avgjørelsen", "avgjørels"},
        {"avgjørelser", "avgjørels"}, {"avgjørelsene", "avgjørels"}, {"året", "året"},       {"oslos", "oslos"},
        {"ålen", "ålen"},         {"ærer", "ærer"},              {"møtes", "møt"},           {"selve", "selv"},
    };
    for (const auto& c : cases) EXPECT_EQ(sok::stem(c.word), c.stem) << c.word;
}

// Words come out lower-cased and stemmed, in text order and with repeats, because the scoring
// counts occurrences. Common words are dropped by their written form, not their stem: "selv" and
// "selve" share a stem, yet only one of them survives. A single letter is dropped, as the "e" of
// "e-post" is, while the single digit "3" stays.
TEST(ChatWords, TextsGiveTheirSearchWords) {
    struct Case {
        const char* text;
        Strings words;
    } cases[] = {
        {"Hvem har ansvaret for budsjettet?", {"ansvar", "budsjett"}},
        {"Hvem skal følge opp leveransen til kunden før fristen?", {"følg", "leverans", "kund", "frist"}},
        {"Hva sa Per om budsjettet i går?", {"per", "budsjett"}},
        {"Status for prosjektets økonomi 2024, Q3 og e-post fra Kari",
         {"status", "prosjekt", "økonomi", "2024", "q3", "post", "kari"}},
        {"CO2-utslipp kl. 14:00, 5 % og ² ½", {"co2", "utslipp", "kl", "14", "00", "5"}},
        {"ÆRLIG ØYEBLIKK Åpenhet", {"ærlig", "øyeblikk", "åpen"}},
        {"Hva ble bestemt om kundene og kundenes avtaler i møtet med Bergens kommune?",
         {"bestemt", "kund", "kund", "avtal", "berg", "kommun"}},
        {"", {}},
        {"?, - ,?", {}},
        {"I å a", {}},
        {"3", {"3"}},
        {"²", {}},
        {"møte møtet møtene møter", {}},
        {"selv selve", {"selv"}},
        {"budsjett budsjett", {"budsjett", "budsjett"}},
        {"Oslos buss", {"oslos", "buss"}},
        {"\u039f\u0394\u039f\u03a3", {"\u03bf\u03b4\u03bf\u03c2"}},  // final sigma
        {"a\u00a0b\u00adc_d'e", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(sok::words(c.text), c.words) << c.text;
}

// The samples include letters that a one-to-one table gets wrong: İ becomes two code points, and Σ
// depends on whether it ends a word.
TEST(ChatWords, LowerCasingMatchesTheFullMapping) {
    const char* texts[] = {"ÆRLIG ØYEBLIKK Åpenhet", "ABC xyz 123", "\u0130stanbul", "\u039f\u0394\u039f\u03a3 \u03a3\u0391",
                           "\u01c5 \u1e9e \u0410\u0411", "Ǆ ǈ ǋ", "", "ﬀ ẞ Ω K Å"};
    for (const char* t : texts) EXPECT_EQ(sok::lower(t), sorvi_text::to_lower(t)) << t;
}

// Unlike words(), the splitter neither lower-cases, stems nor drops anything, so both "i" and "I"
// come out. next() returns an empty optional at the end.
TEST(ChatWords, SplitWordsKeepsEveryPieceUnchanged) {
    sok::SplitWords split("hva skjedde i går? I-X");
    Strings got;
    while (auto w = split.next()) got.push_back(*w);
    EXPECT_EQ(got, (Strings{"hva", "skjedde", "i", "går", "I", "X"}));
}

// The joining newline counts towards the limit: 600 + 1 + 99 is exactly 700 and fits, and one more
// line does not. A line longer than the limit becomes a chunk of its own, uncut. With an overlap
// of one, the last line of a chunk opens the next, so four lines of 300 give 0-1, 1-2, 2-3. A
// chunk of a single line hands nothing on, otherwise the same line would be carried along again
// and again.
TEST(ChatBlocks, ChunksKeepToTheByteLimitAndOverlapByALine) {
    struct Case {
        std::vector<std::size_t> sizes;
        std::size_t limit, overlap;
        std::vector<std::vector<std::size_t>> chunks;  // line indices per chunk
    } cases[] = {
        {{}, 700, 1, {}},
        {{10, 10, 10}, 700, 1, {{0, 1, 2}}},
        {{600, 99, 1}, 700, 0, {{0, 1}, {2}}},
        {{1500}, 1200, 0, {{0}}},
        {{3, 3, 800}, 700, 1, {{0, 1}, {1}, {2}}},
        {{300, 300, 300, 300}, 700, 1, {{0, 1}, {1, 2}, {2, 3}}},
        {{800, 800, 5}, 700, 1, {{0}, {1}, {2}}},
    };
    for (const auto& c : cases) {
        Strings lines;
        // Each line is filled with its own letter, so a chunk holding the wrong line differs even
        // when the lengths agree.
        for (std::size_t i = 0; i < c.sizes.size(); ++i) lines.push_back(std::string(c.sizes[i], char('a' + i)));
        Strings want;
        for (const auto& chunk : c.chunks) {
            std::string s;
            for (std::size_t i = 0; i < chunk.size(); ++i) s += (i ? "\n" : "") + lines[chunk[i]];
            want.push_back(s);
        }
        EXPECT_EQ(sok::chunk_lines(lines, c.limit, c.overlap), want) << c.sizes.size() << " lines, limit " << c.limit;
    }
    // Bytes, not characters: two lines of 400 "ø" are 800 bytes each.
    std::string oe;
    for (int i = 0; i < 400; ++i) oe += "ø";
    // Joined, the two lines are 1601 bytes but 801 characters, so a limit counted in characters
    // would give one chunk.
    EXPECT_EQ(sok::chunk_lines({oe, oe}, 1200, 0).size(), 2u);
}

// The order of offering decides, not the score: blocks offered later with 2.0 do not push out
// those taken at 1.0. Offering the same block twice takes it once.
TEST(ChatBlocks, TheContextKeepsItsLimits) {
    std::vector<sok::SokBlokk> blocks;
    for (std::size_t i = 0; i < 8; ++i) blocks.push_back({"x", 0});
    for (std::size_t i = 0; i < 30; ++i) blocks.push_back({"y", 1 + i});
    sok::Utvalg st;
    sok::offer_block(st, blocks, 0, 1.0);
    sok::offer_block(st, blocks, 0, 1.0);
    EXPECT_EQ(st.treff.size(), 1u);
    for (std::size_t i = 1; i < 8; ++i) sok::offer_block(st, blocks, i, 1.0);
    EXPECT_EQ(st.treff.size(), 6u) << "six of one meeting";
    for (std::size_t i = 8; i < blocks.size(); ++i) sok::offer_block(st, blocks, i, 2.0);
    EXPECT_EQ(st.treff.size(), 24u);
    // Six places went to meeting 0, which leaves 18 of the 24 for meetings 1 to 18, one block
    // each.
    EXPECT_EQ(st.treff.back(), (sok::SokTreff{"y", 18, 2.0, BlokkArt::Transkript}));

    // The character budget: 19990 taken, 20 do not fit, 10 do; an empty block always fits.
    std::vector<sok::SokBlokk> big{{std::string(19990, 'a'), 0}, {std::string(20, 'b'), 1}, {"æøåæøåæøåæ", 2}, {"", 3}};
    // A block that does not fit is skipped without ending the selection. 19990 + 20 would be
    // 20010, so "b" is refused, and the ten letters after it bring the sum to exactly 20000. They
    // take 20 bytes, which shows that this budget counts characters, unlike the limit in
    // chunk_lines.
    sok::Utvalg budget;
    for (std::size_t i = 0; i < big.size(); ++i) sok::offer_block(budget, big, i, 1.0);
    ASSERT_EQ(budget.treff.size(), 3u);
    EXPECT_EQ(budget.treff[1].mote, 2u);
    EXPECT_EQ(budget.chars, 20000u);
}

// The fixed title "Samtale" occurs in none of the questions, so it adds nothing to a score until a
// test sets another title.
MoteTekst meeting(std::string id, std::int64_t startet, Strings referat = {}, std::string notater = {},
                  Strings transkript = {}) {
    MoteTekst m;
    m.id = std::move(id);
    m.tittel = "Samtale";
    m.startet = startet;
    m.referat = std::move(referat);
    m.notater = std::move(notater);
    m.transkript = std::move(transkript);
    return m;
}

// Times are in milliseconds, and a fixed "now" keeps the recency part of a score the same in every
// run.
constexpr std::int64_t kNow = 1'772'400'000'000;
constexpr std::int64_t kDay = 86'400'000;

// A minutes section becomes "Referat, heading:" followed by its lines, and a heading with no
// lines, such as "Tom", gives no block. Notes are trimmed line by line and lose their blank lines;
// transcript blocks carry no label. The lines with doubled marks after "Neste" open no section:
// the marks come off and they become its body, "Linje" and an empty line.
TEST(ChatBlocks, MeetingsAreCutIntoLabelledBlocks) {
    std::vector<MoteTekst> ms{
        meeting("a", 0, {"## Kort fortalt", "Kort.", "", "## Beslutninger", "- En", "- To", "", "## Tom", ""},
                "  første \r\n\r\n  \nandre\r\n", {"Du: hei", "Andre: ja"}),
        meeting("b", 0, {"## Bare overskrift", "", "## Neste", "## ## Linje", "## ## "}),
    };
    auto blocks = sok::blocks_of(ms);
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(blocks[0].tekst, "Referat, Kort fortalt:\nKort.");
    // forste marks the opening block of a meeting, the kind that rank falls back on when a
    // question finds little.
    EXPECT_TRUE(blocks[0].forste);
    EXPECT_EQ(blocks[1].tekst, "Referat, Beslutninger:\n- En\n- To");
    EXPECT_FALSE(blocks[1].forste);
    EXPECT_EQ(blocks[2].tekst, "Notater:\nførste\nandre");
    EXPECT_EQ(blocks[2].art, BlokkArt::Notater);
    EXPECT_EQ(blocks[3].tekst, "Du: hei\nAndre: ja");
    EXPECT_EQ(blocks[3].art, BlokkArt::Transkript);
    // A first section of a heading alone leaves the meeting without an opening block.
    EXPECT_EQ(blocks[4].tekst, "Referat, Neste:\nLinje\n");
    EXPECT_FALSE(blocks[4].forste);
    EXPECT_EQ(blocks[4].mote, 1u);
}

// Phrases are matched on neighbouring words, so the hyphen in "i-går" does as well as a space.
// "denne" says nothing of time until "uka" or "uken" follows it.
TEST(ChatRanking, RecencyWordsAreWholeWordsAfterLowerCasing) {
    struct Case {
        const char* q;
        bool recent;
    } cases[] = {
        {"Hva skjedde i går?", true}, {"i-går", true},          {"I GÅR", true},       {"igår", true},
        {"siste møte", true},         {"Forrige uke", true},    {"denne uka", true},   {"DENNE UKEN", true},
        {"nylig", true},              {"sistemann", false},     {"nyligst", false},    {"igårkveld", false},
        {"denne", false},             {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sok::recency_question(c.q), c.recent) << c.q;
}

TEST(ChatRanking, OneBlockScoresByBm25WithItsFactors) {
    // One block: N = 1, idf = ln(4/3); dl = avgdl, so K = 1.2.
    std::vector<MoteTekst> ms{meeting("a", kNow, {}, {}, {"budsjettet er stramt"})};
    auto r = sok::rank(ms, "budsjett", kNow);
    ASSERT_EQ(r.size(), 1u);
    const double bm25 = std::log(4.0 / 3.0) * 2.2 / (1 + 1.2);
    // An age of zero gives the recency factor 1 + 0.25 = 1.25, and the other two factors stay at 1
    // for a transcript block under a title without the word: about 0.360 in all.
    EXPECT_NEAR(r[0].poeng, bm25 * 1.0 * 1.0 * 1.25, 1e-12);

    // The meeting factor counts every occurrence of the question's words; BM25 counts each once.
    ms[0].tittel = "Budsjett";
    r = sok::rank(ms, "budsjett budsjett oslo", kNow + 45 * kDay);
    ASSERT_EQ(r.size(), 1u);
    // Two of the question's three words are in the title, so the meeting factor is 1 + 0.8 · 2/3,
    // about 1.533. After 45 days the recency bonus has shrunk to 0.25/e, a factor of about 1.092.
    // The score becomes about 0.482.
    EXPECT_NEAR(r[0].poeng, bm25 * (1 + 0.8 * 2.0 / 3.0) * (1 + 0.25 * std::exp(-1.0)), 1e-12);
}

TEST(ChatRanking, ABlocksWordsCountByTheirStems) {
    // "budsjettene" and "budsjetts" stem to the question's word; "budsjettx" does not.
    std::vector<MoteTekst> ms{meeting("a", kNow, {}, {}, {"Budsjettene budsjetts budsjettx"})};
    auto r = sok::rank(ms, "BUDSJETTET", kNow);
    ASSERT_EQ(r.size(), 1u);
    // Two matches in the block make the term 2 · 2.2 / 3.2 = 1.375, not twice the value for one
    // match; the total is about 0.494.
    EXPECT_NEAR(r[0].poeng, std::log(4.0 / 3.0) * 2 * 2.2 / (2 + 1.2) * 1.25, 1e-12);
}

// In the mixed pairs, now minus startet does not fit in 64 bits, and signed overflow is undefined
// in C++. A start far in the future must not blow the exponential up to infinity either.
TEST(ChatRanking, StartTimesAtTheEndsOfTheRangeRankWithoutFault) {
    for (std::int64_t startet : {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
        std::vector<MoteTekst> ms{meeting("a", startet, {}, {}, {"budsjettet"})};
        for (std::int64_t now : {std::numeric_limits<std::int64_t>::max(), std::int64_t{0},
                                 std::numeric_limits<std::int64_t>::min()}) {
            auto r = sok::rank(ms, "budsjett", now);
            ASSERT_EQ(r.size(), 1u);
            EXPECT_TRUE(std::isfinite(r[0].poeng));
            EXPECT_GT(r[0].poeng, 0.0);
        }
    }
}

TEST(ChatRanking, EqualScoresKeepTheEarlierMeetingFirst) {
    // Equal texts in two meetings of equal start: the earlier meeting first.
    std::vector<MoteTekst> ms{meeting("a", kNow, {}, {}, {"pris"}), meeting("b", kNow, {}, {}, {"pris"}),
                              meeting("c", kNow, {}, {}, {"annet"}), meeting("d", kNow, {}, {}, {"noe"})};
    // Two of four blocks hold the word, so both score the same and only their position can decide.
    // None of the meetings has minutes, so the fallback finds no opening block to add and the
    // result stays at two.
    auto r = sok::rank(ms, "pris", kNow);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].mote, 0u);
    EXPECT_EQ(r[1].mote, 1u);

}

TEST(ChatRanking, ABlockFarBelowTheBestIsLeftOut) {
    // The best: a new meeting whose title names the word, in its minutes; the
    // other: an old, long transcript line, under 0.18 of the best.
    MoteTekst best = meeting("a", kNow, {"## Pris", "pris"});
    best.tittel = "Pris";
    std::string filler = "pris";
    // The 201 words count against the block through BM25's length term, and a start time of 0
    // leaves it practically no recency bonus.
    for (int i = 0; i < 200; ++i) filler += " ord";
    std::vector<MoteTekst> ms{best, meeting("b", 0, {}, {}, {filler})};
    auto r = sok::rank(ms, "pris", kNow);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].mote, 0u);
    EXPECT_EQ(r[0].tekst, "Referat, Pris:\npris");
}

// Both sections of with_minutes contain the word, so a question naming it scores two blocks of
// that meeting.
TEST(ChatRanking, FallbackOffersTheNewestOpeningBlocks) {
    auto with_minutes = [](std::string id, std::int64_t startet, std::string word) {
        return meeting(std::move(id), startet, {"## Kort fortalt", "Oppsummering " + word, "", "## Annet", word});
    };
    // By age the order is e, b, d, c, a. The fallback looks at e, b and d; e has no opening block,
    // and its place is not passed on to c, which is why only 1 and 3 are expected.
    std::vector<MoteTekst> ms{with_minutes("a", kNow - 4 * kDay, "alfa"), with_minutes("b", kNow - 1 * kDay, "beta"),
                              with_minutes("c", kNow - 3 * kDay, "gamma"), with_minutes("d", kNow - 2 * kDay, "delta"),
                              meeting("e", kNow, {"## Bare overskrift", "", "## X", "epsilon"})};
    struct Case {
        const char* q;
        std::vector<std::size_t> meetings;
        std::vector<bool> scored;
    } cases[] = {
        // No words: the opening blocks of the three newest meetings (e has none).
        {"hva er det?", {1, 3}, {false, false}},
        {"", {1, 3}, {false, false}},
        // Scored blocks first, then the fallback skips what is taken.
        {"Hva sa de om alfa i går?", {0, 0, 1, 3}, {true, true, false, false}},
        // Two scored blocks without a recency word: the fallback still runs.
        {"gamma", {2, 2, 1, 3}, {true, true, false, false}},
    };
    for (const auto& c : cases) {
        auto r = sok::rank(ms, c.q, kNow);
        std::vector<std::size_t> got;
        std::vector<bool> scored;
        for (const auto& t : r) {
            got.push_back(t.mote);
            // Blocks added by the fallback carry the score 0, which tells them from blocks that
            // matched.
            scored.push_back(t.poeng > 0);
        }
        EXPECT_EQ(got, c.meetings) << c.q;
        EXPECT_EQ(scored, c.scored) << c.q;
    }
    // Three scored blocks and no recency word: no fallback.
    std::vector<MoteTekst> three{meeting("a", kNow, {}, "zeta", {"zeta"}), with_minutes("b", kNow, "zeta")};
    auto r = sok::rank(three, "zeta", kNow);
    EXPECT_EQ(r.size(), 4u);
    for (const auto& t : r) EXPECT_GT(t.poeng, 0.0);
}

TEST(ChatRanking, NothingToRankGivesNothing) {
    EXPECT_TRUE(sok::rank({}, "budsjett", kNow).empty());
    // Minutes of blank lines yield no block, so even a recency question has nothing to fall back
    // on.
    std::vector<MoteTekst> empty{meeting("a", kNow), meeting("b", kNow, {"", "  "})};
    EXPECT_TRUE(sok::rank(empty, "Hva skjedde i går?", kNow).empty());
    // A block of punctuation never scores but counts in N.
    std::vector<MoteTekst> ms{meeting("a", kNow, {}, {}, {"...", "!!"}), meeting("b", kNow, {}, {}, {"pris"})};
    auto r = sok::rank(ms, "pris", kNow);
    ASSERT_EQ(r.size(), 1u);
    // The word is in one of two blocks, so idf is ln 2. The length average in use is 1.0 although
    // the other block has no words; the fraction then becomes 1 and the score ln 2 · 1.25, about
    // 0.866.
    EXPECT_NEAR(r[0].poeng, std::log((2 - 1 + 0.5) / 1.5 + 1) * 2.2 / (1 + 1.2 * (0.25 + 0.75 * 1 / 1.0)) * 1.25, 1e-12);
}

}  // namespace
