// The EWMH focused window over its own XCB connection: each request is sent,
// then its reply waited for within the bound (an unanswered one is discarded).
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/workspace/focused_window.h"

namespace platform::workspace {

namespace {

using Clock = std::chrono::steady_clock;

class XcbFocusedWindow final : public FocusedWindowSource {
public:
    ~XcbFocusedWindow() override {
        if (c_) xcb_disconnect(c_);
    }

    std::optional<FocusedWindow> focused_window(std::chrono::milliseconds bound) override {
        std::lock_guard lk(mu_);
        if (!connect()) return std::nullopt;
        auto active = property_words(root_, atoms_.active, XCB_ATOM_WINDOW, bound);
        if (!active || active->empty() || (*active)[0] == 0) return std::nullopt;
        const xcb_window_t w = (*active)[0];

        const auto geo_cookie = xcb_get_geometry(c_, w);
        auto* geo = wait<xcb_get_geometry_reply_t>(geo_cookie.sequence, bound);
        if (!geo) return std::nullopt;
        const auto tr_cookie = xcb_translate_coordinates(c_, w, root_, 0, 0);
        auto* tr = wait<xcb_translate_coordinates_reply_t>(tr_cookie.sequence, bound);
        if (!tr) {
            std::free(geo);
            return std::nullopt;
        }
        FocusedWindow out{static_cast<double>(tr->dst_x), static_cast<double>(tr->dst_y),
                          static_cast<double>(geo->width), static_cast<double>(geo->height), false};
        std::free(geo);
        std::free(tr);
        // A missing state counts as not full screen.
        if (auto state = property_words(w, atoms_.state, XCB_ATOM_ATOM, bound))
            for (auto a : *state) out.fullscreen = out.fullscreen || a == atoms_.fullscreen;
        return out;
    }

private:
    struct Atoms {
        xcb_atom_t active = 0, state = 0, fullscreen = 0;
    };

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
        atoms_.active = atom("_NET_ACTIVE_WINDOW");
        atoms_.state = atom("_NET_WM_STATE");
        atoms_.fullscreen = atom("_NET_WM_STATE_FULLSCREEN");
        return atoms_.active != 0;
    }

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

    std::mutex mu_;
    xcb_connection_t* c_ = nullptr;
    bool tried_ = false;
    xcb_window_t root_ = 0;
    Atoms atoms_;
};

}  // namespace

std::shared_ptr<FocusedWindowSource> x11_focused_window_source() { return std::make_shared<XcbFocusedWindow>(); }

}  // namespace platform::workspace
