// One dictation from the start action to the paste, with doubles for the
// recorder, the transcription manager, history (over a temporary folder),
// the cloud, the paste layer and the desktop. Notices sleep on simulated
// time; the post-stop task's awaits and cancel checks run in real time.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>

#include "actions/dictation.h"
#include "audio_toolkit/audio/utils.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/recording_events.h"
#include "platform/testing/temp_dir.h"
#include "recordings/take_name.h"
#include "sorvi/latency/latency.h"

namespace {

using namespace actions;
using namespace std::chrono_literals;
using managers::transcription::TranscriptionResult;

// A gate a double blocks on until the test opens it.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    // Open from the start, so a double that no test has closed the gate for passes straight
    // through.
    bool open = true, waiting = false;
    // Marks the caller as waiting before it blocks and clears the mark as it leaves, so a test can
    // follow both moments. With the gate open the condition holds at once and the lock is never
    // given up, so nobody sees the mark set.
    void wait() {
        std::unique_lock lk(mu);
        waiting = true;
        cv.notify_all();
        cv.wait(lk, [this] { return open; });
        waiting = false;
        cv.notify_all();
    }
    void close() {
        std::lock_guard lk(mu);
        open = false;
    }
    void release() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
    // Needs a closed gate: on an open one the waiting mark comes and goes under a single lock, and
    // this call would block on.
    void until_waiting() {
        std::unique_lock lk(mu);
        cv.wait(lk, [this] { return waiting; });
    }
    // Returns at once when nobody is waiting, also when nobody has arrived yet, so it belongs
    // after `until_waiting()`.
    void until_left() {
        std::unique_lock lk(mu);
        cv.wait(lk, [this] { return !waiting; });
    }
};

// Follows the recorder's rules for generations without any audio: a start or a stop moves the
// recording generation, and a cancel moves the cancel generation. Tests play the microphone
// through `ready_tx` and choose in `samples` what the next stop returns.
class FakeRecorder final : public Recorder {
public:
    std::expected<void, StartError> try_start_recording(const std::string& b, std::uint8_t mode,
                                                        platform::Sender<audio_toolkit::audio::Ready> ready) override {
        std::lock_guard lk(mu);
        // A planned error returns before any state changes, so a failed start leaves no recording,
        // binding or sender behind.
        if (start_error) return std::unexpected(*start_error);
        binding = b;
        vad_mode = mode;
        ready_tx = std::move(ready);
        recording = true;
        ++recording_gen;
        return {};
    }
    // Samples come back only if a recording runs, the binding is the one that started it and no
    // cancel came since the caller read the generation. With `cancel_gen` at 7, a cancel makes it
    // 8, and a stop that observed 7 gets nothing.
    std::optional<std::vector<float>> stop_recording(const std::string& b, std::uint64_t observed) override {
        std::lock_guard lk(mu);
        ++recording_gen;
        // Dropped even when the stop is refused below, so a watcher still waiting for the first
        // samples sees the channel close.
        ready_tx.reset();
        if (!recording || b != binding || observed != cancel_gen) return std::nullopt;
        recording = false;
        // A copy goes out, so the next take gets the same samples unless the test changes them.
        return samples;
    }
    bool is_recording() const override { return recording; }
    std::uint64_t cancel_generation() const override { return cancel_gen; }
    std::uint64_t recording_generation() const override { return recording_gen; }
    void advance_recording_generation() override { ++recording_gen; }
    bool last_capture_all_zero() const override { return all_zero; }
    void preload_vad() override {}
    void apply_mute() override { ++mutes; }
    void remove_mute() override { ++unmutes; }
    // Moves the generation and nothing else; the road has to notice the change by itself.
    void cancel() { ++cancel_gen; }

    std::mutex mu;
    std::optional<StartError> start_error;
    std::string binding;
    // Starts at a value that none of the expected modes uses, so a start that passed no mode would
    // show.
    std::uint8_t vad_mode = 255;
    // Sending through it plays the first samples arriving; resetting it without a send plays a
    // stream that ended before any came.
    std::optional<platform::Sender<audio_toolkit::audio::Ready>> ready_tx;
    std::atomic<bool> recording{false}, all_zero{false};
    // The cancel count starts above zero, so a stop that passed 0 and not the generation it had
    // read would get no samples.
    std::atomic<std::uint64_t> cancel_gen{7}, recording_gen{0};
    std::atomic<int> mutes{0}, unmutes{0};
    // 24000 samples are 1.5 seconds at 16000 a second, the length the tests expect in the events.
    std::optional<std::vector<float>> samples = std::vector<float>(24000, 0.1f);
};

// Answers from its fields and counts the calls. `transcribe_take` can be held at the gate, which
// lets a test change the world around the road while a take is being transcribed.
class FakeTranscriber final : public Transcriber {
public:
    bool local_model_ready() override { return ready; }
    void initiate_model_load() override { ++loads; }
    std::expected<void, std::string> check_model_file() override {
        if (model_error) return std::unexpected(*model_error);
        return {};
    }
    std::optional<bool> selected_model_streams() override { return streams; }
    std::expected<TranscriptionResult, std::string> transcribe_take(std::vector<float> s) override {
        // Noted before the gate, so the count is there even while the call is held. It stays 0
        // when the local model is not asked at all.
        taken = s.size();
        gate.wait();
        // Runs after the gate and before the answer, so a change made here lands after the stop
        // but before the road has any text.
        if (during) during();
        return result;
    }
    void stop_live_stream() override { ++live_stops; }
    void unload_if_immediate(std::string_view) override { ++unloads; }

    bool ready = true;
    std::optional<std::string> model_error;
    // Three states: true and false tell whether the selected model streams, and no value means
    // that there is no answer.
    std::optional<bool> streams = false;
    // The raw and the cleaned text differ on purpose in case and full stop, so a mix-up of the two
    // shows in the event, the paste or the row.
    std::expected<TranscriptionResult, std::string> result = TranscriptionResult{"hei verden", "Hei verden."};
    std::function<void()> during;
    Gate gate;
    std::atomic<std::size_t> taken{0};
    std::atomic<int> loads{0}, live_stops{0}, unloads{0};
};

// Stores rows in memory over the fixture's temporary folder, and names a failed take's audio
// without writing a file for it.
class FakeHistory final : public History {
public:
    explicit FakeHistory(std::filesystem::path d) : dir(std::move(d)) {}
    std::filesystem::path recordings_dir() override { return dir; }
    std::expected<std::int64_t, std::string> record_dictation(const DictationRow& row) override {
        std::lock_guard lk(mu);
        if (fail) return std::unexpected(std::string("disk full"));
        rows.push_back(row);
        // Asked during the save because the mark is gone once the take has ended; the first test
        // checks both moments.
        in_use_at_save = recordings::is_in_use(row.file_name);
        return static_cast<std::int64_t>(rows.size());
    }
    std::optional<std::string> keep_failed_audio(const std::string& file_name,
                                                 std::shared_ptr<const std::vector<float>>, bool) override {
        // Cuts the four characters of the extension and adds a new ending: "take.wav" becomes
        // "take-venter.wav". The name passed in must therefore end in a four-character extension.
        return file_name.substr(0, file_name.size() - 4) + "-venter.wav";
    }
    std::filesystem::path dir;
    std::mutex mu;
    std::vector<DictationRow> rows;
    bool fail = false, in_use_at_save = false;
};

// One road per test, with a single object behind nine of its interfaces. Its calls end up in
// `trace` as short strings, and its answers come from the fixture's fields. Road threads and the
// test both touch these fields, so `mu` guards them while work is running; tests change some of
// them directly when the road is idle.
class DictationFlow : public ::testing::Test {
protected:
    // The road's other neighbours: each call is noted in the trace, or
    // answered from the fixture's fields.
    struct Neighbours final : SettingsSource,
                              OverlayWindow,
                              Feedback,
                              clipboard::PasteTarget,
                              CloudRoute,
                              Coordinator,
                              CorrectionWatch,
                              Keys,
                              Polish {
        explicit Neighbours(DictationFlow& fixture) : f(fixture) {}
        settings::AppSettings app() override {
            // A copy made under the lock, so the road works on one consistent set of settings
            // while a test may already be changing the next.
            std::lock_guard lk(f.mu);
            return f.app;
        }
        sorvi::settings::SorviSettings product() override {
            std::lock_guard lk(f.mu);
            return f.product;
        }
        void show(std::string_view s) override { f.note("overlay " + std::string(s)); }
        void hide() override {
            f.hidden_at = std::chrono::steady_clock::now();
            f.note("hide");
        }
        void recording_ready() override { f.note("ready"); }
        void set_tray_state(int s) override { f.note("tray " + std::to_string(s)); }
        // The number is the enum's value: in these tests 0 is heard when recording is ready, 1 at
        // the stop and 2 at a failure.
        void play_sound(FeedbackSound s) override { f.note("sound " + std::to_string(static_cast<int>(s))); }
        void tell(actions::TakeNotice) override {}
        std::expected<clipboard::PasteDone, clipboard::PasteError> paste(const std::string& t) override {
            // Noted before the planned error is returned, so the trace shows the attempt and not
            // its success.
            f.note("paste " + t);
            if (f.paste_error) return std::unexpected(*f.paste_error);
            return {};
        }
        std::optional<std::string> copy(const std::string& t) override {
            f.note("copy " + t);
            // No value means that the copy worked; a string is the reason it did not.
            return f.copy_error;
        }
        // Each call takes its own copy, so a test may replace them while an abandoned call still runs.
        CloudAnswer dictate(std::shared_ptr<const std::vector<float>> s) override {
            // The function is copied under the lock and called outside it. It may block on a gate,
            // and holding `mu` meanwhile would stop every `note()`.
            auto fn = f.locked(f.cloud);
            return fn ? fn(s) : CloudAnswer{};
        }
        void show_card(std::string_view k) override { f.note("card " + std::string(k)); }
        void start_stream() override { f.note("cloud stream"); }
        void pipeline_drained() override { ++f.drained; }
        void start(std::optional<std::string> pasted, std::optional<std::int64_t> entry) override {
            // A missing text or entry is written as "-", so "watch Hei verden. 1" proves that both
            // were passed.
            f.note("watch " + pasted.value_or("-") + " " + (entry ? std::to_string(*entry) : "-"));
        }
        void stop() override {}
        // The last paste lies `paste_ago` before the moment the road asks, however
        // far finish() has moved the clock by then.
        std::optional<LastPaste> last_paste() override {
            auto lp = f.locked(f.last_paste);
            // The stored time is replaced at each call. With `paste_ago` at 10 seconds the road
            // sees a paste 10 seconds old, even though `finish()` may have moved the clock by
            // minutes.
            if (lp) lp->at = f.clock->now() - f.paste_ago;
            return lp;
        }
        std::uint64_t key_event_count() override { return f.keys.load(); }
        void set_secure_input_dictation(bool) override {}
        void update_cancel_binding() override {}
        void prewarm() override {}
        std::optional<std::string> post_process(const std::string& t) override {
            auto fn = f.locked(f.post);
            return fn ? fn(t) : std::nullopt;
        }
        DictationFlow& f;
    };

    void SetUp() override {
        rec = std::make_shared<FakeRecorder>();
        tm = std::make_shared<FakeTranscriber>();
        // History and `wavs()` share this folder, so a file found there was put there by the road.
        history = std::make_shared<FakeHistory>(dir.path());
        // Process 100 is in front from the start, and pastes are compared with it. The road's own
        // process is given as 1 below, so the two cannot be confused.
        workspace->set_frontmost(platform::workspace::RunningApp{100, "org.example.editor"});
        app.overlay_style = settings::OverlayStyle::Minimal;
        app.audio_feedback = true;
        product.privacy.audio_retention = sorvi::settings::AudioRetention::Days3;
        // The cloud is off unless a test turns it on, so the takes go to the local model.
        product.sky.paa = false;
        DictationHost h;
        h.recorder = rec;
        h.transcriber = tm;
        h.history = history;
        h.events = &events;
        h.clock = clock;
        h.latency = &latency;
        h.runtime = &runtime;
        h.workspace = workspace;
        h.secure_input = secure;
        h.own_pid = 1;
        // The object keeps a reference to the fixture, so the road must not call it once the
        // fixture's fields are gone.
        auto n = std::make_shared<Neighbours>(*this);
        h.settings = n;
        h.overlay_window = n;
        h.feedback = n;
        h.paste = n;
        h.cloud = n;
        h.coordinator = n;
        h.correction_watch = n;
        h.keys = n;
        h.polish = n;
        h.notice_first_pause = 0ms;  // the generation is read at once; the second pause is the one measured
        d = std::make_shared<Dictation>(std::move(h));
    }
    void TearDown() override {
        // A test that stopped at a failed assertion may have left a call behind a closed gate.
        // Both gates are opened first, or `finish()` could wait for a road that cannot get idle.
        tm->gate.release();
        cloud_gate.release();
        finish();
    }

    template <class T>
    T locked(const T& v) {
        std::lock_guard lk(mu);
        return v;
    }
    template <class T>
    void set(T& v, T value) {
        std::lock_guard lk(mu);
        v = std::move(value);
    }
    void note(std::string s) {
        std::lock_guard lk(mu);
        trace.push_back(std::move(s));
    }
    // Compares whole entries and not beginnings, so "paste " matches only the paste of an empty
    // text.
    bool traced(const std::string& s) {
        std::lock_guard lk(mu);
        return std::find(trace.begin(), trace.end(), s) != trace.end();
    }
    // Runs the road's threads to their end, moving simulated time for the notices.
    void finish() {
        // Each round waits 2 ms of real time and then moves the clock half a second, so a pause of
        // 2.2 simulated seconds is over after five steps. The cap of 2000 rounds turns a stuck
        // road into a failure instead of a hang.
        for (int i = 0; i < 2000 && !d->wait_idle_for(2ms); ++i) clock->advance(500ms);
        ASSERT_TRUE(d->wait_idle_for(1s));
    }
    // Returns as soon as the stop has been given; the rest runs on the road's threads, so a test
    // calls `finish()` before it looks at the results.
    void dictate(bool post_process = false) {
        d->start("transcribe", "ctrl+space");
        ASSERT_TRUE(rec->recording);
        d->stop(post_process, "transcribe", "ctrl+space");
    }
    // Also checks that there is exactly one completion event, so callers clear the events between
    // rounds. Without an event it returns a null value, and the comparisons after it fail instead
    // of crashing.
    nlohmann::json complete() {
        auto p = events.payloads("transcription-complete-event");
        EXPECT_EQ(p.size(), 1u);
        return p.empty() ? nlohmann::json() : p.front();
    }
    // Lists every entry in the folder whatever its ending, so a stray temporary or extra copy
    // would be counted too.
    std::vector<std::filesystem::path> wavs() {
        std::vector<std::filesystem::path> out;
        for (auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path());
        return out;
    }

    platform::testing::TempDir dir{"i19-flow"};
    platform::testing::RecordingEmitter events;
    platform::testing::LogCapture logs;
    // Must stay ahead of `latency`, whose initialiser uses it: members are initialised in the
    // order they are declared.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    sorvi::latency::Latency latency{clock, "1.2.3"};
    platform::Runtime runtime;
    std::shared_ptr<platform::workspace::ScriptedWorkspace> workspace =
        std::make_shared<platform::workspace::ScriptedWorkspace>();
    std::shared_ptr<platform::input::ScriptedSecureInput> secure = std::make_shared<platform::input::ScriptedSecureInput>();
    std::shared_ptr<FakeRecorder> rec;
    std::shared_ptr<FakeTranscriber> tm;
    std::shared_ptr<FakeHistory> history;
    // The fields below are destroyed before the road, and its neighbour object reads them. The
    // road therefore has to be idle when TearDown ends.
    std::shared_ptr<Dictation> d;
    std::mutex mu;
    settings::AppSettings app;
    sorvi::settings::SorviSettings product;
    std::vector<std::string> trace;
    std::optional<clipboard::PasteError> paste_error;
    std::optional<std::string> copy_error;
    std::optional<LastPaste> last_paste;
    std::chrono::seconds paste_ago{0};
    std::atomic<std::uint64_t> keys{0};
    std::atomic<int> drained{0};
    // Holds the cloud call or the clean-up, whichever the test puts behind it; the local run has
    // its own gate in the transcriber.
    Gate cloud_gate;
    std::function<CloudAnswer(std::shared_ptr<const std::vector<float>>)> cloud;
    std::function<std::optional<std::string>(const std::string&)> post;
    // Real time, as the delay from a cancel to the hiding is measured on the real clock and not
    // the simulated one.
    std::chrono::steady_clock::time_point hidden_at{};
};

TEST_F(DictationFlow, ATakeIsTranscribedStoredAndPasted) {
    dictate();
    finish();
    auto c = complete();
    EXPECT_EQ(c["outcome"], "typed");
    // 24000 samples divided by 16000 a second.
    EXPECT_DOUBLE_EQ(c["audio_seconds"].get<double>(), 1.5);
    EXPECT_EQ(c["raw_text"], "hei verden");
    EXPECT_EQ(c["text"], "Hei verden.");
    EXPECT_TRUE(traced("paste Hei verden."));
    EXPECT_TRUE(traced("watch Hei verden. 1")) << "the watch follows the pasted text of entry 1";
    EXPECT_TRUE(traced("tray 1") && traced("tray 2") && traced("tray 0"));
    EXPECT_TRUE(traced("overlay recording") && traced("overlay transcribing") && traced("sound 1"));
    EXPECT_EQ(rec->unmutes, 1);
    EXPECT_EQ(tm->taken, 24000u);
    ASSERT_EQ(history->rows.size(), 1u);
    EXPECT_EQ(history->rows[0].text, "Hei verden.");
    EXPECT_EQ(history->rows[0].duration_ms, 1500u);
    EXPECT_TRUE(history->in_use_at_save) << "the sweep must skip a take still being stored";
    // The take's WAV: its own name, the samples, mode 0600; no last-take copy beside it.
    auto files = wavs();
    ASSERT_EQ(files.size(), 1u);
    // The row must point at the file that was really written, or the entry could not find its
    // audio later.
    EXPECT_EQ(files[0].filename().string(), history->rows[0].file_name);
    EXPECT_TRUE(recordings::parse_take_name(history->rows[0].file_name));
    EXPECT_TRUE(audio_toolkit::audio::utils::verify_wav_sample_count(files[0], 24000));
    struct stat st{};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The copy in memory is for takes whose audio is not kept on disk; here the WAV is there, so
    // none is held.
    EXPECT_FALSE(d->last_take_audio());
    // The mark that was set during the save must be lifted afterwards, or the sweep would skip
    // this file from then on.
    EXPECT_FALSE(recordings::is_in_use(history->rows[0].file_name));
    EXPECT_EQ(drained, 1);
    EXPECT_EQ(tm->unloads, 1);
    EXPECT_FALSE(logs.has("Hei verden")) << "dictated text is never logged";
}

// Each take leaves one latency record: stamped by the road at its steps,
// closed with the take's outcome, and the event's wait is the record's.
TEST_F(DictationFlow, EveryTakeClosesItsLatencyRecord) {
    using sorvi::latency::LatencyOutcome;
    struct Case {
        std::string name;
        std::function<void()> arrange;
        LatencyOutcome outcome;
        bool transcribed, stored;
    };
    const std::vector<Case> cases{
        {"typed", [] {}, LatencyOutcome::Typed, true, true},
        {"silent", [this] { rec->samples = std::vector<float>(20000, 0.0f), rec->all_zero = true; },
         LatencyOutcome::Silent, true, false},
        {"empty text", [this] { tm->result = TranscriptionResult{"", ""}; }, LatencyOutcome::Empty, true, true},
        {"failed", [this] { tm->result = std::unexpected(std::string("engine crashed")); }, LatencyOutcome::Failed,
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        trace.clear();
        // The cases change these fields in `arrange`, so each round first goes back to a good take
        // and a good answer.
        rec->samples = std::vector<float>(24000, 0.1f);
        rec->all_zero = false;
        tm->result = TranscriptionResult{"hei verden", "Hei verden."};
        {
            std::lock_guard lk(mu);
            app.selected_model = "whisper-small";
        }
        c.arrange();
        // The records pile up over the cases, so each round checks that exactly one was added and
        // looks at the last.
        const auto before = latency.recent().size();
        // Stands for the key press, which is noted before the road starts; the record picks it up
        // as its key-down mark.
        latency.note_input(sorvi::latency::InputKind::Start, clock->now());
        d->start("transcribe", "ctrl+space");
        ASSERT_TRUE(rec->ready_tx);
        rec->ready_tx->send(audio_toolkit::audio::Ready{});
        // The watcher must have handled the first samples before the clock moves. Otherwise their
        // mark could be stamped two seconds late.
        for (int i = 0; i < 2000 && !traced("ready"); ++i) std::this_thread::sleep_for(1ms);
        clock->advance(2s);
        d->stop(false, "transcribe", "ctrl+space");
        finish();
        const auto records = latency.recent();
        ASSERT_EQ(records.size(), before + 1);
        const auto& r = records.back();
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.model_id, "whisper-small");
        // Marks are milliseconds relative to the key's release. The press and the first samples
        // came before the clock moved 2 s, so both are -2000, and the release itself is 0.
        EXPECT_EQ(r.marks.key_down, -2000.0);
        EXPECT_EQ(r.marks.mic_first_sample, -2000.0);
        EXPECT_EQ(r.marks.key_up, 0.0);
        EXPECT_TRUE(r.marks.samples_ready);
        // The silent case has 20000 samples, 20000 / 16000 = 1.25 seconds; the others keep the
        // 24000 that give 1.5.
        EXPECT_EQ(r.audio_s, c.outcome == LatencyOutcome::Silent ? 1.25 : 1.5);
        // A failed take does leave a row, but the mark is set only for takes whose transcription
        // was stored, so that case is taken out.
        EXPECT_EQ(r.marks.history_done.has_value(), c.stored && c.outcome != LatencyOutcome::Failed);
        if (c.outcome == LatencyOutcome::Typed) { EXPECT_EQ(r.paste_outcome, sorvi::latency::PasteOutcome::Legacy); }
        EXPECT_FALSE(latency.active_id());
        // A second close with the same id must be refused, which shows that the road has already
        // closed the record.
        EXPECT_FALSE(latency.close_record(d->last_dictation_id(), c.outcome)) << "closed once";
    }
}

TEST_F(DictationFlow, TwoTakesInOneSecondKeepTheirOwnFiles) {
    dictate();
    finish();
    // Another length, so the sample count tells which take a file holds. With a shared name the
    // second WAV would have replaced the first.
    rec->samples = std::vector<float>(32000, 0.2f);
    dictate();
    finish();
    ASSERT_EQ(history->rows.size(), 2u);
    EXPECT_NE(history->rows[0].file_name, history->rows[1].file_name);
    EXPECT_TRUE(audio_toolkit::audio::utils::verify_wav_sample_count(dir.path() / history->rows[0].file_name, 24000));
    EXPECT_TRUE(audio_toolkit::audio::utils::verify_wav_sample_count(dir.path() / history->rows[1].file_name, 32000));
}

TEST_F(DictationFlow, RetentionDecidesWhatIsKept) {
    struct Case {
        sorvi::settings::AudioRetention audio;
        sorvi::settings::HistoryRetention history;
        std::size_t files;
        bool last_take;
    };
    using AR = sorvi::settings::AudioRetention;
    using HR = sorvi::settings::HistoryRetention;
    // Keeping audio gives one file and no copy in memory. With audio off but history on, only the
    // last take stays in memory. With neither kept, nothing remains, and the copy from the round
    // before must be gone too.
    for (const Case& c : {Case{AR::Days3, HR::Days7, 1, false}, Case{AR::Off, HR::Days7, 0, true},
                          Case{AR::Off, HR::DontKeep, 0, false}}) {
        for (auto& f : wavs()) std::filesystem::remove(f);
        product.privacy.audio_retention = c.audio;
        product.privacy.history_retention = c.history;
        dictate();
        finish();
        EXPECT_EQ(wavs().size(), c.files);
        auto last = d->last_take_audio();
        EXPECT_EQ(last.has_value(), c.last_take);
        if (last) {
            EXPECT_EQ(last->samples.size(), 24000u);
            // The kept samples are 16-bit: 0.1 * 32767 is 3276.7, which the cast cuts to 3276.
            EXPECT_EQ(last->samples[0], static_cast<std::int16_t>(0.1f * 32767));
            // The history double numbers its entries by row count, so this ties the audio to the
            // newest row and not to an earlier round's.
            EXPECT_EQ(last->entry_id, static_cast<std::int64_t>(history->rows.size()));
        }
    }
}

TEST_F(DictationFlow, SecureInputKeepsNothingButStillPastes) {
    // Secure input comes on either before the stop or while the take is transcribed. The first is
    // known when the stop is taken; the second must be found out before anything is stored.
    for (bool at_stop : {true, false}) {
        for (auto& f : wavs()) std::filesystem::remove(f);
        history->rows.clear();
        secure->set_enabled(false);
        d->start("transcribe", "k");
        if (at_stop)
            secure->set_enabled(true);
        else
            tm->during = [this] { secure->set_enabled(true); };
        d->stop(false, "transcribe", "k");
        finish();
        // The hook would otherwise turn secure input on again in a later take.
        tm->during = nullptr;
        EXPECT_TRUE(traced("paste Hei verden.")) << at_stop;
        EXPECT_TRUE(history->rows.empty()) << at_stop;
        EXPECT_TRUE(wavs().empty()) << "a written WAV is deleted; at the stop none is written";
        EXPECT_FALSE(d->last_take_audio());
        EXPECT_TRUE(logs.has("Secure input at the stop; this dictation is not kept"));
        ASSERT_TRUE(d->stop_snapshot());
        // The snapshot records the state at the stop, so it stays false when secure input comes on
        // during the transcription, although that take is not kept either.
        EXPECT_EQ(d->stop_snapshot()->secure_input, at_stop);
        if (at_stop) { EXPECT_FALSE(d->stop_snapshot()->app_kind); }
    }
}

// Three ways to have no speech: samples that are all zero, an empty take because nothing was kept,
// and no take at all. Only the first points to the microphone, so only that one shows a notice and
// a card; the others just hide the overlay.
TEST_F(DictationFlow, SilentEmptyAndMissingTakes) {
    struct Case {
        std::optional<std::vector<float>> samples;
        bool all_zero;
        std::string outcome;
        std::string shown;
        std::string log;
    };
    for (const Case& c : {Case{std::vector<float>(20000, 0.0f), true, "silent", "overlay mic_failed",
                               "the whole take was silence, microphone permission Granted"},
                          Case{std::vector<float>{}, false, "empty", "hide", "no speech heard in the take; nothing sent"},
                          Case{std::nullopt, false, "empty", "hide", "No samples retrieved from recording stop"}}) {
        events.clear();
        logs.clear();
        trace.clear();
        rec->samples = c.samples;
        rec->all_zero = c.all_zero;
        dictate();
        finish();
        auto p = complete();
        EXPECT_EQ(p["outcome"], c.outcome);
        // The event reports zero seconds even for the silent take with its 20000 samples.
        EXPECT_EQ(p["audio_seconds"], 0.0);
        EXPECT_TRUE(p["text"].is_null());
        EXPECT_TRUE(traced(c.shown)) << c.outcome;
        EXPECT_TRUE(logs.has(c.log)) << c.log;
        EXPECT_EQ(traced("card mikrofon"), c.all_zero);
        EXPECT_TRUE(history->rows.empty());
        EXPECT_FALSE(traced("paste Hei verden."));
    }
}

TEST_F(DictationFlow, NoModelAndTheCloudOffRecordsNothing) {
    tm->ready = false;
    // The model check has to fail as well: with only `ready` false the recording would start, as
    // other tests here rely on.
    tm->model_error = "Complete model file not found in HF cache or models dir: small";
    d->start("transcribe", "k");
    EXPECT_FALSE(rec->recording);
    EXPECT_TRUE(logs.has("Not starting recording: no model can transcribe it (Complete model file not found"));
    EXPECT_FALSE(traced("tray 1"));
    // The refusal comes before an id is given out, so no dictation counts as begun.
    EXPECT_EQ(d->last_dictation_id(), 0u);
}

TEST_F(DictationFlow, TheCloudDecliningWithNoLocalModelShowsTheCardsNotice) {
    product.sky.paa = true;
    // With the cloud on, the missing local model does not stop the recording; the failure shows up
    // only after the cloud has declined.
    tm->ready = false;
    for (auto [card, notice] : {std::pair{"nett", "overlay net_failed"}, std::pair{"mikrofon", "overlay mic_failed"},
                                std::pair{"annet", "overlay failed"}}) {
        events.clear();
        trace.clear();
        std::string k = card;
        set(cloud, {[this, k](auto) {
                // The card is set inside the call, before the declining answer returns, so it is
                // in place when the road picks its notice. "nett" and "mikrofon" have notices of
                // their own, and another card such as "annet" gets the general one.
                d->set_cloud_card(k);
                return CloudAnswer{};
            }});
        dictate();
        finish();
        EXPECT_EQ(complete()["outcome"], "failed");
        EXPECT_TRUE(events.payloads("transcription-error").empty());
        EXPECT_TRUE(traced(notice)) << card;
    }
    EXPECT_TRUE(logs.has("Transcription failed: sorvi-sky: no local model"));
}

// A take no model could hear tells the page why: none is chosen, or the
// chosen one's files are not there; a take that failed otherwise names no cause.
TEST_F(DictationFlow, AFailedTakeNamesTheMissingModelAsItsCause) {
    // The reason depends on the chosen model and on whether it is ready, not on the error text:
    // the transcriber fails with the same message in all three rounds.
    const struct {
        const char* selected;
        bool ready;
        nlohmann::json reason;
    } cases[] = {
        {"", false, "ingen_modell"},
        {"whisper-small", false, "modell_mangler"},
        {"whisper-small", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected);
        events.clear();
        {
            std::lock_guard lk(mu);
            app.selected_model = c.selected;
        }
        // `model_error` stays unset, so the recording starts even with `ready` false and the take
        // fails only when it is transcribed.
        tm->ready = c.ready;
        tm->result = std::unexpected(std::string("engine exploded"));
        dictate();
        finish();
        EXPECT_EQ(complete()["outcome"], "failed");
        EXPECT_EQ(complete()["reason"], c.reason);
    }
}

TEST_F(DictationFlow, ACloudAnswerIsUsedWithoutTheLocalModel) {
    product.sky.paa = true;
    set(cloud, {[](auto) { return CloudAnswer{true, TranscriptionResult{"fra skyen", "Fra skyen."}}; }});
    dictate();
    finish();
    EXPECT_TRUE(traced("paste Fra skyen."));
    EXPECT_TRUE(traced("cloud stream"));  // started once the microphone ran
    // The count is set as soon as the local model is called, so 0 proves that the cloud's answer
    // made that call unnecessary.
    EXPECT_EQ(tm->taken, 0u);
}

TEST_F(DictationFlow, ATranscriptionErrorKeepsTheAudioForALaterTry) {
    tm->result = std::unexpected(std::string("engine exploded"));
    dictate();
    finish();
    EXPECT_EQ(complete()["outcome"], "failed");
    EXPECT_EQ(complete()["audio_seconds"], 1.5);
    auto err = events.payloads("transcription-error");
    ASSERT_EQ(err.size(), 1u);
    // The page is told that the transcription failed, but the engine's own message must not reach
    // it.
    EXPECT_EQ(err[0].get<std::string>().find("engine exploded"), std::string::npos);
    ASSERT_EQ(history->rows.size(), 1u);
    // The row has no text and points at the renamed audio, which is how a take that awaits another
    // try is told from a finished one.
    EXPECT_TRUE(history->rows[0].text.empty());
    EXPECT_TRUE(history->rows[0].file_name.ends_with("-venter.wav"));
    EXPECT_TRUE(traced("overlay failed") && traced("sound 2"));
}

TEST_F(DictationFlow, ACancelAtEachWaitEndsTheTaskWithoutAnEvent) {
    enum class At { Cloud, LocalRun, OutputHandling };
    // Each round holds the road at one of its waits, cancels there, and checks that nothing comes
    // out. The gates are real, so the held call cannot end by itself and the road has to leave it
    // behind.
    for (At at : {At::Cloud, At::LocalRun, At::OutputHandling}) {
        events.clear();
        history->rows.clear();
        const int before = drained;
        set(cloud, {});
        set(post, {});
        // The local run is the default; the two other rounds switch to the fixture's gate and put
        // a blocking function behind it.
        Gate* gate = &tm->gate;
        if (at == At::Cloud) {
            gate = &cloud_gate;
            set(cloud, {[this](auto) {
                    cloud_gate.wait();
                    return CloudAnswer{};
                }});
        }
        if (at == At::OutputHandling) {
            gate = &cloud_gate;
            set(post, {[this](const std::string& t) -> std::optional<std::string> {
                    cloud_gate.wait();
                    return t;
                }});
        }
        {
            // Closes the gate and clears an old waiting mark in one locked step, so
            // `until_waiting()` answers for this round's call only.
            std::lock_guard lk(gate->mu);
            gate->open = false;
            gate->waiting = false;
        }
        // The clean-up is asked for only in the round that blocks in it, since the other two must
        // be cancelled earlier.
        dictate(at == At::OutputHandling);
        // The cancel must hit the intended wait, so the test goes on only when the call is really
        // being held.
        gate->until_waiting();
        // Cleared just before the cancel, so the time measured cannot come from an earlier hide.
        hidden_at = {};
        const auto cancelled_at = std::chrono::steady_clock::now();
        rec->cancel();
        for (int i = 0; i < 500 && hidden_at == std::chrono::steady_clock::time_point{}; ++i)
            std::this_thread::sleep_for(1ms);
        EXPECT_LT(hidden_at - cancelled_at, 200ms) << "idle within about 25 ms";
        // Both loops poll in real time and leave the gate closed, so the end they see cannot come
        // from the held call returning.
        for (int i = 0; i < 500 && drained == before; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(drained, before + 1) << "the guard reports the end while the work is still stuck";
        gate->release();
        // The abandoned call still uses this gate and the fixture. It must have left before the
        // next round resets the mark or the test ends.
        gate->until_left();
        finish();
        // Checked after the late answer has arrived, so this also shows that an answer to a
        // cancelled take is thrown away.
        EXPECT_TRUE(events.payloads("transcription-complete-event").empty());
        EXPECT_TRUE(history->rows.empty());
        EXPECT_FALSE(traced("paste Hei verden."));
    }
}

TEST_F(DictationFlow, AFrontApplicationChangeCopiesInsteadOfPasting) {
    tm->gate.close();  // the change lands while the take is transcribed
    d->start("transcribe", "k");
    d->stop(false, "transcribe", "k");
    // The stop has been taken with process 100 in front. Waiting for the transcription keeps the
    // switch to 200 from getting into that snapshot.
    tm->gate.until_waiting();
    workspace->set_frontmost(platform::workspace::RunningApp{200, "org.example.chat"});
    tm->gate.release();
    finish();
    EXPECT_EQ(complete()["outcome"], "typed");
    EXPECT_TRUE(traced("copy Hei verden."));
    EXPECT_FALSE(traced("paste Hei verden."));
    EXPECT_TRUE(traced("overlay copied"));
    EXPECT_TRUE(logs.has("Front app changed since the stop; copying instead of pasting"));
}

TEST_F(DictationFlow, JoinSpace) {
    struct Case {
        std::string text;
        std::optional<std::int32_t> front;
        std::chrono::seconds ago;
        bool line_break;
        std::uint64_t keys_since;
        bool joined;
    };
    // The first three cases fit and get a space: same application, ten seconds ago, no key since.
    // Each of the others breaks one condition: text that begins with a comma, a paste 180 seconds
    // old, a line break after it, a key pressed since, or another application in front.
    for (const Case& c : {Case{"Hei verden.", 100, 10s, false, 0, true}, Case{"ærlig talt", 100, 10s, false, 0, true},
                          Case{"7 dager", 100, 10s, false, 0, true}, Case{", og så", 100, 10s, false, 0, false},
                          Case{"Hei", 100, 180s, false, 0, false}, Case{"Hei", 100, 10s, true, 0, false},
                          Case{"Hei", 100, 10s, false, 1, false}, Case{"Hei", 300, 10s, false, 0, false}}) {
        trace.clear();
        events.clear();
        clock->advance(200s);
        set(paste_ago, c.ago);
        set(last_paste, std::optional<LastPaste>(LastPaste{{}, 5, c.front, c.line_break}));
        // The last paste was noted at a key count of 5. A count still at 5 means nothing was typed
        // since, while 6 means that one key was, and the space is left out.
        keys = 5 + c.keys_since;
        tm->result = TranscriptionResult{c.text, c.text};
        dictate();
        finish();
        // The space goes in front of the text: with a join the trace holds "paste", two spaces and
        // then the text.
        EXPECT_TRUE(traced("paste " + (c.joined ? " " : std::string()) + c.text)) << c.text;
        EXPECT_EQ(complete()["text"], c.text) << "the event carries the text without the join space";
    }
}

TEST_F(DictationFlow, PasteFailuresEndInACopy) {
    using clipboard::PasteError;
    // Not a failure but an instruction to copy, so the take ends as typed and no error event is
    // sent, as long as the copy works.
    const PasteError copy_instead{PasteError::Kind::CopyInstead, "copy instead of pasting"};
    const auto failed = [](std::string message) { return PasteError{PasteError::Kind::Failed, std::move(message)}; };
    struct Case {
        std::optional<PasteError> paste_error;
        std::optional<std::string> copy_error;
        std::string outcome;
        bool paste_error_event;
        std::string log;
    };
    // The outcome follows the paste first: once it has failed, a good copy does not turn the take
    // into a success. A copy that was asked for counts as the delivery itself, so when it fails
    // the take fails too.
    for (const Case& c : {
             Case{std::nullopt, std::nullopt, "typed", false, "Text pasted successfully"},
             Case{copy_instead, std::nullopt, "typed", false, ""},
             Case{copy_instead, "no pasteboard", "failed", true, "Failed to copy transcription: no pasteboard"},
             // The paste layer's bound on a modifier that stays held.
             Case{failed("a modifier is held"), std::nullopt, "failed", true, "Failed to paste transcription: a modifier is held"},
             Case{failed("Failed to execute external script 'rel/x.sh': not an absolute path"), std::nullopt, "failed", true,
                  "Failed to execute external script"},
             Case{failed("External script path is not configured"), "no pasteboard", "failed", true,
                  "Failed to copy after a failed paste: no pasteboard"},
         }) {
        events.clear();
        trace.clear();
        logs.clear();
        paste_error = c.paste_error;
        copy_error = c.copy_error;
        dictate();
        finish();
        const std::string name = c.paste_error ? c.paste_error->message : "ok";
        EXPECT_EQ(complete()["outcome"], c.outcome) << name;
        EXPECT_EQ(!events.payloads("paste-error").empty(), c.paste_error_event) << name;
        // Every paste error leads to a copy, so the text can still be fetched from the clipboard;
        // a good paste leaves the clipboard route alone.
        EXPECT_EQ(traced("copy Hei verden."), c.paste_error.has_value());
        if (!c.log.empty()) { EXPECT_TRUE(logs.has(c.log)) << c.log; }
    }
}

TEST_F(DictationFlow, AnEmptyTextShowsTheEmptyNoticeByLength) {
    tm->result = TranscriptionResult{"", ""};
    // The limit is 12800 samples, 0.8 seconds at 16000 a second. One sample less counts as a slip
    // of the key and gives no notice.
    for (auto [count, notice] : {std::pair{std::size_t{12799}, false}, std::pair{std::size_t{12800}, true}}) {
        trace.clear();
        events.clear();
        rec->samples = std::vector<float>(count, 0.1f);
        dictate();
        // `finish()` would move the clock and end the notice, so the test waits in real time for
        // the tray to go idle instead.
        for (int i = 0; i < 1000 && !traced("tray 0"); ++i) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(traced("overlay nothing"), notice);
        EXPECT_EQ(traced("hide"), !notice) << "a short take hides at once";
        if (notice) {
            // The notice stays 1.4 s after the first pause.
            while (clock->sleepers() == 0) std::this_thread::sleep_for(1ms);
            // One millisecond short of the pause, so the overlay must still be there; the single
            // millisecond after it makes 1400 and lets it hide.
            clock->advance(1399ms);
            EXPECT_FALSE(traced("hide"));
            clock->advance(1ms);
            d->wait_idle();
            EXPECT_TRUE(traced("hide"));
        }
        finish();
        EXPECT_EQ(complete()["outcome"], "empty");
        // Matches only a paste of an empty text, which is what the road would do if it did not
        // stop at the empty result.
        EXPECT_FALSE(traced("paste "));
    }
}

TEST_F(DictationFlow, ANewRecordingKeepsItsOverlayFromAnOlderNotice) {
    tm->result = std::unexpected(std::string("boom"));
    dictate();
    // The notice must be up and its pause begun before the overlay changes hands; a change made
    // earlier would be read as the notice's own generation.
    for (int i = 0; i < 1000 && !traced("overlay failed"); ++i) std::this_thread::sleep_for(1ms);
    while (clock->sleepers() == 0) std::this_thread::sleep_for(1ms);  // generation read, 2.2 s pause
    // The notice compares the generation it read with the current one when its pause is over,
    // finds them different and leaves the overlay alone.
    d->host().overlay->generation++;  // a new owner shows the overlay
    finish();
    EXPECT_FALSE(traced("hide"));
}

TEST_F(DictationFlow, AFailedStartReportsTheMicrophone) {
    struct Case {
        StartError::Kind kind;
        std::string type;
    };
    for (const Case& c : {Case{StartError::Kind::PermissionDenied, "microphone_permission_denied"},
                          Case{StartError::Kind::NoInputDevice, "no_input_device"},
                          Case{StartError::Kind::Other, "unknown"}}) {
        events.clear();
        // The message is the same in all three rounds, so the reported type can come only from the
        // kind.
        rec->start_error = StartError{"Already recording", c.kind};
        d->start("transcribe", "k");
        auto e = events.payloads("recording-error");
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0]["error_type"], c.type);
        // The page gets a fixed sentence for the user; the technical text goes to the log, as the
        // check after the loop shows.
        EXPECT_EQ(e[0]["detail"], "mikrofonen svarte ikke. Prøv igjen.");
        EXPECT_TRUE(traced("overlay mic_failed") && traced("tray 0"));
        EXPECT_FALSE(d->recording_active());
    }
    EXPECT_TRUE(logs.has("Failed to start recording: Already recording"));
    EXPECT_FALSE(traced("cloud stream"));  // no microphone, no stream
}

TEST_F(DictationFlow, VadModeFollowsTheModelAndTheSetting) {
    // The mode is 0 with the filter off, else 1 for a model that does not stream and 2 for one
    // that does. The overlay follows the model alone, so mode 0 can still go with the streaming
    // overlay. A model that gives no answer is treated as not streaming.
    struct Case {
        bool vad;
        std::optional<bool> streams;
        std::uint8_t mode;
        std::string overlay;
    };
    // The streaming overlay is expected under this style only, so it is set before the cases; the
    // fixture's default is the minimal one.
    app.overlay_style = settings::OverlayStyle::Live;
    for (const Case& c : {Case{true, false, 1, "overlay recording"}, Case{true, true, 2, "overlay streaming"},
                          Case{false, true, 0, "overlay streaming"}, Case{true, std::nullopt, 1, "overlay recording"}}) {
        trace.clear();
        app.vad_enabled = c.vad;
        tm->streams = c.streams;
        d->start("transcribe", "k");
        EXPECT_EQ(rec->vad_mode, c.mode);
        EXPECT_TRUE(traced(c.overlay)) << c.overlay;
        // No samples, so the stop ends quickly without a transcription; only the start matters
        // here.
        rec->samples = std::nullopt;
        d->stop(false, "transcribe", "k");
        finish();
    }
}

TEST_F(DictationFlow, Readiness) {
    // Turned on so that the mute can be counted; it comes only after the first samples, not at the
    // start.
    app.mute_while_recording = true;
    // The first samples: ready, the start sound, the mute.
    d->start("transcribe", "k");
    rec->ready_tx->send({});
    for (int i = 0; i < 1000 && rec->mutes == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(rec->mutes, 1);
    EXPECT_TRUE(traced("ready") && traced("sound 0"));
    EXPECT_TRUE(logs.has("Microphone is receiving samples; recording is ready"));
    rec->samples = std::nullopt;
    d->stop(false, "transcribe", "k");
    finish();

    // A stop before the first samples: the watcher gives up.
    trace.clear();
    d->start("transcribe", "k");
    // Taken out of the recorder so that the test decides when the watcher hears from it. The
    // generation is moved before the send, so the samples arrive for a recording that is no longer
    // current.
    auto tx = std::move(*rec->ready_tx);
    rec->ready_tx.reset();
    rec->advance_recording_generation();
    tx.send({});
    tx.reset();
    for (int i = 0; i < 1000 && !logs.has("Microphone became ready for an inactive recording"); ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(logs.has("Microphone became ready for an inactive recording"));
    EXPECT_FALSE(traced("sound 0"));
    // Still the one from the first take: late readiness must neither mute nor play the start
    // sound.
    EXPECT_EQ(rec->mutes, 1);

    // The stream ends without samples; overlay none still plays the sound.
    d->stop(false, "transcribe", "k");
    finish();
    app.overlay_style = settings::OverlayStyle::NoOverlay;
    trace.clear();
    d->start("transcribe", "k");
    // Destroying the sender without a send closes the channel, and the watcher's wait ends with
    // nothing received.
    rec->ready_tx.reset();
    for (int i = 0; i < 1000 && !logs.has("Microphone readiness wait ended without receiving samples"); ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(logs.has("Microphone readiness wait ended without receiving samples"));
    d->stop(false, "transcribe", "k");
    finish();
    d->start("transcribe", "k");
    rec->ready_tx->send({});
    for (int i = 0; i < 1000 && !traced("sound 0"); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(traced("sound 0"));
    // With no overlay there is nobody to show the ready state to, but the sound must still tell
    // the user to speak.
    EXPECT_FALSE(traced("ready"));
}

}  // namespace
