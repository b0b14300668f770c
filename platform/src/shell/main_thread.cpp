/*
 * Runs a function on the main loop's thread for a caller on another thread, which blocks until the
 * function has run, was dropped or a time bound passes. run_and_wait posts it together with a
 * shared token; running it, destroying the last copy of the task, and loop_ended all report to the
 * same Waiter, and the first report stands. Waiters are also listed weakly, so that loop_ended can
 * answer callers still waiting.
 */
#include "platform/shell/main_thread.h"

#include <vector>

namespace platform::shell {

std::string_view to_string(MainThreadError e) {
    switch (e) {
        case MainThreadError::Refused: return "the main loop refused the task";
        case MainThreadError::Dropped: return "the main loop dropped the task";
        case MainThreadError::TimedOut: return "the main loop did not run the task in time";
    }
    return "main loop error";
}

namespace {

struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ran = false;
    std::exception_ptr error;

    void finish(bool did_run, std::exception_ptr e) {
        {
            std::lock_guard lk(mu);
            // The token's destructor reports after a normal run too, and must not overwrite that
            // result.
            if (done) return;
            done = true;
            ran = did_run;
            error = std::move(e);
        }
        cv.notify_all();
    }
};

// Shared by every copy of the posted task: when the last copy goes without
// the task having run, the waiter learns it was dropped.
struct DropToken {
    std::shared_ptr<Waiter> w;
    ~DropToken() { w->finish(false, nullptr); }
};

}  // namespace

// The waits in flight, so that the loop's end answers them.
struct MainThread::Waits {
    std::mutex mu;
    bool ended = false;
    std::vector<std::weak_ptr<Waiter>> live;
};

MainThread::MainThread() : waits_(std::make_shared<Waits>()) {}
MainThread::~MainThread() = default;

void MainThread::loop_ended() {
    std::vector<std::weak_ptr<Waiter>> live;
    {
        std::lock_guard lk(waits_->mu);
        waits_->ended = true;
        live.swap(waits_->live);
    }
    for (auto& w : live)
        if (auto waiter = w.lock()) waiter->finish(false, nullptr);
}

std::expected<void, MainThreadError> MainThread::run_and_wait(std::function<void()> fn,
                                                              std::chrono::milliseconds bound) {
    // Waiting here would block the very loop that has to run the task.
    if (is_main_thread()) {
        fn();
        return {};
    }
    auto w = std::make_shared<Waiter>();
    {
        std::lock_guard lk(waits_->mu);
        // Test and registration share one lock, so a waiter is either refused here or seen by
        // loop_ended.
        if (waits_->ended) return std::unexpected(MainThreadError::Refused);
        std::erase_if(waits_->live, [](const std::weak_ptr<Waiter>& x) { return x.expired(); });
        waits_->live.push_back(w);
    }
    std::shared_ptr<DropToken> token(new DropToken{w});
    bool posted = post_waited([fn = std::move(fn), token]() {
        std::exception_ptr e;
        try {
            fn();
        } catch (...) {
            e = std::current_exception();
        }
        token->w->finish(true, e);
    });
    // The caller's own copy would keep the token alive, and a dropped task would then look like a
    // timeout.
    token.reset();
    if (!posted) return std::unexpected(MainThreadError::Refused);
    std::unique_lock lk(w->mu);
    // A timeout does not withdraw the task: fn may still run later, so what it refers to must
    // outlive this call.
    if (!w->cv.wait_for(lk, bound, [&] { return w->done; })) return std::unexpected(MainThreadError::TimedOut);
    if (!w->ran) return std::unexpected(MainThreadError::Dropped);
    if (w->error) std::rethrow_exception(w->error);
    return {};
}

}  // namespace platform::shell
