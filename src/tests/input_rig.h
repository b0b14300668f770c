#pragma once
// Shared set-up of the input and paste tests: an application handle over a
// scripted desktop, a main thread the test pumps (or that runs on a thread
// of its own), recorded events, a coordinator double that records its
// inputs, an audio double with a recording flag and a scripted detector
// switch, and settings in a folder of their own.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>

#include "input/app.h"
#include "input/ports.h"
#include "paste_tx/paste_tx.h"
#include "platform/base/runtime.h"
#include "platform/input/fake_desktop.h"
#include "platform/testing/pumped_main_thread.h"
#include "platform/testing/recording_events.h"
#include "secure_input/secure_input.h"
#include "settings_support.h"
#include "transcription_coordinator/coordinator.h"

namespace input_test {

class RecordingCoordinator final : public transcription_coordinator::TranscriptionCoordinator {
public:
    void send(transcription_coordinator::CoordinatorInput in) override {
        std::lock_guard lk(mu_);
        inputs_.push_back(std::move(in));
        cv_.notify_all();
    }
    std::vector<transcription_coordinator::CoordinatorInput> inputs() const {
        std::lock_guard lk(mu_);
        return inputs_;
    }
    std::vector<transcription_coordinator::Press> keys() const {
        std::vector<transcription_coordinator::Press> out;
        for (const auto& i : inputs())
            if (auto* k = std::get_if<transcription_coordinator::Press>(&i)) out.push_back(*k);
        return out;
    }
    std::vector<transcription_coordinator::FnChord> gestures() const {
        std::vector<transcription_coordinator::FnChord> out;
        for (const auto& i : inputs())
            if (auto* g = std::get_if<transcription_coordinator::FnChord>(&i)) out.push_back(*g);
        return out;
    }
    // Waits (real time) until n inputs came.
    bool wait_for(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5)) const {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, bound, [&] { return inputs_.size() >= n; });
    }
    void clear() {
        std::lock_guard lk(mu_);
        inputs_.clear();
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<transcription_coordinator::CoordinatorInput> inputs_;
};

class FakeAudio final : public input::AudioRecording {
public:
    bool is_recording() const override { return recording.load(); }
    std::expected<void, std::string> set_vad_backend(settings::VadBackend b) override {
        ++switches;
        if (recording.load()) return std::unexpected(std::string("Cannot change the VAD backend while recording"));
        if (switch_error) return std::unexpected(*switch_error);
        backend = b;
        return {};
    }
    std::atomic<bool> recording{false};
    std::atomic<int> switches{0};
    std::optional<std::string> switch_error;
    settings::VadBackend backend = settings::VadBackend::Silero;
};

class FakeWindows final : public input::WindowControl {
public:
    void tell_access_lost() override { ++told; }
    std::vector<std::string> window_labels() override { return has_main ? std::vector<std::string>{"main"} : std::vector<std::string>{}; }
    bool has_main_window() override { return has_main; }
    std::expected<void, std::string> set_main_window_theme(std::optional<settings::Theme> t) override {
        themes.push_back(t);
        return {};
    }
    bool has_main = true;
    int told = 0;
    std::vector<std::optional<settings::Theme>> themes;
};

struct Rig {
    // Declared first, destroyed last: threads that the members below join
    // still use it.
    input::App app;
    settings_test::LanguagesScope languages{{"en-US"}};
    platform::testing::TempDir dir{"input"};
    std::shared_ptr<platform::ManualClock> settings_clock = std::make_shared<platform::ManualClock>();
    std::unique_ptr<settings_test::ProgramRun> settings_run =
        std::make_unique<settings_test::ProgramRun>(dir.path(), settings_clock,
                                                    std::make_shared<platform::credentials::MemoryCredentialStore>());
    platform::testing::PumpedMainThread main;
    platform::testing::RecordingEmitter events;
    platform::Runtime runtime;
    std::shared_ptr<platform::input::FakeDesktop> desktop = platform::input::FakeDesktop::create();
    std::shared_ptr<RecordingCoordinator> coordinator = std::make_shared<RecordingCoordinator>();
    std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
    std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
    // Owns the managers' states; destroyed first.
    std::unique_ptr<platform::shell::ManagedState> state = std::make_unique<platform::shell::ManagedState>();
    std::shared_ptr<platform::ManualClock> manual;  // when the app runs on simulated time
    std::thread main_runner;
    std::atomic<bool> main_running{false};

    explicit Rig(bool simulated_time = false) {
        app.state = state.get();
        app.main_thread = &main;
        app.events = &events;
        app.settings = &settings_run->host;
        app.runtime = &runtime;
        if (simulated_time) {
            manual = std::make_shared<platform::ManualClock>();
            app.clock = manual;
        }
        app.desktop = desktop;
        app.hot_keys = desktop->hot_keys();
        app.pasteboard = desktop->pasteboard();
        auto synth = desktop->synth();
        app.make_synth = [synth]() -> std::expected<std::shared_ptr<platform::input::KeySynth>, std::string> {
            return synth;
        };
        app.secure_input = desktop->secure_input();
        app.windows = windows;
        state->manage(std::make_shared<secure_input::imp::SecureInputState>());
    }
    ~Rig() { shut_down(); }

    void shut_down() {
        if (!state) return;
        app.stopping->store(true);
        // Simulated time keeps moving until every thread has ended: a thread
        // may start a wait just after any one step.
        std::atomic<bool> done{false};
        std::thread ticker;
        if (manual)
            ticker = std::thread([&] {
                while (!done.load()) {
                    manual->advance(std::chrono::seconds(1));
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        stop_main_runner();
        app.layer->stop_threads();
        secure_input::imp::stop_monitor(app);
        while (main.pump() > 0) {
        }
        paste_tx::join_settle_threads(app, true);
        state.reset();
        done = true;
        if (ticker.joinable()) ticker.join();
        runtime.shutdown();
        // The settings' backup is written on a thread of its own.
        if (settings_run->host.run->backup_written) settings_run->host.run->wait_backups(1, std::chrono::seconds(30));
    }

    // The coordinator and the audio manager as the application sets them up.
    void manage_neighbours() {
        state->manage<transcription_coordinator::TranscriptionCoordinator>(coordinator);
        state->manage<input::AudioRecording>(audio);
    }
    void change_settings(const std::function<void(settings::AppSettings&)>& fn) {
        ASSERT_TRUE(settings::update_settings(settings_run->host, fn));
    }
    settings::AppSettings settings() { return settings::get_settings(settings_run->host); }

    // Runs the main thread's queue on a thread of its own (for code that
    // waits on the main thread from the test thread).
    void run_main_thread() {
        main_running = true;
        std::promise<void> started;
        main_runner = std::thread([this, &started] {
            main.set_main_thread(std::this_thread::get_id());
            started.set_value();
            while (main_running.load()) {
                if (!main.pump()) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        started.get_future().wait();
    }
    void stop_main_runner() {
        if (!main_runner.joinable()) return;
        main_running = false;
        main_runner.join();
        main.set_main_thread(std::this_thread::get_id());
    }
    // Pumps the main thread (real time, bounded) until `done` holds.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (!main.pump()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    std::vector<platform::testing::EmittedEvent> emitted(const std::string& name) const {
        std::vector<platform::testing::EmittedEvent> out;
        for (const auto& e : events.events())
            if (e.name == name) out.push_back(e);
        return out;
    }
};

}  // namespace input_test
