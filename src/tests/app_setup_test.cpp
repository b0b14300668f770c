// The setup hook against the shell double: what exists afterwards, the
// window decision, the short branch of a command-line job, and the main
// window's events.
#include <gtest/gtest.h>

#include <future>

#include "app_support.h"
#include "cli/headless.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/xvfb.h"
#include "setup/app_setup.h"
#include "signal_handle.h"

namespace {

using platform::shell::ActivationPolicy;
using platform::shell::WindowEvent;

// One simulated program run per shell: the shell double, the record of calls, the coordinator's
// inputs and the fake managers. Member order matters, since members are built from top to bottom:
// the environment is set before the doubles exist, and `hooks` is built from `calls` and `inputs`,
// which must already refer to live objects.
struct AppSetup : settings_test::SettingsFixture {
    platform::testing::ScopedEnv env{{{"XDG_DATA_HOME", (dir / "xdg").string()}}};
    std::unique_ptr<platform::testing::ShellDouble> owned = std::make_unique<platform::testing::ShellDouble>();
    // Points at the current shell without owning it. new_shell() moves it on, so a reference taken
    // earlier still means the previous shell.
    platform::testing::ShellDouble* sh = owned.get();
    std::shared_ptr<app_test::Calls> calls_owned = std::make_shared<app_test::Calls>();
    app_test::Calls& calls = *calls_owned;
    std::shared_ptr<app_test::Inputs> inputs_owned = std::make_shared<app_test::Inputs>();
    app_test::Inputs& inputs = *inputs_owned;
    app::AppHooks hooks = app_test::recording_hooks(calls, inputs);
    std::shared_ptr<app_test::ScriptedManagers> managers = std::make_shared<app_test::ScriptedManagers>();
    std::shared_ptr<app_test::FakeTranscription> tm = std::make_shared<app_test::FakeTranscription>(calls_owned);
    std::shared_ptr<app_test::FakeAudio> audio = std::make_shared<app_test::FakeAudio>(calls_owned);

    void SetUp() override {
        hooks.managers = managers;
        managers->transcription = [this](platform::shell::Shell&) -> app::Made<managers::transcription::TranscriptionManager> {
            return tm;
        };
        managers->audio = [this](platform::shell::Shell&, bool always_on) -> app::Made<managers::audio::RecordingControl> {
            calls.add(always_on ? "audio always-on" : "audio on demand");
            return audio;
        };
    }
    platform::testing::ShellDouble& shell_ref() { return *sh; }
    // A new run of the program: a fresh shell.
    void new_shell() {
        // The old shell is kept and not destroyed, so references to it from the earlier part of a
        // test stay valid.
        retired.push_back(std::move(owned));
        owned = std::make_unique<platform::testing::ShellDouble>();
        sh = owned.get();
    }
    std::vector<std::unique_ptr<platform::testing::ShellDouble>> retired;
    // The hooks, the settings host and the arguments go into the shell's state before app_setup is
    // called. `hooks` is copied here, so it must be complete by now. The event names in the last
    // argument are the ones the first test finds again in TypedEventRegistry.
    std::expected<void, std::string> run_setup(cli::CliArgs args = {}) {
        auto& shell = *sh;
        shell.state().manage(std::make_shared<app::AppHooks>(hooks));
        shell.state().manage(std::make_shared<settings::SettingsHost>(run->host));
        shell.state().manage(std::make_shared<cli::CliArgs>(args));
        return setup::app_setup(shell, {args, cli::cli_job(args), {"history-update-payload", "transcription-job"}});
    }
    // Call this before run_setup when the start itself should see the change. A failed ASSERT
    // leaves only this helper, not the test that called it.
    void change(const std::function<void(settings::AppSettings&)>& f) { ASSERT_TRUE(settings::update_settings(run->host, f)); }
};

TEST_F(AppSetup, DesktopStartBuildsEverythingAndShowsTheWindow) {
    auto& shell = *sh;
    // Must be set before setup runs: it decides whether the pill's window waits for a view's
    // title.
    shell.display = true;
    ASSERT_TRUE(run_setup());
    auto w = shell.fake("main");
    ASSERT_TRUE(w);
    const auto& o = w->options();
    EXPECT_EQ(o.page, "/");
    EXPECT_EQ(o.title, "Vokra");
    EXPECT_EQ(o.width, 1100);
    EXPECT_EQ(o.height, 720);
    // As small as a tiling window manager gives a window beside another on a small screen.
    EXPECT_EQ(o.min_size, (std::pair{800, 600}));
    EXPECT_EQ(o.background, (std::array<std::uint8_t, 4>{238, 241, 232, 255}));
    // The window is created invisible and becomes visible only through the "show" call checked
    // next.
    EXPECT_FALSE(o.visible);
    // The first two calls prepare the window and the last three present it. A hidden start stops
    // after "center".
    EXPECT_EQ(w->calls(), (std::vector<std::string>{"zoom", "center", "unminimize", "show", "focus"}));
    EXPECT_EQ(w->zoom(), 1.0);
    EXPECT_TRUE(shell.state().has<transcription_coordinator::TranscriptionCoordinator>());
    EXPECT_EQ(shell.state().get<managers::transcription::TranscriptionManager>(), tm);
    EXPECT_EQ(shell.state().get<managers::audio::RecordingControl>(), audio);
    EXPECT_TRUE(shell.state().has<SignalThread>());
    auto reg = shell.state().get<setup::TypedEventRegistry>();
    EXPECT_EQ(reg->names, (std::vector<std::string>{"history-update-payload", "transcription-job"}));
    for (const char* c : {"install_app_menu", "audio on demand", "sync_tray", "login_item off", "start_secure_input_monitor"})
        EXPECT_TRUE(calls.has(c)) << c;
    // The pill's window waits for the first view: the page's own title is not
    // it, the view's is.
    EXPECT_FALSE(calls.has("create_recording_overlay"));
    // The order of the titles matters, because the record only grows. "Vokra" has to come first,
    // to show that it creates nothing; after the second title has("create_recording_overlay")
    // stays true.
    for (const char* title : {"Vokra", "Diktering – Vokra"}) {
        WindowEvent titled{WindowEvent::Kind::TitleChanged};
        titled.title = title;
        setup::on_window_event(shell, *w, titled);
        EXPECT_EQ(calls.has("create_recording_overlay"), std::string_view(title) != "Vokra") << title;
    }
    // A history change re-syncs the tray.
    const auto before = calls.all();
    // Setup has already synced the tray, so the count before the event is the base and the event
    // must add exactly one. The record is read straight after emit, without a wait, so the
    // listener has to run inside emit.
    const auto syncs = std::count(before.begin(), before.end(), "sync_tray");
    shell.events().emit("history-update-payload", nlohmann::json{{"action", "added"}});
    auto all = calls.all();
    EXPECT_EQ(std::count(all.begin(), all.end(), "sync_tray"), syncs + 1);
}

// Without a display no view's title is heard: nothing waits for one.
TEST_F(AppSetup, WithoutADisplayThePillIsMadeAtOnce) {
    ASSERT_TRUE(run_setup());
    EXPECT_TRUE(calls.has("create_recording_overlay"));
}

TEST_F(AppSetup, HiddenStartAndNoTray) {
    auto& shell = *sh;
    change([](auto& s) { s.start_hidden = true; });
    ASSERT_TRUE(run_setup());
    EXPECT_EQ(shell.fake("main")->calls(), (std::vector<std::string>{"zoom", "center"}));  // stays hidden
    EXPECT_TRUE(calls.has("create_recording_overlay"));  // no view to wait for

    cli::CliArgs no_tray;
    no_tray.no_tray = true;
    // start_hidden is still set in the same settings host, so the window shown in this second run
    // is the work of no_tray alone.
    new_shell();
    auto& shell2 = *sh;
    ASSERT_TRUE(run_setup(no_tray));
    EXPECT_TRUE(calls.has("apply_tray off"));
    EXPECT_EQ(shell2.fake("main")->calls().back(), "focus");  // --no-tray always shows it
}

TEST_F(AppSetup, ClosingTheWindowHidesItAndTheThemeSyncsTheTray) {
    auto& shell = *sh;
    ASSERT_TRUE(run_setup());
    auto w = shell.fake("main");
    // The event is passed by name because the handler answers through it: prevent_close, read
    // below, is its reply to the shell.
    WindowEvent close{WindowEvent::Kind::CloseRequested};
    setup::on_window_event(shell, *w, close);
    EXPECT_TRUE(close.prevent_close);
    EXPECT_FALSE(*w->is_visible());
    EXPECT_EQ(shell.policies.back(), ActivationPolicy::Accessory);
    setup::on_window_event(shell, *w, close);  // twice: hidden again, still running
    // No exit code means that neither close asked the program to end.
    EXPECT_TRUE(shell.exit_codes.empty());

    // The compute devices are listed on a thread of their own: its call is
    // in before the calls below are counted.
    ASSERT_TRUE(calls.wait_for("log_compute_devices"));
    platform::testing::LogCapture logs;
    WindowEvent dark{WindowEvent::Kind::ThemeChanged, platform::shell::Theme::Dark};
    // Everything recorded from this index on belongs to the theme event. With 9 calls before it,
    // the slice starts at index 9 and must hold the single "sync_tray".
    const auto before = calls.all().size();
    setup::on_window_event(shell, *w, dark);
    EXPECT_TRUE(logs.has("Theme changed to: Dark"));
    const auto after = calls.all();
    EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
              std::vector<std::string>{"sync_tray"});

    setup::on_run_event(shell, {platform::shell::RunEvent::Kind::Exit, 0});
    auto all = calls.all();
    // Looks only at the last two entries, so earlier calls do not matter, but the order does: the
    // meeting is finished before the sidecar is stopped.
    EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
              (std::vector<std::string>{"finish_meeting_on_exit", "stop_polish_sidecar"}));
}

TEST_F(AppSetup, CloseWithoutTrayKeepsTheTaskBarEntry) {
    auto& shell = *sh;
    change([](auto& s) { s.show_tray_icon = false; });
    ASSERT_TRUE(run_setup());
    // Counted after setup, so that only a policy change made by the close itself would show.
    const size_t policies = shell.policies.size();
    WindowEvent close{WindowEvent::Kind::CloseRequested};
    setup::on_window_event(shell, *shell.fake("main"), close);
    EXPECT_EQ(shell.policies.size(), policies);
    EXPECT_TRUE(calls.has("apply_tray off"));
}

// An always-on microphone that cannot open no longer ends the program.
TEST_F(AppSetup, AlwaysOnMicrophoneFallsBackToOnDemand) {
    auto& shell = *sh;
    change([](auto& s) { s.always_on_microphone = true; });
    // Replaces the step from SetUp. Each attempt is recorded before it can fail, so both show up:
    // setup asks with always_on true, gets the error, and asks again with false.
    managers->audio = [this](platform::shell::Shell&, bool always_on) -> app::Made<managers::audio::RecordingControl> {
        calls.add(always_on ? "audio always-on" : "audio on demand");
        if (always_on) return std::unexpected(std::string("no microphone"));
        return audio;
    };
    platform::testing::LogCapture logs;
    ASSERT_TRUE(run_setup());
    EXPECT_TRUE(calls.has("audio always-on"));
    EXPECT_TRUE(calls.has("audio on demand"));
    // One payload for one failed attempt, carrying the manager's own error text.
    const std::vector<nlohmann::json> told = {{{"error", "no microphone"}}};
    EXPECT_EQ(shell.emitted.payloads("microphone-unavailable"), told);
    EXPECT_TRUE(logs.has("recording on demand for this run"));
}

TEST_F(AppSetup, ManagerFailuresEndTheStart) {
    // Each case breaks one step and gives the exact error that setup must return. Most texts are a
    // prefix plus the step's own error, such as "x"; the job queue's "t" is left out of its
    // message.
    struct Case {
        std::function<void(app_test::ScriptedManagers&)> fail;
        std::string want;
    } cases[] = {
        {[](auto& m) { m.model = [](auto&) -> std::expected<void, std::string> { return std::unexpected(std::string("x")); }; },
         "Failed to initialize model manager: x"},
        {[](auto& m) { m.transcription = [](auto&) -> app::Made<managers::transcription::TranscriptionManager> { return std::unexpected(std::string("y")); }; },
         "Failed to initialize transcription manager: y"},
        {[](auto& m) { m.audio = [](auto&, bool) -> app::Made<managers::audio::RecordingControl> { return std::unexpected(std::string("z")); }; },
         "Failed to initialize recording manager: z"},
        {[](auto& m) { m.history = [](auto&) -> std::expected<void, std::string> { return std::unexpected(std::string("db")); }; },
         "Failed to initialize history manager: db"},
        {[](auto& m) { m.job_queue = [](auto&) -> std::expected<void, std::string> { return std::unexpected(std::string("t")); }; },
         "Failed to start the transcription job thread"},
    };
    for (auto& c : cases) {
        new_shell();
        // The scripted steps are copied and put back after the run, so each case fails only in its
        // own step. Otherwise an earlier broken step would still be there and could end the start
        // first.
        const auto saved = *managers;
        c.fail(*managers);
        auto r = run_setup();
        *managers = saved;
        ASSERT_FALSE(r) << c.want;
        EXPECT_EQ(r.error(), c.want);
    }
    new_shell();
    // The managers work again here, so the failure comes from making the window. Its text is
    // passed on without a prefix.
    sh->create_error = "no display";
    auto r = run_setup();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no display");
}

// A command-line job: the two managers only, then the job on its own
// thread, which ends the run through the main loop with its status.
TEST_F(AppSetup, CommandLineJobTakesTheShortBranch) {
    auto& shell = *sh;
    cli::JobServices svc = cli::stand_in_job_services();
    std::promise<int> ended;
    // Stands in for the end of the process: it hands the job's status to the waiting test. The
    // lambda refers to the local promise, so the job must have reported before the test returns.
    svc.end_process = [&](int st) { ended.set_value(st); };
    // Has to be in the state before run_setup, since the job starts during setup.
    shell.state().manage(std::make_shared<cli::JobServices>(svc));
    cli::CliArgs a;
    a.list_models = true;
    // Capturing starts before the job's thread can print, and the text is taken only after the
    // future is ready.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(run_setup(a));
    auto f = ended.get_future();
    // Gives the job five seconds, so a job that never reports fails the test instead of blocking
    // it.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(testing::internal::GetCapturedStdout().ends_with("No models available.\n"));
    EXPECT_EQ(f.get(), 0);
    // The same status must also have reached the shell's exit, not just end_process.
    EXPECT_EQ(shell.exit_codes, std::vector<int>{0});
    // The short branch leaves out the window, the coordinator and the audio manager, but still
    // creates the transcription manager and unloads its model.
    EXPECT_TRUE(shell.window_labels().empty());
    EXPECT_FALSE(shell.state().has<transcription_coordinator::TranscriptionCoordinator>());
    EXPECT_FALSE(shell.state().has<managers::audio::RecordingControl>());
    EXPECT_TRUE(shell.state().has<managers::transcription::TranscriptionManager>());
    EXPECT_TRUE(calls.has("log_compute_devices"));
    EXPECT_TRUE(calls.has("unload_with_partner"));
}

}  // namespace
