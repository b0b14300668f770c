#pragma once
// The process that holds the keyboard focus, asked through the
// accessibility interface with a bound on how long the answer may take.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace platform::accessibility {

class FocusedApp {
public:
    virtual ~FocusedApp() = default;
    virtual std::optional<std::int32_t> focused_pid(std::chrono::milliseconds messaging_timeout) const = 0;
};

// Linux: no accessibility bus is asked yet; reports none.
std::shared_ptr<FocusedApp> system_focused_app();

class ScriptedFocusedApp final : public FocusedApp {
public:
    void set_focused(std::optional<std::int32_t> pid) {
        std::lock_guard lock(mu_);
        pid_ = pid;
    }
    // The messaging time-out of the last question.
    std::chrono::milliseconds last_timeout() const {
        std::lock_guard lock(mu_);
        return last_timeout_;
    }
    std::optional<std::int32_t> focused_pid(std::chrono::milliseconds messaging_timeout) const override {
        std::lock_guard lock(mu_);
        last_timeout_ = messaging_timeout;
        return pid_;
    }

private:
    mutable std::mutex mu_;
    std::optional<std::int32_t> pid_;
    mutable std::chrono::milliseconds last_timeout_{0};
};

}  // namespace platform::accessibility
