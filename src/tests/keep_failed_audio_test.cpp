// Keeping a failed dictation's audio for a later retry.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/log_capture.h"
#include "sorvi/privacy_settings/keep_failed_audio.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
namespace utils = audio_toolkit::audio::utils;
using platform::testing::LogCapture;
using sorvi::privacy_settings::keep_failed_audio;

namespace {

// Runs keep_failed_audio in temporary folders and checks the name it returns, the files left on
// disk and the log. Its flag says whether a WAV already exists: true moves that file, false writes
// the samples. samples() builds a ramp from -0.5 to 0.49 that repeats every 100 values; the tests
// tell recordings apart by length, not by sound. ShortWriter replaces the usual writer so that the
// count check after writing fails.
auto samples(std::size_t n) {
    auto v = std::make_shared<std::vector<float>>(n);
    for (std::size_t i = 0; i < n; ++i) (*v)[i] = float(i % 100) / 100.0f - 0.5f;
    return std::shared_ptr<const std::vector<float>>(v);
}

// Writes one sample fewer than it is given.
struct ShortWriter : utils::WavFiles {
    std::expected<void, std::string> write(const fs::path& p, std::span<const float> s) override {
        // The write itself succeeds, so only a later count can notice the loss. The span must hold
        // at least one sample, as size() - 1 wraps round on an empty one.
        return utils::write_wav_file(p, s.first(s.size() - 1));
    }
};

TEST(KeepFailedAudio, KeptNames) {
    struct Case {
        const char* in;
        const char* out;
    };
    // One trailing lower-case ".wav" is cut before "-venter.wav" is added: "x.wav.wav" keeps its
    // first ending, "a.WAV" keeps all of its name, and ".wav" leaves an empty stem.
    for (auto c : {Case{"orvik-123.wav", "orvik-123-venter.wav"}, Case{"orvik-123", "orvik-123-venter.wav"},
                   Case{"a.WAV", "a.WAV-venter.wav"}, Case{"wav", "wav-venter.wav"}, Case{".wav", "-venter.wav"},
                   Case{"x.wav.wav", "x.wav-venter.wav"}}) {
        EXPECT_EQ(sorvi::privacy_settings::kept_name(c.in), c.out) << c.in;
    }
}

TEST(KeepFailedAudio, AnExistingWavIsMovedNotWritten) {
    test::TempDir dir;
    ASSERT_TRUE(utils::write_wav_file(dir.path() / "orvik-1.wav", *samples(160)));
    // 999 samples in memory against 160 on disk: the count in the kept file shows which of the two
    // was used.
    auto kept = keep_failed_audio(dir.path(), "orvik-1.wav", samples(999), true);
    ASSERT_EQ(kept, "orvik-1-venter.wav");
    EXPECT_FALSE(fs::exists(dir.path() / "orvik-1.wav"));
    EXPECT_TRUE(utils::verify_wav_sample_count(dir.path() / *kept, 160)) << "the moved file, not the samples";
}

TEST(KeepFailedAudio, SamplesAreWrittenAndCounted) {
    test::TempDir dir;
    auto kept = keep_failed_audio(dir.path(), "orvik-2", samples(16000), false);
    ASSERT_EQ(kept, "orvik-2-venter.wav");
    EXPECT_TRUE(utils::verify_wav_sample_count(dir.path() / *kept, 16000));
    // The count must match exactly; being one off is an error that names both numbers.
    auto wrong = utils::verify_wav_sample_count(dir.path() / *kept, 15999);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "WAV sample count mismatch: expected 15999, got 16000");
}

TEST(KeepFailedAudio, FailuresLogRemoveTheTargetAndReturnNothing) {
    test::TempDir dir;
    // Must be in place before the first call, since the loop at the end counts the records of
    // every failure in this test.
    LogCapture logs;
    ShortWriter short_writer;
    EXPECT_EQ(keep_failed_audio(dir.path(), "orvik-3.wav", samples(100), false, short_writer), std::nullopt);
    // ShortWriter did leave a file with 99 samples here, so its absence means it was removed after
    // the failed count.
    EXPECT_FALSE(fs::exists(dir.path() / "orvik-3-venter.wav"));
    EXPECT_TRUE(logs.has("Could not keep a failed dictation's audio on disk: WAV sample count mismatch: "
                         "expected 100, got 99"));

    // The WAV said to exist is missing: the move fails.
    EXPECT_EQ(keep_failed_audio(dir.path(), "gone.wav", samples(10), true), std::nullopt);
    EXPECT_FALSE(fs::exists(dir.path() / "gone-venter.wav"));

    // The folder is missing: the write fails.
    EXPECT_EQ(keep_failed_audio(dir.path() / "missing", "orvik-4.wav", samples(10), false), std::nullopt);

    // A name that leaves the folder is refused and touches nothing outside it.
    fs::create_directory(dir.path() / "rec");
    // The file really exists, so a move that followed the name would have worked; the refusal
    // can't be put down to a missing source.
    std::ofstream(dir.path() / "outside.wav") << "x";
    EXPECT_EQ(keep_failed_audio(dir.path() / "rec", "../outside.wav", samples(10), true), std::nullopt);
    EXPECT_TRUE(fs::exists(dir.path() / "outside.wav"));
    // "../outside.wav" would have been kept under this name, one level above "rec".
    EXPECT_FALSE(fs::exists(dir.path() / "outside-venter.wav"));

    int logged = 0;
    for (const auto& r : logs.all()) {
        if (r.target == "orvik_app_lib::audio_toolkit::audio::utils") continue;  // the WAV writer's own records
        // starts_with gives a bool, which adds 1 or 0.
        logged += r.text.starts_with("Could not keep a failed dictation's audio on disk: ");
        EXPECT_EQ(r.target, "orvik_app_lib::sorvi::privacy_settings");
        EXPECT_EQ(r.level, platform::log::Level::error);
    }
    // One record for each failure: the short write, the missing WAV, the missing folder and the
    // name that leaves the folder.
    EXPECT_EQ(logged, 4);
}

}  // namespace
