// The microphone sinks: readiness, the level meter, the detector's filter,
// the only-zeros flag, and the meeting sink's mute.
#include <gtest/gtest.h>

#include <cmath>

#include "audio_toolkit/audio/sink.h"
#include "audio_toolkit/planted_vad.h"
#include "audio_toolkit/vad/smoothed.h"
#include "platform/testing/log_capture.h"

namespace {

using audio_toolkit::audio::AudioSink;
using audio_toolkit::audio::LevelMeter;
using audio_toolkit::audio::MeetingMicSink;
using audio_toolkit::audio::VadHandle;

// Samples are spaced for 16 kHz, the rate the meter's bands are worked out for.
std::vector<float> sine(double hz, std::size_t n, float amp = 1.0f) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = amp * static_cast<float>(std::sin(2 * M_PI * hz * i / 16000.0));
    return s;
}

TEST(LevelMeter, BandsRunFrom400To4000HzWideningQuadratically) {
    // Pairs of first bin and the bin after the last. A bin is 16000 / 512 = 31.25 Hz wide, and
    // edge i lies at 400 + 3600 * (i / 16)^2 Hz, rounded down to a bin: edge 0 is 12.8 and gives
    // 12, edge 8 is 1300 Hz or 41.6 and gives 41, edge 16 is 128.
    const LevelMeter::Bands want{{{12, 13}, {13, 14}, {14, 16}, {16, 20}, {20, 24}, {24, 29}, {29, 34}, {34, 41},
                                  {41, 49}, {49, 57}, {57, 67}, {67, 77}, {77, 88}, {88, 101}, {101, 114}, {114, 128}}};
    EXPECT_EQ(LevelMeter().bands(), want);
}

TEST(LevelMeter, SpeaksEvery528SamplesOnceItHas512) {
    LevelMeter m;
    EXPECT_FALSE(m.push(std::vector<float>(511, 0.1f))) << "fewer than 512 samples give nothing";
    LevelMeter cadence;
    std::vector<int> gave;
    for (int chunk = 1; chunk <= 23; ++chunk)
        if (cadence.push(std::vector<float>(480, 0.1f))) gave.push_back(chunk);
    // Levels fall due at multiples of 528 samples. Chunk 11 ends at 5280, exactly the tenth
    // multiple; chunk 12 ends at 5760, short of 5808, and so gives nothing. The same happens at
    // chunk 23.
    EXPECT_EQ(gave, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}));
}

TEST(LevelMeter, SilenceIsZeroAndAToneLightsItsBand) {
    LevelMeter flat;
    auto silent = flat.push(std::vector<float>(528, 0.25f));  // all equal: nothing after the mean is removed
    ASSERT_TRUE(silent);
    for (float v : *silent) EXPECT_EQ(v, 0.0f);
    LevelMeter tone;
    auto levels = tone.push(sine(1000, 528));
    ASSERT_TRUE(levels);
    // 1000 Hz falls on bin 32, which band 6 covers.
    EXPECT_EQ(std::max_element(levels->begin(), levels->end()) - levels->begin(), 6) << "bins 29 to 33 hold 1 kHz";
    for (float v : *levels) EXPECT_TRUE(v >= 0.0f && v <= 1.0f);
}

// A detector that says speech for every frame.
VadHandle speech_detector(std::size_t frame = 512) {
    auto inner = std::make_unique<test::planted::PlantedDetector>(frame);
    // The 15 comes back as normal_hangover_frames in the result of finish, which a test below
    // checks.
    return VadHandle{std::make_unique<audio_toolkit::vad::SmoothedVad>(std::move(inner), 450, 450, 60), 15, 52};
}

TEST(AudioSink, SignalsReadinessOnceAndKeepsTheRealFrames) {
    auto [tx, rx] = platform::make_channel<audio_toolkit::audio::Ready>();
    std::vector<float> passed;
    int level_vectors = 0;
    AudioSink sink(std::nullopt, 0, [&](std::vector<float>) { ++level_vectors; },
                   [&](std::span<const float> s) { passed.insert(passed.end(), s.begin(), s.end()); }, tx);
    // Drops the test's own sender, so the sink's copy is the one left on the channel.
    tx.reset();
    std::vector<float> chunk(512, 0.5f);
    sink.on_chunk(chunk, 512, 1);
    sink.on_chunk(chunk, 512, 1);
    std::vector<float> last(512, 0.0f);
    std::fill(last.begin(), last.begin() + 100, 0.25f);
    sink.on_chunk(last, 100, 1);  // the zero-padded last chunk
    EXPECT_TRUE(rx.try_recv());
    EXPECT_FALSE(rx.try_recv()) << "exactly one readiness message";
    auto done = sink.finish();
    // Two full chunks and the 100 real frames of the third; its 412 padding zeros are left out.
    EXPECT_EQ(done.samples.size(), 1124u) << "only real frames without a detector";
    EXPECT_EQ(passed, done.samples);
    EXPECT_FALSE(done.only_zeros);
    // The first chunk ends at 512, below the 528 the meter waits for; 1024 passes that mark and
    // 1124 passes the next, 1056.
    EXPECT_EQ(level_vectors, 2);  // at 1024 and 1124 samples
}

TEST(AudioSink, OnlyZerosMeansMoreThanHalfASecondOfExactZeros) {
    struct Case {
        std::size_t samples;
        float value;
        bool only_zeros;
    };
    // 8000 samples are half a second at 16 kHz and already raise the flag, while 7999 do not. One
    // value other than zero, however small, rules it out.
    for (const Case& c : {Case{8000, 0.0f, true}, Case{7999, 0.0f, false}, Case{16000, 1e-9f, false}}) {
        AudioSink sink(std::nullopt, 0, {}, {}, std::nullopt);
        std::vector<float> chunk(c.samples, c.value);
        sink.on_chunk(chunk, c.samples, 1);
        EXPECT_EQ(sink.finish().only_zeros, c.only_zeros) << c.samples;
    }
}

TEST(AudioSink, TheDetectorDecidesWhatIsKept) {
    platform::testing::LogCapture logs;
    {
        int passed = 0, levels = 0;
        AudioSink sink(speech_detector(), 1, [&](std::vector<float>) { ++levels; },
                       [&](std::span<const float>) { ++passed; }, std::nullopt);
        // The planted detector takes its verdict from the sample values, so 0.1 is noise and 0.9
        // is speech.
        const auto noise = test::planted::audio({{512 * 10, 0.1f}});
        for (std::size_t at = 0; at < noise.size(); at += 512)
            sink.on_chunk(std::span<const float>(noise).subspan(at, 512), 512, 1);
        auto done = sink.finish();
        EXPECT_TRUE(done.samples.empty());
        EXPECT_EQ(passed, 0) << "noise never reaches the samples callback";
        EXPECT_GT(levels, 0) << "while the meter runs";
        ASSERT_TRUE(done.vad);
        EXPECT_TRUE(logs.has("VAD at stop: withheld tail "));
    }
    {
        int first_stored = 0;
        AudioSink sink(speech_detector(), 2, {}, {}, std::nullopt, [&] { ++first_stored; });
        // Ten loud samples and then padding, to show what becomes of a short last chunk when a
        // detector is there.
        std::vector<float> last(512, 0.0f);
        std::fill(last.begin(), last.begin() + 10, 0.9f);
        const auto speech = test::planted::audio({{512 * 3, 0.9f}});
        for (std::size_t at = 0; at < speech.size(); at += 512)
            sink.on_chunk(std::span<const float>(speech).subspan(at, 512), 512, 1);
        sink.on_chunk(last, 10, 1);
        auto done = sink.finish();
        // The detector needs whole frames, so the 502 zeros are kept too: 2048 samples, where a
        // sink without a detector would keep 1546.
        EXPECT_EQ(done.samples.size(), 4u * 512) << "the whole padded chunk went through the detector";
        // Four frames are stored but the callback runs for the first of them alone.
        EXPECT_EQ(first_stored, 1);
        ASSERT_TRUE(done.vad);
        EXPECT_EQ(done.vad->normal_hangover_frames, 15u);
    }
}

TEST(MeetingMicSink, MutedWhileTheMeetingIsMutedADictationRecordsOrJustEnded) {
    struct Case {
        bool meeting_muted, recording;
        std::uint64_t end, now;
        bool muted;
    };
    // After a dictation ends the mute lasts another 400: with an end of 1000 it still holds at
    // 1399 and is gone at 1400. An end of 0 means that none has ended, so a clock of 10 is not
    // taken for 10 after an end.
    const Case cases[] = {
        {false, false, 0, 5000, false},  {true, false, 0, 5000, true},     {false, true, 0, 5000, true},
        {false, false, 1000, 1399, true}, {false, false, 1000, 1400, false}, {false, false, 0, 10, false},
    };
    for (const Case& c : cases) {
        // Starts out empty, so a sink that never calls back fails the comparison as well.
        std::optional<bool> got;
        std::size_t got_n = 0;
        MeetingMicSink sink([&](std::span<const float> s, bool m) { got = m; got_n = s.size(); },
                            {[&] { return c.meeting_muted; }, [&] { return c.recording; }, [&] { return c.end; },
                             [&] { return c.now; }});
        std::vector<float> chunk(480, 0.1f);
        sink.on_chunk(chunk, 300, 1);
        EXPECT_EQ(got, c.muted) << c.end << " " << c.now;
        // The callback gets the 300 real frames and not the whole chunk of 480.
        EXPECT_EQ(got_n, 300u);
    }
}

}  // namespace
