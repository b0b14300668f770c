#pragma once
// Cancellation tokens: a cheap handle, copies share one state. Cancelling
// marks every copy and every child made from it, wakes every waiter and runs
// every registered callback. A child's cancel never reaches its parent.
// Dropping a handle cancels nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class CancellationToken {
    struct State;

public:
    CancellationToken();

    void cancel() const;
    bool is_cancelled() const;
    // A token cancelled when this one is (at once when this one already is).
    CancellationToken child() const;

    // Blocks for at most `d` (real time); true when the token was or became
    // cancelled.
    bool wait_for(std::chrono::nanoseconds d) const;

    // Runs `fn` once when the token is cancelled (at once, on this thread,
    // when it already is). The callback never runs after its subscription
    // is destroyed; the destructor waits for a run in progress.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept;
        Subscription& operator=(Subscription&&) noexcept;
        ~Subscription();

    private:
        friend class CancellationToken;
        void reset();
        std::shared_ptr<struct State> state_;
        std::uint64_t id_ = 0;
    };
    [[nodiscard]] Subscription on_cancel(std::function<void()> fn) const;

    bool same_token(const CancellationToken& o) const { return state_ == o.state_; }

private:
    explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

}  // namespace platform
