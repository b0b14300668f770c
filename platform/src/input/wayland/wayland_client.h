#pragma once
// Wayland plumbing shared by the key synthesiser, the desktop and the
// clipboard: a connection to the compositor of $WAYLAND_DISPLAY, the globals
// they bind (the seat, the virtual-keyboard and data-control managers), and
// the seat's keyboard, whose keymap is the session's.
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "virtual-keyboard-unstable-v1-client.h"
#include "wlr-data-control-unstable-v1-client.h"

namespace platform::input::wayland {

struct DisplayCloser {
    void operator()(wl_display* d) const {
        if (d) wl_display_disconnect(d);
    }
};
using DisplayPtr = std::unique_ptr<wl_display, DisplayCloser>;

// The globals of one connection, bound after one round trip.
class Connection {
public:
    // Connects to $WAYLAND_DISPLAY; the error names it.
    static std::expected<std::unique_ptr<Connection>, std::string> open();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    wl_display* display() const { return display_.get(); }
    wl_seat* seat() const { return seat_; }
    std::uint32_t seat_capabilities() const { return seat_caps_; }
    zwp_virtual_keyboard_manager_v1* virtual_keyboards() const { return vk_manager_; }
    zwlr_data_control_manager_v1* data_control() const { return data_control_; }

    // Round trip; false once the connection is broken.
    bool roundtrip();

    // The keymap the seat's keyboard reports (the active keyboard's, in
    // XKB text form): asked for once, then followed as it changes. None
    // while the seat has no keyboard.
    std::optional<std::string> session_keymap();

private:
    Connection() = default;
    static void on_global(void* self, wl_registry* r, std::uint32_t name, const char* iface, std::uint32_t version);
    static void on_global_remove(void*, wl_registry*, std::uint32_t) {}
    static void on_seat_caps(void* self, wl_seat*, std::uint32_t caps);
    static void on_seat_name(void*, wl_seat*, const char*) {}
    static void on_keymap(void* self, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size);

    DisplayPtr display_;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    std::uint32_t seat_caps_ = 0;
    zwp_virtual_keyboard_manager_v1* vk_manager_ = nullptr;
    zwlr_data_control_manager_v1* data_control_ = nullptr;
    wl_keyboard* keyboard_ = nullptr;
    std::optional<std::string> keymap_;
};

// The keymap XKB builds from the environment's defaults (XKB_DEFAULT_LAYOUT
// and the others), as a compositor does for a keyboard it has no
// configuration for.
std::string default_keymap();

// A sealed memory file holding `text` and its terminating NUL, for a keymap
// request; -1 on failure.
int keymap_file(const std::string& text);

}  // namespace platform::input::wayland

namespace platform::input::x11 {
// The one table from evdev key codes to the layer's virtual key codes lives
// with the X11 layer (x11_keys.cpp); Wayland's key codes are evdev codes too.
std::optional<std::uint16_t> key_code_from_evdev(unsigned evdev);
std::optional<unsigned> evdev_from_key_code(std::uint16_t key_code);
}  // namespace platform::input::x11
