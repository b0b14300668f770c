/*
 * Runs posted functions on threads that share one asio io_context, blocking work on a separate
 * thread pool, and timers on the clock that default_clock() gives. Spawned and timed functions go
 * through run_task, which reports an escaped exception and keeps the worker thread going. A
 * timer's state is shared by its handle and its pending wait, so either may go first. Shutdown
 * ends the async threads before the blocking pool.
 */
#include "platform/base/runtime.h"

#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/log.h"
#include "platform/base/panic.h"
#include "platform/base/thread.h"

namespace platform {

namespace {

constexpr auto kSimulatedPoll = std::chrono::milliseconds(1);

bool simulated_clock() {
    return dynamic_cast<const RealClock*>(default_clock().get()) == nullptr;
}

void run_task(const std::function<void()>& fn, const std::string& panic_text) {
    try {
        fn();
    } catch (...) {
        report_panic(current_panic_info());
        log::error("platform::runtime", "{}: {}", panic_text.empty() ? "task panicked" : panic_text,
                   current_exception_text());
    }
}

}  // namespace

RuntimeClock::time_point RuntimeClock::now() noexcept { return default_clock()->now(); }

namespace {

// Under a simulated clock a pending timer re-reads it every millisecond.
struct RuntimeWaitTraits {
    static RuntimeClock::duration to_wait_duration(const RuntimeClock::duration& d) {
        // A simulated clock can jump while asio sleeps in real time, so long waits are cut: 5 s
        // left gives 1 ms, 0.4 ms left stays 0.4 ms.
        if (d > RuntimeClock::duration::zero() && simulated_clock())
            return std::min<RuntimeClock::duration>(d, kSimulatedPoll);
        return d;
    }
    static RuntimeClock::duration to_wait_duration(const RuntimeClock::time_point& t) {
        return to_wait_duration(t - RuntimeClock::now());
    }
};

using RuntimeTimer = asio::basic_waitable_timer<RuntimeClock, RuntimeWaitTraits>;

}  // namespace

namespace detail {
struct TimerState {
    explicit TimerState(asio::io_context& io) : timer(io) {}
    RuntimeTimer timer;
    std::mutex mu;  // guards cancelled
    bool cancelled = false;
};
}  // namespace detail

void TimerHandle::cancel() {
    if (!state_) return;
    {
        // The flag covers a timer that has expired with its handler already queued, which
        // timer.cancel() can no longer withdraw.
        std::lock_guard lk(state_->mu);
        state_->cancelled = true;
    }
    // The captured state keeps the timer alive until the posted cancel has run.
    asio::post(state_->timer.get_executor(), [s = state_] { s->timer.cancel(); });
}

struct Runtime::Pools {
    explicit Pools(unsigned blocking_threads) : work(asio::make_work_guard(io)), blocking(blocking_threads) {}
    asio::io_context io;
    // Keeps io.run() from returning while nothing is queued. It is built from io, so io must be
    // declared first.
    asio::executor_work_guard<asio::io_context::executor_type> work;
    asio::thread_pool blocking;
    std::vector<std::thread> threads;
};

Runtime::Runtime(Options options) : pools_(std::make_unique<Pools>(std::max(1u, options.blocking_threads))) {
    const unsigned n = std::max(1u, options.async_threads);
    for (unsigned i = 0; i < n; ++i) {
        pools_->threads.push_back(spawn_named("vokra-async-" + std::to_string(i), [p = pools_.get()] { p->io.run(); }));
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    // The destructor calls this again after an explicit shutdown.
    if (stopped_) return;
    stopped_ = true;
    pools_->work.reset();
    // run() returns without draining the queue: handlers still waiting are not run, while the
    // joins below wait for those already running.
    pools_->io.stop();
    for (auto& t : pools_->threads)
        if (t.joinable()) t.join();
    pools_->blocking.stop();
    pools_->blocking.join();
}

void Runtime::spawn(std::function<void()> fn, std::string panic_text) {
    asio::post(pools_->io, [fn = std::move(fn), panic_text = std::move(panic_text)] { run_task(fn, panic_text); });
}

void Runtime::post_blocking(std::function<void()> fn) { asio::post(pools_->blocking, std::move(fn)); }

TimerHandle Runtime::spawn_after(std::chrono::nanoseconds delay, std::function<void()> fn,
                                 std::string panic_text) {
    return spawn_at(RuntimeClock::now() + std::chrono::duration_cast<RuntimeClock::duration>(delay), std::move(fn),
                    std::move(panic_text));
}

TimerHandle Runtime::spawn_at(RuntimeClock::time_point deadline, std::function<void()> fn, std::string panic_text) {
    auto state = std::make_shared<detail::TimerState>(pools_->io);
    state->timer.expires_at(deadline);
    // The handler holds the state that owns the timer, so dropping the handle does not cancel the
    // wait.
    state->timer.async_wait([state, fn = std::move(fn), panic_text = std::move(panic_text)](const std::error_code& ec) {
        if (ec) return;
        {
            std::lock_guard lk(state->mu);
            if (state->cancelled) return;
            state->cancelled = true;  // a late cancel() is a no-op
        }
        // The lock is released by now, so fn may call cancel() on its own handle without deadlock.
        run_task(fn, panic_text);
    });
    return TimerHandle(state);
}

Runtime& runtime() {
    // Deliberately not deleted, so code that runs during static destruction can still use it.
    static Runtime* r = new Runtime();
    return *r;
}

}  // namespace platform
