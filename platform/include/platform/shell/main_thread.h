#pragma once
// The main thread's queue: all window, tray, menu and overlay work runs on
// the shell's event loop. Any thread may post to it; run_and_wait runs a task
// there and waits for it within a bound.
//
//   if (!main.post([w] { w->show(); })) log(...);         // loop gone
//   auto r = main.call([&] { return window_count(); }, 2s);
//   if (!r) ... r.error() is Refused, Dropped or TimedOut
//
// On the main thread itself run_and_wait runs the task at once (waiting for
// the loop there would deadlock). Once the loop has ended (loop_ended) no
// wait outlasts it: a task still waited for is answered as dropped at once,
// and a later run_and_wait is refused without waiting. A task that times out
// may still run later: capture by value what it needs. An exception thrown by
// the task reaches the caller of call() / run_and_wait().
#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>

namespace platform::shell {

enum class MainThreadError {
    Refused,   // the loop would not take the task (not running, or closing)
    Dropped,   // the loop took the task and discarded it unrun
    TimedOut,  // not finished within the bound
};

std::string_view to_string(MainThreadError e);

class MainThread {
public:
    MainThread();
    virtual ~MainThread();
    MainThread(const MainThread&) = delete;
    MainThread& operator=(const MainThread&) = delete;

    // Queues fn for the loop; false when refused. A queued task that the loop
    // never runs is destroyed unrun.
    virtual bool post(std::function<void()> fn) = 0;
    virtual bool is_main_thread() const = 0;

    std::expected<void, MainThreadError> run_and_wait(std::function<void()> fn,
                                                      std::chrono::milliseconds bound);

    template <class F, class R = std::invoke_result_t<F&>>
    std::expected<R, MainThreadError> call(F fn, std::chrono::milliseconds bound) {
        if constexpr (std::is_void_v<R>) {
            return run_and_wait(std::move(fn), bound);
        } else {
            auto out = std::make_shared<std::optional<R>>();
            auto r = run_and_wait([fn = std::move(fn), out]() mutable { out->emplace(fn()); }, bound);
            if (!r) return std::unexpected(r.error());
            return std::move(**out);
        }
    }

protected:
    // Queues a task that the calling thread waits for (run_and_wait).
    virtual bool post_waited(std::function<void()> fn) { return post(std::move(fn)); }
    // The loop has ended and runs no task again: the tasks still waited for
    // are answered as dropped, and later waits are refused. Called by the
    // loop's owner once its loop has returned.
    void loop_ended();

private:
    struct Waits;
    std::shared_ptr<Waits> waits_;
};

}  // namespace platform::shell
