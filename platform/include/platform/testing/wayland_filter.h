#pragma once
// For tests: a compositor that lacks some protocols, as GNOME lacks the
// wlroots ones. A socket of its own in front of a real compositor's passes
// every message both ways (with the descriptors they carry) but leaves the
// named globals out of each registry, so its clients never learn of them;
// a global named with a version ("zwlr_data_control_manager_v1@1") is
// offered at that version at most, as an older compositor offers it.
//
//   platform::testing::WaylandFilter no_clipboard(sway.socket(), {"zwlr_data_control_manager_v1"});
//   env["WAYLAND_DISPLAY"] = no_clipboard.socket();
#include <memory>
#include <string>
#include <vector>

namespace platform::testing {

class WaylandFilter {
public:
    WaylandFilter(const std::string& compositor_socket, std::vector<std::string> hidden);
    ~WaylandFilter();
    WaylandFilter(const WaylandFilter&) = delete;
    WaylandFilter& operator=(const WaylandFilter&) = delete;

    bool ok() const;
    const std::string& error() const;
    // The full path of the filter's socket (for WAYLAND_DISPLAY).
    const std::string& socket() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::testing
