// Matching listener events to bindings: presses, releases, gestures, the
// quiet window of the layer's own keys, typing counts and the Enter wake-up.
#include <gtest/gtest.h>

#include "input/simulator.h"
#include "input_rig.h"
#include "platform/testing/log_capture.h"
#include "shortcut/orvik_keys.h"

using input_test::Rig;
using orvik_keys::Key;
using orvik_keys::KeyEvent;
using orvik_keys::Modifiers;
using shortcut::orvik_keys::Bindings;

namespace {

// Builds a modifier event. The first argument is the modifier that moved, the second is the whole
// state after the move, so a release of the sole held modifier passes 0 for mods.
KeyEvent mod(std::uint32_t changed, std::uint32_t mods, bool down) {
    return {KeyEvent::Kind::modifier_change, changed, Modifiers{mods}, std::nullopt, down};
}
// Builds a key event; mods is the state while the key moves, and no modifier counts as changed.
KeyEvent key(Key k, std::uint32_t mods, bool down) { return {KeyEvent::Kind::key, 0, Modifiers{mods}, k, down}; }

// Each entry keeps the parsed hotkey for matching beside the original text, which is what the log
// lines show. The parse result is dereferenced unchecked, so the texts given here must be valid
// hotkeys.
Bindings bindings_of(std::vector<std::pair<std::string, std::string>> list) {
    Bindings b;
    for (auto& [id, text] : list) b.entries.push_back({id, {*orvik_keys::Hotkey::parse(text), text}});
    return b;
}

// The binding actions, in order, from the dispatch's own log lines.
std::vector<std::string> actions(const platform::testing::LogCapture& logs) {
    // A line counts when it starts with the prefix, since rfind from position 0 can match only
    // there. The prefix "orvik-keys event: " is 18 characters long, hence the substr(18); the two
    // must change together.
    std::vector<std::string> out;
    for (const auto& r : logs.all())
        if (r.text.rfind("orvik-keys event: ", 0) == 0) out.push_back(r.text.substr(18));
    return out;
}

// Both are left-hand modifiers, and yet they satisfy "option+shift+space": a name without a side
// accepts this side. A name with a side does not give way like that, as the cmd_left+k scenario
// shows.
constexpr std::uint32_t kOptShift = Modifiers::kOptionLeft | Modifiers::kShiftLeft;
constexpr std::uint32_t kFn = Modifiers::kFn;
constexpr std::uint32_t kCtrlR = Modifiers::kCtrlRight;

// One sequence of events with all that it may cause: logged binding actions, gestures at the
// coordinator and the typing count. The last three fields have defaults, and rows set them by
// position, so a new field belongs at the end.
struct Scenario {
    const char* name;
    std::vector<std::pair<std::string, std::string>> bindings;
    std::vector<KeyEvent> events;
    std::vector<std::string> actions;
    // False stands for the hands-free lock made by Space, true for a mis-press. An empty list
    // demands that no gesture arrived at all.
    std::vector<bool> gestures;  // mis_press of each gesture at the coordinator
    std::uint64_t typed;
    bool recording = false;
    bool fn_space_lock = true, mis_press_guard = true;
};

// The effects are independent of each other. Fn with A gives a mis-press and counts as typing;
// with the guard off it still counts, but makes no gesture. Fn with Command+C gives the gesture
// but adds nothing to the count.
TEST(KeyDispatch, Scenarios) {
    // Two bindings, so that the scenarios can also show that events for one do not trigger the
    // other.
    const std::vector<std::pair<std::string, std::string>> fn_keys = {{"transcribe", "fn"},
                                                                      {"transcribe_with_post_process", "option+shift+space"}};
    const std::vector<std::pair<std::string, std::string>> linux_keys = {{"transcribe", "ctrl_right"}};
    const Scenario scenarios[] = {
        {"fn press and release",
         fn_keys,
         {mod(kFn, kFn, true), mod(kFn, 0, false)},
         {"binding=transcribe, hotkey=fn, pressed=true", "binding=transcribe, hotkey=fn, pressed=false"},
         {},
         0},
        {"fn held, Space: hands-free lock",
         fn_keys,
         {mod(kFn, kFn, true), key(Key::Space, kFn, true)},
         {"binding=transcribe, hotkey=fn, pressed=true"},
         {false},
         0},
        {"fn held, Space, the lock switched off: nothing goes",
         fn_keys,
         {mod(kFn, kFn, true), key(Key::Space, kFn, true)},
         {"binding=transcribe, hotkey=fn, pressed=true"},
         {},
         0,
         false,
         false},
        {"fn held, A: mis-press, counted as typing",
         fn_keys,
         {mod(kFn, kFn, true), key(Key::A, kFn, true)},
         {"binding=transcribe, hotkey=fn, pressed=true"},
         {true},
         1},
        {"fn held, A, the guard switched off",
         fn_keys,
         {mod(kFn, kFn, true), key(Key::A, kFn, true)},
         {"binding=transcribe, hotkey=fn, pressed=true"},
         {},
         1,
         false,
         true,
         false},
        {"right Ctrl held alone is the dictation key; right Ctrl + Space locks",
         linux_keys,
         {mod(kCtrlR, kCtrlR, true), key(Key::Space, kCtrlR, true), key(Key::Space, kCtrlR, false),
          mod(kCtrlR, 0, false)},
         {"binding=transcribe, hotkey=ctrl_right, pressed=true", "binding=transcribe, hotkey=ctrl_right, pressed=false"},
         {false},
         0},
        {"left Ctrl + C does not trip the right-Ctrl dictation key",
         linux_keys,
         {mod(Modifiers::kCtrlLeft, Modifiers::kCtrlLeft, true), key(Key::C, Modifiers::kCtrlLeft, true)},
         {},
         {},
         0},
        {"option+shift+space auto-repeats: one press, one release",
         fn_keys,
         {mod(Modifiers::kOptionLeft, Modifiers::kOptionLeft, true), mod(Modifiers::kShiftLeft, kOptShift, true),
          key(Key::Space, kOptShift, true), key(Key::Space, kOptShift, true), key(Key::Space, kOptShift, true),
          key(Key::Space, kOptShift, false)},
         {"binding=transcribe_with_post_process, hotkey=option+shift+space, pressed=true",
          "binding=transcribe_with_post_process, hotkey=option+shift+space, pressed=false"},
         {},
         0},
        {"releasing shift first releases the binding there",
         fn_keys,
         {mod(Modifiers::kOptionLeft, Modifiers::kOptionLeft, true), mod(Modifiers::kShiftLeft, kOptShift, true),
          key(Key::Space, kOptShift, true), mod(Modifiers::kShiftLeft, Modifiers::kOptionLeft, false),
          key(Key::Space, Modifiers::kOptionLeft, false)},
         {"binding=transcribe_with_post_process, hotkey=option+shift+space, pressed=true",
          "binding=transcribe_with_post_process, hotkey=option+shift+space, pressed=false"},
         {},
         0},
        {"right command then k does not press cmd_left+k",
         {{"test", "cmd_left+k"}},
         {mod(Modifiers::kCmdRight, Modifiers::kCmdRight, true), key(Key::K, Modifiers::kCmdRight, true)},
         {},
         {},
         0},
        {"Command+C while dictating: offered to the coordinator, not counted",
         fn_keys,
         {mod(kFn, kFn, true), mod(Modifiers::kCmdLeft, kFn | Modifiers::kCmdLeft, true),
          key(Key::C, kFn | Modifiers::kCmdLeft, true)},
         {"binding=transcribe, hotkey=fn, pressed=true"},
         {true},
         0},
        {"a key while recording (no dictation key held) is still a mis-press",
         fn_keys,
         {key(Key::B, 0, true)},
         {},
         {true},
         1,
         true},
        {"mouse buttons and Caps Lock never make gestures nor count",
         fn_keys,
         {mod(kFn, kFn, true), key(Key::MouseLeft, kFn, true), key(Key::CapsLock, kFn, true),
          key(Key::MouseX1, kFn, false)},
         {"binding=transcribe, hotkey=fn, pressed=true"},
         {},
         0},
        {"a press never also makes a gesture",
         {{"test", "ctrl+k"}},
         {mod(Modifiers::kCtrlLeft, Modifiers::kCtrlLeft, true), key(Key::K, Modifiers::kCtrlLeft, true)},
         {"binding=test, hotkey=ctrl+k, pressed=true"},
         {},
         0,
         true},
        {"releasing a modifier that no held binding uses releases nothing",
         fn_keys,
         {mod(kFn, kFn, true), mod(Modifiers::kShiftLeft, kFn | Modifiers::kShiftLeft, true),
          mod(Modifiers::kShiftLeft, kFn, false)},
         {"binding=transcribe, hotkey=fn, pressed=true"},
         {},
         0},
        {"plain typing counts once per key down",
         fn_keys,
         {key(Key::H, 0, true), key(Key::H, 0, false), key(Key::I, 0, true)},
         {},
         {},
         2},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        // A new rig for each scenario, because the typing count and the coordinator's gestures
        // accumulate.
        Rig rig;
        rig.manage_neighbours();
        rig.audio->recording = s.recording;
        rig.change_settings([&](settings::AppSettings& a) {
            a.sorvi.gesture.fn_space_lock = s.fn_space_lock;
            a.sorvi.gesture.mis_press_guard = s.mis_press_guard;
        });
        auto b = bindings_of(s.bindings);
        // Carries which bindings are down from one event to the next. Through it, three Space
        // downs log one press, and when shift comes up first the release is logged there while the
        // later Space up logs nothing.
        shortcut::orvik_keys::Held held;
        platform::testing::LogCapture logs;
        // Events go straight into the dispatch without a listener in between, so all results can
        // be read as soon as the loop ends.
        for (const auto& e : s.events) shortcut::orvik_keys::dispatch_key_event(rig.app, b, held, e);
        EXPECT_EQ(actions(logs), s.actions);
        std::vector<bool> got;
        for (const auto& g : rig.coordinator->gestures()) got.push_back(g.mis_press);
        // Comparing the whole list checks the number and the order of the gestures together.
        EXPECT_EQ(got, s.gestures);
        EXPECT_EQ(rig.app.layer->typed_key_count.load(), s.typed);
    }
}

// Runs on the rig's manual clock, so the quiet window stays open for as long as the test does not
// advance it.
TEST(KeyDispatch, TheLayersOwnKeysAreIgnoredInTheQuietWindowOnly) {
    Rig rig(true);
    rig.manage_neighbours();
    // The keys that the layer sends, left Ctrl and V, are exactly the second binding. Without the
    // quiet window a paste would trigger it.
    auto b = bindings_of({{"transcribe", "ctrl_right"}, {"test", "ctrl+v"}});
    shortcut::orvik_keys::Held held;
    int wakes = 0;
    // Counts the wake-ups, so the layer's own Return can be told from one that the user presses.
    rig.app.wake_correction_watch = [&] { ++wakes; };
    platform::testing::LogCapture logs;
    // The paste layer sends left Ctrl, V and Return.
    input::note_synthetic_key(rig.app, platform::input::key_code::kLeftControl);
    input::note_synthetic_key(rig.app, platform::input::key_code::kV);
    input::note_synthetic_key(rig.app, platform::input::key_code::kReturn);
    // The same Held is used for all events, so ctrl_right stays down from its press until it is
    // released further below.
    auto feed = [&](const KeyEvent& e) { shortcut::orvik_keys::dispatch_key_event(rig.app, b, held, e); };
    feed(key(Key::V, Modifiers::kCtrlLeft, true));  // V: ignored
    feed(key(Key::Return, 0, true));                // our Return: no wake, not typing
    feed(key(Key::A, 0, true));                     // not sent by us: typing
    EXPECT_TRUE(actions(logs).empty());
    EXPECT_EQ(wakes, 0);
    // One of three key downs counted: V and Return had been noted as synthetic, A had not. The
    // window therefore works per key and does not silence typing as a whole.
    EXPECT_EQ(rig.app.layer->typed_key_count.load(), 1u);
    // A modifier whose group a binding uses is matched normally.
    feed(mod(Modifiers::kCtrlRight, Modifiers::kCtrlRight, true));
    // ctrl_right is matched although a Control key was noted moments ago, so a dictation press
    // right after a paste is not lost.
    EXPECT_EQ(actions(logs), (std::vector<std::string>{"binding=transcribe, hotkey=ctrl_right, pressed=true"}));
    // No time has passed since the three notes, so this single step places everything after it 251
    // ms later, outside the window.
    rig.manual->advance(std::chrono::milliseconds(251));
    feed(key(Key::Return, Modifiers::kCtrlRight, true));  // the window closed: the user's Return
    EXPECT_EQ(wakes, 1);
    // Lets go of the right Ctrl first, so that the next event holds the left one alone.
    feed(mod(Modifiers::kCtrlRight, 0, false));
    feed(key(Key::V, Modifiers::kCtrlLeft, true));  // outside the window: matched
    // Only the last line is compared, because the release of ctrl_right has logged a line of its
    // own before it.
    EXPECT_EQ(actions(logs).back(), "binding=test, hotkey=ctrl+v, pressed=true");
}

}  // namespace
