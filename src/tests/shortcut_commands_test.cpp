// The global-shortcut backend and the shortcut commands: validation,
// registration answers, changing bindings with their restore, suspend and
// resume, and switching the key hook with its reset list.
#include <gtest/gtest.h>

#include "input_rig.h"
#include "platform/testing/log_capture.h"
#include "shortcut/commands.h"
#include "shortcut/global_shortcut.h"
#include "shortcut/handler.h"
#include "shortcut/hooks.h"
#include "shortcut/orvik_keys.h"

using input_test::Rig;
using settings::KeyboardImplementation;
namespace gs = shortcut::global_shortcut;
namespace kc = platform::input::key_code;

namespace {

// Fills the id in twice, as id and as name, and gives the default and current keys the same text.
// The tests here therefore need to choose only an id and the keys.
settings::ShortcutBinding binding(const std::string& id, const std::string& text) { return {id, id, "", text, text}; }
// Flattens a result to one string, "ok" or the error text, so a single EXPECT_EQ covers success
// and failure and a mismatch prints the message itself.
std::string answer(const std::expected<void, std::string>& r) { return r ? "ok" : r.error(); }
// The overload for typed errors keeps the text only. The failure kind is lost here, so Validation
// compares it separately.
std::string answer(const std::expected<void, user_errors::ShortcutError>& r) { return r ? "ok" : r.error().text; }

constexpr const char* kFnError = "The fn key is not supported by global shortcuts";
constexpr const char* kMainKeyError =
    "Global shortcuts must include a main key (letter, number, F-key, etc.) in addition to modifiers";

// Each row pairs a shortcut text with the exact answer and the failure kind. The rows show that
// case and blanks around the plus are tolerated ("Ctrl + Alt" is read as two modifiers), while
// names that this service does not know, such as "opt" or the one-sided "ctrl_right", count as
// unknown keys and not as modifiers. With "ctrl+a+b" the first key is accepted and the second one
// is named in the error.
TEST(GlobalShortcut, Validation) {
    using F = user_errors::ShortcutFailure;
    const struct {
        const char* text;
        const char* want;
        F kind;
    } cases[] = {
        {"fn", kFnError, F::FnKey},
        {"Function+Space", kFnError, F::FnKey},
        {"ctrl+shift", kMainKeyError, F::NoMainKey},
        {"Ctrl + Alt", kMainKeyError, F::NoMainKey},
        {"   ", "Shortcut cannot be empty", F::Empty},
        {"opt+shift", "Failed to parse shortcut 'opt+shift': unknown key 'opt'", F::NotKeys},
        {"ctrl_right", "Failed to parse shortcut 'ctrl_right': unknown key 'ctrl_right'", F::NotKeys},
        {"ctrl+a+b", "Failed to parse shortcut 'ctrl+a+b': more than one key: 'b'", F::NotKeys},
        {"option+shift+space", "ok", F::Failed},
        {"Super+F5", "ok", F::Failed},
    };
    for (const auto& c : cases) {
        const auto r = gs::validate_shortcut(c.text);
        EXPECT_EQ(answer(r), c.want) << c.text;
        // error() may be read only when the result holds an error. The F::Failed in the two "ok"
        // rows just fills the field and is not compared.
        if (!r) {
            EXPECT_EQ(r.error().kind, c.kind) << c.text;
        }
    }
}

// Walks one rig through the refusals first and then through real key strokes. The first
// registration must survive all the refused calls, because the presses further down rely on it.
TEST(GlobalShortcut, RegistrationAnswersAndEvents) {
    Rig rig;
    rig.manage_neighbours();
    EXPECT_EQ(answer(gs::register_shortcut(rig.app, binding("transcribe", "option+shift+space"))), "ok");
    // The same id and keys a second time are refused too: registering is not a silent replacement,
    // so a caller has to unregister first.
    EXPECT_EQ(answer(gs::register_shortcut(rig.app, binding("transcribe", "option+shift+space"))),
              "Shortcut 'option+shift+space' is already in use");
    // Unregistering parses the text before anything else can happen, and its message says "for
    // unregistration" to tell it from a failed registration.
    EXPECT_EQ(answer(gs::unregister_shortcut(rig.app, binding("transcribe", "ctrl+nosuch"))),
              "Failed to parse shortcut 'ctrl+nosuch' for unregistration: unknown key 'nosuch'");
    EXPECT_EQ(answer(gs::register_shortcut(rig.app, binding("transcribe", "fn"))), kFnError);
    // The refusal list uses the desktop's spelling, "Ctrl+K", while the binding says "ctrl+k". The
    // expected error contains both: first the text as the user gave it, then the reason from the
    // system.
    rig.desktop->refuse_hot_keys({"Ctrl+K"});
    EXPECT_EQ(answer(gs::register_shortcut(rig.app, binding("test", "ctrl+k"))),
              "Couldn't register shortcut 'ctrl+k': another application holds Ctrl+K");

    // Modifiers go down first and come up last, so the full combination is held when the tapped
    // key arrives.
    rig.desktop->press(kc::kLeftOption);
    rig.desktop->press(kc::kLeftShift);
    rig.desktop->tap(0x31);
    rig.desktop->release(kc::kLeftShift);
    rig.desktop->release(kc::kLeftOption);
    auto keys = rig.coordinator->keys();
    ASSERT_EQ(keys.size(), 2u);
    // The source is the service's own spelling, Alt and not option, so code that compares sources
    // cannot expect the text of the binding.
    EXPECT_EQ(keys[0].source, "Alt+Shift+Space");
    EXPECT_TRUE(keys[0].pressed);
    EXPECT_FALSE(keys[1].pressed);
    // Six key events were made: two modifier presses, Space down and up, and two modifier
    // releases. Four arrive, so exactly the two of Space were withheld.
    EXPECT_TRUE(rig.desktop->delivered().size() == 4u);  // the hot key kept Space from the application

    // Off the main thread, while the main thread takes nothing.
    rig.main.set_refuse(true);
    // join() returns before off_main is read, so the text that the other thread writes through the
    // reference is complete by then.
    std::string off_main;
    std::thread([&] { off_main = answer(gs::register_shortcut(rig.app, binding("test", "ctrl+j"))); }).join();
    EXPECT_EQ(off_main, "Couldn't register shortcut 'ctrl+j': the request could not run on the main thread (the main loop "
              "refused the task)");
}

// Runs the start with the rig's default settings, where transcribe is on ctrl_right. The service
// cannot parse that, and the failure must end up in the log instead of stopping the start.
TEST(GlobalShortcut, StartUpLogsTheKeysTheServiceCannotHold) {
    Rig rig;
    platform::testing::LogCapture logs;
    gs::init_shortcuts(rig.app);
    EXPECT_TRUE(logs.has("Failed to register shortcut transcribe during init: Failed to parse shortcut 'ctrl_right': "
                         "unknown key 'ctrl_right'"));
    EXPECT_FALSE(logs.has("Failed to register shortcut cancel"));
}

// Without any service (a Wayland desktop without the shortcuts portal) the
// start says the keys are unheard, and refuses no binding.
TEST(GlobalShortcut, WithoutAServiceTheStartSaysTheKeysAreUnheard) {
    Rig rig;
    // The service has to be gone before init_shortcuts runs, since the start is what looks for it.
    rig.app.hot_keys = nullptr;
    platform::testing::LogCapture logs;
    gs::init_shortcuts(rig.app);
    EXPECT_TRUE(logs.has("the shortcuts are unheard"));
    EXPECT_FALSE(logs.has("Failed to register shortcut"));
}

// A rig whose chosen hook is already running with the given transcribe keys. The tests then
// compare two separate things: what the settings store, through stored(), and what the hook holds,
// through free().
struct CommandsRig : Rig {
    CommandsRig(KeyboardImplementation impl, std::string transcribe) {
        manage_neighbours();
        // Settings are written before the hook starts, because the start registers the bindings it
        // finds there. The language is fixed since the tests compare the English answers word for
        // word.
        change_settings([&](settings::AppSettings& s) {
            s.app_language = "en";
            s.keyboard_implementation = impl;
            s.bindings["transcribe"].current_binding = transcribe;
        });
        // Only the chosen backend is started, so a ShellShortcuts rig has no key listener until a
        // test starts one. EXPECT is used because the ASSERT macros return from the function,
        // which a constructor does not allow.
        if (impl == KeyboardImplementation::OrvikKeys) EXPECT_TRUE(shortcut::orvik_keys::init_shortcuts(app));
        else gs::init_shortcuts(app);
    }
    std::string stored(const std::string& id) { return settings().bindings.at(id).current_binding; }
    // Whether these keys are free on the active hook (registers and takes them back).
    bool free(const std::string& text) {
        // The probe uses an id of its own and is taken back at once; left registered, it would
        // make the next call for the same keys answer false. Any failed registration answers
        // false, also one for text that the active hook cannot parse, so a false proves "held"
        // only for keys this hook accepts.
        auto b = binding("probe", text);
        if (!shortcut::register_with_active_hook(app, b)) return false;
        (void)shortcut::unregister_with_active_hook(app, b);
        return true;
    }
};

// Every row starts from transcribe on ctrl+k and makes one change. A refused change must leave
// both the settings and the hook on ctrl+k, which is why the two are checked apart.
TEST(ShortcutCommands, ChangeBinding) {
    struct Case {
        const char* name;
        KeyboardImplementation impl;
        const char* id;
        // A null here means that only success is checked, not the text of the response.
        const char* text;
        // The answer: an error text, or the response as JSON text.
        const char* want;
        // This is about transcribe even in rows that change another id. There it shows that the
        // dictation keys were left alone.
        const char* stored;     // the transcribe binding afterwards
        const char* held_keys;  // keys that the hook holds afterwards (not free)
    };
    using KI = KeyboardImplementation;
    // Refusals come in two forms. Blank text and the fn key give an error, while keys in use and
    // an unknown id give a normal response with success false. The row with blanks shows that "
    // ctrl + j " is stored untouched although the hook holds plain ctrl+j.
    const Case cases[] = {
        {"blank", KI::OrvikKeys, "transcribe", "  ", "press the keys you want to use.", "ctrl+k", "ctrl+k"},
        {"new keys", KI::OrvikKeys, "transcribe", "ctrl+alt+d",
         R"({"success":true,"binding":{"id":"transcribe","name":"Transcribe","description":"Converts your speech into text.","default_binding":"ctrl_right","current_binding":"ctrl+alt+d"},"error":null})",
         "ctrl+alt+d", "ctrl+alt+d"},
        {"text kept as given", KI::OrvikKeys, "transcribe", " ctrl + j ", nullptr, " ctrl + j ", "ctrl+j"},
        {"fn on the global service", KI::ShellShortcuts, "transcribe", "fn",
         "the Fn key cannot be used here. Try another combination.", "ctrl+k", "ctrl+k"},
        {"keys of the meeting mute", KI::OrvikKeys, "transcribe", "ctrl+shift+m",
         R"({"success":false,"binding":null,"error":"those keys are already used for muting yourself in a meeting."})",
         "ctrl+k",
         "ctrl+k"},
        {"unknown id", KI::OrvikKeys, "nope", "ctrl+n",
         R"({"success":false,"binding":null,"error":"Binding with id 'nope' not found in defaults"})", "ctrl+k",
         "ctrl+k"},
        {"cancel is only stored", KI::OrvikKeys, "cancel", "f8", nullptr, "ctrl+k", "ctrl+k"},
        {"post-processing off: stored, not registered", KI::OrvikKeys, "transcribe_with_post_process", "ctrl+alt+p",
         nullptr, "ctrl+k", "ctrl+k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandsRig rig(c.impl, "ctrl+k");
        // Puts ctrl+shift+m on the hook under mote_demp, so the row that asks for those keys finds
        // them taken.
        ASSERT_TRUE(shortcut::register_with_active_hook(rig.app, binding("mote_demp", "ctrl+shift+m")));
        platform::testing::LogCapture logs;
        auto r = shortcut::change_binding(rig.app, c.id, c.text);
        if (c.want) {
            // Compares the dumped text exactly, so the order of the fields and the explicit nulls
            // count as well.
            EXPECT_EQ(r ? r->json().dump() : r.error(), c.want);
        } else {
            ASSERT_TRUE(r);
            EXPECT_TRUE(r->success);
        }
        EXPECT_EQ(rig.stored("transcribe"), c.stored);
        EXPECT_FALSE(rig.free(c.held_keys));
        // The extra checks are selected by the row's name, so a row that is renamed in the table
        // must be renamed here too. f8 stays free because no recording has asked for the cancel
        // keys.
        if (std::string(c.name) == "cancel is only stored") {
            EXPECT_EQ(rig.stored("cancel"), "f8");
            EXPECT_TRUE(rig.free("f8"));
        }
        if (std::string(c.name) == "post-processing off: stored, not registered") {
            EXPECT_EQ(rig.stored("transcribe_with_post_process"), "ctrl+alt+p");
            EXPECT_TRUE(rig.free("ctrl+alt+p"));
        }
        if (std::string(c.name) == "fn on the global service") {
            // The answer carries the text for the user, while the log keeps the service's own
            // wording of the same refusal.
            EXPECT_TRUE(logs.has("change_binding validation error: The fn key is not supported by global shortcuts"));
        }
    }
}

// The counterpart of the "only stored" row above: once the cancel keys are on the hook, a change
// must release escape and take f8 immediately.
TEST(ShortcutCommands, ChangingCancelWhileItIsRegisteredMovesTheKeys) {
    CommandsRig rig(KeyboardImplementation::ShellShortcuts, "ctrl+k");
    rig.app.layer->cancel_binding_wanted = true;
    shortcut::update_cancel_binding(rig.app);
    ASSERT_FALSE(rig.free("escape"));
    ASSERT_TRUE(shortcut::change_binding(rig.app, "cancel", "f8"));
    EXPECT_TRUE(rig.free("escape"));
    EXPECT_FALSE(rig.free("f8"));
    // Clearing the wish and updating again must release f8, the keys now held, and not the escape
    // that was registered at first.
    rig.app.layer->cancel_binding_wanted = false;
    shortcut::update_cancel_binding(rig.app);
    EXPECT_TRUE(rig.free("f8"));
}

// Uses the key listener because the default, ctrl_right, is a text the global service cannot
// parse.
TEST(ShortcutCommands, ResetSuspendAndResume) {
    CommandsRig rig(KeyboardImplementation::OrvikKeys, "ctrl+k");
    // The wording differs from the one change_binding gives for an unknown id, which ends in "not
    // found in defaults".
    EXPECT_EQ(shortcut::reset_binding(rig.app, "nope").error(), "Binding with id 'nope' not found");
    platform::testing::LogCapture logs;
    shortcut::suspend_all_shortcuts(rig.app);
    EXPECT_TRUE(rig.free("ctrl+k"));
    shortcut::resume_all_shortcuts(rig.app);
    EXPECT_FALSE(rig.free("ctrl+k"));
    EXPECT_TRUE(rig.free("option+shift+space"));  // post-processing is off
    auto r = shortcut::reset_binding(rig.app, "transcribe");
    ASSERT_TRUE(r);
    EXPECT_EQ(rig.stored("transcribe"), "ctrl_right");
    EXPECT_FALSE(rig.free("ctrl_right"));
}

// Each row starts on one hook, asks for another by its settings text, and checks the stored
// choice, the bindings put back to their defaults, and the event for the page.
TEST(ShortcutCommands, SwitchingTheKeyHook) {
    struct Case {
        const char* name;
        KeyboardImplementation from;
        const char* transcribe;
        const char* requested;
        bool orvik_started;  // the key-listener backend ran before
        KeyboardImplementation to;
        std::vector<std::string> reset;
        bool emitted;
    };
    using KI = KeyboardImplementation;
    // An unknown text selects the global service, yet the event repeats the text as requested:
    // "bogus" gives ShellShortcuts with the value "bogus". No event is sent when the hook is
    // already in force, nor when the listener is started for the first time.
    const Case cases[] = {
        {"to the service with fn", KI::OrvikKeys, "fn", "global_shortcut", true, KI::ShellShortcuts, {"transcribe"}, true},
        {"to the service with keys it takes", KI::OrvikKeys, "ctrl+k", "global_shortcut", true, KI::ShellShortcuts, {}, true},
        {"the one in force", KI::OrvikKeys, "ctrl+k", "orvik_keys", true, KI::OrvikKeys, {}, false},
        {"an unknown text", KI::OrvikKeys, "ctrl+k", "bogus", true, KI::ShellShortcuts, {}, true},
        {"to the listener the first time", KI::ShellShortcuts, "ctrl+k", "orvik_keys", false, KI::OrvikKeys, {}, false},
        {"back to the listener", KI::ShellShortcuts, "ctrl_right", "orvik_keys", true, KI::OrvikKeys, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandsRig rig(c.from, c.transcribe);
        // Applies to the last row alone, which switches back to a listener that has run before. In
        // the "first time" row this is skipped, so the command itself has to start it.
        if (c.orvik_started && c.from != KI::OrvikKeys) { ASSERT_TRUE(shortcut::orvik_keys::init_shortcuts(rig.app)); }
        auto r = shortcut::change_keyboard_implementation_setting(rig.app, c.requested);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->success);
        EXPECT_EQ(r->reset_bindings, c.reset);
        EXPECT_EQ(rig.settings().keyboard_implementation, c.to);
        auto payloads = rig.events.payloads("settings-changed");
        // An ASSERT, because payloads[0] is read next and must exist.
        ASSERT_EQ(payloads.size(), c.emitted ? 1u : 0u);
        if (c.emitted) {
            EXPECT_EQ(payloads[0], (nlohmann::json{{"setting", "keyboard_implementation"},
                                                   {"value", c.requested},
                                                   {"reset_bindings", c.reset}}));
        }
        if (!c.reset.empty()) { EXPECT_EQ(rig.stored("transcribe"), "ctrl_right"); }
        // fn is left out because the global service refuses it in any case, so a probe would
        // answer false whatever the hook holds. For the other keys a false shows that the new hook
        // took them over.
        if (std::string(c.transcribe) != "fn") { EXPECT_FALSE(rig.free(c.transcribe)); }
    }
}

}  // namespace
