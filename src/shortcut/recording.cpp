#include "shortcut/recording.h"

#include "input/json_util.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "platform/shell/events.h"
#include "secure_input/secure_input.h"
#include "shortcut/commands.h"
#include "shortcut/hooks.h"
#include "shortcut/orvik_keys.h"

namespace shortcut {
namespace {

constexpr const char* kTarget = "orvik_app_lib::shortcut::orvik_keys";
constexpr auto kLongestRecording = std::chrono::seconds(60);

// The window that started the running recording.
struct RecordingWindow {
    std::mutex mu;
    std::optional<std::string> label;
};

}  // namespace

std::expected<void, std::string> start_orvik_keys_recording(input::App& app, const std::string& binding_id,
                                                            std::optional<std::string> window_label) {
    // The page words a refusal; its text is the log's.
    const auto refused = [&](std::string text) {
        platform::log::warn(kTarget, "The keys for {} are not recorded: {}", platform::log::quoted(binding_id), text);
        return std::unexpected(std::move(text));
    };
    if (active_implementation(app) != settings::KeyboardImplementation::OrvikKeys)
        return refused("orvik-keys is not the active keyboard implementation");
    if (app.secure_input->enabled()) {
        secure_input::imp::note_recording_blocked(app);
        return refused("secure-input-active");
    }
    auto state = app.state->try_get<OrvikKeysState>();
    if (!state) return refused("OrvikKeysState not initialized");
    // Tested before suspending: a refusal leaves the bindings as they are.
    if (state->shortcut_recording.load()) return refused("Already recording");
    suspend_all_shortcuts(app);
    auto listener = ::orvik_keys::start_listener(*app.desktop);
    if (!listener) {
        resume_all_shortcuts(app);
        return refused("Failed to create keyboard listener: " + listener.error().text());
    }
    {
        std::lock_guard lk(state->recording_listener_mu);
        state->recording_listener = std::move(*listener);
    }
    {
        std::lock_guard lk(state->recording_binding_id_mu);
        state->recording_binding_id = binding_id;
    }
    app.state->manage(std::make_shared<RecordingWindow>());
    if (auto w = app.state->try_get<RecordingWindow>()) {
        std::lock_guard lk(w->mu);
        w->label = std::move(window_label);
    }
    state->shortcut_recording.store(true);
    state->recording_running->store(true);
    {
        std::lock_guard lk(state->recording_thread_mu);
        if (state->recording_thread.joinable()) state->recording_thread.join();  // an ended loop
        input::App* a = &app;
        auto running = state->recording_running;
        const auto started = app.clock->now();
        state->recording_thread = platform::spawn_named(
            "orvik-keys-rec", [a, running, started] { orvik_keys::recording_loop(*a, running, started); },
            "Recording loop panicked");
    }
    platform::log::info(kTarget, "Started orvik-keys recording mode");
    return {};
}

void stop_orvik_keys_recording(input::App& app) {
    if (auto state = app.state->try_get<OrvikKeysState>()) {
        state->recording_running->store(false);
        state->shortcut_recording.store(false);
        {
            std::lock_guard lk(state->recording_listener_mu);
            state->recording_listener.reset();
        }
        std::lock_guard lk(state->recording_binding_id_mu);
        state->recording_binding_id.reset();
    }
    if (auto w = app.state->try_get<RecordingWindow>()) {
        std::lock_guard lk(w->mu);
        w->label.reset();
    }
    platform::log::debug(kTarget, "Stopped orvik-keys recording mode");
    resume_all_shortcuts(app);
}

void page_events_closed(input::App& app, const std::string& window_label) {
    auto state = app.state->try_get<OrvikKeysState>();
    auto w = app.state->try_get<RecordingWindow>();
    if (!state || !w || !state->shortcut_recording.load()) return;
    {
        std::lock_guard lk(w->mu);
        if (w->label && *w->label != window_label) return;
    }
    platform::log::info(kTarget, "The page that recorded a shortcut went away; stopping the recording");
    stop_orvik_keys_recording(app);
}

namespace orvik_keys {

void recording_loop(input::App& app, std::shared_ptr<std::atomic<bool>> running, platform::Clock::steady_time started) {
    constexpr auto kIdle = std::chrono::milliseconds(10);
    if (!running->load()) return;
    while (running->load()) {
        if (app.clock->now() - started >= kLongestRecording) {
            platform::log::warn(kTarget, "orvik-keys recording ran for 60 s; stopping it");
            stop_orvik_keys_recording(app);
            break;
        }
        std::optional<::orvik_keys::KeyEvent> ev;
        {
            auto state = app.state->try_get<OrvikKeysState>();
            if (!state) break;
            std::unique_lock lk(state->recording_listener_mu, std::try_to_lock);
            if (lk.owns_lock() && state->recording_listener) ev = state->recording_listener->try_recv();
        }
        if (!ev) {
            std::this_thread::sleep_for(kIdle);
            continue;
        }
        app.events->emit("orvik-keys-event", input::plain(key_event_payload(*ev)));
    }
    platform::log::debug(kTarget, "Recording loop ended");
}

}  // namespace orvik_keys
}  // namespace shortcut
