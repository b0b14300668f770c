#pragma once
// The kind of desktop session this process runs in, read from its
// environment: Wayland when WAYLAND_DISPLAY names a compositor and
// XDG_SESSION_TYPE does not say "x11" (an X server beside it is XWayland,
// whose clients are not the user's windows); X11 when DISPLAY is set;
// otherwise none. The input and clipboard layers are chosen by it
// (system_desktop() is the Wayland desktop in a Wayland session).
namespace platform::input {

enum class SessionKind { x11, wayland, none };

SessionKind session_kind();
const char* session_kind_name(SessionKind kind);

}  // namespace platform::input
