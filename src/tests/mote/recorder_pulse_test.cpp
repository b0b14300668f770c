// A meeting recorded on a PulseAudio daemon of the test's own: a pipe
// source is the microphone, what is played to the null sink is the
// computer's sound. Two espeak-ng voices speak in turn, one into each.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <thread>

#include "mote/mote_fixture.h"
#include "mote/voices.h"
#include "platform/audio/pulse_host.h"
#include "platform/testing/pulse_daemon.h"
#include "recorder/backend/backend.h"
#include "sorvi/mote/kommandoer.h"
#include "sorvi/mote/mikrofon.h"
#include "sorvi/mote/talerskille/separasjon.h"
#include "sysaudio/sysaudio.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace sorvi::mote;
namespace audio = platform::audio;
using platform::testing::PulseDaemon;

namespace {

struct MeetingOnPulse : mote_test::MeetingFolder {
    PulseDaemon pulse;
    std::shared_ptr<audio::Host> host;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();

    void SetUp() override {
        MeetingFolder::SetUp();
        ASSERT_TRUE(pulse.ok()) << pulse.error();
        jobb::reset_queue();
        host = audio::make_pulse_host({.server = pulse.server()});
        sysaudio::set_host_factory([server = pulse.server()] { return audio::make_pulse_host({.server = server}); });
        auto options = std::make_shared<opptak::RecorderOptions>();
        options->microphones = opptak::capture_engine_microphones(orvik_recorder::backend::make_host_backend(host));
        options->system_audio = opptak::real_system_audio();
        options->muted = [] { return false; };
        app.recorder = options;
        app.clock = clock;
    }
    void TearDown() override {
        (void)stop_meeting(app);
        sysaudio::set_host_factory({});
        jobb::reset_queue();
    }
    // Waits (in real time, the audio's own) until `done` holds; false after 10 s.
    template <class F>
    static bool until(F done) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    bool keep_the_reader_on_the_monitor() {
        auto list = pulse.pactl({"list", "short", "source-outputs"});
        if (!list) return false;
        std::istringstream lines(*list);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() &&
                !pulse.pactl({"move-source-output", line.substr(0, line.find('\t')),
                              std::string(PulseDaemon::kNullSink) + ".monitor"}))
                return false;
        return pulse.pactl({"suspend-sink", PulseDaemon::kNullSink, "1"}) &&
               pulse.pactl({"suspend-sink", PulseDaemon::kNullSink, "0"});
    }
    // The microphone the settings name.
    void choose_microphone(std::string description) {
        app.settings = [description] {
            MoteStartSettings s;
            s.selected_microphone = description;
            return s;
        };
    }
    std::shared_ptr<opptak::RecorderStats> stats() {
        std::lock_guard lk(RECORDING_SLOT_LOCK);
        return RECORDING_SLOT && RECORDING_SLOT->recorder ? RECORDING_SLOT->recorder->shared_stats() : nullptr;
    }
};

// A sound server whose capture streams take `delay` to start, as the
// system tap's does on a busy desktop.
class SlowToStart final : public audio::Host {
public:
    SlowToStart(std::shared_ptr<audio::Host> inner, std::chrono::milliseconds delay)
        : inner_(std::move(inner)), delay_(delay) {}
    std::string_view name() const override { return inner_->name(); }
    std::string_view display_name() const override { return inner_->display_name(); }
    std::string_view id_prefix() const override { return inner_->id_prefix(); }
    std::expected<std::vector<audio::DeviceInfo>, audio::DeviceError> list_devices() override {
        return inner_->list_devices();
    }
    std::expected<std::string, audio::DeviceError> device_uid(audio::AudioDeviceId d) override {
        return inner_->device_uid(d);
    }
    std::expected<audio::AudioDeviceId, audio::DeviceError> default_input() override { return inner_->default_input(); }
    std::expected<audio::AudioDeviceId, audio::DeviceError> default_output() override { return inner_->default_output(); }
    std::expected<audio::DeviceConfig, audio::DeviceError> default_config(audio::AudioDeviceId d, audio::Scope s) override {
        return inner_->default_config(d, s);
    }
    std::expected<std::vector<audio::ConfigRange>, audio::DeviceError> supported_configs(audio::AudioDeviceId d,
                                                                                         audio::Scope s) override {
        return inner_->supported_configs(d, s);
    }
    std::expected<std::unique_ptr<audio::InputStream>, audio::DeviceError> build_input_stream(
        audio::AudioDeviceId d, const audio::StreamParams& p, audio::SampleFormat f, audio::DataCallback data,
        audio::ErrorCallback error) override {
        std::this_thread::sleep_for(delay_);
        return inner_->build_input_stream(d, p, f, std::move(data), std::move(error));
    }
    audio::Permission microphone_permission() override { return inner_->microphone_permission(); }
    std::expected<void, audio::DeviceError> play_blocking(std::optional<audio::AudioDeviceId> d,
                                                          const audio::PlaybackBuffer& b) override {
        return inner_->play_blocking(d, b);
    }
    std::expected<bool, audio::DeviceError> output_muted() override { return inner_->output_muted(); }
    std::expected<void, audio::DeviceError> set_output_muted(bool m) override { return inner_->set_output_muted(m); }

private:
    std::shared_ptr<audio::Host> inner_;
    std::chrono::milliseconds delay_;
};

// The first sample louder than `level` (of 32767), or none.
std::optional<std::size_t> onset(const std::vector<short>& track, int level) {
    for (std::size_t i = 0; i < track.size(); ++i)
        if (std::abs(int(track[i])) > level) return i;
    return std::nullopt;
}

// A steady tone, `seconds` long, at `rate`.
std::vector<std::int16_t> tone(double hz, double seconds, std::uint32_t rate, double amplitude = 0.3) {
    std::vector<std::int16_t> out(std::size_t(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = std::int16_t(amplitude * 32767.0 * std::sin(2.0 * M_PI * hz * double(i) / double(rate)));
    return out;
}

// The amplitude of `hz` in each 30 ms window of a 16 kHz track.
std::vector<double> amplitude_at(const std::vector<short>& track, double hz) {
    constexpr std::size_t kWindow = 480;
    std::vector<double> out;
    const double k = 2.0 * std::cos(2.0 * M_PI * hz / 16000.0);
    for (std::size_t at = 0; at + kWindow <= track.size(); at += kWindow) {
        double s1 = 0, s2 = 0;
        for (std::size_t i = at; i < at + kWindow; ++i) {
            const double s0 = double(track[i]) / 32768.0 + k * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        out.push_back(2.0 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - k * s1 * s2)) / double(kWindow));
    }
    return out;
}

std::vector<float> as_float(const std::vector<std::int16_t>& s) {
    std::vector<float> f(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) f[i] = float(s[i]) / 32768.0f;
    return f;
}

}  // namespace

// The user speaks first into the microphone, then another voice comes out
// of the computer from the second second on: each track holds its own
// voice, the two stay within 0.1 s of one time line, and the level tracks give
// the first line to the user and the second to the others.
TEST_F(MeetingOnPulse, TwoVoicesLandOnTheirOwnTracksAndTheStopQueuesTheMeeting) {
    const auto own = mote_test::speak(tmp.path(), mote_test::kLowVoice, "Hei alle sammen", 48000);
    const auto other = mote_test::speak(tmp.path(), mote_test::kHighVoice, "Hei, takk", 16000);
    ASSERT_GT(own.size(), 24000u) << "espeak-ng and sox make the speech";
    ASSERT_GT(other.size(), 8000u);
    ASSERT_LT(own.size(), 3 * 48000u / 2) << "the user's words end well before the second second";
    auto mic = pulse.add_pipe_source("mote_mic", "Møtemikrofon", 48000, 1);
    ASSERT_TRUE(mic);
    choose_microphone("Møtemikrofon");
    // The new source became the default input and took the daemon's
    // low-latency reader of the output's monitor along; put it back, or the
    // null output renders two seconds ahead and its monitor starts late.
    ASSERT_TRUE(keep_the_reader_on_the_monitor());

    auto started = start_meeting(app, "Prøvemøte", "");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->status, Status::tar_opp());
    EXPECT_TRUE(started->systemlyd);
    // The pipe's writer starts once the recording runs (what it wrote before
    // would wait in the pipe and reach the track at once), so the system
    // track leads by the time the writer took to start: the tracks must stay
    // on one time line from there on.
    mic->start();
    auto st = stats();
    ASSERT_TRUE(st);
    ASSERT_TRUE(until([&] { return st->mic_samples.load() > 0; }));
    const auto lead = std::int64_t(st->system_samples.load()) - std::int64_t(st->mic_samples.load());

    mic->queue(own);
    ASSERT_TRUE(mic->wait_drained(10s));
    ASSERT_TRUE(until([&] { return st->mic_samples.load() >= 2 * 16000; }));
    ASSERT_TRUE(until([&] { return st->system_samples.load() >= 2 * 16000; }));
    ASSERT_TRUE(host->play_blocking(std::nullopt, audio::PlaybackBuffer{as_float(other), 16000, 1}));
    const std::uint64_t end = 2 * 16000 + other.size() + 8000;
    ASSERT_TRUE(until([&] { return st->mic_samples.load() >= end && st->system_samples.load() >= end; }));
    EXPECT_GT(st->mic_peak.load(), 0.05f);
    EXPECT_GT(st->system_peak.load(), 0.05f);

    // On one time line while both run (the stop ends the microphone first,
    // so the system track may grow a little more while it does).
    const auto mic_then = st->mic_samples.load(), sys_then = st->system_samples.load();
    EXPECT_LE(std::abs(std::int64_t(sys_then) - std::int64_t(mic_then) - lead), 1600)
        << mic_then << " and " << sys_then << " samples, the system track " << lead << " ahead at the start";
    EXPECT_LE(std::abs(lead), 8000) << "the writer started within half a second";

    clock->advance(12s);  // the meeting is past the shortest one kept
    auto stopped = stop_meeting(app);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->status, Status::i_ko());
    EXPECT_EQ(jobb::queued(), (std::vector<std::string>{started->id}));
    const auto d = dir(started->id);
    auto saved = lagring::read_meta(d);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, Status::i_ko());

    const auto mic_frames = mote_test::frames_of(d / lagring::kMicTrack);
    const auto sys_frames = mote_test::frames_of(d / lagring::kSystemTrack);
    EXPECT_GE(mic_frames, mic_then);
    EXPECT_GE(sys_frames, sys_then);
    EXPECT_LE(std::abs(std::int64_t(sys_frames) - std::int64_t(mic_frames)), 8000)
        << mic_frames << " and " << sys_frames << " samples";
    EXPECT_NEAR(saved->varighet_s, double(std::max(mic_frames, sys_frames)) / 16000.0, 0.01);

    auto mic_levels = jobb::read_levels(d / lagring::kMicTrack);
    auto sys_levels = jobb::read_levels(d / lagring::kSystemTrack);
    ASSERT_TRUE(mic_levels && sys_levels);
    // Each track is loud only where its own voice speaks.
    auto loud = [](const std::vector<float>& levels, std::size_t from, std::size_t to) {
        const float threshold = jobb::activity_threshold(levels);
        std::size_t n = 0;
        for (std::size_t f = from; f < std::min(to, levels.size()); ++f) n += levels[f] > threshold;
        return n;
    };
    const std::size_t second = 16000 / 480;
    EXPECT_GT(loud(*mic_levels, 0, 2 * second), 10u);
    EXPECT_EQ(loud(*mic_levels, 2 * second, mic_levels->size()), 0u);
    EXPECT_EQ(loud(*sys_levels, 0, 2 * second), 0u);
    EXPECT_GT(loud(*sys_levels, 2 * second, sys_levels->size()), 10u);
    const std::vector<TranskriptLinje> lines = {{"S0001", "[S0001 ~00:00] hei", "hei"},
                                                {"S0002", "[S0002 ~00:02] takk", "takk"}};
    EXPECT_EQ(talerskille::label_lines(*mic_levels, *sys_levels, lines),
              (std::map<std::string, std::string>{{"S0001", "deg"}, {"S0002", "andre"}}));
}

// One sound heard by both tracks at the same instant: the microphone is a
// copy of what the computer plays (a remap of the output's monitor), and a
// tone burst is played a second into the meeting. The system tap starts
// 0.4 s after the microphone; each track begins where its first sample lies
// on the meeting's time line, so the burst begins at the same sample in both.
TEST_F(MeetingOnPulse, ASoundHeardByBothTracksLandsAtTheSameSampleInEach) {
    sysaudio::set_host_factory([server = pulse.server()] {
        return std::make_shared<SlowToStart>(audio::make_pulse_host({.server = server}), 400ms);
    });
    auto module = pulse.load_module("module-remap-source",
                                    std::string("master=") + PulseDaemon::kNullSink +
                                        ".monitor source_name=mote_mic source_properties=device.description=Møtemikrofon");
    ASSERT_TRUE(module) << module.error();
    choose_microphone("Møtemikrofon");
    ASSERT_TRUE(keep_the_reader_on_the_monitor());
    auto started = start_meeting(app, "Prøvemøte", "");
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(started->systemlyd);
    auto st = stats();
    ASSERT_TRUE(st);
    ASSERT_TRUE(until([&] { return st->mic_samples.load() >= 16000 && st->system_samples.load() >= 16000; }));
    std::vector<float> tone(3200);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * float(std::sin(2.0 * M_PI * 1000.0 * double(i) / 16000.0));
    ASSERT_TRUE(host->play_blocking(std::nullopt, audio::PlaybackBuffer{tone, 16000, 1}));
    const std::uint64_t heard = std::max(st->mic_samples.load(), st->system_samples.load()) + 8000;
    ASSERT_TRUE(until([&] { return st->mic_samples.load() >= heard && st->system_samples.load() >= heard; }));
    clock->advance(12s);
    auto stopped = stop_meeting(app);
    ASSERT_TRUE(stopped) << stopped.error();

    const auto d = dir(started->id);
    const auto mic = onset(mote_test::samples_of(d / lagring::kMicTrack), 3000);
    const auto sys = onset(mote_test::samples_of(d / lagring::kSystemTrack), 3000);
    ASSERT_TRUE(mic && sys) << "the burst reached both tracks";
    std::fprintf(stderr, "the burst begins at sample %zu of the microphone track and %zu of the system track\n", *mic, *sys);
    EXPECT_LE(std::abs(std::int64_t(*mic) - std::int64_t(*sys)), 320) << "more than 20 ms apart";
}

// A headset is the one microphone and is unplugged in the middle of a
// meeting: PulseAudio makes the output's monitor the default input. The
// microphone track must not take it: the sound the computer plays meanwhile
// stays out of it, the page is told the microphone is silent, the track keeps
// time, and the headset's own voice is recorded again once it is back (the
// chosen device by its name, or the default input when it is made so).
struct HeadsetCase {
    const char* label;
    bool chosen;       // the settings name the headset
    bool made_default; // the returned headset is made the default input
};

void PrintTo(const HeadsetCase& c, std::ostream* os) { *os << c.label; }

struct HeadsetOnPulse : MeetingOnPulse {
    static constexpr double kVoiceHz = 500, kSpeakersHz = 1300, kBuiltInHz = 800, kUnheardHz = 1700;
    // The page's status poll.
    bool mikrofon_stille() {
        MeetingCommands service(MeetingCommandsContext{app, {}});
        auto a = service.run("sorvi_mote_status", nlohmann::json::object(), "main");
        if (!a) return false;
        auto j = nlohmann::json::parse(a->text);
        return j.is_object() && j.value("mikrofon_stille", false);
    }
    // Plugs the headset in again (then makes `default_source` the default
    // input, when named), lets the supervisor, which waits on the test clock,
    // open a microphone for the `reopens`-th time, and half a second later
    // speaks `voice` into the headset while `meanwhile` runs. Where the
    // reopen and the voice lie on the meeting's time line.
    struct Returned {
        std::unique_ptr<platform::testing::PipeSource> headset;
        std::uint64_t reopened_at = 0, spoken_at = 0;
    };
    Returned plug_back_and_speak(const std::vector<std::int16_t>& voice, const std::string& default_source,
                                 std::uint64_t reopens, const std::function<void()>& meanwhile = {}) {
        Returned r;
        auto st = stats();
        r.headset = pulse.add_pipe_source("hodesett", "Hodesett", 48000, 1);
        if (!st || !r.headset) return {};
        if (!default_source.empty()) {
            EXPECT_TRUE(pulse.pactl({"set-default-source", default_source}));
        }
        r.headset->start();
        EXPECT_TRUE(until([&] {
            clock->advance(250ms);
            return st->mic_reopens.load() >= reopens;
        })) << "the returned headset is opened";
        r.reopened_at = st->system_samples.load();
        EXPECT_TRUE(until([&] { return st->mic_samples.load() >= r.reopened_at + 8000; }));
        r.spoken_at = st->system_samples.load();
        r.headset->queue(voice);
        if (meanwhile) meanwhile();
        EXPECT_TRUE(r.headset->wait_drained(10s)) << "the returned headset is read";
        EXPECT_TRUE(until([&] { return st->mic_samples.load() >= r.spoken_at + 16000; }));
        return r;
    }
    // The 30 ms windows of [from, to) (samples) where `amplitude` is loud.
    static std::size_t loud(const std::vector<double>& amplitude, std::size_t from, std::size_t to, double level = 0.1) {
        std::size_t n = 0;
        for (std::size_t w = from / 480; w < std::min(to / 480, amplitude.size()); ++w) n += amplitude[w] > level;
        return n;
    }
};

class HeadsetUnplugged : public HeadsetOnPulse, public ::testing::WithParamInterface<HeadsetCase> {};

TEST_P(HeadsetUnplugged, TheTrackTakesNoMonitorAndTheVoiceReturnsWithTheHeadset) {
    const auto voice = tone(kVoiceHz, 0.6, 48000);
    auto headset = pulse.add_pipe_source("hodesett", "Hodesett", 48000, 1);
    ASSERT_TRUE(headset);
    if (GetParam().chosen) choose_microphone("Hodesett");
    ASSERT_TRUE(keep_the_reader_on_the_monitor());
    auto started = start_meeting(app, "Hodesettmøte", "");
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(started->systemlyd);
    headset->start();
    auto st = stats();
    ASSERT_TRUE(st);
    ASSERT_TRUE(until([&] { return st->mic_samples.load() > 0; }));
    headset->queue(voice);
    ASSERT_TRUE(headset->wait_drained(10s));
    ASSERT_TRUE(until([&] { return st->mic_samples.load() >= 16000 * 3 / 2; }));
    EXPECT_FALSE(mikrofon_stille());

    ASSERT_TRUE(headset->unplug());
    EXPECT_TRUE(until([&] { return mikrofon_stille(); })) << "the page is told while the headset is away";
    // The computer speaks while the headset is away.
    const auto away_from = st->system_samples.load();
    ASSERT_TRUE(host->play_blocking(std::nullopt, audio::PlaybackBuffer{as_float(tone(kSpeakersHz, 1.0, 16000)), 16000, 1}));
    ASSERT_TRUE(until([&] { return st->system_samples.load() >= away_from + 2 * 16000; }));
    EXPECT_TRUE(mikrofon_stille());
    EXPECT_EQ(st->mic_reopens.load(), 0u) << "nothing was opened in the headset's place";

    const auto back = plug_back_and_speak(voice, GetParam().made_default ? "hodesett" : "", 1);
    ASSERT_TRUE(back.headset);
    const auto reopened_at = back.reopened_at, spoken_at = back.spoken_at;
    ASSERT_TRUE(until([&] { return st->system_samples.load() >= spoken_at + 16000; }));
    EXPECT_FALSE(mikrofon_stille()) << "the voice is heard again";
    const auto mic_then = st->mic_samples.load(), sys_then = st->system_samples.load();
    EXPECT_LE(std::abs(std::int64_t(sys_then) - std::int64_t(mic_then)), 4000)
        << mic_then << " and " << sys_then << " samples: the tracks stayed in step";

    clock->advance(12s);
    auto stopped = stop_meeting(app);
    ASSERT_TRUE(stopped) << stopped.error();
    const auto d = dir(started->id);
    const auto mic = mote_test::samples_of(d / lagring::kMicTrack);
    const auto sys = mote_test::samples_of(d / lagring::kSystemTrack);
    const auto mic_speakers = amplitude_at(mic, kSpeakersHz), mic_voice = amplitude_at(mic, kVoiceHz);
    const auto sys_speakers = amplitude_at(sys, kSpeakersHz);
    ASSERT_GT(*std::max_element(sys_speakers.begin(), sys_speakers.end()), 0.1) << "the computer's sound was played";
    const auto leaked = std::count_if(mic_speakers.begin(), mic_speakers.end(), [](double a) { return a > 0.03; });
    EXPECT_EQ(leaked, 0) << "30 ms windows of the microphone track holding the computer's sound";
    // The voice before the unplug, and again where it was spoken after the
    // headset came back (on the meeting's time line, within 0.3 s).
    auto voiced = [&](std::size_t from, std::size_t to) { return loud(mic_voice, from, to); };
    EXPECT_GT(voiced(0, away_from), 15u) << "the voice before the unplug";
    EXPECT_GT(voiced(spoken_at, spoken_at + 16000), 15u) << "the voice after the headset came back";
    EXPECT_EQ(voiced(away_from, reopened_at), 0u);
    std::size_t first = 0;
    for (std::size_t w = spoken_at / 480; w < mic_voice.size(); ++w)
        if (mic_voice[w] > 0.1) {
            first = w * 480;
            break;
        }
    std::fprintf(stderr, "the returned voice begins %lld samples after it was queued\n",
                 (long long)(std::int64_t(first) - std::int64_t(spoken_at)));
    EXPECT_LE(std::abs(std::int64_t(first) - std::int64_t(spoken_at)), 4800) << "the returned voice keeps its time";
    EXPECT_LE(std::abs(std::int64_t(mic.size()) - std::int64_t(sys.size())), 8000)
        << mic.size() << " and " << sys.size() << " samples";
}

INSTANTIATE_TEST_SUITE_P(Headsets, HeadsetUnplugged,
                         ::testing::Values(HeadsetCase{"chosen", true, false}, HeadsetCase{"chosen_made_default", true, true},
                                           HeadsetCase{"default", false, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// With a built-in microphone beside the chosen headset, the built-in one
// stands in while the headset is away, and the headset is taken back when
// it returns, though the built-in one stays the default input.
TEST_F(HeadsetOnPulse, TheChosenHeadsetIsTakenBackFromTheBuiltInMicrophone) {
    const auto voice = tone(kVoiceHz, 0.6, 48000), built_in_sound = tone(kBuiltInHz, 0.6, 48000);
    auto built_in = pulse.add_pipe_source("innebygd", "Innebygd mikrofon", 48000, 1);
    auto headset = pulse.add_pipe_source("hodesett", "Hodesett", 48000, 1);
    ASSERT_TRUE(built_in && headset);
    choose_microphone("Hodesett");
    ASSERT_TRUE(keep_the_reader_on_the_monitor());
    auto started = start_meeting(app, "Hodesettmøte", "");
    ASSERT_TRUE(started) << started.error();
    headset->start();
    auto st = stats();
    ASSERT_TRUE(st);
    ASSERT_TRUE(until([&] { return st->mic_samples.load() >= 8000; }));

    // Twice: the second time the headset is back before the supervisor
    // looks again (the test clock stands still between the two). In the
    // last round the built-in microphone sounds after the headset came back,
    // to no one. (A pipe source nobody reads holds its writes for the next
    // reader, so the sounds are counted, not placed.)
    built_in->start();
    const auto unheard = tone(kUnheardHz, 0.6, 48000);
    for (std::uint64_t round = 0; round < 2; ++round) {
        const bool last = round == 1;
        ASSERT_TRUE(headset->unplug());
        ASSERT_TRUE(pulse.pactl({"set-default-source", "innebygd"}));
        ASSERT_TRUE(until([&] { return st->mic_reopens.load() >= 2 * round + 1; })) << "the built-in microphone stands in";
        const auto stand_in_at = st->mic_samples.load();
        built_in->queue(built_in_sound);
        ASSERT_TRUE(built_in->wait_drained(10s));
        ASSERT_TRUE(until([&] { return st->mic_samples.load() >= stand_in_at + 2 * 16000; }));
        auto back = plug_back_and_speak(voice, "innebygd", 2 * round + 2, [&] {
            if (last) built_in->queue(unheard);
        });
        ASSERT_TRUE(back.headset);
        headset = std::move(back.headset);
    }

    clock->advance(12s);
    ASSERT_TRUE(stop_meeting(app));
    const auto mic = mote_test::samples_of(dir(started->id) / lagring::kMicTrack);
    // Each sound is 20 windows long.
    EXPECT_GE(loud(amplitude_at(mic, kBuiltInHz), 0, mic.size()), 30u) << "the built-in microphone stood in twice";
    EXPECT_GE(loud(amplitude_at(mic, kVoiceHz), 0, mic.size()), 30u) << "the headset's voice after both returns";
    EXPECT_EQ(loud(amplitude_at(mic, kUnheardHz), 0, mic.size()), 0u)
        << "the built-in microphone after the headset came back";
}

// With no microphone at all the default input is the output's monitor: the
// meeting is refused as one without a microphone instead of recording the
// computer's sound as the user's.
TEST_F(MeetingOnPulse, WithOnlyTheOutputsMonitorAMeetingHasNoMicrophone) {
    const std::optional<std::string> choices[] = {std::nullopt, "Monitor of Null Output"};
    for (const auto& chosen : choices) {
        app.settings = [chosen] {
            MoteStartSettings s;
            s.selected_microphone = chosen;
            return s;
        };
        auto started = start_meeting(app, "Uten mikrofon", "");
        ASSERT_FALSE(started) << "chosen: " << chosen.value_or("the default");
        EXPECT_EQ(started.error(), "mikrofon");
        (void)stop_meeting(app);
    }
}
