// The key-listener backend over the scripted desktop: registration answers,
// the listener's start, loss and restart on simulated time, start-up, and
// the fn key's blocked set, tap and status.
#include <gtest/gtest.h>

#include "input_rig.h"
#include "platform/testing/log_capture.h"
#include "shortcut/orvik_keys.h"
#include "sorvi/fn_key/fn_key.h"

namespace kc = platform::input::key_code;
using input_test::Rig;
using shortcut::orvik_keys::register_shortcut;
using shortcut::orvik_keys::unregister_shortcut;

namespace {

// A test gives just an id and a key text; the id fills the first two fields and the text the last
// two, the current binding among them.
settings::ShortcutBinding binding(const std::string& id, const std::string& text) { return {id, id, "", text, text}; }

// Success becomes "ok" and failure its text, so one EXPECT_EQ covers both outcomes; the overloads
// take the two error types.
std::string answer(const std::expected<void, std::string>& r) { return r ? "ok" : r.error(); }
std::string answer(const std::expected<void, user_errors::ShortcutError>& r) { return r ? "ok" : r.error().text; }

// Waits (real time) for the listener to be up.
bool listener_up(Rig& rig, bool up = true) {
    // The flag is set off this thread, so this polls in real time, at least 2 s in all, even where
    // the rig's clock is moved by hand.
    for (int i = 0; i < 2000 && rig.app.layer->orvik_keys_listener_active.load() != up; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Read anew after the loop, so running out of rounds gives false and the caller's ASSERT_TRUE
    // stops the test.
    return rig.app.layer->orvik_keys_listener_active.load() == up;
}

// The rows run in order on one rig, each against the bindings the earlier ones left. So
// "ctrl_left+space" is refused while "test" holds "ctrl+space", and accepted in the last row, once
// "test" has been unregistered. Moving or dropping a row can change the answers after it.
TEST(OrvikKeysBackend, RegistrationAnswers) {
    Rig rig;
    ASSERT_TRUE(shortcut::orvik_keys::init_shortcuts(rig.app));
    using F = user_errors::ShortcutFailure;
    struct Step {
        bool reg;
        const char* id;
        const char* text;
        const char* answer;
        // Rows answered "ok" leave this at its default; it is compared just when a registration
        // fails.
        user_errors::ShortcutError refusal = {};  // of a refused registration, its text aside
    };
    const Step steps[] = {
        {true, "transcribe", "ctrl+shift+space", "ok"},
        {true, "transcribe_with_post_process", "ctrl+shift+space",
         "Failed to register hotkey: ctrl+shift+space is already used by transcribe", {F::UsedBy, "", "transcribe"}},
        {true, "transcribe", "ctrl+shift+space", "ok"},  // the same id again
        {true, "test", "ctrl+space", "ok"},
        // Both fire when left Ctrl and Space are held.
        {true, "other", "ctrl_left+space", "Failed to register hotkey: ctrl_left+space is already used by test",
         {F::UsedBy, "", "test"}},
        {true, "other", "ctrl_left+option+space", "ok"},
        {true, "other2", "a+b",
         "Failed to parse hotkey 'a+b': Invalid hotkey format: Multiple keys specified: already have a key, found 'b'",
         {F::NotKeys, ""}},
        {true, "other2", " + ", "Failed to parse hotkey ' + ': Hotkey cannot be empty (must have at least a key or modifiers)",
         {F::Empty, ""}},
        {false, "never_registered", "", "ok"},
        {false, "test", "", "ok"},
        {true, "other2", "ctrl_left+space", "ok"},  // free again
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << s.id << " " << s.text);
        if (!s.reg) {
            // The rows that unregister pass an empty text: the id alone finds the binding, and an
            // id that was never registered is answered "ok" too.
            EXPECT_EQ(answer(unregister_shortcut(rig.app, binding(s.id, s.text))), s.answer);
            continue;
        }
        auto r = register_shortcut(rig.app, binding(s.id, s.text));
        EXPECT_EQ(answer(r), s.answer);
        if (!r) {
            // The text was compared above, so it is blanked here, leaving the failure's kind and
            // the id holding the keys to compare with the row.
            EXPECT_EQ((user_errors::ShortcutError{r.error().kind, "", r.error().holder}), s.refusal);
        }
    }
}

TEST(OrvikKeysBackend, StartsWithTheDictationKeyAndNeverCancel) {
    // (Post-processing is off in every loaded record: the settings'
    // migrations switch it off, so its binding never registers here.)
    Rig rig;
    // Made before the start, as the messages looked for below are logged while init_shortcuts
    // runs.
    platform::testing::LogCapture logs;
    ASSERT_TRUE(shortcut::orvik_keys::init_shortcuts(rig.app));
    EXPECT_TRUE(logs.has("Registered orvik-keys shortcut: transcribe -> ctrl_right"));
    EXPECT_FALSE(logs.has("Registered orvik-keys shortcut: transcribe_with_post_process"));
    EXPECT_FALSE(logs.has("Registered orvik-keys shortcut: cancel"));
    EXPECT_TRUE(logs.has("orvik-keys shortcuts initialized"));
    // A second start is torn down at once; the first state stays.
    auto first = rig.state->try_get<OrvikKeysState>();
    ASSERT_TRUE(shortcut::orvik_keys::init_shortcuts(rig.app));
    // The same state as before the second call, not merely an equal one: bindings and listener
    // still belong to the first start.
    EXPECT_EQ(rig.state->try_get<OrvikKeysState>(), first);
}

// A user who presses the dictation key the moment the start has set the
// keys up: the listener hears already, with the binding in place.
TEST(OrvikKeysBackend, TheDictationKeyIsHeardAsSoonAsTheStartSetsTheKeysUp) {
    Rig rig(true);
    rig.manage_neighbours();
    platform::testing::LogCapture logs;
    ASSERT_TRUE(shortcut::orvik_keys::init_shortcuts(rig.app));
    // Read at once, without listener_up: waiting here would hide a start that returns before the
    // listener hears.
    EXPECT_TRUE(rig.app.layer->orvik_keys_listener_active.load());
    EXPECT_EQ(logs.count("orvik-keys listener started"), 1);
    rig.desktop->tap(kc::kRightControl);
    // A tap is two key events, the press and then the release, checked in that order below.
    ASSERT_TRUE(rig.coordinator->wait_for(2));
    EXPECT_TRUE(rig.coordinator->keys()[0].pressed);
    EXPECT_FALSE(rig.coordinator->keys()[1].pressed);
}

TEST(OrvikKeysBackend, ListenerStartsOnceAccessComesAndBindingsSurvive) {
    Rig rig(true);
    rig.manage_neighbours();
    // Access is taken away before the start, so the first attempt fails; init_shortcuts must still
    // succeed, leaving the listener to the retries.
    rig.desktop->set_trusted(false);
    platform::testing::LogCapture logs;
    ASSERT_TRUE(shortcut::orvik_keys::init_shortcuts(rig.app));
    EXPECT_EQ(logs.count("orvik-keys listener unavailable (Accessibility permission not granted. Please enable it in "
                         "System Settings > Privacy & Security > Accessibility); retrying every 2 s"),
              1);
    rig.manual->advance(std::chrono::seconds(2));
    // Real time for the retry to run on its own thread before the clock moves again; without it
    // the two advances could pass as a single round.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rig.manual->advance(std::chrono::seconds(2));
    EXPECT_EQ(logs.count("orvik-keys listener unavailable"), 1);  // logged once
    rig.desktop->set_trusted(true);
    rig.manual->advance(std::chrono::seconds(2));
    ASSERT_TRUE(listener_up(rig));
    EXPECT_TRUE(logs.has("orvik-keys listener started after earlier failures"));
    // Nothing was registered since access came, so the binding heard here is the one made while
    // the listener was down.
    rig.desktop->tap(kc::kRightControl);
    ASSERT_TRUE(rig.coordinator->wait_for(2));
    EXPECT_TRUE(rig.coordinator->keys()[0].pressed);
    EXPECT_FALSE(rig.coordinator->keys()[1].pressed);
}

TEST(OrvikKeysBackend, LostListenerIsRestartedWithoutLosingBindings) {
    Rig rig(true);
    rig.manage_neighbours();
    platform::testing::LogCapture logs;
    ASSERT_TRUE(shortcut::orvik_keys::init_shortcuts(rig.app));
    ASSERT_TRUE(listener_up(rig));
    rig.desktop->lose_taps();
    // The loss must have been noticed before the clock moves, or the 2 s could pass before the
    // wait for the restart has begun.
    ASSERT_TRUE(listener_up(rig, false));
    EXPECT_EQ(logs.count("orvik-keys listener stopped (Event loop not running); restarting"), 1);
    rig.manual->advance(std::chrono::seconds(2));
    ASSERT_TRUE(listener_up(rig));
    // A restart after a loss is not a start after failures, so the message of the previous test
    // must not appear.
    EXPECT_FALSE(logs.has("started after earlier failures"));
    rig.desktop->tap(kc::kRightControl);
    EXPECT_TRUE(rig.coordinator->wait_for(2));
}

// Two different failures: before the start there is no state at all, while after the shutdown the
// state is still there but nothing takes its commands.
TEST(OrvikKeysBackend, AfterShutdownCommandsFail) {
    Rig rig;
    EXPECT_EQ(answer(register_shortcut(rig.app, binding("transcribe", "ctrl+k"))), "OrvikKeysState not initialized");
    ASSERT_TRUE(shortcut::orvik_keys::init_shortcuts(rig.app));
    auto state = rig.state->try_get<OrvikKeysState>();
    {
        std::lock_guard lk(state->command_sender_mu);
        state->command_sender.send(shortcut::orvik_keys::ShutdownCommand{});
    }
    {
        std::lock_guard lk(state->manager_thread_mu);
        // Once the join returns the manager thread has ended, so the sends below must fail rather
        // than race with its last round.
        state->manager_thread.join();
    }
    EXPECT_EQ(answer(register_shortcut(rig.app, binding("transcribe", "ctrl+k"))), "Failed to send register command");
    EXPECT_EQ(answer(unregister_shortcut(rig.app, binding("transcribe", ""))), "Failed to send unregister command");
}

// ---- the fn key ----------------------------------------------------------

std::set<std::string> blocked_texts(const orvik_keys::BlockedHotkeys& b) {
    // A set, so the order in which hotkeys were blocked does not matter to the comparison.
    std::set<std::string> out;
    for (const auto& h : b.snapshot()) out.insert(h.to_string());
    return out;
}

TEST(FnKey, BlockedSetAndTapFollowTheBindings) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> bindings;
        std::set<std::string> blocked;
        bool fn_dictation;
    };
    // A dictation binding made of modifiers alone also blocks itself with Space: "ctrl+option"
    // adds "ctrl+option+space". "fn+a" has a key already and adds nothing, nor does "fn" under
    // "test", which is no dictation id. The flag is true just where a dictation id has "fn" by
    // itself.
    const Case cases[] = {
        {{{"transcribe", "fn"}, {"cancel", "escape"}}, {"fn", "fn+space", "escape"}, true},
        {{{"transcribe", "ctrl+option"}}, {"ctrl+option", "ctrl+option+space"}, false},
        {{{"transcribe", "fn+a"}}, {"fn+a"}, false},
        {{{"transcribe_with_post_process", "fn"}, {"test", "fn"}}, {"fn", "fn+space"}, true},
        {{{"test", "fn"}}, {"fn"}, false},
    };
    for (const auto& c : cases) {
        // A new rig for every case, so a tap started by an earlier case cannot satisfy a later
        // one.
        Rig rig;
        shortcut::orvik_keys::Bindings b;
        // Each text in the table must parse, as the result is dereferenced unchecked.
        for (const auto& [id, text] : c.bindings) b.entries.push_back({id, {*orvik_keys::Hotkey::parse(text), text}});
        orvik_keys::BlockedHotkeys blocked;
        sorvi::fn_key::refresh(rig.app, b, blocked);
        EXPECT_EQ(blocked_texts(blocked), c.blocked);
        EXPECT_EQ(rig.app.layer->fn_is_dictation_key.load(), c.fn_dictation);
        EXPECT_EQ(rig.app.layer->fn_tap_started.load(), c.fn_dictation);
        sorvi::fn_key::refresh(rig.app, b, blocked);  // the tap thread starts once
    }
}

TEST(FnKey, FnAsTheDictationKeyIsSwallowedWithoutTheEmojiPanel) {
    Rig rig;
    rig.manage_neighbours();
    // Changed before the start, which registers the bindings it finds in the settings.
    rig.change_settings([](settings::AppSettings& s) { s.bindings["transcribe"].current_binding = "fn"; });
    ASSERT_TRUE(shortcut::orvik_keys::init_shortcuts(rig.app));
    ASSERT_TRUE(listener_up(rig));
    // The tap comes up on a thread of its own, apart from the listener, so it is waited for
    // separately; keys pressed earlier could slip past it.
    for (int i = 0; i < 2000 && !rig.app.layer->fn_tap_port.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(rig.app.layer->fn_tap_port.load());
    rig.desktop->press(kc::kFn);
    rig.desktop->tap(0x31);  // Space with fn held: the hands-free lock, swallowed too
    rig.desktop->release(kc::kFn);
    ASSERT_TRUE(rig.coordinator->wait_for(3));
    EXPECT_TRUE(rig.coordinator->keys().at(0).pressed);
    EXPECT_FALSE(rig.coordinator->gestures().at(0).mis_press);
    EXPECT_EQ(rig.desktop->emoji_panel_opens(), 0);
    // Neither fn nor Space got through to the desktop, on the press or on the release.
    EXPECT_TRUE(rig.desktop->delivered().empty());

    // fn no longer the key: the tap lets fn through again.
    ASSERT_TRUE(register_shortcut(rig.app, binding("transcribe", "ctrl_right")));
    // Registering the new keys is enough to clear the flag, with no second start, and it is clear
    // by the time the call returns.
    EXPECT_FALSE(rig.app.layer->fn_is_dictation_key.load());
    rig.desktop->tap(kc::kFn);
    // The count runs over the whole test: it was 0 above, so 1 is this tap's doing.
    EXPECT_EQ(rig.desktop->emoji_panel_opens(), 1);
}

TEST(FnKey, StatusTellsThePageWhenItNeedsAHint) {
    struct Case {
        const char* binding;
        std::optional<std::int64_t> usage;
        bool tap;  // the emoji-panel tap exists
        std::optional<std::int32_t> reported;
        bool fn_is_shortcut, needs_hint;
    };
    // A hint is needed when "fn" alone is the shortcut, no tap exists and the usage is anything
    // but 0, unknown included. 1LL << 40 does not fit the 32-bit reported value, so it is reported
    // as unknown and still asks for the hint. A text that does not parse counts as not being fn.
    const Case cases[] = {
        {"fn", 0, false, 0, true, false},
        {"fn", std::nullopt, false, std::nullopt, true, true},
        {"fn", 2, false, 2, true, true},
        {"fn", 1LL << 40, false, std::nullopt, true, true},
        {"fn", std::nullopt, true, std::nullopt, true, false},
        {"fn+a", std::nullopt, false, std::nullopt, false, false},
        {"not+a+key", std::nullopt, false, std::nullopt, false, false},
        {"ctrl_right", std::nullopt, false, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.binding);
        Rig rig;
        rig.change_settings([&](settings::AppSettings& s) { s.bindings["transcribe"].current_binding = c.binding; });
        rig.desktop->set_fn_key_usage(c.usage);
        // Set by hand in place of a running tap, as the status looks at whether the port is there.
        rig.app.layer->fn_tap_port = c.tap;
        const auto st = sorvi::fn_key::sorvi_fn_key_status(rig.app);
        EXPECT_EQ(st.fn_is_shortcut, c.fn_is_shortcut);
        EXPECT_EQ(st.usage, c.reported);
        EXPECT_EQ(st.needs_hint, c.needs_hint);
    }
}

}  // namespace
