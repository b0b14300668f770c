/*
 * Answers the desktop's questions under Wayland, where much of what other systems offer is refused
 * or depends on the compositor. WaylandDesktop holds no state: each call looks at the environment
 * or opens a connection afresh. Apart from it, process_app_id reads this process's control group
 * and passes the last path component to unit_app_id, which cuts an application id out of a systemd
 * unit name.
 */
#include <cstdlib>
#include <fstream>

#include "platform/input/wayland.h"
#include "../focused_app.h"
#include "kwin_focus.h"
#include "sway_focus.h"
#include "wayland_client.h"

namespace platform::input {

namespace {

class WaylandDesktop final : public Desktop {
public:
    // A virtual keyboard of the compositor's, the desktop's remote-desktop
    // portal, or XWayland's XTest beside them.
    bool input_access_trusted() override {
        // The connection serves only as a probe and closes on return. A failed open is not an
        // error here, as the other two routes are still tried.
        auto c = wayland::Connection::open();
        return (c && (*c)->virtual_keyboards() != nullptr) || remote_desktop_portal_offered() ||
               std::getenv("DISPLAY") != nullptr;
    }
    std::expected<std::unique_ptr<EventTap>, std::string> create_tap(TapPlacement, std::uint64_t, TapCallback) override {
        return std::unexpected(std::string(
            "a Wayland compositor gives no program the keys of other windows (the desktop's global shortcuts do)"));
    }
    std::uint64_t modifier_flags() override { return 0; }
    // Where the compositor names it: sway's IPC, KWin's scripting.
    FocusedApp focused_app() override {
        // The socket variable is tested first, so sway's answer wins when both checks would match,
        // and an empty answer from it is final.
        if (const char* sway = std::getenv("SWAYSOCK"); sway && *sway) return wayland::sway_focused_app();
        if (wayland::kde_session()) return wayland::kwin_focused_app();
        return {};
    }
    std::optional<ThreadActivity> activity(std::int32_t pid) override { return main_thread_activity(pid); }
};

}  // namespace

std::shared_ptr<Desktop> make_wayland_desktop() { return std::make_shared<WaylandDesktop>(); }

// Example: "app-gnome-org.example.App-1234.scope" loses prefix and suffix, then "-1234", then
// "gnome-", giving "org.example.App". "org.example.my-app" keeps its dash, since the part before
// it has dots.
std::optional<std::string> unit_app_id(std::string_view unit) {
    std::string_view rest;
    if (unit.starts_with("app-") && unit.ends_with(".scope")) {
        // 4 is the length of "app-" and 6 that of ".scope"; the shortest match, "app-.scope",
        // leaves an empty rest.
        rest = unit.substr(4, unit.size() - 4 - 6);
        // The launcher's random part.
        const auto dash = rest.rfind('-');
        if (dash == std::string_view::npos) return std::nullopt;
        rest = rest.substr(0, dash);
    } else if (unit.starts_with("app-") && unit.ends_with(".service")) {
        rest = unit.substr(4, unit.size() - 4 - 8);
        if (const auto at = rest.find('@'); at != std::string_view::npos) rest = rest.substr(0, at);
    } else {
        return std::nullopt;
    }
    // A launcher's name before the id is a word without dots; an id has them.
    if (const auto dash = rest.find('-'); dash != std::string_view::npos && rest.substr(0, dash).find('.') == std::string_view::npos &&
                                         rest.substr(dash + 1).find('.') != std::string_view::npos)
        rest = rest.substr(dash + 1);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

std::optional<std::string> process_app_id() {
    std::ifstream in("/proc/self/cgroup");
    // The unified hierarchy's line: "0::/user.slice/.../app-....scope".
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("0::")) return unit_app_id(std::string_view(line).substr(line.rfind('/') + 1));
    // Reached when the file cannot be opened or has no "0::" line.
    return std::nullopt;
}

}  // namespace platform::input
