/*
 * Supplies time, either the real one or that of a ManualClock, which stands still until advance()
 * moves it. ManualClock keeps its offsets under mu_, and sleepers wait on cv_ until the offset
 * reaches their deadline or their token is cancelled. One process-wide default clock sits behind a
 * lock of its own.
 */
#include "platform/base/clock.h"

#include <atomic>
#include <thread>

namespace platform {

void RealClock::sleep_for(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }
bool RealClock::sleep_for(std::chrono::nanoseconds d, const CancellationToken& stop) { return stop.wait_for(d); }
void RealClock::sleep_until(steady_time t) { std::this_thread::sleep_until(t); }

ManualClock::ManualClock(system_time start) : start_(start) {}

Clock::steady_time ManualClock::now() const {
    std::lock_guard lk(mu_);
    return steady_time{} + std::chrono::duration_cast<std::chrono::steady_clock::duration>(offset_);
}

Clock::system_time ManualClock::system_now() const {
    std::lock_guard lk(mu_);
    // With a start of 12:00, advance(10min) and jump_wall(-1h) give 11:10 here, while now() stands
    // at 10 minutes.
    return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_ + wall_ahead_);
}

void ManualClock::sleep_to(std::unique_lock<std::mutex>& lk, std::chrono::nanoseconds deadline,
                           const CancellationToken* stop) {
    // Counted under the same hold of mu_ that fixed the deadline, so a thread that sees the count
    // and then advances moves time past a deadline already set.
    ++sleepers_;
    ++sleeps_begun_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return offset_ >= deadline || (stop && stop->is_cancelled()); });
    --sleepers_;
}

void ManualClock::sleep_for(std::chrono::nanoseconds d) {
    std::unique_lock lk(mu_);
    sleep_to(lk, offset_ + d, nullptr);
}

void ManualClock::sleep_until(steady_time t) {
    std::unique_lock lk(mu_);
    const auto deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(t - steady_time{});
    if (offset_ < deadline) sleep_to(lk, deadline, nullptr);
}

bool ManualClock::sleep_for(std::chrono::nanoseconds d, const CancellationToken& stop) {
    // Subscribed before mu_ is taken, because an already cancelled token runs the callback right
    // here and it locks mu_. Declared before lk, wake is destroyed after it, so waiting for a
    // running callback does not hold mu_.
    auto wake = stop.on_cancel([this] {
        { std::lock_guard lk(mu_); }
        // Passing through mu_ first means a sleeper has either seen the cancel or is already
        // waiting, so this wake-up cannot fall in between.
        cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    sleep_to(lk, offset_ + d, &stop);
    return stop.is_cancelled();
}

void ManualClock::advance(std::chrono::nanoseconds d) {
    {
        std::lock_guard lk(mu_);
        offset_ += d;
    }
    cv_.notify_all();
}

void ManualClock::jump_wall(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    wall_ahead_ += d;
}

std::uint64_t ManualClock::sleeps_begun() const {
    std::lock_guard lk(mu_);
    return sleeps_begun_;
}

int ManualClock::sleepers() const {
    std::lock_guard lk(mu_);
    return sleepers_;
}

namespace {
std::mutex g_clock_mu;
std::shared_ptr<Clock>& clock_slot() {
    static std::shared_ptr<Clock> c = std::make_shared<RealClock>();
    return c;
}
}  // namespace

std::shared_ptr<Clock> default_clock() {
    std::lock_guard lk(g_clock_mu);
    return clock_slot();
}

void set_default_clock(std::shared_ptr<Clock> clock) {
    std::lock_guard lk(g_clock_mu);
    // Null brings back a real clock; holders of the former one keep it alive through their
    // shared_ptr.
    clock_slot() = clock ? std::move(clock) : std::make_shared<RealClock>();
}

}  // namespace platform
