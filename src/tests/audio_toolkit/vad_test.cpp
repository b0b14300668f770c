// The detector interface, the smoothed wrapper over a scripted detector, the
// lightweight scorer, and the Silero backend on the real weights.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <numeric>

#include "audio_toolkit/vad/lightweight.h"
#include "audio_toolkit/vad/silero.h"
#include "audio_toolkit/vad/smoothed.h"
#include "speech_fixture.h"
#include "test_arch.h"
#include "vad_arch.h"
#include "../temp_dir.h"

namespace vad = audio_toolkit::vad;
using vad::VadFrame;

namespace {

// Answers voiced / unvoiced from a script (unvoiced once it runs out).
class ScriptedDetector final : public vad::VoiceActivityDetector {
public:
    // Without a script each frame is unvoiced. The resets counter is borrowed and may be null; it
    // has to outlive the detector.
    explicit ScriptedDetector(std::size_t frame_size, std::deque<bool> script = {}, int* resets = nullptr)
        : frame_size_(frame_size), script_(std::move(script)), resets_(resets) {}
    std::expected<VadFrame, std::string> push_frame(std::span<const float> frame) override {
        // Fails one call, then clears itself. The script is not advanced, so the frame after a
        // failure gets the answer that was due.
        if (fail_next) {
            fail_next = false;
            return std::unexpected(std::string("scripted failure"));
        }
        const bool voiced = !script_.empty() && script_.front();
        if (!script_.empty()) script_.pop_front();
        // A speech answer is given the caller's frame, so tests keep the frame in a named variable
        // while they read the answer.
        return voiced ? VadFrame::speech(frame) : VadFrame::noise();
    }
    std::size_t frame_size() const override { return frame_size_; }
    // Counts the call and leaves the script where it is, so frames after a reset go on with the
    // next letter.
    void reset() override {
        if (resets_) ++*resets_;
    }
    bool fail_next = false;

private:
    std::size_t frame_size_;
    std::deque<bool> script_;
    int* resets_;
};

// Frame i holds the value i in every sample, so joined output shows which frames it holds.
std::vector<float> frame_of(std::size_t i, std::size_t n = 4) { return std::vector<float>(n, static_cast<float>(i)); }

std::vector<int> frame_ids(std::span<const float> joined, std::size_t n = 4) {
    std::vector<int> ids;
    // Reads the first sample of each frame, so n must be the size the frames were made with. The
    // default of 4 does not suit the 16-sample frames of the smoothed tests.
    for (std::size_t at = 0; at < joined.size(); at += n) ids.push_back(static_cast<int>(joined[at]));
    return ids;
}

std::deque<bool> script(std::string_view pattern) {  // 'v' voiced, '.' unvoiced
    std::deque<bool> s;
    for (char c : pattern) s.push_back(c == 'v');
    return s;
}

// A smoothed wrapper over 4-sample frames with the given frame counts
// (milliseconds chosen so that frames_for_ms gives exactly these counts).
std::unique_ptr<vad::SmoothedVad> smoothed(std::string_view pattern, std::size_t prefill, std::size_t hangover,
                                           std::size_t onset, ScriptedDetector** inner = nullptr) {
    // 4 samples are 0.25 ms: n frames are n / 4 ms; use whole frames of 4 ms = 16 frames.
    auto d = std::make_unique<ScriptedDetector>(16, script(pattern));
    // The raw pointer has to be taken before the move below. It stays valid for as long as the
    // wrapper, which then owns the detector.
    if (inner) *inner = d.get();
    return std::make_unique<vad::SmoothedVad>(std::move(d), prefill, hangover, onset);  // 1 ms = 1 frame of 16
}

}  // namespace

TEST(FramesForMs, SmallestCoveringFrameCount) {
    struct Case {
        std::uint64_t ms;
        std::size_t frame, frames;
    } cases[] = {
        {450, 512, 15}, {60, 512, 2}, {450, 256, 29}, {60, 256, 4}, {1650, 512, 52}, {1650, 256, 104},
        {32, 512, 1},   {33, 512, 2}, {0, 512, 0},    {1, 16, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(vad::frames_for_ms(c.ms, c.frame), c.frames) << c.ms << " ms / " << c.frame;
}

TEST(FramesForMsDeathTest, ZeroFrameSizeStopsTheProgram) {
    EXPECT_DEATH(vad::frames_for_ms(450, 0), "VAD frame size must be non-zero");
    // The wrapper turns its durations into frames in the constructor, so a detector with frame
    // size 0 stops the program there and not at the first frame.
    EXPECT_DEATH(vad::SmoothedVad(std::make_unique<ScriptedDetector>(0), 450, 450, 60),
                 "VAD frame size must be non-zero");
}

// The same durations give other counts for other detectors: 60 ms are 960 samples, two frames of
// 512 but four of 256.
TEST(SmoothedVad, DurationsBecomeFramesOfTheInnerDetector) {
    vad::SmoothedVad silero_sized(std::make_unique<ScriptedDetector>(512), 450, 450, 60);
    EXPECT_EQ(silero_sized.prefill_frames(), 15u);
    EXPECT_EQ(silero_sized.hangover_frames(), 15u);
    EXPECT_EQ(silero_sized.onset_frames(), 2u);
    EXPECT_EQ(silero_sized.frame_size(), 512u);
    vad::SmoothedVad light_sized(std::make_unique<ScriptedDetector>(256), 450, 450, 60);
    EXPECT_EQ(light_sized.prefill_frames(), 29u);
    EXPECT_EQ(light_sized.hangover_frames(), 29u);
    EXPECT_EQ(light_sized.onset_frames(), 4u);
}

TEST(SmoothedVad, OnsetReleasesTheWithheldRing) {
    // 20 unvoiced frames, then voiced, unvoiced (no onset), then voiced twice.
    auto v = smoothed("....................v.vv", 15, 15, 2);
    // The same variable is refilled for each push, yet older frames come out intact at the onset.
    // The wrapper must therefore copy what it withholds.
    std::vector<float> f;
    for (std::size_t i = 0; i < 20; ++i) {
        f = frame_of(i, 16);
        EXPECT_FALSE(v->push_frame(f)->is_speech());
    }
    f = frame_of(20, 16);
    EXPECT_FALSE(v->push_frame(f)->is_speech());
    EXPECT_EQ(v->debug_state()->onset_counter, 1u);
    f = frame_of(21, 16);
    EXPECT_FALSE(v->push_frame(f)->is_speech());
    // An unvoiced frame sets the count back to 0, so the two voiced frames of an onset must follow
    // each other directly.
    EXPECT_EQ(v->debug_state()->onset_counter, 0u);
    f = frame_of(22, 16);
    EXPECT_FALSE(v->push_frame(f)->is_speech());
    f = frame_of(23, 16);
    auto speech = v->push_frame(f);
    ASSERT_TRUE(speech->is_speech());
    // The newest 16 frames: 8 .. 23, ending with the two voiced ones.
    std::vector<int> want(16);
    // 24 frames were pushed and the ring holds the prefill of 15 plus the current frame, so 0 to 7
    // have dropped out.
    std::iota(want.begin(), want.end(), 8);
    EXPECT_EQ(frame_ids(speech->samples, 16), want);
    // The release empties the ring and starts the hangover at its full 15 frames, so nothing is
    // withheld while speech goes on.
    EXPECT_EQ(v->debug_state(), (vad::VadDebugState{0, 0, 0, 15, true}));
}

TEST(SmoothedVad, HangoverKeepsSpeechThenReturnsToIdle) {
    // Onset 1; after the voiced frame, 3 unvoiced are still speech, the 4th is noise.
    auto v = smoothed(".v....", 2, 3, 1);
    std::vector<bool> answers;
    std::vector<std::vector<int>> held;
    for (std::size_t i = 0; i < 6; ++i) {
        auto f = frame_of(i, 16);
        auto r = v->push_frame(f);
        answers.push_back(r->is_speech());
        // The ids are copied out at once, because during speech the answer may point into f, which
        // ends with this round of the loop.
        held.push_back(frame_ids(r->samples, 16));
    }
    EXPECT_EQ(answers, (std::vector<bool>{false, true, true, true, true, false}));
    EXPECT_EQ(held[1], (std::vector<int>{0, 1}));  // the frame before the onset comes too
    EXPECT_EQ(held[2], (std::vector<int>{2}));     // during speech: the frame itself
    // Right after the noise answer, the trailing unemitted frame is withheld.
    EXPECT_EQ(v->debug_state(), (vad::VadDebugState{1, 0, 0, 0, false}));
    // Idle again: a new onset is needed.
    auto f = frame_of(6, 16);
    EXPECT_FALSE(v->push_frame(f)->is_speech());
}

TEST(SmoothedVad, DebugStateCountsAtMostTheRing) {
    // With an onset of 2 the single voiced frames are each followed by a reset of the count, so
    // speech does not start however many of them there are.
    auto v = smoothed("v.v.v.v.v.v.", 3, 3, 2);  // voiced every other frame: never an onset
    for (std::size_t i = 0; i < 12; ++i) {
        auto f = frame_of(i, 16);
        ASSERT_FALSE(v->push_frame(f)->is_speech());
    }
    // Of the 12 frames the ring keeps 8 to 11, which the script answers as "v.v.", hence two
    // voiced.
    const auto s = v->debug_state();
    EXPECT_EQ(s->withheld_frames, 4u);  // prefill + 1
    EXPECT_EQ(s->withheld_voiced, 2u);
}

TEST(SmoothedVad, InnerErrorPassesUpAndResetStartsOver) {
    int resets = 0;
    auto inner = std::make_unique<ScriptedDetector>(16, script("vvvv"), &resets);
    ScriptedDetector* raw = inner.get();
    vad::SmoothedVad v(std::move(inner), 3, 3, 2);
    auto f0 = frame_of(0, 16), f1 = frame_of(1, 16);
    // The failure hits the first frame only. That frame takes no letter from the script, so f1 and
    // f2 are the first two voiced ones and complete the onset.
    raw->fail_next = true;
    auto r = v.push_frame(f0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "scripted failure");
    EXPECT_EQ(v.debug_state()->withheld_frames, 1u);  // the frame stays in the ring
    EXPECT_FALSE(v.push_frame(f1)->is_speech());
    auto f2 = frame_of(2, 16);
    auto speech = v.push_frame(f2);
    ASSERT_TRUE(speech->is_speech());
    // Frame 0 comes out with the onset although the detector failed on it, so an error loses no
    // audio.
    EXPECT_EQ(frame_ids(speech->samples, 16), (std::vector<int>{0, 1, 2}));

    // The new hangover is a setting and must survive the reset just below. The counter of 7 after
    // the next onset shows that it does.
    v.set_hangover_frames(7);
    v.reset();
    // The wrapper passes the reset on to the inner detector, which has state of its own to clear.
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(v.debug_state(), (vad::VadDebugState{0, 0, 0, 0, false}));
    auto f3 = frame_of(3, 16);
    EXPECT_FALSE(v.push_frame(f3)->is_speech());  // onset counts from 0 again
    auto f4 = frame_of(4, 16);
    ASSERT_TRUE(v.push_frame(f4)->is_speech());
    EXPECT_EQ(v.debug_state()->hangover_counter, 7u);
    EXPECT_FALSE(v.frame_probabilities(f4));  // the wrapper gives no probabilities
}

// ---- lightweight scorer ------------------------------------------------

namespace {
float planted_half(vad::FrameScorerState&, std::span<const float>) { return 0.5f; }
// The largest float below 0.5, so together with planted_half the test fixes the edge to a single
// step.
float planted_below_half(vad::FrameScorerState&, std::span<const float>) { return std::nextafter(0.5f, 0.0f); }
}  // namespace

TEST(LightweightVad, ThresholdIsAtOrAboveHalf) {
    std::vector<float> f(256, 0.1f);
    // The scorer is passed in as a function pointer, which lets the test choose the score and
    // check the comparison alone.
    EXPECT_TRUE(vad::LightweightVad(&planted_half).push_frame(f)->is_speech());
    EXPECT_FALSE(vad::LightweightVad(&planted_below_half).push_frame(f)->is_speech());
}

TEST(LightweightVad, RefusesWrongLengthsAndNonFiniteSamples) {
    vad::LightweightVad v;
    EXPECT_EQ(v.frame_size(), 256u);
    std::vector<float> short_frame(255, 0.0f);
    EXPECT_EQ(v.push_frame(short_frame).error(), "expected 256 samples, got 255");
    // Three whole frames and 232 samples over. The bulk call refuses the input instead of dropping
    // the remainder.
    std::vector<float> odd(1000, 0.0f);
    EXPECT_EQ(v.frame_probabilities(odd).error(), "expected whole 256-sample frames, got 1000 samples");
    // No samples are zero whole frames: an empty list, not an error.
    EXPECT_TRUE(v.frame_probabilities({})->empty());
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        std::vector<float> f(512, 0.0f);
        // Index 300 lies in the second frame. The first can be pushed on its own, while the bulk
        // call over both is refused.
        f[300] = bad;
        // Asks whether the call succeeded, not whether the frame is speech.
        EXPECT_TRUE(v.push_frame(std::span(f).first(256)));
        EXPECT_EQ(v.frame_probabilities(f).error(), "Builtin VAD input contained a non-finite sample");
        EXPECT_EQ(v.push_frame(std::span(f).subspan(256)).error(), "Builtin VAD input contained a non-finite sample");
    }
}

TEST(LightweightVad, SamplesBeyondFullScaleScoreAsClamped) {
    // A loud square-ish tone: once as it is (beyond [-1, 1]), once clamped by hand.
    std::vector<float> loud(256 * 8), clamped(256 * 8);
    for (std::size_t i = 0; i < loud.size(); ++i) {
        loud[i] = 1.5f * static_cast<float>(std::sin(2 * M_PI * 220.0 * static_cast<double>(i) / 16000.0));
        clamped[i] = std::clamp(loud[i], -1.0f, 1.0f);
    }
    // Two detectors, because scores depend on the frames before; a shared one would give the
    // second signal another history.
    vad::LightweightVad a, b;
    EXPECT_EQ(*a.frame_probabilities(loud), *b.frame_probabilities(clamped));
    // Clears what the bulk pass left behind, so that the frame-by-frame pass starts both from the
    // same state.
    a.reset();
    b.reset();
    for (std::size_t at = 0; at < loud.size(); at += 256)
        EXPECT_EQ(a.push_frame(std::span(loud).subspan(at, 256))->is_speech(),
                  b.push_frame(std::span(clamped).subspan(at, 256))->is_speech());
}

TEST(LightweightVad, ResetGivesAFreshDetectorsScores) {
    const auto& c = test::speech::shared();
    ASSERT_TRUE(c) << "espeak-ng or sox failed";
    // 250 frames, the first 4 s. The detector under test is first fed 100 frames from 3 s in, so
    // anything left over after its reset would show against the fresh one.
    const auto first = std::span(c->samples).first(256 * 250);
    vad::LightweightVad v, fresh;
    (void)v.frame_probabilities(std::span(c->samples).subspan(16000 * 3, 256 * 100));
    v.reset();
    // Compares the floats exactly: both detectors run the same arithmetic on the same samples, so
    // no tolerance is needed.
    EXPECT_EQ(*v.frame_probabilities(first), *fresh.frame_probabilities(first));
}

// ---- Silero backend over the engine's stand-in VAD architecture -----------
// Its probability is a window's mean absolute sample plus 1000 for every
// window since the last reset.

namespace {

// gtest builds a new fixture for each test, so each one has its own folder and sets up its
// architectures afresh.
struct StandIn : ::testing::Test {
    tvk::fixtures::ScopedVadArch vad_arch;
    tvk::fixtures::ScopedTestArch test_arch;
    test::TempDir dir;

    // Writes the model where the resource lookup will look, then loads it through the same path as
    // a real one. A second call in a test replaces the file. On failure the result is null and the
    // reason goes to error if the caller gave one.
    std::unique_ptr<vad::VoiceActivityDetector> load(tvk::fixtures::GgufBuilder b, std::string* error = nullptr) {
        std::filesystem::create_directories(dir.path() / "resources/models");
        b.write((dir.path() / vad::kSileroModelResource).string());
        auto d = vad::SileroVad::load(vad::resource_dir_lookup(dir.path()), vad::VadBackend::Silero);
        if (!d && error) *error = d.error();
        return d ? std::move(*d) : nullptr;
    }
};

}  // namespace

TEST_F(StandIn, SpeechIsStrictlyAboveThreshold) {
    auto v = load(tvk::fixtures::vad_model(512));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->frame_size(), 512u);
    const std::vector<float> at(512, 0.3f), above(512, 0.31f);
    // Taken as a baseline, so the check below counts just the two resets made here.
    const int resets = tvk::fixtures::vad_knobs().resets;
    // 0.3 lies exactly on the threshold and is not speech, unlike the lightweight detector, where
    // a score on the threshold counts.
    EXPECT_FALSE(v->push_frame(at)->is_speech());
    // Without this the next window would score 1000.31 and pass as speech whatever the threshold.
    v->reset();
    EXPECT_TRUE(v->push_frame(above)->is_speech());
    v->reset();
    EXPECT_EQ(tvk::fixtures::vad_knobs().resets, resets + 2);
    // The samples are negative, but their mean absolute value is 0.25. The second window adds
    // 1000, which shows that one bulk call carries state from window to window.
    EXPECT_EQ(*v->frame_probabilities(std::vector<float>(1024, -0.25f)), (std::vector<float>{0.25f, 1000.25f}));
}

TEST_F(StandIn, TheFrameSizeIsTheModels) {
    auto v = load(tvk::fixtures::vad_model(256));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->frame_size(), 256u);
    // 512 samples are two whole frames here, which the bulk call would take, but push_frame wants
    // exactly one.
    EXPECT_EQ(v->push_frame(std::vector<float>(512, 0.0f)).error(), "expected 256 samples, got 512");
    EXPECT_EQ(v->frame_probabilities(std::vector<float>(768, 0.5f))->size(), 3u);
}

TEST_F(StandIn, EngineFailuresAreErrorsOfTheCall) {
    auto v = load(tvk::fixtures::vad_model(512));
    ASSERT_TRUE(v);
    // The test does not put this back, yet the second call succeeds, so the planted status holds
    // for a single feed.
    tvk::fixtures::vad_knobs().process_status = TALEVERK_STATUS_BACKEND_ERROR;
    auto failed = v->frame_probabilities(std::vector<float>(512, 0.1f));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "backend error: vad stream feed: backend error (status 8)");
    EXPECT_TRUE(v->frame_probabilities(std::vector<float>(512, 0.1f))) << "the detector stays usable";
}

TEST_F(StandIn, AModelWithoutVoiceActivityIsRefused) {
    std::string error;
    EXPECT_FALSE(load(tvk::fixtures::test_model(), &error));
    EXPECT_EQ(error,
              "Failed to create SileroVad: Model does not support VAD: unsupported role: vad info: model does not "
              "serve the requested role (status 20)");
    // A model of the right kind but with a window of 0 is refused at load, before a frame size of
    // 0 can reach a caller. Only the start of the message is fixed here.
    EXPECT_FALSE(load(tvk::fixtures::vad_model(0), &error));
    EXPECT_TRUE(error.starts_with("Failed to create SileroVad: ")) << error;
}

// ---- Silero on the real weights -----------------------------------------

namespace {

std::filesystem::path setup_resources() { return VOKRA_SETUP_RESOURCES; }

bool have_real_silero() {
    return std::filesystem::exists(setup_resources() / vad::kSileroModelResource);
}

std::unique_ptr<vad::VoiceActivityDetector> real_silero() {
    auto d = vad::SileroVad::load(vad::resource_dir_lookup(setup_resources()), vad::VadBackend::Silero);
    // gtest evaluates the streamed text only when the check fails. That matters, since error() may
    // not be called on a result that holds a value.
    EXPECT_TRUE(d) << d.error();
    return d ? std::move(*d) : nullptr;
}

}  // namespace

TEST(SileroVad, LoadFailuresCarryTheirCause) {
    // A lookup that fails gets a message of its own, apart from the two below, where the path is
    // found but the model cannot be loaded.
    auto unresolved = vad::SileroVad::load([](std::string_view) -> std::expected<std::filesystem::path, std::string> {
        return std::unexpected(std::string("no resource folder"));
    }, vad::VadBackend::Silero);
    EXPECT_EQ(unresolved.error(), "Failed to resolve VAD path: no resource folder");

    test::TempDir dir;
    auto missing = vad::SileroVad::load(vad::resource_dir_lookup(dir.path()), vad::VadBackend::Silero);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to create SileroVad: Failed to load VAD model: ")) << missing.error();
    // The status number tells an absent file from an unreadable one, so the test looks for it as
    // well as the prefix.
    EXPECT_NE(missing.error().find("(status 3)"), std::string::npos) << missing.error();

    std::filesystem::create_directories(dir.path() / "resources/models");
    ASSERT_TRUE(platform::write_private_file(dir.path() / vad::kSileroModelResource, "not a model"));
    auto garbage = vad::SileroVad::load(vad::resource_dir_lookup(dir.path()), vad::VadBackend::Silero);
    ASSERT_FALSE(garbage);
    EXPECT_TRUE(garbage.error().starts_with("Failed to create SileroVad: Failed to load VAD model: ")) << garbage.error();

    // The lightweight backend needs no file.
    auto light = vad::SileroVad::load(vad::resource_dir_lookup(dir.path()), vad::VadBackend::Builtin);
    // The folder still holds the broken model file, so success shows that this backend does not
    // read it.
    ASSERT_TRUE(light);
    EXPECT_EQ((*light)->frame_size(), 256u);
}

TEST(SileroVad, RefusesWrongLengthsAndNonFiniteSamples) {
    if (!have_real_silero()) GTEST_SKIP() << "tools/setup.sh writes the Silero GGUF file";
    auto v = real_silero();
    ASSERT_TRUE(v);
    ASSERT_EQ(v->frame_size(), 512u);
    std::vector<float> f(1024, 0.0f);
    // The length is checked before the samples reach the engine; the message has the same form as
    // the lightweight detector's.
    EXPECT_EQ(v->push_frame(std::span(f).first(511)).error(), "expected 512 samples, got 511");
    EXPECT_EQ(v->frame_probabilities(std::span(f).first(1000)).error(),
              "expected whole 512-sample frames, got 1000 samples");
    EXPECT_TRUE(v->frame_probabilities({})->empty());
    // Sample 700 is in the second frame. Here the engine finds the bad value, so the error starts
    // with its own text, unlike the lightweight detector's.
    f[700] = std::numeric_limits<float>::quiet_NaN();
    auto nan = v->frame_probabilities(f);
    ASSERT_FALSE(nan);
    EXPECT_EQ(nan.error().find("invalid argument: vad stream feed: "), 0u) << nan.error();
    EXPECT_EQ(v->frame_probabilities(std::span(f).first(512))->size(), 1u);  // still usable
}

TEST(SileroVad, FramesPushedOneByOneMatchOneFeedAndResetStartsOver) {
    if (!have_real_silero()) GTEST_SKIP() << "tools/setup.sh writes the Silero GGUF file";
    const auto& c = test::speech::shared();
    ASSERT_TRUE(c) << "espeak-ng or sox failed";
    const auto audio = std::span(c->samples).first(512 * 300);
    // Two instances, since the model carries state from frame to frame and both must start from
    // nothing.
    auto bulk = real_silero(), single = real_silero();
    ASSERT_TRUE(bulk && single);
    const std::vector<float> probs = *bulk->frame_probabilities(audio);
    ASSERT_EQ(probs.size(), 300u);
    std::size_t speech = 0;
    for (std::size_t i = 0; i < 300; ++i) {
        const auto frame = audio.subspan(i * 512, 512);
        auto answer = single->push_frame(frame);
        ASSERT_TRUE(answer) << answer.error();
        // Each pushed answer must agree with the bulk probability for the same index, with a
        // strict comparison as in the detector.
        EXPECT_EQ(answer->is_speech(), probs[i] > vad::SileroVad::kThreshold) << i << ": " << probs[i];
        if (answer->is_speech()) {
            // Compares addresses: a speech answer is a view of the caller's samples, not a copy,
            // so the caller must keep them alive while using it.
            EXPECT_EQ(answer->samples.data(), frame.data());
        }
        speech += answer->is_speech();
    }
    // These bounds make sure that the 300 frames hold both kinds. Otherwise the loop above could
    // pass with one and the same answer throughout.
    EXPECT_GT(speech, 50u);
    EXPECT_LT(speech, 250u);
    single->reset();
    // One detector scored frame by frame, is reset and then scores the start in bulk. The results
    // must come back close to the first ones, with a small tolerance.
    const std::vector<float> again = *single->frame_probabilities(audio.first(512 * 60));
    for (std::size_t i = 0; i < again.size(); ++i) EXPECT_NEAR(again[i], probs[i], 1e-5) << i;
}

TEST(LightweightVad, TellsSpeechFromTheSilences) {
    // Faint noise throughout; each sentence mostly speech, no frame of a pause
    // (50 ms away from its edges) speech.
    const auto& c = test::speech::shared();
    ASSERT_TRUE(c) << "espeak-ng or sox failed";
    vad::LightweightVad v;
    // Rounds the length down to whole frames, as the bulk call refuses a remainder.
    const std::vector<float> scores = *v.frame_probabilities(std::span(c->samples).first(c->samples.size() / 256 * 256));
    // Counts only frames that lie wholly inside the range: the first index is rounded up and the
    // last frame must end by to. From 1000 the index is 1255 / 256 = 4, a frame starting at 1024.
    auto share = [&](std::size_t from, std::size_t to) {
        std::size_t frames = 0, speech = 0;
        for (std::size_t i = (from + 255) / 256; (i + 1) * 256 <= to && i < scores.size(); ++i) {
            ++frames;
            speech += scores[i] >= 0.5f;
        }
        return std::pair{speech, frames};
    };
    for (const auto& s : c->sentences) {
        const auto [speech, frames] = share(s.start, s.end);
        // At least half of the sentence's frames, written without a division so that a range with
        // no whole frame passes.
        EXPECT_GE(2 * speech, frames) << "sentence at " << s.start / 16000.0 << " s";
    }
    for (const auto& p : c->pauses()) {
        const auto [speech, frames] = share(p.start + 800, p.end - 800);
        // A single speech frame in a pause fails. The message gives the number of frames looked
        // at, so a failure can be judged against the pause's length.
        EXPECT_EQ(speech, 0u) << "pause at " << p.start / 16000.0 << " s, " << frames << " frames";
    }
}
