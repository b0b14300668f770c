#include "platform/base/runtime.h"

#include <algorithm>
#include <mutex>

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

RuntimeClock::duration RuntimeWaitTraits::to_wait_duration(const RuntimeClock::duration& d) {
    if (d > RuntimeClock::duration::zero() && simulated_clock())
        return std::min<RuntimeClock::duration>(d, kSimulatedPoll);
    return d;
}

RuntimeClock::duration RuntimeWaitTraits::to_wait_duration(const RuntimeClock::time_point& t) {
    return to_wait_duration(t - RuntimeClock::now());
}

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
        std::lock_guard lk(state_->mu);
        state_->cancelled = true;
    }
    asio::post(state_->timer.get_executor(), [s = state_] { s->timer.cancel(); });
}

Runtime::Runtime(Options options)
    : work_(asio::make_work_guard(io_)), blocking_(std::max(1u, options.blocking_threads)) {
    const unsigned n = std::max(1u, options.async_threads);
    for (unsigned i = 0; i < n; ++i) {
        threads_.push_back(spawn_named("vokra-async-" + std::to_string(i), [this] { io_.run(); }));
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    blocking_.stop();
    blocking_.join();
}

void Runtime::spawn(std::function<void()> fn, std::string panic_text) {
    asio::post(io_, [fn = std::move(fn), panic_text = std::move(panic_text)] { run_task(fn, panic_text); });
}

TimerHandle Runtime::spawn_after(std::chrono::nanoseconds delay, std::function<void()> fn,
                                 std::string panic_text) {
    auto state = std::make_shared<detail::TimerState>(io_);
    state->timer.expires_after(std::chrono::duration_cast<RuntimeClock::duration>(delay));
    state->timer.async_wait([state, fn = std::move(fn), panic_text = std::move(panic_text)](const std::error_code& ec) {
        if (ec) return;
        {
            std::lock_guard lk(state->mu);
            if (state->cancelled) return;
            state->cancelled = true;  // a late cancel() is a no-op
        }
        run_task(fn, panic_text);
    });
    return TimerHandle(state);
}

Runtime& runtime() {
    static Runtime* r = new Runtime();
    return *r;
}

}  // namespace platform
