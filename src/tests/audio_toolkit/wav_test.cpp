// WAV files of the recordings: the sample conversion, the format, the mode,
// the sample-count check and failed writes.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>

#include "../temp_dir.h"
#include "audio_toolkit/audio/utils.h"
#include "platform/base/private_file.h"
#include "platform/testing/log_capture.h"
#include "recordings/take_spool.h"
#include "sorvi/mote/opptak.h"

namespace fs = std::filesystem;
namespace utils = audio_toolkit::audio::utils;
using platform::FaultyFileLayer;

namespace {

// Both fields start out zero or empty, so a file that cannot be opened reads back as rate 0, no
// channels and no samples, and fails the comparisons that follow.
struct Read {
    SF_INFO info{};
    std::vector<short> samples;
};

// Returns the default Read when libsndfile cannot open the path. The buffer is sized in frames
// while sf_read_short counts single samples; the two agree for mono, which is what the writers
// here are expected to produce.
Read read_back(const fs::path& p) {
    Read r;
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &r.info);
    if (f == nullptr) return r;
    r.samples.resize(static_cast<std::size_t>(r.info.frames));
    sf_read_short(f, r.samples.data(), r.info.frames);
    sf_close(f);
    return r;
}

// Counts whatever lies directly in the folder, hidden names included, so a leftover temporary file
// shows up under any name.
std::size_t entries(const fs::path& d) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
}

// The mask drops the file-type bits and keeps the nine permission bits. A file that cannot be
// examined gives 0, which matches none of the modes expected below.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

}  // namespace

// Every writer of recordings converts alike: the file of a finished
// recording, a take written while it records, a meeting's track.
TEST(WavFile, SamplesAreScaledTruncatedAndSaturatedByEveryWriter) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();
    // The factor is 32767 and the fraction is cut off towards zero: 0.5 gives 16383.5 and so
    // 16383, and -0.999999 gives -32766. Only what passes the range is clamped, so -1.0 stays
    // -32767 while -1.00004 reaches -32768. NaN becomes 0.
    const std::vector<std::pair<float, short>> table = {
        {1.0f, 32767},     {-1.0f, -32767}, {-1.5f, -32768},  {2.0f, 32767},      {0.5f, 16383},
        {-0.5f, -16383},   {0.0f, 0},       {3.0e-5f, 0},     {-3.0e-5f, 0},      {1e-40f, 0},
        {kNaN, 0},         {kInf, 32767},   {-kInf, -32768},  {0.25f, 8191},      {-0.999999f, -32766},
        {6.2e-5f, 2},      {-6.2e-5f, -2},  {1e30f, 32767},   {-1e30f, -32768},   {-1.00004f, -32768},
    };
    std::vector<float> in;
    for (auto [f, s] : table) in.push_back(f);
    // The conversion alone is checked first, so a wrong value in a file further down can be told
    // from a wrong conversion.
    for (auto [f, s] : table) EXPECT_EQ(utils::to_pcm16(f), s) << f;
    test::TempDir dir;
    using Writer = std::function<fs::path(const fs::path& folder)>;
    // Each writer puts the same samples into the given folder and returns the path of its file.
    // The name serves both as the trace text and as the folder's name, so it must be unique.
    const std::vector<std::pair<std::string, Writer>> writers = {
        {"a finished recording",
         [&](const fs::path& folder) {
             const fs::path p = folder / "take.wav";
             EXPECT_TRUE(utils::write_wav_file(p, in));
             return p;
         }},
        {"a take while it records",
         [&](const fs::path& folder) {
             recordings::TakeSpool spool([folder] { return std::optional(folder); });
             auto sink = spool.begin();
             // The 20 samples arrive as 7 and then 13, so the take must join separate deliveries
             // without losing or repeating any.
             sink(std::span(in).first(7));
             sink(std::span(in).subspan(7));
             auto take = spool.finish();
             EXPECT_TRUE(take && take->complete);
             // Without a take the path is empty; read_back then returns no samples and the size
             // check fails the test.
             return take ? take->path : fs::path();
         }},
        {"a meeting's track",
         [&](const fs::path& folder) {
             const fs::path p = folder / "mic.wav";
             auto w = sorvi::mote::opptak::create_wav(p);
             EXPECT_TRUE(w);
             if (w) {
                 EXPECT_TRUE(sorvi::mote::opptak::write_samples(*w, in));
                 // The track is finished before its path goes back, because the caller reads the
                 // file at once.
                 sorvi::mote::opptak::finish_wav(*w);
             }
             return p;
         }},
    };
    for (const auto& [name, write] : writers) {
        SCOPED_TRACE(name);
        const fs::path folder = dir.path() / name;
        fs::create_directories(folder);
        const Read r = read_back(write(folder));
        EXPECT_EQ(r.info.samplerate, 16000);
        EXPECT_EQ(r.info.channels, 1);
        EXPECT_EQ(r.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        // The loop below indexes the samples by table position, so a short file has to end the
        // test here.
        ASSERT_EQ(r.samples.size(), table.size());
        for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(r.samples[i], table[i].second) << table[i].first;
    }
}

TEST(WavFile, AnEmptyTakeIsAValidFile) {
    test::TempDir dir;
    const fs::path p = dir.path() / "empty.wav";
    ASSERT_TRUE(utils::write_wav_file(p, {}));
    // A PCM WAV header takes 44 bytes: 12 for RIFF, 24 for the format chunk and 8 for the data
    // chunk's head.
    EXPECT_EQ(fs::file_size(p), 44u);
    const Read r = read_back(p);
    EXPECT_EQ(r.info.samplerate, 16000);
    EXPECT_EQ(r.info.frames, 0);
    EXPECT_TRUE(utils::verify_wav_sample_count(p, 0));
}

TEST(WavFile, SampleCountIsVerified) {
    test::TempDir dir;
    const fs::path p = dir.path() / "count.wav";
    std::vector<float> s(20000);  // more than one write buffer
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::sin(static_cast<float>(i) * 0.01f);
    ASSERT_TRUE(utils::write_wav_file(p, s));
    EXPECT_TRUE(utils::verify_wav_sample_count(p, 20000));
    // One more than was written, so even the smallest difference must be refused, with the
    // expected count named before the one found.
    auto wrong = utils::verify_wav_sample_count(p, 20001);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "WAV sample count mismatch: expected 20001, got 20000");
    EXPECT_EQ(read_back(p).samples[1000], utils::to_pcm16(s[1000]));

    // Zero is expected on purpose: a file that is missing or is no WAV must be an error and not
    // pass for an empty recording.
    EXPECT_FALSE(utils::verify_wav_sample_count(dir.path() / "missing.wav", 0));
    ASSERT_TRUE(platform::write_private_file(dir.path() / "text.wav", "not a wav file at all"));
    EXPECT_FALSE(utils::verify_wav_sample_count(dir.path() / "text.wav", 0));
}

TEST(WavFile, ReplacesAFileWithWiderRightsAsOwnerOnly) {
    test::TempDir dir;
    const fs::path p = dir.path() / "wide.wav";
    ASSERT_TRUE(platform::write_private_file(p, "an older file"));
    // This sets the mode directly, without the umask taking bits away; the check after it makes
    // sure the file really starts out wide.
    fs::permissions(p, fs::perms(0666));
    ASSERT_EQ(mode_of(p), 0666u);
    ASSERT_TRUE(utils::write_wav_file(p, std::vector<float>(100, 0.1f)));
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_TRUE(utils::verify_wav_sample_count(p, 100));
    ASSERT_TRUE(utils::write_wav_file(dir.path() / "new.wav", std::vector<float>(5, 0.1f)));
    EXPECT_EQ(mode_of(dir.path() / "new.wav"), 0600u);
}

TEST(WavFile, AFailedWriteLeavesNoPartialFile) {
    // The nth call of the given step fails with err. Failing the third write rather than the first
    // means that some of the data has already gone out.
    struct Case {
        FaultyFileLayer::Step step;
        int nth, err;
    } cases[] = {
        {FaultyFileLayer::Step::open, 1, EACCES}, {FaultyFileLayer::Step::write, 1, ENOSPC},
        {FaultyFileLayer::Step::write, 3, ENOSPC}, {FaultyFileLayer::Step::fsync, 1, EIO},
        {FaultyFileLayer::Step::close, 1, EIO},    {FaultyFileLayer::Step::rename, 1, EXDEV},
    };
    const std::vector<float> samples(16000, 0.25f);  // several write buffers
    for (bool existing : {false, true}) {
        for (const Case& c : cases) {
            test::TempDir dir;
            const fs::path p = dir.path() / "orvik-1.wav";
            if (existing) {
                // Written without the faulty layer, and with 10 samples against the new 16000, so
                // the count shows which of the two files is there.
                ASSERT_TRUE(utils::write_wav_file(p, std::vector<float>(10, -0.5f)));
            }
            // A fresh layer for each case, so no fault or call count carries over from the one
            // before.
            FaultyFileLayer layer;
            layer.fail(c.step, c.nth, c.err);
            platform::testing::LogCapture logs;
            auto r = utils::write_wav_file(p, samples, &layer);
            ASSERT_FALSE(r) << static_cast<int>(c.step) << " #" << c.nth;
            // The system's text for the injected code shows that the error reported is the one
            // that occurred.
            EXPECT_NE(r.error().find(std::strerror(c.err)), std::string::npos) << r.error();
            EXPECT_FALSE(logs.has("Saved WAV file"));
            EXPECT_EQ(entries(dir.path()), existing ? 1u : 0u) << "no temporary file stays";
            if (existing) {
                EXPECT_TRUE(utils::verify_wav_sample_count(p, 10)) << "the old take is kept whole";
            }
        }
    }
}

TEST(WavFile, ShortWritesStillGiveTheWholeFile) {
    test::TempDir dir;
    FaultyFileLayer layer;
    // The 9000 samples make 18000 bytes, so the writer has to go on after a partial write until
    // everything is out.
    layer.set_short_write(1000);
    std::vector<float> s(9000);
    // A ramp from -1.0 to 0.99 that repeats every 200 samples, so that lost or repeated bytes
    // would move the values.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i % 200) / 100.0f - 1.0f;
    platform::testing::LogCapture logs;
    ASSERT_TRUE(utils::write_wav_file(dir.path() / "a.wav", s, &layer));
    EXPECT_TRUE(logs.has("Saved WAV file: " + (dir.path() / "a.wav").string()));
    const Read r = read_back(dir.path() / "a.wav");
    ASSERT_EQ(r.samples.size(), s.size());
    // The step of 997 is no multiple of 200, so each sample checked lies at a different point of
    // the ramp.
    for (std::size_t i = 0; i < s.size(); i += 997) EXPECT_EQ(r.samples[i], utils::to_pcm16(s[i]));
}
