#include "x11_opens.h"

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/input/x11_opening.h"

namespace platform::shell::detail {

using namespace std::chrono_literals;

struct X11OpensOnTheLoop::State {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
};

namespace {

// How long a caller waits for the loop to come to its connection before it
// opens one itself.
constexpr auto kBound = 2s;

struct Call {
    std::shared_ptr<X11OpensOnTheLoop::State> state;
    std::function<void()> open;
    bool done = false;
};

gboolean run_call(gpointer p) {
    auto& call = **static_cast<std::shared_ptr<Call>*>(p);
    call.open();
    {
        std::lock_guard lk(call.state->mu);
        call.done = true;
    }
    call.state->cv.notify_all();
    return G_SOURCE_REMOVE;
}

void free_call(gpointer p) { delete static_cast<std::shared_ptr<Call>*>(p); }

}  // namespace

X11OpensOnTheLoop::X11OpensOnTheLoop(std::function<bool()> on_loops_thread)
    : on_loops_thread_(std::move(on_loops_thread)), state_(std::make_shared<State>()) {}

X11OpensOnTheLoop::~X11OpensOnTheLoop() { end(); }

void X11OpensOnTheLoop::begin() {
    input::set_x11_open_runner([state = state_, on_loops_thread = on_loops_thread_](const std::function<void()>& open) {
        if (on_loops_thread()) {
            open();
            return true;
        }
        auto call = std::make_shared<Call>(Call{state, open});
        {
            std::lock_guard lk(state->mu);
            if (state->ended) return false;
        }
        // GLib's own invoke, which every iteration of the loop dispatches
        // (also while the start-up holds the shell's queued tasks back).
        g_main_context_invoke_full(nullptr, G_PRIORITY_HIGH, run_call, new std::shared_ptr<Call>(call), free_call);
        std::unique_lock lk(state->mu);
        state->cv.wait_for(lk, kBound, [&] { return call->done || state->ended; });
        return call->done;
    });
}

void X11OpensOnTheLoop::end() {
    input::set_x11_open_runner({});
    {
        std::lock_guard lk(state_->mu);
        state_->ended = true;
    }
    state_->cv.notify_all();
}

}  // namespace platform::shell::detail
