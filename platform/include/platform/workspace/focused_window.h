#pragma once
// The focused window of the frontmost application: its frame in global
// coordinates (origin at the top-left of the screen, y down) and whether it
// is full screen. On X11 it is the window manager's _NET_ACTIVE_WINDOW with
// its frame and _NET_WM_STATE_FULLSCREEN, each request bounded; without a
// window manager (as under Xvfb) there is none.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace platform::workspace {

struct FocusedWindow {
    double x = 0, y = 0, width = 0, height = 0;
    bool fullscreen = false;
};

class FocusedWindowSource {
public:
    virtual ~FocusedWindowSource() = default;
    // None when there is no focused window or it cannot be read within the
    // bound (per request).
    virtual std::optional<FocusedWindow> focused_window(std::chrono::milliseconds bound) = 0;
};

// The display's (DISPLAY); reports none when no display opens.
std::shared_ptr<FocusedWindowSource> x11_focused_window_source();

class ScriptedFocusedWindow final : public FocusedWindowSource {
public:
    void set(std::optional<FocusedWindow> w) {
        std::lock_guard lk(mu_);
        window_ = w;
    }
    std::optional<FocusedWindow> focused_window(std::chrono::milliseconds) override {
        std::lock_guard lk(mu_);
        ++queries_;
        return window_;
    }
    int queries() const {
        std::lock_guard lk(mu_);
        return queries_;
    }

private:
    mutable std::mutex mu_;
    std::optional<FocusedWindow> window_;
    int queries_ = 0;
};

}  // namespace platform::workspace
