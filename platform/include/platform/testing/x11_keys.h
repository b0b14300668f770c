#pragma once
// For tests: a key pressed and released on an X display through XTest, as a
// keyboard would (40 ms apart), from a connection of its own.
//
//   platform::testing::tap_key(desk.xvfb().display(), XK_Control_R);
#include <string>

namespace platform::testing {

// `keysym` is an X KeySym (XK_...). False when the display cannot be opened
// or has no key for it.
bool tap_key(const std::string& display, unsigned long keysym);

}  // namespace platform::testing
