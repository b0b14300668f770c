#pragma once
// For tests: a key pressed and released on an X display through XTest, as a
// keyboard would (40 ms apart), from a connection of its own.
//
//   platform::testing::tap_key(desk.xvfb().display(), XK_Control_R);
//   platform::testing::tap_chord(desk.xvfb().display(), {XK_Control_L, XK_s});
//   platform::testing::set_key(desk.xvfb().display(), XK_Control_R, true);   // held until set up again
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

}  // namespace platform::testing
