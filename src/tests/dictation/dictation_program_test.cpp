// One dictation in the program as its own set-up builds it: the binary's
// hooks, the real recording manager on the test's PulseAudio daemon, the
// model manager finding a planted Whisper file in the data folder, the real
// worker, history in the data folder, the tray and the overlay, and the key
// layer. A key of the scripted desktop (or, under Xvfb, a key sent with
// XTest) starts and stops the dictation, and the text lands in the focused
// application.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "actions/dictation.h"
#include "app/dictation_road.h"
#include "audio_toolkit/audio/utils.h"
#include "audio_toolkit/vad/silero.h"
#include "cli/headless.h"
#include "managers/audio/audio.h"
#include "shortcut/input_init.h"
#include "managers/history/manager.h"
#include "platform/base/private_file.h"
#include "platform/input/fake_desktop.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/pulse_daemon.h"
#include "platform/testing/shell_double.h"
#include "platform/testing/x11_paste_target.h"
#include "platform/testing/xvfb.h"
#include "portable/portable.h"
#include "settings_support.h"
#include "spoken_take.h"
#include "setup/app_setup.h"
#include "overlay/overlay.h"
#include "tray/tray.h"

namespace {

using namespace std::chrono_literals;
namespace kc = platform::input::key_code;
using platform::testing::PulseDaemon;

constexpr const char* kModel = "program-planted-whisper";

class DictationProgram : public dictation_test::SpokenTake {
protected:
    void SetUp() override {
        start_microphone();
        if (IsSkipped() || HasFatalFailure()) return;
        env.emplace(std::map<std::string, std::optional<std::string>>{{"XDG_DATA_HOME", (dir / "xdg").string()},
                                                       {"PULSE_SERVER", pulse.server()},
                                                       {"VOKRA_TEST_WORKER", "real"},
                                                       {"SORVI_ENGINE_THREADS", "1"}});

        // The user's own model file in the data folder: not a product model, so one run.
        auto data = portable::app_data_dir();
        ASSERT_TRUE(data) << data.error();
        std::filesystem::create_directories(*data / "models");
        dictation_test::write_planted_model(*data / "models" / (std::string(kModel) + ".gguf"));
        take_settings(kModel, [](settings::AppSettings& s) { s.shortcut_activation = settings::ShortcutActivation::Toggle; });
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& r : logs.all()) std::fprintf(stderr, "log: %s %s\n", r.target.c_str(), r.text.c_str());
        if (auto road = shell.state().try_get<actions::Dictation>()) road->wait_idle();
        if (auto a = shell.state().try_get<managers::audio::AudioRecordingManager>()) a->cancel_recording();
        if (auto c = shell.state().try_get<transcription_coordinator::TranscriptionCoordinator>()) c->stop();
        app::stop_input_layer(shell);
        overlay::stop_threads(shell);
    }

    // The program's set-up with the binary's hooks over these desktop facilities.
    void start_program(app::InputFacilitiesFor input) {
        shell.state().manage(std::make_shared<app::AppHooks>(app::program_hooks(std::move(input))));
        shell.state().manage(std::make_shared<settings::SettingsHost>(run->host));
        shell.state().manage(std::make_shared<cli::CliArgs>());
        auto r = setup::app_setup(shell, {cli::CliArgs{}, false, {"recording-state-event", "transcription-complete-event"}});
        ASSERT_TRUE(r) << r.error();
        // What the page asks for once it has loaded (the input simulator is
        // the set-up's own).
        auto app = shell.state().try_get<input::App>();
        ASSERT_TRUE(app);
        commands::initialize_shortcuts(*app);
        ASSERT_TRUE(within(10s, [&] { return app->layer->orvik_keys_listener_active.load(); }));
    }

    // Waits (real time), running the main thread's queue meanwhile.
    template <class F>
    bool within(std::chrono::seconds limit, F done) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            if (!shell.main.pump()) std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    bool recording() {
        auto a = shell.state().try_get<managers::audio::AudioRecordingManager>();
        return a && a->is_recording();
    }
    // Speaks the utterance between a second of silence on each side.
    void speak() {
        mic->queue(dictation_test::framed_in_silence(utterance));
        ASSERT_TRUE(within(30s, [&] { return mic->wait_drained(1ms); }));
    }
    std::vector<nlohmann::json> completions() { return shell.emitted.payloads("transcription-complete-event"); }
    bool done_and_idle() {
        auto road = shell.state().try_get<actions::Dictation>();
        return !completions().empty() && road && road->wait_idle_for(1ms);
    }

    // Checks one typed dictation: the events, the text, the history row and its WAV file.
    void expect_one_typed_dictation(const std::string& pasted) {
        std::vector<std::string> phases;
        for (const auto& p : shell.emitted.payloads("recording-state-event")) phases.push_back(p["phase"]);
        EXPECT_EQ(phases, (std::vector<std::string>{"started", "locked", "stopped"}));
        auto done = completions();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0]["outcome"], "typed");
        EXPECT_EQ(done[0]["raw_text"], "hei verden jeg heter Kari");
        const std::string text = done[0]["text"];
        EXPECT_NE(text, done[0]["raw_text"]) << "the clean-up ran";
        EXPECT_EQ(pasted, text);

        auto history = shell.state().try_get<managers::history::HistoryManager>();
        ASSERT_TRUE(history);
        auto row = history->latest_dictation();
        ASSERT_TRUE(row && *row) << "a history row";
        EXPECT_EQ((*row)->transcription_text, text);
        const auto wav = history->recordings_dir() / (*row)->file_name;
        const auto samples = static_cast<std::size_t>(done[0]["audio_seconds"].get<double>() * 16000.0 + 0.5);
        EXPECT_GT(samples, 16000u);
        EXPECT_TRUE(audio_toolkit::audio::utils::verify_wav_sample_count(wav, samples));
        struct stat st{};
        ASSERT_EQ(::stat(wav.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    std::optional<platform::testing::ScopedEnv> env;
    platform::testing::LogCapture logs;
    // The X server outlives the program's X clients, which go with the shell.
    std::optional<platform::testing::Xvfb> xvfb;
    std::optional<platform::testing::ScopedEnv> display;
    std::unique_ptr<platform::testing::X11PasteTarget> target;
    platform::testing::ShellDouble shell;
};

TEST_F(DictationProgram, TheSetUpRegistersTheRoadAndAKeyPressDictatesIntoTheFocusedApplication) {
    auto desktop = platform::input::FakeDesktop::create();
    start_program([desktop](platform::shell::Shell&) {
        app::InputFacilities f;
        f.desktop = desktop;
        f.hot_keys = desktop->hot_keys();
        f.pasteboard = desktop->pasteboard();
        f.make_synth = [synth = desktop->synth()]() -> std::expected<std::shared_ptr<platform::input::KeySynth>, std::string> {
            return synth;
        };
        f.secure_input = desktop->secure_input();
        return f;
    });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(shell.state().has<actions::Dictation>());

    desktop->tap(kc::kRightControl);  // the default dictation key, toggled
    ASSERT_TRUE(within(10s, [&] { return recording(); }));
    EXPECT_EQ(tray::phase(shell), tray::TrayPhase::Recording);
    speak();
    desktop->tap(kc::kRightControl);
    ASSERT_TRUE(within(60s, [&] { return done_and_idle(); }));
    expect_one_typed_dictation(desktop->app_text());
    EXPECT_EQ(tray::phase(shell), tray::TrayPhase::Idle);
    EXPECT_FALSE(logs.has("no dictation in this build"));
}

// The same under a private X server: the real key listener, the X11 clipboard
// and key synthesiser, and a client of our own holding the focus.
TEST_F(DictationProgram, AnXTestKeyDictatesIntoAnXClient) {
    xvfb.emplace();
    if (!xvfb->ok()) GTEST_SKIP() << xvfb->error();
    display.emplace(std::map<std::string, std::optional<std::string>>{{"DISPLAY", xvfb->display()}});
    auto started = platform::testing::X11PasteTarget::start({});
    ASSERT_TRUE(started) << started.error();
    target = std::move(*started);
    // The program's X11 facilities, made for this test rather than once per process.
    start_program([](platform::shell::Shell&) {
        auto f = app::system_input_facilities(true);
        f.desktop = platform::input::make_x11_desktop();
        return f;
    });
    ASSERT_FALSE(HasFatalFailure());
    auto synth = platform::input::make_x11_key_synth();
    ASSERT_TRUE(synth) << synth.error();
    auto tap = [&] {
        using platform::input::KeyDirection;
        using platform::input::SynthKey;
        ASSERT_TRUE((*synth)->key(SynthKey::code(kc::kRightControl), KeyDirection::press));
        ASSERT_TRUE((*synth)->key(SynthKey::code(kc::kRightControl), KeyDirection::release));
    };
    target->focus();
    tap();
    ASSERT_TRUE(within(10s, [&] { return recording(); }));
    speak();
    tap();
    ASSERT_TRUE(within(60s, [&] { return done_and_idle(); }));
    const std::string text = completions().empty() ? std::string() : completions()[0]["text"].get<std::string>();
    EXPECT_TRUE(target->wait_for_text(text, 5s)) << target->text();
    expect_one_typed_dictation(target->text());
}

}  // namespace
