// Who spoke each line: the track labels, the windows of the detector's
// segments, the voice split over a scripted detector and extractor, and the
// sherpa-onnx binding on the real Silero detector.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <fstream>

#include "mote/mote_fixture.h"
#include "platform/base/private_file.h"
#include "sorvi/mote/talerskille/modeller.h"
#include "sorvi/mote/talerskille/separasjon.h"

namespace fs = std::filesystem;
using namespace sorvi::mote;
namespace ts = sorvi::mote::talerskille;

namespace {

// The text carries the only start time a line has, as minutes and seconds that are not folded into
// hours: line(3, 600) gives "[S0003 ~10:00] tekst". The id repeats the number inside the bracket,
// since results are looked up by id.
TranskriptLinje line(int n, int seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "[S%04d ~%02d:%02d] tekst", n, seconds / 60, seconds % 60);
    char id[8];
    std::snprintf(id, sizeof id, "S%04d", n);
    return {id, buf, "tekst"};
}

// Segments of non-zero runs of everything accepted, given out at the flush.
class RunDetector final : public ts::Detector {
public:
    // Accepting only gathers samples. No segment can be fetched until flush, so a caller that
    // skips the flush sees an empty queue.
    void accept(const float* s, std::size_t n) override { all_.insert(all_.end(), s, s + n); }
    // Walks the gathered samples once, skipping those under 0.01 and queueing each unbroken run of
    // louder ones. The test is on the absolute value, so a change of sign alone does not end a
    // run. The samples are kept afterwards, so a second flush would queue the same runs again.
    void flush() override {
        std::size_t i = 0;
        while (i < all_.size()) {
            if (std::abs(all_[i]) < 0.01f) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < all_.size() && std::abs(all_[j]) >= 0.01f) ++j;
            // The start is an index counted from the first accepted sample, not a time in seconds.
            queue_.push_back({std::int64_t(i), std::vector<float>(all_.begin() + i, all_.begin() + j)});
            i = j;
        }
    }
    std::optional<Segment> front() override {
        if (queue_.empty()) return std::nullopt;
        return queue_.front();
    }
    // Needs a non-empty queue, so front must have returned a segment first.
    void pop() override { queue_.erase(queue_.begin()); }
    // Public so that a test can queue a segment of an exact start and length without going through
    // accept and flush.
    std::vector<Segment> queue_;

private:
    std::vector<float> all_;
};

// The sign of a window's samples is its voice.
class SignExtractor final : public ts::Extractor {
public:
    std::size_t dim() const override { return 2; }
    // A positive sum gives (1, 0) and anything else, zero included, gives (0, 1). The two vectors
    // are at right angles, so the two voices are as clearly apart as a clustering step could wish.
    std::expected<std::optional<std::vector<float>>, std::string> embed(const float* s, std::size_t n) override {
        sizes.push_back(n);
        if (nan_next) return std::optional(std::vector<float>{NAN, 1.0f});
        double sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += s[i];
        return std::optional(sum > 0 ? std::vector<float>{1.0f, 0.0f} : std::vector<float>{0.0f, 1.0f});
    }
    // The length of each window in call order, noted before the NaN branch, so refused windows are
    // counted too.
    std::vector<std::size_t> sizes;
    bool nan_next = false;
};

}  // namespace

// Counts are in frames. The cases sit on both sides of the limits: 10 against 0 gets a label but 9
// does not, and 15 against 10 is enough of a lead while 14 against 10 is not. Frames equally loud
// on both tracks count for the others, as 0/0/40 shows.
TEST(MeetingSpeakers, ALineIsDecidedByItsLoudFramesOnEachTrack) {
    struct Case {
        std::size_t own, others, both;
        std::optional<std::string> label;
    };
    const std::vector<Case> cases = {
        {10, 10, 0, std::nullopt}, {15, 10, 0, "deg"},        {0, 10, 0, "andre"},
        {5, 4, 0, std::nullopt},   {0, 0, 40, "andre"},       {9, 0, 0, std::nullopt},
        {10, 0, 0, "deg"},         {14, 10, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.own << "/" << c.others << "/" << c.both);
        std::vector<float> mic(2000, 0.0f), sys(2000, 0.0f);
        std::size_t f = 0;
        for (std::size_t i = 0; i < c.own; ++i) mic[f++] = 0.5f;
        for (std::size_t i = 0; i < c.others; ++i) sys[f++] = 0.5f;
        // One running index serves the three loops, so own, others and shared frames lie one after
        // another and never overlap.
        for (std::size_t i = 0; i < c.both; ++i) mic[f] = sys[f] = 0.5f, ++f;
        // The second line ends the first at 30 seconds, which is frame 1000 at 480 samples a frame
        // and 16 kHz. All the loud frames therefore fall inside S0001.
        auto got = ts::label_lines(mic, sys, {line(1, 0), line(2, 30)});
        auto it = got.find("S0001");
        EXPECT_EQ(it == got.end() ? std::nullopt : std::optional(it->second), c.label);
    }
    // The last line runs to the end of the longer track; a line past both gets nothing.
    std::vector<float> mic(100, 0.0f), sys(1500, 0.0f);
    // Frames 1200 to 1499 are 36 to 45 seconds, beyond the end of the microphone track. S0002 gets
    // its label only if the longer track sets the end. S0003 starts at frame 20000, past both.
    for (std::size_t i = 1200; i < 1500; ++i) sys[i] = 0.5f;
    auto got = ts::label_lines(mic, sys, {line(1, 0), line(2, 30), line(3, 600)});
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"S0002", "andre"}}));
}

// Each part is added to sixty times the sum so far: 1:02:03 is (1 * 60 + 2) * 60 + 3 = 3723.
// Minutes above 59 are accepted, a part that is not a number counts as 0, and a missing stamp or
// closing bracket gives 0.
TEST(MeetingSpeakers, TheStartStampOfALineIsFoldedInSixties) {
    const std::vector<std::pair<std::string, double>> cases = {
        {"[S0001 ~01:02] x", 62.0}, {"[S0001 ~1:02:03] x", 3723.0}, {"[S0001] x", 0.0},
        {"[S0001 ~03:25 x", 0.0},   {"[S0001 ~ab:05] x", 5.0},      {"[S0001 ~90:00] x", 5400.0},
    };
    for (const auto& [text, t] : cases) EXPECT_DOUBLE_EQ(ts::line_start(text), t) << text;
}

TEST(MeetingSpeakers, ThresholdsAndLevelTracks) {
    EXPECT_FLOAT_EQ(jobb::activity_threshold({}), 0.008f);
    // The index is into the sorted levels: 0.0, 0.1, 0.2, 0.3, 0.4 has 0.1 at index 1.
    EXPECT_FLOAT_EQ(jobb::activity_threshold({0.1f, 0.0f, 0.2f, 0.3f, 0.4f}), 0.3f);  // 3 x the value at index 1
    // Three times 0.001 is 0.003, so the floor of 0.008 applies, as it does for an empty track.
    EXPECT_FLOAT_EQ(jobb::activity_threshold(std::vector<float>(10, 0.001f)), 0.008f);
    test::TempDir tmp{"i34-levels"};
    // 16384 of 32768 is a level of 0.5. The short last frame must read 0.5 as well, so its 40
    // samples may not be thinned out over a full 480.
    mote_test::write_samples(tmp.path() / "a.wav", std::vector<short>(1000, 16384));
    auto levels = jobb::read_levels(tmp.path() / "a.wav");
    ASSERT_TRUE(levels);
    ASSERT_EQ(levels->size(), 3u);  // 480 + 480 + 40
    for (float l : *levels) EXPECT_NEAR(l, 0.5f, 1e-6f);
    EXPECT_FALSE(jobb::read_levels(tmp.path() / "missing.wav"));
}

// A long segment is split into equal parts instead of full windows and a remainder: 49,600 samples
// become two of 24,800, not 48,000 and a scrap of 1,600 too short to tell a voice from.
TEST(MeetingSpeakers, SegmentsAreCutIntoWindowsOfAtMostThreeSeconds) {
    struct Case {
        std::size_t samples;
        std::vector<std::size_t> windows;
    };
    const std::vector<Case> cases = {
        {46'400, {46'400}},                  // 2.9 s
        {49'600, {24'800, 24'800}},          // 3.1 s: two of 1.55 s
        {144'000, {48'000, 48'000, 48'000}},  // 9 s
        {0, {}},
    };
    for (const auto& c : cases) {
        RunDetector det;
        // Start 32,000 at 16 kHz is 2.0 seconds, which shows that window times are counted from
        // the start of the recording and not of the segment.
        det.queue_.push_back({32'000, std::vector<float>(c.samples, 0.5f)});
        SignExtractor ex;
        std::vector<ts::klynge::Window> windows;
        std::vector<std::vector<float>> embeddings;
        ASSERT_TRUE(ts::embed_segments(ex, windows, embeddings, det));
        EXPECT_EQ(ex.sizes, c.windows) << c.samples;
        // The two lists are parallel: the embedding at an index belongs to the window at that
        // index.
        EXPECT_EQ(windows.size(), embeddings.size());
        if (!windows.empty()) {
            EXPECT_DOUBLE_EQ(windows.front().start, 2.0);
            EXPECT_DOUBLE_EQ(windows.back().end, 2.0 + double(c.samples) / 16000.0);
        }
        // The call must pop what it has read, the empty segment included.
        EXPECT_FALSE(det.front());
    }
    // A window whose embedding is not finite is dropped.
    RunDetector det;
    det.queue_.push_back({0, std::vector<float>(16'000, 0.5f)});
    SignExtractor ex;
    ex.nan_next = true;
    std::vector<ts::klynge::Window> windows;
    std::vector<std::vector<float>> embeddings;
    // A dropped window is not an error; the call still succeeds.
    ASSERT_TRUE(ts::embed_segments(ex, windows, embeddings, det));
    EXPECT_TRUE(windows.empty());
}

namespace {

// Runs the whole labelling job on real sound files in a temporary folder, with the scripted
// detector and extractor in place of the models.
struct Split : mote_test::MeetingFolder {
    bool andre_talere = true;
    void SetUp() override {
        MeetingFolder::SetUp();
        // The setting is read from the fixture at each call, so a test can change andre_talere
        // after SetUp.
        app.settings = [this] {
            MoteStartSettings s;
            s.andre_talere = andre_talere;
            return s;
        };
        // Each request makes a new detector, so samples from one meeting cannot leak into the
        // next. The model path is ignored.
        ts::set_engines({[](const fs::path&) -> std::expected<std::unique_ptr<ts::Detector>, std::string> {
                             return std::make_unique<RunDetector>();
                         },
                         [](const fs::path&) -> std::expected<std::unique_ptr<ts::Extractor>, std::string> {
                             return std::make_unique<SignExtractor>();
                         }});
    }
    // Engines and model table are set through free functions and outlive the fixture, so they are
    // reset here to keep later tests unaffected.
    void TearDown() override {
        ts::set_engines({});
        ts::set_model_table({});
    }
    void models_on_disk() {
        auto folder = tmp.path() / "models" / "talerskille";
        fs::create_directories(folder);
        std::ofstream(folder / ts::kVadFile) << "vad";
        std::ofstream(folder / ts::kEmbeddingFile) << "emb";
        ts::set_model_table({{std::string(ts::kVadFile), "", "", 3}, {std::string(ts::kEmbeddingFile), "", "", 3}});
    }
    // Ten seconds of the user, then fifteen of each of two voices (half a
    // second apart) on the system track.
    fs::path meeting_of_three() {
        auto d = put(mote_test::meeting("20261216-120000-aaaa"));
        // 656,000 samples are 41 seconds, and 9830 is a level of about 0.3. The second voice is
        // the negative one, as SignExtractor tells voices by sign. The silence from 25 to 25.5
        // seconds is needed because RunDetector would otherwise join both voices into one run.
        std::vector<short> mic(656'000, 0), sys(656'000, 0);
        for (std::size_t i = 0; i < 160'000; ++i) mic[i] = 9830;
        for (std::size_t i = 160'000; i < 400'000; ++i) sys[i] = 9830;
        for (std::size_t i = 408'000; i < 656'000; ++i) sys[i] = -9830;
        mote_test::write_samples(d / lagring::kMicTrack, mic);
        mote_test::write_samples(d / lagring::kSystemTrack, sys);
        return d;
    }
    // Gives nullopt both when the file is absent and when its JSON does not fit the type.
    std::optional<ts::TalerFil> speaker_file(const fs::path& d) {
        auto text = platform::read_file(d / lagring::kSpeakersFile);
        if (!text) return std::nullopt;
        auto v = strict_json::parse(*text);
        auto f = strict_json::read<ts::TalerFil>(*v);
        return f ? std::optional(*f) : std::nullopt;
    }
    // The starts at 0, 10 and 25 seconds match the changes of speaker in meeting_of_three.
    const std::vector<TranskriptLinje> lines = {line(1, 0), line(2, 10), line(3, 25)};
};

}  // namespace

TEST_F(Split, TwoVoicesOnTheSystemTrackWriteVersionTwo) {
    models_on_disk();
    auto d = meeting_of_three();
    ASSERT_TRUE(jobb::label_speakers(app, d, lines));
    auto f = speaker_file(d);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, (ts::TalerFil{2, {{"S0001", "deg"}, {"S0002", "andre-1"}, {"S0003", "andre-2"}}, 2}));
    // Compares the exact text as well, which pins the key names and their order.
    EXPECT_EQ(*platform::read_file(d / lagring::kSpeakersFile),
              R"({"versjon":2,"segmenter":{"S0001":"deg","S0002":"andre-1","S0003":"andre-2"},"andre":2})");
}

TEST_F(Split, WithoutTheSettingTheModelsOrASecondVoiceTheTrackLabelsStay) {
    const ts::TalerFil v1{1, {{"S0001", "deg"}, {"S0002", "andre"}, {"S0003", "andre"}}, 0};
    {
        SCOPED_TRACE("setting off");
        models_on_disk();
        // The models are in place, so the setting alone must hold back the split.
        andre_talere = false;
        auto d = meeting_of_three();
        ASSERT_TRUE(jobb::label_speakers(app, d, lines));
        EXPECT_EQ(speaker_file(d), v1);
        // The next block uses the same meeting name, and an old speaker file would let it pass
        // without any work done.
        fs::remove_all(d);
    }
    {
        SCOPED_TRACE("models missing");
        andre_talere = true;
        fs::remove_all(tmp.path() / "models");
        auto d = meeting_of_three();
        ASSERT_TRUE(jobb::label_speakers(app, d, lines));
        EXPECT_EQ(speaker_file(d), v1);
        fs::remove_all(d);
    }
    {
        SCOPED_TRACE("one voice");
        // Puts back the models removed above, so that the single voice is the only reason left for
        // version 1.
        models_on_disk();
        auto d = put(mote_test::meeting("20261216-120000-bbbb"));
        std::vector<short> mic(656'000, 0), sys(656'000, 0);
        for (std::size_t i = 0; i < 160'000; ++i) mic[i] = 9830;
        // One unbroken positive run: its windows all get the embedding (1, 0), and a single voice
        // keeps the plain "andre" without a number.
        for (std::size_t i = 160'000; i < 656'000; ++i) sys[i] = 9830;
        mote_test::write_samples(d / lagring::kMicTrack, mic);
        mote_test::write_samples(d / lagring::kSystemTrack, sys);
        ASSERT_TRUE(jobb::label_speakers(app, d, lines));
        EXPECT_EQ(speaker_file(d), v1);
    }
    {
        SCOPED_TRACE("no track");
        auto d = put(mote_test::meeting("20261216-120000-cccc"));
        // With neither track there is nothing to label, so the job reports failure and writes no
        // file.
        EXPECT_FALSE(jobb::label_speakers(app, d, lines));
        EXPECT_FALSE(fs::exists(d / lagring::kSpeakersFile));
    }
}

TEST_F(Split, AnExtractorThatCannotBeMadeLeavesTheTrackLabels) {
    models_on_disk();
    ts::set_engines({{}, [](const fs::path&) -> std::expected<std::unique_ptr<ts::Extractor>, std::string> {
                         return std::unexpected(std::string("embedding"));
                     }});
    auto d = meeting_of_three();
    // The voice split is an extra: its failure does not fail the job, and the labels from the
    // tracks are still written.
    ASSERT_TRUE(jobb::label_speakers(app, d, lines));
    EXPECT_EQ(speaker_file(d)->versjon, 1u);
}

TEST(MeetingSpeakersSherpa, TheDetectorLoadsTheRealSileroAndABadModelFailsCleanly) {
    EXPECT_TRUE(ts::sherpa_detector(VOKRA_SILERO_ONNX));
    test::TempDir tmp{"i34-sherpa"};
    // The file exists but is no model, so this reaches the loading itself, while missing.onnx
    // below covers an absent file. Both must come back as the same short error value.
    std::ofstream(tmp.path() / "bad.onnx") << "not a model";
    auto ex = ts::sherpa_extractor(tmp.path() / "bad.onnx");
    ASSERT_FALSE(ex);
    EXPECT_EQ(ex.error(), "embedding");
    EXPECT_EQ(ts::sherpa_extractor(tmp.path() / "missing.onnx").error(), "embedding");
    auto vad = ts::sherpa_detector(tmp.path() / "bad.onnx");
    ASSERT_FALSE(vad);
    EXPECT_EQ(vad.error(), "vad");
}
