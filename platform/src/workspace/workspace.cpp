// The frontmost application on X11: the owner of the window that has the
// keyboard (the window manager's _NET_ACTIVE_WINDOW, or without one the
// input focus), named by the _NET_WM_PID of that window or of the nearest
// window above it that has one, or where none has one (Tk sets none) by the
// process of the client that made the window, as the X Resource extension
// names it. Each request is bounded; without a display or an answer there
// is none.
#include <sys/stat.h>

#include <mutex>
#include <string>

#include "platform/workspace/workspace.h"
#include "xcb_requests.h"

namespace platform::workspace {
namespace {

constexpr std::chrono::milliseconds kBound{100};
// Windows climbed from the focus towards the root.
constexpr int kMaxDepth = 16;

class X11Workspace final : public Workspace {
public:
    std::optional<RunningApp> frontmost_application() const override {
        std::lock_guard lk(mu_);
        if (!connect()) return std::nullopt;
        auto pid = pid_of(focus());
        if (!pid) return std::nullopt;
        return RunningApp{*pid, std::nullopt};
    }
    std::optional<RunningApp> running_application(std::int32_t pid) const override {
        struct stat st {};
        if (pid <= 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
        return RunningApp{pid, std::nullopt};
    }

private:
    // The names are asked for at each call until the server has answered
    // them (kept from then on).
    bool connect() const {
        if (!x_.connect()) return false;
        active_ = x_.atom("_NET_ACTIVE_WINDOW");
        pid_ = x_.atom("_NET_WM_PID");
        return pid_ != 0;
    }

    xcb_window_t focus() const {
        if (auto a = x_.property_words(x_.root(), active_, XCB_ATOM_WINDOW, kBound); a && !a->empty() && (*a)[0])
            return (*a)[0];
        auto* r = x_.wait<xcb_get_input_focus_reply_t>(xcb_get_input_focus(x_.connection()).sequence, kBound);
        if (!r) return XCB_NONE;
        const xcb_window_t w = r->focus;
        std::free(r);
        return w;
    }

    std::optional<std::int32_t> pid_of(xcb_window_t w) const {
        const xcb_window_t focused = w;
        for (int depth = 0; depth < kMaxDepth && w != XCB_NONE && w != XCB_INPUT_FOCUS_POINTER_ROOT && w != x_.root();
             ++depth) {
            if (auto p = x_.property_words(w, pid_, XCB_ATOM_CARDINAL, kBound); p && !p->empty() && (*p)[0])
                return static_cast<std::int32_t>((*p)[0]);
            auto* tree = x_.wait<xcb_query_tree_reply_t>(xcb_query_tree(x_.connection(), w).sequence, kBound);
            if (!tree) return std::nullopt;
            w = tree->parent;
            std::free(tree);
        }
        if (focused == XCB_NONE || focused == XCB_INPUT_FOCUS_POINTER_ROOT || focused == x_.root()) return std::nullopt;
        if (auto p = x_.client_pid(focused, kBound); p && *p) return static_cast<std::int32_t>(*p);
        return std::nullopt;
    }

    mutable std::mutex mu_;
    mutable xcb::Requests x_;
    mutable xcb_atom_t active_ = 0, pid_ = 0;
};

}  // namespace

std::shared_ptr<Workspace> system_workspace() {
    static const auto workspace = std::make_shared<X11Workspace>();
    return workspace;
}

}  // namespace platform::workspace
