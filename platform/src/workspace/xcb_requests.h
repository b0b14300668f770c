#pragma once
// One XCB connection to $DISPLAY whose requests are each sent, then their
// reply waited for within a bound (an unanswered one is discarded), for the
// workspace's X11 queries. Not thread-safe: its users lock around it.
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace platform::workspace::xcb {

class Requests {
public:
    Requests() = default;
    Requests(const Requests&) = delete;
    Requests& operator=(const Requests&) = delete;
    ~Requests() {
        if (c_) xcb_disconnect(c_);
    }

    // Connects on first use (once); false without a display or after the
    // connection broke.
    bool connect() {
        if (c_) return !xcb_connection_has_error(c_);
        if (tried_) return false;
        tried_ = true;
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) return false;
        int screen = 0;
        c_ = xcb_connect(display, &screen);
        if (xcb_connection_has_error(c_)) return false;
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
        for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) return false;
        root_ = it.data->root;
        return true;
    }
    xcb_connection_t* connection() const { return c_; }
    xcb_window_t root() const { return root_; }

    xcb_atom_t atom(const char* name) {
        auto cookie = xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name);
        auto* r = wait<xcb_intern_atom_reply_t>(cookie.sequence, std::chrono::milliseconds(500));
        if (!r) return 0;
        const xcb_atom_t a = r->atom;
        std::free(r);
        return a;
    }

    // The reply of `sequence` within the bound; none (and the reply
    // discarded) when it does not come in time, or comes as an error.
    template <class Reply>
    Reply* wait(unsigned sequence, std::chrono::milliseconds bound) {
        using Clock = std::chrono::steady_clock;
        xcb_flush(c_);
        const auto end = Clock::now() + bound;
        while (true) {
            void* reply = nullptr;
            xcb_generic_error_t* err = nullptr;
            if (xcb_poll_for_reply(c_, sequence, &reply, &err)) {
                if (err) {
                    std::free(err);
                    std::free(reply);
                    return nullptr;
                }
                return static_cast<Reply*>(reply);
            }
            if (xcb_connection_has_error(c_)) return nullptr;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) {
                xcb_discard_reply(c_, sequence);
                return nullptr;
            }
            pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }

    std::optional<std::vector<uint32_t>> property_words(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type,
                                                        std::chrono::milliseconds bound) {
        if (!prop) return std::nullopt;
        const auto cookie = xcb_get_property(c_, 0, w, prop, type, 0, 64);
        auto* r = wait<xcb_get_property_reply_t>(cookie.sequence, bound);
        if (!r) return std::nullopt;
        std::optional<std::vector<uint32_t>> out;
        if (r->format == 32 && r->type == type) {
            const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
            out.emplace(v, v + xcb_get_property_value_length(r) / 4);
        }
        std::free(r);
        return out;
    }

private:
    xcb_connection_t* c_ = nullptr;
    bool tried_ = false;
    xcb_window_t root_ = 0;
};

}  // namespace platform::workspace::xcb
