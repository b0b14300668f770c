// Audio-file decoding on fixtures made at test time with libsndfile, ffmpeg
// and sox: rates, channels, containers, damage and the refusals.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <numeric>

#include "../temp_dir.h"
#include "audio_toolkit/audio/decode.h"
#include "audio_toolkit/audio/utils.h"
#include "platform/base/private_file.h"
#include "platform/testing/log_capture.h"

namespace fs = std::filesystem;
using audio_toolkit::audio::decode::decode_audio_file;

namespace {

// Writes interleaved float frames as a WAV file of the given rate, channels and subtype.
void write_wav(const fs::path& p, int rate, int channels, const std::vector<float>& interleaved,
               int subtype = SF_FORMAT_FLOAT) {
    // In write mode libsndfile takes the rate, channel count and format from this struct, so all
    // three must be set before sf_open. The float default subtype stores the test values
    // unrounded.
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | subtype;
    // gtest's fatal assertions need a function returning void, which is why the helper returns
    // nothing. With a null handle, sf_strerror reports the last failed open.
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // sf_writef_float counts frames, not floats: 96,000 interleaved stereo values are 48,000
    // frames. The vector's size must be a multiple of the channel count.
    sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
    sf_close(f);
}

// True only on exit status zero, so a tool that isn't installed fails the calling assertion.
// Callers put paths in single quotes, which a path containing such a quote would break.
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Squares are summed in double to keep rounding small over tens of thousands of samples. An empty
// span gives 0 instead of dividing by zero.
float rms(std::span<const float> s) {
    double sum = 0;
    for (float v : s) sum += double{v} * v;
    return s.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(s.size())));
}

// 44.1 kHz stereo, both channels one 0.5 sine, 3 s, as MP3.
void write_tone_mp3(const fs::path& dir, const std::string& name) {
    std::vector<float> s;
    for (int i = 0; i < 44100 * 3; ++i) {
        const auto v = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 44100.0));
        s.insert(s.end(), {v, v});
    }
    write_wav(dir / "tone.wav", 44100, 2, s);
    ASSERT_TRUE(run("ffmpeg -y -i '" + (dir / "tone.wav").string() + "' -c:a libmp3lame -b:a 128k '" +
                    (dir / name).string() + "'"));
}

struct DecodeAudioFile : ::testing::Test {
    test::TempDir dir;
    fs::path at(const std::string& name) const { return dir.path() / name; }
};

// A sine's RMS is its amplitude over the square root of two, here about 0.354. Averaging two equal
// channels leaves it unchanged.
constexpr float kToneRms = 0.5f / static_cast<float>(M_SQRT2);

}  // namespace

TEST_F(DecodeAudioFile, SixteenKilohertzMonoComesBackSampleForSample) {
    // The peak stays within 0.8, so nothing clips. The extra 0.1 on every seventh sample makes
    // jumps that smoothing or a shift by one sample would disturb.
    std::vector<float> s(16000 * 2);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = 0.7f * static_cast<float>(std::sin(static_cast<double>(i) * 0.013)) + (i % 7 == 0 ? 0.1f : 0.0f);
    ASSERT_TRUE(audio_toolkit::audio::utils::write_wav_file(at("take.wav"), s));
    platform::testing::LogCapture logs;
    const auto got = decode_audio_file(at("take.wav"));
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), s.size());
    // The expected value is the sample rounded to 16 bits. Dividing by 32768, a power of two, is
    // exact in float, so equality needs no tolerance.
    for (std::size_t i = 0; i < s.size(); ++i)
        ASSERT_EQ((*got)[i], audio_toolkit::audio::utils::to_pcm16(s[i]) / 32768.0f) << i;
    EXPECT_TRUE(logs.has("Decoded 2.0s of audio at 16000 Hz from " + at("take.wav").string()));
}

TEST_F(DecodeAudioFile, StereoIsTheMeanOfItsChannelsBeforeResampling) {
    // One second at 48 kHz: left = -right gives silence; left 0.5 with right 0 gives 0.25.
    std::vector<float> opposite, offset;
    for (int i = 0; i < 48000; ++i) {
        const float x = 0.8f * static_cast<float>(std::sin(i * 0.05));
        opposite.insert(opposite.end(), {x, -x});
        offset.insert(offset.end(), {0.5f, 0.0f});
    }
    write_wav(at("opposite.wav"), 48000, 2, opposite);
    write_wav(at("offset.wav"), 48000, 2, offset);
    const auto silent = decode_audio_file(at("opposite.wav"));
    ASSERT_TRUE(silent) << silent.error();
    EXPECT_EQ(silent->size(), 16000u);
    // x and -x cancel exactly, and filtering zeros yields zeros, so exact comparison is sound
    // here.
    EXPECT_EQ(rms(*silent), 0.0f);
    const auto level = decode_audio_file(at("offset.wav"));
    ASSERT_TRUE(level) << level.error();
    ASSERT_EQ(level->size(), 16000u);
    // The first and last 1,000 samples are left out because a resampling filter can ripple where
    // the constant level starts and stops.
    for (std::size_t i = 1000; i < 15000; i += 250) EXPECT_NEAR((*level)[i], 0.25f, 1e-3f) << i;
}

TEST_F(DecodeAudioFile, ResampledLengthIsTheCeilingAndTimingIsKept) {
    struct Case {
        int rate;
        // The wanted length is frames * 16000 / rate, rounded up: 1,000 frames at 44.1 kHz give
        // 362.8, so 363, while 48,000 at 48 kHz divide evenly into 16,000.
        std::size_t frames, want;
    } cases[] = {{44100, 1000, 363}, {48000, 48000, 16000}, {22050, 22050 * 3 + 7, 48006}, {8000, 8001, 16002},
                 {44100, 44100 * 2, 32000}};
    for (const Case& c : cases) {
        // An impulse in the middle stays in the middle.
        std::vector<float> s(c.frames, 0.0f);
        s[c.frames / 2] = 0.9f;
        // Both 44.1 kHz cases use the same file name; the second overwrites the first, which has
        // already been decoded by then.
        const fs::path p = at("r" + std::to_string(c.rate) + ".wav");
        write_wav(p, c.rate, 1, s);
        const auto got = decode_audio_file(p);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->size(), c.want) << c.rate << " Hz, " << c.frames;
        // The peak is sought by magnitude, since a resampled impulse has ripples of both signs
        // around it.
        const auto peak = static_cast<std::size_t>(
            std::max_element(got->begin(), got->end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); }) -
            got->begin());
        // The integer division matches the index where the impulse was placed: frame 500 at 44.1
        // kHz should land near sample 181.4.
        const double want_peak = static_cast<double>(c.frames / 2) * 16000.0 / c.rate;
        EXPECT_NEAR(static_cast<double>(peak), want_peak, 1.0) << c.rate << " Hz";
    }
}

TEST_F(DecodeAudioFile, CompressedFilesAndContainers) {
    write_tone_mp3(dir.path(), "tone.mp3");
    // The map order puts video first, so the decoder has to pick the audio stream by kind, not
    // take stream zero.
    ASSERT_TRUE(run("ffmpeg -y -f lavfi -i testsrc=size=64x64:rate=10:duration=2 -f lavfi -i "
                    "sine=frequency=440:duration=2:sample_rate=44100 -map 0:v -map 1:a -c:v mpeg4 -c:a aac '" +
                    at("clip.mp4").string() + "'"));
    ASSERT_TRUE(run("ffmpeg -y -f lavfi -i testsrc=size=64x64:rate=10:duration=1 -c:v mpeg4 '" +
                    at("silent.mp4").string() + "'"));
    ASSERT_TRUE(run("sox -n -r 16000 -c 1 -b 16 '" + at("sox.ogg").string() + "' synth 1.5 sine 300 vol 0.5"));

    const auto mp3 = decode_audio_file(at("tone.mp3"));
    ASSERT_TRUE(mp3) << mp3.error();
    EXPECT_NEAR(static_cast<double>(mp3->size()), 48000.0, 1200.0);  // the encoder's padding at most
    // Measures from 0.5 s to 2.5 s, away from encoder padding and the tone's edges.
    EXPECT_NEAR(rms(std::span(*mp3).subspan(8000, 32000)), kToneRms, 0.03f);

    const auto mp4 = decode_audio_file(at("clip.mp4"));
    ASSERT_TRUE(mp4) << mp4.error();
    EXPECT_NEAR(static_cast<double>(mp4->size()), 32000.0, 800.0) << "the audio track behind the video track";
    // ffmpeg's sine source has an amplitude of one eighth, hence 0.125. The window runs from 0.25
    // s to 1.75 s.
    EXPECT_NEAR(rms(std::span(*mp4).subspan(4000, 24000)), 0.125f / static_cast<float>(M_SQRT2), 0.01f);

    EXPECT_EQ(decode_audio_file(at("silent.mp4")).error(), "The file has no audio track");

    const auto ogg = decode_audio_file(at("sox.ogg"));
    ASSERT_TRUE(ogg) << ogg.error();
    EXPECT_NEAR(static_cast<double>(ogg->size()), 24000.0, 400.0);
}

TEST_F(DecodeAudioFile, ADamagedFrameIsSkippedWithOneWarning) {
    write_tone_mp3(dir.path(), "tone.mp3");
    auto bytes = *platform::read_file(at("tone.mp3"));
    // The side information of a frame in the middle, overwritten.
    std::vector<std::size_t> frames;
    // 0xFF 0xFB begins an MPEG-1 Layer III header without checksum. The casts matter where char is
    // signed, as 0xFF would then compare as -1.
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
        if (static_cast<unsigned char>(bytes[i]) == 0xFF && static_cast<unsigned char>(bytes[i + 1]) == 0xFB)
            frames.push_back(i);
    ASSERT_GT(frames.size(), 50u);
    const std::size_t f = frames[frames.size() / 2];
    // Starting at byte 4 leaves the frame header intact, so the frame is still found but cannot be
    // decoded. The 32 bytes are the side information's length for stereo.
    for (std::size_t k = 4; k < 36; ++k) bytes[f + k] = static_cast<char>(0xFF);
    ASSERT_TRUE(platform::write_private_file(at("damaged.mp3"), bytes));

    const auto whole = decode_audio_file(at("tone.mp3"));
    ASSERT_TRUE(whole);
    platform::testing::LogCapture logs;
    // The skipped frame must shorten the result by about 418 samples, so it is dropped, not
    // replaced by silence.
    const auto damaged = decode_audio_file(at("damaged.mp3"));
    ASSERT_TRUE(damaged) << damaged.error();
    EXPECT_EQ(logs.count("Skipping an undecodable packet: "), 1);
    // One MP3 frame is 1,152 samples at 44.1 kHz.
    EXPECT_NEAR(static_cast<double>(whole->size() - damaged->size()), 1152.0 * 16000.0 / 44100.0, 2.0);
}

TEST_F(DecodeAudioFile, Refusals) {
    // A valid WAV header with no samples opens normally, so it gets a different message from the
    // zero-byte file below.
    ASSERT_TRUE(audio_toolkit::audio::utils::write_wav_file(at("header.wav"), {}));
    ASSERT_TRUE(platform::write_private_file(at("tekst.mp3"), "Dette er ikke lyd, bare tekst i en fil.\n"));
    ASSERT_TRUE(platform::write_private_file(at("empty.mp3"), ""));
    // Two MP3 streams at different rates, one after the other.
    ASSERT_TRUE(run("ffmpeg -y -f lavfi -i sine=duration=1:sample_rate=44100 -c:a libmp3lame '" +
                    at("a.mp3").string() + "'"));
    ASSERT_TRUE(run("ffmpeg -y -f lavfi -i sine=duration=1:sample_rate=24000 -c:a libmp3lame '" +
                    at("b.mp3").string() + "'"));
    // MP3 has no file-wide header, so joining the bytes gives one readable stream whose rate
    // switches from 44.1 to 24 kHz.
    ASSERT_TRUE(platform::write_private_file(at("both.mp3"), *platform::read_file(at("a.mp3")) +
                                                                 *platform::read_file(at("b.mp3"))));

    EXPECT_EQ(decode_audio_file(at("header.wav")).error(), "The file has no audio");
    const auto text = decode_audio_file(at("tekst.mp3"));
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("Not a supported audio or video file: ")) << text.error();
    // The message must go on after the prefix, giving some reason.
    EXPECT_GT(text.error().size(), std::string("Not a supported audio or video file: ").size());
    EXPECT_TRUE(decode_audio_file(at("empty.mp3")).error().starts_with("Not a supported audio or video file: "));
    EXPECT_EQ(decode_audio_file(at("missing.wav")).error(),
              "Failed to open " + at("missing.wav").string() + ": No such file or directory");
    // The whole file is refused, even though its first second could be decoded.
    EXPECT_EQ(decode_audio_file(at("both.mp3")).error(), "The file's sample rate changes partway through");
}
