// The speed test against the real recording manager (a planted detector, no
// microphone) and a scripted transcriber, on a clock that moves only when
// something sleeps or the transcriber plants a decode time.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <sstream>

#include <nlohmann/json.hpp>

#include "audio_toolkit/audio/utils.h"
#include "audio_toolkit/planted_vad.h"
#include "cli/headless.h"
#include "managers/audio/audio.h"
#include "platform/audio/scripted_host.h"
#include "recorder/backend/backend.h"
#include "settings/store.h"
#include "pcm_wav.h"
#include "settings_support.h"
#include "sorvi/speedtest/speedtest.h"

namespace {

using namespace std::chrono_literals;
using ordered = nlohmann::ordered_json;
namespace st = sorvi::speedtest;

// Simulated time that a sleep moves on by exactly its length.
class SleepClock final : public platform::Clock {
public:
    // Both clocks read the same counter, so steady and system time move together. It starts at one
    // hour, which leaves room to subtract an interval without going below zero.
    steady_time now() const override { return steady_time(at.load()); }
    system_time system_now() const override { return system_time(at.load()); }
    // Returns at once after moving the time on. The length is also added to slept, which advance()
    // leaves alone, so a test can tell time spent sleeping from planted load and decode time.
    void sleep_for(std::chrono::nanoseconds d) override {
        slept += d.count();
        at = at.load() + d;
    }
    void advance(std::chrono::nanoseconds d) { at = at.load() + d; }
    std::atomic<std::chrono::nanoseconds> at{std::chrono::hours(1)};
    std::atomic<std::int64_t> slept{0};
};

// Each take's text and decode time from a list; one take may fail.
class ScriptedTranscriber final : public actions::Transcriber {
public:
    // The decode times are used in turn and start again from the first when takes outnumber them.
    // The list must not be empty, because its size is the divisor in transcribe_take.
    ScriptedTranscriber(std::shared_ptr<SleepClock> clock, std::vector<double> decode_ms)
        : clock_(std::move(clock)), decode_ms_(std::move(decode_ms)) {}
    bool local_model_ready() override { return true; }
    void initiate_model_load() override {}
    std::expected<void, std::string> check_model_file() override { return {}; }
    std::optional<bool> selected_model_streams() override { return false; }
    void start_stream() override { ++streams; }
    std::expected<managers::transcription::TranscriptionResult, std::string> transcribe_take(
        std::vector<float> samples) override {
        // The index is the number of earlier takes, so fail_at counts from zero: 1 fails the
        // second take. A failing take is still listed in kept, but it returns before the clock
        // moves or a piece is collected.
        const std::size_t take = kept.size();
        kept.push_back(samples.size());
        if (fail_at && *fail_at == take) return std::unexpected(std::string("boom"));
        // The cast is needed because a fractional millisecond count does not convert implicitly to
        // whole nanoseconds.
        clock_->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double, std::milli>(decode_ms_.at(take % decode_ms_.size()))));
        // Each successful take adds one piece to the collector that SetUp enabled. The first test
        // expects one piece in each run, so pieces from earlier runs must not show up in later
        // ones.
        cli::collect_pieces({cli::PieceRecord{}});
        managers::transcription::TranscriptionResult r;
        r.raw_text = "hei  verden\nigjen";
        r.text = "Hei  verden\nigjen.";
        return r;
    }
    void stop_live_stream() override {}
    void unload_if_immediate(std::string_view) override {}

    std::vector<std::size_t> kept;
    std::optional<std::size_t> fail_at;
    int streams = 0;

private:
    std::shared_ptr<SleepClock> clock_;
    std::vector<double> decode_ms_;
};

// Gives the keys in document order. ordered_json keeps the order it parsed; the plain json type
// would sort the keys and hide a wrong order in the output.
std::vector<std::string> keys(const ordered& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
}

class SpeedTest : public settings_test::SettingsFixture {
protected:
    // RefusalsAndFailuresEachWriteTheirLine also calls this by hand for every case. It replaces
    // the recorder and the transcriber, but leaves the clock, the recorded calls and the planted
    // errors as they were.
    void SetUp() override {
        ASSERT_TRUE(settings::update_settings(run->host, [](settings::AppSettings& s) {
            s.extra_recording_buffer_ms = 0;
            s.selected_model = "planted-model";
        }));
        managers::audio::AudioDeps d;
        d.settings = &run->host;
        d.host = std::make_shared<platform::audio::ScriptedHost>(platform::audio::Script{});
        // The backend is built from d.host, so the host has to be set first.
        d.backend = orvik_recorder::backend::make_host_backend(d.host);
        d.make_detector = [](settings::VadBackend) -> audio_toolkit::vad::DetectorResult {
            return std::make_unique<test::planted::PlantedDetector>(256);
        };
        // The manager, the transcriber and the World share this one clock, so feeding, loading and
        // decoding all fall on a single timeline.
        d.clock = time;
        auto m = managers::audio::AudioRecordingManager::create(std::move(d), {});
        ASSERT_TRUE(m);
        recorder = *m;
        transcriber = std::make_shared<ScriptedTranscriber>(time, std::vector<double>{400, 500, 700});
        cli::enable_piece_collector();
    }

    // A 16 kHz mono file of speech for the planted detector.
    std::filesystem::path speech_wav(std::size_t samples, float level = 0.9f) {
        // The name carries the sample count but not the level. Two files of the same length in one
        // test would share a path, and the second would replace the first.
        const auto path = dir / ("speech-" + std::to_string(samples) + ".wav");
        // A fatal ASSERT does not compile in a function that returns a value, hence EXPECT here.
        EXPECT_TRUE(audio_toolkit::audio::utils::write_wav_file(path, std::vector<float>(samples, level)));
        return path;
    }

    // The callbacks capture the fixture and read its members when called, so a test may swap the
    // recorder or transcriber, or plant an error, at any point before go().
    st::World world() {
        st::World w;
        w.settings = [this] { return settings::get_settings(run->host); };
        w.load_model = [this](const std::string& id) -> std::expected<void, std::string> {
            loaded.push_back(id);
            // This advance is what shows up as load_ms 1234. It comes before the error check, so a
            // failed load takes time too.
            time->advance(1234ms);
            if (load_error) return std::unexpected(*load_error);
            return {};
        };
        w.prewarm = [this] { ++prewarms; };
        // Reports ready without moving the clock and notes the limit, so a test can check which
        // wait was asked for.
        w.wait_ready = [this](std::chrono::nanoseconds limit) {
            waited.push_back(limit);
            return true;
        };
        w.ensure_recorder = [this]() -> std::expected<void, std::string> {
            if (recorder_error) return std::unexpected(*recorder_error);
            return {};
        };
        w.recorder = [this] { return recorder; };
        w.transcriber = [this] { return transcriber; };
        w.bound_backend = [] { return std::optional<std::string>("cpu"); };
        w.paired = [] { return true; };
        w.clock = time;
        return w;
    }

    struct Outcome {
        int status;
        std::string out, err;
    };
    // Every call builds a new World and new streams, so the outcome holds the text of that call
    // alone, while counters in the fixture carry on from call to call.
    Outcome go(const st::Options& o) {
        std::ostringstream out, err;
        const int status = st::run(o, world(), out, err);
        return {status, out.str(), err.str()};
    }
    st::Options options(const std::filesystem::path& wav) {
        st::Options o;
        o.wav = wav;
        return o;
    }

    // Made with the fixture, before SetUp hands it out, and kept for the whole test. Its time is
    // not set back between cases.
    std::shared_ptr<SleepClock> time = std::make_shared<SleepClock>();
    std::shared_ptr<managers::audio::AudioRecordingManager> recorder;
    std::shared_ptr<ScriptedTranscriber> transcriber;
    std::vector<std::string> loaded;
    std::vector<std::chrono::nanoseconds> waited;
    int prewarms = 0;
    std::optional<std::string> load_error, recorder_error;
};

TEST_F(SpeedTest, ThreeRunsGiveTheSummaryLineWithItsKeysInByteOrder) {
    auto o = options(speech_wav(32000));
    o.repeat = 3;
    o.json = true;
    o.debug_pieces = true;
    o.pace = 4;
    o.model = "other-model";
    const auto r = go(o);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    // The first newline is also the last character. The line breaks inside the transcribed text do
    // not count against this, as JSON writes them as an escape.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    const auto j = ordered::parse(r.out);
    EXPECT_EQ(keys(j), (std::vector<std::string>{"bound_backend", "key_up_to_text_ms", "load_ms", "model", "p50_ms",
                                                 "pace", "paired", "runs"}));
    EXPECT_EQ(j["bound_backend"], "cpu");
    // These equal the planted decode times exactly, so nothing else may move the clock between
    // key-up and text.
    EXPECT_EQ(j["key_up_to_text_ms"], ordered::array({400.0, 500.0, 700.0}));
    EXPECT_EQ(j["p50_ms"], 500.0);
    EXPECT_EQ(j["load_ms"], 1234);
    // The comparison above would also accept 1234.0, since the library compares numbers across
    // types, so the integer form needs its own check.
    EXPECT_TRUE(j["load_ms"].is_number_integer());
    EXPECT_EQ(j["model"], "other-model");
    EXPECT_EQ(loaded, std::vector<std::string>{"other-model"}) << "loaded once for all runs";
    EXPECT_EQ(j["pace"], 4.0);
    EXPECT_EQ(j["paired"], true);
    ASSERT_EQ(j["runs"].size(), 3u);
    // The loop variable hides the fixture's own run inside this body. The file has 32000 samples,
    // which at 16 kHz is 2.0 s, and three words over 2.0 s give 1.5 words per second.
    for (const auto& run : j["runs"]) {
        EXPECT_EQ(keys(run), (std::vector<std::string>{"audio_s", "kept_s", "key_up_to_text_ms", "pieces", "raw",
                                                       "synthetic", "text", "words", "words_per_kept_s"}));
        EXPECT_EQ(run["audio_s"], 2.0);
        EXPECT_EQ(run["kept_s"], 2.0);
        EXPECT_EQ(run["synthetic"], true);
        EXPECT_EQ(run["raw"], "hei  verden\nigjen");
        EXPECT_EQ(run["text"], "Hei  verden\nigjen.");
        EXPECT_EQ(run["words"], 3) << "several spaces and a line break still part three words";
        EXPECT_EQ(run["words_per_kept_s"], 1.5);
        ASSERT_EQ(run["pieces"].size(), 1u) << "only the pieces of this run's own transcription";
        EXPECT_EQ(keys(run["pieces"][0]).front(), "decode") << "a piece keeps its record's own order";
    }
    EXPECT_EQ(transcriber->kept, (std::vector<std::size_t>{32000, 32000, 32000}));
    // The stream is started once per run even though selected_model_streams() answers false.
    EXPECT_EQ(transcriber->streams, 3);
    EXPECT_FALSE(recorder->is_recording()) << "the manager is idle after the runs";
}

// The number of runs, the median, and the keys only the flags add.
TEST_F(SpeedTest, RepeatCountsMediansAndOptionalKeys) {
    struct Case {
        std::optional<std::uint64_t> repeat;
        std::vector<double> decode_ms;
        std::size_t runs;
        double p50;
    };
    const auto wav = speech_wav(16000);
    // An absent repeat and a repeat of 0 both mean one run. The times 700, 400, 500 are out of
    // order on purpose of the median: sorted, the middle is 500. With four runs it is the mean of
    // the middle two, (500 + 600) / 2 = 550.
    for (const auto& c : {Case{std::nullopt, {400}, 1, 400}, Case{0, {400}, 1, 400}, Case{3, {700, 400, 500}, 3, 500},
                          Case{4, {400, 500, 600, 700}, 4, 550}}) {
        // A new transcriber starts its take count at zero, so each case begins with the first time
        // in its list.
        transcriber = std::make_shared<ScriptedTranscriber>(time, c.decode_ms);
        auto o = options(wav);
        o.repeat = c.repeat;
        const auto r = go(o);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto j = ordered::parse(r.out);
        ASSERT_EQ(j["runs"].size(), c.runs);
        EXPECT_EQ(j["p50_ms"], c.p50);
        EXPECT_EQ(j["model"], "planted-model") << "the selected model without --model";
        EXPECT_EQ(j["pace"], 1.0);
        // With json and debug_pieces unset the summary still parses as JSON, but the runs have no
        // pieces, raw or text.
        for (const auto& run : j["runs"])
            EXPECT_EQ(keys(run), (std::vector<std::string>{"audio_s", "kept_s", "key_up_to_text_ms", "synthetic",
                                                           "words", "words_per_kept_s"}));
    }
}

// The feed keeps the pace of live speech (deadlines from the start of the
// feed); the last chunk is padded and the file keeps its own length.
TEST_F(SpeedTest, TheFeedKeepsItsPace) {
    // fed_s is the padded length divided by the pace: 51200 samples are 3.2 s, or 0.8 s at pace 4.
    // Paces of 0 and NaN both feed at a hundredth of live speed, 320 s, yet the summary shows the
    // pace as given, with NaN as null. 16100 samples are padded to 16128, so 1.008 s is slept
    // while audio_s stays at 16100 / 16000.
    struct Case {
        std::size_t samples;
        double pace;
        double fed_s;  // simulated seconds of sleep
        double audio_s;
        ordered shown_pace;
    };
    for (const auto& c : {Case{51200, 1, 3.2, 3.2, 1.0}, Case{51200, 4, 0.8, 3.2, 4.0}, Case{51200, 0, 320, 3.2, 0.0},
                          Case{51200, std::nan(""), 320, 3.2, nullptr}, Case{16100, 1, 1.008, 16100 / 16000.0, 1.0}}) {
        // The clock is shared by all cases, so the sleep total has to start from zero for each
        // one.
        time->slept = 0;
        auto o = options(speech_wav(c.samples));
        o.pace = c.pace;
        const auto r = go(o);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NEAR(static_cast<double>(time->slept.load()) / 1e9, c.fed_s, 1e-6) << c.pace;
        const auto j = ordered::parse(r.out);
        EXPECT_EQ(j["pace"], c.shown_pace);
        EXPECT_EQ(j["runs"][0]["audio_s"], c.audio_s);
    }
    // The transcriber is kept across the cases, so the last entry belongs to the 16100-sample
    // file.
    ASSERT_EQ(transcriber->kept.back(), 16128u) << "64 whole chunks of 256, the last one padded";
}

TEST_F(SpeedTest, RefusalsAndFailuresEachWriteTheirLine) {
    const auto wav = speech_wav(16000);
    const auto silent = speech_wav(8000, 0.0f);
    const auto stereo = dir / "stereo.wav";
    ASSERT_TRUE(test::write_pcm16_wav(stereo, 44100, 2, 44100));
    // A case's line is compared as a prefix, since the reason after "failed to read" for a missing
    // file is left open. An empty arrange means the case needs no preparation. Status 2 goes with
    // refusals before the model loads, status 1 with failures from the load onwards.
    struct Case {
        std::string name;
        std::filesystem::path file;
        std::function<void()> arrange;
        int status;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"always-on microphone, before the file is opened", dir / "missing.wav",
         [this] {
             // The file is missing as well, so this case passes only if the setting is checked
             // first; otherwise the read error would appear instead.
             ASSERT_TRUE(settings::update_settings(run->host, [](auto& s) { s.always_on_microphone = true; }));
         },
         2, "error: --speed-test refuses to run with the always-on microphone setting\n"},
        {"no file", dir / "missing.wav", nullptr, 2, "error: failed to read " + (dir / "missing.wav").string() + ": "},
        {"44.1 kHz stereo", stereo, nullptr, 2,
         "error: failed to read " + stereo.string() +
             ": expected 16 kHz mono 16-bit PCM WAV, got 44100 Hz / 2 ch / 16-bit Int\n"},
        {"load", wav, [this] { load_error = "no such model"; }, 1,
         "error: load_model('planted-model') failed: no such model\n"},
        {"recording manager", wav, [this] { recorder_error = "no audio"; }, 1, "error: recording manager: no audio\n"},
        {"second run", wav, [this] { transcriber->fail_at = 1; }, 1,
         "error: speed test run 2: transcription failed: boom\n"},
        {"silence only", silent, nullptr, 1, "error: speed test run 1: the capture returned no samples\n"},
        {"another recording", wav,
         [this] {
             // Leaves a recording open in the manager, so the first run cannot start its own. The
             // detector is taken out of the manager and handed back for that recording.
             auto vad = recorder->take_vad();
             ASSERT_TRUE(vad);
             ASSERT_TRUE(recorder->begin_injected_recording(std::move(*vad), "transcribe"));
         },
         1, "error: speed test run 1: Already recording\n"},
        {"no recording manager", wav, [this] { recorder = nullptr; }, 1,
         "error: speed test run 1: no recording manager\n"},
        {"no transcription manager", wav, [this] { transcriber = nullptr; }, 1,
         "error: speed test run 1: no transcription manager\n"},
    };
    for (const auto& c : cases) {
        // Earlier cases may have set the recorder or transcriber to null or planted fail_at, so
        // both are made afresh. This must come before arrange, or it would undo what the case
        // prepared.
        SetUp();
        load_error.reset();
        recorder_error.reset();
        if (c.arrange) c.arrange();
        auto o = options(c.file);
        o.repeat = 3;
        const auto r = go(o);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_TRUE(r.err.starts_with(c.line)) << c.name << ": " << r.err;
        // Holds for the failure in the second run too: a first run that succeeded leaves no
        // partial summary behind.
        EXPECT_EQ(r.out, "") << c.name;
        if (c.name.starts_with("always-on") || c.name == "no file" || c.name.starts_with("44.1")) {
            EXPECT_TRUE(loaded.empty()) << c.name << ": refused before the model loads";
        }
        // The load record has to be empty before the next case, because the check above reads it
        // as that case's own.
        loaded.clear();
        // Ends the recording that one case leaves open. Another case sets the recorder to null,
        // hence the test.
        if (recorder) recorder->cancel_recording();
        ASSERT_TRUE(settings::update_settings(run->host, [](auto& s) { s.always_on_microphone = false; }));
    }
}

// The polish server's warm-up runs only for a well-formed number.
TEST_F(SpeedTest, TheWarmWaitTakesOnlyAPlainNumber) {
    struct Case {
        std::string value;
        std::optional<std::uint64_t> parsed;
    };
    // One leading plus is accepted. The largest 64-bit value still parses, and one more gives no
    // value rather than wrapping to 0.
    for (const auto& c : {Case{"+1250", 1250}, Case{"0", 0}, Case{"18446744073709551615", 18446744073709551615ull},
                          Case{"18446744073709551616", std::nullopt}, Case{"", std::nullopt}, Case{"+", std::nullopt},
                          Case{"-5", std::nullopt}, Case{" 5", std::nullopt}, Case{"5ms", std::nullopt},
                          Case{"++5", std::nullopt}}) {
        EXPECT_EQ(st::parse_warm_wait(c.value), c.parsed) << c.value;
    }
    const auto wav = speech_wav(16000);
    auto o = options(wav);
    o.warm_wait = "+1250";
    auto r = go(o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(prewarms, 1);
    EXPECT_EQ(waited, std::vector<std::chrono::nanoseconds>{1250ms});
    EXPECT_NE(r.err.find("dizudiv server warm: true\n"), std::string::npos) << r.err;
    // prewarms is not reset, so staying at 1 shows that this second call added no warm-up. The
    // error text is from the second call alone.
    o.warm_wait = "soon";
    r = go(o);
    EXPECT_EQ(prewarms, 1) << "another value is ignored";
    EXPECT_EQ(r.err.find("dizudiv server warm"), std::string::npos) << r.err;
}

// The median takes its input in any order and has no value for an empty list. Words are runs
// between whitespace, so leading, trailing and repeated blanks add nothing, and a non-ASCII letter
// such as æ does not split a word.
TEST(SpeedTestNumbers, MedianAndWordCount) {
    EXPECT_EQ(st::median({}), std::nullopt);
    EXPECT_EQ(st::median({700, 400, 500}), 500.0);
    EXPECT_EQ(st::median({700, 400, 600, 500}), 550.0);
    // Negative and positive zero compare equal, so this holds whichever of the two ends up in the
    // middle.
    EXPECT_EQ(st::median({-0.0, 0.0, 1.0}), 0.0);
    EXPECT_EQ(st::word_count(""), 0u);
    EXPECT_EQ(st::word_count("  en \t to\r\n\ntre  "), 3u);
    EXPECT_EQ(st::word_count("ærlig talt"), 2u);
}

}  // namespace
