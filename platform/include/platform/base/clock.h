#pragma once
// Time, through one injectable clock: timers, sleeps and "now" all ask it, so
// tests of long loops run in simulated time with ManualClock.
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/base/cancellation.h"

namespace platform {

class Clock {
public:
    using steady_time = std::chrono::steady_clock::time_point;
    using system_time = std::chrono::system_clock::time_point;
    virtual ~Clock() = default;
    virtual steady_time now() const = 0;
    virtual system_time system_now() const = 0;
    virtual void sleep_for(std::chrono::nanoseconds d) = 0;
    // Sleeps until the clock reads `t` (at once when it already does). A wait
    // towards a deadline sleeps so, not for a span measured from an earlier
    // reading, which a reading taken in between would stretch.
    virtual void sleep_until(steady_time t) {
        if (const auto n = now(); t > n) sleep_for(t - n);
    }
    // Sleeps like sleep_for, but returns early once `stop` is cancelled;
    // true when it did (or the token already was). A clock that does not
    // override it sleeps the whole time.
    virtual bool sleep_for(std::chrono::nanoseconds d, const CancellationToken& stop) {
        if (stop.is_cancelled()) return true;
        sleep_for(d);
        return stop.is_cancelled();
    }
};

class RealClock final : public Clock {
public:
    steady_time now() const override { return std::chrono::steady_clock::now(); }
    system_time system_now() const override { return std::chrono::system_clock::now(); }
    void sleep_for(std::chrono::nanoseconds d) override;
    bool sleep_for(std::chrono::nanoseconds d, const CancellationToken& stop) override;
    void sleep_until(steady_time t) override;
};

// Simulated time: sleep_for blocks until another thread advances the clock
// far enough; advance() wakes every sleeper whose deadline has passed.
class ManualClock final : public Clock {
public:
    explicit ManualClock(system_time start = system_time{std::chrono::seconds(1'700'000'000)});
    steady_time now() const override;
    system_time system_now() const override;
    void sleep_for(std::chrono::nanoseconds d) override;
    bool sleep_for(std::chrono::nanoseconds d, const CancellationToken& stop) override;
    // A deadline already reached is no sleep (nor counted as one).
    void sleep_until(steady_time t) override;
    void advance(std::chrono::nanoseconds d);
    // Moves the wall clock alone, as a suspended machine sees on waking:
    // the steady clock (CLOCK_MONOTONIC) stood still meanwhile.
    void jump_wall(std::chrono::nanoseconds d);
    // Number of threads currently blocked in sleep_for.
    int sleepers() const;
    // Number of sleeps begun so far, ended or not.
    std::uint64_t sleeps_begun() const;

private:
    // Blocks (under `lk`, on mu_) until the clock reaches `deadline` or `stop`
    // is cancelled, counted as a sleep.
    void sleep_to(std::unique_lock<std::mutex>& lk, std::chrono::nanoseconds deadline, const CancellationToken* stop);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::chrono::nanoseconds offset_{0};
    std::chrono::nanoseconds wall_ahead_{0};
    system_time start_;
    int sleepers_ = 0;
    std::uint64_t sleeps_begun_ = 0;
};

// The process clock (a RealClock unless a test installed another).
std::shared_ptr<Clock> default_clock();
void set_default_clock(std::shared_ptr<Clock> clock);

}  // namespace platform
