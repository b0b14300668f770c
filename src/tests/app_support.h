#pragma once
// Shared pieces of the application-run tests: a shell double with settings,
// hooks that record what the core asked of its neighbours, and a coordinator
// whose inputs the test reads.
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app_hooks/hooks.h"
#include "managers/transcription/transcription_manager.h"
#include "platform/testing/shell_double.h"
#include "settings_support.h"

namespace app_test {

// Every input the coordinator received, in order. Owned by a shared
// pointer: the coordinator's thread keeps it alive while it handles a last
// input after the test.
struct Inputs : std::enable_shared_from_this<Inputs> {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<transcription_coordinator::CoordinatorInput> got;

    transcription_coordinator::TranscriptionCoordinator::Body body() {
        return [self = shared_from_this()](platform::Receiver<transcription_coordinator::TimedInput> rx) {
            while (auto in = rx.recv()) {
                std::lock_guard lk(self->mu);
                self->got.push_back(in->input);
                self->cv.notify_all();
            }
        };
    }
    bool wait_for(size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(3), [&] { return got.size() >= n; });
    }
    std::vector<transcription_coordinator::Press> presses() {
        std::lock_guard lk(mu);
        std::vector<transcription_coordinator::Press> out;
        for (const auto& i : got)
            if (auto* p = std::get_if<transcription_coordinator::Press>(&i)) out.push_back(*p);
        return out;
    }
};

// Names of the hooks called, in order.
struct Calls {
    std::mutex mu;
    std::vector<std::string> names;
    void add(std::string n) {
        std::lock_guard lk(mu);
        names.push_back(std::move(n));
    }
    std::vector<std::string> all() {
        std::lock_guard lk(mu);
        return names;
    }
    bool has(std::string_view n) {
        std::lock_guard lk(mu);
        return std::find(names.begin(), names.end(), n) != names.end();
    }
};

// Detached threads of the code under test may call a manager after the test
// ended: the managers keep their record of calls alive.
class FakeTranscription final : public managers::transcription::TranscriptionManager {
public:
    using Result = std::expected<managers::transcription::TranscriptionResult, managers::transcription::EngineError>;
    explicit FakeTranscription(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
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
        samples = s.size();
        if (unload_after_run) loaded = false;
        if (!transcribe_error.empty()) return std::unexpected(managers::transcription::EngineError::failed(transcribe_error));
        managers::transcription::TranscriptionResult r;
        r.raw_text = "hei du";
        r.text = "Hei du.";
        return r;
    }
    void spawn_hearing(platform::Clock::steady_time, std::vector<float>) override { calls_->add("hearing"); }
    std::expected<void, std::string> unload_with_partner() override {
        calls_->add("unload_with_partner");
        return {};
    }
    void unload_if_immediate(std::string_view reason) override { calls_->add("unload_if_immediate " + std::string(reason)); }
    void initiate_model_load() override { calls_->add("initiate_model_load"); }
    void log_compute_devices() override { calls_->add("log_compute_devices"); }
    managers::transcription::AvailableAccelerators available_accelerators() override { return {}; }
    std::expected<std::vector<managers::transcription::ComputeDevice>, std::string> list_compute_devices() override {
        if (devices_fail) return std::unexpected(std::string("no worker"));
        return devices;
    }
    std::optional<std::string> loaded_backend() const override { return backend; }
    bool model_is_loaded() const override { return loaded; }
    void stop_current_session() override { calls_->add("stop_current_session"); }
    void drop_live_streams() override { calls_->add("drop_live_streams"); }

    std::vector<managers::transcription::ComputeDevice> devices;
    bool devices_fail = false;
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
    void cancel_recording() override {
        calls_->add("cancel_recording");
        recording = false;
    }
    bool recording = false;

private:
    std::shared_ptr<Calls> calls_;
};

// Hooks that record their calls under their own names (the stand-ins fill the rest).
inline app::AppHooks recording_hooks(Calls& calls, Inputs& inputs) {
    app::AppHooks h;
    auto note = [&calls](const char* n) { return [&calls, n](platform::shell::Shell&) { calls.add(n); }; };
    h.coordinator_body = [&inputs](platform::shell::Shell&) { return inputs.body(); };
    h.install_app_menu = note("install_app_menu");
    h.sync_tray = note("sync_tray");
    h.recreate_tray_on_relaunch = note("recreate_tray_on_relaunch");
    h.set_tray_idle = note("set_tray_idle");
    h.create_recording_overlay = note("create_recording_overlay");
    h.hide_recording_overlay = note("hide_recording_overlay");
    h.start_secure_input_monitor = note("start_secure_input_monitor");
    h.clear_secure_input_recording = note("clear_secure_input_recording");
    h.update_cancel_binding = note("update_cancel_binding");
    h.finish_meeting_on_exit = note("finish_meeting_on_exit");
    h.apply_tray = [&calls](platform::shell::Shell&, bool v) { calls.add(v ? "apply_tray on" : "apply_tray off"); };
    h.sync_login_item = [&calls](platform::shell::Shell&, bool v) { calls.add(v ? "login_item on" : "login_item off"); };
    h.close_latency_record_cancelled = [&calls] { calls.add("close_latency_record_cancelled"); };
    h.release_cloud_stream = [&calls] { calls.add("release_cloud_stream"); };
    h.stop_polish_sidecar = [&calls] { calls.add("stop_polish_sidecar"); };
    return app::with_stand_ins(std::move(h));
}

}  // namespace app_test
