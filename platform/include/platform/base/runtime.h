#pragma once
// The asynchronous runtime: one io_context run by a small pool of threads
// (async commands, timers, detached tasks) and a separate pool for blocking
// work (hashing, file scans, device listing), so that slow work never holds
// up a timer or a command.
//
// - Tasks never let an exception escape: spawn() reports it as a panic and
//   logs the given text; spawn_blocking() hands it to the future.
// - Timers read the process clock (platform::default_clock()), so a test that
//   installs a ManualClock drives them with advance(). Under a simulated clock
//   the pool re-reads the clock every millisecond while a timer is pending.
// - runtime() is the process's runtime, started on first use and never torn
//   down (its threads end with the process). Tests make their own Runtime;
//   its destructor stops both pools and joins their threads, dropping work
//   that has not started.
#include <chrono>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

namespace platform {

// The clock the runtime's timers read: the process clock.
struct RuntimeClock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::steady_clock::time_point;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

namespace detail {
struct TimerState;
}

// Cancels a timer made by Runtime::spawn_after, from any thread. Once cancel()
// returns the task will not start; cancelling after it started, or twice,
// does nothing.
class TimerHandle {
public:
    TimerHandle() = default;
    void cancel();
    explicit operator bool() const { return state_ != nullptr; }

private:
    friend class Runtime;
    explicit TimerHandle(std::shared_ptr<detail::TimerState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::TimerState> state_;
};

class Runtime {
public:
    struct Options {
        unsigned async_threads = 2;
        unsigned blocking_threads = 4;
    };

    Runtime() : Runtime(Options{}) {}
    explicit Runtime(Options options);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs fn as a detached task on the async pool. An exception from fn is
    // reported as a panic and logged as "<panic_text>: <what>" (default
    // "task panicked").
    void spawn(std::function<void()> fn, std::string panic_text = {});

    // Runs fn on the async pool once `delay` has passed on the process clock.
    TimerHandle spawn_after(std::chrono::nanoseconds delay, std::function<void()> fn,
                            std::string panic_text = {});

    // Runs fn on the async pool once the process clock reads `deadline`
    // (at once when it already has), however late the call itself comes.
    TimerHandle spawn_at(RuntimeClock::time_point deadline, std::function<void()> fn,
                         std::string panic_text = {});

    // Runs fn on the blocking pool, detached. fn must not throw.
    void post_blocking(std::function<void()> fn);

    // Runs fn on the blocking pool; the future holds its result or exception.
    template <class F>
    auto spawn_blocking(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
        using R = std::invoke_result_t<std::decay_t<F>>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
        auto fut = task->get_future();
        post_blocking([task] { (*task)(); });
        return fut;
    }

    // Stops both pools and joins their threads. Called by the destructor.
    void shutdown();

private:
    struct Pools;
    std::unique_ptr<Pools> pools_;
    bool stopped_ = false;
};

// The process's runtime.
Runtime& runtime();

}  // namespace platform
