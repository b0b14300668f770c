// Cutting long recordings at pauses: the span rule by frames, the widening
// step, the cut chooser, the long-form chunker over planted and real
// detectors, the energy split and the unspaced-script class.
#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "audio_toolkit/chunking.h"
#include "audio_toolkit/vad/silero.h"
#include "planted_vad.h"
#include "platform/testing/log_capture.h"
#include "speech_fixture.h"
#include "sorvi_text/pattern.h"

namespace chunking = audio_toolkit::chunking;
namespace vad = audio_toolkit::vad;
using chunking::PauseCandidate;
using chunking::SpeechSpan;
using Spans = std::vector<SpeechSpan>;
using test::planted::kSecond;

namespace {

// Frame probabilities from runs of (frames, probability).
std::vector<float> runs(std::initializer_list<std::pair<std::size_t, float>> r) {
    // Two frames of 0.9 and one of 0.0 come out as 0.9, 0.9, 0.0.
    std::vector<float> p;
    for (auto [n, v] : r) p.insert(p.end(), n, v);
    return p;
}

// Puts the chunks end to end; comparing the result with the input shows that cutting neither
// loses, repeats nor reorders samples.
std::vector<float> joined(const std::vector<chunking::Chunk>& chunks) {
    std::vector<float> all;
    for (const auto& c : chunks) all.insert(all.end(), c.begin(), c.end());
    return all;
}

}  // namespace

TEST(SpeechSpans, HysteresisByFrames) {
    struct Case {
        const char* what;
        std::vector<float> probs;
        std::size_t frame;
        Spans want;  // widened
    };
    // Speech starts at 0.5 and silence is below 0.35; values between change nothing. A span must
    // last more than 4000 samples, and it ends once a silent frame starts 1600 or more after the
    // first silent one. Widening then adds 480 on both sides: 41 loud frames from 1000 to 5100
    // become 520 to 5580.
    const Case cases[] = {
        {"never below 0.35: the span runs to the end", runs({{1, 0.6f}, {20, 0.4f}}), 512, {{0, 21 * 512}}},
        {"a burst of 4000 samples is no span", runs({{10, 0.0f}, {40, 0.9f}, {30, 0.0f}}), 100, {}},
        {"a burst of 4100 samples is one", runs({{10, 0.0f}, {41, 0.9f}, {30, 0.0f}}), 100, {{520, 5580}}},
        {"silent frame starts 1500 apart keep the span", runs({{60, 0.9f}, {16, 0.1f}, {60, 0.9f}, {30, 0.0f}}), 100,
         {{0, 14080}}},
        {"1600 apart end it", runs({{60, 0.9f}, {17, 0.1f}, {60, 0.9f}, {30, 0.0f}}), 100,
         {{0, 6480}, {7220, 14180}}},
        {"1200 apart with 400-sample frames keep it", runs({{15, 0.9f}, {4, 0.1f}, {15, 0.9f}, {8, 0.0f}}), 400,
         {{0, 14080}}},
        {"1600 apart with 400-sample frames end it", runs({{15, 0.9f}, {5, 0.1f}, {15, 0.9f}, {8, 0.0f}}), 400,
         {{0, 6480}, {7520, 14480}}},
        {"frames between 0.35 and 0.5 leave the silence pending",
         runs({{60, 0.9f}, {10, 0.2f}, {10, 0.4f}, {1, 0.2f}, {30, 0.0f}}), 100, {{0, 6480}}},
        {"0.5 starts speech, 0.35 is no silence", runs({{60, 0.5f}, {40, 0.35f}}), 100, {{0, 10000}}},
        {"a span open at the end closes at the total", runs({{20, 0.0f}, {60, 0.8f}}), 100, {{1520, 8000}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chunking::speech_spans(c.probs, c.frame, c.probs.size() * c.frame), c.want) << c.what;
}

TEST(SpeechSpans, WideningStep) {
    struct Case {
        const char* what;
        Spans in;
        std::size_t total;
        Spans want;
    };
    // Spans grow by 480 on either side, but a gap under 960 is shared: between 20000 and 20600
    // both take 300 and meet at 20300, so widened spans touch and do not overlap.
    const Case cases[] = {
        {"600 apart: 300 each, they meet", {{10000, 20000}, {20600, 30000}}, 40000, {{9520, 20300}, {20300, 30480}}},
        {"5000 apart: 480 each", {{10000, 20000}, {25000, 30000}}, 40000, {{9520, 20480}, {24520, 30480}}},
        {"edges stay within 0 and the total", {{200, 5000}, {9000, 39900}}, 40000, {{0, 5480}, {8520, 40000}}},
        {"one span", {{1000, 2000}}, 2100, {{520, 2100}}},
        {"none", {}, 100, {}},
    };
    for (const Case& c : cases) {
        // Widening changes the spans in place, so it works on a copy of the case.
        Spans s = c.in;
        chunking::widen_spans(s, c.total);
        EXPECT_EQ(s, c.want) << c.what;
    }
}

TEST(SpeechSpans, AResumedWalkEqualsOneWalk) {
    // A fixed seed gives the same runs every time, so a failure can be repeated.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int round = 0; round < 20; ++round) {
        std::vector<float> probs;
        while (probs.size() < 3000) probs.insert(probs.end(), 1 + rng() % 60, u(rng) < 0.5f ? u(rng) * 0.5f : 0.5f + u(rng) * 0.5f);
        chunking::SpanWalk walk;
        std::size_t seen = 0;
        while (seen < probs.size()) {
            // Steps of 1 to 300 frames stop the walk at arbitrary points, also inside a span or a
            // silence not yet long enough to end one.
            seen = std::min(probs.size(), seen + 1 + rng() % 300);
            // The walk is handed everything from the start and not just the new frames; it has to
            // remember how far it got.
            walk.advance(std::span(probs).first(seen), 160);
            // Compared after every step and not just at the end, since the spans are also asked
            // for in the middle of a recording.
            EXPECT_EQ(walk.spans(seen * 160), chunking::speech_spans(std::span(probs).first(seen), 160, seen * 160));
        }
    }
}

TEST(PauseCandidates, GapsBeforeBetweenAndAfterSpans) {
    const Spans spans = {{16000, 32000}, {48000, 80000}, {70000, 90000}};
    // A pause is given by its middle and its length in seconds: 32000 to 48000 becomes 40000 and
    // 1.0. The third span starts inside the second, so nothing lies between them, and the tail
    // from 90000 to 100000 gives 95000 and 0.625.
    const std::vector<PauseCandidate> want = {{8000, 1.0}, {40000, 1.0}, {95000, 0.625}};
    EXPECT_EQ(chunking::pause_candidates(spans, 100000), want);
    // The last span ends at the total, so there is no pause after it.
    EXPECT_EQ(chunking::pause_candidates(spans, 90000).size(), 2u);
    // With no speech at all, the whole recording is one pause.
    EXPECT_EQ(chunking::pause_candidates({}, 32000), (std::vector<PauseCandidate>{{16000, 2.0}}));
}

TEST(ChooseCutPoints, Rules) {
    constexpr std::size_t S = kSecond, kMax = 480000;
    struct Case {
        const char* what;
        std::vector<PauseCandidate> pauses;
        std::size_t total;
        std::vector<std::size_t> want;
    };
    // A cut should leave at least 5 s on both sides. For 34 s without a pause, cutting at the
    // maximum would leave 4 s, so the recording is halved; for 60 s it leaves 30 s, and that fits.
    // Pauses are weighed by length as well as position, so 1.2 s at 25 s beats 0.2 s at 29 s.
    const Case cases[] = {
        {"no pause, 34 s: cut in half", {}, 34 * S, {17 * S}},
        {"no pause, 60 s: cut at the maximum", {}, 60 * S, {30 * S}},
        {"no pause, 61 s: the maximum, then half the rest", {}, 61 * S, {30 * S, 30 * S + 31 * S / 2}},
        {"a recording of the maximum is not cut", {}, 30 * S, {}},
        {"a pause leaving 4 s loses to any leaving 5 s",
         {{10 * S, 0.05}, {30 * S, 1.5}}, 34 * S, {10 * S}},
        {"with none leaving 5 s, the best score wins",
         {{29 * S + S / 5, 0.1}, {29 * S + S * 4 / 5, 1.0}}, 34 * S, {29 * S + S * 4 / 5}},
        {"pauses in the first 5 s are skipped", {{4 * S, 2.0}, {12 * S, 0.2}}, 40 * S, {12 * S}},
        {"a long pause near the target beats a short one there",
         {{25 * S, 1.2}, {29 * S, 0.2}}, 40 * S, {25 * S}},
        {"ties go to the earliest", {{20 * S, 0.5}, {20 * S, 0.5}, {28 * S, 0.9}}, 40 * S, {28 * S}},
        {"pauses beyond the maximum are no candidates", {{31 * S, 2.0}}, 50 * S, {30 * S}},
    };
    for (const Case& c : cases) EXPECT_EQ(chunking::choose_cut_points(c.pauses, c.total, 0, kMax), c.want) << c.what;
    // A cut moves the start: the next cut is measured from it.
    const std::vector<PauseCandidate> two = {{20 * S, 1.0}, {45 * S, 1.0}};
    // Measured from the beginning, 45 s would lie beyond the 30 s maximum; from the cut at 20 s it
    // is 25 s away. The 25 s that remain need no further cut.
    EXPECT_EQ(chunking::choose_cut_points(two, 70 * S, 0, kMax),
              (std::vector<std::size_t>{20 * S, 45 * S}));
}

TEST(LongFormChunker, ShortRecordingIsOneChunkWithoutDetector) {
    int made = 0;
    chunking::LongFormChunker c(test::planted::factory(512, &made), 480000);
    // Exactly the maximum, the longest recording that stays in one piece.
    const auto audio = test::planted::audio({{480000, 0.9f}});
    EXPECT_TRUE(c.chunk_audio_with_vad(std::span(audio).first(300000)).empty());
    EXPECT_TRUE(c.chunk_audio_with_vad(std::span(audio).subspan(300000)).empty());
    const auto chunks = c.chunk_audio();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], audio);
    // The detector is made when it is first needed, and a recording that fits one chunk does not
    // need it.
    EXPECT_EQ(made, 0);
}

TEST(LongFormChunker, ContinuousSpeechIsCutInHalfOrAtTheMaximum) {
    // These are the two ways to cut without a pause, as seen from the chunker: half of 34 s, and
    // the maximum for 60 s.
    for (auto [seconds, want] : {std::pair{34, std::vector<std::size_t>{17, 17}}, {60, {30, 30}}}) {
        chunking::LongFormChunker c(test::planted::factory(512), 480000);
        const auto audio = test::planted::audio({{seconds * kSecond, 0.95f}});
        std::vector<chunking::Chunk> chunks;
        for (std::size_t at = 0; at < audio.size(); at += 4096) {
            auto part = c.chunk_audio_with_vad(std::span(audio).subspan(at, std::min<std::size_t>(4096, audio.size() - at)));
            chunks.insert(chunks.end(), part.begin(), part.end());
        }
        // Ends the recording: whatever the calls above held back comes out here, and without it
        // the last chunk would be missing.
        for (auto& ch : c.chunk_audio()) chunks.push_back(std::move(ch));
        std::vector<std::size_t> lengths;
        // Whole seconds, so a few samples to spare would not show here; the joined comparison
        // catches a loss.
        for (const auto& ch : chunks) lengths.push_back(ch.size() / kSecond);
        EXPECT_EQ(lengths, want) << seconds << " s";
        EXPECT_EQ(joined(chunks), audio);
    }
}

TEST(LongFormChunker, WaitsWhileThePauseAtTheEndGrowsThenCutsInIt) {
    // 22 s of speech, then 14 s of silence: no cut while the end is silent;
    // speech resuming at 36 s makes the pause the cut, at its middle (29 s).
    chunking::LongFormChunker c(test::planted::factory(160), 480000);
    const auto audio = test::planted::audio({{22 * kSecond, 0.9f}, {14 * kSecond, 0.0f}, {14 * kSecond, 0.9f}});
    std::vector<chunking::Chunk> chunks;
    std::size_t first_cut_at = 0;
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
        auto part = c.chunk_audio_with_vad(std::span(audio).subspan(at, 1600));
        // The number of samples fed when the first chunk came out, counting the part that brought
        // it.
        if (!part.empty() && first_cut_at == 0) first_cut_at = at + 1600;
        chunks.insert(chunks.end(), part.begin(), part.end());
    }
    ASSERT_EQ(chunks.size(), 1u);
    // The 30 s maximum had long been passed by then. Cutting earlier would have put the cut in the
    // middle of a pause whose end was not yet known.
    EXPECT_GT(first_cut_at, 36 * kSecond);
    // The pause runs from 22 s to 36 s, so its middle is 29 s.
    EXPECT_EQ(chunks[0].size(), 29 * kSecond);
    for (auto& ch : c.chunk_audio()) chunks.push_back(std::move(ch));
    // The 21 s after the cut fit one chunk and are not cut again.
    EXPECT_EQ(chunks.size(), 2u);
    EXPECT_EQ(joined(chunks), audio);
}

TEST(LongFormChunker, AFailingDetectorLeavesOneChunkAndOneWarning) {
    platform::testing::LogCapture logs;
    int made = 0;
    chunking::LongFormChunker c(test::planted::failing_factory(&made), 480000);
    // 80 s with a good pause in them, so a working detector would have cut this.
    const auto audio = test::planted::audio({{50 * kSecond, 0.9f}, {10 * kSecond, 0.0f}, {20 * kSecond, 0.9f}});
    for (std::size_t at = 0; at < audio.size(); at += 16000)
        EXPECT_TRUE(c.chunk_audio_with_vad(std::span(audio).subspan(at, 16000)).empty());
    const auto chunks = c.chunk_audio();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], audio);
    // Having failed once, the factory is not tried again for the 44 parts that follow.
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(c.failed());
    // The parts last a second each, and the detector is first asked for when 36 of them have come
    // in.
    EXPECT_EQ(logs.count("Voice activity detection failed at 36.0s; decoding the rest in one piece: "
                         "Failed to create SileroVad: no model"),
              1);
}

TEST(LongFormChunker, ScoresEveryFrameOnce) {
    int frames = 0;
    chunking::LongFormChunker c(test::planted::factory(512, nullptr, &frames), 480000);
    // The extra 100 samples leave the last frame incomplete.
    const auto audio = test::planted::audio({{100 * kSecond + 100, 0.9f}});
    std::vector<chunking::Chunk> chunks;
    for (std::size_t at = 0; at < audio.size(); at += 8000) {
        for (auto& ch : c.chunk_audio_with_vad(std::span(audio).subspan(at, std::min<std::size_t>(8000, audio.size() - at))))
            chunks.push_back(std::move(ch));
    }
    for (auto& ch : c.chunk_audio()) chunks.push_back(std::move(ch));
    // No frame twice; the last 35 s at most need no scores (the rest fits one chunk).
    const std::size_t all = (audio.size() + 511) / 512;
    EXPECT_LE(static_cast<std::size_t>(frames), all);
    // 35 s come to 1093 frames, which puts the lower limit at 2033.
    EXPECT_GE(static_cast<std::size_t>(frames), all - 35 * kSecond / 512);
    EXPECT_EQ(joined(chunks), audio);
}

// ---- the speech of a window -----------------------------------------------

// A window is heard up to a second past the end of the last frame scored as
// speech, however short; a window of no speech frame is not heard at all.
TEST(WindowSpeech, AWindowIsHeardUpToASecondPastItsLastSpeech) {
    constexpr std::size_t kFrame = 512;
    // Rounds up to whole frames, since speech that ends inside a frame marks all of it: 80000
    // samples are 156.25 frames and give 157 * 512 = 80384.
    const auto frames_to = [](std::size_t samples) { return (samples + kFrame - 1) / kFrame * kFrame; };
    struct Case {
        const char* what;
        std::vector<float> window;
        std::size_t heard;
    };
    // The extent is the end of the last speech frame plus the tail, but no more than the window.
    // Speech up to 10 s in a window of 10.5 s leaves half a second for the tail, so the whole
    // window is heard. Pauses before the last speech do not shorten it.
    const Case cases[] = {
        {"speech, then a long silence", test::planted::audio({{5 * kSecond, 0.9f}, {25 * kSecond, 0.0f}}),
         frames_to(5 * kSecond) + chunking::kSpeechTailKept},
        {"a pause, speech, a long silence",
         test::planted::audio({{4 * kSecond, 0.1f}, {3 * kSecond, 0.8f}, {2 * kSecond, 0.2f}, {6 * kSecond, 0.7f},
                               {20 * kSecond, 0.1f}}),
         frames_to(15 * kSecond) + chunking::kSpeechTailKept},
        {"a blip of one frame after a long silence",
         test::planted::audio({{20 * kSecond, 0.0f}, {kFrame, 0.9f}, {10 * kSecond, 0.0f}}),
         20 * kSecond + kFrame + chunking::kSpeechTailKept},
        {"speech to the end", test::planted::audio({{10 * kSecond, 0.0f}, {10 * kSecond, 0.9f}}), 20 * kSecond},
        {"speech ending half a second before the end", test::planted::audio({{10 * kSecond, 0.9f}, {kSecond / 2, 0.0f}}),
         10 * kSecond + kSecond / 2},
        {"the speech threshold itself", test::planted::audio({{kSecond, 0.5f}, {10 * kSecond, 0.0f}}),
         frames_to(kSecond) + chunking::kSpeechTailKept},
        {"just below it throughout", test::planted::audio({{30 * kSecond, 0.49f}}), 0},
        {"silence", test::planted::audio({{40 * kSecond, 0.0f}}), 0},
        {"less than a frame", test::planted::audio({{kFrame - 1, 0.9f}}), 0},
        {"nothing", {}, 0},
    };
    int made = 0;
    // One object judges all the windows in turn, so nothing may carry over: the silent ones come
    // after windows with speech and must still give 0.
    chunking::WindowSpeech speech(test::planted::factory(kFrame, &made));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(speech.extent(c.window), c.heard);
    }
    EXPECT_EQ(made, 1) << "one detector for every window";
    EXPECT_FALSE(speech.failed());
}

// Where no detector can be had, or it fails, every window is heard whole
// and that is said once.
TEST(WindowSpeech, WithoutADetectorEveryWindowIsHeardWhole) {
    platform::testing::LogCapture logs;
    const auto window = test::planted::audio({{5 * kSecond, 0.9f}, {25 * kSecond, 0.0f}});
    int made = 0;
    chunking::WindowSpeech none(test::planted::failing_factory(&made));
    EXPECT_EQ(none.extent(window), window.size());
    // Asked a second time to show that the failure is remembered: one attempt to make a detector
    // and one message for both windows.
    EXPECT_EQ(none.extent(window), window.size());
    EXPECT_TRUE(none.failed());
    EXPECT_EQ(made, 1);
    EXPECT_EQ(logs.count("Voice activity detection failed; windows are transcribed whole: "
                         "Failed to create SileroVad: no model"),
              1);
    // A detector that fails on what it is given.
    struct Broken final : vad::VoiceActivityDetector {
        // Answers noise without failing. An extent built on this method would come out as 0, so
        // getting the whole window shows that the failure of frame_probabilities was acted on.
        std::expected<vad::VadFrame, std::string> push_frame(std::span<const float>) override { return vad::VadFrame::noise(); }
        std::size_t frame_size() const override { return 512; }
        void reset() override {}
        std::expected<std::vector<float>, std::string> frame_probabilities(std::span<const float>) override {
            return std::unexpected(std::string("the model broke"));
        }
    };
    // This detector can be made and fails only when used, the other way to lose it; the message
    // then carries the detector's own error.
    chunking::WindowSpeech broken([] { return vad::DetectorResult(std::make_unique<Broken>()); });
    EXPECT_EQ(broken.extent(window), window.size());
    EXPECT_TRUE(broken.failed());
    EXPECT_EQ(logs.count("Voice activity detection failed; windows are transcribed whole: the model broke"), 1);
}

// ---- energy split ---------------------------------------------------------

TEST(PlanChunks, LimitsAndQuietestWindows) {
    EXPECT_EQ(chunking::plan_chunks(std::vector<float>(480000, 0.1f)).size(), 1u);
    // One sample beyond 30 s is enough to need a second piece.
    EXPECT_EQ(chunking::plan_chunks(std::vector<float>(480001, 0.1f)).size(), 2u);

    // 60 s of noise with two quiet stretches of 300 ms.
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.0f, 0.1f);
    std::vector<float> audio(60 * kSecond);
    for (float& v : audio) v = n(rng);
    // A 30 ms block is 480 samples, so the quiet stretches start on block borders, at 319680 and
    // 720000.
    for (std::size_t quiet : {std::size_t{666 * 480}, std::size_t{1500 * 480}})  // on 30 ms blocks, at 20 s and 45 s
        for (std::size_t i = quiet; i < quiet + 4800; ++i) audio[i] *= 0.01f;
    const auto pieces = chunking::plan_chunks(audio);
    ASSERT_EQ(pieces.size(), 3u);
    // The cut falls in the middle of the 4800 quiet samples: 319680 + 2400 = 322080, or 20.13 s.
    EXPECT_EQ(pieces[0].size(), 666 * 480 + 2400);
    // The second cut is in the middle of the other stretch, which makes the second piece 25.02 s
    // long.
    EXPECT_EQ(pieces[0].size() + pieces[1].size(), 1500 * 480 + 2400);
    EXPECT_EQ(joined(pieces), audio);

    // Without quiet stretches, every piece but the last lasts 18 to 28 s.
    std::vector<float> loud(100 * kSecond);
    for (float& v : loud) v = n(rng);
    const auto even = chunking::plan_chunks(loud);
    for (std::size_t i = 0; i < even.size(); ++i) {
        EXPECT_LE(even[i].size(), 28 * kSecond);
        // The last piece is what remains and may be shorter than 18 s, so the lower limit skips
        // it.
        if (i + 1 < even.size()) {
            EXPECT_GE(even[i].size(), 18 * kSecond);
        }
    }
    EXPECT_EQ(joined(even), loud);
}

TEST(PlanChunks, LongAudioIsSplitChunkByChunkInOrder) {
    std::vector<chunking::Chunk> in = {std::vector<float>(35 * kSecond), std::vector<float>(10 * kSecond)};
    // The two inputs differ in sign and period, so pieces that were swapped or mixed would not
    // pass the comparison at the end.
    for (std::size_t i = 0; i < in[0].size(); ++i) in[0][i] = static_cast<float>(i % 1000) / 1000.0f;
    for (std::size_t i = 0; i < in[1].size(); ++i) in[1][i] = -static_cast<float>(i % 777) / 777.0f;
    const std::vector<float> all = joined(in);
    auto seq = chunking::chunk_long_audio(in);
    std::vector<chunking::Chunk> out;
    while (auto c = seq.next()) out.push_back(std::move(*c));
    // The 35 s are over the limit and make two pieces; the 10 s pass through whole, since pieces
    // are not merged across inputs.
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(out.back().size(), 10 * kSecond);
    EXPECT_EQ(joined(out), all);
}

// ---- real Silero ----------------------------------------------------------

namespace {
vad::DetectorFactory real_silero_factory() {
    return vad::detector_factory(vad::resource_dir_lookup(VOKRA_SETUP_RESOURCES), vad::VadBackend::Silero);
}
// The model file is not part of the sources, so the tests that need it are skipped without it and
// do not fail.
bool have_real_silero() {
    return std::filesystem::exists(std::filesystem::path(VOKRA_SETUP_RESOURCES) / vad::kSileroModelResource);
}
}  // namespace

TEST(LongFormChunker, RealSileroCutsInsideKnownPauses) {
    if (!have_real_silero()) GTEST_SKIP() << "tools/setup.sh writes the Silero GGUF file";
    const auto& c = test::speech::shared();
    ASSERT_TRUE(c) << "espeak-ng or sox failed";
    // The callers' 40 s and 30 s, and 15 s for more cuts.
    for (std::size_t max_len : {std::size_t{640000}, std::size_t{480000}, std::size_t{240000}}) {
        // A new chunker for each limit, as it holds audio and detector state from one recording.
        chunking::LongFormChunker chunker(real_silero_factory(), max_len);
        std::vector<chunking::Chunk> chunks;
        for (std::size_t at = 0; at < c->samples.size(); at += 4096) {
            const std::size_t n = std::min<std::size_t>(4096, c->samples.size() - at);
            for (auto& ch : chunker.chunk_audio_with_vad(std::span(c->samples).subspan(at, n))) chunks.push_back(std::move(ch));
        }
        for (auto& ch : chunker.chunk_audio()) chunks.push_back(std::move(ch));
        EXPECT_FALSE(chunker.failed());
        // The fewest pieces the limit allows, rounded down: 100 s at 30 s must give at least 3.
        EXPECT_GE(chunks.size(), c->samples.size() / max_len);
        std::size_t end = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_LE(chunks[i].size(), max_len) << "chunk " << i;
            end += chunks[i].size();
            // The end of the last chunk is the end of the recording and not a cut, so it need not
            // lie in a pause.
            if (i + 1 < chunks.size()) {
                EXPECT_TRUE(c->in_pause(end)) << "cut at " << end / 16000.0 << " s, chunks of at most " << max_len;
            }
        }
        EXPECT_EQ(joined(chunks), c->samples);
    }
}

// Spoken sentences with faint noise and a long silence after them: heard up
// to a little past the last sentence; the silence alone not at all; a
// window cut inside a sentence whole.
TEST(WindowSpeech, RealSileroHearsASpokenWindowToItsLastSentence) {
    if (!have_real_silero()) GTEST_SKIP() << "tools/setup.sh writes the Silero GGUF file";
    const auto& c = test::speech::shared();
    ASSERT_TRUE(c) << "espeak-ng or sox failed";
    std::vector<float> window = c->samples;
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.002f);
    // Faint noise in place of exact zeros, so the model has to tell it from speech as it would
    // with a real microphone.
    for (std::size_t i = 0; i < 20 * kSecond; ++i) window.push_back(noise(rng));
    const std::size_t last_end = c->sentences.back().end;
    chunking::WindowSpeech speech(real_silero_factory());
    const std::size_t heard = speech.extent(window);
    // A real model does not find the end of a sentence to the sample, so a quarter second either
    // way is allowed.
    EXPECT_GE(heard, last_end + chunking::kSpeechTailKept - kSecond / 4);
    EXPECT_LE(heard, last_end + chunking::kSpeechTailKept + kSecond / 4);
    // Starts half a second after the last sentence, so this window holds nothing but the noise.
    EXPECT_EQ(speech.extent(std::span(window).subspan(last_end + kSecond / 2)), 0u);
    const auto& inside = c->sentences[c->sentences.size() / 2];
    const std::size_t cut = (inside.start + inside.end) / 2;
    // The speech reaches the end of this window, so the tail has no room and the extent is the
    // window's own length.
    EXPECT_EQ(speech.extent(std::span(window).first(cut)), cut);
    EXPECT_FALSE(speech.failed());
}

// ---- scripts without spaces -----------------------------------------------

TEST(UnspacedScript, ClassOfSingleCharacters) {
    // The last row tries the edges: U+2FFF lies just below the block of the ideographic comma and
    // full stop, and U+FFEF and U+FFF0 are the last character inside and the first outside the
    // fullwidth forms. Hangul is false because Korean puts spaces between words.
    const std::pair<char32_t, bool> table[] = {
        {U'中', true},  {U'ひ', true},  {U'カ', true},  {U'ㄅ', true}, {U'ก', true}, {U'ກ', true},
        {U'ក', true},  {U'က', true},  {U'、', true},  {U'。', true}, {U'！', true}, {U'ｱ', true},
        {U'a', false}, {U'ø', false}, {U'한', false}, {U'я', false}, {U' ', false}, {U'1', false},
        {U'\u2fff', false}, {U'\u3040', false}, {U'\uffef', true}, {U'\ufff0', false},
    };
    // The number is printed because a failing character may have no glyph to show.
    for (auto [c, want] : table) EXPECT_EQ(chunking::is_unspaced_script_char(c), want) << static_cast<uint32_t>(c);
}

TEST(BuiltinPatterns, EveryRegisteredPatternCompiles) {
    // With an empty registry the loop below would pass without testing a single pattern.
    ASSERT_FALSE(sorvi_text::LazyPattern::registry().empty());
    for (const sorvi_text::LazyPattern* p : sorvi_text::LazyPattern::registry()) {
        auto compiled = sorvi_text::Pattern::compile(p->source());
        // The streamed part is evaluated only when the expectation fails, so error() is not called
        // on a pattern that compiled.
        EXPECT_TRUE(compiled) << p->source() << ": " << compiled.error();
    }
}
