// The meeting page record: the two Markdown copies, the facts line, the
// reading time, the speakers and what a missing part leaves out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "mote_fixture.h"
#include "sorvi/mote/kommandoer.h"
#include "sorvi/mote/mapper.h"
#include "sorvi/mote/side.h"

namespace {

namespace fs = std::filesystem;
namespace sm = sorvi::mote;
namespace rf = sorvi::mote::referat;

// Milliseconds since the Unix epoch. Oslo is one hour ahead of UTC in December, so this is 09:05
// there, the same wall time the fixture's stubbed local_time returns. Tests with and without the
// stub can therefore expect the same clock text.
constexpr std::int64_t kStart = 1'797'235'500'000;  // 14 December 2026, 08:05 UTC

// Holds each kind of part in a full or a bare form: a decision with an earlier value and a
// sub-point, a task with owner and deadline, and a task with neither. The reading time test counts
// these words and the Oslo tests compare the rendered text, so a word changed here changes
// expected values there.
rf::Referat sample_minutes() {
    rf::Referat r;
    r.oppsett = rf::OPPSETT;
    r.kort = "Budsjettet ble vedtatt.";
    rf::Linje decision;
    decision.tekst = "Budsjettet for 2027 vedtas";
    decision.tidligere = "Før: 2 mill.";
    decision.under = {"Gjelder drift"};
    r.besluttet = {decision};
    rf::Steg a;
    a.hvem = "Kari";
    a.tekst = "Send referatet";
    a.frist = "fredag";
    rf::Steg b;
    b.tekst = "Bestille rom";
    r.neste_steg = {a, b};
    rf::Linje open;
    open.tekst = "Hvem leder?";
    r.apne = {open};
    rf::Linje point;
    point.tekst = "Økonomien er god";
    r.seksjoner = {rf::Seksjon{"Hovedpunkter", {point}}};
    return r;
}

// std::tm counts years from 1900 and months from 0, so 14 December 2026 is stored as 126, 11, 14.
// The weekday, the day of the year and the daylight saving flag stay zero whatever the date, so a
// formatter given this value must go by the fields set here.
std::tm at(int year, int month, int day, int hour = 0, int minute = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

// The sources are lambdas that capture the fixture, so a test can change language or transcript
// after SetUp and the next get() sees the new value. Setting a source to nullptr instead sends the
// code under test to the stored transcript or the system's time zone.
struct MeetingPage : mote_test::MeetingFolder {
    std::string language = "nb";
    std::vector<sm::Replikk> transcript;
    sm::PageSources sources;
    void SetUp() override {
        MeetingFolder::SetUp();
        sources.app_language = [this] { return language; };
        sources.read_transcript = [this](const fs::path&) { return transcript; };
        // Ignores the instant it is given, so the expected text does not depend on the zone of the
        // machine that runs the test.
        sources.local_time = [](std::int64_t) { return at(2026, 12, 14, 9, 5); };
    }
    // The duration of 2700 s is what the facts line shows as 45 min. The participant text has an
    // empty line, stray spaces and a trailing comma, yet must come out as three names; tests that
    // want no participants line clear it.
    sm::MoteMeta styremote() {
        auto m = mote_test::meeting("aaaaaaaaaa", kStart);
        m.tittel = "Styremøte";
        m.varighet_s = 2700;
        m.deltakere = "Kari, Ola\n\n  Per ,";
        return m;
    }
    std::optional<sm::MoteDetalj> get(std::string_view id = "aaaaaaaaaa") { return sm::gather_meeting(app, sources, id); }
};

TEST(MeetingDates, LongDatesInBothLanguages) {
    // Single-digit days get no leading zero in either language. The Norwegian form puts a full
    // stop after the day and writes the month in lower case.
    struct Case {
        std::tm date;
        std::string nb, en;
    } cases[] = {
        {at(2026, 3, 5), "5. mars 2026", "5 March 2026"},
        {at(2027, 1, 1), "1. januar 2027", "1 January 2027"},
        {at(2026, 12, 31), "31. desember 2026", "31 December 2026"},
        {at(2026, 12, 14), "14. desember 2026", "14 December 2026"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sm::format_date_nb(c.date), c.nb);
        EXPECT_EQ(sm::format_date(c.date, true), c.nb);
        EXPECT_EQ(sm::format_date(c.date, false), c.en);
    }
}

TEST(MeetingDates, TheLanguageIsNorwegianOnlyForNbNoAndNn) {
    // The cases fix a match on the start of the setting without regard to case: "NB-no" and even
    // "nob" count as Norwegian, while a lone "n" and the empty setting do not.
    struct Case {
        const char* setting;
        bool norsk;
    } cases[] = {{"nb", true}, {"NB-no", true}, {"No", true}, {"nn", true}, {"en", false},
                 {"de", false}, {"n", false},   {"", false},  {"nob", true}};
    for (const auto& c : cases) EXPECT_EQ(sm::is_norwegian(c.setting), c.norsk) << c.setting;
}

TEST(MeetingSpeakers, DegFirstThenColoursCycleOneToFive) {
    auto lines = [](std::vector<std::string> ids) {
        std::vector<sm::Replikk> out;
        // Every line has the same segment id, so the speakers can only be told apart by the last
        // field.
        for (auto& id : ids) out.push_back({"00:00", "x", "S0001", id});
        return out;
    };
    // The user's own id "deg" comes first with colour 0 although "andre" speaks before it. The
    // others follow in order of first appearance, the repeated "andre" is listed once, the line
    // with no speaker adds nobody, and an id missing from the names map gets an empty name.
    auto got = sm::speakers_for_page(lines({"andre", "deg", "S1", "andre", ""}), {{"S1", "Per"}});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(sm::serialize_view(got),
              R"("talere":[{"id":"deg","navn":"","farge":0},{"id":"andre","navn":"","farge":1},{"id":"S1","navn":"Per","farge":2}])");
    // With no "deg" among the lines the colours still start at 1, so 0 stays reserved. The sixth
    // speaker is back at colour 1.
    auto seven = sm::speakers_for_page(lines({"a", "b", "c", "d", "e", "f", "g"}), {});
    std::vector<int> colours;
    for (const auto& t : seven) colours.push_back(t.farge);
    EXPECT_EQ(colours, (std::vector<int>{1, 2, 3, 4, 5, 1, 2}));
    EXPECT_TRUE(sm::speakers_for_page({}, {}).empty());
}

TEST(MeetingReadingTime, WordsOverTwoHundredRoundedUpAndAtLeastOne) {
    auto words = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += (i ? " ord" : "ord");
        return s;
    };
    // The edges of rounding up: 200 words are exactly one minute and 201 already two, and likewise
    // 400 give two and 401 three.
    struct Case {
        int kort_words;
        std::uint32_t minutes;
    } cases[] = {{201, 2}, {400, 2}, {401, 3}, {200, 1}};
    for (const auto& c : cases) {
        rf::Referat r;
        r.oppsett = rf::OPPSETT;
        r.kort = words(c.kort_words);
        EXPECT_EQ(sm::reading_minutes(r), c.minutes) << c.kort_words;
    }
    // Minutes with so little text still get one minute. Zero is what a page without minutes shows,
    // as the test of a meeting being recorded expects.
    rf::Referat tldr_only;
    tldr_only.oppsett = rf::OPPSETT;
    tldr_only.tldr = "tre små ord";
    EXPECT_EQ(sm::reading_minutes(tldr_only), 1u);
    // Every counted part: kort 3, decisions 6, open 2, tasks 5 (owner and text), section 4.
    auto r = sample_minutes();
    // Were the deadline counted, the sum below would be 696 words and four minutes instead of 196
    // and one.
    r.neste_steg[0].frist = words(500);  // deadlines are not read
    r.kort = words(179);                  // 179 + 17 = 196
    EXPECT_EQ(sm::reading_minutes(r), 1u);
    // 184 + 17 is one word past the limit, so leaving out a single counted word of any part would
    // give one minute and fail here.
    r.kort = words(184);  // 201
    EXPECT_EQ(sm::reading_minutes(r), 2u);
}

TEST_F(MeetingPage, TheFactsLineRoundsTheDurationAwayFromZero) {
    struct Case {
        double seconds;
        std::string facts;
    } cases[] = {{89, "14. desember 2026 kl. 09.05 · 1 min"},
                 {29, "14. desember 2026 kl. 09.05"},
                 {150, "14. desember 2026 kl. 09.05 · 3 min"}};
    for (const auto& c : cases) {
        auto m = styremote();
        m.deltakere.clear();
        m.varighet_s = c.seconds;
        put(m);
        auto d = get();
        ASSERT_TRUE(d);
        // Compares the whole copy, so this also holds that a meeting with no minutes, notes or
        // transcript gets no headings and no draft footer.
        EXPECT_EQ(d->markdown, "# Styremøte\n\n" + c.facts) << c.seconds;
    }
}

TEST_F(MeetingPage, ParticipantsAreSplitAtCommasAndLineFeeds) {
    struct Case {
        std::string typed;
        std::string line;
    } cases[] = {{"Kari, Ola\n\n  Per ,", "\nDeltakere: Kari, Ola, Per"}, {" ,\n , \n", ""}};
    for (const auto& c : cases) {
        auto m = styremote();
        m.deltakere = c.typed;
        put(m);
        EXPECT_EQ(get()->markdown, "# Styremøte\n\n14. desember 2026 kl. 09.05 · 45 min" + c.line);
    }
}

TEST_F(MeetingPage, ARecordingMeetingGivesEmptyPartsAndNulls) {
    auto m = styremote();
    m.deltakere.clear();
    m.status = sm::Status::tar_opp();
    put(m);
    // Notes of nothing but white space are returned unchanged in the record but give no notes
    // heading in the Markdown. The temporary stream closes at the end of the statement, so the
    // file is complete before get() reads it.
    std::ofstream(dir("aaaaaaaaaa") / "notater.txt") << "  \n \n";
    auto d = get();
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->referat);
    EXPECT_EQ(d->kopi, "");
    EXPECT_EQ(d->notater, "  \n \n");
    EXPECT_EQ(d->markdown, "# Styremøte\n\n14. desember 2026 kl. 09.05 · 45 min");
    EXPECT_EQ(d->lesetid_min, 0u);
    const std::string json = d->serialize();
    // Missing parts keep their keys, as null, an empty string or an empty list, so a reader of the
    // record finds the same shape for a meeting still being recorded.
    EXPECT_NE(json.find(R"("referat":null,"kopi":"","notater":"  \n \n","transkript":[],)"), std::string::npos);
    EXPECT_NE(json.find(R"("talere":[],"lesetid_min":0,"tilbakemelding":null,"lyd":[]})"), std::string::npos);
}

TEST_F(MeetingPage, IdsThatNameNoReadableMeetingGiveNull) {
    put(styremote());
    fs::create_directories(dir("bbbbbbbbbb"));
    // In turn: an id one character short, one of the right length with a path separator in it, a
    // folder that has no meeting data, and an id with no folder at all.
    for (const char* id : {"aaaaaaaaa", "aaaaa/aaaa", "bbbbbbbbbb", "cccccccccc"}) EXPECT_FALSE(get(id)) << id;
    // The stored meeting is still there and readable; the visible source alone now hides it, and
    // the caller gets the same empty result as for an unknown id.
    sources.visible = [](std::string_view) { return false; };
    EXPECT_FALSE(get("aaaaaaaaaa"));
}

TEST_F(MeetingPage, MinutesWithoutTranscriptEndWithTheLinkedFooter) {
    auto m = styremote();
    m.deltakere.clear();
    put(m);
    rf::Referat r;
    r.oppsett = rf::OPPSETT;
    // Only tldr is filled in, and neither copy prints it. The saved minutes still bring the draft
    // footer, plain in the text copy and with a link in the Markdown, and count for one minute of
    // reading.
    r.tldr = "Kort om møtet";
    ASSERT_TRUE(rf::save(dir("aaaaaaaaaa"), r));
    auto d = get();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kopi, "Styremøte (14. desember 2026)\n\nKI-utkast laget av Vokra · vokra.no");
    EXPECT_EQ(d->markdown,
              "# Styremøte\n\n14. desember 2026 kl. 09.05 · 45 min\n\n_KI-utkast laget av Vokra · "
              "[vokra.no](https://vokra.no/?kilde=referat)_");
    EXPECT_EQ(d->lesetid_min, 1u);
}

// The minutes are written for Norwegian meetings: a transcript in another
// language says so, one in Norwegian (either written form, with English
// words among its own) or too short to tell does not.
TEST_F(MeetingPage, SaysWhereTheTranscriptIsInAnotherLanguage) {
    // The Swedish case is a close one, since words such as "vi", "har", "om" and "det" are
    // Norwegian too. The last case is plainly English but a single short line, so it must leave
    // the flag false.
    const struct {
        const char* what;
        std::vector<std::string> lines;
        bool other;
    } cases[] = {
        {"bokmål",
         {"Velkommen til styremøtet, alle sammen.", "Takk. Skal vi begynne med budsjettet?",
          "Ja. Forslaget er 2,4 millioner for neste år.", "Det er mer enn i fjor, men vi har flere prosjekter.",
          "Da vedtar vi budsjettet på 2,4 millioner.", "Kari sender referatet til alle innen fredag.",
          "Hvem skal lede arbeidsgruppen for nettsiden?", "Det tar vi opp på neste møte. Takk for i dag."},
         false},
        {"nynorsk",
         {"Eg trur vi må sjå på budsjettet før vi går vidare.", "Kva meiner de om det som kom fram i går?",
          "Det er ikkje noko problem for oss, men vi må vere raske.", "Då gjer vi det slik, og eg sender det ut."},
         false},
        {"bokmål with English words",
         {"Vi må ha en deadline for the cloud migration, og det er viktig.",
          "Jeg tror ikke vi rekker det før fredag, men vi kan prøve.",
          "Da sier vi at Ola har ansvaret for dette, og at vi ser på det igjen neste uke."},
         false},
        {"English",
         {"Welcome everyone, let's start with the budget.", "The proposal is 2.4 million for next year.",
          "That is more than last year, but we have more projects.", "So we agree: the budget is approved.",
          "Kari will send the minutes to everyone by Friday.", "Who should lead the working group for the website?",
          "We will take that up at the next meeting. Thanks for today."},
         true},
        {"German",
         {"Wir haben das Budget für das nächste Jahr besprochen, und es ist nicht zu hoch.",
          "Ich denke, dass wir mit dem Vorschlag auch die Projekte schaffen.",
          "Die Frist ist Freitag, und Kari schickt das Protokoll an alle."},
         true},
        {"Swedish",
         {"Vi har pratat om budgeten för nästa år, och det är inte för mycket.",
          "Jag tycker att vi ska göra det nu, men vad säger ni?",
          "Kari skickar protokollet till alla på fredag, och vi ses efter mötet."},
         true},
        {"too short to tell", {"Thank you, the meeting is over."}, false},
    };
    // One stored meeting serves all the cases: the transcript source returns the fixture's current
    // lines, so replacing them is enough.
    put(styremote());
    for (const auto& c : cases) {
        transcript.clear();
        // The id is built from the number of lines already added, giving S1000, S1001 and so on,
        // unique within a case.
        for (const auto& l : c.lines) transcript.push_back({"00:00", l, "S" + std::to_string(1000 + transcript.size()), "deg"});
        auto d = get();
        ASSERT_TRUE(d) << c.what;
        EXPECT_EQ(d->annet_sprak, c.other) << c.what;
        EXPECT_NE(d->serialize().find(c.other ? R"("annet_sprak":true)" : R"("annet_sprak":false)"), std::string::npos)
            << c.what;
    }
}

TEST_F(MeetingPage, TheRecordIsCompactInDeclarationOrder) {
    auto m = styremote();
    m.tittel = "«Styret» møtes";
    put(m);
    ASSERT_TRUE(rf::save(dir("aaaaaaaaaa"), sample_minutes()));
    // Written with spaces after colons and commas, while the record below must hold the same
    // values without them, so the file's text cannot simply be pasted in.
    std::ofstream(dir("aaaaaaaaaa") / "tilbakemelding.json") << R"({"verdi": "opp", "grunn": null, "motor": "lokal"})";
    std::ofstream(dir("aaaaaaaaaa") / "talernavn.json") << R"({"deg": "Kari"})";
    transcript = {{"00:00", "Hei", "S0001", "deg"}};
    const std::string json = get()->serialize();
    // The ordered variant keeps keys as they stand in the text. The default nlohmann::json sorts
    // them by name, which would hide a wrong order.
    auto v = nlohmann::ordered_json::parse(json);
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"meta", "referat", "kopi", "notater", "transkript", "annet_sprak",
                                              "markdown", "talere", "lesetid_min", "tilbakemelding", "lyd"}));
    // Indent -1 writes no white space and the last false leaves non-ASCII characters unescaped, so
    // equality also rules out escapes in the title.
    EXPECT_EQ(v.dump(-1, ' ', false), json);  // compact
    EXPECT_NE(json.find("«Styret» møtes"), std::string::npos);
    EXPECT_NE(json.find(R"("transkript":[{"tid":"00:00","tekst":"Hei","sid":"S0001","taler":"deg"}])"), std::string::npos);
    EXPECT_NE(json.find(R"("talere":[{"id":"deg","navn":"Kari","farge":0}])"), std::string::npos);
    EXPECT_NE(json.find(R"("tilbakemelding":{"verdi":"opp","grunn":null,"motor":"lokal"},"lyd":[]})"), std::string::npos);
    // A malformed names file leaves every name empty.
    std::ofstream(dir("aaaaaaaaaa") / "talernavn.json") << R"({"deg": 5})";
    // A number where a name should be must not cost the page: the speaker is still listed, only
    // without a name.
    EXPECT_EQ(get()->talere[0].navn, "");
}

// The stored files, as the meeting job leaves them: the lines with their
// times, the speakers of "talere.json" and the names of "talernavn.json".
TEST_F(MeetingPage, TheStoredTranscriptIsReadWithItsTimesAndSpeakers) {
    // Without this source the lines come from the files in the meeting folder, which the test
    // writes itself.
    sources.read_transcript = nullptr;
    auto d = put(styremote());
    std::ofstream(d / "transkript.txt") << "[S0001 ~00:00] Velkommen alle.\n[S0002 ~1:00:05] Da starter vi.\n"
                                          "[S0003 ~1:00:09] Ja.\n";
    // S0003 is missing from the segment map, so its line is kept with an empty speaker and adds
    // nobody to the speaker list. "deg" still comes before "andre", who speaks first.
    std::ofstream(d / "talere.json") << R"({"versjon":1,"segmenter":{"S0001":"andre","S0002":"deg"},"andre":0})";
    std::ofstream(d / "talernavn.json") << R"({"andre":"Ola"})";
    auto page = get();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->transkript, (std::vector<sm::Replikk>{{"00:00", "Velkommen alle.", "S0001", "andre"},
                                                        {"1:00:05", "Da starter vi.", "S0002", "deg"},
                                                        {"1:00:09", "Ja.", "S0003", ""}}));
    EXPECT_EQ(sm::serialize_view(page->talere),
              R"("talere":[{"id":"deg","navn":"","farge":0},{"id":"andre","navn":"Ola","farge":1}])");
}

// A long transcript read a page at a time: the record's first lines with
// the whole transcript's speakers and no Markdown copy, the pages in order
// to the end and past it, the page that holds a line asked by its id, and
// the whole copy on its own.
TEST_F(MeetingPage, ALongTranscriptIsReadAPageAtATime) {
    put(styremote());
    // The only line by "andre" is number 240, far beyond the first page of 60. A speaker list
    // built from the returned lines alone would have one entry instead of two.
    for (int i = 0; i < 250; ++i)
        transcript.push_back({"00:00", "Linje " + std::to_string(i), "S" + std::to_string(1000 + i), i == 240 ? "andre" : "deg"});
    auto d = sm::gather_meeting(app, sources, "aaaaaaaaaa", 60);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->transkript.size(), 60u);
    EXPECT_EQ(d->transkript.back().tekst, "Linje 59");
    EXPECT_EQ(d->markdown, "");
    EXPECT_EQ(d->talere.size(), 2u) << "the speakers of the lines after the first page too";
    // A limit of 0 is taken literally here and gives no lines, whereas transcript_page below
    // raises a count of 0 to one line.
    EXPECT_EQ(sm::gather_meeting(app, sources, "aaaaaaaaaa", 0)->transkript.size(), 0u);

    struct Case {
        std::size_t from, count;
        std::string sid;
        std::uint32_t want_from;
        std::size_t want_lines;
        std::string first;
    } cases[] = {
        {0, 60, "", 0, 60, "Linje 0"},       {240, 60, "", 240, 10, "Linje 240"}, {250, 60, "", 250, 0, ""},
        {9999, 60, "", 250, 0, ""},          {0, 60, "S1185", 180, 60, "Linje 180"}, {0, 60, "S9999", 0, 60, "Linje 0"},
        {0, 0, "", 0, 1, "Linje 0"},         {0, 100000, "", 0, 250, "Linje 0"},
    };
    for (const auto& c : cases) {
        auto page = sm::transcript_page(app, sources, "aaaaaaaaaa", c.from, c.count, c.sid);
        ASSERT_TRUE(page) << c.from << " " << c.sid;
        EXPECT_EQ(page->i_alt, 250u);
        EXPECT_EQ(page->fra, c.want_from) << c.from << " " << c.sid;
        ASSERT_EQ(page->linjer.size(), c.want_lines) << c.from << " " << c.count;
        // front() on an empty vector is undefined, so pages without lines skip this check.
        if (c.want_lines) { EXPECT_EQ(page->linjer.front().tekst, c.first); }
    }
    EXPECT_FALSE(sm::transcript_page(app, sources, "cccccccccc", 0, 60));
    const auto whole = sm::meeting_markdown(app, sources, "aaaaaaaaaa");
    ASSERT_TRUE(whole);
    // The separate call must build the same copy as an unlimited get(), down to the last of the
    // 250 lines.
    EXPECT_EQ(*whole, get()->markdown);
    EXPECT_NE(whole->find("[00:00] Linje 249"), std::string::npos);
    EXPECT_FALSE(sm::meeting_markdown(app, sources, "cccccccccc"));
}

// The stored transcript is read again once its files change, though pages
// in between reuse what was read.
TEST_F(MeetingPage, APageAfterTheTranscriptChangedHasTheNewLines) {
    sources.read_transcript = nullptr;
    auto d = put(styremote());
    std::ofstream(d / "transkript.txt") << "[S0001 ~00:00] Velkommen alle.\n";
    auto first = sm::transcript_page(app, sources, "aaaaaaaaaa", 0, 60);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->i_alt, 1u);
    // Opening the stream truncates the file, so the transcript is replaced, not appended to. The
    // speaker file appears only now, and the new line's "andre" shows that this file is looked at
    // again as well.
    std::ofstream(d / "transkript.txt") << "[S0001 ~00:00] Velkommen alle.\n[S0002 ~00:04] Da starter vi.\n";
    std::ofstream(d / "talere.json") << R"({"versjon":1,"segmenter":{"S0002":"andre"},"andre":0})";
    auto again = sm::transcript_page(app, sources, "aaaaaaaaaa", 0, 60);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->i_alt, 2u);
    EXPECT_EQ(again->linjer[1], (sm::Replikk{"00:04", "Da starter vi.", "S0002", "andre"}));
}

// The whole fixture in the system's zone: ctest runs this suite with TZ=Europe/Oslo.
struct MeetingPageOslo : MeetingPage {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so in any other zone
    // these tests are reported as skipped, not failed.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        if (!tz || std::string_view(tz) != "Europe/Oslo") GTEST_SKIP() << "runs with TZ=Europe/Oslo";
        MeetingPage::SetUp();
        // With no stub, kStart goes through the system's zone, and 08:05 UTC has to come out as
        // 09:05.
        sources.local_time = nullptr;
        auto folder = sm::mapper::sorvi_mappe_ny(app, {}, "Styre");
        ASSERT_TRUE(folder);
        auto m = styremote();
        m.mappe = folder->id;
        auto d = put(m);
        ASSERT_TRUE(rf::save(d, sample_minutes()));
        // The spaces and the line feed around the note are trimmed in the Markdown copy.
        std::ofstream(d / "notater.txt") << "  Husk kaffe\n";
        transcript = {{"00:00", "Velkommen alle.", "S0001", "deg"}, {"00:05", "Da starter vi.", "S0002", "andre"}};
    }
};

TEST_F(MeetingPageOslo, BothCopiesInNorwegian) {
    auto d = get();
    ASSERT_TRUE(d);
    // The text copy is the shorter one: it has no time, participants, notes or transcript, and its
    // tasks are plain bullets where the Markdown has check boxes.
    EXPECT_EQ(d->kopi,
              "Styremøte (14. desember 2026)\n\nKort fortalt\nBudsjettet ble vedtatt.\n\nBeslutninger\n"
              "- ✓ Budsjettet for 2027 vedtas\n  - Før: 2 mill.\n  - Gjelder drift\n\nOppgaver\n"
              "- Kari: Send referatet (fredag)\n- Bestille rom\n\nÅpne spørsmål\n- Hvem leder?\n\nHovedpunkter\n"
              "- Økonomien er god\n\nKI-utkast laget av Vokra · vokra.no");
    EXPECT_EQ(d->markdown,
              "# Styremøte\n\n14. desember 2026 kl. 09.05 · 45 min · Styre\nDeltakere: Kari, Ola, Per\n\n"
              "## Notater\nHusk kaffe\n\n## Kort fortalt\nBudsjettet ble vedtatt.\n\n## Beslutninger\n"
              "- ✓ Budsjettet for 2027 vedtas\n  - Før: 2 mill.\n  - Gjelder drift\n\n## Oppgaver\n"
              "- [ ] Kari: Send referatet (fredag)\n- [ ] Bestille rom\n\n## Åpne spørsmål\n- Hvem leder?\n\n"
              "## Hovedpunkter\n- Økonomien er god\n\n## Transkripsjon\n[00:00] Velkommen alle.\n"
              "[00:05] Da starter vi.\n\n_KI-utkast laget av Vokra · [vokra.no](https://vokra.no/?kilde=referat)_");
    EXPECT_EQ(d->lesetid_min, 1u);
}

TEST_F(MeetingPageOslo, BothCopiesInEnglish) {
    // Works after SetUp because the source reads the member at each call. Headings, date, footer
    // and the stored "Før:" prefix turn English, while the words of the meeting stay as written.
    language = "en";
    auto d = get();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kopi,
              "Styremøte (14 December 2026)\n\nIn short\nBudsjettet ble vedtatt.\n\nDecisions\n"
              "- ✓ Budsjettet for 2027 vedtas\n  - Before: 2 mill.\n  - Gjelder drift\n\nTasks\n"
              "- Kari: Send referatet (fredag)\n- Bestille rom\n\nOpen questions\n- Hvem leder?\n\nMain points\n"
              "- Økonomien er god\n\nAI draft made by Vokra · vokra.no");
    EXPECT_EQ(d->markdown,
              "# Styremøte\n\n14 December 2026, 09:05 · 45 min · Styre\nParticipants: Kari, Ola, Per\n\n"
              "## Notes\nHusk kaffe\n\n## In short\nBudsjettet ble vedtatt.\n\n## Decisions\n"
              "- ✓ Budsjettet for 2027 vedtas\n  - Before: 2 mill.\n  - Gjelder drift\n\n## Tasks\n"
              "- [ ] Kari: Send referatet (fredag)\n- [ ] Bestille rom\n\n## Open questions\n- Hvem leder?\n\n"
              "## Main points\n- Økonomien er god\n\n## Transcript\n[00:00] Velkommen alle.\n"
              "[00:05] Da starter vi.\n\n_AI draft made by Vokra · [vokra.no](https://vokra.no/?kilde=referat)_");
}

}  // namespace
