#pragma once
// Shared pieces of the application-run tests: a shell double with settings,
// hooks that record what the core asked of its neighbours, and a coordinator
// whose inputs the test reads.
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app_hooks/hooks.h"
#include "managers/audio/recording_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "platform/testing/record.h"
#include "platform/testing/shell_double.h"
#include "settings_support.h"

namespace app_test {

// Every input the coordinator received, in order. Owned by a shared
// pointer: the coordinator's thread keeps it alive while it handles a last
// input after the test.
struct Inputs : std::enable_shared_from_this<Inputs> {
    // Guards `got`, which the coordinator's thread fills while the test reads it. Go through
    // wait_for and presses instead of reading `got` directly during a run.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<transcription_coordinator::CoordinatorInput> got;

    // Returns the loop that the coordinator's thread runs: it stores inputs instead of acting on
    // them, until recv gives nothing more. shared_from_this needs an object already owned by a
    // shared_ptr and throws std::bad_weak_ptr otherwise, so create Inputs with make_shared.
    transcription_coordinator::TranscriptionCoordinator::Body body() {
        return [self = shared_from_this()](platform::Receiver<transcription_coordinator::TimedInput> rx) {
            while (auto in = rx.recv()) {
                // Taken for each input after recv has returned, so the test is not locked out
                // while the thread waits for the next one.
                std::lock_guard lk(self->mu);
                self->got.push_back(in->input);
                self->cv.notify_all();
            }
        };
    }
    // True once at least n inputs have arrived, at once if they are already there, and false after
    // three seconds. With three inputs stored, wait_for(2) is true, so check the exact number
    // separately.
    bool wait_for(size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(3), [&] { return got.size() >= n; });
    }
    // Picks out the Press inputs, keeps their order and skips the other kinds. The result is a
    // copy, so the caller can use it without the lock.
    std::vector<transcription_coordinator::Press> presses() {
        std::lock_guard lk(mu);
        std::vector<transcription_coordinator::Press> out;
        for (const auto& i : got)
            if (auto* p = std::get_if<transcription_coordinator::Press>(&i)) out.push_back(*p);
        return out;
    }
};

// Names of the hooks called, in order.
using Calls = platform::testing::Record;

// Detached threads of the code under test may call a manager after the test
// ended: the managers keep their record of calls alive.
class FakeTranscription final : public managers::transcription::TranscriptionManager {
public:
    using Result = std::expected<managers::transcription::TranscriptionResult, managers::transcription::EngineError>;
    explicit FakeTranscription(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
    // Recorded and counted before the error is looked at, so `loads` counts attempts, failed ones
    // included. A failed load leaves `loaded` as it was. The second argument is ignored.
    std::expected<void, std::string> load_model(const std::string& id, std::optional<std::uint64_t>) override {
        calls_->add("load_model " + id);
        ++loads;
        if (!load_error.empty()) return std::unexpected(load_error);
        loaded = true;
        return {};
    }
    Result transcribe(platform::Clock::steady_time, std::vector<float> s,
                      std::optional<managers::transcription::RawTranscription>) override {
        calls_->add("transcribe");
        // Only the number of samples is kept, not the audio.
        samples = s.size();
        // Comes before the error check, so the model counts as unloaded even when the run fails.
        if (unload_after_run) loaded = false;
        if (!transcribe_error.empty()) return std::unexpected(managers::transcription::EngineError::failed(transcribe_error));
        managers::transcription::TranscriptionResult r;
        // The raw and the finished text differ, so a test can tell which of the two was used.
        r.raw_text = "hei du";
        r.text = "Hei du.";
        return r;
    }
    void spawn_hearing(platform::Clock::steady_time, std::vector<float>) override { calls_->add("hearing"); }
    // Only records the call: `loaded` stays as it was, so model_is_loaded does not change here.
    std::expected<void, std::string> unload_with_partner() override {
        calls_->add("unload_with_partner");
        return {};
    }
    void unload_if_immediate(std::string_view reason) override { calls_->add("unload_if_immediate " + std::string(reason)); }
    void initiate_model_load() override { calls_->add("initiate_model_load"); }
    void log_compute_devices() override { calls_->add("log_compute_devices"); }
    managers::transcription::AvailableAccelerators available_accelerators() override { return {}; }
    std::expected<std::vector<managers::transcription::ComputeDevice>, std::string> list_compute_devices() override {
        // The flag wins over `devices`: the list is not returned while it is set.
        if (devices_fail) return std::unexpected(std::string("no worker"));
        return devices;
    }
    std::optional<std::string> loaded_backend() const override { return backend; }
    bool model_is_loaded() const override { return loaded; }
    void stop_current_session() override { calls_->add("stop_current_session"); }
    void drop_live_streams() override { calls_->add("drop_live_streams"); }

    // What the test sets and reads. These fields have no lock, so set them before the code under
    // test starts its threads and read the results when it is done.
    std::vector<managers::transcription::ComputeDevice> devices;
    bool devices_fail = false;
    // A text placed here makes the matching step return it as its error; while it is empty the
    // step succeeds.
    std::string load_error, transcribe_error;
    std::optional<std::string> backend;
    bool loaded = false, unload_after_run = false;
    int loads = 0;
    size_t samples = 0;

private:
    std::shared_ptr<Calls> calls_;
};

class FakeAudio final : public managers::audio::RecordingControl {
public:
    explicit FakeAudio(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
    bool is_recording() override { return recording; }
    // Recorded even when nothing is being recorded, so the entry proves the request and not that a
    // recording was running.
    void cancel_recording() override {
        calls_->add("cancel_recording");
        recording = false;
    }
    // Nothing in the fake turns this on; the test sets it to simulate a running recording.
    bool recording = false;

private:
    std::shared_ptr<Calls> calls_;
};

// Hooks that record their calls under their own names (the stand-ins fill the rest).
struct RecordingServices final : app::StandInServices {
    explicit RecordingServices(Inputs& i) : inputs(i) {}
    // Gives the coordinator the collecting loop as its body, so the test can read what would have
    // been handled.
    transcription_coordinator::TranscriptionCoordinator::Body coordinator_body(platform::shell::Shell&) override {
        return inputs.body();
    }
    Inputs& inputs;
};

struct RecordingTray final : app::StandInTray {
    explicit RecordingTray(Calls& c) : calls(c) {}
    void install_app_menu(platform::shell::Shell&) override { calls.add("install_app_menu"); }
    void sync(platform::shell::Shell&) override { calls.add("sync_tray"); }
    // The flag becomes part of the text, so tests can ask for "apply_tray off" exactly. The login
    // item below does the same.
    void apply(platform::shell::Shell&, bool v) override { calls.add(v ? "apply_tray on" : "apply_tray off"); }
    void recreate_on_relaunch(platform::shell::Shell&) override { calls.add("recreate_tray_on_relaunch"); }
    void set_idle(platform::shell::Shell&) override { calls.add("set_tray_idle"); }
    Calls& calls;
};

struct RecordingLoginItem final : app::StandInLoginItem {
    explicit RecordingLoginItem(Calls& c) : calls(c) {}
    void sync(platform::shell::Shell&, bool v) override { calls.add(v ? "login_item on" : "login_item off"); }
    Calls& calls;
};

struct RecordingOverlay final : app::StandInOverlay {
    explicit RecordingOverlay(Calls& c) : calls(c) {}
    // The setup tests look for this text to learn when the pill's window is made, so keep the two
    // in step.
    void create(platform::shell::Shell&) override { calls.add("create_recording_overlay"); }
    void hide(platform::shell::Shell&) override { calls.add("hide_recording_overlay"); }
    Calls& calls;
};

struct RecordingKeys final : app::StandInKeys {
    explicit RecordingKeys(Calls& c) : calls(c) {}
    void start_secure_input_monitor(platform::shell::Shell&) override { calls.add("start_secure_input_monitor"); }
    void clear_secure_input_recording(platform::shell::Shell&) override { calls.add("clear_secure_input_recording"); }
    void update_cancel_binding(platform::shell::Shell&) override { calls.add("update_cancel_binding"); }
    Calls& calls;
};

// All of these write to one record, so a test can check the order of the calls at exit as well as
// their presence.
struct RecordingRunEvents final : app::StandInRunEvents {
    explicit RecordingRunEvents(Calls& c) : calls(c) {}
    void close_latency_record_cancelled() override { calls.add("close_latency_record_cancelled"); }
    void release_cloud_stream() override { calls.add("release_cloud_stream"); }
    void finish_meeting_on_exit(platform::shell::Shell&) override { calls.add("finish_meeting_on_exit"); }
    void stop_polish_sidecar() override { calls.add("stop_polish_sidecar"); }
    Calls& calls;
};

// Fills six slots and leaves the rest to with_stand_ins. The managers are not set here; a test
// that scripts them assigns its own ScriptedManagers afterwards.
inline app::AppHooks recording_hooks(Calls& calls, Inputs& inputs) {
    app::AppHooks h;
    h.services = std::make_shared<RecordingServices>(inputs);
    h.tray = std::make_shared<RecordingTray>(calls);
    h.login_item = std::make_shared<RecordingLoginItem>(calls);
    h.overlay = std::make_shared<RecordingOverlay>(calls);
    h.keys = std::make_shared<RecordingKeys>(calls);
    h.run = std::make_shared<RecordingRunEvents>(calls);
    return app::with_stand_ins(std::move(h));
}

// Managers whose steps a test sets one by one (the stand-ins' where unset).
struct ScriptedManagers final : app::StandInManagers {
    using Shell = platform::shell::Shell;
    app::Step create_model_manager(Shell& s) override { return model ? model(s) : StandInManagers::create_model_manager(s); }
    app::Made<managers::transcription::TranscriptionManager> create_transcription_manager(Shell& s) override {
        return transcription ? transcription(s) : StandInManagers::create_transcription_manager(s);
    }
    app::Made<managers::audio::RecordingControl> create_audio_manager(Shell& s, bool always_on) override {
        // Passes always_on through, so one function can refuse the always-on attempt and accept
        // the one on demand.
        return audio ? audio(s, always_on) : StandInManagers::create_audio_manager(s, always_on);
    }
    app::Step start_history(Shell& s) override { return history ? history(s) : StandInManagers::start_history(s); }
    app::Step create_job_queue(Shell& s) override { return job_queue ? job_queue(s) : StandInManagers::create_job_queue(s); }

    // Plain copyable members: a test can save the whole object by value, break one step and assign
    // the copy back.
    std::function<app::Step(Shell&)> model, history, job_queue;
    std::function<app::Made<managers::transcription::TranscriptionManager>(Shell&)> transcription;
    std::function<app::Made<managers::audio::RecordingControl>(Shell&, bool)> audio;
};

}  // namespace app_test
