// The EWMH focused window over its own XCB connection: each request is sent,
// then its reply waited for within the bound (an unanswered one is discarded).
#include <mutex>

#include "platform/workspace/focused_window.h"
#include "xcb_requests.h"

namespace platform::workspace {

namespace {

class XcbFocusedWindow final : public FocusedWindowSource {
public:
    std::optional<FocusedWindow> focused_window(std::chrono::milliseconds bound) override {
        std::lock_guard lk(mu_);
        if (!connect()) return std::nullopt;
        auto* c = x_.connection();
        auto active = x_.property_words(x_.root(), atoms_.active, XCB_ATOM_WINDOW, bound);
        if (!active || active->empty() || (*active)[0] == 0) return std::nullopt;
        const xcb_window_t w = (*active)[0];

        const auto geo_cookie = xcb_get_geometry(c, w);
        auto* geo = x_.wait<xcb_get_geometry_reply_t>(geo_cookie.sequence, bound);
        if (!geo) return std::nullopt;
        const auto tr_cookie = xcb_translate_coordinates(c, w, x_.root(), 0, 0);
        auto* tr = x_.wait<xcb_translate_coordinates_reply_t>(tr_cookie.sequence, bound);
        if (!tr) {
            std::free(geo);
            return std::nullopt;
        }
        FocusedWindow out{static_cast<double>(tr->dst_x), static_cast<double>(tr->dst_y),
                          static_cast<double>(geo->width), static_cast<double>(geo->height), false};
        std::free(geo);
        std::free(tr);
        // A missing state counts as not full screen.
        if (auto state = x_.property_words(w, atoms_.state, XCB_ATOM_ATOM, bound))
            for (auto a : *state) out.fullscreen = out.fullscreen || a == atoms_.fullscreen;
        return out;
    }

private:
    struct Atoms {
        xcb_atom_t active = 0, state = 0, fullscreen = 0;
    };

    // The names are asked for at each call until the server has answered
    // them (kept from then on).
    bool connect() {
        if (!x_.connect()) return false;
        atoms_.active = x_.atom("_NET_ACTIVE_WINDOW");
        atoms_.state = x_.atom("_NET_WM_STATE");
        atoms_.fullscreen = x_.atom("_NET_WM_STATE_FULLSCREEN");
        return atoms_.active != 0;
    }

    std::mutex mu_;
    xcb::Requests x_;
    Atoms atoms_;
};

}  // namespace

std::shared_ptr<FocusedWindowSource> x11_focused_window_source() { return std::make_shared<XcbFocusedWindow>(); }

}  // namespace platform::workspace
