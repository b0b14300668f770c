// Dictation pieces on real audio: Norwegian sentences spoken by espeak-ng
// with pauses of known length, cut by the Silero model, decoded by real
// engine workers over planted Whisper models whose scripts are known (the
// words model lower case and unpunctuated, its partner with full stops).
#include <filesystem>

#include "audio_toolkit/speech_fixture.h"
#include "audio_toolkit/vad/vad.h"
#include "managers/transcription/dictation/session.h"
#include "manager_fixture.h"
#include "planted_whisper.h"

namespace test::transcription {
namespace {

namespace fx = tvk::fixtures;
using namespace managers::transcription::dictation;
constexpr std::size_t kSecond = 16000;

// Three rounds of seven words: no four-word block repeats back to back.
std::vector<int32_t> cycle(int rounds, bool stops) {
    const std::vector<int32_t> sentence = {fx::kWordHei, fx::kWordVerden, fx::kWordJeg, fx::kWordHeter,
                                           fx::kWordKari, fx::kWordOg, fx::kWordTakk};
    std::vector<int32_t> out;
    for (int r = 0; r < rounds; ++r)
        for (std::size_t i = 0; i < sentence.size(); ++i) {
            out.push_back(sentence[i]);
            if (stops && (i == 1 || i + 1 == sentence.size())) out.push_back(fx::kWordPunkt);
        }
    return out;
}

// What the decoder chooses after [SOT, no, transcribe, notimestamps]: the
// options of a dictation piece.
std::string write_model(const std::vector<int32_t>& words, const std::filesystem::path& path) {
    std::vector<int32_t> script = words;
    script.push_back(fx::kWhisperEot);
    return fx::write_planted_gguf(fx::planted_script(3, script), path.string());
}

// Sentences in order, each followed by its pause (seconds), `lead` seconds
// of silence first, faint noise over everything.
std::optional<test::speech::Composition> spoken(const std::vector<std::pair<std::string, double>>& parts, double lead) {
    platform::testing::TempDir dir("vokra-dictation-speech");
    test::speech::Composition c;
    c.samples.resize(static_cast<std::size_t>(lead * kSecond));
    std::vector<std::string> texts;
    for (const auto& part : parts) texts.push_back(part.first);
    const auto all = test::speech::speak_all(texts, dir.path());
    if (all.empty()) return std::nullopt;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& s = all[i];
        const double pause = parts[i].second;
        c.sentences.push_back({c.samples.size(), c.samples.size() + s.size()});
        c.samples.insert(c.samples.end(), s.begin(), s.end());
        c.samples.resize(c.samples.size() + static_cast<std::size_t>(pause * kSecond));
    }
    std::mt19937 rng(11);
    std::normal_distribution<float> n(0.0f, 0.002f);
    for (float& v : c.samples) v += n(rng);
    return c;
}

class RealDictation : public ManagerTest {
public:
    static void SetUpTestSuite() {
        models_dir = new platform::testing::TempDir("vokra-dictation-models");
        write_model(cycle(3, false), models_dir->path() / "words.gguf");
        write_model(cycle(1, false), models_dir->path() / "words-7.gguf");
        write_model(cycle(3, true), models_dir->path() / "marks.gguf");
        const auto& s = test::speech::sentences();
        std::vector<std::pair<std::string, double>> long_one, medium;
        for (std::size_t i = 0; i < 12; ++i) long_one.emplace_back(s[i], 0.5);
        for (std::size_t i = 0; i < 6; ++i) medium.emplace_back(s[i], 0.9);
        thirty_five = new auto(spoken(long_one, 0.3));
        twenty = new auto(spoken(medium, 0.3));
        // A piece cut at about 3.2 s, the next at about 6.8 s, then a tail of
        // about 1.3 s: one word and a little silence.
        short_tail = new auto(spoken({{s[0], 1.0}, {s[1], 1.0}, {"takk", 0.3}}, 0.3));
    }
    static void TearDownTestSuite() {
        delete models_dir;
        delete thirty_five;
        delete twenty;
        delete short_tail;
    }

    void SetUp() override {
        ManagerTest::SetUp();
        if (!std::filesystem::exists(std::filesystem::path(VOKRA_SETUP_RESOURCES) / audio_toolkit::vad::kSileroModelResource))
            GTEST_SKIP() << "tools/setup.sh writes the Silero GGUF file";
        if (!*thirty_five || !*twenty || !*short_tail) GTEST_SKIP() << "espeak-ng and sox make the speech";
        worker.emplace("VOKRA_TEST_WORKER", "real");
        // One thread a worker: three workers on a busy machine stay quick.
        threads.emplace("SORVI_ENGINE_THREADS", "1");
        models->set_path(kWordsModel, models_dir->path() / "words.gguf");
        models->set_path(kMarksModel, models_dir->path() / "marks.gguf");
        cli::enable_piece_collector();
        (void)cli::take_debug_pieces();
        TranscriptionHost host;
        host.settings = [this] {
            std::lock_guard lk(settings_mu);
            return settings;
        };
        host.resources = audio_toolkit::vad::resource_dir_lookup(VOKRA_SETUP_RESOURCES);
        host.latency = latency;
        manager = TranscriptionManager::create(std::move(host), models);
        ASSERT_TRUE(manager->load_model(kWordsModel));
        ASSERT_TRUE(manager->punctuation_partner_loaded());
    }
    void TearDown() override {
        manager.reset();
        worker.reset();
        threads.reset();
    }

    std::expected<DictationResult, EngineError> dictate(const std::vector<float>& audio, double block_s) {
        DictationSession s(manager, manager->engine().generation(), RunOptions{}, kWordsModel,
                           settings::VadBackend::Silero);
        const std::size_t block = static_cast<std::size_t>(block_s * kSecond);
        for (std::size_t i = 0; i < audio.size(); i += block)
            s.feed(std::span(audio).subspan(i, std::min(block, audio.size() - i)));
        return std::move(s).finish();
    }
    // Every cut (a piece's start after the first) lies in a pause between sentences.
    static void expect_cuts_in_pauses(const std::vector<PieceRecord>& records, const test::speech::Composition& c) {
        for (const auto& r : records) {
            if (r.whole || r.start_s == 0) continue;
            EXPECT_TRUE(c.in_pause(static_cast<std::size_t>(r.start_s * kSecond))) << "a cut at " << r.start_s << " s";
        }
    }

    static inline platform::testing::TempDir* models_dir = nullptr;
    static inline std::optional<test::speech::Composition>* thirty_five = nullptr;
    static inline std::optional<test::speech::Composition>* twenty = nullptr;
    static inline std::optional<test::speech::Composition>* short_tail = nullptr;
    std::optional<ScopedEnv> worker, threads;
};

// One piece's words with the partner's stops and capitals. At a seam after a
// short pause the merge takes the stop away and the next piece begins in
// lower case.
const std::string kPiece =
    "hei verden. Jeg heter Kari og takk. Hei verden. Jeg heter Kari og takk. Hei verden. Jeg heter Kari og takk";
const std::string kMerged = "H" + kPiece.substr(1) + ".";

TEST_F(RealDictation, ALongDictationIsDecodedWhileItIsSpoken) {
    const auto& c = **thirty_five;
    ASSERT_GT(c.samples.size(), 32 * kSecond);
    auto r = dictate(c.samples, 0.1);
    ASSERT_TRUE(r) << r.error().message;
    const auto records = cli::take_debug_pieces();
    ASSERT_GE(records.size(), 4u);
    for (const auto& rec : records) EXPECT_FALSE(rec.whole) << "the head audio stopped at 30 s";
    std::size_t at_finish = 0;
    for (const auto& rec : records) at_finish += !rec.live;
    EXPECT_EQ(at_finish, 1u) << "finish decodes only the tail";
    EXPECT_EQ(r->pieces, records.size());
    EXPECT_EQ(r->pieces_while_recording, records.size() - 1);
    expect_cuts_in_pauses(records, c);
    // Each piece carries the partner's stops; the seams keep the words the
    // partner heard in both pieces.
    std::string want = "H" + kPiece.substr(1);
    for (std::size_t i = 1; i < records.size(); ++i) want += " " + kPiece;
    EXPECT_EQ(r->text, want + ".");
    ASSERT_EQ(r->boundaries.size(), records.size() - 1);
    for (std::size_t i = 0; i < r->boundaries.size(); ++i) {
        EXPECT_EQ(r->boundaries[i].first, (i + 1) * (kPiece.size() + 1));
        EXPECT_GT(r->boundaries[i].second, 300u) << "the pauses are 500 ms";
        EXPECT_LT(r->boundaries[i].second, 800u);
    }
    for (const auto& rec : records) {
        if (rec.live) {
            EXPECT_GT(rec.end_s - rec.start_s, 3.0);
            EXPECT_LE(rec.end_s - rec.start_s, 12.0);
        }
        EXPECT_EQ(rec.words, 21u);
        EXPECT_EQ(rec.marks_words, 21u);
        EXPECT_EQ(rec.final_words, 21u);
        EXPECT_EQ(rec.windows, 1u);
        EXPECT_FALSE(rec.truncation_guard || rec.witness_guard || rec.lead_guard || rec.fragment_guard ||
                     rec.runaway_guard);
    }
    EXPECT_TRUE(r->paired);
}

TEST_F(RealDictation, TwentySecondsAreDecodedWholeUnlessAGuardFires) {
    const auto& c = **twenty;
    ASSERT_LT(c.samples.size(), 480000u);
    auto r = dictate(c.samples, 0.1);
    ASSERT_TRUE(r) << r.error().message;
    auto records = cli::take_debug_pieces();
    ASSERT_GE(records.size(), 3u);
    const PieceRecord& whole = records.back();
    EXPECT_TRUE(whole.whole);
    EXPECT_FALSE(whole.replaced);
    EXPECT_EQ(whole.piece, 0u);
    EXPECT_EQ(whole.final_words, 21u);
    EXPECT_NEAR(whole.end_s, static_cast<double>(c.samples.size()) / kSecond, 1e-9);
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
        EXPECT_TRUE(records[i].replaced) << i;
        EXPECT_EQ(records[i].final_words, 0u) << i;
    }
    EXPECT_EQ(r->pieces, 1u);
    EXPECT_EQ(r->text, kMerged);
    EXPECT_TRUE(r->boundaries.empty());

    // Seven words for about 15 s of speech: the rate guard keeps the pieces.
    models->set_path(kWordsModel, models_dir->path() / "words-7.gguf");
    ASSERT_TRUE(manager->load_model(kWordsModel));
    r = dictate(c.samples, 0.1);
    ASSERT_TRUE(r) << r.error().message;
    records = cli::take_debug_pieces();
    std::size_t wholes = 0;
    for (const auto& rec : records)
        if (rec.whole) {
            ++wholes;
            EXPECT_TRUE(rec.replaced);
            EXPECT_TRUE(rec.truncation_guard);
            EXPECT_TRUE(rec.witness_guard) << "the partner still reads 21 words";
            EXPECT_EQ(rec.piece, r->pieces - (records.back().whole ? 0 : 1));
        }
    EXPECT_EQ(wholes, 1u);
    EXPECT_GE(r->pieces, 2u);
    EXPECT_EQ(r->boundaries.size(), r->pieces - 1);
    expect_cuts_in_pauses(records, c);
    EXPECT_TRUE(log.has("Whole dictation decode guarded (rate true, witness true, runaway false); using the pieces"));
}

TEST_F(RealDictation, AShortTailJoinsThePieceBeforeIt) {
    ScopedEnv hel("SORVI_HEL", "0");
    const auto& c = **short_tail;
    auto r = dictate(c.samples, 0.1);
    ASSERT_TRUE(r) << r.error().message;
    const auto records = cli::take_debug_pieces();
    ASSERT_GE(records.size(), 2u);
    const PieceRecord& last = records.back();
    const PieceRecord& before = records[records.size() - 2];
    EXPECT_TRUE(last.replaces_last);
    EXPECT_FALSE(last.live);
    EXPECT_TRUE(before.replaced);
    EXPECT_EQ(last.piece, before.piece);
    EXPECT_EQ(last.start_s, before.start_s);
    EXPECT_NEAR(last.end_s, static_cast<double>(c.samples.size()) / kSecond, 1e-9);
    EXPECT_EQ(r->pieces, last.piece + 1);
    EXPECT_EQ(latency->record.tail_kind, TailKind::Merged);
    EXPECT_TRUE(log.has("merged into the piece before it"));
}

}  // namespace
}  // namespace test::transcription
