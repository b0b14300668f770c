// Preparing keyboard input, the two guards on simulated time, and the
// setting commands that live beside the shortcuts.
#include <gtest/gtest.h>

#include "shortcut/input_init.h"
#include "input/simulator.h"
#include "input_rig.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/xvfb.h"
#include "settings/defaults.h"
#include "shortcut/commands.h"
#include "shortcut/global_shortcut.h"
#include "shortcut/handler.h"
#include "shortcut/hooks.h"
#include "shortcut/orvik_keys.h"
#include "sorvi/snarvei_vakt/snarvei_vakt.h"
#include "sorvi/tilgang_vakt/tilgang_vakt.h"

using input_test::Rig;

namespace {

TEST(InputInit, SimulatorIsMadeOnceAccessIsThere) {
    Rig rig;
    rig.desktop->set_trusted(false);
    platform::testing::LogCapture logs;
    auto first = commands::initialize_input_simulator(rig.app);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "Failed to initialize input system: input access is not granted");
    EXPECT_TRUE(logs.has("Failed to initialize input system: input access is not granted"));
    EXPECT_FALSE(logs.has("accessibility permissions"));
    EXPECT_FALSE(rig.state->has<input::InputSimulatorState>());
    rig.desktop->set_trusted(true);
    EXPECT_TRUE(commands::initialize_input_simulator(rig.app));
    auto made = rig.state->try_get<input::InputSimulatorState>();
    EXPECT_TRUE(commands::initialize_input_simulator(rig.app));
    EXPECT_TRUE(logs.has("Input simulator already initialized"));
    EXPECT_EQ(rig.state->try_get<input::InputSimulatorState>(), made);
}

TEST(InputInit, ShortcutsAreSetUpOnceOnTheStoredHook) {
    // (The key listener's set-up fails only when its thread cannot start; a
    // listener that cannot run yet is retried by the backend.)
    struct Case {
        settings::KeyboardImplementation stored;
        settings::KeyboardImplementation after;
    };
    using KI = settings::KeyboardImplementation;
    const Case cases[] = {{KI::OrvikKeys, KI::OrvikKeys}, {KI::ShellShortcuts, KI::ShellShortcuts}};
    for (const auto& c : cases) {
        Rig rig;
        rig.change_settings([&](settings::AppSettings& s) {
            s.keyboard_implementation = c.stored;
            s.bindings["transcribe"].current_binding = "ctrl+alt+d";
        });
        platform::testing::LogCapture logs;
        commands::initialize_shortcuts(rig.app);
        EXPECT_TRUE(commands::shortcuts_initialized(rig.app));
        EXPECT_TRUE(logs.has("Shortcuts initialized successfully"));
        EXPECT_EQ(rig.settings().keyboard_implementation, c.after);
        EXPECT_EQ(rig.state->has<OrvikKeysState>(), c.after == KI::OrvikKeys);
        EXPECT_EQ(rig.app.hot_keys->is_registered(*platform::input::parse_shortcut("ctrl+alt+d")),
                  c.after == KI::ShellShortcuts);
        logs.clear();
        commands::initialize_shortcuts(rig.app);
        EXPECT_TRUE(logs.has("Shortcuts already initialized"));
        EXPECT_FALSE(logs.has("Registered"));
    }
}

// The global-shortcut service standing in for the key listener is this
// start's, never the user's setting: a Wayland start keeps the key listener
// as the setting, and an X11 start after it runs the listener. A setting
// that names the service with a dictation key only the listener hears (what
// earlier versions saved after a Wayland start) runs the listener again.
TEST(InputInit, AStandInForTheKeyListenerIsNotSaved) {
    using KI = settings::KeyboardImplementation;
    struct Case {
        const char* what;
        const char* session;  // XDG_SESSION_TYPE
        KI stored;
        const char* keys;
        KI saved;
        bool listener;
    };
    const Case cases[] = {
        {"Wayland, the listener chosen", "wayland", KI::OrvikKeys, "ctrl+alt+d", KI::OrvikKeys, false},
        {"X11 after it", "x11", KI::OrvikKeys, "ctrl+alt+d", KI::OrvikKeys, true},
        {"X11, right Ctrl left with the service", "x11", KI::ShellShortcuts, "ctrl_right", KI::OrvikKeys, true},
        {"X11, the service chosen", "x11", KI::ShellShortcuts, "ctrl+alt+d", KI::ShellShortcuts, false},
        {"Wayland, right Ctrl left with the service", "wayland", KI::ShellShortcuts, "ctrl_right", KI::ShellShortcuts, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::testing::ScopedEnv session({{"WAYLAND_DISPLAY", "wayland-test"}, {"XDG_SESSION_TYPE", c.session}});
        Rig rig;
        rig.change_settings([&](settings::AppSettings& s) {
            s.keyboard_implementation = c.stored;
            s.bindings["transcribe"].current_binding = c.keys;
        });
        commands::initialize_shortcuts(rig.app);
        EXPECT_EQ(rig.settings().keyboard_implementation, c.saved);
        EXPECT_EQ(rig.state->has<OrvikKeysState>(), c.listener);
        EXPECT_EQ(shortcut::active_implementation(rig.app), c.listener ? KI::OrvikKeys : KI::ShellShortcuts);
        if (!c.listener && std::string(c.keys) == "ctrl+alt+d") {
            EXPECT_TRUE(rig.app.hot_keys->is_registered(*platform::input::parse_shortcut("ctrl+alt+d")));
        }
    }
}

// What a desktop that binds the actions is given: every action, named in
// the window's language, with the keys a desktop can bind. Right Ctrl
// alone becomes the dictation's combination, and Escape alone is offered
// no keys (the desktop would take it from every window).
TEST(InputInit, TheDesktopIsGivenNamedActionsWithKeysItCanBind) {
    struct Case {
        const char* language;
        const char* dictation;
        std::map<std::string, std::pair<std::string, std::optional<std::string>>> want;  // id -> name, keys
    };
    const Case cases[] = {
        {"nb", "ctrl_right",
         {{"transcribe", {"Diktering", "Alt+Shift+D"}},
          {"transcribe_with_post_process", {"Diktering med etterbehandling", "Alt+Shift+Space"}},
          {"cancel", {"Avbryt", std::nullopt}},
          {"mote_demp", {"Demp meg", "Ctrl+Shift+M"}}}},
        {"en", "ctrl+alt+d",
         {{"transcribe", {"Dictation", "Ctrl+Alt+D"}},
          {"transcribe_with_post_process", {"Dictation with post-processing", "Alt+Shift+Space"}},
          {"cancel", {"Cancel", std::nullopt}},
          {"mote_demp", {"Mute me", "Ctrl+Shift+M"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        auto s = settings::get_default_settings();
        s.app_language = c.language;
        s.bindings["transcribe"].current_binding = c.dictation;
        std::map<std::string, std::pair<std::string, std::optional<std::string>>> got;
        for (const auto& a : shortcut::global_shortcut::desktop_actions(s))
            got[a.id] = {a.name, a.keys ? std::optional(platform::input::render_shortcut(*a.keys)) : std::nullopt};
        EXPECT_EQ(got, c.want);
    }
}

// A take that started before the keys were set up (its cancel key could
// not be registered then) gets the cancel key once they are.
TEST(InputInit, ATakeBeforeTheShortcutsGetsItsCancelKeyAtOnceAndTheShortcutsJoinItsListener) {
    Rig rig;
    rig.change_settings([](settings::AppSettings& s) {
        s.keyboard_implementation = settings::KeyboardImplementation::OrvikKeys;
    });
    auto registered = [&] {
        std::lock_guard lk(rig.app.layer->cancel_binding_mu);
        return rig.app.layer->cancel_binding_registered;
    };
    platform::testing::LogCapture logs;
    rig.app.layer->cancel_binding_wanted.store(true);
    shortcut::update_cancel_binding(rig.app);
    EXPECT_TRUE(registered());
    EXPECT_EQ(logs.count("Failed to register cancel shortcut"), 0);
    EXPECT_TRUE(logs.has("Registered orvik-keys shortcut: cancel -> escape"));
    commands::initialize_shortcuts(rig.app);
    EXPECT_TRUE(registered());
    EXPECT_TRUE(logs.has("Registered orvik-keys shortcut: transcribe"));
    // One listener serves both.
    EXPECT_EQ(logs.count("orvik-keys manager thread started"), 1);
    // The take's end gives Escape back; the dictation key stays.
    rig.app.layer->cancel_binding_wanted.store(false);
    shortcut::update_cancel_binding(rig.app);
    EXPECT_FALSE(registered());
    EXPECT_TRUE(logs.has("Unregistered orvik-keys shortcut: cancel"));
    EXPECT_EQ(logs.count("Unregistered orvik-keys shortcut: transcribe"), 0);
}

// The guards run on simulated time; this waits (real time) for a log line.
bool wait_log(const platform::testing::LogCapture& logs, const char* text, int count = 1) {
    for (int i = 0; i < 3000 && logs.count(text) < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return logs.count(text) >= count;
}

// Advances simulated time in 1-second steps, letting the guard threads run.
void pass(Rig& rig, int seconds) {
    for (int i = 0; i < seconds; ++i) {
        rig.manual->advance(std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Advances simulated time a second at a time until the log line comes (a
// thread may start its wait some steps after the test, when the machine is
// busy); at most 10 s of real time.
bool pass_until(Rig& rig, const platform::testing::LogCapture& logs, const char* text, int count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (logs.count(text) < count && std::chrono::steady_clock::now() < deadline) pass(rig, 1);
    return logs.count(text) >= count;
}

TEST(Guards, AccessibilityWatcher) {
    Rig rig(true);
    platform::testing::LogCapture logs;
    sorvi::tilgang_vakt::start(rig.app);
    // It has read the permission once it waits.
    for (int i = 0; i < 5000 && rig.manual->sleepers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pass(rig, 20);
    rig.desktop->set_trusted(false);
    ASSERT_TRUE(pass_until(rig, logs, "tilgang: Tilgjengelighet was turned off while running"));
    EXPECT_EQ(rig.events.names(), std::vector<std::string>{"sorvi-tilgjengelighet-tapt"});
    EXPECT_EQ(rig.windows->told, 1);
    rig.desktop->set_trusted(true);
    ASSERT_TRUE(pass_until(rig, logs, "tilgang: Tilgjengelighet is on again"));
    EXPECT_EQ(rig.events.names().size(), 1u);
}

TEST(Guards, DictationKeyIsSetUpOnceAccessAndOnboardingAllow) {
    Rig rig(true);
    rig.run_main_thread();
    rig.change_settings([](settings::AppSettings& s) { s.onboarding_completed = true; });
    ASSERT_TRUE(rig.settings().onboarding_completed);
    rig.desktop->set_trusted(false);
    platform::testing::LogCapture logs;
    sorvi::snarvei_vakt::start(rig.app);
    ASSERT_TRUE(pass_until(rig, logs, "dictation key: not set up, Accessibility is off; waiting"));
    pass(rig, 15);
    EXPECT_EQ(logs.count("dictation key: not set up, Accessibility is off; waiting"), 1);
    rig.desktop->set_trusted(true);
    ASSERT_TRUE(pass_until(rig, logs, "dictation key: the window had not set it up after 8 s; setting it up here"));
    for (int i = 0; i < 3000 && !commands::shortcuts_initialized(rig.app); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(commands::shortcuts_initialized(rig.app));
    EXPECT_TRUE(rig.state->has<input::InputSimulatorState>());
}

TEST(Guards, NothingWhileOnboardingRuns) {
    Rig rig(true);
    platform::testing::LogCapture logs;
    sorvi::snarvei_vakt::start(rig.app);
    pass(rig, 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(logs.has("dictation key:"));
    EXPECT_FALSE(commands::shortcuts_initialized(rig.app));
}

TEST(Guards, WarnsWhenTheKeyListenerOrTheFnHookStaysDown) {
    Rig rig(true);
    rig.change_settings([](settings::AppSettings& s) { s.bindings["transcribe"].current_binding = "fn"; });
    rig.desktop->set_trusted(false);             // the listener cannot start
    rig.desktop->set_tail_tap_failure("no fn");  // nor the fn hook (as on X11)
    commands::initialize_shortcuts(rig.app);
    platform::testing::LogCapture logs;
    sorvi::snarvei_vakt::start(rig.app);
    ASSERT_TRUE(pass_until(rig, logs, "dictation key: the key listener has not run for 15 s (it retries every 2 s)"));
    ASSERT_TRUE(wait_log(logs, "dictation key: fn is the key but the fn hook has not run for 15 s"));
    pass(rig, 15);
    EXPECT_EQ(logs.count("the key listener has not run"), 1);
    // It comes up, then fails for another 15 s: a second warning.
    rig.desktop->set_trusted(true);
    // The manager thread polls in real time; give it up to 10 s of that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!rig.app.layer->orvik_keys_listener_active.load() && std::chrono::steady_clock::now() < deadline)
        pass(rig, 1);
    ASSERT_TRUE(rig.app.layer->orvik_keys_listener_active.load());
    pass(rig, 6);  // a check sees it running
    rig.desktop->set_trusted(false);
    rig.desktop->lose_taps();
    EXPECT_TRUE(pass_until(rig, logs, "dictation key: the key listener has not run for 15 s", 2));
}

TEST(SettingCommands, BaseUrlOfTheCustomProviderOnly) {
    // The settings' migrations keep only the built-in provider, so a stored
    // record never holds "custom".
    Rig rig;
    EXPECT_EQ(shortcut::change_post_process_base_url_setting(rig.app, "custom", "").error(),
              "Provider 'custom' not found");
    EXPECT_EQ(shortcut::change_post_process_base_url_setting(rig.app, "apple_intelligence", "http://x").error(),
              "Provider 'Apple Intelligence' does not allow editing the base URL");
    EXPECT_EQ(rig.settings().post_process_providers.at(0).base_url, "apple-intelligence://local");
}

TEST(SettingCommands, VadBackend) {
    Rig rig;
    EXPECT_TRUE(shortcut::change_vad_backend_setting(rig.app, settings::VadBackend::Silero));  // already stored
    rig.manage_neighbours();
    EXPECT_TRUE(shortcut::change_vad_backend_setting(rig.app, settings::VadBackend::Silero));
    EXPECT_EQ(rig.audio->switches.load(), 0);  // already stored
    rig.audio->recording = true;
    EXPECT_EQ(shortcut::change_vad_backend_setting(rig.app, settings::VadBackend::Builtin).error(),
              "Failed to update VAD backend: Cannot change the VAD backend while recording");
    EXPECT_EQ(rig.settings().vad_backend, settings::VadBackend::Silero);
    rig.audio->recording = false;
    EXPECT_TRUE(shortcut::change_vad_backend_setting(rig.app, settings::VadBackend::Builtin));
    EXPECT_EQ(rig.settings().vad_backend, settings::VadBackend::Builtin);
    EXPECT_EQ(rig.audio->backend, settings::VadBackend::Builtin);
}

TEST(SettingCommands, AcceleratorsAndTheWindowTheme) {
    Rig rig;
    auto none = shortcut::get_available_accelerators(rig.app);
    EXPECT_EQ(nlohmann::ordered_json(none).dump(), R"({"transcribe":["auto","cpu"],"gpu_devices":[]})");
    struct Devices : input::ComputeDevices {
        input::AvailableAccelerators list_compute_devices() override {
            input::AvailableAccelerators a;
            a.transcribe.push_back("gpu");
            a.gpu_devices.push_back({"vulkan0", "Radeon", 8192});
            return a;
        }
    };
    rig.state->manage<input::ComputeDevices>(std::make_shared<Devices>());
    EXPECT_EQ(nlohmann::ordered_json(shortcut::get_available_accelerators(rig.app)).dump(),
              R"({"transcribe":["auto","cpu","gpu"],"gpu_devices":[{"id":"vulkan0","name":"Radeon","total_vram_mb":8192}]})");

    shortcut::pin_main_window_appearance(rig.app, settings::Theme::System);
    shortcut::pin_main_window_appearance(rig.app, settings::Theme::Dark);
    shortcut::pin_main_window_appearance(rig.app, settings::Theme::Light);
    EXPECT_EQ(rig.windows->themes, (std::vector<std::optional<settings::Theme>>{
                                       std::nullopt, settings::Theme::Dark, settings::Theme::Light}));
    rig.windows->has_main = false;
    platform::testing::LogCapture logs;
    shortcut::pin_main_window_appearance(rig.app, settings::Theme::Dark);
    EXPECT_EQ(rig.windows->themes.size(), 3u);
    EXPECT_TRUE(logs.all().empty());
}

}  // namespace
