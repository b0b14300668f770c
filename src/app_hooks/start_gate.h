#pragma once
// Opens once the start-up has run to its end (whether it built the dictation
// road or not). A press that comes earlier (an early SIGUSR2, a second
// launch's toggle) waits for it, so that it reaches the road instead of
// finding none.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace app {

class StartGate {
public:
    // The longest a press waits for the start-up.
    static constexpr std::chrono::seconds kPressWait{30};

    void open() {
        {
            std::lock_guard lk(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // True once open, false when the bound passed first.
    bool wait_for(std::chrono::milliseconds bound) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, bound, [this] { return open_; });
    }
    bool is_open() {
        std::lock_guard lk(mu_);
        return open_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace app
