#pragma once
// The runner that opens the input and clipboard layers' X connections on the
// main loop's thread while it runs (platform/input/x11_opening.h).
#include <functional>
#include <memory>

namespace platform::shell::detail {

class X11OpensOnTheLoop {
public:
    explicit X11OpensOnTheLoop(std::function<bool()> on_loops_thread);
    ~X11OpensOnTheLoop();
    X11OpensOnTheLoop(const X11OpensOnTheLoop&) = delete;
    X11OpensOnTheLoop& operator=(const X11OpensOnTheLoop&) = delete;

    // From now on connections are opened on the loop's thread.
    void begin();
    // The loop has ended, or ends now: a caller still waiting opens its own,
    // and so does every later one.
    void end();

    struct State;

private:
    std::function<bool()> on_loops_thread_;
    std::shared_ptr<State> state_;
};

}  // namespace platform::shell::detail
