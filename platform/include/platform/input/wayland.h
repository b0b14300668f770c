#pragma once
// The input layer of a Wayland session (session.h chooses it; system_desktop()
// is this desktop there).
#include <expected>
#include <memory>
#include <string>

#include "platform/input/desktop.h"
#include "platform/input/hot_keys.h"
#include "platform/input/key_synth.h"

namespace platform::input {

// The desktop of a Wayland session: no client hears other windows' keys, so
// there is no tap; the synthetic keyboard is trusted when the compositor
// offers one (or XWayland's XTest is there); no modifier state or focused
// window can be read.
std::shared_ptr<Desktop> make_wayland_desktop();

// A virtual keyboard of the compositor of $WAYLAND_DISPLAY
// (zwp_virtual_keyboard_manager_v1) with the session's keymap; fails when
// the compositor offers none. Characters the layout lacks are typed through
// a keymap of their own, fast_text types whole texts.
std::expected<std::shared_ptr<KeySynth>, std::string> make_wayland_key_synth();

// The desktop's global-shortcuts portal (org.freedesktop.portal.GlobalShortcuts
// on the session bus: KDE Plasma, GNOME 48 and later, and others), with
// presses and releases; fails when no portal offers it.
std::expected<std::shared_ptr<HotKeys>, std::string> make_portal_hot_keys();

}  // namespace platform::input
