#pragma once
// For tests: a main-thread queue that runs nothing until the test pumps it.
// The thread that made it counts as the main thread (set_main_thread moves
// that), and so does any thread while it pumps. It can refuse tasks (post
// returns false) or drop them (post returns true and the task is destroyed
// unrun), as a closing loop would.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/shell/main_thread.h"

namespace platform::testing {

class PumpedMainThread final : public shell::MainThread {
public:
    PumpedMainThread() : main_(std::this_thread::get_id()) {}
    ~PumpedMainThread() override {
        std::deque<std::function<void()>> left;
        {
            std::lock_guard lk(mu_);
            left.swap(queue_);
        }
    }

    bool post(std::function<void()> fn) override {
        std::function<void()> dropped;
        {
            std::lock_guard lk(mu_);
            if (refuse_) return false;
            ++posted_;
            if (drop_) {
                dropped = std::move(fn);
            } else {
                queue_.push_back(std::move(fn));
            }
        }
        cv_.notify_all();
        return true;  // `dropped` is destroyed here, outside the lock
    }
    bool is_main_thread() const override {
        std::lock_guard lk(mu_);
        return std::this_thread::get_id() == main_ || std::this_thread::get_id() == pumping_;
    }

    // Runs the queued tasks, and those they post, until the queue is empty.
    // Returns how many ran.
    int pump() {
        int n = 0;
        while (pump_one()) ++n;
        return n;
    }
    bool pump_one() {
        std::function<void()> fn;
        {
            std::lock_guard lk(mu_);
            if (queue_.empty()) return false;
            fn = std::move(queue_.front());
            queue_.pop_front();
            pumping_ = std::this_thread::get_id();
        }
        fn();
        fn = nullptr;
        std::lock_guard lk(mu_);
        pumping_ = {};
        return true;
    }
    // Waits (real time, bounded) until at least `n` tasks are queued.
    bool wait_for_tasks(size_t n, std::chrono::milliseconds bound) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, bound, [&] { return queue_.size() >= n; });
    }
    size_t pending() const {
        std::lock_guard lk(mu_);
        return queue_.size();
    }
    // Every post() call that was not refused.
    size_t posted() const {
        std::lock_guard lk(mu_);
        return posted_;
    }
    void set_refuse(bool on) {
        std::lock_guard lk(mu_);
        refuse_ = on;
    }
    void set_drop(bool on) {
        std::lock_guard lk(mu_);
        drop_ = on;
    }
    void set_main_thread(std::thread::id id) {
        std::lock_guard lk(mu_);
        main_ = id;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::thread::id main_;
    std::thread::id pumping_;
    size_t posted_ = 0;
    bool refuse_ = false;
    bool drop_ = false;
};

}  // namespace platform::testing
