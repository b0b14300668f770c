#include <cstdlib>

#include "platform/input/wayland.h"
#include "wayland_client.h"

namespace platform::input {

namespace {

class WaylandDesktop final : public Desktop {
public:
    // A virtual keyboard of the compositor's, the desktop's remote-desktop
    // portal, or XWayland's XTest beside them.
    bool input_access_trusted() override {
        auto c = wayland::Connection::open();
        return (c && (*c)->virtual_keyboards() != nullptr) || remote_desktop_portal_offered() ||
               std::getenv("DISPLAY") != nullptr;
    }
    std::expected<std::unique_ptr<EventTap>, std::string> create_tap(TapPlacement, std::uint64_t, TapCallback) override {
        return std::unexpected(std::string(
            "a Wayland compositor gives no program the keys of other windows (the desktop's global shortcuts do)"));
    }
    std::uint64_t modifier_flags() override { return 0; }
};

}  // namespace

std::shared_ptr<Desktop> make_wayland_desktop() { return std::make_shared<WaylandDesktop>(); }

}  // namespace platform::input
