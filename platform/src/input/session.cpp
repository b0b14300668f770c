#include "platform/input/session.h"

#include <cstdlib>
#include <string_view>

namespace platform::input {

namespace {
std::string_view env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string_view(v) : std::string_view();
}
}  // namespace

SessionKind session_kind() {
    if (!env("WAYLAND_DISPLAY").empty() && env("XDG_SESSION_TYPE") != "x11") return SessionKind::wayland;
    if (!env("DISPLAY").empty()) return SessionKind::x11;
    return SessionKind::none;
}

const char* session_kind_name(SessionKind kind) {
    switch (kind) {
        case SessionKind::x11: return "x11";
        case SessionKind::wayland: return "wayland";
        case SessionKind::none: return "none";
    }
    return "none";
}

}  // namespace platform::input
