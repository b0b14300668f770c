/*
 * Chooses the key chord that pastes into the focused application and sends it, or types the text
 * key by key instead. paste_focus finds out who has the focus, and paste_chord_for turns that and
 * the user's setting into a method, which send_paste_chord plays as key steps. The chords and the
 * submit key go through run_steps, which keeps account of the pressed keys so that a failure does
 * not leave a modifier down. The key functions other than paste_text_direct need a simulator the
 * caller has already locked; paste_text_direct locks one itself.
 */
#include "input/paste_keys.h"

#include <thread>

#include "platform/base/log.h"
#include "platform/base/utf8.h"
#include "platform/input/desktop.h"

namespace input {
namespace {

using platform::input::KeyDirection;
using platform::input::NamedKey;
using platform::input::SynthKey;
// The key code of V in the active layout is this module's to log.
constexpr const char* kLayoutTarget = "orvik_app_lib::input::paste_keys";
// run_steps sleeps this long on the calling thread, with the chord's modifiers still down, so each
// paste chord takes at least 100 ms.
constexpr auto kChordHold = std::chrono::milliseconds(100);

// One key step of a chord: its key, what it does, and its error text.
struct Step {
    SynthKey key;
    KeyDirection dir;
    // A prefix that ends in a colon and a space; run_steps appends the simulator's own error text
    // to it.
    const char* error;
};

// Runs the steps; on a failure releases every key still pressed, in
// reverse, and returns the failing step's text. `hold_after` steps in, the
// chord holds its keys for 100 ms.
std::expected<void, std::string> run_steps(LockedSimulator& sim, const std::vector<Step>& steps, size_t hold_after) {
    // Keys pressed by earlier steps and not yet released, oldest first. A click leaves nothing
    // down, so it is not entered here.
    std::vector<SynthKey> pressed;
    for (size_t i = 0; i < steps.size(); ++i) {
        // The pause comes before the step with this index, not after it. An index past the last
        // step never matches, which gives a chord without a pause.
        if (i == hold_after) std::this_thread::sleep_for(kChordHold);
        const Step& s = steps[i];
        if (auto r = sim.key(s.key, s.dir); !r) {
            // The results of these releases are dropped, so the caller gets the error that stopped
            // the chord. If the failing step was itself a release, its key is still in the list
            // and is released once more here.
            for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) (void)sim.key(*it, KeyDirection::release);
            return std::unexpected(std::string(s.error) + r.error());
        }
        // The list changes only after the simulator accepted the step; a press that failed is
        // therefore not released.
        if (s.dir == KeyDirection::press) pressed.push_back(s.key);
        if (s.dir == KeyDirection::release)
            std::erase_if(pressed, [&](const SynthKey& k) { return k.which == s.key.which; });
    }
    return {};
}

const SynthKey kControl = SynthKey::named(NamedKey::Control);
const SynthKey kShift = SynthKey::named(NamedKey::Shift);
const SynthKey kReturn = SynthKey::named(NamedKey::Return);
const SynthKey kCommand = SynthKey::named(NamedKey::Command);

// Terminals by the names their windows and programs have (lower-case).
struct Terminal {
    const char* name;
    TerminalKind kind;
};
// Names are compared whole and in exact case, so an entry must be lower-case and each variant
// needs its own row: "konsole" does not cover "org.kde.konsole".
constexpr Terminal kTerminals[] = {
    {"xterm", TerminalKind::primary_only},
    {"uxterm", TerminalKind::primary_only},
    {"lxterm", TerminalKind::primary_only},
    {"koi8rxterm", TerminalKind::primary_only},
    {"urxvt", TerminalKind::primary_only},
    {"rxvt", TerminalKind::primary_only},
    {"urxvtd", TerminalKind::primary_only},
    {"rxvt-unicode", TerminalKind::primary_only},
    {"st", TerminalKind::primary_only},
    {"st-256color", TerminalKind::primary_only},
    {"eterm", TerminalKind::primary_only},
    {"aterm", TerminalKind::primary_only},
    {"gnome-terminal", TerminalKind::ctrl_shift_v},
    {"gnome-terminal-server", TerminalKind::ctrl_shift_v},
    {"org.gnome.terminal", TerminalKind::ctrl_shift_v},
    {"kgx", TerminalKind::ctrl_shift_v},
    {"org.gnome.console", TerminalKind::ctrl_shift_v},
    {"ptyxis", TerminalKind::ctrl_shift_v},
    {"org.gnome.ptyxis", TerminalKind::ctrl_shift_v},
    {"lxterminal", TerminalKind::ctrl_shift_v},
    {"xfce4-terminal", TerminalKind::ctrl_shift_v},
    {"mate-terminal", TerminalKind::ctrl_shift_v},
    {"terminator", TerminalKind::ctrl_shift_v},
    {"tilix", TerminalKind::ctrl_shift_v},
    {"com.gexperts.tilix", TerminalKind::ctrl_shift_v},
    {"guake", TerminalKind::ctrl_shift_v},
    {"tilda", TerminalKind::ctrl_shift_v},
    {"sakura", TerminalKind::ctrl_shift_v},
    {"roxterm", TerminalKind::ctrl_shift_v},
    {"io.elementary.terminal", TerminalKind::ctrl_shift_v},
    {"deepin-terminal", TerminalKind::ctrl_shift_v},
    {"konsole", TerminalKind::ctrl_shift_v},
    {"org.kde.konsole", TerminalKind::ctrl_shift_v},
    {"yakuake", TerminalKind::ctrl_shift_v},
    {"org.kde.yakuake", TerminalKind::ctrl_shift_v},
    {"qterminal", TerminalKind::ctrl_shift_v},
    {"cool-retro-term", TerminalKind::ctrl_shift_v},
    {"terminology", TerminalKind::ctrl_shift_v},
    {"alacritty", TerminalKind::ctrl_shift_v},
    {"kitty", TerminalKind::ctrl_shift_v},
    {"foot", TerminalKind::ctrl_shift_v},
    {"footclient", TerminalKind::ctrl_shift_v},
    {"wezterm", TerminalKind::ctrl_shift_v},
    {"wezterm-gui", TerminalKind::ctrl_shift_v},
    {"org.wezfurlong.wezterm", TerminalKind::ctrl_shift_v},
    {"ghostty", TerminalKind::ctrl_shift_v},
    {"com.mitchellh.ghostty", TerminalKind::ctrl_shift_v},
    {"contour", TerminalKind::ctrl_shift_v},
    {"rio", TerminalKind::ctrl_shift_v},
};

// The applications tried that paste the clipboard on Ctrl+V, by the names
// their windows and programs have (lower-case).
constexpr const char* kCtrlV[] = {
    "mousepad",   "org.xfce.mousepad", "featherpad", "gedit",    "org.gnome.gedit", "gnome-text-editor",
    "org.gnome.texteditor", "geany", "org.geany.geany", "kate", "org.kde.kate", "kwrite", "org.kde.kwrite",
    "chromium",   "chromium-browser", "firefox",  "firefox-esr", "navigator", "libreoffice", "soffice",
    "soffice.bin", "libreoffice-writer", "libreoffice-calc", "libreoffice-impress",
};

}  // namespace

// The names are tried in the order the focus gives them, and the first one found in the table
// decides. The role counts only when no name matched: xterm with the role "terminal" stays
// primary_only, while an unlisted program with that role gets ctrl_shift_v.
TerminalKind terminal_kind(const platform::input::FocusedApp& focus) {
    for (const auto& name : focus.names)
        for (const auto& t : kTerminals)
            if (name == t.name) return t.kind;
    // VTE and Konsole publish their view as a terminal; both paste the
    // clipboard on Ctrl+Shift+V.
    if (focus.role == "terminal") return TerminalKind::ctrl_shift_v;
    return TerminalKind::none;
}

// False means only that no name is in the list, not that the application refuses Ctrl+V;
// paste_chord_for treats such an application as unknown.
bool takes_ctrl_v(const platform::input::FocusedApp& focus) {
    for (const auto& name : focus.names)
        for (const char* known : kCtrlV)
            if (name == known) return true;
    return false;
}

// Only the CtrlV setting is adapted to the focused application; other methods come back as chosen.
// The flag beside the method is true exactly when that method is ShiftInsert. With CtrlV chosen,
// "kitty" gives CtrlShiftV and false, "xterm" gives ShiftInsert and true, and "gedit" gives CtrlV
// and false.
PasteChord paste_chord_for(settings::PasteMethod chosen, const platform::input::FocusedApp& focus,
                           bool primary_settable) {
    using settings::PasteMethod;
    const TerminalKind terminal = terminal_kind(focus);
    if (chosen == PasteMethod::CtrlV) {
        switch (terminal) {
            case TerminalKind::ctrl_shift_v: return {PasteMethod::CtrlShiftV, false};
            case TerminalKind::primary_only: return {PasteMethod::ShiftInsert, true};
            case TerminalKind::none: break;
        }
        // What is left here is no known terminal. An application in neither table gets
        // Shift+Insert if the primary selection can be set, and Ctrl+V otherwise; primary_settable
        // has no say in the terminal cases above.
        if (takes_ctrl_v(focus) || !primary_settable) return {PasteMethod::CtrlV, false};
        return {PasteMethod::ShiftInsert, true};
    }
    return {chosen, chosen == PasteMethod::ShiftInsert};
}

platform::input::FocusedApp paste_focus(App& app) {
    auto focus = app.desktop->focused_app();
    // The accessibility bus is asked only if the desktop gave neither a name nor a role, and only
    // once the callback is wired. One of the two is enough to keep the desktop's answer.
    if (focus.names.empty() && focus.role.empty() && app.accessible_focus) {
        // Its names and role only: its process is not the clipboard's
        // reader where the desktop's bridge reads for it.
        auto known = app.accessible_focus();
        focus.names = std::move(known.names);
        focus.role = std::move(known.role);
    }
    return focus;
}

const char* paste_method_name(settings::PasteMethod m) {
    switch (m) {
        case settings::PasteMethod::CtrlV: return "CtrlV";
        case settings::PasteMethod::Direct: return "Direct";
        case settings::PasteMethod::NoPaste: return "None";
        case settings::PasteMethod::ShiftInsert: return "ShiftInsert";
        case settings::PasteMethod::CtrlShiftV: return "CtrlShiftV";
        case settings::PasteMethod::ExternalScript: return "ExternalScript";
    }
    // Reached only by a value that is none of the enumerators; a new enumerator needs its own case
    // above.
    return "?";
}

// One modifier of the mask is enough to make this true.
bool modifiers_held(App& app) { return (app.desktop->modifier_flags() & platform::input::flag::kPasteModifiers) != 0; }

std::uint16_t cmd_v_key_code(App& app, LockedSimulator& sim) {
    (void)app;
    constexpr std::uint16_t kV = platform::input::key_code::kV;
    // Asked afresh for each chord, so a change of keyboard layout between two pastes is taken into
    // account.
    auto code = sim.synth().code_for_character(U'v');
    // Tests whether a code was found, not its value: a key code of 0 would count as found.
    if (code) {
        platform::log::debug(kLayoutTarget, "Resolved Ctrl+V for the active keyboard layout to keycode {}", *code);
        return *code;
    }
    platform::log::warn(kLayoutTarget, "Could not resolve Ctrl+V for the active keyboard layout ({}); using the V key code {}",
                        code.error(), kV);
    // The fallback is the code of the V key itself, so a failed lookup does not stop the paste.
    return kV;
}

std::expected<void, std::string> send_ctrl_v(App& app, LockedSimulator& sim) {
    // The key code is looked up before Control goes down, so the lookup does not lengthen the time
    // the modifier is held.
    const SynthKey v = SynthKey::code(cmd_v_key_code(app, sim));
    // With a hold index of 2, Control goes down, V is clicked, 100 ms pass and Control goes up. If
    // the click fails, run_steps releases Control and returns "Failed to click V key: " with the
    // simulator's reason.
    return run_steps(sim,
                     {{kControl, KeyDirection::press, "Failed to press modifier key: "},
                      {v, KeyDirection::click, "Failed to click V key: "},
                      {kControl, KeyDirection::release, "Failed to release modifier key: "}},
                     2);
}

std::expected<void, std::string> send_shift_insert(App& app, LockedSimulator& sim) {
    (void)app;
    // Insert is a named key, so this chord needs no layout lookup. The pause again falls between
    // the click and the release of the modifier.
    return run_steps(sim,
                     {{kShift, KeyDirection::press, "Failed to press Shift key: "},
                      {SynthKey::named(NamedKey::Insert), KeyDirection::click, "Failed to click Insert key: "},
                      {kShift, KeyDirection::release, "Failed to release Shift key: "}},
                     2);
}

std::expected<void, std::string> send_ctrl_shift_v(App& app, LockedSimulator& sim) {
    const SynthKey v = SynthKey::code(cmd_v_key_code(app, sim));
    // Two presses come before the click, so the hold index is 3 here; it must move if steps are
    // added before the release of Shift. If the click fails, Shift is released first and then
    // Control.
    return run_steps(sim,
                     {{kControl, KeyDirection::press, "Failed to press modifier key: "},
                      {kShift, KeyDirection::press, "Failed to press Shift key: "},
                      {v, KeyDirection::click, "Failed to click V key: "},
                      {kShift, KeyDirection::release, "Failed to release Shift key: "},
                      {kControl, KeyDirection::release, "Failed to release modifier key: "}},
                     3);
}

namespace {

// How long after a press of the desktop's shortcut its modifiers may still be down.
constexpr auto kShortcutKeysDown = std::chrono::seconds(10);

// The modifiers of a desktop's shortcut pressed a moment ago (which ended
// the take) may still be held where the program cannot see them, and would
// join the chord: they are let go first, where the desktop lets the
// synthesiser do so.
void release_users_modifiers(App& app, LockedSimulator& sim) {
    // The shell may have no shortcut service, and then there is no press to go by.
    if (!app.hot_keys) return;
    const auto pressed = app.hot_keys->last_shortcut_press();
    // Measured on the real steady clock, not on the application clock. A press 3 s ago lets the
    // release go ahead; one 11 s ago does not, and the user's keys are left alone.
    if (!pressed || std::chrono::steady_clock::now() - *pressed > kShortcutKeysDown) return;
    // A failure is only logged and the chord is still sent. On success the result is a count, and
    // nothing is logged when it is 0.
    if (auto r = sim.synth().release_others_modifiers(); !r)
        platform::log::debug("orvik_app_lib::paste_tx", "[paste] the held modifiers could not be let go: {}", r.error());
    else if (*r > 0)
        platform::log::debug("orvik_app_lib::paste_tx", "[paste] let go of the modifiers the desktop's shortcut may hold");
}

}  // namespace

std::expected<void, std::string> send_paste_chord(App& app, LockedSimulator& sim, settings::PasteMethod method) {
    // The user's modifiers are touched only for methods that send a chord; the others go straight
    // to the error in the default case.
    if (method == settings::PasteMethod::CtrlV || method == settings::PasteMethod::ShiftInsert ||
        method == settings::PasteMethod::CtrlShiftV)
        release_users_modifiers(app, sim);
    switch (method) {
        case settings::PasteMethod::CtrlV: return send_ctrl_v(app, sim);
        case settings::PasteMethod::ShiftInsert: return send_shift_insert(app, sim);
        case settings::PasteMethod::CtrlShiftV: return send_ctrl_shift_v(app, sim);
        default: return std::unexpected(std::string("Invalid paste method for clipboard paste"));
    }
}

std::expected<void, std::string> send_auto_submit_key(App& app, LockedSimulator& sim, settings::AutoSubmitKey key) {
    // Matters here as well: a Control key still held would turn a plain Enter into Ctrl+Enter.
    release_users_modifiers(app, sim);
    // Larger than any step index below, where the longest list has four steps, so run_steps never
    // pauses.
    const size_t no_hold = 99;
    switch (key) {
        case settings::AutoSubmitKey::Enter:
            return run_steps(sim,
                             {{kReturn, KeyDirection::press, "Failed to press Return key: "},
                              {kReturn, KeyDirection::release, "Failed to release Return key: "}},
                             no_hold);
        case settings::AutoSubmitKey::CtrlEnter:
            return run_steps(sim,
                             {{kControl, KeyDirection::press, "Failed to press Control key: "},
                              {kReturn, KeyDirection::press, "Failed to press Return key: "},
                              {kReturn, KeyDirection::release, "Failed to release Return key: "},
                              {kControl, KeyDirection::release, "Failed to release Control key: "}},
                             no_hold);
        case settings::AutoSubmitKey::CmdEnter:
            return run_steps(sim,
                             {{kCommand, KeyDirection::press, "Failed to press Meta/Cmd key: "},
                              {kReturn, KeyDirection::press, "Failed to press Return key: "},
                              {kReturn, KeyDirection::release, "Failed to release Return key: "},
                              {kCommand, KeyDirection::release, "Failed to release Meta/Cmd key: "}},
                             no_hold);
    }
    return {};
}

// Types the text without the clipboard, first through fast_text and, where that answers false, one
// character at a time. not_typed may be null; it is written only when a character in the last loop
// fails, so the caller should not expect it to be cleared on success.
std::expected<void, std::string> paste_text_direct(App& app, const std::string& text, std::string* not_typed) {
    auto sim = lock_simulator(app);
    if (!sim) return std::unexpected(sim.error());
    // Comes after the lock, so a simulator that cannot be had is reported even for an empty text.
    if (text.empty()) return {};
    auto fast = sim->fast_text(text);
    if (!fast) return std::unexpected("Failed to send text directly: " + fast.error());
    // True ends the work here; going on would type the text a second time.
    if (*fast) return {};
    // One Unicode scalar value at a time (the text is UTF-8).
    std::u32string characters;
    // The byte offset at which each entry of characters begins; both lists grow together and share
    // their index. For "aé€" the offsets are 0, 1 and 3.
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size();) {
        starts.push_back(i);
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the sequence. For é, bytes C3 A9, n is 2, the lead
        // byte leaves 3, and the loop below makes (3 << 6) | 0x29 = 0xE9.
        const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        // The check against the size keeps a sequence cut off at the end of the text from being
        // read past its last byte.
        for (size_t k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += n;
        characters.push_back(cp);
    }
    // Given all characters at once and before the first key, so the synthesiser knows everything
    // it will be asked to type.
    sim->synth().prepare_text(characters);
    for (size_t k = 0; k < characters.size(); ++k)
        if (auto r = sim->key(SynthKey::character(characters[k]), KeyDirection::click); !r) {
            std::string one;
            platform::append_utf8(one, characters[k]);
            // Starts with the character that failed, cut at its first byte. If the second
            // character of "aé€" fails, this is "é€", and "a" has already been typed.
            if (not_typed) *not_typed = text.substr(starts[k]);
            return std::unexpected("Failed to send text directly: '" + one + "' and what follows it were not typed (" +
                                   r.error() + ")");
        }
    return {};
}

}  // namespace input
