#pragma once
// For tests: a key pressed and released on an X display through XTest, as a
// keyboard would (40 ms apart), from a connection of its own.
//
//   platform::testing::tap_key(desk.xvfb().display(), XK_Control_R);
//   platform::testing::tap_chord(desk.xvfb().display(), {XK_Control_L, XK_s});
//   platform::testing::set_key(desk.xvfb().display(), XK_Control_R, true);   // held until set up again
//
// And the keyboard layout a user sets: setxkbmap's layouts and variant,
// then the group that is active.
//
//   platform::testing::set_layout(display, {.layouts = "ru,us", .group = 1});
#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

// `keysym` is an X KeySym (XK_...). False when the display cannot be opened
// or has no key for it.
bool tap_key(const std::string& display, unsigned long keysym);
// The keys pressed in order, held 40 ms, and released in reverse.
bool tap_chord(const std::string& display, const std::vector<unsigned long>& keysyms);
// The key pressed (`down`) or released, and left so: a key held.
bool set_key(const std::string& display, unsigned long keysym, bool down);

struct Layout {
    std::string layouts;  // "no", "ru,us"
    std::string variant{};
    int group = 0;
    // As a table's row names it: "us dvorak", "ru,us (group 2)".
    std::string name() const;
};
// Sets the layout with setxkbmap (which waits for the server) and locks
// the group; the reason when it could not. Another client must stay on the
// display: a server whose last client leaves resets to its own keymap.
std::optional<std::string> set_layout(const std::string& display, const Layout& layout);

}  // namespace platform::testing
