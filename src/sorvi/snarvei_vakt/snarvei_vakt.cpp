/*
 * Watches from a thread of its own that the dictation key gets set up and stays served. start
 * spawns the thread; run waits 8 s, then looks every 5 s until the app's sleep returns false.
 * Until the shortcuts are initialized it waits for onboarding and input access and then makes one
 * set-up attempt; after that each pass checks the key listener and the fn hook. Set-up steps run
 * on the main thread, while the flags and counters that limit attempts and warnings are locals of
 * run and need no lock.
 */
#include "sorvi/snarvei_vakt/snarvei_vakt.h"

#include "shortcut/hooks.h"
#include "shortcut/input_init.h"
#include "input/simulator.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"

namespace sorvi::snarvei_vakt {
namespace {

constexpr const char* kTarget = "orvik_app_lib::sorvi::snarvei_vakt";
constexpr auto kFirstWait = std::chrono::seconds(8);
constexpr auto kEvery = std::chrono::seconds(5);
constexpr int kFailingChecks = 3;

// Counts consecutive failing checks; warns once per run of three.
struct Health {
    // Stops rising at kFailingChecks, so a long outage cannot overflow it.
    int count = 0;
    bool warned = false;
    // True on the third bad check in a row, then quiet until a good check resets both fields: four
    // bad checks give false, false, true, false.
    bool failing(bool bad) {
        if (!bad) {
            count = 0;
            warned = false;
            return false;
        }
        if (count < kFailingChecks) ++count;
        if (count >= kFailingChecks && !warned) {
            warned = true;
            return true;
        }
        return false;
    }
};

}  // namespace

void start(input::App& app) {
    // The thread works through this bare pointer, so app must outlive it.
    input::App* a = &app;
    try {
        auto t = platform::spawn_named("sorvi-snarvei-vakt", [a] { run(*a); });
        std::lock_guard lk(app.layer->guards_mu);
        app.layer->guard_threads.push_back(std::move(t));
    } catch (const std::exception& e) {
        platform::log::warn(kTarget, "dictation key: the guard did not start ({})", e.what());
    }
}

// The simulator's result is ignored so that the shortcuts are still set up after it fails; run can
// try the simulator once more later.
void set_up_on_main_thread(input::App& app) {
    (void)commands::initialize_input_simulator(app);
    commands::initialize_shortcuts(app);
}

namespace {

void on_main_thread(input::App& app, void (*step)(input::App&)) {
    if (app.main_thread->is_main_thread()) return step(app);
    input::App* a = &app;
    if (!app.main_thread->post([a, step] { step(*a); }))
        platform::log::warn(kTarget, "dictation key: could not reach the main thread ({})",
                            platform::shell::to_string(platform::shell::MainThreadError::Refused));
}

}  // namespace

void run(input::App& app) {
    Health listener, fn_hook;
    bool warned_access = false, repaired = false, simulator_retried = false;
    if (!app.sleep(kFirstWait)) return;
    do {
        if (commands::shortcuts_initialized(app)) {
            // The start-up makes the input simulator; one that failed then is tried once more here.
            if (!simulator_retried && !app.state->has<input::InputSimulatorState>() &&
                app.load_settings().onboarding_completed && app.desktop->input_access_trusted()) {
                // Set before the attempt, so a second failure is not tried again.
                simulator_retried = true;
                platform::log::warn(kTarget, "dictation key: no input simulator yet; setting it up here");
                on_main_thread(app, [](input::App& a) { (void)commands::initialize_input_simulator(a); });
            }
            const auto s = app.load_settings();
            const bool listener_down = shortcut::active_implementation(app) == ::settings::KeyboardImplementation::OrvikKeys &&
                                       !app.layer->orvik_keys_listener_active.load();
            if (listener.failing(listener_down))
                platform::log::warn(kTarget, "dictation key: the key listener has not run for {} s (it retries every 2 s)",
                                    15);
            const bool fn_down = app.layer->fn_is_dictation_key.load() && !app.layer->fn_tap_port.load();
            if (fn_hook.failing(fn_down))
                platform::log::warn(kTarget, "dictation key: fn is the key but the fn hook has not run for {} s", 15);
            // In a do-while, continue jumps to the condition, so the 5 s sleep still comes between
            // passes.
            continue;
        }
        if (!app.load_settings().onboarding_completed) continue;
        if (!app.desktop->input_access_trusted()) {
            if (!warned_access) platform::log::warn(kTarget, "dictation key: not set up, Accessibility is off; waiting");
            warned_access = true;
            continue;
        }
        if (repaired) continue;
        repaired = true;
        platform::log::warn(kTarget, "dictation key: the window had not set it up after {} s; setting it up here", 8);
        on_main_thread(app, set_up_on_main_thread);
    } while (app.sleep(kEvery));
}

}  // namespace sorvi::snarvei_vakt
