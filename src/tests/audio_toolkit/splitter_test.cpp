// The dictation splitter: where a piece ends (rule tables over planted
// probabilities), what a cut piece carries, and the real Silero model on
// Norwegian speech with known pauses.
#include <gtest/gtest.h>

#include "audio_toolkit/chunking.h"
#include "audio_toolkit/vad/silero.h"
#include "planted_vad.h"
#include "platform/testing/log_capture.h"
#include "speech_fixture.h"

namespace chunking = audio_toolkit::chunking;
namespace vad = audio_toolkit::vad;
using chunking::DictationPiece;
using chunking::DictationSplitter;
using test::planted::kSecond;

namespace {

// The planted lengths in the two rule tables are whole multiples of this, so no planted change
// falls inside a frame. A frame picked as a cut or hint is reported by its middle, which is why
// expected positions end in 80: the frame at 184000 gives 184080.
constexpr std::size_t kFrame = 160;  // 10 ms: positions to the frame in the tables

using Cut = std::optional<std::pair<std::size_t, std::size_t>>;

// A splitter that has seen `audio` and scored all of it.
DictationSplitter scored(const std::vector<float>& audio, bool final = false) {
    DictationSplitter s(test::planted::factory(kFrame));
    s.push(audio);
    // This call does the scoring as well as giving the count, so it must stay even where the check
    // is not wanted. The count equals the audio's length because the tables use whole frames.
    EXPECT_EQ(*s.frame_samples(final), audio.size());
    return s;
}

// Pieces in the order they were cut, then what the splitter still held at the stop. Together they
// must give back the input sample for sample, which joined() lets the tests check.
struct Dictation {
    std::vector<DictationPiece> pieces;
    std::vector<float> rest;  // the flow's closing piece
};

// Drives the splitter as the dictation flow does: after each block, and once
// more at the stop.
Dictation dictate(DictationSplitter& s, std::span<const float> audio, std::size_t block) {
    // The lambda below repeats the search until it finds no cut. Each split_pieces call moves
    // piece_start on, so the next search looks at what is left. The cut's first value is an
    // absolute position in the dictation, the second the pause's length in samples, which
    // split_pieces hands on to the next piece.
    Dictation d;
    auto cut_all = [&](std::size_t covered, bool at_end) {
        while (auto cut = s.merge_speech_runs(covered, at_end)) d.pieces.push_back(s.split_pieces(cut->first, covered, cut->second));
    };
    for (std::size_t at = 0; at < audio.size(); at += block) {
        s.push(audio.subspan(at, std::min(block, audio.size() - at)));
        // Nothing is scored while less than 4 s (64000 samples) is waiting. After a failure blocks
        // are only pushed, so the rest gathers in the buffer.
        if (s.failed || s.total - s.piece_start < 64000) continue;
        auto covered = s.frame_samples(false);
        if (!covered) {
            // No cut is tried for this block. By now the splitter counts as failed, so the test
            // above stops the later blocks from scoring again and the failure is logged once.
            s.log_vad_failure(covered.error());
            continue;
        }
        cut_all(*covered, false);
    }
    // The closing pass is left out after a failure, and also when no detector was ever made and
    // under 4 s is waiting, so a short dictation makes none. Once there is a detector, even a
    // short remainder is scored. The cuts then run up to s.total rather than the count of scored
    // samples, so a last partial frame is part of the range.
    if (!s.failed && !(!s.vad.detector && s.total - s.piece_start < 64000)) {
        if (auto covered = s.frame_samples(true); !covered)
            s.log_vad_failure(covered.error());
        else
            cut_all(s.total, true);
    }
    // Holds the samples from piece_start on: the tail after the last cut, or the whole remainder
    // after a failure.
    d.rest = s.buffer;
    return d;
}

// Leaves out each piece's context, since those samples repeat the end of the piece before and
// would be counted twice.
std::vector<float> joined(const Dictation& d) {
    std::vector<float> all;
    for (const auto& p : d.pieces) all.insert(all.end(), p.samples.begin(), p.samples.end());
    all.insert(all.end(), d.rest.begin(), d.rest.end());
    return all;
}

constexpr float kSpeech = 0.9f, kQuiet = 0.0f;

}  // namespace

TEST(DictationSplitter, WhereAPieceEnds) {
    constexpr std::size_t S = kSecond;
    struct Case {
        const char* what;
        std::vector<float> audio;
        bool at_end;
        // The end of the piece and the length of the pause it falls in, both in samples; nullopt
        // when the splitter should wait for more audio. A length of 0 marks a forced cut.
        Cut want;
    };
    // Speech spans are widened by 480 samples (30 ms) on each side. So 6560 quiet samples leave a
    // pause of 5600, and its middle is 76800 + 3280 = 80080. The rows around a limit differ by a
    // single frame: 96000 + 4960 + 107040 is exactly 208000 (13 s) and gives no cut, while 107200
    // at the end makes 208160 and does. In the trailing pause row speech ends at 96480 and the
    // audio at 128480, so the pause is 32000 long with its middle at 112480.
    const Case cases[] = {
        // 410 ms of silence are 350 ms between the widened spans.
        {"a 350 ms pause 5 s in, 2 s before the end: its middle",
         test::planted::audio({{76800, kSpeech}, {6560, kQuiet}, {32000, kSpeech}}), false,
         std::pair{std::size_t{80080}, std::size_t{5600}}},
        {"the same pause under 1 s before the end: not yet",
         test::planted::audio({{76800, kSpeech}, {6560, kQuiet}, {12000, kSpeech}}), false, std::nullopt},
        {"a 250 ms pause is no cut at 13 s",
         test::planted::audio({{96000, kSpeech}, {4960, kQuiet}, {107040, kSpeech}}), false, std::nullopt},
        {"but the longest pause past 13 s",
         test::planted::audio({{96000, kSpeech}, {4960, kQuiet}, {107200, kSpeech}}), false,
         std::pair{std::size_t{98480}, std::size_t{4000}}},
        {"and past 12 s at the end",
         test::planted::audio({{96000, kSpeech}, {4960, kQuiet}, {91200, kSpeech}}), true,
         std::pair{std::size_t{98480}, std::size_t{4000}}},
        {"no cut at 12 s at the end", test::planted::audio({{192000, kSpeech}}), true, std::nullopt},
        {"forced past 12 s at the end", test::planted::audio({{192160, kSpeech}}), true,
         std::pair{std::size_t{192000}, std::size_t{0}}},
        {"no cut at 13 s before the end", test::planted::audio({{208000, kSpeech}}), false, std::nullopt},
        {"forced past 13 s: at exactly 12 s", test::planted::audio({{224000, kSpeech}}), false,
         std::pair{std::size_t{192000}, std::size_t{0}}},
        {"a pause 2.5 s in is no cut",
         test::planted::audio({{32000, kSpeech}, {16960, kQuiet}, {175040, kSpeech}}), false,
         std::pair{std::size_t{192000}, std::size_t{0}}},
        {"forced: the latest of the lowest frames between 9 and 12 s",
         test::planted::audio({{160000, kSpeech}, {160, 0.45f}, {15840, kSpeech}, {160, 0.3f}, {7840, kSpeech},
                               {160, 0.3f}, {39840, kSpeech}}),
         false, std::pair{std::size_t{184080}, std::size_t{0}}},
        {"speech stopping 6 s in, the end 2 s after the widened span: the trailing pause",
         test::planted::audio({{96000, kSpeech}, {32480, kQuiet}}), true,
         std::pair{std::size_t{112480}, std::size_t{32000}}},
        {"the same before the end: no cut yet",
         test::planted::audio({{96000, kSpeech}, {32480, kQuiet}}), false, std::nullopt},
    };
    for (const Case& c : cases) {
        // A fresh splitter for each row, since scores and piece_start carry over between calls.
        // Scoring and cutting must get the same at_end.
        DictationSplitter s = scored(c.audio, c.at_end);
        EXPECT_EQ(s.merge_speech_runs(c.audio.size(), c.at_end), c.want) << c.what;
    }
    // A pause at 12.2 s is never the cut: the forced cut stays within 12 s.
    const auto late = test::planted::audio({{191680, kSpeech}, {7360, kQuiet}, {24960, kSpeech}});
    // The widened pause runs from 192160 to 198560, 400 ms and long enough to cut at elsewhere,
    // but its middle at 195360 lies past 192000. With 224000 samples waiting a cut is due all the
    // same, so it is forced and has length 0.
    const auto cut = scored(late).merge_speech_runs(late.size(), false);
    ASSERT_TRUE(cut);
    EXPECT_LE(cut->first, 12 * S);
    EXPECT_EQ(cut->second, 0u);
}

TEST(DictationSplitter, APieceCarriesItsSpeechPausesAndContext) {
    // 0-3 s speech, 1.5 s pause, 4.5-9 s speech, 1 s silence; then 8 s of
    // speech with a single less speech-like frame at 13 s.
    const auto audio = test::planted::audio({{48000, kSpeech},
                                             {24000, kQuiet},
                                             {72000, kSpeech},
                                             {16000, kQuiet},
                                             {48000, kSpeech},
                                             {160, 0.6f},
                                             {79840, kSpeech}});
    DictationSplitter s = scored(audio);
    // Widened spans: [0, 48480), [71520, 144480), [159520, 288000).
    EXPECT_EQ(s.speech_in_range(0, 152000, audio.size()), 48480u + 72960u);
    // The third span starts at 159520, so a range up to 160000 takes in its first 480 samples.
    EXPECT_EQ(s.speech_in_range(0, 160000, audio.size()), 48480u + 72960u + 480u);
    EXPECT_EQ(s.speech_end_in_range(0, 152000, audio.size()), 144480u);
    EXPECT_EQ(s.speech_end_in_range(0, 160000, audio.size()), 160000u) << "the next span starts before the end";
    EXPECT_EQ(s.speech_end_in_range(0, 30000, audio.size()), 30000u) << "clipped to the range";
    // The range lies wholly in the gap between 48480 and 71520, so it holds no speech to end.
    EXPECT_EQ(s.speech_end_in_range(50000, 60000, audio.size()), std::nullopt)
        << "spans are found from the range's start on";
    // The middle of the gap, (48480 + 71520) / 2. The later gap has its middle at 152000, the very
    // end of this range, and so does not count.
    EXPECT_EQ(s.inner_pause(0, 152000, audio.size()), 60000u);
    // 80000 - 60000 leaves 20000 samples, short of the 32000 needed.
    EXPECT_EQ(s.inner_pause(0, 80000, audio.size()), std::nullopt) << "the middle must be 2 s from the end";
    EXPECT_EQ(s.inner_pause(50000, 152000, audio.size()), std::nullopt) << "a single span has no gap";

    // 152000 is the middle of the second gap. The 480 is the pause's length and does not show on
    // this piece: it comes out as 30 ms before the next one.
    const DictationPiece first = s.split_pieces(152000, audio.size(), 480);
    EXPECT_EQ(first.start, 0u);
    EXPECT_EQ(first.samples, std::vector<float>(audio.begin(), audio.begin() + 152000));
    EXPECT_TRUE(first.context.empty());
    EXPECT_EQ(first.pause_before_ms, 0u);
    EXPECT_TRUE(first.has_inner_pause);
    EXPECT_EQ(first.inner_pause_offset, 60000u);
    // The hint is for a piece without an inner pause, so at most one of the two offsets is set
    // here.
    EXPECT_FALSE(first.has_split_hint);
    EXPECT_EQ(first.speech_samples, 121440u);
    EXPECT_EQ(first.speech_end, 144480u);
    EXPECT_FALSE(first.replaces_last);
    EXPECT_EQ(s.piece_start, 152000u);
    EXPECT_EQ(s.pieces, 1u);
    EXPECT_EQ(s.pause_before_ms, 30u);

    // Covers the last 136000 samples. It touches one speech span, so there is no inner pause and
    // the hint is the 0.6 frame: its middle at 208080 less the start of 152000 gives 56080.
    const DictationPiece second = s.split_pieces(audio.size(), audio.size(), 0);
    EXPECT_EQ(second.start, 152000u);
    EXPECT_EQ(second.pause_before_ms, 30u);
    // The context is the 2 s just before the piece, 32000 samples that also belong to the first
    // piece.
    EXPECT_EQ(second.context, std::vector<float>(audio.begin() + 120000, audio.begin() + 152000));
    EXPECT_FALSE(second.has_inner_pause);
    ASSERT_TRUE(second.has_split_hint);
    EXPECT_EQ(second.split_hint_offset, 56080u);
    // The splitter keeps the start, pause and context of the piece it cut last, so after this call
    // they describe the second piece.
    EXPECT_EQ(s.previous_start, 152000u);
    EXPECT_EQ(s.previous_pause_before_ms, 30u);
    EXPECT_EQ(s.previous_context, second.context);
    EXPECT_TRUE(s.buffer.empty());
}

TEST(DictationSplitter, SplitHintTiesGoToTheMiddleThenTheEarlier) {
    struct Case {
        const char* what;
        std::vector<float> audio;
        std::optional<std::size_t> hint;
    };
    // In the first row the audio is 160000 long and the low frames start at 48000 and 112000,
    // 32000 either side of 80000. In the last row only 32000 to 64000 of 96000 samples may hold
    // the hint, so the 0.1 frame at 16000 loses to the 0.7 frame at 48000.
    const Case cases[] = {
        {"equal frames 2 s either side of the middle: the earlier",
         test::planted::audio({{48000, kSpeech}, {160, 0.7f}, {63840, kSpeech}, {160, 0.7f}, {47840, kSpeech}}),
         48080},
        {"the one nearer the middle",
         test::planted::audio({{48000, kSpeech}, {160, 0.7f}, {31840, kSpeech}, {160, 0.7f}, {79840, kSpeech}}),
         80080},
        {"a piece under 4 s has none", test::planted::audio({{63840, kSpeech}}), std::nullopt},
        {"a piece of 4 s has no frame 2 s from both ends",
         test::planted::audio({{16000, kSpeech}, {160, 0.1f}, {47840, kSpeech}}), std::nullopt},
        {"frames within 2 s of the ends do not count",
         test::planted::audio({{16000, kSpeech}, {160, 0.1f}, {31840, kSpeech}, {160, 0.7f}, {47840, kSpeech}}),
         48080},
    };
    for (const Case& c : cases) {
        DictationSplitter s = scored(c.audio);
        // Takes the whole audio as one piece. A dip of 160 samples is closed by the 480 of
        // widening on each side, so no row has an inner pause that would take the hint's place.
        const DictationPiece p = s.split_pieces(c.audio.size(), c.audio.size(), 0);
        EXPECT_EQ(p.has_split_hint ? std::optional(p.split_hint_offset) : std::nullopt, c.hint) << c.what;
    }
}

TEST(DictationSplitter, ADetectorFailureLeavesTheRestAsOnePiece) {
    platform::testing::LogCapture logs;
    int made = 0;
    // The factory counts its calls in made, which shows below that a failed detector is not asked
    // for again.
    DictationSplitter s(test::planted::failing_factory(&made));
    // The one-second pause is where a working detector would give a cut, so an empty list of
    // pieces comes from the failure.
    const auto audio = test::planted::audio({{10 * kSecond, kSpeech}, {kSecond, kQuiet}, {10 * kSecond, kSpeech}});
    // Blocks of 1600 reach 64000 samples after exactly 40 pushes, hence the 4.0s in the log line.
    const Dictation d = dictate(s, audio, 1600);
    EXPECT_TRUE(d.pieces.empty());
    EXPECT_EQ(d.rest, audio);
    EXPECT_TRUE(s.failed);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(logs.count("Voice activity detection failed at 4.0s; the rest of the dictation is one piece: "
                         "Failed to create SileroVad: no model"),
              1);
}

TEST(DictationSplitter, PlantedDictationCutsAtEachPause) {
    // Sentences of 5 s with pauses of 0.5 s: each piece ends in a pause.
    std::vector<float> audio;
    // Eight rounds of 88000 samples, 44 s in all.
    for (int i = 0; i < 8; ++i) {
        // The small addition, at most 96 * 4e-5 = 0.00384, makes neighbouring samples differ, so a
        // lost or repeated stretch shows when the pieces are joined. It is too small to blur 0.9
        // and 0.
        for (auto [n, p] : {std::pair{5 * kSecond, kSpeech}, std::pair{kSecond / 2, kQuiet}})
            for (std::size_t k = 0; k < n; ++k) audio.push_back(p + static_cast<float>(audio.size() % 97) * 4e-5f);
    }
    // 80000 is no multiple of 512, so here the edges of a pause fall inside frames, unlike in the
    // tables above.
    DictationSplitter s(test::planted::factory(512));
    const Dictation d = dictate(s, audio, 4096);
    ASSERT_GE(d.pieces.size(), 6u);
    for (const DictationPiece& p : d.pieces) {
        EXPECT_GE(p.samples.size(), 3 * kSecond);
        EXPECT_LE(p.samples.size(), 12 * kSecond);
        // A round is 80000 samples of speech, then 8000 of quiet. An end at 172000 gives 172000 %
        // 88000 = 84000, inside the quiet part.
        const std::size_t end_in_cycle = (p.start + p.samples.size()) % (5 * kSecond + kSecond / 2);
        EXPECT_GE(end_in_cycle, 5 * kSecond) << "ends in a pause";
    }
    EXPECT_EQ(joined(d), audio);
}

TEST(DictationSplitter, RealSileroCutsInsideKnownPauses) {
    const std::filesystem::path resources = VOKRA_SETUP_RESOURCES;
    if (!std::filesystem::exists(resources / vad::kSileroModelResource))
        GTEST_SKIP() << "tools/setup.sh writes the Silero GGUF file";
    const auto& c = test::speech::shared();
    ASSERT_TRUE(c) << "espeak-ng or sox failed";
    DictationSplitter s(vad::detector_factory(vad::resource_dir_lookup(resources), vad::VadBackend::Silero));
    const Dictation d = dictate(s, c->samples, 1024);
    EXPECT_FALSE(s.failed);
    ASSERT_GE(d.pieces.size(), c->samples.size() / (12 * kSecond));
    for (const DictationPiece& p : d.pieces) {
        const std::size_t end = p.start + p.samples.size();
        EXPECT_TRUE(c->in_pause(end)) << "cut at " << end / 16000.0 << " s";
        EXPECT_GE(p.samples.size(), 3 * kSecond) << p.start / 16000.0;
        EXPECT_LE(p.samples.size(), 12 * kSecond) << p.start / 16000.0;
        // speech_end counts from the piece's own start, not from the dictation's, so it cannot
        // pass the piece's length.
        EXPECT_LE(p.speech_end, p.samples.size());
        EXPECT_GT(p.speech_samples, kSecond);
    }
    EXPECT_EQ(joined(d), c->samples);
}
