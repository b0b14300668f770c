/*
 * Runs a meeting question through the whole chat call against a fake API and real meeting folders,
 * then checks the parts that build texts, dates and request bodies. In the fixture, app() returns
 * a ChatApp whose callbacks read the fixture's members at the moment they are called, so a test
 * changes a member or scripts an answer first and asks afterwards. Failures come back as short
 * codes in the error side of std::expected, and log lines are checked beside them. The tests
 * without the fixture call the helpers directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "fakes/api_fake.h"
#include "mote/meeting_folders.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/time_zone.h"
#include "sorvi/mote/chat/chat.h"
#include "sorvi/mote/transkript.h"
#include "sorvi_text/unicode.h"

namespace {

namespace chat = sorvi::mote::chat;
using chat::ChatSvar;
using chat::ChatTur;
using platform::log::Level;

constexpr const char* A = "20260301-233000-aaaa";
constexpr const char* B = "20260201-100000-bbbb";
constexpr std::int64_t kLateOnFirstMarch = 1'772'407'800'000;  // 2026-03-01 23:30 UTC

// The log level for one test.
struct LogLevel {
    // The old level is read in the initialiser, before the body changes it. The destructor puts it
    // back even when an ASSERT leaves the test early, so the level does not leak into the next
    // test.
    explicit LogLevel(std::optional<Level> l) : before(platform::log::max_level()) { platform::log::set_max_level(l); }
    ~LogLevel() { platform::log::set_max_level(before); }
    std::optional<Level> before;
};

// The one meeting belongs to u1 and has a single transcript line, so a question about "budsjettet"
// finds exactly one excerpt. Its segment is marked "deg" in talere.json, which the chat writes as
// "Du: ".
class MeetingChat : public ::testing::Test {
protected:
    void SetUp() override {
        data.add(A, kLateOnFirstMarch, "Budsjettmøte", "u1");
        data.file(A, "transkript.txt", "[S0001 ~00:01] Budsjettet er vedtatt\n");
        data.file(A, "talere.json", R"({"versjon":1,"segmenter":{"S0001":"deg"},"andre":0})");
    }

    // The callbacks capture this, so the returned ChatApp must not outlive the fixture. The lock
    // covers the sign-in state and the list of refreshes, which the callbacks read and write.
    chat::ChatApp app() {
        chat::ChatApp a;
        auto dir = data.data();
        a.data_dir = [dir]() -> std::expected<std::filesystem::path, std::string> { return dir; };
        // adresse replaces the address of the fixture's own fake API when a test sets it.
        a.sky.sky_settings = [this] { return sorvi::settings::SkySettings{paa, adresse.value_or(api.base())}; };
        a.identity = [this]() -> std::optional<chat::ChatApp::Identity> {
            std::lock_guard lk(mu);
            if (!signed_in) return std::nullopt;
            return chat::ChatApp::Identity{"u1", token};
        };
        // Called without a rejected token, it only records "(fresh)" and leaves the token alone.
        // With one, it installs renewed_token; when that is empty the token becomes empty too,
        // which plays a failed renewal.
        a.refresh_token = [this](const std::optional<std::string>& rejected) {
            std::lock_guard lk(mu);
            refreshes.push_back(rejected.value_or("(fresh)"));
            if (rejected) token = renewed_token;
        };
        a.ask_timeout = std::chrono::seconds(10);
        return a;
    }

    std::expected<ChatSvar, std::string> ask(std::string_view q, std::vector<ChatTur> turns = {}) {
        return chat::sorvi_mote_chat(app(), q, turns);
    }

    // In a POSIX zone string the offset is what is added to local time to reach UTC, so -1 lies
    // ahead of it. The meeting at 23:30 UTC on 1 March is therefore at 00:30 on 2 March here, the
    // date the tests expect.
    platform::testing::TimeZoneScope zone{"XXX-1"};  // one hour ahead of UTC
    mote_test::MeetingFolders data;
    api_fake::Api api;
    std::optional<bool> paa = true;
    std::optional<std::string> adresse;
    std::mutex mu;
    bool signed_in = true;
    std::optional<std::string> token = "tok-1";
    std::optional<std::string> renewed_token = "tok-2";
    std::vector<std::string> refreshes;
};

TEST_F(MeetingChat, OneQuestionSendsTheExpectedBodyAndReturnsTheNamedMeetings) {
    LogLevel info(Level::info);
    platform::testing::LogCapture logs;
    // The answer names the same source twice and an id that was not sent; one source must remain.
    api.script("sporsmal", {200, R"({"svar":"  Ja.  ","kilder":["20260301-233000-aaaa","x","20260301-233000-aaaa"]})"});
    // Trimming covers the no-break space as well. Roles are compared exactly, so "system" and
    // "Bruker" are left out, as is a turn with only white space, and two turns remain.
    auto svar = ask("\u00a0 Hva med budsjettet?\u00a0",
                    {{"bruker", "  hei  "}, {"assistent", "Hallo"}, {"system", "x"}, {"Bruker", "y"}, {"bruker", " \n "}});
    ASSERT_TRUE(svar) << svar.error();
    EXPECT_EQ(*svar, (ChatSvar{"Ja.", {{A, "Budsjettmøte", "2026-03-02"}}}));

    // The body is compared as text, so the order of keys matters; nlohmann::json writes them
    // sorted.
    const std::string body =
        R"({"historikk":[{"rolle":"bruker","tekst":"hei"},{"rolle":"assistent","tekst":"Hallo"}],)"
        R"("sporsmal":"Hva med budsjettet?","utdrag":[{"dato":"2. mars 2026","mote_id":"20260301-233000-aaaa",)"
        R"("tekst":"Du: Budsjettet er vedtatt","tittel":"Budsjettmøte"}]})";
    auto sent = api.requests("sporsmal");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, body);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(refreshes, std::vector<std::string>{"(fresh)"});
    // The logged size counts characters, not bytes; the ø in the title makes the two differ.
    EXPECT_EQ(logs.count("Meeting chat: 1 excerpts from 1 meetings, " + std::to_string(sorvi_text::char_count(body)) +
                         " characters"),
              1);
    EXPECT_EQ(logs.count("Meeting chat: no answer"), 0);
}

TEST_F(MeetingChat, AfterA401TheSameBodyGoesOnceMoreWithTheRenewedToken) {
    LogLevel warn(Level::warn);
    platform::testing::LogCapture logs;
    api.script("sporsmal", {401, "{}"});
    api.script("sporsmal", {200, R"({"svar":"Ja"})"});
    auto svar = ask("budsjettet");
    ASSERT_TRUE(svar) << svar.error();
    EXPECT_EQ(svar->svar, "Ja");
    // An answer without "kilder" is valid and simply has no sources.
    EXPECT_TRUE(svar->kilder.empty());
    auto sent = api.requests("sporsmal");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, sent[1].body);
    EXPECT_EQ(sent[1].header("authorization"), "Bearer tok-2");
    // The first refresh comes before the first send and names no token; the second hands over the
    // one that was rejected, so the callback knows which to replace.
    EXPECT_EQ(refreshes, (std::vector<std::string>{"(fresh)", "tok-1"}));
    EXPECT_EQ(logs.count("Meeting chat"), 0);
}

// A 401 is tried once more and no further: a second 401 ends as "konto" after two sends, and
// whatever the second send returns decides the code. The other statuses are not retried. A 200
// with unreadable content is "feil" too, but without a Warn line.
TEST_F(MeetingChat, FailedSendsMapToTheChatsCodesWithOneWarnLine) {
    struct Case {
        std::vector<api_fake::Answer> script;
        std::string code;
        std::string warned;  // empty: no Warn line
        std::size_t sends;
    } cases[] = {
        {{{401, "{}"}, {401, "{}"}}, "konto", "http_401", 2},
        {{{413, "{}"}}, "for_lang", "http_413", 1},
        {{{429, "{}"}}, "grense", "http_429", 1},
        {{{503, "{}"}}, "opptatt", "http_503", 1},
        {{{500, "{}"}}, "feil", "http_500", 1},
        {{{401, "{}"}, {500, "{}"}}, "feil", "http_500", 2},
        {{{200, "ikke json"}}, "feil", "", 1},
    };
    LogLevel warn(Level::warn);
    for (const auto& c : cases) {
        // A new fake for each case keeps the count of requests and any unused script apart. The
        // fixture's token does carry over: the first case leaves it at "tok-2".
        api_fake::Api fresh;
        platform::testing::LogCapture logs;
        adresse = fresh.base();
        for (const auto& a : c.script) fresh.script("sporsmal", a);
        auto svar = ask("budsjettet");
        ASSERT_FALSE(svar) << c.code;
        EXPECT_EQ(svar.error(), c.code);
        EXPECT_EQ(fresh.requests("sporsmal").size(), c.sends) << c.code;
        EXPECT_EQ(logs.count("Meeting chat: no answer"), c.warned.empty() ? 0 : 1) << c.code;
        if (!c.warned.empty()) { EXPECT_TRUE(logs.has("Meeting chat: no answer (" + c.warned + ")")) << c.code; }
    }
}

TEST_F(MeetingChat, ASendThatRunsOutOfTimeIsANetworkFailure) {
    LogLevel warn(Level::warn);
    platform::testing::LogCapture logs;
    auto& gate = api.hold("sporsmal");
    auto a = app();
    a.ask_timeout = std::chrono::milliseconds(150);
    auto svar = chat::sorvi_mote_chat(a, "budsjettet", {});
    // Opened before the assertions, since ASSERT_FALSE may return from the test and would leave
    // the held request waiting.
    gate.open();
    ASSERT_FALSE(svar);
    EXPECT_EQ(svar.error(), "nett");
    EXPECT_TRUE(logs.has("Meeting chat: no answer (tidsavbrudd)"));
}

// The answer may be an object or an array read by position, with the sources optional in both.
// Unknown keys are skipped, even one whose inner object repeats "svar", but "svar" twice at the
// top level is refused. So are a null "kilder", a blank answer and text after the closing brace.
TEST_F(MeetingChat, TheServersAnswerIsReadInEveryShape) {
    struct Case {
        std::string body;
        std::optional<std::string> svar;  // none: "feil"
        std::size_t sources = 0;
    } cases[] = {
        {R"({"svar":"Ja","kilder":["20260301-233000-aaaa"]})", "Ja", 1},
        {R"(["Ja",["20260301-233000-aaaa"]])", "Ja", 1},
        {R"(["Ja"])", "Ja", 0},
        {R"({"n":1,"svar":"Ja","o":{"svar":1,"svar":2},"a":[null]})", "Ja", 0},
        {" {\"svar\":\"Ja\",\"kilder\":[]} \n", "Ja", 0},
        {R"({"svar":"Ja","kilder":null})", std::nullopt},
        {R"({"kilder":[]})", std::nullopt},
        {R"({"svar":" \n "})", std::nullopt},
        {R"({"svar":"Ja","svar":"Nei"})", std::nullopt},
        {R"({"svar":"Ja","kilder":[1]})", std::nullopt},
        {R"({"svar":"Ja"} x)", std::nullopt},
        {R"("Ja")", std::nullopt},
    };
    for (const auto& c : cases) {
        api.script("sporsmal", {200, c.body});
        auto svar = ask("budsjettet");
        if (c.svar) {
            ASSERT_TRUE(svar) << c.body;
            EXPECT_EQ(svar->svar, *c.svar) << c.body;
            EXPECT_EQ(svar->kilder.size(), c.sources) << c.body;
        } else {
            ASSERT_FALSE(svar) << c.body;
            EXPECT_EQ(svar.error(), "feil") << c.body;
        }
    }
}

TEST_F(MeetingChat, RefusalsBeforeAnythingIsSent) {
    EXPECT_EQ(ask(" \t\n\u00a0").error(), "tom");
    // A blank question is turned away before the token is refreshed.
    EXPECT_TRUE(refreshes.empty());

    paa = false;
    EXPECT_EQ(ask("budsjettet").error(), "krever_sky");
    paa = std::nullopt;  // unset, and no speech model of its own here: the cloud
    api.script("sporsmal", {200, R"({"svar":"Ja"})"});
    EXPECT_TRUE(ask("budsjettet"));
    paa = true;
    signed_in = false;
    EXPECT_EQ(ask("budsjettet").error(), "krever_sky");
    signed_in = true;

    // Signed in with a blank token gives "konto", while not being signed in at all gives
    // "krever_sky".
    token = "  ";
    EXPECT_EQ(ask("budsjettet").error(), "konto");
    token = "tok-1";
    adresse = "ftp://example.com";
    EXPECT_EQ(ask("budsjettet").error(), "nett");
    adresse.reset();

    // A meeting being recorded is skipped; with nothing else there is nothing to draw on.
    data.edit(A, [](sorvi::mote::MoteMeta& m) { m.status = sorvi::mote::Status::tar_opp(); });
    // Cleared so that the check below sees only refreshes from the last question.
    refreshes.clear();
    EXPECT_EQ(ask("budsjettet").error(), "ingen_treff");
    EXPECT_TRUE(refreshes.empty()) << "no token refresh without excerpts";
    // The single request is the one made with the setting unset; none of the refusals sent
    // anything.
    EXPECT_EQ(api.requests("sporsmal").size(), 1u);
}

TEST_F(MeetingChat, ALongQuestionIsCutAndAFailedPreparationIsFeil) {
    std::string q;
    // Each ten rounds add "budsjettet " and nine "ø", 20 characters, so q has 3000. The cut at
    // 1000 is made in characters and cannot split a two-byte ø.
    for (int i = 0; i < 1500; ++i) q += i % 10 ? "ø" : "budsjettet ";
    api.script("sporsmal", {200, R"({"svar":"Ja"})"});
    ASSERT_TRUE(ask(q));
    auto body = nlohmann::json::parse(api.requests("sporsmal").back().body);
    EXPECT_EQ(body["sporsmal"].get<std::string>(), std::string(sorvi_text::char_prefix(q, 1000)));

    auto a = app();
    a.meetings_of_owner = [](const std::filesystem::path&, const chat::Owner&) -> std::vector<sorvi::mote::MoteMeta> {
        throw std::runtime_error("broken");
    };
    // An exception from a callback must not reach the caller; it is turned into the code "feil".
    EXPECT_EQ(chat::sorvi_mote_chat(a, "budsjettet", {}).error(), "feil");
}

// With no new token there is nothing to send again, so one request is made. The code is the same
// as after two 401 answers, but that case does log a Warn line.
TEST_F(MeetingChat, TheRenewalFailingEndsTheCallWithoutAWarnLine) {
    LogLevel warn(Level::warn);
    platform::testing::LogCapture logs;
    renewed_token.reset();
    api.script("sporsmal", {401, "{}"});
    EXPECT_EQ(ask("budsjettet").error(), "konto");
    EXPECT_EQ(api.requests("sporsmal").size(), 1u);
    EXPECT_EQ(logs.count("Meeting chat"), 0);
}

// The question goes out whether the refresh ends or not, with the summaries at hand by then. done
// carries no result, so "succeeds" and "fails" behave alike here.
TEST_F(MeetingChat, TheTeamRefreshIsAwaitedAtMostFiveSecondsOnTheClock) {
    auto clock = std::make_shared<platform::ManualClock>();
    chat::TeamReferat summary;
    summary.id = "team:k:m1";
    summary.tittel = "Kollegas møte";
    summary.sammendrag = "Budsjettet er kuttet";
    struct Case {
        const char* name;
        bool finishes;
    } cases[] = {{"succeeds", true}, {"fails", true}, {"never ends", false}};
    for (const auto& c : cases) {
        auto a = app();
        a.clock = clock;
        std::atomic<int> started{0};
        a.team_refresh = [&, finishes = c.finishes](std::function<void()> done) {
            ++started;
            if (finishes) done();
        };
        // Returns the summary for owner u1 only, so a call with another owner would lose the
        // excerpt.
        a.team_summaries = [&](const std::filesystem::path&, const chat::Owner& o) {
            return o == std::optional<std::string>("u1") ? std::vector<chat::TeamReferat>{summary}
                                                         : std::vector<chat::TeamReferat>{};
        };
        api.script("sporsmal", {200, R"({"svar":"Ja","kilder":["team:k:m1"]})"});
        // Runs on its own thread because the call blocks on the manual clock until this thread
        // advances it.
        auto call = std::async(std::launch::async, [&] { return chat::sorvi_mote_chat(a, "budsjettet", {}); });
        if (!c.finishes) {
            while (clock->sleepers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The loop above waits until the call sleeps on the clock; time advanced earlier would
            // pass before its wait had begun. At 4999 ms it must still be waiting, and one more
            // millisecond completes the five seconds.
            clock->advance(std::chrono::milliseconds(4999));
            EXPECT_EQ(call.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout) << c.name;
            clock->advance(std::chrono::milliseconds(1));
        }
        auto svar = call.get();
        ASSERT_TRUE(svar) << c.name;
        EXPECT_EQ(started.load(), 1);
        ASSERT_EQ(svar->kilder.size(), 1u) << c.name;
        EXPECT_EQ(svar->kilder[0].tittel, "Kollegas møte");
        // The body is raw JSON, so the line break appears as a backslash and an n.
        EXPECT_NE(api.requests("sporsmal").back().body.find("Referat, Kort fortalt:\\nBudsjettet er kuttet"),
                  std::string::npos);
    }
}

// The user's own meeting comes before the team copy with the same id, so title and date are taken
// from it and not from "Kopi".
TEST_F(MeetingChat, ASourceNamedByTwoCandidatesTakesTheFirst) {
    auto a = app();
    a.team_summaries = [](const std::filesystem::path&, const chat::Owner&) {
        chat::TeamReferat copy;
        copy.id = A;
        copy.tittel = "Kopi";
        copy.startet = 0;
        copy.sammendrag = "Budsjettet";
        return std::vector<chat::TeamReferat>{copy};
    };
    api.script("sporsmal", {200, R"({"svar":"Ja","kilder":["20260301-233000-aaaa"]})"});
    auto svar = chat::sorvi_mote_chat(a, "budsjettet", {});
    ASSERT_TRUE(svar) << svar.error();
    EXPECT_EQ(svar->kilder, (std::vector<chat::ChatKilde>{{A, "Budsjettmøte", "2026-03-02"}}));
}

TEST(MeetingChatText, AMeetingsLinesCarryTheirSpeakersAndItsPeople) {
    platform::testing::TimeZoneScope zone("XXX-1");
    mote_test::MeetingFolders data;
    data.add(A, kLateOnFirstMarch, "Møte");
    data.edit(A, [](sorvi::mote::MoteMeta& m) { m.deltakere = "Kari, Ola\nPer ,"; });
    data.file(A, "transkript.txt",
              "[S0001 ~00:01] en\n[S0002 ~00:02] to\n[S0003 ~00:03] tre\n[S0004 ~00:04] fire\n"
              "[S0005 ~00:05] fem\n[S0006 ~00:06]\n");
    data.file(A, "talere.json",
              R"({"segmenter":{"S0001":"deg","S0002":"andre","S0003":"andre-3","S0004":"x","S0006":"andre-4"}})");
    // A given name replaces the speaker's label and is trimmed for the line, giving "Kari: en".
    // The blank name for andre-4 is ignored there, and the label "Andre 4" is used.
    data.file(A, "talernavn.json", R"({"deg":"  Kari  ","andre-4":"   "})");
    data.file(A, "notater.txt", "Egne notater");
    sorvi::mote::MoteMeta meta = *sorvi::mote::lagring::read_meta(data.folder(A));
    auto t = chat::meeting_text(meta, data.folder(A));
    // S0004 has an unknown speaker code and S0005 none at all; both lines appear without a prefix.
    // S0006 has no text but keeps its line.
    EXPECT_EQ(t.transkript,
              (std::vector<std::string>{"Kari: en", "Andre: to", "Andre 3: tre", "fire", "fem", "Andre 4: "}));
    // deltakere is split at commas and line breaks, trimmed and freed of empty parts. The names
    // from talernavn.json are added after them exactly as stored, blanks included.
    EXPECT_EQ(t.deltakere, (std::vector<std::string>{"Kari", "Ola", "Per", "  Kari  ", "   "}));
    EXPECT_EQ(t.notater, "Egne notater");
    EXPECT_TRUE(t.referat.empty());
    EXPECT_EQ(t.dato, "2. mars 2026");
}

TEST(MeetingChatText, AColleaguesSummaryBecomesMinutesLines) {
    chat::TeamReferat r;
    r.id = "team:k:m";
    r.forfatter = "Kari";
    r.deltakere = {"Ola"};
    r.beslutninger = {{"En", "", ""}, {"To", "", ""}, {"Tre", "", ""}};
    // The brackets hold the person and the deadline, joined by a comma when both are set. The
    // repeated task is kept twice, as only the text is the same.
    r.oppgaver = {{"Sende tilbudet", "Kari", ""}, {"Sende tilbudet", "", "fredag"}, {"Ringe", "Per", "mandag"}};
    auto t = chat::summary_text(r);
    EXPECT_EQ(t.referat,
              (std::vector<std::string>{"## Beslutninger", "- En", "- To", "- Tre", "", "## Oppgaver",
                                        "- Sende tilbudet (Kari)", "- Sende tilbudet (fredag)", "- Ringe (Per, mandag)",
                                        ""}));
    // The author is added after the listed participants.
    EXPECT_EQ(t.deltakere, (std::vector<std::string>{"Ola", "Kari"}));
}

TEST(MeetingChatText, DatesAreLocalAndEmptyOutsideTheCalendar) {
    platform::testing::TimeZoneScope zone("XXX-1");
    EXPECT_EQ(chat::local_date(kLateOnFirstMarch, true), "2026-03-02");
    EXPECT_EQ(chat::local_date(kLateOnFirstMarch, false), "2. mars 2026");
    // One hour earlier is 23:30 local time, still 1 March.
    EXPECT_EQ(chat::local_date(kLateOnFirstMarch - 3'600'000, false), "1. mars 2026");
    EXPECT_EQ(chat::local_date(std::numeric_limits<std::int64_t>::max(), true), "");
    EXPECT_EQ(chat::local_date(std::numeric_limits<std::int64_t>::min(), false), "");
}

// Excerpts keep the order of treff, and each finds its meeting through the index into kilder, so
// the first is m2.
TEST(MeetingChatBody, TurnsAndTitlesAreCutByCharacters) {
    std::vector<chat::MoteTekst> kilder(3);
    std::string title;
    for (int i = 0; i < 250; ++i) title += "å";
    for (std::size_t i = 0; i < kilder.size(); ++i) {
        kilder[i].id = "m" + std::to_string(i);
        kilder[i].tittel = title;
    }
    std::vector<chat::sok::SokTreff> treff;
    for (std::size_t m : {2, 0, 2, 1, 0}) treff.push_back({"t", m, 1.0, chat::sok::BlokkArt::Transkript});
    std::vector<ChatTur> turns;
    for (int i = 0; i < 9; ++i) turns.push_back({i % 2 ? "assistent" : "bruker", "tur " + std::to_string(i)});
    std::string long_turn;
    for (int i = 0; i < 2500; ++i) long_turn += "ø";
    turns.push_back({"bruker", "  " + long_turn + "  "});
    turns.push_back({"system", "a"});
    turns.push_back({"assistant", "b"});
    turns.push_back({" bruker", "c"});
    auto body = chat::request_body("Q", treff, kilder, turns);
    ASSERT_EQ(body["historikk"].size(), 6u);
    // Ten turns have a valid role: "tur 0" to "tur 8" and the long one. The last six start at "tur
    // 4". The three with other roles must be removed before counting; otherwise they would use up
    // half of the six places.
    EXPECT_EQ(body["historikk"][0]["tekst"], "tur 4");
    // White space is trimmed before the cut, so the two leading spaces take nothing from the 2000
    // characters.
    EXPECT_EQ(body["historikk"][5]["tekst"].get<std::string>(), std::string(sorvi_text::char_prefix(long_turn, 2000)));
    ASSERT_EQ(body["utdrag"].size(), 5u);
    EXPECT_EQ(body["utdrag"][0]["mote_id"], "m2");
    EXPECT_EQ(sorvi_text::char_count(body["utdrag"][3]["tittel"].get<std::string>()), 200u);
    // A default nlohmann::json value is null, so an empty history has to be made an array
    // explicitly.
    EXPECT_EQ(chat::request_body("Q", {}, {}, {})["historikk"], nlohmann::json::array());
}

}  // namespace

namespace {

// A turn may be an object or an array by position, and an unknown key is ignored. In every other
// respect the shape must fit, and the error has to say what was wrong.
TEST(MeetingChatTurns, MalformedTurnsAreRefusedWithTheRecordsName) {
    struct Case {
        const char* json;
        const char* error;  // empty: read
    } cases[] = {
        {R"([{"rolle":"bruker","tekst":"hei","x":1}])", ""},
        {R"([["assistent","hei"]])", ""},
        {R"([["bruker"]])", "struct ChatTur with 2 elements"},
        {R"([{"rolle":"bruker"}])", "missing field `tekst`"},
        {R"([{"rolle":1,"tekst":"a"}])", "expected a string"},
        {R"(["bruker"])", "struct ChatTur"},
    };
    for (const auto& c : cases) {
        auto r = strict_json::read<std::vector<chat::ChatTur>>(nlohmann::json::parse(c.json));
        // An empty expected error marks a case that must be read; the others need only contain the
        // given text.
        if (!*c.error) {
            EXPECT_TRUE(r) << c.json;
        } else {
            ASSERT_FALSE(r) << c.json;
            EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
        }
    }
}

}  // namespace
