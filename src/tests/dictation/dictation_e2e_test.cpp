// One dictation end to end: the test's own PulseAudio daemon with a pipe
// source playing paced Norwegian speech, the real recording manager with the
// Silero model gating what is kept, a planted Whisper model decoded by a real
// engine worker, the text clean-up, and the coordinator's state machine fed
// by scripted key inputs; the paste, the clipboard and history are doubles.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "actions/coordinator_body.h"
#include "actions/dictation.h"
#include "actions/wiring.h"
#include "audio_toolkit/audio/utils.h"
#include "audio_toolkit/vad/silero.h"
#include "platform/audio/pulse_host.h"
#include "platform/base/private_file.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/pulse_daemon.h"
#include "platform/testing/recording_events.h"
#include "platform/testing/temp_dir.h"
#include "recorder/backend/backend.h"
#include "road_doubles.h"
#include "settings_support.h"
#include "spoken_take.h"
#include "transcription/manager_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace tc = transcription_coordinator;
using platform::testing::PulseDaemon;

// The id ties the set-up together: it goes to the settings, is registered with the fake models and
// is the one the manager loads, so the three uses must stay the same string.
constexpr const char* kModel = "e2e-planted-whisper";

// Keeps rows in memory but hands out a real folder, so the WAV files land on disk where the test
// can check their length and mode.
class MemoryHistory final : public actions::History {
public:
    explicit MemoryHistory(std::filesystem::path d) : dir(std::move(d)) {}
    std::filesystem::path recordings_dir() override { return dir; }
    std::expected<std::int64_t, std::string> record_dictation(const actions::DictationRow& row) override {
        std::lock_guard lk(mu);
        rows.push_back(row);
        // The row count after the insert serves as the entry id, so the first take becomes entry
        // 1.
        return static_cast<std::int64_t>(rows.size());
    }
    std::optional<std::string> keep_failed_audio(const std::string&, std::shared_ptr<const std::vector<float>>,
                                                 bool) override {
        return std::nullopt;
    }
    std::filesystem::path dir;
    std::mutex mu;
    // The test reads this without `mu`, which is sound only after `road->wait_idle()` has returned
    // and no take is still being stored.
    std::vector<actions::DictationRow> rows;
};

// Counts what the recorder hands the road.
class CountingRecorder final : public actions::Recorder {
public:
    // Every call goes on to the wrapped recorder unchanged; only a stop that hands over samples
    // leaves a trace here, in `kept`.
    explicit CountingRecorder(std::shared_ptr<actions::Recorder> r) : r_(std::move(r)) {}
    std::expected<void, actions::StartError> try_start_recording(const std::string& b, std::uint8_t m,
                                                                 platform::Sender<audio_toolkit::audio::Ready> ready) override {
        return r_->try_start_recording(b, m, std::move(ready));
    }
    std::optional<std::vector<float>> stop_recording(const std::string& b, std::uint64_t c) override {
        auto s = r_->stop_recording(b, c);
        // A stop that yields nothing leaves the count of the previous take in place, so `kept`
        // describes the last take that had samples.
        if (s) kept = s->size();
        return s;
    }
    bool is_recording() const override { return r_->is_recording(); }
    std::uint64_t cancel_generation() const override { return r_->cancel_generation(); }
    std::uint64_t recording_generation() const override { return r_->recording_generation(); }
    void advance_recording_generation() override { r_->advance_recording_generation(); }
    bool last_capture_all_zero() const override { return r_->last_capture_all_zero(); }
    void preload_vad() override { r_->preload_vad(); }
    void apply_mute() override { r_->apply_mute(); }
    void remove_mute() override { r_->remove_mute(); }
    // Atomic because the stop runs on the road's side while the test reads the count from its own
    // thread.
    std::atomic<std::size_t> kept{0};

private:
    std::shared_ptr<actions::Recorder> r_;
};

// SetUp builds the chain from the microphone outwards: Pulse host, audio manager, counting
// recorder, transcription manager, road, and last the coordinator that feeds the road. The test
// then acts only through `key()` and `speak()` and watches the events, the pasted texts and the
// history. Callbacks capture `this`, so the threads behind them must be finished before the
// members go, which TearDown sees to.
class DictationEndToEnd : public dictation_test::SpokenTake {
protected:
    void SetUp() override {
        start_microphone();
        // A skip or a fatal assertion inside a helper returns from that helper alone, so SetUp has
        // to look at the test's state itself. TearDown still runs after this early return, which
        // is why it checks its pointers.
        if (IsSkipped() || HasFatalFailure()) return;

        take_settings(kModel);

        // The microphone side.
        host = platform::audio::make_pulse_host({.server = pulse.server()});
        managers::audio::AudioDeps d;
        d.settings = &run->host;
        d.events = &events;
        d.host = host;
        // The backend is built on the same host object that the manager gets, so both work against
        // the test's own daemon.
        d.backend = orvik_recorder::backend::make_host_backend(host);
        d.make_detector = [](audio_toolkit::vad::VadBackend b) -> audio_toolkit::vad::DetectorResult {
            return audio_toolkit::vad::SileroVad::load(audio_toolkit::vad::resource_dir_lookup(VOKRA_SETUP_RESOURCES), b);
        };
        d.clock = platform::default_clock();
        d.lid_closed = [] { return false; };
        auto audio = managers::audio::AudioRecordingManager::create(std::move(d), {});
        ASSERT_TRUE(audio) << audio.error().display();
        audio_manager = *audio;
        recorder = std::make_shared<CountingRecorder>(actions::recorder_of(audio_manager));

        // The model side: one planted model, not a product model, so one run.
        worker.emplace("VOKRA_TEST_WORKER", "real");
        threads.emplace("SORVI_ENGINE_THREADS", "1");
        const auto model = scratch.path() / "planted.gguf";
        dictation_test::write_planted_model(model);
        models = std::make_shared<test::transcription::FakeModels>();
        models->add(kModel, "Planted");
        models->set_path(kModel, model);
        managers::transcription::TranscriptionHost th;
        // The settings are fetched at each call and not copied once, so the manager sees what the
        // host holds at that moment.
        th.settings = [this] { return settings::get_settings(run->host); };
        th.resources = audio_toolkit::vad::resource_dir_lookup(VOKRA_SETUP_RESOURCES);
        tm = managers::transcription::TranscriptionManager::create(std::move(th), models);
        // Loading here makes a broken model fail the set-up, and keeps the load out of the waits
        // in the test body.
        ASSERT_TRUE(tm->load_model(kModel));

        history = std::make_shared<MemoryHistory>(scratch.path() / "recordings");
        // The test ends by iterating over this folder, and a directory iterator throws when its
        // path does not exist.
        std::filesystem::create_directories(history->dir);

        actions::DictationHost h;
        h.recorder = recorder;
        h.transcriber = actions::transcriber_of(tm, [this] { return settings::get_settings(run->host); });
        h.history = history;
        h.events = &events;
        h.settings = std::make_shared<road_test::SettingsOf>([this] { return settings::get_settings(run->host); });
        h.runtime = &runtime;
        h.workspace = workspace;
        h.secure_input = secure;
        // The text is appended under `mu`, the lock the test takes before it looks at `pasted`.
        h.paste = std::make_shared<road_test::PasteInto>([this](const std::string& t) {
            std::lock_guard lk(mu);
            pasted.push_back(t);
        });
        // The road is made before the coordinator, so the pointer is null until the start below
        // has returned; the check covers a call in that gap. When the pointer is set, the message
        // tells the state machine that the take's work has ended.
        h.coordinator = std::make_shared<road_test::DrainedInto>([this] {
            if (coordinator) coordinator->send(tc::PipelineDrained{});
        });
        h.notice_first_pause = 0ms;
        road = std::make_shared<actions::Dictation>(std::move(h));

        coordinator = tc::TranscriptionCoordinator::start([this](platform::Receiver<tc::TimedInput> rx) {
            tc::MachinePorts p;
            p.actions = actions::action_map([this] { return road; }, [] {});
            p.is_recording = [this] { return recorder->is_recording(); };
            // Phases are sent out as ordinary events, so `phases()` can read back their order from
            // the same emitter that records the road's events.
            p.emit_phase = [this](tc::RecordingPhase ph) {
                events.emit("recording-state-event", nlohmann::json{{"phase", tc::phase_value(ph)}});
            };
            tc::Machine m(std::move(p));
            tc::run_loop(m, rx, *platform::default_clock());
            std::lock_guard lk(mu);
            loop_done = true;
        });
    }
    // The order matters: the coordinator stops first so no further key reaches the road, then the
    // road finishes what it has, then a recording still open is cancelled, and the manager is let
    // go last. Each pointer may be null after a set-up that ended early.
    void TearDown() override {
        if (coordinator) coordinator->stop();
        if (road) road->wait_idle();
        if (audio_manager) audio_manager->cancel_recording();
        tm.reset();
    }

    // Sends one key edge, down or up, to the coordinator. The call does not wait for its effect,
    // so a test that depends on the result must poll for it with `within()`.
    void key(bool down, settings::ShortcutActivation a) {
        tc::Press p;
        p.binding_id = "transcribe";
        p.source = "ctrl+space";
        p.hold_threshold = 300ms;
        p.double_tap_window = 400ms;
        p.pressed = down;
        p.activation = a;
        coordinator->send(std::move(p));
    }
    template <class F>
    bool within(std::chrono::seconds limit, F done) {
        const auto until = std::chrono::steady_clock::now() + limit;
        // The condition is tested before the deadline, so one that became true during the last
        // sleep still counts, even if the limit has just passed.
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    // Speaks the utterance between a second of silence on each side.
    void speak() {
        mic->queue(dictation_test::framed_in_silence(utterance));
        // Waiting for the queue to drain makes the next key come after the speech and its closing
        // silence, not in the middle of them.
        ASSERT_TRUE(mic->wait_drained(30s));
    }
    std::vector<std::string> phases() {
        std::vector<std::string> out;
        for (const auto& p : events.payloads("recording-state-event")) out.push_back(p["phase"]);
        return out;
    }

    platform::testing::LogCapture logs;
    platform::testing::RecordingEmitter events;
    platform::Runtime runtime;
    std::shared_ptr<platform::audio::Host> host;
    std::shared_ptr<managers::audio::AudioRecordingManager> audio_manager;
    std::shared_ptr<CountingRecorder> recorder;
    // Optional so that the variables are set in SetUp, after the microphone check, and not when
    // the fixture is constructed.
    std::optional<test::transcription::ScopedEnv> worker, threads;
    std::shared_ptr<test::transcription::FakeModels> models;
    std::shared_ptr<managers::transcription::TranscriptionManager> tm;
    std::shared_ptr<MemoryHistory> history;
    std::shared_ptr<platform::workspace::ScriptedWorkspace> workspace =
        std::make_shared<platform::workspace::ScriptedWorkspace>();
    std::shared_ptr<platform::input::ScriptedSecureInput> secure = std::make_shared<platform::input::ScriptedSecureInput>();
    std::shared_ptr<actions::Dictation> road;
    std::shared_ptr<tc::TranscriptionCoordinator> coordinator;
    std::mutex mu;
    std::vector<std::string> pasted;
    bool loop_done = false;
};

TEST_F(DictationEndToEnd, ToggleAndHoldDictationsArePastedAndStored) {
    // Toggle: a press starts, the second press stops.
    key(true, settings::ShortcutActivation::Toggle);
    // The start happens on the coordinator's side after `key()` has returned. Without this wait
    // the speech could begin before anything records it.
    ASSERT_TRUE(within(10s, [&] { return recorder->is_recording(); }));
    key(false, settings::ShortcutActivation::Toggle);
    speak();
    key(true, settings::ShortcutActivation::Toggle);
    ASSERT_TRUE(within(60s, [&] { return !events.payloads("transcription-complete-event").empty(); }));
    // The event is sent before the take's work is necessarily over, so the road must be idle
    // before the rows and files are read.
    road->wait_idle();
    // Toggle mode adds "locked" between start and stop; the hold dictation further down goes
    // straight from "started" to "stopped".
    EXPECT_EQ(phases(), (std::vector<std::string>{"started", "locked", "stopped"}));
    auto done = events.payloads("transcription-complete-event");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["outcome"], "typed");
    const std::size_t kept = recorder->kept;
    // At 16000 samples a second this asks for more than one second of kept sound.
    EXPECT_GT(kept, 16000u);
    // The upper bound is a sixth of the utterance's size plus 48000, three seconds' worth of
    // samples. A size of 288000 would give 48000 + 48000 = 96000.
    EXPECT_LT(kept, (utterance.size() / 2 / 3) + 3 * 16000) << "Silero keeps the speech, not the silence around it";
    // The reported length must come from the samples left after the gating: 40000 kept samples
    // make 2.5 seconds, however long the microphone was open.
    EXPECT_DOUBLE_EQ(done[0]["audio_seconds"].get<double>(), static_cast<double>(kept) / 16000.0);
    EXPECT_EQ(done[0]["raw_text"], "hei verden jeg heter Kari");
    const std::string text = done[0]["text"];
    EXPECT_NE(text, done[0]["raw_text"]) << "the clean-up ran";
    {
        std::lock_guard lk(mu);
        ASSERT_EQ(pasted.size(), 1u);
        EXPECT_EQ(pasted[0], text);
    }
    ASSERT_EQ(history->rows.size(), 1u);
    EXPECT_EQ(history->rows[0].text, text);
    const auto wav = history->dir / history->rows[0].file_name;
    // The file must hold exactly the samples the recorder handed over, neither cut nor padded.
    EXPECT_TRUE(audio_toolkit::audio::utils::verify_wav_sample_count(wav, kept));
    struct stat st{};
    ASSERT_EQ(::stat(wav.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Hold, with secure input on at the stop: pasted, nothing stored.
    ASSERT_TRUE(within(10s, [&] { return road->wait_idle_for(1ms); }));
    // Cleared so that the wait for the completion event and the list of phases see the second
    // dictation only.
    events.clear();
    secure->set_enabled(true);
    key(true, settings::ShortcutActivation::HoldOrToggle);
    ASSERT_TRUE(within(10s, [&] { return recorder->is_recording(); }));
    speak();
    key(false, settings::ShortcutActivation::HoldOrToggle);  // well past the hold threshold
    ASSERT_TRUE(within(60s, [&] { return !events.payloads("transcription-complete-event").empty(); }));
    road->wait_idle();
    EXPECT_EQ(phases(), (std::vector<std::string>{"started", "stopped"}));
    EXPECT_EQ(events.payloads("transcription-complete-event")[0]["outcome"], "typed");
    {
        std::lock_guard lk(mu);
        // The list was not cleared, so two entries mean that this dictation added exactly one.
        EXPECT_EQ(pasted.size(), 2u);
    }
    EXPECT_EQ(history->rows.size(), 1u) << "nothing stored under secure input";
    std::size_t files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(history->dir)) ++files;
    // The single file is the first take's, so the take under secure input has left no WAV behind.
    EXPECT_EQ(files, 1u);
}

}  // namespace
