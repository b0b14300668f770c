// The piece-by-piece chain against the scripted stand-in server, and the
// polish flow around both chains.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/log_capture.h"
#include "polish_env.h"
#include "scripted_server.h"
#include "sorvi/polish/hearing.h"
#include "sorvi/polish/polish.h"
#include "sorvi/polish/stykkevis.h"
#include "sorvi_text/unicode.h"

namespace {

using namespace polish;
using namespace polish_test;
using namespace std::chrono_literals;
using nlohmann::json;
using Strings = std::vector<std::string>;

// Joins n copies with single spaces: 3 gives "ord ord ord" and 0 gives an empty string.
std::string words(std::size_t n, const std::string& w = "ord") {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += (i ? " " : "") + w;
    return s;
}
// A sentence of n words: "Ord ord ... ord."
std::string sentence(std::size_t n) {
    // Needs n of at least 1, since the next line overwrites the first character. The capital and
    // the final stop are what make the splitter see a sentence.
    std::string s = words(n);
    s[0] = 'O';
    return s + ".";
}
// Reduces pieces to their word counts, so the tests below show where the cuts fall without
// spelling out long texts.
std::vector<std::size_t> word_counts(const Strings& pieces) {
    std::vector<std::size_t> out;
    for (const auto& p : pieces) out.push_back(sorvi_text::split_whitespace(p).size());
    return out;
}

TEST(StykkevisSplit, SentencesAndPieces) {
    // A full stop ends a sentence only if what follows can open one: "ok." starts with a small
    // letter and stays attached.
    EXPECT_EQ(split_sentences("Hei. Vi ses i morgen. ok."), (Strings{"Hei.", "Vi ses i morgen. ok."}));
    // An opening guillemet, Å and a digit each open a sentence, but É does not, so the question
    // and the text about Émile stay together.
    EXPECT_EQ(split_sentences("Ja! «Nei» sa han. Å nei? Émile kom. 3 til."),
              (Strings{"Ja!", "«Nei» sa han.", "Å nei? Émile kom.", "3 til."}));
    EXPECT_EQ(split_sentences("Ja.  \"Hei\" sa hun."), (Strings{"Ja.", "\"Hei\" sa hun."}));

    std::string seventy;
    for (int i = 0; i < 7; ++i) seventy += (i ? " " : "") + sentence(10);
    // Three sentences of ten words fill a piece of 30 exactly; the seventh is left as a piece of
    // ten.
    EXPECT_EQ(word_counts(split_pieces(seventy, 30)), (std::vector<std::size_t>{30, 30, 10}));
    // Twenty words and 35 do not fit in 30, so the first piece closes. The long sentence is kept
    // whole, since cuts fall between sentences.
    EXPECT_EQ(word_counts(split_pieces(sentence(20) + " " + sentence(35), 30)), (std::vector<std::size_t>{20, 35}));
    // With ten words gathered instead of twenty, the long sentence is joined on. The limit is
    // therefore not a hard cap: this piece has 55 words.
    EXPECT_EQ(word_counts(split_pieces(sentence(10) + " " + sentence(45), 30)), (std::vector<std::size_t>{55}));
}

// The members are destroyed in reverse order, so the sidecar goes first, while the scripted
// server's files and the folder with its socket still exist.
class Stykkevis : public ::testing::Test {
protected:
    // The script is written before the server starts. With a simulated clock, pump has to bring
    // the sidecar to Ready first, because the start may sleep on time that does not pass by
    // itself; wait_ready then finds it ready.
    polish::sidecar::Sidecar& start(const json& script, std::shared_ptr<platform::Clock> clock = nullptr) {
        fake.write(script);
        polish::sidecar::SidecarOptions o;
        o.temp_dir = dir.path();
        o.clock = clock;
        sc = std::make_unique<polish::sidecar::Sidecar>(std::move(o));
        sc->ensure_started(fake.spec());
        if (auto manual = std::dynamic_pointer_cast<platform::ManualClock>(clock)) {
            EXPECT_TRUE(pump(*manual, [&] { return sc->phase() == polish::sidecar::Phase::Ready; }));
        }
        EXPECT_TRUE(sc->wait_ready(10s));
        return *sc;
    }
    PieceRun run(std::string_view text, PieceParams params = {}) { return run_stykkevis(*sc, text, {}, params); }

    platform::testing::TempDir dir;
    ScriptedServer fake{dir.path()};
    std::unique_ptr<polish::sidecar::Sidecar> sc;
};

TEST_F(Stykkevis, AnswersAreCheckedPieceByPiece) {
    struct Case {
        const char* name;
        std::string piece;
        std::string answer;
        std::string text;
        // The codes follow the order of the counts in the log line: 0 accepted, 1 punct, 2 rules,
        // 3 error, 4 late.
        std::uint8_t outcome;
    };
    // Punct takes the answer's commas but keeps the piece's words, so "kaker" goes back to "kake".
    // Rules rejects the whole answer and returns the piece. Small repairs still count as accepted:
    // an added final stop is removed and a lost no-break space is put back.
    const Case cases[] = {
        {"accepted", "Vi ses i morgen hvis det passer for deg.", "Vi ses i morgen, hvis det passer for deg.",
         "Vi ses i morgen, hvis det passer for deg.", 0},
        {"commas and a changed word: punct", "vi kommer i morgen hvis det passer og vi tar med kake.",
         "vi kommer i morgen, hvis det passer, og vi tar med kaker.",
         "vi kommer i morgen, hvis det passer, og vi tar med kake.", 1},
        {"two words and a question mark: rules", "kommer du", "kommer du?", "kommer du", 2},
        {"an added final stop goes", "vi ses i morgen da", "vi ses i morgen da.", "vi ses i morgen da", 0},
        {"a question keeps its ending", "Kommer du i morgen?", "Kommer du i morgen?", "Kommer du i morgen?", 0},
        {"no-break space restored", "Det koster 5\u00a0000 kroner i dag.", "Det koster 5 000 kroner i dag.",
         "Det koster 5\u00a0000 kroner i dag.", 0},
        {"a changed number: rules", "Vi var 12 personer der i går.", "Vi var 13 personer der i går.",
         "Vi var 12 personer der i går.", 2},
    };
    // Answers are looked up by the text of the piece, so neither the warm-up nor the order of the
    // cases can shift them.
    json by_piece = json::object();
    for (const auto& c : cases) by_piece[c.piece] = {{"content", c.answer}};
    start({{"by_piece", by_piece}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run(c.piece);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.outcomes, (std::vector<std::uint8_t>{c.outcome}));
        EXPECT_EQ(r.pieces, 1u);
    }
}

TEST_F(Stykkevis, BlocksKeepTheirBreaksAndShareExamples) {
    start({{"by_piece", {{"Første avsnitt er her.", {{"content", "Første avsnitt er her!"}}}}}});
    // The line holding only spaces separates two blocks. The outer spaces, the blank lines and the
    // space before "Andre" are not part of a piece and must come back exactly as they were.
    const std::string text = "  Første avsnitt er her.\n\n   \n Andre avsnitt kommer nå. \n";
    const auto r = run(text);
    EXPECT_EQ(r.pieces, 2u);
    EXPECT_EQ(r.text, "  Første avsnitt er her!\n\n   \n Andre avsnitt kommer nå. \n");
    const auto chats = fake.chats();
    ASSERT_EQ(chats.size(), 3u);  // the warm-up and two pieces
    const std::string second = chats[2]["messages"].dump();
    // The second request must carry the first piece in both forms, before and after polishing, as
    // an example for the model.
    EXPECT_NE(second.find("Første avsnitt er her."), std::string::npos);
    EXPECT_NE(second.find("Første avsnitt er her!"), std::string::npos);
    // Integer arithmetic: 104 / 10 gives 10, and 40 more makes a limit of 50 tokens.
    EXPECT_EQ(chats[2]["max_tokens"], 4 * 26 / 10 + 40);
}

TEST_F(Stykkevis, FailuresAndDeadlines) {
    auto clock = std::make_shared<platform::ManualClock>();
    std::string four;
    for (int i = 0; i < 4; ++i) four += (i ? " " : "") + sentence(30);
    // Starts two characters after the first full stop, past the stop and the space. The four
    // sentences have the same text, so this key matches each of the pieces and each gets the
    // delayed answer.
    const std::string piece2 = four.substr(four.find('.') + 2, sentence(30).size());
    // The answer waits long enough for the mover to be scheduled on a busy
    // machine: it must move the clock before the third piece is asked.
    start({{"by_piece", {{piece2, {{"delay_ms", 2000}}}}}}, clock);
    PieceParams p;
    p.deadline = clock->now() + 10s;
    // The clock passes the deadline while the second piece is on its way.
    std::thread mover([&] {
        // Three chats are the warm-up and the first two pieces, so time moves only after the
        // second piece has reached the server.
        eventually([&] { return fake.chats().size() >= 3; });
        clock->advance(20s);
    });
    const auto r = run(four, p);
    mover.join();
    // The deadline is checked before a piece is asked. The second was already on its way and is
    // still accepted; the third and fourth are late and keep their text, which is why the chat
    // count stays at three.
    EXPECT_EQ(r.outcomes, (std::vector<std::uint8_t>{0, 0, 4, 4}));
    EXPECT_EQ(r.text, four);
    EXPECT_EQ(fake.chats().size(), 3u);

    // A request that runs into its own time-out is an error, not late.
    p.deadline = clock->now() + 100ms;
    // The clock stands still here, so the deadline itself does not pass. The 100 ms left until it
    // limit the request in real time, and the answer takes 2 s.
    EXPECT_EQ(run(piece2, p).outcomes, (std::vector<std::uint8_t>{3}));
    // The request lock held elsewhere until the deadline: late.
    {
        std::lock_guard held(sc->request_lock());
        p.deadline = clock->now() + 50ms;
        std::optional<PieceRun> late;
        // Five words and a sentence of 30 are joined into one piece, so a single outcome is
        // expected. The run needs a thread of its own because this one holds the lock and has to
        // move the clock.
        std::thread t([&] { late = run(sentence(5) + " " + sentence(30), p); });
        pump(*clock, [&] { return late.has_value(); }, 10ms);
        t.join();
        EXPECT_EQ(late->outcomes, (std::vector<std::uint8_t>{4}));
    }
    // A stopped server: every piece is an error and keeps its text.
    sc->stop();
    p.deadline.reset();
    // No deadline is set any more, so the pieces count as errors and not as late.
    EXPECT_EQ(run(four).outcomes, (std::vector<std::uint8_t>{3, 3, 3, 3}));
}

TEST_F(Stykkevis, AnErrorAnswerKeepsThePiece) {
    start({{"answers", {{{"status", 500}}}}});
    const auto r = run("Dette er en setning.");
    // A failed request is an error, 3. Rules, 2, is for an answer that arrived and was rejected.
    EXPECT_EQ(r.outcomes, (std::vector<std::uint8_t>{3}));
    EXPECT_EQ(r.text, "Dette er en setning.");
}

TEST(PolishFlow, EligibilityAndDeadlines) {
    CleanOptions o;
    struct Case {
        std::uint8_t nynorsk, level;
        AppKind app;
        const char* text;
        std::optional<std::string> reason;
    };
    // No reason means that the text may be polished. Level 2 is the lowest that allows it, nynorsk
    // is ruled out even there, and the same "git status" is held back in the terminal app but not
    // in e-mail.
    const Case cases[] = {
        {1, 2, AppKind::epost, "Hei.", "nynorsk"},
        {0, 1, AppKind::epost, "Hei.", "level below Ryddet"},
        {1, 1, AppKind::epost, "Hei.", "level below Ryddet"},
        {0, 2, AppKind::ki_og_terminal, "git status", "looks like code"},
        {0, 2, AppKind::epost, "git status", std::nullopt},
        {0, 2, AppKind::annet, "  \n\t ", "empty"},
        {0, 3, AppKind::ki_og_terminal, "Vi ses i morgen.", std::nullopt},
    };
    for (const auto& c : cases) {
        o.nynorsk = c.nynorsk;
        o.level = c.level;
        EXPECT_EQ(not_for_this_text(c.text, o, c.app), c.reason) << c.text;
    }
    // Each sample carries one telling sign, such as an option, a source file name, a shell
    // operator, a home path or a scope mark.
    for (const char* code : {"ls -la", "see main.rs now", "a && b", "cd ~/src", "x::y", "run --fast"})
        EXPECT_TRUE(looks_like_code(code)) << code;
    // Near misses: a dash between numbers, a word that merely begins with "ls", and a full stop
    // with nothing after it.
    for (const char* prose : {"Vi gikk hjem.", "Det er 5-10 stk.", "lsd er ikke lov"})
        EXPECT_FALSE(looks_like_code(prose)) << prose;

    // From 60 s to 90 s of audio the time-out grows by 2.01 s, or 0.067 s per second. The same
    // slope gives 12.0 at 150 s, where it is capped. A missing, short or NaN length gets the
    // lowest value, 3.97.
    const std::pair<std::optional<double>, double> timeouts[] = {
        {std::nullopt, 3.97}, {10.0, 3.97}, {20.0, 3.97}, {60.0, 5.97}, {90.0, 7.98}, {150.0, 12.0}, {900.0, 12.0},
        {std::numeric_limits<double>::quiet_NaN(), 3.97}};
    for (const auto& [d, want] : timeouts) EXPECT_NEAR(helhet_timeout_s(d), want, 1e-9);

    const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
    EXPECT_EQ(stykkevis_deadline(t0, 600, std::nullopt), t0 + 600ms);
    // The end is 270 ms after t0, which is 1470 ms after the given earlier time. Counted from t0
    // itself, 1470 ms would exceed the 600 ms budget, so the next line expects the budget to win.
    EXPECT_EQ(stykkevis_deadline(t0, 600, t0 - 1200ms), t0 + 270ms);
    EXPECT_EQ(stykkevis_deadline(t0, 600, t0), t0 + 600ms);
}

class PolishFlowTest : public ::testing::Test {
protected:
    // The sidecar is created first because the environment keeps a plain pointer to it. Tests that
    // change a field of env afterwards call install again.
    void SetUp() override {
        o.temp_dir = env.data.path();
        sc = std::make_unique<polish::sidecar::Sidecar>(o);
        env.sidecar = sc.get();
        env.server_exe = VOKRA_FAKE_LLAMA_SERVER;
        env.install();
    }
    // The chain and the pending hearing live outside the fixture, so without this they would carry
    // over into the next test.
    void TearDown() override {
        set_whole_text_chain(nullptr);
        (void)take_pending_hearing();
    }
    std::filesystem::path model_file(bool stykkevis) {
        const auto m = polish::model::models();
        return polish::model::dizudiv_model_path(env.data.path(), stykkevis ? m.stykkevis.file : m.helhet.file);
    }
    // Leaves a hearing pending that has no result yet. The sending end is kept in the fixture,
    // because dropping it would close the channel.
    void put_hearing(double audio_s, std::chrono::steady_clock::time_point at) {
        auto [tx, rx] = platform::make_channel<HearingResult>();
        senders.push_back(std::move(tx));
        replace_pending_hearing({std::move(rx), at, audio_s});
    }

    PolishEnv env;
    polish::sidecar::SidecarOptions o;
    std::unique_ptr<polish::sidecar::Sidecar> sc;
    std::vector<platform::Sender<HearingResult>> senders;
    CleanOptions options;
};

TEST_F(PolishFlowTest, OffStopsTheServerAndDropsTheHearing) {
    std::filesystem::create_directories(model_file(true).parent_path());
    // The script is written under the model's own file name, so the flow finds a model there and
    // the scripted server receives its script as the model path.
    ScriptedServer fake(model_file(true).parent_path(), json::object(), model_file(true).filename().string());
    // With no explicit choice in the settings, 8 turns polishing off, while 16 or an unknown
    // amount leaves it on.
    env.memory = 8;
    env.install();
    put_hearing(5, std::chrono::steady_clock::now());
    EXPECT_EQ(polish_text("hei du", options, AppKind::epost), "hei du");
    EXPECT_FALSE(take_pending_hearing());
    EXPECT_EQ(sc->phase(), polish::sidecar::Phase::Stopped);

    // On with unknown memory: the first dictation finds the server cold.
    platform::testing::LogCapture logs;
    env.memory.reset();
    env.install();
    put_hearing(5, std::chrono::steady_clock::now());
    // The call does not wait for a cold server: it returns the text unchanged and leaves the
    // server starting, which the wait below relies on.
    EXPECT_EQ(polish_text("hei du", options, AppKind::epost), "hei du");
    EXPECT_TRUE(logs.has("dizudiv: server not warm yet, rules text"));
    EXPECT_TRUE(take_pending_hearing());  // the piece-by-piece chain leaves it
    ASSERT_TRUE(sc->wait_ready(10s));
    EXPECT_EQ(polish_text("Vi ses i morgen da.", options, AppKind::epost), "Vi ses i morgen da.");
    EXPECT_TRUE(logs.has("dizudiv: 1 pieces, accepted 1, punct 0, rules 0, error 0, late 0"));

    // Off again: the running server stops.
    env.memory = 8;
    env.install();
    // No separate stop is called: the next text that finds polishing off takes the running server
    // down.
    EXPECT_EQ(polish_text("hei du", options, AppKind::epost), "hei du");
    EXPECT_EQ(sc->phase(), polish::sidecar::Phase::Stopped);

    // Not for this text: the hearing is dropped and the reason logged.
    env.memory = 16;
    env.install();
    put_hearing(5, std::chrono::steady_clock::now());
    EXPECT_EQ(polish_text("git status", options, AppKind::ki_og_terminal), "git status");
    EXPECT_TRUE(logs.has("dizudiv: not for this text (looks like code)"));
    EXPECT_FALSE(take_pending_hearing());
}

TEST_F(PolishFlowTest, TheWholeTextChain) {
    platform::testing::LogCapture logs;
    sorvi::settings::PolishSettings s;
    s.chain = sorvi::settings::Chain::Helhet;
    env.set_polish(s);
    // Set one second back, so that the check on the deadline below can tell whether it counts from
    // the key or from the call.
    const auto key_up = std::chrono::steady_clock::now() - 1s;
    env.key_up = key_up;
    env.install();
    put_hearing(90, key_up - 5s);
    // The model file does not exist yet, so the flow gives the text back; the pending hearing is
    // used up all the same.
    EXPECT_EQ(polish_text("hei du", options, AppKind::epost), "hei du");
    EXPECT_TRUE(logs.has("dizudiv helhet: ingen_modell, words 2"));
    EXPECT_FALSE(take_pending_hearing());

    std::filesystem::create_directories(model_file(false).parent_path());
    ScriptedServer fake(model_file(false).parent_path(), json::object(), model_file(false).filename().string());
    struct Seen {
        std::string text;
        bool spoken = false, hearing = false;
        std::chrono::steady_clock::time_point deadline;
    };
    std::optional<Seen> seen;
    set_whole_text_chain([&](std::string_view text, const std::vector<helhet::PromptTerm>&, bool spoken,
                             std::optional<HearingReceiver> hearing, polish::sidecar::Sidecar&,
                             std::chrono::steady_clock::time_point deadline) {
        seen = Seen{std::string(text), spoken, hearing.has_value(), deadline};
        helhet::HelhetOutcome out;
        out.text = "Hei du.";
        return out;
    });
    put_hearing(90, key_up - 5s);
    EXPECT_EQ(polish_text("hei du", options, AppKind::epost), "hei du");
    EXPECT_TRUE(logs.has("dizudiv helhet: server_ikke_klar"));
    // The chain is not called while the server is cold, but this call has started the server, so
    // the wait that follows can succeed.
    EXPECT_FALSE(seen);
    ASSERT_TRUE(sc->wait_ready(10s));

    put_hearing(90, key_up - 5s);
    options.spoken_bokmal_forms = 1;
    EXPECT_EQ(polish_text("hei du", options, AppKind::epost), "Hei du.");
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->spoken);
    EXPECT_TRUE(seen->hearing);
    // The 90 s of audio give a time-out of 7.98 s, counted from the key and not from the moment of
    // the call.
    EXPECT_NEAR(std::chrono::duration<double>(seen->deadline - key_up).count(), 7.98, 1e-6);
    EXPECT_TRUE(logs.has("dizudiv helhet: ok, words 2"));

    // A chain that throws gives the text back.
    set_whole_text_chain([](auto&&...) -> helhet::HelhetOutcome { throw std::runtime_error("x"); });
    EXPECT_EQ(polish_text("hei du", options, AppKind::epost), "hei du");
    EXPECT_TRUE(logs.has("dizudiv: panicked; rules text"));
    sc->stop();
}

}  // namespace
