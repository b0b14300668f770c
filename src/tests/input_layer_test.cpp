// The key and paste layer in the running application: its handle over the
// shell, its commands through the command handler, and its threads ended
// after the loop.
#include <gtest/gtest.h>

#include <future>

#include "app/input_layer.h"
#include "command_frame/handler.h"
#include "platform/input/fake_desktop.h"
#include "platform/testing/shell_double.h"
#include "secure_input/secure_input.h"
#include "shortcut/orvik_keys.h"
#include "shortcut/recording.h"
#include "settings_support.h"
#include "transcription_coordinator/coordinator.h"

namespace {

using namespace std::chrono_literals;

// Turns the responder's callbacks into a future that a test can wait on with a bound. The pair
// holds whether the command resolved and the value or error it gave.
class Answer final : public platform::shell::Responder {
    std::promise<std::pair<bool, nlohmann::json>> promise_;

public:
    void resolve(nlohmann::json v) override { finish(true, std::move(v)); }
    void resolve_json_text(std::string t) override { finish(true, nlohmann::json::parse(t)); }
    void resolve_bytes(std::string b) override { finish(true, b); }
    void reject(nlohmann::json e) override { finish(false, std::move(e)); }
    bool answered() const override { return done_.load(); }
    // Initialised from promise_, which must stay declared above it. The future's get() works once,
    // so a test that needs the pair twice has to keep it.
    std::future<std::pair<bool, nlohmann::json>> result = promise_.get_future();

private:
    void finish(bool ok, nlohmann::json v) {
        // Only the first answer counts; a second set_value on the promise would throw. The flag is
        // set before the value, so answered() can be true a moment before the future is ready.
        if (!done_.exchange(true)) promise_.set_value({ok, std::move(v)});
    }
    std::atomic<bool> done_{false};
};

struct InputLayer : settings_test::SettingsFixture {
    platform::testing::ShellDouble shell;
    std::shared_ptr<platform::input::FakeDesktop> desktop = platform::input::FakeDesktop::create();
    command_frame::Dispatcher dispatcher{shell};

    void SetUp() override {
        shell.state().manage(std::make_shared<settings::SettingsHost>(run->host));
    }
    // Runs while the shell and desktop members still exist. The pumping afterwards empties the
    // main thread's queue of tasks that were posted up to the stop.
    ~InputLayer() override {
        app::stop_input_layer(shell);
        while (shell.main.pump() > 0) {
        }
    }
    app::InputFacilities facilities() {
        app::InputFacilities f;
        f.desktop = desktop;
        f.hot_keys = desktop->hot_keys();
        f.pasteboard = desktop->pasteboard();
        auto synth = desktop->synth();
        // Each call hands out the same synth, the one that belongs to this fixture's desktop.
        f.make_synth = [synth]() -> std::expected<std::shared_ptr<platform::input::KeySynth>, std::string> { return synth; };
        f.secure_input = desktop->secure_input();
        return f;
    }
    std::shared_ptr<Answer> call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        auto a = std::make_shared<Answer>();
        platform::shell::Invocation inv{name, "main", std::move(args), std::nullopt};
        // handle() must accept the command even where the answer will be a rejection, as in the
        // early call below. The test and the dispatcher share the responder, so it is still there
        // when an answer comes late.
        EXPECT_TRUE(dispatcher.handle(inv, a)) << name;
        return a;
    }
};

TEST_F(InputLayer, CommandsWaitForTheHandleWhichIsBuiltOnce) {
    auto early = call("get_secure_input_status");
    ASSERT_EQ(early->result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(early->result.get(), (std::pair<bool, nlohmann::json>{false, command_frame::state_text("app", "get_secure_input_status")}));

    auto first = app::install_input_layer(shell, facilities());
    // The second call passes empty facilities and must still return the first handle.
    EXPECT_EQ(app::install_input_layer(shell, {}), first);
    EXPECT_EQ(first->settings, shell.state().get<settings::SettingsHost>().get());
    EXPECT_TRUE(shell.state().has<secure_input::imp::SecureInputState>());
    EXPECT_FALSE(shell.state().has<transcription_coordinator::TranscriptionCoordinator>());  // no coordinator to forward to

    auto status = call("get_secure_input_status");
    ASSERT_EQ(status->result.wait_for(5s), std::future_status::ready);
    auto [ok, value] = status->result.get();
    EXPECT_TRUE(ok) << value;
    EXPECT_EQ(value["enabled"], false);

    // The initialisations run on the main thread.
    auto init = call("initialize_input_simulator");
    // Nothing has pumped the main thread yet, so the answer must still be pending.
    EXPECT_EQ(init->result.wait_for(20ms), std::future_status::timeout);
    // Up to 500 rounds with a sleep of at least 1 ms each, so the wait is bounded at roughly half
    // a second or more and ends early once the answer is there.
    for (int i = 0; i < 500 && init->result.wait_for(0s) != std::future_status::ready; ++i) {
        shell.main.pump();
        std::this_thread::sleep_for(1ms);
    }
    // Guards the get() below, which would block forever on an answer that never came.
    ASSERT_EQ(init->result.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(init->result.get().first);
}

TEST_F(InputLayer, TheGuardsAndTheMonitorEndAfterTheLoop) {
    auto app = app::install_input_layer(shell, facilities());
    app::start_input_guards(shell);
    app::start_input_layer(shell);
    app::start_input_layer(shell);  // once
    auto st = shell.state().get<secure_input::imp::SecureInputState>();
    EXPECT_TRUE(st->monitor_started.load());
    {
        // The scope gives the lock back before the stop below, which empties this list.
        std::lock_guard lk(app->layer->guards_mu);
        // Still two threads, although start_input_layer() was called twice.
        EXPECT_EQ(app->layer->guard_threads.size(), 2u);
    }
    app::finish_input_layer(shell);  // nothing pending: a no-op
    const auto t0 = std::chrono::steady_clock::now();
    // The fixture's destructor calls this again, so stopping a stopped layer has to work.
    app::stop_input_layer(shell);
    // The bound fails a stop that merely waits for a long sleep in one of the threads to run out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_FALSE(st->monitor.joinable());
    std::lock_guard lk(app->layer->guards_mu);
    EXPECT_TRUE(app->layer->guard_threads.empty());
}

// A page that records a shortcut and goes away (closed or reloaded) ends
// the recording at once; another window's page going away does not.
TEST_F(InputLayer, AGonePageEndsItsShortcutRecording) {
    auto app = app::install_input_layer(shell, facilities());
    ASSERT_TRUE(shortcut::orvik_keys::init_shortcuts(*app));
    // The last argument names the window that owns the recording; the two closings below differ
    // only in that label.
    ASSERT_TRUE(shortcut::start_orvik_keys_recording(*app, "transcribe", "main"));
    auto keys = shell.state().get<OrvikKeysState>();
    shell.close_page_events("recording_overlay");
    EXPECT_TRUE(keys->shortcut_recording.load());
    shell.close_page_events("main");
    // Read with no pump or wait after the closing, so the recording must have ended by the time
    // close_page_events() returns.
    EXPECT_FALSE(keys->shortcut_recording.load());
}

}  // namespace
