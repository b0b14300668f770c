// The audio recording manager on the scripted host: recordings, the
// stream's life in both microphone modes, device resolution, the output's
// mute, reconfiguration and the injected recording of the speed test.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio_toolkit/planted_vad.h"
#include "capture_support.h"
#include "managers/audio/audio.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/recording_events.h"
#include "settings_support.h"

namespace {

using namespace std::chrono_literals;
using managers::audio::AudioRecordingManager;
using managers::audio::MicrophoneMode;
using platform::audio::ScriptedDevice;
using platform::audio::ScriptedEvent;
using platform::audio::ScriptedHost;
namespace vad = audio_toolkit::vad;

// An on-demand stream closes on a thread of its own once a take stops (the
// take's samples do not wait for the device's release): true once closed.
bool closes(AudioRecordingManager& m) {
    // Real time and not the scripted clock, so a stream that never closes fails the test after
    // three seconds instead of hanging it.
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (m.stream_open() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    // Asks once more after the loop, so that a timeout gives false.
    return !m.stream_open();
}

// The host backend, counting its listings; a hook may run inside one.
class CountingBackend final : public orvik_recorder::backend::CaptureBackend {
public:
    // Wraps the host that the tests script, so unplugged devices and listing errors reach the
    // manager through this backend as well.
    explicit CountingBackend(std::shared_ptr<platform::audio::Host> host)
        : inner_(orvik_recorder::backend::make_host_backend(std::move(host))) {}
    std::expected<std::vector<orvik_recorder::InputDevice>, orvik_recorder::capture::BackendError> list_devices() override {
        ++listings;
        // The hook runs before the real listing, at a moment when the manager is already looking
        // for a device. A test can change something there as if another thread had done it.
        if (on_list) on_list();
        return inner_->list_devices();
    }
    std::expected<std::unique_ptr<orvik_recorder::backend::PreparedStream>, orvik_recorder::capture::BackendError>
    open_stream(const std::optional<std::string>& id) override {
        // The request is noted before the stream is opened, so failed attempts count too. A
        // request without an id is noted as "default"; one with an id as, for example,
        // "scripted:usb".
        opened.push_back(id.value_or("default"));
        return inner_->open_stream(id);
    }
    std::uint8_t permission_status() override { return inner_->permission_status(); }
    // Answers yes without asking the inner backend, so a permission check does not hold up a
    // recording in these tests.
    bool permission_gate() override { return true; }
    std::string host_name() const override { return inner_->host_name(); }

    std::atomic<int> listings{0};
    std::vector<std::string> opened;
    std::function<void()> on_list;

private:
    std::shared_ptr<orvik_recorder::backend::CaptureBackend> inner_;
};

ScriptedDevice mic(std::string uid, std::string name) {
    auto d = test::scripted_mic(uid);
    // The settings choose a microphone by this name, while the host and the block counts use the
    // uid.
    d.name = std::move(name);
    // Speech for the planted detector: every frame's first sample is 0.9.
    d.samples.assign(48000 * 2, 0.9f);
    // Starts the samples again at their end, so speech goes on however long a test waits for
    // blocks.
    d.after_end = ScriptedDevice::AfterEnd::Loop;
    d.pace = 4;
    return d;
}

// The manager is not built in `SetUp`: each test calls `manager()` itself, after it has prepared
// the settings and devices that the manager should find.
class AudioManagerTest : public settings_test::SettingsFixture {
protected:
    void SetUp() override {
        platform::audio::Script s;
        s.devices = {mic("builtin", "Built-in Microphone"), mic("usb", "USB Mic")};
        s.devices.push_back(ScriptedDevice::named("speakers", "Speakers", ScriptedDevice::Sink));
        s.default_input = "builtin";
        host = std::make_shared<ScriptedHost>(std::move(s));
        backend = std::make_shared<CountingBackend>(host);
    }
    std::shared_ptr<AudioRecordingManager> manager() {
        managers::audio::AudioDeps d;
        d.settings = &run->host;
        d.events = &events;
        d.host = host;
        d.backend = backend;
        // Each attempt is counted, including a failed one. The flag is read when the detector is
        // asked for, so a test can switch failure on and off after the manager exists.
        d.make_detector = [this](vad::VadBackend) -> vad::DetectorResult {
            ++detectors_made;
            if (detector_fails) return std::unexpected(std::string("Failed to create SileroVad: no model"));
            return std::make_unique<test::planted::PlantedDetector>(512);
        };
        // Only the number of calls is kept, which is enough to show that the level meter ran.
        d.emit_mic_levels = [this](const std::vector<float>&) { ++levels; };
        d.clock = clock;
        // Counts the questions as well as answering them, because one rule under test is when the
        // lid is asked about at all.
        d.lid_closed = [this] {
            ++lid_checks;
            return lid;
        };
        d.deadlines = test::fast_deadlines();
        auto m = AudioRecordingManager::create(std::move(d), {});
        // The message is built only when the check fails, so reading the error here does no harm
        // on success.
        EXPECT_TRUE(m) << m.error().display();
        return m ? *m : nullptr;
    }
    void set(const std::function<void(settings::AppSettings&)>& f) { ASSERT_TRUE(settings::update_settings(run->host, f)); }
    settings::AppSettings stored() { return settings::get_settings(run->host); }
    // Waits until the manager's current stream has delivered `n` more blocks.
    void hear(const std::string& uid, std::uint64_t n = 6) {
        // The target is counted from now: with 10 blocks already delivered and `n` at 6, this
        // waits for the 16th. Blocks from an earlier recording therefore do not satisfy it.
        ASSERT_TRUE(host->wait_for_blocks(uid, host->blocks_delivered(uid) + n, 3000ms));
    }
    // A recording of a few blocks for `binding`, stopped; its samples.
    std::optional<std::vector<float>> record(AudioRecordingManager& m, const std::string& uid = "builtin") {
        auto r = m.try_start_recording("transcribe", 0, std::nullopt);
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        if (!r) return std::nullopt;
        hear(uid);
        // Passes the cancel generation as it is now, so a cancel from an earlier recording does
        // not count against this stop.
        return m.stop_recording("transcribe", m.cancel_generation());
    }
    // Waits for the idle-close thread to sleep on the clock, then moves it on.
    void advance_when_sleeping(std::chrono::nanoseconds d) {
        // The clock must not move before the other thread sleeps. Its sleep would then be counted
        // from the later time, and the advance would be lost.
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (clock->sleepers() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        clock->advance(d);
    }
    // Moves a stop's slice-by-slice wait on: each step once its thread sleeps
    // on the clock, and the next only once it sleeps again, so that no step
    // falls between two of its sleeps and is lost. At most `steps` steps;
    // whether `done` came. When it did not, the clock is moved far on, so
    // that a join of the thread does not hang.
    bool advance_while_sleeping(const std::atomic<bool>& done, std::chrono::nanoseconds step, int steps) {
        auto wait_until = [&](auto ready) {
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (!ready() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        };
        // The first step also waits for a sleeper; a stop that has already ended needs no step at
        // all.
        wait_until([&] { return clock->sleepers() > 0 || done.load(); });
        for (int i = 0; i < steps && !done.load(); ++i) {
            // Read before the clock moves. Read afterwards, it could already include the new
            // sleep, and the wait below would look for one more that never comes.
            const auto begun = clock->sleeps_begun();
            clock->advance(step);
            // After the last step the stop must end without more time; a
            // sleep begun meanwhile may be another thread's.
            if (i + 1 == steps) wait_until([&] { return done.load(); });
            else wait_until([&] { return clock->sleeps_begun() > begun || done.load(); });
        }
        if (done.load()) return true;
        clock->advance(24h);
        return false;
    }

    platform::testing::LogCapture logs;
    platform::testing::RecordingEmitter events;
    std::shared_ptr<ScriptedHost> host;
    std::shared_ptr<CountingBackend> backend;
    // Atomic because the callbacks that count here may run on the manager's threads while the test
    // reads the values.
    std::atomic<int> detectors_made{0}, levels{0}, lid_checks{0};
    bool detector_fails = false;
    bool lid = false;
};

TEST_F(AudioManagerTest, RecordsOneDictationAtATimeForItsBinding) {
    auto m = manager();
    // The stream is on demand here, so this start also opens it.
    ASSERT_TRUE(m->try_start_recording("a", 0, std::nullopt));
    EXPECT_TRUE(m->is_recording());
    auto twice = m->try_start_recording("a", 0, std::nullopt);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().display(), "Already recording");
    hear("builtin");
    // A stop with the wrong binding gives nothing and must leave the recording running; the right
    // binding can still collect it below.
    EXPECT_FALSE(m->stop_recording("b", m->cancel_generation())) << "another binding's stop";
    EXPECT_TRUE(m->is_recording());
    auto samples = m->stop_recording("a", m->cancel_generation());
    ASSERT_TRUE(samples);
    // The six blocks heard may hold less than a second, but a short take is padded, so at least
    // 16000 samples come back.
    EXPECT_GE(samples->size(), 16000u);
    EXPECT_FALSE(m->is_recording());
    EXPECT_TRUE(closes(*m)) << "on demand, the stream closes after the stop";
    EXPECT_TRUE(logs.has("Recording requested for binding a"));
    // Level callbacks may still be waiting at this point. They have to be delivered before the
    // counter is read.
    m->flush_callbacks();
    EXPECT_GT(levels.load(), 0) << "the level meter ran";
}

TEST_F(AudioManagerTest, ShortTakesArePaddedToAFullSecondAndAQuarter) {
    auto m = manager();
    struct Case {
        std::size_t pushed;
        std::size_t returned;
    };
    // 8000 samples are below a full second and grow to 20000, which is 1.25 seconds at 16000 a
    // second. 16384 are enough and come back unchanged. An empty take stays empty and is not
    // filled with silence.
    for (const Case& c : {Case{8000, 20000}, Case{16384, 16384}, Case{0, 0}}) {
        auto handle = m->take_vad();
        ASSERT_TRUE(handle);
        // The handle is moved into the recording, so each case has to take the detector again.
        ASSERT_TRUE(m->begin_injected_recording(std::move(*handle), "sorvi-speedtest"));
        std::vector<float> block(c.pushed, 0.9f);
        ASSERT_TRUE(m->push_injected_samples(block));
        auto out = m->stop_recording("sorvi-speedtest", m->cancel_generation());
        ASSERT_TRUE(out);
        ASSERT_EQ(out->size(), c.returned) << c.pushed;
        // The padding comes after the pushed samples and is pure silence. For 8000 pushed samples,
        // indexes 8000 to 19999 are checked.
        for (std::size_t i = c.pushed; i < out->size(); ++i) ASSERT_EQ((*out)[i], 0.0f);
        // Once the recording has stopped, late samples are refused with an error and not kept for
        // the next one.
        EXPECT_EQ(m->push_injected_samples(block).error().display(), "stopped");
    }
    EXPECT_FALSE(logs.has("did not return its VAD detector"));
}

TEST_F(AudioManagerTest, AFailedStartKeepsTheDetectorAndTheNextStartOpens) {
    auto m = manager();
    // Names a device the host does not have, so opening the default microphone fails.
    host->set_default_input("nowhere");
    auto r = m->try_start_recording("transcribe", 1, std::nullopt);
    ASSERT_FALSE(r);
    // Besides its message, the error has a short kind, which is the same whatever text the system
    // gives.
    EXPECT_EQ(managers::audio::recording_error_kind(r.error()), "no_input_device");
    EXPECT_TRUE(logs.has("Failed to open microphone stream: "));
    host->set_default_input("builtin");
    ASSERT_TRUE(record(*m));
    EXPECT_FALSE(logs.has("did not return its VAD detector"));
    // One detector serves both the failed start and the one that worked; a start that fails must
    // hand it back.
    EXPECT_EQ(detectors_made.load(), 1) << "built once, lent to each recording";
}

TEST_F(AudioManagerTest, ALazyStreamStaysOpenForThirtySecondsAfterAStop) {
    set([](auto& s) { s.lazy_stream_close = true; });
    auto m = manager();
    ASSERT_TRUE(record(*m));
    ASSERT_TRUE(m->stream_open());
    // Ten seconds into the first idle wait; the next recording comes before the thirty seconds are
    // over.
    advance_when_sleeping(10s);
    ASSERT_TRUE(record(*m)) << "reuses the open stream";
    // Still a single open, so the second recording used the stream that had been kept.
    EXPECT_EQ(backend->opened.size(), 1u);
    EXPECT_TRUE(m->stream_open());
    // The first close was cancelled by the second recording; the second one runs out.
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (clock->sleepers() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    // In clock time, the first close was due at 30 s and the second, begun at 10 s, is due at 40
    // s. This step reaches 30 s and wakes only the cancelled one.
    clock->advance(20s);  // the first close's time is up, but it was cancelled
    // A short real pause, which gives the awakened thread the chance to close the stream wrongly.
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(m->stream_open());
    // Now the clock stands at 40 s and the second close is due.
    clock->advance(10s);
    const auto until2 = std::chrono::steady_clock::now() + 3s;
    while (m->stream_open() && std::chrono::steady_clock::now() < until2) std::this_thread::yield();
    EXPECT_FALSE(m->stream_open());
    // Exactly one close is logged: the cancelled one ended without a word.
    EXPECT_EQ(logs.count("Closing idle microphone stream after 30s"), 1);
}

TEST_F(AudioManagerTest, AChannelTheDeviceLacksAveragesAllChannels) {
    set([](auto& s) { s.selected_channel = 2; });
    auto m = manager();
    // Channels are numbered from 0, so a device with two has 0 and 1, and the chosen 2 is just
    // past the end. The recording still succeeds, on the average of all channels.
    ASSERT_TRUE(record(*m));
    EXPECT_TRUE(logs.has("channel 2 requested; the device has 2 (numbered from 0); averaging all input channels instead"));
}

TEST_F(AudioManagerTest, AnUnpluggedConfiguredMicrophoneFallsBackAndIsCleared) {
    set([](auto& s) { s.selected_microphone = "Gone Mic"; });
    auto m = manager();
    ASSERT_TRUE(record(*m));
    // "default" means that the backend was asked without an id, so the host picked the device.
    EXPECT_EQ(backend->opened.back(), "default");
    EXPECT_FALSE(stored().selected_microphone);
    const auto changed = events.payloads("settings-changed");
    ASSERT_EQ(changed.size(), 1u);
    // The stored field is empty, but the event carries the word "Default", the form in which the
    // choice is shown.
    EXPECT_EQ(changed[0], (nlohmann::json{{"setting", "selected_microphone"}, {"value", "Default"}}));
}

// The manager's clearing of a microphone that has gone is one locked change:
// a choice the user stores meanwhile stays.
TEST_F(AudioManagerTest, ClearingAGoneMicrophoneKeepsAChoiceMadeMeanwhile) {
    set([](auto& s) { s.selected_microphone = "Gone Mic"; });
    auto m = manager();
    backend->on_list = [this] {
        backend->on_list = nullptr;
        set([](auto& s) { s.selected_microphone = "USB Mic"; });
    };
    // The hook runs during this start's listing. The new choice thus lands after the manager began
    // to look for "Gone Mic" and before it would clear the setting.
    ASSERT_TRUE(record(*m));
    EXPECT_EQ(stored().selected_microphone, "USB Mic");
    // Nothing was cleared, so no change may be announced either.
    EXPECT_TRUE(events.payloads("settings-changed").empty());
}

TEST_F(AudioManagerTest, ResolvesTheMicrophoneFromTheSettingsTheLidAndTheCache) {
    auto m = manager();
    struct Case {
        std::optional<std::string> selected, clamshell;
        bool lid_closed;
        std::optional<std::string> device;
        bool lid_checked;
    };
    // The lid matters only if a clamshell microphone is set, so the first row must not ask about
    // it. With one set, an open lid gives the selected microphone and a closed one the clamshell
    // microphone. In the last row the lid is open and nothing is selected, so the default is used.
    const Case cases[] = {
        {std::nullopt, std::nullopt, false, std::nullopt, false},
        {"USB Mic", "Built-in Microphone", false, "scripted:usb", true},
        {"USB Mic", "Built-in Microphone", true, "scripted:builtin", true},
        {std::nullopt, "USB Mic", false, std::nullopt, true},
    };
    for (const Case& c : cases) {
        // Without this a case could be answered from the resolution of the case before it.
        m->clear_device_cache();
        lid = c.lid_closed;
        lid_checks = 0;
        // These settings are passed in and never stored: the resolution goes by its argument
        // alone.
        settings::AppSettings s;
        s.selected_microphone = c.selected;
        s.clamshell_microphone = c.clamshell;
        const auto r = m->resolve_device(s);
        EXPECT_EQ(r.device, c.device);
        EXPECT_EQ(lid_checks.load() > 0, c.lid_checked);
        EXPECT_FALSE(r.missing);
    }
    // A second resolution of the same name uses the cache and lists nothing.
    settings::AppSettings s;
    s.selected_microphone = "USB Mic";
    m->clear_device_cache();
    ASSERT_EQ(m->resolve_device(s).device, "scripted:usb");
    // An unchanged count after the second call shows that the answer came from the cache, not just
    // that it was the same.
    const int listed = backend->listings.load();
    const auto again = m->resolve_device(s);
    EXPECT_TRUE(again.from_cache);
    EXPECT_EQ(backend->listings.load(), listed);

    // A missing clamshell microphone is never reported missing; a missing selected one is.
    lid = true;
    s.clamshell_microphone = "Gone";
    EXPECT_FALSE(m->resolve_device(s).missing);
    lid = false;
    s.selected_microphone = "Gone";
    // The result carries the missing name itself, so that the caller knows which choice has gone.
    EXPECT_EQ(m->resolve_device(s).missing, "Gone");
    // A listing that fails or panics opens the default and reports nothing missing.
    host->set_list_error(platform::audio::DeviceError::of(platform::audio::DeviceErrorKind::HostUnavailable, "down"));
    // A failed listing does not prove that the microphone has gone. If it were reported missing, a
    // brief fault of the sound system would erase the user's choice.
    EXPECT_FALSE(m->resolve_device(s).missing);
    EXPECT_TRUE(logs.has("Failed to list devices, using default: down"));
    host->set_list_error(std::nullopt, true);
    EXPECT_FALSE(m->resolve_device(s).device);
    EXPECT_TRUE(logs.has("Listing the microphones panicked (a device left); using the default"));
}

TEST_F(AudioManagerTest, TwoMicrophonesOfOneNameResolveToTheFirst) {
    // Plugged in after the first microphone of this name, so it also comes later in the listing,
    // and the listing's order decides.
    host->plug(mic("usb2", "USB Mic"));
    auto m = manager();
    settings::AppSettings s;
    s.selected_microphone = "USB Mic";
    EXPECT_EQ(m->resolve_device(s).device, "scripted:usb");
}

TEST_F(AudioManagerTest, MutesTheOutputAroundARecordingAndRestoresIt) {
    auto m = manager();
    for (bool muted_before : {false, true}) {
        ASSERT_TRUE(host->set_output_muted(muted_before));
        // Counted after the test's own call on the line above, so only the manager's calls are
        // measured.
        const std::size_t calls = host->mute_calls().size();
        ASSERT_TRUE(m->try_start_recording("transcribe", 0, std::nullopt));
        m->apply_mute();
        m->apply_mute();  // once
        EXPECT_EQ(host->output_muted().value(), true);
        m->remove_mute();
        EXPECT_EQ(host->output_muted().value(), muted_before) << "the output is left as it was";
        // An output that was audible takes two calls, one to mute and one to restore. One that was
        // already muted takes a single call, because there is nothing to undo. The second
        // `apply_mute` adds none.
        EXPECT_EQ(host->mute_calls().size(), calls + (muted_before ? 1 : 2));
        ASSERT_TRUE(m->stop_recording("transcribe", m->cancel_generation()));
        EXPECT_TRUE(logs.has(std::string("Mute applied (prev_muted=") + (muted_before ? "true" : "false") + ")"));
    }
    m->apply_mute();  // no recording: nothing
    EXPECT_EQ(host->output_muted().value(), true);
}

TEST_F(AudioManagerTest, CancellingChangesOnlyTheGenerationsWhenIdleAndDiscardsARecording) {
    auto m = manager();
    const auto c0 = m->cancel_generation(), r0 = m->recording_generation();
    // Cancelling with no recording still moves both generations on by one, so work that holds an
    // older number can see that it was cancelled.
    m->cancel_recording();
    EXPECT_EQ(m->cancel_generation(), c0 + 1);
    EXPECT_EQ(m->recording_generation(), r0 + 1);
    EXPECT_FALSE(m->stream_open());

    ASSERT_TRUE(m->try_start_recording("transcribe", 0, std::nullopt));
    // Taken before the cancel, as a stop already under way would have it.
    const auto observed = m->cancel_generation();
    hear("builtin");
    m->cancel_recording();
    EXPECT_FALSE(m->is_recording());
    // The stop carries the old generation and finds its recording gone, so it gives no samples.
    EXPECT_FALSE(m->stop_recording("transcribe", observed));
    ASSERT_TRUE(record(*m)) << "the detector came back";
    EXPECT_FALSE(logs.has("did not return its VAD detector"));
}

TEST_F(AudioManagerTest, TheExtraBufferKeepsCapturingAndACancelEndsIt) {
    set([](auto& s) { s.extra_recording_buffer_ms = 300; });
    auto m = manager();
    ASSERT_TRUE(m->try_start_recording("transcribe", 0, std::nullopt));
    std::atomic<bool> done{false};
    std::optional<std::vector<float>> out;
    // The stop waits on the scripted clock, which only this test moves, so it needs a thread of
    // its own.
    std::thread stopper([&] {
        out = m->stop_recording("transcribe", m->cancel_generation());
        // Set after the samples are written. The test reads `out` only after joining the thread.
        done = true;
    });
    // 275 of the 300 ms pass here, which leaves one step of 25 ms.
    advance_when_sleeping(275ms);
    EXPECT_FALSE(done.load()) << "not stopped before 300 ms";
    EXPECT_TRUE(advance_while_sleeping(done, 25ms, 1)) << "stopped at 300 ms";
    stopper.join();
    ASSERT_TRUE(out);
    EXPECT_TRUE(logs.has("Extra recording buffer: sleeping 300ms before stopping"));

    ASSERT_TRUE(m->try_start_recording("transcribe", 0, std::nullopt));
    // Read on the test's thread before the cancel. Read inside the new thread, it could already be
    // the number after the cancel, and the stop would not notice it.
    const auto observed = m->cancel_generation();
    std::atomic<bool> second_done{false};
    std::thread second([&] {
        out = m->stop_recording("transcribe", observed);
        second_done = true;
    });
    advance_when_sleeping(25ms);
    m->cancel_recording();
    // Well within the 300 ms: only the cancel can end the wait.
    EXPECT_TRUE(advance_while_sleeping(second_done, 25ms, 4)) << "the cancel ends the wait";
    second.join();
    // The second stop has overwritten the samples of the first with an empty result.
    EXPECT_FALSE(out);
    EXPECT_TRUE(logs.has("Recording stop cancelled during extra buffer"));
    EXPECT_FALSE(m->is_recording());
}

TEST_F(AudioManagerTest, AMicrophoneLostDuringARecordingKeepsTheAudioAndReopens) {
    auto m = manager();
    ASSERT_TRUE(m->try_start_recording("transcribe", 0, std::nullopt));
    hear("builtin");
    host->unplug("builtin");
    // Gives the next recording a default that exists, since the old one has just gone.
    host->set_default_input("usb");
    // The failure shows up on another thread. A stop before it is logged would test an ordinary
    // stop instead.
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (!logs.has("recorder failed: ") && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    auto samples = m->stop_recording("transcribe", m->cancel_generation());
    ASSERT_TRUE(samples);
    EXPECT_GT(samples->size(), 0u);
    EXPECT_TRUE(logs.has("Recording cut short by a microphone failure; keeping the audio before it: "));
    ASSERT_TRUE(record(*m, "usb"));
    // No microphone is selected, so the reopening asks for the default again, and the host now
    // answers with the USB one.
    EXPECT_EQ(backend->opened.back(), "default");
}

TEST_F(AudioManagerTest, AMicrophoneOfZerosIsReopenedBeforeTheNextRecording) {
    set([](auto& s) { s.always_on_microphone = true; });
    // Uses the uid of the default microphone, so the manager opens this silent device instead of
    // the speaking one.
    host->plug([] {
        auto d = mic("builtin", "Built-in Microphone");
        d.samples.assign(48000 * 2, 0.0f);
        d.after_end = ScriptedDevice::AfterEnd::Silence;
        return d;
    }());
    auto m = manager();
    ASSERT_TRUE(m->try_start_recording("transcribe", 0, std::nullopt));
    hear("builtin", 70);  // more than half a second
    // In always-on mode the stream stays open after the stop. It would go on sending zeros if the
    // manager did not mark it for reopening.
    ASSERT_TRUE(m->stop_recording("transcribe", m->cancel_generation()));
    EXPECT_TRUE(m->last_capture_all_zero());
    EXPECT_TRUE(logs.has("Microphone sent only zeros; reopening it before the next recording"));
    ASSERT_TRUE(m->try_start_recording("transcribe", 0, std::nullopt));
    EXPECT_TRUE(logs.has("Microphone stream failed; reopening"));
    // One open for the first recording and one for the repair, which waits until the next start.
    EXPECT_EQ(backend->opened.size(), 2u);
}

// A microphone switch during a recording keeps the take: the stream is only
// marked, and the next recording opens on the new microphone.
TEST_F(AudioManagerTest, SwitchingTheMicrophoneDuringARecordingKeepsTheTake) {
    set([](auto& s) { s.always_on_microphone = true; });
    auto m = manager();
    ASSERT_TRUE(m->try_start_recording("transcribe", 0, std::nullopt));
    hear("builtin");
    set([](auto& s) { s.selected_microphone = "USB Mic"; });
    // Succeeds during the recording, but the stream in use is left alone.
    ASSERT_TRUE(m->switch_microphone());
    // More blocks from the old microphone show that it still feeds the take after the switch.
    hear("builtin");
    auto samples = m->stop_recording("transcribe", m->cancel_generation());
    ASSERT_TRUE(samples);
    EXPECT_GE(samples->size(), 16000u);
    EXPECT_FALSE(logs.has("Failed to stop recording"));
    // Waits for blocks from the USB microphone, so it succeeds only if the new stream really runs
    // on that device.
    ASSERT_TRUE(record(*m, "usb"));
    EXPECT_EQ(backend->opened.back(), "scripted:usb");
}

TEST_F(AudioManagerTest, SwitchingWhileClosedOpensNothing) {
    auto m = manager();
    // On demand with nothing recording, no stream is open. The new choice is left for the next
    // start to look up.
    ASSERT_TRUE(m->switch_microphone());
    EXPECT_TRUE(backend->opened.empty());
    ASSERT_TRUE(m->set_selected_channel(1));
    EXPECT_TRUE(backend->opened.empty()) << "a channel change while closed only stores it";
    EXPECT_EQ(m->channel(), 1);
    // The detector can be exchanged without a stream as well; it takes effect without opening the
    // microphone.
    ASSERT_TRUE(m->change_vad_backend(vad::VadBackend::Builtin));
    EXPECT_TRUE(backend->opened.empty());
    EXPECT_TRUE(logs.has("VAD backend changed to builtin"));
}

TEST_F(AudioManagerTest, ChangesRefusedWhileRecordingOrRolledBackWhenTheReopenFails) {
    set([](auto& s) { s.always_on_microphone = true; });
    auto m = manager();
    ASSERT_TRUE(m->try_start_recording("transcribe", 0, std::nullopt));
    // A recording depends on both the channel and the detector, so either change is refused
    // outright and not put off until the stop.
    EXPECT_EQ(m->set_selected_channel(1).error().display(), "Cannot change the input channel while recording");
    EXPECT_EQ(m->change_vad_backend(vad::VadBackend::Builtin).error().display(),
              "Cannot change the VAD backend while recording");
    EXPECT_FALSE(m->channel());
    ASSERT_TRUE(m->stop_recording("transcribe", m->cancel_generation()));

    // The always-on stream must be reopened for a new channel. With no default device that fails,
    // which forces the manager to roll back.
    host->set_default_input("nowhere");
    auto failed = m->set_selected_channel(1);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(m->channel()) << "the old channel is back";
    // Going back needs the same device, so the old stream cannot be opened again either.
    EXPECT_FALSE(m->stream_open());

    detector_fails = true;
    auto no_detector = m->change_vad_backend(vad::VadBackend::Builtin);
    ASSERT_FALSE(no_detector);
    // The factory's own message is passed on unchanged when no detector can be made.
    EXPECT_EQ(no_detector.error().display(), "Failed to create SileroVad: no model");
    detector_fails = false;
    host->set_default_input("builtin");
    // The stream must be open again before the device is withdrawn; with a closed one the change
    // would have nothing to reopen and would succeed.
    ASSERT_TRUE(m->start_microphone_stream());
    host->set_default_input("nowhere");
    auto reopen = m->change_vad_backend(vad::VadBackend::Builtin);
    ASSERT_FALSE(reopen);
    // Only the beginning is compared, because the rest is the device's own error text.
    EXPECT_TRUE(reopen.error().display().starts_with("Failed to reopen microphone with builtin VAD: "));
    // Two failures follow each other: opening with the new detector, and then going back to the
    // stream from before. The caller gets the first and the log the second.
    EXPECT_TRUE(logs.has("Failed to restore microphone stream after VAD backend change failed: "));
}

TEST_F(AudioManagerTest, MicrophoneModeChanges) {
    auto m = manager();
    host->set_default_input("nowhere");
    // Always-on mode opens the stream as part of the switch, so a missing device makes the switch
    // itself fail.
    ASSERT_FALSE(m->update_mode(MicrophoneMode::AlwaysOn));
    EXPECT_EQ(m->mode(), MicrophoneMode::OnDemand) << "a failed switch keeps the mode";
    host->set_default_input("builtin");
    ASSERT_TRUE(m->update_mode(MicrophoneMode::AlwaysOn));
    EXPECT_TRUE(m->stream_open());
    ASSERT_TRUE(m->try_start_recording("transcribe", 0, std::nullopt));
    // Accepted in the middle of a recording: the mode changes at once, but closing the stream
    // waits for the stop.
    ASSERT_TRUE(m->update_mode(MicrophoneMode::OnDemand));
    EXPECT_EQ(m->mode(), MicrophoneMode::OnDemand);
    EXPECT_TRUE(m->stream_open()) << "the running recording keeps its stream";
    hear("builtin");
    auto samples = m->stop_recording("transcribe", m->cancel_generation());
    ASSERT_TRUE(samples);
    EXPECT_FALSE(samples->empty());
    EXPECT_TRUE(closes(*m)) << "closed after the stop, as on-demand streams are";
}

TEST_F(AudioManagerTest, TheDetectorFiltersARecordingAndKeepsItsSpeech) {
    auto quiet = mic("builtin", "Built-in Microphone");
    quiet.samples.assign(48000 * 2, 0.05f);  // noise for the planted detector
    // Same uid as the default microphone, so the manager records from this quiet device.
    host->plug(quiet);
    auto m = manager();
    ASSERT_TRUE(m->try_start_recording("transcribe", 1, std::nullopt));
    hear("builtin", 40);
    auto samples = m->stop_recording("transcribe", m->cancel_generation());
    ASSERT_TRUE(samples);
    // A take in which no speech was found stays empty; the padding for short takes does not apply
    // to it.
    EXPECT_TRUE(samples->empty()) << "nothing but noise";
    m->flush_callbacks();
    // The detector kept no samples, yet levels were sent, so the meter does not depend on what the
    // detector lets through.
    EXPECT_GT(levels.load(), 0) << "the level meter still ran";
}

}  // namespace
