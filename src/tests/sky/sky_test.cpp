// Cloud transcription against the fake API server: the client, the status
// card, the stream of a take and its finish, whole and split takes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "fakes/api_fake.h"
#include "app/job_cloud.h"
#include "konto/konto_support.h"
#include "sorvi/sky/klient.h"
#include "sorvi/sky/sky.h"
#include "sorvi/sky/strom.h"

using namespace sorvi::sky;
using namespace std::chrono_literals;
using konto_test::eventually;

namespace {

// The seed shifts the phase by whole samples, so takes of one length with different seeds carry
// different audio. The step of 0.05 radians a sample is about 127 Hz at 16 kHz, far from silence.
std::vector<float> tone(std::size_t n, float level = 0.25f, std::size_t seed = 0) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = level * static_cast<float>(std::sin(0.05 * static_cast<double>(i + seed)));
    return s;
}

TEST(SkyKlient, AddressesResolveByTheRules) {
    struct Case {
        std::optional<std::string> in;
        std::optional<std::string> out;
    } cases[] = {
        {std::nullopt, "https://api.vokra.no/v1/diktat"},
        {"   ", "https://api.vokra.no/v1/diktat"},
        {"http://localhost:8080", "http://localhost:8080/v1/diktat"},
        {"http://127.0.0.1/mock/", "http://127.0.0.1/mock/v1/diktat"},
        {"https://x.example/a/?q=1#f", "https://x.example/a/v1/diktat"},
        {"http://example.com", std::nullopt},
        {"https://u:p@example.com", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(klient::dictation_url(c.in), c.out) << c.in.value_or("<none>");
    SkyApp app;
    app.sky_settings = [] { return sorvi::settings::SkySettings{true, "http://example.com"}; };
    // The app has no account yet either, so getting "adresse" here shows that the address is
    // checked before the account. With the default settings the address passes and the account
    // check answers.
    EXPECT_EQ(SkyKlient::create(app, std::nullopt).error().kode(), "adresse");
    app.sky_settings = [] { return sorvi::settings::SkySettings{}; };
    EXPECT_EQ(SkyKlient::create(app, std::nullopt).error().kode(), "ingen_konto");
    // The dictation path at the end is swapped for the other one, and the prefix /p before it
    // stays.
    EXPECT_EQ(klient::endpoint_url("http://h/p/v1/diktat", "/v1/referat"), "http://h/p/v1/referat");
}

TEST(SkyKlient, AudioEncodingTimeoutsAndTheWordList) {
    // The budget is 12 s plus a fifth of the audio's length: 600 s gives 12 + 120 = 132 s. Zero,
    // negative and NaN lengths fall back to the bare 12 s.
    EXPECT_EQ(request_timeout(0), 12s);
    EXPECT_EQ(request_timeout(-5), 12s);
    EXPECT_EQ(request_timeout(std::nan("")), 12s);
    EXPECT_EQ(request_timeout(600), 132s);
    // Samples are clamped to -1..1 and then scaled by 32767, so 1.5 and 1.0 give the same value
    // and -2.0 stops at -32767. The half, 16383.5, rounds to 16384.
    const std::vector<float> s{1.5f, 1.0f, 0.5f, -1.0f, -2.0f};
    const std::string p = pcm16(s);
    std::vector<int> got;
    // The bytes are joined low byte first, through unsigned char, because a negative plain char
    // would spread its sign bits over the high byte.
    for (std::size_t i = 0; i < p.size(); i += 2)
        got.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(p[i]) | (static_cast<unsigned char>(p[i + 1]) << 8)));
    EXPECT_EQ(got, (std::vector<int>{32767, 32767, 16384, -32767, -32767}));
    const std::string w = wav_bytes(std::vector<float>(3, 0.0f));
    const unsigned char head[44] = {'R', 'I', 'F', 'F', 42, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                    16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3e, 0, 0, 0, 0x7d, 0, 0,
                                    2, 0, 16, 0, 'd', 'a', 't', 'a', 6, 0, 0, 0};
    // A 44-byte header and three samples of two bytes make 50. The size field after RIFF leaves
    // out its own first 8 bytes, hence 42, and the data size is 6.
    ASSERT_EQ(w.size(), 50u);
    EXPECT_EQ(w.substr(0, 44), std::string(reinterpret_cast<const char*>(head), 44));

    // base64 of ["Kari","Nordmann","æ"] as written by hand.
    EXPECT_EQ(ordliste_header({" Kari ", "Nordmann", "", "a\nb", "Kari", "æ"}), "WyJLYXJpIiwiTm9yZG1hbm4iLCLDpiJd");
    // A list with nothing usable in it gives no header at all, not the encoding of an empty list.
    EXPECT_EQ(ordliste_header({" ", ""}), std::nullopt);
    std::vector<std::string> many;
    for (int i = 0; i < 250; ++i) many.push_back("w" + std::to_string(i));
    auto v = ordliste_header(many);
    ASSERT_TRUE(v);
    // The first argument is the hash so far, so hashing an empty string returns it unchanged. The
    // second value is the standard 64-bit FNV-1a of "a".
    EXPECT_EQ(strom::fnv1a(strom::kFnvBasis, ""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(strom::fnv1a(strom::kFnvBasis, "a"), 0xaf63dc4c8601ec8cULL);
}

// The text and its kilde must agree: "tom" goes with blank text, and "server" with blank text is
// refused. A missing kilde, a repeated key and anything after the object all give "format".
TEST(SkyKlient, AnswersAreReadStrictly) {
    struct Case {
        const char* body;
        std::optional<std::string> code;  // none: reads
    } cases[] = {
        {R"({"tekst":"  ","kilde":"tom"})", std::nullopt},
        {R"({"tekst":" hei ","kilde":"horsel","horsel":"  "})", std::nullopt},
        {R"({"tekst":"hei","kilde":"tom"})", "format"},
        {R"({"tekst":"","kilde":"server"})", "format"},
        {R"({"tekst":"hei"})", "format"},
        {R"({"tekst":"hei","kilde":"x","kilde":"y"})", "format"},
        {R"({"tekst":"hei","kilde":"x"} [])", "format"},
    };
    for (const auto& c : cases) {
        auto r = read_raa(c.body);
        if (c.code) EXPECT_EQ(r.error().kode(), *c.code) << c.body;
        else EXPECT_TRUE(r) << c.body;
    }
    // The text is trimmed, and a horsel of blanks only is read as absent, not as an empty string.
    auto a = read_raa(R"({"tekst":" hei ","kilde":"horsel","horsel":"  "})");
    EXPECT_EQ(a->text, "hei");
    EXPECT_EQ(a->kilde, Kilde::Horsel);
    EXPECT_EQ(a->horsel, std::nullopt);
    EXPECT_EQ(SkyFeil::http(503).kode(), "http_503");

    // referat must be an object, though it may be empty, and a negative count fails the whole
    // answer. The unknown key x is ignored.
    EXPECT_TRUE(klient::read_raa_ref(R"({"referat":{}})"));
    EXPECT_FALSE(klient::read_raa_ref(R"({"referat":[]})"));
    EXPECT_FALSE(klient::read_raa_ref(R"({"referat":{},"inn":-1})"));
    auto ref = klient::read_raa_ref(R"({"referat":{"a":1},"inn":3,"ut":4,"prompt":"p","x":0})");
    EXPECT_EQ(ref->inn, 3u);
    EXPECT_EQ(ref->prompt, "p");
}

// A signed-in account, the fake API server, and the cloud's hooks.
class Cloud : public konto_test::Account {
protected:
    // The stream state and the last card live outside the fixture, so they are cleared first;
    // otherwise a test could see what the one before it left behind.
    void SetUp() override {
        Account::SetUp();
        strom::reset_for_tests();
        (void)take_last_card();
        konto = make();
        sign_in(*konto);
        app.konto = konto;
        app.emitter = events;
        app.runtime = &sky_rt;
        // This hook and the ones for the model and the words read the fixture's members when
        // called, so a test can change paa, local or words between takes without setting the hooks
        // again.
        app.sky_settings = [this] { return sorvi::settings::SkySettings{paa, api.base()}; };
        app.model_loaded = [this] { return local; };
        app.dictation_words = [this] { return words; };
        app.level_value = [] { return std::optional<std::string>("l1"); };
        // The added " (etter)" and the flag 7 are marks: they let a test see that the text went
        // through this hook and whether the flag reached the result.
        app.etter_sky = [](const TakeAnswer& a, double) { return EtterSky{a.text + " (etter)", a.text, 7, "f"}; };
        // This only counts the calls. What a card says is read from the emitted events.
        app.tell_card = [this](const std::string&) { ++shown; };
        app.resume_waiting = [this](const std::string& r) { resumed.push_back(r); };
        // Sleeps on the simulated clock pass at once.
        mover = std::thread([this] {
            // The clock moves only while something sleeps on it, 10 ms a turn, so a simulated wait
            // of 10 s takes about 1000 turns of at least 1 ms each. Tests that advance the clock
            // themselves add to this.
            while (!stop_mover) {
                if (time.clock->sleepers() > 0) time.clock->advance(10ms);
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    // The mover still runs during the stream reset, so sleeps on the simulated clock can end. It
    // must be joined before the fixture goes, since it uses the clock and a joinable thread may
    // not be destroyed. Emptying app then drops the hooks that capture this, before the base class
    // tears down.
    void TearDown() override {
        strom::reset_for_tests();
        stop_mover = true;
        mover.join();
        api.stop();
        app = {};
        Account::TearDown();
    }
    // The function shares its name with the namespace, which works because a name before :: is not
    // looked up among functions. The token is read at each call, so a client made after a refresh
    // carries the new one. The account must be signed in, as the owner and token are dereferenced
    // unchecked.
    SkyKlient klient() {
        SkyKlient k;
        k.endpoint = *klient::dictation_url(api.base());
        k.token = *konto->owner()->access_token;
        return k;
    }
    // Feeds the take in 100 ms blocks through the recording session's sink.
    void stream(const std::vector<float>& take, std::uint64_t wait_for_sent) {
        // A new session is made for each take and kept in the fixture, so a test can look at its
        // sink afterwards.
        session = std::make_shared<strom::RecordingSession>();
        strom::start(app, session);
        for (std::size_t i = 0; i < take.size(); i += 1600)
            session->feed(strom::Block(take.begin() + static_cast<long>(i),
                                       take.begin() + static_cast<long>(std::min(take.size(), i + 1600))));
        // The upload runs in the background, so the helper waits until exactly this many samples
        // are sent. Whole bits of 80000 samples go out: a 12 s take of 192000 samples stops at
        // 160000. A failed ASSERT here leaves only this helper, not the test that called it.
        ASSERT_TRUE(eventually([&] { return strom::current_sent() == wait_for_sent; }, 5000ms))
            << strom::current_sent().value_or(0);
    }
    // The payloads are joined as JSON text, so a test can search all the cards so far for a
    // fragment.
    std::string cards() {
        std::string out;
        for (const auto& p : events->payloads(kCardEvent)) out += p.dump();
        return out;
    }
    // Endings reach the server in the background, hence the polling for up to 2 s. Zero endings
    // and two endings for a session both count as failure. With no sessions at all it is true at
    // once.
    bool one_ending_each() {
        return eventually([&] {
            auto e = api.endings();
            for (const auto& id : api.sessions())
                if (!e.count(id) || e[id].size() != 1) return false;
            return true;
        }, 2000ms);
    }

    api_fake::Api api;
    platform::Runtime sky_rt{platform::Runtime::Options{.async_threads = 1, .blocking_threads = 6}};
    SkyApp app;
    // Three states: unset means no choice has been made, which is not the same as false.
    std::optional<bool> paa = true;
    bool local = false;
    int shown = 0;
    std::vector<std::string> resumed;
    std::vector<std::string> words{"Kari", "Nordmann"};
    std::shared_ptr<strom::RecordingSession> session;
    // Atomic because the test thread sets it while the mover thread reads it.
    std::atomic<bool> stop_mover{false};
    std::thread mover;
};

// At most one retry follows the first attempt. A 503 may be retried after a wait of up to 10 s, so
// 11 s is refused, and a date in the past means no wait. A 500 and a broken connection are retried
// too; 429, 501, an unexpected 201 and an unreadable 200 are not. After two failures the last one
// is reported, here the 502.
TEST_F(Cloud, UploadsAreRetriedByTheRule) {
    struct Case {
        std::vector<api_fake::Answer> script;
        std::size_t attempts;
        std::string outcome;
    } cases[] = {
        {{{503, "", "10"}}, 2, "ok"},
        {{{503, "", "11"}}, 1, "http_503"},
        {{{503, "", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 2, "ok"},
        {{{429, ""}}, 1, "http_429"},
        {{{501, ""}}, 1, "http_501"},
        {{{500, ""}, {502, ""}}, 2, "http_502"},
        {{{200, "", {}, true}}, 2, "ok"},
        {{{200, R"({"tekst":"x"})"}}, 1, "format"},
        {{{201, "{}"}}, 1, "http_201"},
    };
    for (const auto& c : cases) {
        const auto before = api.requests("diktat").size();
        // Scripted answers are used up in order, and after them the server gives its normal
        // answer. That is how a single scripted 503 ends in "ok" on the second attempt.
        for (const auto& a : c.script) api.script("diktat", a);
        const auto t0 = time.clock->now();
        auto r = klient::send_with_retry(klient(), wav_bytes(tone(1600)), 30s, {}, std::nullopt);
        EXPECT_EQ(api.requests("diktat").size() - before, c.attempts) << c.outcome;
        EXPECT_EQ(r ? "ok" : r.error().kode(), c.outcome);
        // Measured on the simulated clock: the client must have slept the full time asked for, not
        // merely tried again.
        if (c.script[0].retry_after == "10") { EXPECT_GE(time.clock->now() - t0, 10s); }
    }
    EXPECT_TRUE(logs.has("sky: http_503, retry-after 11 s, no retry"));
    // No room left for the margin: a 503 with 10 s inside a 12 s budget.
    api.script("diktat", {503, "", "10"});
    EXPECT_EQ(klient::send_with_retry(klient(), wav_bytes(tone(1600)), 12s, {}, std::nullopt).error().kode(), "http_503");
}

TEST_F(Cloud, MeetingMinutesAndQuestionRequests) {
    // A meeting part goes to the same endpoint as a dictation and is told apart by its modus
    // header.
    auto part = klient::send_part_blocking(klient(), wav_bytes(tone(1600)), 20s, std::nullopt);
    ASSERT_TRUE(part);
    auto seen = api.requests("diktat").back();
    EXPECT_EQ(seen.header("x-vokra-modus"), "mote");
    EXPECT_EQ(seen.header("content-type"), "audio/wav");

    api.script("referat", {200, R"({"referat":{"punkt":[]},"inn":5,"ut":6,"prompt":"v3"})"});
    auto ref = klient::referat_blocking(klient(), "Kari: hei\n");
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->ut, 6u);
    EXPECT_EQ(api.requests("referat").back().body, R"({"tekst":"Kari: hei\n"})");
    // The 504 with an HTML body is reported as "nett" and not by its status, while the 502 and 503
    // with JSON bodies keep theirs. A 200 must still hold a referat object and valid counts.
    struct Case {
        api_fake::Answer a;
        std::string code;
    } cases[] = {{{504, "<html>gateway</html>"}, "nett"},
                 {{502, R"({"feil":"modell"})"}, "http_502"},
                 {{200, R"({"referat":[]})"}, "format"},
                 {{200, R"({"referat":{},"inn":-1})"}, "format"},
                 {{503, "{}"}, "http_503"}};
    for (const auto& c : cases) {
        api.script("referat", c.a);
        EXPECT_EQ(klient::referat_blocking(klient(), "x").error().kode(), c.code);
    }
    api.script("sporsmal", {200, "ikke json"});
    // The question's JSON is sent as given and the answer comes back as raw text, so a body that
    // is not JSON is no error at this level.
    EXPECT_EQ(klient::moter_sporsmal(klient(), R"({"q":1})").value(), "ikke json");
    EXPECT_EQ(api.requests("sporsmal").back().body, R"({"q":1})");
    EXPECT_EQ(api.requests("sporsmal").back().header("authorization"), "Bearer " + klient().token);
}

TEST_F(Cloud, AStreamedTakeIsFinishedWithItsTail) {
    const auto take = tone(12 * 16000);
    stream(take, 160'000);
    auto bits = api.requests("bit");
    ASSERT_EQ(bits.size(), 2u);
    // x-vokra-fra is the index of the bit's first sample in the take, so the second bit starts at
    // 80000.
    EXPECT_EQ(bits[0].header("x-vokra-fra"), "0");
    EXPECT_EQ(bits[1].header("x-vokra-fra"), "80000");
    EXPECT_EQ(bits[1].body, pcm16(std::vector<float>(take.begin() + 80000, take.begin() + 160000)));
    // The word list and level are sent when the session opens; the word list is sent again at the
    // finish.
    auto start = api.requests("start").at(0);
    EXPECT_EQ(start.header("x-vokra-ordliste"), ordliste_header(words));
    EXPECT_EQ(start.header("x-vokra-niva"), "l1");

    auto d = dictate(app, take);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->text, "strømmet tekst (etter)");
    EXPECT_EQ(d->flag, 7);
    auto slutt = api.requests("slutt");
    ASSERT_EQ(slutt.size(), 1u);
    // The finish carries what the bits did not: samples 160000 to 192000, the last 2 s, with the
    // take's full length in x-vokra-prover.
    EXPECT_EQ(slutt[0].header("x-vokra-fra"), "160000");
    EXPECT_EQ(slutt[0].header("x-vokra-prover"), "192000");
    EXPECT_EQ(slutt[0].header("x-vokra-ordliste"), ordliste_header(words));
    EXPECT_EQ(slutt[0].body, pcm16(std::vector<float>(take.begin() + 160000, take.end())));
    // The order of the headers on the wire.
    std::vector<std::string> names;
    // The fake keeps the headers in the order they arrived, so filtering them by prefix keeps that
    // order for the comparison.
    for (const auto& [k, v] : slutt[0].headers)
        if (k.rfind("x-vokra-", 0) == 0) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"x-vokra-ordliste", "x-vokra-fra", "x-vokra-prover"}));
    EXPECT_TRUE(api.requests("diktat").empty());
    // A take that got through the cloud also wakes the waiting work, once, with the reason "nett".
    EXPECT_EQ(resumed, std::vector<std::string>{"nett"});
    EXPECT_TRUE(logs.has("sky strom: ok, 10.0 of 12.0 s sent before key-up"));
    EXPECT_TRUE(one_ending_each());
}

// The finish is used only when the take and its word list are the ones that were streamed. The
// first variant changes the audio after streaming, the second adds a word; both must fall back to
// one whole upload.
TEST_F(Cloud, ATakeThatDoesNotMatchItsStreamGoesWhole) {
    for (int variant = 0; variant < 2; ++variant) {
        auto take = tone(12 * 16000, 0.25f, variant);
        stream(take, 160'000);
        // 0.01 is about 328 steps of the 16-bit scale, so the change survives the rounding to the
        // bytes that are sent.
        if (variant == 0) take[1234] += 0.01f;  // one changed 16-bit value
        else words.push_back("Nytt ord");
        auto d = dictate(app, take);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->text, "hele opptaket (etter)");
        words.pop_back();
        words = {"Kari", "Nordmann"};
    }
    // "brutt false" says the stream itself was intact; it was the comparison that turned it down.
    // The session still has to be closed on the server, with the ending "reserve".
    EXPECT_EQ(logs.count("sky strom: session does not match the take (brutt false), whole take"), 2);
    EXPECT_EQ(api.requests("diktat").size(), 2u);
    EXPECT_TRUE(api.requests("slutt").empty());
    EXPECT_TRUE(one_ending_each());
    for (const auto& [id, e] : api.endings()) EXPECT_EQ(e, std::vector<std::string>{"reserve"}) << id;
}

// Index 3 is the outcome whose log line says the whole take follows, here after a 500 and a broken
// connection. The 504 and the 403 end in index 2 instead.
TEST_F(Cloud, AFinishingRequestThatFailsIsNotSentTwice) {
    struct Case {
        api_fake::Answer a;
        int outcome;  // index in FinishOutcome
        const char* line;
    } cases[] = {{{504, "{}"}, 2, "sky strom: slutt http_504 after"},
                 {{403, "{}"}, 2, nullptr},
                 {{500, "{}"}, 3, "sky strom: slutt http_500, whole take"},
                 {{200, "", {}, true}, 3, "sky strom: slutt nett, whole take"}};
    for (const auto& c : cases) {
        const auto take = tone(6 * 16000);
        stream(take, 80'000);
        // The session is taken and finished directly, without dictate, so that the outcome itself
        // can be checked. Of the 96000 samples, 80000 are already sent and 16000 go with the
        // finish.
        auto s = strom::take_session();
        ASSERT_TRUE(s);
        api.script("slutt", c.a);
        auto out = strom::finish(*s, take, ordliste_header(words), "l1", 20s);
        EXPECT_EQ(out.index(), static_cast<std::size_t>(c.outcome)) << c.a.status;
        if (c.line) { EXPECT_TRUE(logs.has(c.line)) << c.line; }
    }
    // Three lines for four cases: the 403 writes none.
    EXPECT_EQ(logs.count("sky strom: slutt"), 3);
    // The finish was each session's one ending.
    EXPECT_TRUE(one_ending_each());
    for (const auto& [id, e] : api.endings()) EXPECT_EQ(e, std::vector<std::string>{"slutt"}) << id;
}

TEST_F(Cloud, CancelAndANewTakeDropTheOldSession) {
    const auto take = tone(6 * 16000);
    // A bit whose connection breaks is sent again at once.
    api.script("bit", {200, "", {}, true});
    stream(take, 80'000);
    // The broken attempt and its repeat carry the same bit, so two requests leave the sent count
    // at 80000.
    EXPECT_EQ(api.requests("bit").size(), 2u);
    stream(take, 80'000);  // the next take replaces the stream
    strom::cancel();
    {
        // The sink is shared with the uploading side and is read under the session's mutex. No
        // polling is needed here: cancel has already turned it off when it returns.
        std::lock_guard lk(session->mu);
        EXPECT_FALSE(session->sink.active);
    }
    EXPECT_FALSE(strom::take_session().has_value());
    // One session was replaced by the next take and the other cancelled; both end in "drop". The
    // retried bit left no log line, since it got through in the end.
    ASSERT_EQ(api.sessions().size(), 2u);
    EXPECT_TRUE(one_ending_each());
    for (const auto& [id, e] : api.endings()) EXPECT_EQ(e, std::vector<std::string>{"drop"}) << id;
    EXPECT_FALSE(logs.has("sky strom: bit"));
}

// The server must confirm exactly the samples sent so far. 79999 after a bit of 80000 breaks the
// stream, and that bit is not sent again.
TEST_F(Cloud, ABitWithAWrongCountBreaksTheStream) {
    api.script("bit", {200, R"({"har":79999})"});
    const auto take = tone(12 * 16000);
    session = std::make_shared<strom::RecordingSession>();
    strom::start(app, session);
    for (std::size_t i = 0; i < take.size(); i += 16000)
        session->feed(strom::Block(take.begin() + static_cast<long>(i), take.begin() + static_cast<long>(i + 16000)));
    ASSERT_TRUE(eventually([&] { return !api.requests("bit").empty(); }));
    // Wait for the sink to close before counting, so that a second bit would have had its chance
    // to show up. The take holds two full bits, yet only one request is made.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(session->mu);
        return !session->sink.active;
    }));
    EXPECT_EQ(api.requests("bit").size(), 1u);
    auto d = dictate(app, take);
    ASSERT_TRUE(d);
    EXPECT_TRUE(logs.has("sky strom: session does not match the take (brutt true), whole take"));
    EXPECT_FALSE(logs.has("sky strom: bit"));
    EXPECT_TRUE(one_ending_each());
    // Taking the first entry is enough, as this test opens a single session.
    EXPECT_EQ(api.endings().begin()->second, std::vector<std::string>{"reserve"});
}

TEST_F(Cloud, ABitThatTimesOutTwiceSendsTheTakeWhole) {
    // The limit is shortened so that two time-outs pass quickly. Each hold catches one request:
    // the bit and its single retry.
    app.stream_timeout = 300ms;
    auto& first = api.hold("bit");
    auto& second = api.hold("bit");
    const auto take = tone(6 * 16000);
    session = std::make_shared<strom::RecordingSession>();
    strom::start(app, session);
    // The whole take is fed as one block; the stream cuts its own bits whatever the block size.
    session->feed(take);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(session->mu);
        return !session->sink.active;
    }, 5000ms));
    // Both held requests are let go, so the server can finish with them before the take is sent
    // whole.
    first.open();
    second.open();
    EXPECT_EQ(api.requests("bit").size(), 2u);  // one retry after the first time-out
    EXPECT_TRUE(logs.has("sky strom: bit tidsavbrudd, whole take"));
    // A bit counts as sent only once it is answered, so nothing does here.
    EXPECT_EQ(strom::current_sent(), 0u);
    auto d = dictate(app, take);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->text, "hele opptaket (etter)");
    EXPECT_TRUE(one_ending_each());
    EXPECT_EQ(api.endings().begin()->second, std::vector<std::string>{"reserve"});
}

// The 900 s take is 14.4 million samples. A session holds 600 s, or 9.6 million, which is exactly
// 120 bits of 80000.
TEST_F(Cloud, AFifteenMinuteTakeStreamsTenMinutesAndGoesWhole) {
    const auto take = tone(15 * 60 * 16000);
    session = std::make_shared<strom::RecordingSession>();
    strom::start(app, session);
    for (std::size_t i = 0; i < take.size(); i += 160'000)
        session->feed(strom::Block(take.begin() + static_cast<long>(i), take.begin() + static_cast<long>(i + 160'000)));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(session->mu);
        return !session->sink.active;
    }, 20000ms));
    // The 121st bit would pass the session's 600 s: it is never sent.
    EXPECT_EQ(api.requests("bit").size(), 120u);
    EXPECT_EQ(strom::current_sent(), strom::kSessionLimit);
    // The last bit starts one bit below the limit, at 9520000, and ends exactly on it.
    EXPECT_EQ(api.requests("bit").back().header("x-vokra-fra"), std::to_string(strom::kSessionLimit - strom::kBit));
    auto d = dictate(app, take);
    ASSERT_TRUE(d);
    EXPECT_EQ(api.requests("diktat").size(), 2u);  // 900 s in two pieces
    EXPECT_TRUE(api.requests("slutt").empty());
    EXPECT_TRUE(one_ending_each());
    EXPECT_EQ(api.endings().begin()->second, std::vector<std::string>{"reserve"});
}

// A 404 when opening means the server has no streaming. The take goes whole, and new streams are
// held off for a time instead of asking again at each take.
TEST_F(Cloud, AServerThatDoesNotStreamIsLeftAloneFor1800s) {
    api.script("start", {404, "{}"});
    const auto take = tone(6 * 16000);
    session = std::make_shared<strom::RecordingSession>();
    strom::start(app, session);
    session->feed(take);
    ASSERT_TRUE(eventually([&] { return logs.has("sky strom: the server does not stream, whole takes"); }));
    auto d = dictate(app, take);
    ASSERT_TRUE(d);
    EXPECT_EQ(api.requests("diktat").size(), 1u);
    EXPECT_FALSE(strom::should_stream());
    time.clock->advance(1799s);
    // The pause includes its last second: still on after 1799 s, over at 1800 s.
    EXPECT_FALSE(strom::should_stream());
    time.clock->advance(1s);
    EXPECT_TRUE(strom::should_stream());
}

TEST_F(Cloud, AnOpeningThatSucceedsAfterTheTakeEndedIsDropped) {
    // Holding the opening keeps the session unborn while the take ends, so dictate has nothing to
    // finish and uploads the whole take.
    auto& gate = api.hold("start");
    const auto take = tone(6 * 16000);
    session = std::make_shared<strom::RecordingSession>();
    strom::start(app, session);
    session->feed(take);
    ASSERT_TRUE(api.wait_requests(1));
    auto d = dictate(app, take);  // key-up while the opening is on its way
    ASSERT_TRUE(d);
    EXPECT_EQ(api.requests("diktat").size(), 1u);
    gate.open();
    // The server now has a session that no take will use. It must be dropped, or it would stay
    // there without an ending.
    ASSERT_TRUE(eventually([&] { return logs.has("sky strom: opened after the take ended, dropped"); }));
    EXPECT_TRUE(one_ending_each());
    EXPECT_EQ(api.endings().begin()->second, std::vector<std::string>{"drop"});
}

TEST_F(Cloud, A401IsRefreshedOnce) {
    api.script("diktat", {401, "{}"});
    // Copied before the take, because the refresh replaces the account's token.
    const std::string first = *konto->owner()->access_token;
    auto d = dictate(app, tone(16000));
    ASSERT_TRUE(d);
    auto seen = api.requests("diktat");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer " + first);
    EXPECT_NE(seen[1].header("authorization"), seen[0].header("authorization"));
    EXPECT_TRUE(logs.has("sky: 401, token refreshed, one more try"));
    // Twice 401: the second stands and the card says why.
    api.script("diktat", {401, "{}"});
    // Two 401s are needed: the first is answered with a refresh and one more try, so only the
    // second reaches the result.
    api.script("diktat", {401, "{}"});
    EXPECT_FALSE(dictate(app, tone(16000)));
    EXPECT_NE(cards().find(R"("grunn":"konto")"), std::string::npos);
}

TEST_F(Cloud, A401WithUnderTwoSecondsLeftIsNotRetried) {
    auto& gate = api.hold("diktat");
    // The outer optional tells that the thread has stored a result; the inner one is what dictate
    // returned.
    std::optional<std::optional<DictationText>> d;
    // dictate blocks until the held request is answered, so it runs on its own thread while this
    // one moves the clock.
    std::thread take([&] { d = dictate(app, tone(16000)); });
    // The request must have reached the server before the clock moves, so that the time is spent
    // inside the upload.
    ASSERT_TRUE(eventually([&] { return api.requests("diktat").size() == 1; }, 5000ms));
    // The piece's 12.2 s budget with 10.5 s gone: under 2 s are left when the 401 comes.
    time.clock->advance(10500ms);
    api.script("diktat", {401, "{}"});
    gate.open();
    take.join();
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(d->has_value());
    EXPECT_EQ(api.requests("diktat").size(), 1u);
    // 12.2 - 10.5 leaves 1.7 s, too little for another try. Neither log line may appear, and the
    // 401 becomes the result.
    EXPECT_FALSE(logs.has("sky: 401, token refreshed"));
    EXPECT_FALSE(logs.has("sky: 401, no new token"));
    EXPECT_NE(cards().find(R"("grunn":"konto")"), std::string::npos);
}

TEST_F(Cloud, ALongTakeIsSplitInItsQuietestWindowsAndUploadedInPieces) {
    std::vector<float> take = tone(1200 * 16000);
    // Silences 3200 samples, the 200 ms window the split looks for. The cut falls in its middle,
    // 1600 samples after its start.
    auto quiet = [&](std::size_t at) { std::fill(take.begin() + at, take.begin() + at + 3200, 0.0f); };
    quiet(520 * 16000);
    // The second quiet window is placed 530 s after the first cut, not after the start of the
    // take, because each piece's length counts from the cut before it.
    quiet(520 * 16000 + 1600 + 530 * 16000);
    auto pieces = split_long_take(take);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], std::make_pair(std::size_t{0}, std::size_t{520 * 16000 + 1600}));
    EXPECT_EQ(pieces[1].second, 520u * 16000 + 1600 + 530 * 16000 + 1600);
    EXPECT_EQ(pieces[2].second, take.size());
    auto d = dictate(app, take);
    ASSERT_TRUE(d);
    EXPECT_EQ(api.requests("diktat").size(), 3u);
    // Each piece passes through the hook on its own and the texts are joined with a space. The
    // joined result has flag 0, not the 7 that each piece was given.
    EXPECT_EQ(d->text, "hele opptaket (etter) hele opptaket (etter) hele opptaket (etter)");
    EXPECT_EQ(d->flag, 0);
    // A constant take: the first window wins, 510.1 s in.
    auto even = split_long_take(std::vector<float>(1200 * 16000, 0.1f));
    // Among equally loud windows the earliest wins: it starts at 510 s, sample 8160000, and its
    // middle is 1600 samples later.
    EXPECT_EQ(even[0].second, 8'161'600u);
    // 600 s exactly, 9600000 samples, still goes as one piece; a single sample more makes two.
    EXPECT_EQ(split_long_take(std::vector<float>(9'600'000)).size(), 1u);
    EXPECT_EQ(split_long_take(std::vector<float>(9'600'001)).size(), 2u);
}

TEST_F(Cloud, TheRoadsThatDoNotUploadAndTheirReports) {
    // Not chosen with a local model, a short take, and no account.
    paa.reset();
    local = true;
    // No result at all means the cloud did not take this one on. The cases below return a result
    // with empty text instead, and none of them makes a card.
    EXPECT_EQ(dictate(app, tone(16000)), std::nullopt);
    paa = false;
    local = false;
    auto empty = dictate(app, tone(16000));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text, "");
    paa = true;
    EXPECT_TRUE(dictate(app, tone(3200)));  // 0.2 s: nothing sent
    EXPECT_TRUE(api.requests("diktat").empty());
    EXPECT_TRUE(cards().empty());

    // "tom" from the server, and a subtitle credit.
    api.script("diktat", {200, R"({"tekst":"","kilde":"tom"})"});
    EXPECT_TRUE(dictate(app, tone(16000)));
    EXPECT_TRUE(logs.has("sky: tom after"));
    // A file over 600 s is refused with an error and not split here. One of a quarter second is no
    // error: it gives a success without text.
    EXPECT_EQ(transcribe_file(klient(), tone(600 * 16000 + 8000), std::nullopt, std::nullopt).error().kode(), "for_lang");
    EXPECT_EQ(transcribe_file(klient(), tone(4000), std::nullopt, std::nullopt).value(), std::nullopt);
}

TEST_F(Cloud, CardsAndReserveEventsFollowTheFailure) {
    struct Case {
        SkyFeil feil;
        std::string grunn;
    } cases[] = {{SkyFeil::of(SkyFeil::Kind::IngenKonto), "konto"}, {SkyFeil::http(401), "konto"},
                 {SkyFeil::of(SkyFeil::Kind::ForLang), "lang"},     {SkyFeil::http(429), "grense"},
                 {SkyFeil::http(500), "server"},                    {SkyFeil::http(503), "opptatt"},
                 {SkyFeil::http(404), "nett"},                      {SkyFeil::of(SkyFeil::Kind::Tidsavbrudd), "nett"},
                 {SkyFeil::of(SkyFeil::Kind::Format), "nett"}};
    // The last argument picks the road. With false the failure becomes a card; with true, further
    // down, it becomes a reserve event carrying the error code, and the card count stays at 9.
    for (const auto& c : cases) {
        after_take(app, c.feil, false);
        EXPECT_EQ(events->payloads(kCardEvent).back().dump(),
                  nlohmann::json({{"grunn", c.grunn}, {"skrevet", false}}).dump());
        // Taking the last card also gives it up, so each round reads the card it has just caused.
        EXPECT_EQ(take_last_card(), c.grunn);
    }
    EXPECT_EQ(shown, 9);
    after_take(app, SkyFeil::http(503), true);
    EXPECT_EQ(events->payloads(kReserveEvent).back(), "http_503");
    EXPECT_EQ(shown, 9);

    std::vector<int> asked;
    // Granted and Unknown share the plain microphone card; Denied and NotDetermined get
    // "mikrofon_nektet". Over all four, access is asked for once.
    for (auto [perm, grunn] : std::initializer_list<std::pair<platform::audio::Permission, const char*>>{
             {platform::audio::Permission::Granted, "mikrofon"}, {platform::audio::Permission::Unknown, "mikrofon"},
             {platform::audio::Permission::Denied, "mikrofon_nektet"},
             {platform::audio::Permission::NotDetermined, "mikrofon_nektet"}}) {
        app.microphone_permission = [perm] { return perm; };
        app.request_microphone_access = [&] { asked.push_back(1); };
        report_silent_take(app);
        EXPECT_EQ(events->payloads(kCardEvent).back()["grunn"], grunn);
        // The card for a silent take is emitted but not kept as the last card.
        EXPECT_EQ(take_last_card(), std::nullopt);
    }
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_TRUE(logs.has("dictation: the whole take was silence, microphone permission NotDetermined"));
}

TEST_F(Cloud, TheStatusFollowsTheSwitchAndTheLocalModel) {
    std::string selected;
    bool on_disk = false;
    // Both hooks read the locals by reference, so each row of the table takes effect by assignment
    // alone.
    app.selected_model = [&] { return selected; };
    app.model_path_resolves = [&](const std::string&) { return on_disk; };
    struct Case {
        std::optional<bool> paa;
        bool loaded;
        std::string selected;
        bool on_disk;
        // The three values are i_bruk, lokal_klar and valgt. Without a choice, the cloud is in use
        // only when no local model is ready, and a selected model found on disk counts as ready
        // before it is loaded. An explicit choice decides alone: false stays false even with no
        // local model.
        SkyStatus want;
    } cases[] = {
        {std::nullopt, true, "", false, {false, true, std::nullopt}},
        {std::nullopt, false, "m", false, {true, false, std::nullopt}},
        {std::nullopt, false, "m", true, {false, true, std::nullopt}},
        {false, false, "", false, {false, false, false}},
        {true, true, "", false, {true, true, true}},
    };
    for (const auto& c : cases) {
        paa = c.paa;
        local = c.loaded;
        selected = c.selected;
        on_disk = c.on_disk;
        EXPECT_EQ(sorvi_sky_status(app), c.want);
    }
    paa.reset();
    local = true;
    // An unset choice is written as null, not left out and not as false.
    EXPECT_EQ(strict_json::to_text(sorvi_sky_status(app)), R"({"i_bruk":false,"lokal_klar":true,"valgt":null})");
}

}  // namespace

namespace {

// The transcription jobs' cloud route over this client: the account's token,
// the address, the headers of a take, each answer's kind and the pieces.
TEST_F(Cloud, TheJobsCloudRoute) {
    auto cloud = app::job_cloud(app, nullptr);
    // The token is fetched before connecting, the order used for the signed-out route below as
    // well.
    cloud->fresh_access_token();
    ASSERT_TRUE(cloud->connect());
    struct Case {
        std::string body;
        std::string text;
        // The kind follows the answer's kilde: 0 for "server", 1 for "horsel", 2 for "tom". The
        // text is always tekst, even when horsel differs.
        int kind;
    } cases[] = {
        {R"({"tekst":"hei der","kilde":"server"})", "hei der", 0},
        {R"({"tekst":"hei der","kilde":"horsel","horsel":"hei dær"})", "hei der", 1},
        {R"({"tekst":" ","kilde":"tom"})", "", 2},
    };
    for (const auto& c : cases) {
        api.script("diktat", {200, c.body});
        auto piece = cloud->transcribe_piece(tone(16000));
        ASSERT_TRUE(piece) << c.body;
        EXPECT_EQ(piece->text, c.text);
        EXPECT_EQ(piece->kind, c.kind);
    }
    const auto sent = api.requests("diktat").back();
    EXPECT_EQ(sent.header("authorization"), "Bearer " + *konto->owner()->access_token);
    EXPECT_EQ(sent.header("x-vokra-ordliste"), ordliste_header(words));
    EXPECT_EQ(sent.header("x-vokra-niva"), "l1");
    // Two are scripted because a 500 is retried once; with a single one the second attempt would
    // succeed.
    api.script("diktat", {500, ""});
    api.script("diktat", {500, ""});
    EXPECT_EQ(cloud->transcribe_piece(tone(16000)).error(), "http_500");
    EXPECT_EQ(cloud->split_long_take(tone(16000 * 700)).size(), 2u);

    // No account, or an address that is not allowed: the route fails with the code.
    app.konto = nullptr;
    // The account is held in two places, the app and the installed one, and both are cleared
    // before the signed-out route is tried.
    sorvi::konto::install_konto(nullptr);
    auto signed_out = app::job_cloud(app, nullptr);
    signed_out->fresh_access_token();
    EXPECT_EQ(signed_out->connect().error(), "ingen_konto");
    app.sky_settings = [] { return sorvi::settings::SkySettings{true, "http://example.com"}; };
    // There is still no account here, yet the answer is "adresse": the address check comes first
    // on this route too.
    EXPECT_EQ(app::job_cloud(app, nullptr)->connect().error(), "adresse");
}

}  // namespace
