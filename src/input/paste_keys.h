#pragma once
// The key pieces of a paste: the paste chords, the submit keys, the key code
// that gives "v" in the active keyboard layout, and direct typing. Chords use
// Control, as the stored names say (ctrl_v is Ctrl+V); cmd_enter uses the
// Super key. A chord or submit key that fails midway releases what it had
// pressed, so no modifier stays held system-wide.
#include <cstdint>
#include <expected>
#include <string>

#include "input/app.h"
#include "input/simulator.h"
#include "platform/input/desktop.h"
#include "settings/enums.h"

namespace input {

inline constexpr const char* kModifierHeld = "a modifier is held";

std::expected<void, std::string> send_ctrl_v(App& app, LockedSimulator& sim);
std::expected<void, std::string> send_shift_insert(App& app, LockedSimulator& sim);
std::expected<void, std::string> send_ctrl_shift_v(App& app, LockedSimulator& sim);
// What a clipboard paste sends the focused application: the chord of a
// clipboard method, and whether the text is on the primary selection too.
struct PasteChord {
    settings::PasteMethod method = settings::PasteMethod::CtrlV;
    bool primary = false;
    bool operator==(const PasteChord&) const = default;
};
// Which kind of terminal the focused application is, by its names (window
// class, application id, program) or by its focused accessible's role: one
// that pastes the clipboard on Ctrl+Shift+V, one of the xterm family, which
// pastes only the primary selection (on Shift+Insert), or none.
enum class TerminalKind { none, ctrl_shift_v, primary_only };
TerminalKind terminal_kind(const platform::input::FocusedApp& focus);
// Whether the focused application is one known to paste the clipboard on
// Ctrl+V (the editors, browsers and office programs tried).
bool takes_ctrl_v(const platform::input::FocusedApp& focus);
// `ctrl_v`, the default, sends each window the chord it takes: Ctrl+V into
// the applications known to take it, a terminal's own paste key
// (Ctrl+Shift+V, or Shift+Insert with the text on the primary selection for
// the xterm family), and into any other window the chord the most
// applications take: Shift+Insert (GTK, Qt, the browsers, LibreOffice,
// emacs, vim and the xterm family), with the text on the clipboard and the
// primary selection alike, since some of them paste the one and some the
// other. Another method chosen is sent as it is everywhere; Shift+Insert
// chosen has the text on the primary selection too. Where the text cannot
// go on the primary selection (`primary_settable` false), that other window
// gets Ctrl+V, which pastes nothing but the clipboard: a terminal would
// paste the user's own selection on Shift+Insert.
PasteChord paste_chord_for(settings::PasteMethod chosen, const platform::input::FocusedApp& focus,
                           bool primary_settable = true);

// The application a paste reaches, as the desktop names it; where it names
// none (GNOME under Wayland), as the accessibility bus does.
platform::input::FocusedApp paste_focus(App& app);

// The chord of a clipboard method; "Invalid paste method for clipboard
// paste" for any other method.
std::expected<void, std::string> send_paste_chord(App& app, LockedSimulator& sim, settings::PasteMethod method);
std::expected<void, std::string> send_auto_submit_key(App& app, LockedSimulator& sim, settings::AutoSubmitKey key);
// Never fails: the V key code when the layout cannot tell.
std::uint16_t cmd_v_key_code(App& app, LockedSimulator& sim);
// The main-thread typing step (takes the simulator lock itself). A text
// that stops at a character that cannot be typed sets `not_typed` (when
// given) to the text from that character on.
std::expected<void, std::string> paste_text_direct(App& app, const std::string& text, std::string* not_typed = nullptr);

// The name a paste method has in log lines ("CtrlV", "None", ...).
const char* paste_method_name(settings::PasteMethod m);
// Whether any of Shift, Control, Option, Command or Fn is held.
bool modifiers_held(App& app);

}  // namespace input
