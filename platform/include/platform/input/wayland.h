#pragma once
// The input layer of a Wayland session (session.h chooses it; system_desktop()
// is this desktop there).
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/input/desktop.h"
#include "platform/input/hot_keys.h"
#include "platform/input/key_synth.h"

namespace platform::input {

// The desktop of a Wayland session: no client hears other windows' keys, so
// there is no tap; the synthetic keyboard is trusted when the compositor
// offers one, the remote-desktop portal is there, or XWayland's XTest is;
// no modifier state can be read. The focused application is named where
// the compositor tells it (sway's IPC, KWin's scripting on KDE Plasma).
std::shared_ptr<Desktop> make_wayland_desktop();

// A virtual keyboard of the compositor of $WAYLAND_DISPLAY
// (zwp_virtual_keyboard_manager_v1) with the session's keymap; fails when
// the compositor offers none. Characters the layout lacks are typed through
// a keymap of their own, fast_text types whole texts.
std::expected<std::shared_ptr<KeySynth>, std::string> make_wayland_key_synth();

// Keys through the desktop's remote-desktop portal
// (org.freedesktop.portal.RemoteDesktop, keyboard device only: GNOME, KDE
// Plasma): returns at once, its session started in the background, which
// may ask the user; ready() waits for the answer, and a refusal or a
// keyboard the desktop did not give is its error from then on. A portal of
// version 2 or later keeps the consent: its restore token is kept in
// `token_file` and offered at the next start. Fails when no portal offers
// it or it offers no keyboard.
std::expected<std::shared_ptr<KeySynth>, std::string> make_portal_key_synth(
    std::optional<std::filesystem::path> token_file);
// Whether the session bus has a remote-desktop portal.
bool remote_desktop_portal_offered();

// The application id the desktop's portals know this process by: that of
// the unit it runs in when a launcher or the session started it from a
// desktop entry (app-[<launcher>-]<id>-<random>.scope,
// app-[<launcher>-]<id>@<random>.service; /proc/self/cgroup), none
// otherwise (started from a terminal, say). unit_app_id parses a unit name.
std::optional<std::string> unit_app_id(std::string_view unit);
std::optional<std::string> process_app_id();

// The desktop's global-shortcuts portal (org.freedesktop.portal.GlobalShortcuts
// on the session bus: KDE Plasma, GNOME 48 and later, and others), with
// presses and releases; fails when no portal offers it.
std::expected<std::shared_ptr<HotKeys>, std::string> make_portal_hot_keys();

}  // namespace platform::input
