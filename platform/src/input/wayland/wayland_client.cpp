/*
 * Opens a Wayland connection, binds the globals its users need and tracks the seat's keymap. The
 * static callbacks receive the Connection as their user pointer and fill its fields, but they run
 * only while events are dispatched, which here means inside roundtrip(). So open() makes its round
 * trips before handing the object out, and session_keymap() makes one before reading what
 * on_keymap stored. Two free functions supply a default keymap and put keymap text into a file
 * descriptor.
 */
#include "wayland_client.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform::input::wayland {


std::expected<std::unique_ptr<Connection>, std::string> Connection::open() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name) return std::unexpected(std::string("no Wayland display (WAYLAND_DISPLAY is not set)"));
    wl_display* d = wl_display_connect(nullptr);
    if (!d) return std::unexpected("cannot connect to the Wayland display \"" + std::string(name) + "\"");
    std::unique_ptr<Connection> c(new Connection());
    // The display is owned from here on, so the error return below also disconnects it.
    c->display_.reset(d);
    static const wl_registry_listener listener = {&Connection::on_global, &Connection::on_global_remove};
    c->registry_ = wl_display_get_registry(d);
    // libwayland keeps both pointers rather than copies: the listener is static for that reason,
    // and the Connection lives on the heap, so moving the unique_ptr leaves its address unchanged.
    wl_registry_add_listener(c->registry_, &listener, c.get());
    // The globals, then the seat's first events (its capabilities).
    if (!c->roundtrip() || !c->roundtrip())
        return std::unexpected("the Wayland display \"" + std::string(name) + "\" closed the connection");
    return c;
}

// Proxies must go while the display still exists. display_ is a member, so it disconnects only
// after this body has run; the flush first sends the destroy requests still in the buffer.
Connection::~Connection() {
    if (keyboard_) wl_keyboard_destroy(keyboard_);
    if (vk_manager_) zwp_virtual_keyboard_manager_v1_destroy(vk_manager_);
    if (data_control_) zwlr_data_control_manager_v1_destroy(data_control_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_flush(display_.get());
}

bool Connection::roundtrip() { return wl_display_roundtrip(display_.get()) >= 0; }

void Connection::on_global(void* self, wl_registry* r, std::uint32_t name, const char* iface, std::uint32_t version) {
    auto* c = static_cast<Connection*>(self);
    const std::string_view i(iface);
    // Only the first seat announced is bound; a later one is ignored, so seat_ and seat_caps_
    // always describe the same seat.
    if (i == wl_seat_interface.name && !c->seat_) {
        // Binding above the advertised version is a protocol error, hence the minimum: a
        // compositor offering 3 is bound at 3, one offering 9 at 5.
        c->seat_ = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, std::min<std::uint32_t>(version, 5)));
        static const wl_seat_listener seat_listener = {&Connection::on_seat_caps, &Connection::on_seat_name};
        wl_seat_add_listener(c->seat_, &seat_listener, c);
    } else if (i == zwp_virtual_keyboard_manager_v1_interface.name) {
        c->vk_manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(r, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    } else if (i == zwlr_data_control_manager_v1_interface.name) {
        c->data_control_ = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(r, name, &zwlr_data_control_manager_v1_interface, std::min<std::uint32_t>(version, 2)));
    }
}

void Connection::on_seat_caps(void* self, wl_seat*, std::uint32_t caps) { static_cast<Connection*>(self)->seat_caps_ = caps; }

void Connection::on_keymap(void* self, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
    auto* c = static_cast<Connection*>(self);
    // The descriptor belongs to the receiver whatever the format, so it is closed after this block
    // on every path, including a failed mmap.
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            const char* text = static_cast<const char*>(map);
            // strnlen stops at the terminating NUL, which size counts, and never runs past the
            // mapping if there is none. The text is copied because the mapping goes away next.
            c->keymap_ = std::string(text, ::strnlen(text, size));
            ::munmap(map, size);
        }
    }
    ::close(fd);
}

std::optional<std::string> Connection::session_keymap() {
    // The keyboard is requested once and kept; later calls skip this block and just dispatch
    // whatever keymap events have arrived since. Without the keyboard capability nothing is
    // requested, and a later call tries again.
    if (!keyboard_ && seat_ && (seat_caps_ & WL_SEAT_CAPABILITY_KEYBOARD)) {
        keyboard_ = wl_seat_get_keyboard(seat_);
        static const wl_keyboard_listener listener = {
            .keymap = &Connection::on_keymap,
            .enter = [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {},
            .leave = [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {},
            .key = [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
            .modifiers = [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                            std::uint32_t) {},
            .repeat_info = [](void*, wl_keyboard*, std::int32_t, std::int32_t) {},
        };
        wl_keyboard_add_listener(keyboard_, &listener, this);
    }
    roundtrip();
    // An empty text counts as no keymap, so callers never receive an empty string inside the
    // optional.
    if (keymap_ && keymap_->empty()) return std::nullopt;
    return keymap_;
}

std::string default_keymap() {
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!ctx) return {};
    // Null names make libxkbcommon take rules, layout and options from its defaults. Any failure
    // here leaves the result an empty string.
    xkb_keymap* km = xkb_keymap_new_from_names(ctx, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    std::string out;
    if (km) {
        if (char* s = xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1)) {
            out = s;
            // The string was allocated by libxkbcommon with malloc for the caller, so free
            // releases it, not delete.
            std::free(s);
        }
        xkb_keymap_unref(km);
    }
    xkb_context_unref(ctx);
    return out;
}

int keymap_file(const std::string& text) {
    // Sealing has to be allowed at creation, or the seals added at the end would be refused.
    int fd = ::memfd_create("vokra-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    // The NUL is part of the file: a text of 3 characters writes 4 bytes, and c_str() guarantees
    // the last one is there.
    const std::size_t size = text.size() + 1;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, text.c_str() + done, size - done);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        // write may take only part of the data, so the loop resumes at the first byte not yet
        // written.
        done += static_cast<std::size_t>(n);
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    // The caller owns the descriptor and closes it once the request has been made.
    return fd;
}

}  // namespace platform::input::wayland
