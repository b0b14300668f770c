// Start-up decisions, second launches, signals, cancellation and the main
// window, against the shell double.
#include <gtest/gtest.h>
#include <signal.h>

#include "actions/dictation_active.h"
#include "app_support.h"
#include "main_window.h"
#include "platform/testing/log_capture.h"
#include "signal_handle.h"
#include "sorvi/oppstart/visibility.h"
#include "actions/cancel.h"
#include "utils/env_flag.h"

namespace {

using namespace std::chrono_literals;
using platform::shell::ActivationPolicy;
using sorvi::oppstart::LoginLaunch;
using sorvi::oppstart::StartupInputs;
using sorvi::oppstart::WindowDecision;

TEST(EnvFlag, ReadsSwitches) {
    struct Case {
        std::string value;
        bool want;
    } cases[] = {{"", false},       {"  ", false},   {"0", false},     {"no", false},    {" OFF ", false},
                 {"False", false},  {"2", true},     {"yes", true},    {"on", true},     {"true", true},
                 {"enabled", true}, {"\xff", false}, {"1\t", true}};
    for (const auto& c : cases) EXPECT_EQ(utils::env_flag_value(c.value), c.want) << "'" << c.value << "'";
    ::unsetenv("VOKRA_TEST_FLAG");
    EXPECT_FALSE(utils::env_flag("VOKRA_TEST_FLAG"));
}

// An empty variable is set: readers that treat it as unset say so themselves.
TEST(EnvText, TellsUnsetFromEmpty) {
    const std::optional<std::string> cases[] = {std::nullopt, "", " x ", "Tromsø"};
    for (const auto& set : cases) {
        if (set) ::setenv("VOKRA_TEST_TEXT", set->c_str(), 1);
        else ::unsetenv("VOKRA_TEST_TEXT");
        EXPECT_EQ(utils::env_text("VOKRA_TEST_TEXT"), set) << set.value_or("(unset)");
    }
    ::unsetenv("VOKRA_TEST_TEXT");
}

TEST(LoginLaunchDetection, LoginItemAndRecentLogin) {
    const auto now = std::chrono::system_clock::time_point{} + 1'700'000'000s;
    struct Case {
        bool item;
        std::optional<std::chrono::seconds> ago;
        LoginLaunch want;
    } cases[] = {
        {false, 10s, {false, false, false}},
        {true, std::nullopt, {true, false, false}},
        {true, 90s, {true, true, false}},
        {true, 120s, {true, true, false}},
        {true, 121s, {true, false, false}},
        {true, -5s, {true, false, false}},  // a login time in the future
    };
    for (const auto& c : cases) {
        std::optional<std::chrono::system_clock::time_point> at;
        if (c.ago) at = now - *c.ago;
        EXPECT_EQ(sorvi::oppstart::detect_login_launch(c.item, at, now), c.want)
            << c.item << " " << (c.ago ? c.ago->count() : -1);
    }
    sorvi::oppstart::Signaler s{true, std::nullopt, false, false, false};
    EXPECT_EQ(s.debug_text(), "Signaler { argument: true, apple_event: None, innloggingsobjekt: false, "
                              "rett_etter_innlogging: false, oppstartsoppgave: false }");
}

// The run's accessory decision and the setup's window decision over the
// same inputs.
TEST(StartupVisibility, DecisionTable) {
    const LoginLaunch none{}, recent{true, true, false};
    struct Case {
        const char* what;
        StartupInputs in;
        bool accessory;
        WindowDecision window;
    } cases[] = {
        {"plain launch", {false, true, true, false, false, false, none, false}, false, WindowDecision::Show},
        {"--login-item, onboarded, tray", {false, true, true, false, false, true, none, false}, true,
         WindowDecision::StayHidden},
        {"--login-item before onboarding", {false, false, true, false, false, true, none, false}, false,
         WindowDecision::Show},
        {"--login-item, forced visible", {false, true, true, false, false, true, none, true}, false,
         WindowDecision::Show},
        {"start_hidden with tray", {true, false, true, false, false, false, none, false}, true, WindowDecision::StayHidden},
        {"start_hidden without tray", {true, true, false, false, false, false, none, false}, false, WindowDecision::Show},
        {"start_hidden and --no-tray", {true, true, true, false, true, false, none, false}, false, WindowDecision::Show},
        {"start_hidden, forced", {true, true, true, false, false, false, none, true}, false, WindowDecision::Show},
        {"--start-hidden option", {false, false, true, true, false, false, none, false}, true, WindowDecision::StayHidden},
        {"login item, 90 s after login", {false, true, true, false, false, false, recent, false}, true,
         WindowDecision::StayHidden},
        {"login item, long after login", {false, true, true, false, false, false, {true, false, false}, false}, false,
         WindowDecision::Show},
        {"a take's command, tray", {false, true, true, false, false, false, none, false, true}, true,
         WindowDecision::StayHidden},
        {"a take's command without tray", {false, true, false, false, false, false, none, false, true}, false,
         WindowDecision::StayHidden},
        {"a take's command and --no-tray", {false, true, true, false, true, false, none, false, true}, false,
         WindowDecision::StayHidden},
        {"a take's command before onboarding", {false, false, true, false, false, false, none, false, true}, true,
         WindowDecision::StayHidden},
        {"a take's command, forced", {false, true, true, false, false, false, none, true, true}, false,
         WindowDecision::Show},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sorvi::oppstart::start_as_accessory(c.in), c.accessory) << c.what;
        sorvi::oppstart::Signaler s{c.in.option_login_item, std::nullopt, c.in.login.innloggingsobjekt,
                                    c.in.login.rett_etter_innlogging, c.in.login.oppstartsoppgave};
        EXPECT_EQ(sorvi::oppstart::window_decision(c.in, s), c.window) << c.what;
    }
    // Hidden by a login seen only through the Apple Event: accessory by the setup.
    sorvi::oppstart::Signaler apple{false, true, false, false, false};
    EXPECT_EQ(sorvi::oppstart::window_decision({false, true, true, false, false, false, none, false}, apple),
              WindowDecision::StayHiddenAccessory);

    platform::testing::LogCapture logs;
    EXPECT_FALSE(sorvi::oppstart::force_window_visible(true, true, std::nullopt));
    EXPECT_TRUE(sorvi::oppstart::force_window_visible(true, false, std::nullopt));
    EXPECT_TRUE(logs.has("Input access or the microphone is not granted; forcing main window visible"));
    EXPECT_TRUE(sorvi::oppstart::force_window_visible(true, true, std::string("translocated")));
    EXPECT_TRUE(logs.has("Running from the disk image; forcing main window visible"));
}

struct AppFixture : testing::Test {
    platform::testing::ShellDouble shell;
    std::shared_ptr<app_test::Calls> calls_owned = std::make_shared<app_test::Calls>();
    app_test::Calls& calls = *calls_owned;
    std::shared_ptr<app_test::Inputs> inputs_owned = std::make_shared<app_test::Inputs>();
    app_test::Inputs& inputs = *inputs_owned;
    std::shared_ptr<app::AppHooks> hooks = std::make_shared<app::AppHooks>(app_test::recording_hooks(calls, inputs));
    std::shared_ptr<transcription_coordinator::TranscriptionCoordinator> coordinator;

    void SetUp() override { shell.state().manage(hooks); }
    void with_coordinator() {
        coordinator = transcription_coordinator::TranscriptionCoordinator::start(inputs.body());
        shell.state().manage(coordinator);
    }
    void with_main_window(bool visible = false) {
        platform::shell::WindowOptions o;
        o.label = "main";
        o.visible = visible;
        ASSERT_TRUE(shell.create_window(o));
    }
};

TEST_F(AppFixture, SecondLaunchActsOnTheFirstMatchingArgument) {
    with_coordinator();
    with_main_window();
    platform::testing::LogCapture logs;
    handle_second_launch(shell, {"/usr/bin/vokra", "--toggle-post-process", "--toggle-transcription"});
    handle_second_launch(shell, {"/usr/bin/vokra", "--toggle-post-process"});
    ASSERT_TRUE(inputs.wait_for(2));
    auto presses = inputs.presses();
    ASSERT_EQ(presses.size(), 2u);
    EXPECT_EQ(presses[0].binding_id, "transcribe");
    EXPECT_EQ(presses[0].source, "CLI");
    EXPECT_TRUE(presses[0].remote && presses[0].pressed);
    EXPECT_EQ(presses[0].activation, settings::ShortcutActivation::Toggle);
    EXPECT_EQ(presses[0].hold_threshold, 0ms);
    EXPECT_EQ(presses[1].binding_id, "transcribe_with_post_process");

    handle_second_launch(shell, {"/usr/bin/vokra", "--login-item"});
    EXPECT_TRUE(shell.fake("main")->calls().empty());
    EXPECT_FALSE(calls.has("recreate_tray_on_relaunch"));

    handle_second_launch(shell, {"/usr/bin/vokra"});
    EXPECT_EQ(shell.fake("main")->calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
    EXPECT_TRUE(calls.has("recreate_tray_on_relaunch"));
    EXPECT_EQ(shell.policies.back(), ActivationPolicy::Regular);

    handle_second_launch(shell, {"/usr/bin/vokra", "--cancel"});
    EXPECT_TRUE(logs.has("Initiating operation cancellation..."));
    EXPECT_TRUE(logs.has("Operation cancellation completed - returned to idle state"));
    ASSERT_TRUE(inputs.wait_for(3));
}

TEST_F(AppFixture, PressWithoutCoordinatorIsOnlyAWarning) {
    platform::testing::LogCapture logs;
    handle_second_launch(shell, {"vokra", "--toggle-transcription"});
    EXPECT_TRUE(logs.has("TranscriptionCoordinator not initialized"));
    // A closed channel drops the press with its own warning.
    auto c = transcription_coordinator::TranscriptionCoordinator::start([](auto) {});
    c->stop();
    send_coordinator_press(*c, "transcribe", "CLI");
    EXPECT_TRUE(logs.has("Transcription coordinator channel closed"));
}

TEST_F(AppFixture, CancellationRunsEveryStepInOrder) {
    with_coordinator();
    auto tm = std::make_shared<app_test::FakeTranscription>(calls_owned);
    auto audio = std::make_shared<app_test::FakeAudio>(calls_owned);
    audio->recording = true;
    shell.state().manage<managers::transcription::TranscriptionManager>(tm);
    shell.state().manage<managers::audio::RecordingControl>(audio);
    actions::DICTATION_ACTIVE = true;
    utils::cancel_operation(shell);
    EXPECT_FALSE(actions::DICTATION_ACTIVE.load());
    EXPECT_EQ(calls.all(), (std::vector<std::string>{"clear_secure_input_recording", "update_cancel_binding",
                                                     "close_latency_record_cancelled", "cancel_recording",
                                                     "stop_current_session", "drop_live_streams", "release_cloud_stream",
                                                     "set_tray_idle", "hide_recording_overlay",
                                                     "unload_if_immediate cancellation"}));
    ASSERT_TRUE(inputs.wait_for(1));
    std::lock_guard lk(inputs.mu);
    auto* c = std::get_if<transcription_coordinator::Cancelled>(&inputs.got[0]);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->recording_was_active);

    // Idle: nothing recording, and the same steps are harmless.
    platform::testing::LogCapture logs;
    utils::cancel_operation(shell);
    EXPECT_TRUE(logs.has("Cancellation requested while recording is stopping"));
}

TEST_F(AppFixture, SignalsBecomePressesAndQuitSignalsQuit) {
    with_coordinator();
    auto t = SignalThread::start(shell);
    ASSERT_TRUE(t) << t.error();
    ::raise(SIGUSR2);
    ::raise(SIGUSR2);
    ::raise(SIGUSR1);
    ASSERT_TRUE(inputs.wait_for(3));
    auto p = inputs.presses();
    EXPECT_EQ(p[0].source, "SIGUSR2");
    EXPECT_EQ(p[1].source, "SIGUSR2");
    EXPECT_EQ(p[0].binding_id, "transcribe");
    EXPECT_EQ(p[2].binding_id, "transcribe_with_post_process");
    EXPECT_EQ(p[2].source, "SIGUSR1");
    ::raise(SIGTERM);
    for (int i = 0; i < 2000 && shell.exit_codes.empty(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(shell.exit_codes, std::vector<int>{0});
    t->reset();
}

TEST_F(AppFixture, MainWindowShowsWithEveryStepAndReportsItsAppearance) {
    platform::testing::LogCapture logs;
    show_main_window(shell);
    EXPECT_TRUE(logs.has("Main window not found. Webview labels: []"));
    EXPECT_FALSE(main_window_is_light(shell));

    platform::shell::WindowOptions o;
    o.label = "recording_overlay";
    ASSERT_TRUE(shell.create_window(o));
    show_main_window(shell);
    EXPECT_TRUE(logs.has("Main window not found. Webview labels: [\"recording_overlay\"]"));

    with_main_window();
    auto w = shell.fake("main");
    w->set_minimized(true);
    show_main_window(shell);
    EXPECT_TRUE(*w->is_visible());
    EXPECT_FALSE(*w->is_minimized());
    EXPECT_TRUE(*w->is_focused());
    EXPECT_TRUE(main_window_is_light(shell));
    w->set_theme(platform::shell::Theme::Dark);
    EXPECT_FALSE(main_window_is_light(shell));

    w->fail("no display");
    shell.policy_error = "no taskbar";
    show_main_window(shell);
    for (const char* line : {"Failed to unminimize webview window: no display", "Failed to show webview window: no display",
                             "Failed to focus webview window: no display",
                             "Failed to set activation policy to Regular: no taskbar"})
        EXPECT_TRUE(logs.has(line)) << line;
    EXPECT_FALSE(main_window_is_light(shell));
}

}  // namespace
