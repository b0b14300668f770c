// Capture, feedback sounds, the output's mute and system audio against a
// PulseAudio daemon of the test's own: pipe sources stand for microphones,
// the null sink's monitor hears what is played.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "audio_feedback/audio_feedback.h"
#include "audio_toolkit/planted_vad.h"
#include "capture_support.h"
#include "managers/audio/audio.h"
#include "platform/audio/pulse_host.h"
#include "platform/base/private_file.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/pulse_daemon.h"
#include "platform/testing/recording_events.h"
#include "platform/testing/temp_dir.h"
#include "settings_support.h"
#include "sysaudio/sysaudio.h"

namespace {

using namespace std::chrono_literals;
namespace audio = platform::audio;
namespace cap = orvik_recorder::capture;
using platform::testing::PulseDaemon;
using test::CollectSink;

// Norwegian speech at 48 kHz stereo, 16-bit; empty when espeak-ng or sox fails.
std::vector<std::int16_t> speech_48k_stereo(const std::filesystem::path& dir) {
    // Both files go into the caller's directory: espeak-ng writes the WAV, then sox turns it into
    // headerless samples. The && makes a failure of either give a nonzero status, so the caller
    // gets an empty vector.
    const auto wav = dir / "s.wav", raw = dir / "s.raw";
    const std::string cmd = "espeak-ng -v nb -w '" + wav.string() +
                            "' 'Hei, dette er et opptak' && sox -q '" + wav.string() +
                            "' -t raw -e signed -b 16 -r 48000 -c 2 '" + raw.string() + "'";
    if (std::system(cmd.c_str()) != 0) return {};
    auto bytes = platform::read_file(raw);
    if (!bytes) return {};
    std::vector<std::int16_t> s(bytes->size() / 2);
    // The raw file has no header, so its bytes are the samples as they stand, in the byte order
    // sox writes by default, which is the machine's own.
    std::memcpy(s.data(), bytes->data(), s.size() * 2);
    // The right channel a little quieter, so the mean is not one channel.
    for (std::size_t i = 1; i < s.size(); i += 2) s[i] = static_cast<std::int16_t>(s[i] / 2);
    return s;
}

// Collects what a stream of the host delivers (float mono).
struct Tap {
    // Guards the samples, which the stream's callback appends to while the test may be reading
    // them.
    std::mutex mu;
    std::vector<float> samples;
    // Declared last and so destroyed first, while the samples and the mutex its callback uses
    // still exist.
    std::unique_ptr<audio::InputStream> stream;
    bool open(audio::Host& host, audio::AudioDeviceId device, std::uint32_t rate) {
        // The callback keeps a pointer to this Tap, so the Tap must stay where it is while the
        // stream runs; the mutex member already rules out copying and moving it.
        auto s = host.build_input_stream(
            device, audio::StreamParams{1, rate, std::nullopt, "test tap"}, audio::SampleFormat::F32,
            [this](const audio::SampleBlock& b) {
                std::lock_guard lk(mu);
                // The cast holds because the stream was asked for as F32; with one channel, a
                // block's count is also its number of frames.
                const auto* p = static_cast<const float*>(b.data);
                samples.insert(samples.end(), p, p + b.count);
            },
            [](const audio::DeviceError&) {});
        // A stream that was built but would not play is dropped here with the local, so the member
        // is set only for a running one.
        if (!s || !(*s)->play()) return false;
        stream = std::move(*s);
        return true;
    }
    // Largest absolute value so far, or 0 when nothing has arrived, which a caller sees as
    // silence.
    float peak() {
        std::lock_guard lk(mu);
        float m = 0;
        for (float x : samples) m = std::max(m, std::fabs(x));
        return m;
    }
};

class AudioPulseTest : public settings_test::SettingsFixture {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the host
        // without checking that the daemon came up.
        ASSERT_TRUE(pulse.ok()) << pulse.error();
        host = audio::make_pulse_host({.server = pulse.server()});
        // Recording goes through the same host that the tests use for listing devices and playing,
        // so both see one daemon.
        backend = orvik_recorder::backend::make_host_backend(host);
    }
    // Builds a recording manager on the fixture's host and backend. The planted detector replaces
    // whichever backend is asked for, so no model file is needed. EXPECT is used because ASSERT
    // cannot return from a function with a result; a failed creation gives null.
    std::shared_ptr<managers::audio::AudioRecordingManager> manager() {
        managers::audio::AudioDeps d;
        // Settings and events go in as plain pointers to objects of the fixture, so the manager
        // must be gone before they are; the tests hold it in a local.
        d.settings = &run->host;
        d.events = &events;
        d.host = host;
        d.backend = backend;
        d.make_detector = [](audio_toolkit::vad::VadBackend) -> audio_toolkit::vad::DetectorResult {
            return std::make_unique<test::planted::PlantedDetector>(512);
        };
        d.clock = clock;
        // Pinned, so the state of the machine's own lid cannot change which microphone is chosen.
        d.lid_closed = [] { return false; };
        auto m = managers::audio::AudioRecordingManager::create(std::move(d), {});
        EXPECT_TRUE(m);
        return m ? *m : nullptr;
    }
    audio_feedback::FeedbackEnv feedback() {
        return {&run->host, host, audio_toolkit::vad::resource_dir_lookup(VOKRA_SOURCE_DIR), std::nullopt};
    }
    // Asks the host for a fresh list on every call, so a source added in the middle of a test is
    // found. A failed listing and an unknown uid both give nullopt.
    std::optional<audio::AudioDeviceId> device(const std::string& uid) {
        auto list = host->list_devices();
        if (!list) return std::nullopt;
        for (const auto& d : *list)
            if (d.uid == uid) return d.id;
        return std::nullopt;
    }
    void set_volume(float v) {
        ASSERT_TRUE(settings::update_settings(run->host, [v](auto& s) { s.audio_feedback_volume = v; }));
    }
    // Polls for up to 5 s of real time, since the message comes from another thread; the manager's
    // injected clock plays no part in the wait.
    bool wait_log(std::string_view fragment) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!logs.has(fragment)) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // The order of these members matters. The log capture is built first and destroyed last, so it
    // covers the daemon and the host, and the backend and host references are dropped before the
    // daemon goes.
    platform::testing::LogCapture logs;
    PulseDaemon pulse;
    platform::testing::RecordingEmitter events;
    std::shared_ptr<audio::Host> host;
    std::shared_ptr<orvik_recorder::backend::CaptureBackend> backend;
};

// Speech written into a pipe source after the recording began comes out as
// the offline resampling of the mean of its channels.
TEST_F(AudioPulseTest, CapturesAMicrophoneAsTheResampledMeanOfItsChannels) {
    platform::testing::TempDir dir("vokra-pulse-speech");
    const auto speech = speech_48k_stereo(dir.path());
    ASSERT_FALSE(speech.empty()) << "espeak-ng and sox make the speech";
    auto mic = pulse.add_pipe_source("mic", "Test Mic");
    ASSERT_TRUE(mic);
    // Queued but not yet written: the pipe's writer is started only once the engine runs, so the
    // first word cannot be lost before the recording.
    mic->queue(speech);

    cap::CaptureRequest req;
    req.device_id = "pulse:mic";
    req.sample_rate = 16000;
    req.frames_per_chunk = 512;
    auto engine = cap::CaptureEngine<CollectSink>::open(backend, req, {}, cap::EngineDeadlines{});
    ASSERT_TRUE(engine) << engine.error().display();
    auto shared = std::make_shared<CollectSink::Shared>();
    // The engine takes the sink itself; the test keeps the shared part and reads the samples from
    // it after the stop.
    ASSERT_TRUE((*engine)->start(std::make_unique<CollectSink>(shared)));
    mic->start();  // the writer starts after the recording did
    ASSERT_TRUE(mic->wait_drained(20s));
    // Counted from the moment the speech was drained. The silence that follows pushes the last of
    // the speech through the daemon and the resampler before the stop.
    const std::uint64_t written = mic->frames_written();
    while (mic->frames_written() < written + 4800) std::this_thread::sleep_for(2ms);  // 0.1 s of silence after it
    auto report = (*engine)->stop();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->outcome, cap::Outcome::Completed);

    std::vector<float> interleaved(speech.begin(), speech.end());
    // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
    for (float& x : interleaved) x /= 32768.0f;
    std::lock_guard lk(shared->mu);
    // Half the values are frames, and 48 kHz to 16 kHz keeps a third of those: 96000 values are
    // 48000 frames and 16000 samples.
    ASSERT_GE(shared->samples.size(), speech.size() / 2 / 3);
    const auto ref = test::offline_reference(interleaved, 2, 48000, 16000, shared->samples.size());
    double worst = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::fabs(double(ref[i]) - shared->samples[i]));
    // No tolerance: a resampler fed in chunks must give the same floats as one run over the whole
    // recording, so lost state at a chunk border shows up here.
    EXPECT_EQ(worst, 0.0);
    // The real frames of the last chunk; from there up to 512 it must hold zeros.
    const std::size_t last = shared->reals.back();
    for (std::size_t i = last; i < 512; ++i) ASSERT_EQ(shared->last_chunk[i], 0.0f) << "the last chunk is zero-padded";
    EXPECT_EQ(logs.count("recording stopped after"), 1);
    EXPECT_TRUE(logs.has(fmt::format(", {} frames", shared->samples.size())));
}

TEST_F(AudioPulseTest, AnUnpluggedMicrophoneIsLostOnceAndTheNextStartUsesTheDefault) {
    auto mic = pulse.add_pipe_source("mic", "Test Mic");
    auto other = pulse.add_pipe_source("mic2", "Other Mic");
    ASSERT_TRUE(mic && other);
    std::vector<std::int16_t> tone;
    for (int i = 0; i < 48000 * 2; ++i) tone.push_back(static_cast<std::int16_t>(8000 * std::sin(i * 0.05)));
    mic->queue(tone);
    mic->start();
    other->start();
    // The settings name no microphone here, so the default source decides which one is opened.
    ASSERT_TRUE(pulse.pactl({"set-default-source", "mic"}));
    auto m = manager();
    ASSERT_TRUE(m->try_start_recording("transcribe", 0, std::nullopt));
    // The deadline bounds the loop below, which waits for 24000 frames, half a second at 48 kHz,
    // so there is audio to keep when the source goes away.
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (mic->frames_written() < 24000 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(mic->unplug());
    // The loss has to be noticed before the default moves, so that the failure logged belongs to
    // the first microphone.
    ASSERT_TRUE(wait_log("recorder failed: "));
    ASSERT_TRUE(pulse.pactl({"set-default-source", "mic2"}));
    auto samples = m->stop_recording("transcribe", m->cancel_generation());
    ASSERT_TRUE(samples);
    EXPECT_GT(samples->size(), 4000u) << "the audio before the unplug is kept";
    EXPECT_EQ(logs.count("recorder failed: Test Mic (PulseAudio) disconnected"), 1);
    EXPECT_TRUE(logs.has("Recording cut short by a microphone failure; keeping the audio before it"));

    auto again = m->try_start_recording("transcribe", 0, std::nullopt);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_TRUE(logs.has("opened Other Mic (pulse:mic2)"));
    // Only the device it opened matters, so the second recording is thrown away.
    m->cancel_recording();
}

TEST_F(AudioPulseTest, AFeedbackSoundReachesTheOutputAtTheClampedVolume) {
    auto sink = device(PulseDaemon::kNullSink);
    ASSERT_TRUE(sink);
    const auto env = feedback();
    auto path = audio_feedback::resolve_sound_path(env, settings::SoundTheme::Pop, audio_feedback::SoundType::Start);
    ASSERT_TRUE(path);
    auto sound = audio_feedback::read_sound(*path);
    ASSERT_TRUE(sound);
    // The file's own peak is the yardstick: at 0.8, the two cases must be heard at 0.8 and 0.4.
    float file_peak = 0;
    for (float x : sound->samples) file_peak = std::max(file_peak, std::fabs(x));
    struct Case {
        float volume, heard;
    };
    for (const Case& c : {Case{1.7f, 1.0f}, Case{0.5f, 0.5f}}) {
        set_volume(c.volume);
        // A new tap for each case, since the peak of the louder first one would hide the second.
        Tap tap;
        ASSERT_TRUE(tap.open(*host, *sink, 44100));
        audio_feedback::play_feedback_sound(env, *path);
        std::this_thread::sleep_for(60ms);  // the monitor's latency
        // Closing the stream first means the peak is taken over a finished recording.
        tap.stream.reset();
        EXPECT_NEAR(tap.peak(), file_peak * c.heard, 0.01) << c.volume;
        // The clamp belongs to playing and not to storing: 1.7 sounds like 1.0 but still reads
        // back as 1.7.
        EXPECT_EQ(settings::get_settings(run->host).audio_feedback_volume, c.volume) << "the stored volume is kept";
    }
    EXPECT_FALSE(logs.has("Failed to play sound"));
}

TEST_F(AudioPulseTest, AMissingSoundOrOutputIsOnlyLogged) {
    platform::testing::TempDir data("vokra-data");
    auto env = feedback();
    env.data_dir = data.path();
    auto custom = audio_feedback::resolve_sound_path(env, settings::SoundTheme::Custom, audio_feedback::SoundType::Stop);
    // The directory is empty, so the path is made without asking whether the file exists; the
    // absence first shows when the sound is read.
    ASSERT_EQ(custom, data.path() / "custom_stop.wav");
    audio_feedback::play_feedback_sound(env, *custom);
    EXPECT_TRUE(logs.has("Failed to play sound '" + custom->string() + "': "));
    // The error sound comes from the bundled resources even under the custom theme.
    EXPECT_EQ(audio_feedback::resolve_sound_path(env, settings::SoundTheme::Custom, audio_feedback::SoundType::Error),
              std::filesystem::path(VOKRA_SOURCE_DIR) / "resources/feil.wav");
    ASSERT_TRUE(settings::update_settings(run->host, [](auto& s) { s.selected_output_device = "Gone Speakers"; }));
    audio_feedback::play_feedback_sound(env, *audio_feedback::resolve_sound_path(env, settings::SoundTheme::Dav,
                                                                                  audio_feedback::SoundType::Start));
    EXPECT_TRUE(logs.has("Device 'Gone Speakers' not found, using default device"));
    // Still one after both calls: the missing output falls back to the default and the second
    // sound plays without a failure.
    EXPECT_EQ(logs.count("Failed to play sound"), 1);
}

TEST_F(AudioPulseTest, TheMuteIsAppliedAndRestoredOnTheSink) {
    auto mic = pulse.add_pipe_source("mic", "Test Mic");
    ASSERT_TRUE(mic);
    mic->start();
    ASSERT_TRUE(pulse.pactl({"set-default-source", "mic"}));
    auto m = manager();
    ASSERT_TRUE(m->try_start_recording("transcribe", 0, std::nullopt));
    // Asks the daemon and not the manager, so the real state of the sink is tested. A failed pactl
    // call gives an empty text, which matches neither answer.
    auto muted = [&] { return pulse.pactl({"get-sink-mute", PulseDaemon::kNullSink}).value_or(""); };
    EXPECT_EQ(muted(), "Mute: no\n");
    m->apply_mute();
    EXPECT_EQ(muted(), "Mute: yes\n");
    m->remove_mute();
    EXPECT_EQ(muted(), "Mute: no\n");
    m->cancel_recording();
}

TEST_F(AudioPulseTest, SystemAudioCapturesWhatIsPlayed) {
    // The factory is shared by the whole process. It holds its own copy of the address and stays
    // in force until it is replaced further down.
    sysaudio::set_host_factory([server = pulse.server()] { return audio::make_pulse_host({.server = server}); });
    struct Heard {
        std::mutex mu;
        std::vector<float> samples;
        // Atomic, so the calls can be counted after the stop without taking the lock.
        std::atomic<int> calls{0};
    } heard;
    EXPECT_EQ(sorvi_sysaudio_supported(), 1);
    void* h = sorvi_sysaudio_start(
        [](void* ctx, const float* s, int32_t n, int64_t) {
            // The callback is a plain function pointer and cannot capture anything, so its state
            // comes back through the context argument.
            auto* heard = static_cast<Heard*>(ctx);
            std::lock_guard lk(heard->mu);
            heard->samples.insert(heard->samples.end(), s, s + n);
            ++heard->calls;
        },
        &heard, nullptr);
    ASSERT_NE(h, nullptr);
    std::vector<float> tone;
    // 12000 samples are a quarter second and 125 whole periods of 500 Hz, with a peak of 0.5.
    for (int i = 0; i < 48000 / 4; ++i) tone.push_back(0.5f * std::sin(2 * M_PI * 500 * i / 48000.0));
    ASSERT_TRUE(host->play_blocking(std::nullopt, audio::PlaybackBuffer{tone, 48000, 1}));
    std::this_thread::sleep_for(60ms);
    sorvi_sysaudio_stop(h);
    // Read right after the stop. Had the stop returned with a delivery still under way, the count
    // would grow during the next 30 ms.
    const int calls = heard.calls.load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(heard.calls.load(), calls) << "no callback after the stop";
    std::lock_guard lk(heard.mu);
    float peak = 0;
    for (float x : heard.samples) peak = std::max(peak, std::fabs(x));
    EXPECT_NEAR(peak, 0.5f, 0.05f);
    // The tone makes 4000 samples at 16 kHz; 3000 leaves room for what is lost at either end.
    EXPECT_GT(heard.samples.size(), 3000u) << "a quarter second at 16 kHz";
    sorvi_sysaudio_stop(nullptr);

    // A socket that does not exist stands for a machine without PulseAudio, and the short timeout
    // bounds the attempt to connect.
    sysaudio::set_host_factory([] { return audio::make_pulse_host({.server = "unix:/nonexistent/native", .timeout = 500ms}); });
    std::int32_t status = 0;
    EXPECT_EQ(sorvi_sysaudio_start(nullptr, nullptr, &status), nullptr);
    EXPECT_EQ(status, -2);
    EXPECT_EQ(sorvi_sysaudio_supported(), 0);
    // Clears the factory, so that later tests in the process do not get the unreachable server.
    sysaudio::set_host_factory({});
}

// A Bluetooth microphone's headset gets a silent playback while a recording
// runs; a wired one does not.
TEST_F(AudioPulseTest, HoldsABluetoothHeadsetWhileRecording) {
    ASSERT_TRUE(pulse.add_null_sink("bt_sink", "Headset", "device.bus=bluetooth device.string=AA:BB:CC"));
    auto bt = pulse.add_pipe_source("bt_mic", "Headset Mic", 16000, 1, "device.bus=bluetooth device.string=AA:BB:CC");
    auto wired = pulse.add_pipe_source("wired", "Wired Mic");
    ASSERT_TRUE(bt && wired);
    // Counts the playbacks on one sink. pactl lists sink inputs by the sink's number, so the name
    // is looked up first: a row starting with 3 and then bt_sink gives "3", and the inputs with 3
    // in their second column are counted.
    auto inputs_on = [&](const std::string& sink) {
        auto sinks = pulse.pactl({"list", "short", "sinks"}).value_or("");
        auto list = pulse.pactl({"list", "short", "sink-inputs"}).value_or("");
        std::string index;
        std::istringstream in(sinks);
        for (std::string line; std::getline(in, line);)
            if (line.find("\t" + sink + "\t") != std::string::npos) index = line.substr(0, line.find('\t'));
        int n = 0;
        std::istringstream li(list);
        for (std::string line; std::getline(li, line);) {
            std::istringstream f(line);
            std::string id, sink_index;
            f >> id >> sink_index;
            n += sink_index == index;
        }
        return n;
    };
    for (auto [uid, held] : {std::pair{"bt_mic", true}, std::pair{"wired", false}}) {
        auto id = device(uid);
        ASSERT_TRUE(id);
        // The stream is never played; the recording state alone has to take and release the
        // headset.
        auto s = host->build_input_stream(*id, audio::StreamParams{1, 16000, std::nullopt, {}}, audio::SampleFormat::I16,
                                          [](const audio::SampleBlock&) {}, [](const audio::DeviceError&) {});
        ASSERT_TRUE(s);
        (*s)->set_recording_state(1);
        (*s)->set_recording_state(1);
        // The state was switched on twice, yet one silent playback is expected, and it must exist
        // by the time the call returns.
        EXPECT_EQ(inputs_on("bt_sink"), held ? 1 : 0) << uid;
        (*s)->set_recording_state(0);
        // A single switch to 0 releases it, so the states are not counted like references.
        EXPECT_EQ(inputs_on("bt_sink"), 0);
    }
    EXPECT_TRUE(logs.has("holding the headset: silent output on bt_sink"));
    // One release over both rounds: the wired microphone held nothing that could be released.
    EXPECT_EQ(logs.count("released the headset"), 1);
    EXPECT_TRUE(logs.has("take_headset: wired is not a Bluetooth device"));
}

}  // namespace
