#pragma once
// The focused window as sway (and i3-compatible compositors speaking its
// IPC) names it: the tree from the socket $SWAYSOCK names, asked for once,
// with a bound.
#include <chrono>

#include "platform/input/desktop.h"

namespace platform::input::wayland {

inline constexpr std::chrono::milliseconds kSwayIpcBound{250};

// Empty without $SWAYSOCK, or when the compositor does not answer in time.
FocusedApp sway_focused_app(std::chrono::milliseconds bound = kSwayIpcBound);

// The focused window of a GET_TREE answer (exposed for tests).
FocusedApp focused_app_of_tree(const std::string& tree_json);

}  // namespace platform::input::wayland
