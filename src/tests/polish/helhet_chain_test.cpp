// The whole-text chain against the scripted model server: each outcome with
// its timings and counts, and the request it sends.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/testing/log_capture.h"
#include "scripted_server.h"
#include "sorvi/polish/sidecar/http.h"
#include "sorvi/polish/helhet/helhet.h"
#include "sorvi/polish/text/prompts.h"

namespace {

using namespace std::chrono_literals;
using polish::HearingResult;
using polish_test::json;
using polish_test::ScriptedServer;
namespace helhet = polish::helhet;

// Runs the whole-text chain with a real sidecar and real guards against a scripted model server,
// then compares the outcome's reason, text, timings and counts, and the chat requests the server
// recorded. A test scripts one answer with start(), which leaves a ready sidecar in sc, and then
// passes a hearing to run(), which dereferences sc; so start() comes first unless the test fills
// sc itself. The later table test works without this fixture, because it needs a clock it can move
// and guards it can replace.
class WholeTextChain : public ::testing::Test {
protected:
    // The script is written before the sidecar launches the server. A second call replaces both
    // the script and the sidecar, so a test can go through several answers.
    polish::sidecar::Sidecar& start(const json& answer) {
        fake.write({{"answers", json::array({answer})}});
        polish::sidecar::SidecarOptions o;
        o.temp_dir = dir.path();
        sc = std::make_unique<polish::sidecar::Sidecar>(std::move(o));
        sc->ensure_started(fake.spec(true));
        EXPECT_TRUE(sc->wait_ready(10s));
        return *sc;
    }
    // A hearing that has already answered.
    static polish::HearingReceiver heard(std::optional<std::string> text, double ms = 40) {
        // The reply is already in the channel when run() gets the receiver, so the hearing step
        // does not wait. The sender dies on return, but a reply that was sent can still be read.
        auto [tx, rx] = platform::make_channel<HearingResult>();
        tx.send(HearingResult{std::move(text), ms});
        // A structured binding is not moved implicitly on return, so the receiver has to be moved
        // by hand.
        return std::move(rx);
    }
    helhet::HelhetOutcome run(std::string_view text, std::optional<polish::HearingReceiver> hearing,
                              std::chrono::nanoseconds left = 5s) {
        // The deadline is a point in time fixed at the call, so a negative left gives one that has
        // already passed.
        return helhet::run(text, {}, false, std::move(hearing), *sc, std::chrono::steady_clock::now() + left);
    }

    // Order matters here: fake is built from dir.path(), and destruction runs backwards, so the
    // sidecar goes first, then the server script, and the directory last.
    platform::testing::TempDir dir;
    ScriptedServer fake{dir.path()};
    std::unique_ptr<polish::sidecar::Sidecar> sc;
};

const std::string kDictated = "jeg har lagt med tilbudet";

TEST_F(WholeTextChain, GuardedAnswer) {
    start({{"content", "Jeg har lagt ved tilbudet."}});
    // Counted after startup, so that only requests made by run() show up in the difference.
    const auto before = fake.chats().size();
    auto r = run(kDictated, heard("Jeg har lagt ved tilbudet"));
    EXPECT_FALSE(r.reason) << *r.reason;
    EXPECT_EQ(r.text, "Jeg har lagt ved tilbudet.");
    // The hearing has "ved" where the dictation has "med", which confirms the model's one changed
    // word.
    EXPECT_EQ(r.heard, 1u);
    EXPECT_EQ(r.sentences_total, 1u);
    EXPECT_EQ(r.hearing_ms, 40.0);
    EXPECT_TRUE(r.model_ms && r.guard_ms);
    const auto chats = fake.chats();
    ASSERT_EQ(chats.size(), before + 1);
    const json& body = chats.back();
    EXPECT_EQ(body["messages"][0]["content"], polish::build_system_prompt({}, false));
    EXPECT_EQ(body["messages"][1]["content"],
              "<tekst>\njeg har lagt med tilbudet\n</tekst>\n\n<hørt_også>\njeg har lagt ved tilbudet\n</hørt_også>");
    // The dictation is 25 characters long, which falls under the floor of answer_limit;
    // MessagesAndLimits checks where the limit starts to grow.
    EXPECT_EQ(body["max_tokens"], 128);
    EXPECT_EQ(body["chat_template_kwargs"], json({{"enable_thinking", false}}));
    EXPECT_FALSE(body.contains("response_format"));
    EXPECT_FALSE(body.contains("json_schema"));

    // A hearing equal to the text but for blanks: no alternative, no hearing for the guards.
    r = run(kDictated, heard("  jeg har lagt med tilbudet "));
    EXPECT_EQ(fake.chats().back()["messages"][1]["content"], "<tekst>\njeg har lagt med tilbudet\n</tekst>");
    EXPECT_EQ(r.heard, 0u);
    // The model still answers "ved", but with no hearing to confirm it the guards put "med" back.
    // The capital and the full stop are accepted all the same.
    EXPECT_EQ(r.text, "Jeg har lagt med tilbudet.");
}

// A model that answers the dictation as a chat: the added sentence is
// refused whole, and its question mark does not end the user's statement.
TEST_F(WholeTextChain, AnAddedSentenceGoesWithItsQuestionMark) {
    start({{"content", "Hei verden. Jeg heter Kari. Hvordan kan jeg hjelpe deg?"}});
    const auto r = run("Hei verden. Jeg heter Kari.", heard("hei verden jeg heter kari"));
    EXPECT_EQ(r.text, "Hei verden. Jeg heter Kari.");
    // The answer has three sentences but the total stays at two, so the added question is not
    // counted on its own. It costs one of the two dictated sentences its rewrite.
    EXPECT_EQ(r.sentences_total, 2u);
    EXPECT_EQ(r.sentences_kept, 1u);
}

TEST_F(WholeTextChain, EachFailureGivesTheDictatedTextBack) {
    start({{"content", "Jeg har lagt ved tilbudet."}});
    const auto before = fake.chats().size();
    auto r = run(kDictated, std::nullopt);
    EXPECT_EQ(r.reason, "ingen_hoering");
    EXPECT_EQ(r.waited_ms, 0.0);
    EXPECT_EQ(fake.chats().size(), before);  // the server is not asked

    {  // the hearing's sender goes away
        auto [tx, rx] = platform::make_channel<HearingResult>();
        // Overwriting the sender closes the channel while the receiver lives on, so the wait ends
        // without a value. The reason is the same as for a reply that comes too late.
        tx = {};
        r = run(kDictated, std::move(rx));
        EXPECT_EQ(r.reason, "hoering_sen");
        EXPECT_FALSE(r.hearing_ms);
    }
    {  // nothing arrives by the deadline
        // Here tx stays alive until the block ends, so only the 30 ms deadline can end the wait.
        auto [tx, rx] = platform::make_channel<HearingResult>();
        r = run(kDictated, std::move(rx), 30ms);
        EXPECT_EQ(r.reason, "hoering_sen");
        // The deadline is fixed before the wait begins, so the measured wait can be slightly under
        // 30 ms; 25 leaves room for that.
        EXPECT_GE(r.waited_ms, 25.0);
    }
    r = run(kDictated, heard(std::nullopt, 12));
    EXPECT_EQ(r.reason, "hoering_feil");
    EXPECT_EQ(r.hearing_ms, 12.0);
    // A waiting reply is taken even after the deadline, and then there is no time left.
    r = run(kDictated, heard("jeg har lagt ved tilbudet"), -1ms);
    EXPECT_EQ(r.reason, "sen");
    EXPECT_TRUE(r.hearing_ms);
    EXPECT_FALSE(r.model_ms);
    EXPECT_EQ(r.text, kDictated);
    // None of the five runs so far got as far as a chat request.
    EXPECT_EQ(fake.chats().size(), before);

    // Another request holds the lock past the deadline.
    {
        std::lock_guard held(sc->request_lock());
        r = run(kDictated, heard("x"), 60ms);
    }
    EXPECT_EQ(r.reason, "modell_sen");
    // Waiting for the lock counts as model time, so model_ms is set although no answer came. The
    // guards never ran, so their time is unset and the sentence total is zero.
    EXPECT_TRUE(r.model_ms);
    EXPECT_FALSE(r.guard_ms);
    EXPECT_EQ(r.sentences_total, 0u);
}

// Each answer that cannot be used keeps the dictated text, and the log says
// what was refused and why.
TEST_F(WholeTextChain, UnusableAnswers) {
    struct Case {
        json answer;
        std::string_view reason;
        std::chrono::milliseconds left;
        // May be just the start of the logged explanation: two of the rows stop before the part
        // that varies.
        std::string_view why;
    };
    const Case cases[] = {
        {{{"content", "   "}}, "modell_feil", 5000ms, "its answer was empty"},
        {{{"content", "Jeg har lagt ved tilbudet."}, {"finish_reason", "length"}}, "modell_feil", 5000ms,
         "its answer was cut at the bound of"},
        {{{"status", 500}, {"body", "{}"}}, "modell_feil", 5000ms, "its answer was refused: "},
        {{{"body", std::string((polish::sidecar::kAnswerLimit) + 1, 'x')}}, "modell_feil", 5000ms,
         "its answer was refused: the answer is too large: it holds more than 4 MiB"},
        {{{"content", "Jeg har lagt ved tilbudet."}, {"delay_ms", 1500}}, "modell_sen", 400ms,
         "no answer before the deadline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A new capture for each case, so a line logged by an earlier case cannot satisfy this
        // one.
        platform::testing::LogCapture logs;
        start(c.answer);
        const auto r = run(kDictated, heard("jeg har lagt ved tilbudet"), c.left);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.text, kDictated);
        EXPECT_TRUE(r.model_ms && !r.guard_ms);
        EXPECT_TRUE(logs.has("dizudiv: the text is kept as dictated (" + std::string(c.reason) + "): " +
                             std::string(c.why)))
            << (logs.all().empty() ? "" : logs.all().back().text);
        // Ends this case's sidecar while its log capture still exists and before the next start()
        // rewrites the script.
        sc.reset();
    }
    // A server that is not ready.
    platform::testing::LogCapture logs;
    polish::sidecar::SidecarOptions o;
    o.temp_dir = dir.path();
    // Built but never started, so the chain fails at the model step with nearly all of its 5 s
    // left.
    sc = std::make_unique<polish::sidecar::Sidecar>(std::move(o));
    const auto r = run(kDictated, heard("x"));
    EXPECT_EQ(r.reason, "modell_feil");
    EXPECT_TRUE(logs.has("dizudiv: the text is kept as dictated (modell_feil): the polish server is not running"));
}

// Real time with a jump the test can make, so that the deadline can pass
// while the guards run.
class JumpClock final : public platform::Clock {
public:
    // Adding the offset to real time moves both clocks at once, while the sleeps below still last
    // their real length.
    steady_time now() const override { return std::chrono::steady_clock::now() + ahead.load(); }
    system_time system_now() const override { return std::chrono::system_clock::now() + ahead.load(); }
    void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
    bool sleep_for(std::chrono::nanoseconds d, const platform::CancellationToken& stop) override {
        return platform::RealClock().sleep_for(d, stop);
    }
    // Atomic, so the test can move the clock while another thread reads it.
    std::atomic<std::chrono::nanoseconds> ahead{std::chrono::nanoseconds(0)};
};

// Each row of the chain's reason table, with the timings and counts it marks.
TEST(WholeTextChainReasons, EachRowOfTheTable) {
    platform::testing::TempDir dir;
    ScriptedServer fake{dir.path(), {{"answers", json::array({{{"content", "Jeg har lagt ved tilbudet."}}})}}};
    auto clock = std::make_shared<JumpClock>();
    auto make = [&](bool started) {
        polish::sidecar::SidecarOptions o;
        o.temp_dir = dir.path();
        o.clock = clock;
        auto sc = std::make_unique<polish::sidecar::Sidecar>(std::move(o));
        if (started) {
            sc->ensure_started(fake.spec(true));
            EXPECT_TRUE(sc->wait_ready(10s));
        }
        return sc;
    };
    auto ready = make(true);
    auto not_ready = make(false);
    // What the replaced guards return. Its text is the rewrite, so the row where the deadline
    // passes shows that the text is thrown away while the counts are kept.
    const helhet::GuardVerdict counted{"Jeg har lagt ved tilbudet.", 1, 1, 0, 1, 0};

    // None passes no receiver at all, Gone one whose sender left without sending, NoText a reply
    // that holds only a time, and Text a usable hearing.
    enum Hearing { None, Gone, NoText, Text };
    struct Row {
        std::string_view name;
        Hearing hearing;
        std::chrono::milliseconds left;
        bool hold_lock = false, server_ready = true;
        std::function<void()> during_guard;  // none: the real guards
        // Checked before during_guard, so the empty function in the "guards fail" row is never
        // called.
        bool throws = false;
        std::optional<std::string_view> reason;
        // Whether each timing is set, not its value.
        bool hearing_ms, model_ms, guard_ms;
        // Also compared with heard. That works because the dictation is one sentence with one
        // confirmed change, so both counts are 0 or both are 1.
        std::uint64_t total;
    };
    const Row rows[] = {
        {"no hearing", None, 5000ms, false, true, {}, false, "ingen_hoering", false, false, false, 0},
        {"hearing gone", Gone, 5000ms, false, true, {}, false, "hoering_sen", false, false, false, 0},
        {"hearing failed", NoText, 5000ms, false, true, {}, false, "hoering_feil", true, false, false, 0},
        {"no time after the hearing", Text, -1ms, false, true, {}, false, "sen", true, false, false, 0},
        {"lock held to the deadline", Text, 60ms, true, true, {}, false, "modell_sen", true, true, false, 0},
        {"server not ready", Text, 5000ms, false, false, {}, false, "modell_feil", true, true, false, 0},
        {"guards fail", Text, 5000ms, false, true, [] {}, true, "vakt_feil", true, true, true, 0},
        {"deadline passes in the guards", Text, 5000ms, false, true, [&] { clock->ahead = 10s; }, false, "sen", true,
         true, true, 1},
        {"success", Text, 5000ms, false, true, {}, false, std::nullopt, true, true, true, 1},
    };
    for (const auto& row : rows) {
        // The jump sets an offset of 10 s rather than adding to it, so it moves the clock past the
        // 5 s deadline only when the row starts from zero.
        clock->ahead = 0ns;
        std::optional<polish::HearingReceiver> hearing;
        {
            // The inner block destroys the sender before the chain runs. For Gone that leaves a
            // closed, empty channel; for NoText and Text the reply is already waiting.
            auto [tx, rx] = platform::make_channel<HearingResult>();
            if (row.hearing == NoText) tx.send(HearingResult{std::nullopt, 12});
            if (row.hearing == Text) tx.send(HearingResult{"jeg har lagt ved tilbudet", 40});
            if (row.hearing != None) hearing = std::move(rx);
        }
        helhet::GuardDriver guard = helhet::guard_text;
        if (row.throws) {
            guard = [](auto...) -> helhet::GuardVerdict { throw std::runtime_error("guard"); };
        } else if (row.during_guard) {
            guard = [&](auto...) {
                row.during_guard();
                return counted;
            };
        }
        auto& server = row.server_ready ? *ready : *not_ready;
        // Created unlocked; only the row that holds the lock takes it, which forces the chain to
        // wait until its 60 ms are used up.
        std::unique_lock held(server.request_lock(), std::defer_lock);
        if (row.hold_lock) held.lock();
        // The deadline is read from the same clock the sidecar was given, so a jump during the
        // guards counts against it.
        const auto r = helhet::run_with_guard(kDictated, {}, false, std::move(hearing), server, clock->now() + row.left, guard);
        if (held.owns_lock()) held.unlock();
        EXPECT_EQ(r.reason, row.reason) << row.name;
        EXPECT_EQ(r.text, row.reason ? kDictated : "Jeg har lagt ved tilbudet.") << row.name;
        EXPECT_EQ(r.hearing_ms.has_value(), row.hearing_ms) << row.name;
        EXPECT_EQ(r.model_ms.has_value(), row.model_ms) << row.name;
        EXPECT_EQ(r.guard_ms.has_value(), row.guard_ms) << row.name;
        EXPECT_EQ(r.sentences_total, row.total) << row.name;
        EXPECT_EQ(r.heard, row.total) << row.name;
        if (row.hearing == None) { EXPECT_EQ(r.waited_ms, 0.0) << row.name; }
    }
}

TEST(WholeTextChainText, MessagesAndLimits) {
    // The points fit 100 plus half the length, rounded down, and never under 128: 57 gives 128, 58
    // gives 129 and 300 gives 250.
    const std::pair<std::size_t, std::uint32_t> limits[] = {{0, 128}, {57, 128}, {58, 129}, {300, 250}};
    for (const auto& [chars, tokens] : limits) EXPECT_EQ(helhet::answer_limit(std::string(chars, 'a')), tokens) << chars;
    // Four letters in eight bytes of UTF-8; by either measure the text is short enough for the
    // floor.
    EXPECT_EQ(helhet::answer_limit("åååå"), 128u);
    // The capital that opens a sentence is lowered, also after a colon or a line break, while
    // "NRK", "Oslo" and "iPhone" keep theirs. "f.eks." loses only its last stop. In the fourth row
    // the stop stands apart from the word, and "Takk" keeps its capital.
    const std::pair<std::string_view, std::string_view> hearings[] = {
        {"Jeg tror. Det går fint i Oslo", "jeg tror det går fint i Oslo"},
        {"Hei. NRK melder", "hei NRK melder"},
        {"Ferdig. Takk", "ferdig takk"},
        {"Ferdig    . Takk", "ferdig Takk"},
        {"Send e-post, f.eks. i dag: Kari's iPhone", "send e-post f.eks i dag kari's iPhone"},
        {"Ære være Ørjan!\nÆrlig talt", "ære være Ørjan ærlig talt"},
    };
    for (const auto& [in, out] : hearings) EXPECT_EQ(helhet::hearing_alternative(in), out) << in;
    // The message can be the text block alone, which is also what the model receives when the
    // hearing only repeats the dictation.
    EXPECT_EQ(helhet::format_lines("a", {""}), "<tekst>\na\n</tekst>");
}

}  // namespace
